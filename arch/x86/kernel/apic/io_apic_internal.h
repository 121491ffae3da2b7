/* What the I/O APIC files share: the per-interrupt chip data, the pin
 * lists, the locks and the register window. */
#pragma once

#include <arch/io_apic.h>
#include <arch/x86_init.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

/* One chip and pin an interrupt enters through. */
struct irq_pin_list {
	struct list_head list;
	int apic, pin;
};

/* The I/O APIC level of one interrupt. */
struct mp_chip_data {
	struct list_head irq_2_pin;
	union IO_APIC_route_entry entry; /* the cached entry of every pin */
	bool is_level;
	bool active_low;
	bool isa_irq; /* a legacy ISA interrupt, never freed */
	u32 count;    /* users that mapped it */
};

/* Where the 8259's ExtINT output enters an I/O APIC. */
struct ioapic_i8259_pin {
	int apic;
	int pin;
};

#define for_each_ioapic(idx) for ((idx) = 0; (idx) < nr_ioapics; (idx)++)
#define for_each_ioapic_reverse(idx) for ((idx) = nr_ioapics - 1; (idx) >= 0; (idx)--)
#define for_each_pin(idx, pin) for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)
#define for_each_ioapic_pin(idx, pin) for_each_ioapic((idx)) for_each_pin((idx), (pin))
#define for_each_irq_pin(entry, head) list_for_each_entry(entry, &(head), list)

extern "C" {

/* Every register access to every chip: an entry is written in two halves
 * through a shared index register. Taken with interrupts off. */
extern raw_spinlock_t ioapic_lock;
/* Mapping and unmapping of pins to interrupts. */
extern struct mutex ioapic_mutex;
extern struct ioapic_i8259_pin ioapic_i8259;
extern struct irq_chip ioapic_chip;
extern struct irq_chip ioapic_ir_chip;

void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void io_apic_eoi(unsigned int apic, unsigned int vector);
void io_apic_sync(int apic);
union IO_APIC_route_entry __ioapic_read_entry(int apic, int pin);
void __ioapic_write_entry(int apic, int pin, union IO_APIC_route_entry e);
void eoi_ioapic_pin(int vector, struct mp_chip_data *data);
void __eoi_ioapic_pin(int apic, int pin, int vector);
bool add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin);
void mask_ioapic_irq(struct irq_data *irq_data);
void unmask_ioapic_irq(struct irq_data *irq_data);
void ioapic_configure_entry(struct irq_data *irqd);
int __acpi_get_override_irq(u32 gsi, bool *trigger, bool *polarity);
void mp_register_handler(unsigned int irq, bool level);

} // extern "C"

static inline int mpc_ioapic_ver(int idx) { return ioapics[idx].mp_config.apicver; }
static inline int mp_ioapic_pin_count(int idx) { return (int)(ioapics[idx].gsi_config.gsi_end - ioapics[idx].gsi_config.gsi_base + 1); }
static inline u32 mp_pin_to_gsi(int idx, int pin) { return ioapics[idx].gsi_config.gsi_base + (u32)pin; }
static inline unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	return x86_apic_ops.io_apic_read(apic, reg);
}
