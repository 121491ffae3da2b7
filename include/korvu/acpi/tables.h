/* The firmware's ACPI tables as the firmware lays them out: little-endian,
 * packed, with no alignment promised for any field. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* Gives byte-exact views of ACPI firmware tables, so a pointer into firmware memory can be cast
   and its fields read in place. A reader starts at the root pointer, follows it to the RSDT or
   XSDT, and identifies each table there by its signature and length. The MADT and SRAT then
   continue as variable-length records that begin with a type and a length, so a walk advances by
   the stated length, not by sizeof. Packing makes the layouts match, and the size and offset
   assertions stop the build if an edit shifts a checked one. */
#define ACPI_NAMESEG_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8

/* The trailing space is part of the eight-byte signature. Signatures in the tables have no
   terminating NUL, so compare them by fixed length, never with strcmp. */
#define ACPI_SIG_RSDP "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
/* The FADT's signature is FACP, and the MADT's below is APIC; searching for the table's usual name
   finds nothing. */
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_SSDT "SSDT"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_S3PT "S3PT"
#define ACPI_SIG_SRAT "SRAT"
#define ACPI_SIG_SLIT "SLIT"

/* Starts every table except the root pointer and the FACS. */
struct acpi_table_header {
	char signature[ACPI_NAMESEG_SIZE];
	/* Counts the whole table in bytes, this 36-byte header included, so the body is length - 36. A
	   smaller value must be rejected before subtracting, or the unsigned result wraps. */
	u32 length;
	u8 revision;
	/* Chosen so that all length bytes add up to 0 modulo 256. If the others sum to 0x1234, this
	   byte is 0xcc, since 0x34 + 0xcc = 0x100. */
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
	u32 oem_revision;
	char asl_compiler_id[ACPI_NAMESEG_SIZE];
	u32 asl_compiler_revision;
} __packed;

/* The root pointer. Revision 0 stops after the RSDT address (20 bytes). */
struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	u8 revision;
	u32 rsdt_physical_address;
	/* This field and those after it exist only from revision 2 on; on revision 0 they would read
	   whatever follows the 20-byte structure. */
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __packed;

/* The first checksum covers bytes 0-19 and the extended one all 36, including the first checksum
   byte. Each range must sum to 0 modulo 256. */
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36

/* Shares only the signature and length with ordinary tables and carries no checksum, so the common
   header checks cannot be applied to it. */
struct acpi_table_facs {
	char signature[4];
	u32 length;
	u32 hardware_signature;
	u32 firmware_waking_vector;
	/* Firmware contends for this word too, so it has to be changed with atomic operations. */
	u32 global_lock;
	u32 flags;
	u64 xfirmware_waking_vector;
	u8 version;
	u8 reserved[3];
	u32 ospm_flags;
	u8 reserved1[24];
} __packed;

/* Where a fixed hardware register lives. */
struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	/* An encoded size, not a bit count: 1 to 4 mean 1, 2, 4 and 8 bytes, so 3 is a 4-byte access.
	   0 leaves the size unspecified. */
	u8 access_width;
	u64 address;
} __packed;

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1
#define ACPI_ADR_SPACE_PCI_CONFIG 2
#define ACPI_ADR_SPACE_EC 3
#define ACPI_ADR_SPACE_SMBUS 4
#define ACPI_ADR_SPACE_CMOS 5
#define ACPI_ADR_SPACE_PCI_BAR_TARGET 6
#define ACPI_ADR_SPACE_IPMI 7
#define ACPI_ADR_SPACE_GPIO 8
#define ACPI_ADR_SPACE_GSBUS 9
#define ACPI_ADR_SPACE_PLATFORM_COMM 10
#define ACPI_ADR_SPACE_PLATFORM_RT 11
#define ACPI_ADR_SPACE_DATA_TABLE 0x7e
#define ACPI_ADR_SPACE_FIXED_HARDWARE 0x7f

/* The fixed description table, in its longest known form (version 6). */
struct acpi_table_fadt {
	struct acpi_table_header header;
	/* A 32-bit address; Xfacs and Xdsdt are the 64-bit counterparts of this and the next field,
	   and the later x-prefixed blocks pair with the 32-bit ones below in the same way. Older,
	   shorter tables end before those, so compare header.length with a field's end before reading
	   it. */
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u16 arm_boot_flags;
	u8 minor_revision;
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
	struct acpi_generic_address xgpe0_block;
	struct acpi_generic_address xgpe1_block;
	struct acpi_generic_address sleep_control;
	struct acpi_generic_address sleep_status;
	u64 hypervisor_id;
} __packed;

