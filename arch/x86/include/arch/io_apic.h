/* The I/O APICs the firmware describes, the interrupt sources it routes
 * through them (in the record layout of the multiprocessor configuration
 * tables), the redirection entries, and the mapping of their pins to
 * interrupts. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct irq_alloc_info;
struct irq_data;
struct irq_domain;
struct irq_domain_ops;
struct resource;

#define MAX_IO_APICS 128
#define MAX_MP_BUSSES 256
/* The table of interrupt sources; the last slot is never used. */
#define MAX_IRQ_SOURCES 1024

/* MP-table entry types. */
#define MP_IOAPIC 2
#define MP_INTSRC 3

#define MPC_APIC_USABLE 1

enum mp_irq_source_types {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

/* One I/O APIC in the MP table's form. */
struct mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
} __packed;

/* One interrupt source: bus and source line to chip and pin. */
struct mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
} __packed;

static_assert(sizeof(struct mpc_ioapic) == 8);
static_assert(sizeof(struct mpc_intsrc) == 8);

/* Polarity in bits 0-1 and trigger in bits 2-3 of irqflag. */
#define MP_IRQPOL_MASK 0x3
#define MP_IRQPOL_DEFAULT 0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED 0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQTRIG_MASK 0xc
#define MP_IRQTRIG_DEFAULT 0x0
#define MP_IRQTRIG_EDGE 0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL 0xc

/* The destination of a source that every I/O APIC receives. */
#define MP_APIC_ALL 0xff

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	void *dev;
};

/* One redirection entry: register 0x10 + 2 pin (w1) and the one after
 * (w2). The second layout is the interrupt-remapping format. */
union IO_APIC_route_entry {
	struct {
		u32 w1;
		u32 w2;
	};
	struct {
		u64 vector : 8, delivery_mode : 3, dest_mode_logical : 1, delivery_status : 1, active_low : 1,
			irr : 1, is_level : 1, masked : 1, reserved_0 : 15, reserved_1 : 17, virt_destid_8_14 : 7,
			destid_0_7 : 8;
	};
	struct {
		u64 ir_shared_0 : 8, ir_zero : 3, ir_index_15 : 1, ir_shared_1 : 5, ir_reserved_0 : 31,
			ir_format : 1, ir_index_0_14 : 15;
	};
	u64 raw;
};
static_assert(sizeof(union IO_APIC_route_entry) == 8);

/* Delivery modes of an entry. */
#define APIC_DELIVERY_MODE_FIXED 0
#define APIC_DELIVERY_MODE_LOWESTPRIO 1
#define APIC_DELIVERY_MODE_SMI 2
#define APIC_DELIVERY_MODE_NMI 4
#define APIC_DELIVERY_MODE_INIT 5
#define APIC_DELIVERY_MODE_EXTINT 7

struct ioapic {
	int nr_registers; /* 0: a free slot */
	union IO_APIC_route_entry *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	struct irq_domain *irqdomain;
	struct resource *iomem_res;
};

/* Flags of mp_map_gsi_to_irq and mp_map_pin_to_irq. */
#define IOAPIC_MAP_ALLOC 0x1
#define IOAPIC_MAP_CHECK 0x2

extern "C" {

extern struct ioapic ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern u32 gsi_top;
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
extern bool ioapic_is_disabled;
extern int ioapic_initialized;
extern u32 ioapic_dynirq_base;
extern int no_timer_check;
extern int disable_timer_pin_1;
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;

/* Registration and look-ups. */
int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
int mp_ioapic_registered(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic_idx);
u32 mpc_ioapic_addr(int ioapic_idx);
void mp_save_irq(struct mpc_intsrc *m);
void disable_ioapic_support(void);
void io_apic_init_mappings(void);
void io_apic_set_fixmap(int idx, u64 phys);
void ioapic_insert_resources(void);
int find_irq_entry(int ioapic_idx, int pin, int type);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
bool irq_is_level(int idx);
bool irq_active_low(int idx);
int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);

/* Mapping pins to interrupts. */
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info);
int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags, struct irq_alloc_info *info);
void mp_unmap_irq(int irq);
void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity);
int arch_early_ioapic_init(void);

/* Entries, chip and domain. */
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
union IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, union IO_APIC_route_entry e);
void ioapic_mask_entry(int apic, int pin);
int mp_irqdomain_create(int ioapic);
int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg);
void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
int mp_irqdomain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool reserve);
void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data);
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void alloc_ioapic_saved_registers(int idx);
void ioapic_resume(void);
void ioapic_zap_locks(void);
void print_IO_APICs(void);

/* Start-up and the timer check. */
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void clear_IO_APIC(void);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
int timer_irq_works(void);
void restore_boot_irq_mode(void);
void native_restore_boot_irq_mode(void);

/* "pci=noioapicquirk", "pci=[no]ioapicreroute": the chipset boot-interrupt
 * quirks (kernel/apic/io_apic_provisional.cpp). */
extern int noioapicquirk;
extern int noioapicreroute;

} // extern "C"
