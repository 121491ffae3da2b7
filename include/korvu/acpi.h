/* The ACPI device layer as the rest of the kernel sees it: the switches
 * that turn ACPI off, the early table set-up and the table walkers, and
 * the services the interpreter asks of the operating system. */
#pragma once

#include <korvu/acpi/interpreter.h>
#include <korvu/types.h>

/* The early table list holds this many tables before it can grow. */
#define ACPI_MAX_TABLES 128

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
/* An entry handler gets the entry and the address just past the table. */
typedef int (*acpi_tbl_entry_handler)(union acpi_subtable_headers *header, const unsigned long end);

/* One entry type to look for in a walk, and how many were handled. */
struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	int count;
};

/* How the interrupt of a GSI is triggered and its polarity. */
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1

extern "C" {

/* Owned by the architecture's boot code: ACPI off altogether, ACPI off for
 * PCI, no interrupt routing through ACPI, strict compliance. */
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_strict;
void disable_acpi(void);

/* The early tables. */
int acpi_locate_initial_tables(void);
void acpi_reserve_initial_tables(void);
void acpi_table_init_complete(void);
/* Checksums are verified at install only when asked for on the command
 * line (acpi_force_table_verification). */
extern bool acpi_verify_table_checksum;

int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
			     acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_entries_array(const char *id, unsigned long table_size, struct acpi_subtable_proc *proc,
				   int proc_num, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler, unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);
int acpi_blacklisted(void);

/* NUMA set-up from the firmware's affinity and distance tables: memory
 * ranges, processors and distances of each node. */
int acpi_numa_init(void);
bool srat_disabled(void);
void bad_srat(void);
void disable_srat(void);
void disable_hmat(void);
int acpi_map_pxm_to_node(int pxm);
/* The revision of the SRAT being parsed. */
extern int acpi_srat_revision;
/* The architecture's handlers of the processor affinity records. */
struct acpi_srat_cpu_affinity;
struct acpi_srat_x2apic_cpu_affinity;
void acpi_numa_processor_affinity_init(struct acpi_srat_cpu_affinity *pa);
void acpi_numa_x2apic_affinity_init(struct acpi_srat_x2apic_cpu_affinity *pa);

/* The tables and event counts under /sys/firmware/acpi. */
void acpi_sysfs_init(void);
/* Applies the command line's "acpi_osi=" requests to the _OSI strings. */
void acpi_osi_init(void);
/* The namespace's present devices on the "acpi" bus. */
void acpi_scan_init(void);

/* What the interpreter asks of the operating system. */
acpi_physical_address acpi_os_get_root_pointer(void);
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
acpi_status acpi_os_table_override(struct acpi_table_header *existing_table, struct acpi_table_header **new_table);
acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    acpi_physical_address *address, u32 *table_length);
__printf(1, 2) void acpi_os_printf(const char *format, ...);
/* Work deferred from the SCI, and the SCI's handler. */
typedef void (*acpi_osd_exec_callback)(void *context);
typedef u32 (*acpi_osd_handler)(void *context);
enum acpi_execute_type { OSL_GLOBAL_LOCK_HANDLER, OSL_NOTIFY_HANDLER, OSL_GPE_HANDLER, OSL_DEBUGGER_MAIN_THREAD,
			 OSL_DEBUGGER_EXEC_THREAD, OSL_EC_POLL_HANDLER, OSL_EC_BURST_HANDLER };
acpi_status acpi_os_execute(enum acpi_execute_type type, acpi_osd_exec_callback function, void *context);
acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler service_routine, void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler service_routine);
void acpi_os_wait_events_complete(void);
/* Called just before the sleep registers are written; AE_CTRL_TERMINATE
 * says the host has put the machine to sleep by its own means. */
acpi_status acpi_os_enter_sleep(u8 sleep_state, u32 reg_a_value, u32 reg_b_value);
/* The tick count in 100-nanosecond units; sleeping and busy waits. */
u64 acpi_os_get_timer(void);
void acpi_os_sleep(u64 milliseconds);
void acpi_os_stall(u32 microseconds);
__printf(1, 0) void acpi_os_vprintf(const char *format, va_list args);
/* Configuration space of one PCI function, through the PCI layer. */
struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width);

/* The architecture's side of the table mapping. */
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);

/* The APEI filter of error addresses in platform regions (set by the
 * architecture at start). */
extern int (*arch_apei_filter_addr)(int (*func)(u64 start, u64 size, void *data), void *data);

/* Reset and soft-off. */
/* Writes the FADT's reset value to its reset register, when it has one. */
void acpi_reboot(void);
/* Enters a sleep state of the given types through the PM1 control
 * blocks (S5's types power the machine off). */
void acpi_enter_sleep_type(u8 typ_a, u8 typ_b);

/* The processor core's: an I/O APIC object's ID (and address), or -1. */
int acpi_get_ioapic_id(acpi_handle handle, u32 gsi_base, u64 *phys_addr);
void acpi_processor_set_pdc(acpi_handle handle);

} // extern "C"