static_assert(sizeof(struct acpi_table_header) == 36);
static_assert(sizeof(struct acpi_table_rsdp) == 36);
static_assert(sizeof(struct acpi_table_facs) == 64);
static_assert(sizeof(struct acpi_generic_address) == 12);
static_assert(sizeof(struct acpi_table_fadt) == 276);
/* An odd offset: with natural alignment this u16 would move to 110 and shift what follows. Offsets
   are asserted besides the size because two errors could cancel out in the total. */
static_assert(offsetof(struct acpi_table_fadt, boot_flags) == 109);
static_assert(offsetof(struct acpi_table_fadt, Xfacs) == 132);
static_assert(offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);

/* FADT boot-architecture flags. */
#define ACPI_FADT_LEGACY_DEVICES (1 << 0)
#define ACPI_FADT_8042 (1 << 1)
/* From here the boot flags are negative: a set bit means the feature is absent or must not be
   used, whereas the two above report presence. A zero field therefore claims no legacy devices but
   forbids nothing. */
#define ACPI_FADT_NO_VGA (1 << 2)
#define ACPI_FADT_NO_MSI (1 << 3)
#define ACPI_FADT_NO_ASPM (1 << 4)
#define ACPI_FADT_NO_CMOS_RTC (1 << 5)
/* FADT feature flags. */
#define ACPI_FADT_POWER_BUTTON (1 << 4) /* the power button is a control-method device */
#define ACPI_FADT_RESET_REGISTER (1 << 10)
#define ACPI_FADT_HW_REDUCED (1 << 20)

/* The multiple APIC description table: its header and entries. */
struct acpi_table_madt {
	struct acpi_table_header header;
	u32 address;
	u32 flags;
} __packed;

/* Set when the machine also has a pair of 8259 interrupt controllers, which must be masked before
   the APICs take over. */
#define ACPI_MADT_PCAT_COMPAT 1

struct acpi_subtable_header {
	u8 type;
	/* Includes these two bytes and is the step to the next record. A walk must refuse a value
	   below 2, as 0 would never advance, and one that runs past the table's end. */
	u8 length;
} __packed;

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_MULTIPROC_WAKEUP = 16,
};

struct acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __packed;

struct acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	/* Pin n of this controller is global interrupt global_irq_base + n; with a base of 24, pin 3
	   is 27. */
	u32 global_irq_base;
} __packed;

/* Remaps a legacy ISA interrupt. A common case is source_irq 0, the timer, arriving as global_irq
   2; ISA interrupts without such an entry map to the same number. */
struct acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __packed;

struct acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
} __packed;

struct acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	/* 0xff addresses all processors. The x2APIC form below uses a uid of 0xffffffff for that. */
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __packed;

struct acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	/* Replaces the 32-bit address in the MADT header when this entry is present. */
	u64 address;
} __packed;

/* The multiprocessor wake-up entry; reset_vector only from version 1. */
struct acpi_madt_multiproc_wakeup {
	struct acpi_subtable_header header;
	u16 version;
	u32 reserved;
	u64 mailbox_address;
	u64 reset_vector;
} __packed;

#define ACPI_MADT_MP_WAKEUP_VERSION_NONE 0
#define ACPI_MADT_MP_WAKEUP_VERSION_V1 1
/* A version 0 entry stops before reset_vector, so testing its length against sizeof, which is 24,
   would wrongly reject it. */
#define ACPI_MADT_MP_WAKEUP_SIZE_V0 16
#define ACPI_MADT_MP_WAKEUP_SIZE_V1 24

/* The 4 KiB mailbox the wake-up entry names, shared with the firmware. */
struct acpi_madt_multiproc_wakeup_mailbox {
	/* Written last, after apic_id and wakeup_vector: the waiting processor polls this field and
	   acts on the others as soon as it sees a command. */
	u16 command;
	u16 reserved;
	u32 apic_id;
	u64 wakeup_vector;
	u8 reserved_os[2032];
	u8 reserved_firmware[2048];
} __packed;
static_assert(sizeof(struct acpi_madt_multiproc_wakeup_mailbox) == 4096);

#define ACPI_MP_WAKE_COMMAND_WAKEUP 1
#define ACPI_MP_WAKE_COMMAND_TEST 2

struct acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	/* Adds nothing to sizeof, so the string's room is header.length - 16 bytes. */
	char uid_string[]; /* optional, to the entry's end */
} __packed;

struct acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
} __packed;

