/* The I/O APICs the firmware describes and the interrupt sources it routes
 * through them, as the MP specification lays out its records. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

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
#define MP_IRQTRIG_MASK 0xc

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

struct ioapic {
	int nr_registers; /* 0: a free slot */
	void *saved_registers;
	struct mpc_ioapic mp_config;
	struct mp_ioapic_gsi gsi_config;
	struct ioapic_domain_cfg irqdomain_cfg;
	struct irq_domain *irqdomain;
	struct resource *iomem_res;
};

extern "C" {

extern struct ioapic ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern u32 gsi_top;
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
extern bool ioapic_is_disabled;

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_ioapic_registered(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic_idx);
u32 mpc_ioapic_addr(int ioapic_idx);
void mp_save_irq(struct mpc_intsrc *m);
void disable_ioapic_support(void);
void io_apic_set_fixmap(int idx, u64 phys);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);

} // extern "C"