struct acpi_madt_local_x2apic_nmi {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
} __packed;

static_assert(sizeof(struct acpi_madt_local_apic) == 8);
static_assert(sizeof(struct acpi_madt_io_apic) == 12);
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);
static_assert(sizeof(struct acpi_madt_local_sapic) == 16);
static_assert(sizeof(struct acpi_madt_local_x2apic) == 16);
static_assert(sizeof(struct acpi_madt_local_x2apic_nmi) == 12);

/* Processor entry flags. */
#define ACPI_MADT_ENABLED 1
/* Matters when the enabled bit is clear: the processor is off now but may be brought online later.
   With both clear it is unusable. */
#define ACPI_MADT_ONLINE_CAPABLE 2

/* Interrupt flags: polarity in bits 1-0, trigger in bits 3-2. */
#define ACPI_MADT_POLARITY_MASK 3
#define ACPI_MADT_POLARITY_CONFORMS 0
#define ACPI_MADT_POLARITY_ACTIVE_HIGH 1
#define ACPI_MADT_POLARITY_ACTIVE_LOW 3
/* The trigger values are already shifted, so mask and compare without shifting. Flags of 0xd give
   0xd & 3 = 1, active high, and 0xd & 0xc = 0xc, level. Conforms means the bus's own default. */
#define ACPI_MADT_TRIGGER_MASK (3 << 2)
#define ACPI_MADT_TRIGGER_CONFORMS 0
#define ACPI_MADT_TRIGGER_EDGE (1 << 2)
#define ACPI_MADT_TRIGGER_LEVEL (3 << 2)

/* The event timer block. */
struct acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
} __packed;

static_assert(sizeof(struct acpi_table_hpet) == 56);

/* The simple boot flag's CMOS location. */
struct acpi_table_boot {
	struct acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
} __packed;

/* The system resource affinity table: which proximity domain each
 * processor and memory range belongs to. Its records follow the header. */
struct acpi_table_srat {
	struct acpi_table_header header;
	u32 table_revision;
	u64 reserved;
} __packed;

static_assert(sizeof(struct acpi_table_srat) == 48);

enum acpi_srat_type {
	ACPI_SRAT_TYPE_CPU_AFFINITY = 0,
	ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1,
	ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY = 2,
};

struct acpi_srat_cpu_affinity {
	struct acpi_subtable_header header;
	u8 proximity_domain_lo;
	u8 apic_id;
	u32 flags;
	u8 local_sapic_eid;
	/* Upper 24 bits of the domain, low byte first. A low part of 0x05 with {1, 0, 0} here is
	   domain 0x105, or 261. Revision 1 tables define only the low byte, so these must be ignored
	   there. */
	u8 proximity_domain_hi[3];
	u32 clock_domain;
} __packed;

struct acpi_srat_mem_affinity {
	struct acpi_subtable_header header;
	u32 proximity_domain;
	u16 reserved;
	u64 base_address;
	u64 length;
	u32 reserved1;
	u32 flags;
	u64 reserved2;
} __packed;

struct acpi_srat_x2apic_cpu_affinity {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 proximity_domain;
	u32 apic_id;
	u32 flags;
	u32 clock_domain;
	u32 reserved2;
} __packed;

static_assert(sizeof(struct acpi_srat_cpu_affinity) == 16);
static_assert(sizeof(struct acpi_srat_mem_affinity) == 40);
static_assert(sizeof(struct acpi_srat_x2apic_cpu_affinity) == 24);

/* Records with the enabled bit clear are to be skipped, whatever their other fields hold. */
#define ACPI_SRAT_CPU_ENABLED 1
#define ACPI_SRAT_MEM_ENABLED (1 << 0)
#define ACPI_SRAT_MEM_HOT_PLUGGABLE (1 << 1)
#define ACPI_SRAT_MEM_NON_VOLATILE (1 << 2)

/* The system locality information table: locality_count squared distance
 * bytes, row by row. */
struct acpi_table_slit {
	struct acpi_table_header header;
	u64 locality_count;
	/* The distance from i to j is entry[i * locality_count + j]: with 4 localities, 1 to 2 is
	   entry[6]. Bound the 64-bit count before squaring it, since the product can wrap and pass a
	   check against header.length. 10 is the distance to itself and 255 means unreachable. */
	u8 entry[];
} __packed;

static_assert(sizeof(struct acpi_table_slit) == 44);

/* Any entry of a table made of type-length records. */
union acpi_subtable_headers {
	struct acpi_subtable_header common;
};
