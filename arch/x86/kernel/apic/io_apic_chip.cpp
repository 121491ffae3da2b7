// The I/O APIC redirection entries and what drives them: register access,
// the interrupt chip of every I/O APIC pin (start-up, mask, unmask, end of
// interrupt with the level-triggered workaround, affinity, active state),
// the interrupt domain of each chip, saving and restoring all entries, and
// the debug dump.
//
// ioapic_lock serialises every access to every chip: an entry is written
// in two halves through a shared index register. Chip operations run with
// the descriptor lock held and take it inside; it comes after the
// descriptor lock and after vector_lock's users are done.
//
// A level interrupt's pending affinity change is applied at its end of
// interrupt, with the line masked, once no pin shows a remote IRR: moving
// an entry whose IRR is still set would lose the EOI that clears it.
//
// Until I/O APIC suspend and resume: they are not registered as
// system-core operations.
#define pr_fmt(fmt) fmt

#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/msi.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "io_apic_internal.h"

extern "C" {

DEFINE_RAW_SPINLOCK(ioapic_lock);

} // extern "C"

/* ---- register access ---- */

extern "C" {

union IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
	union IO_APIC_route_entry entry;

	entry.w1 = io_apic_read((unsigned int)apic, 0x10 + 2 * (unsigned int)pin);
	entry.w2 = io_apic_read((unsigned int)apic, 0x11 + 2 * (unsigned int)pin);
	return entry;
}

union IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	return __ioapic_read_entry(apic, pin);
}

/* The high word first: the low word's write takes effect. */
void __ioapic_write_entry(int apic, int pin, union IO_APIC_route_entry e)
{
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, e.w2);
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, e.w1);
}

void ioapic_write_entry(int apic, int pin, union IO_APIC_route_entry e)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	__ioapic_write_entry(apic, pin, e);
}

/* Masked first, so the entry never fires half-written. */
void ioapic_mask_entry(int apic, int pin)
{
	union IO_APIC_route_entry e = {};
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	e.masked = true;
	io_apic_write((unsigned int)apic, 0x10 + 2 * (unsigned int)pin, e.w1);
	io_apic_write((unsigned int)apic, 0x11 + 2 * (unsigned int)pin, e.w2);
}

bool add_pin_to_irq_node(struct mp_chip_data *data, int node, int apic, int pin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return true;

	entry = (struct irq_pin_list *)kzalloc_node(sizeof(*entry), GFP_ATOMIC, node);
	if (!entry) {
		pr_err("Cannot allocate irq_pin_list (%d,%d,%d)\n", node, apic, pin);
		return false;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return true;
}

} // extern "C"

static void __remove_pin_from_irq(struct mp_chip_data *data, int apic, int pin)
{
	struct irq_pin_list *tmp, *entry;

	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, list) {
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
	}
}

/* Only the low word changes; a masking write is flushed before the caller
 * relies on it. Caller holds ioapic_lock. */
static void io_apic_modify_irq(struct mp_chip_data *data, bool masked)
{
	struct irq_pin_list *entry;

	data->entry.masked = masked;
	for_each_irq_pin(entry, data->irq_2_pin) {
		io_apic_write((unsigned int)entry->apic, 0x10 + 2 * (unsigned int)entry->pin, data->entry.w1);
		if (masked)
			io_apic_sync(entry->apic);
	}
}

extern "C" {

void mask_ioapic_irq(struct irq_data *irq_data)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	io_apic_modify_irq((struct mp_chip_data *)irq_data->chip_data, true);
}

void unmask_ioapic_irq(struct irq_data *irq_data)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	io_apic_modify_irq((struct mp_chip_data *)irq_data->chip_data, false);
}

/* Older chips have no EOI register: a level entry's remote IRR clears when
 * the entry is made edge for a moment (masked, so nothing fires). Caller
 * holds ioapic_lock. */
void __eoi_ioapic_pin(int apic, int pin, int vector)
{
	if (mpc_ioapic_ver(apic) >= 0x20) {
		io_apic_eoi((unsigned int)apic, (unsigned int)vector);
	} else {
		union IO_APIC_route_entry entry, entry1;

		entry = entry1 = __ioapic_read_entry(apic, pin);
		entry1.masked = true;
		entry1.is_level = false;
		__ioapic_write_entry(apic, pin, entry1);
		__ioapic_write_entry(apic, pin, entry);
	}
}

void eoi_ioapic_pin(int vector, struct mp_chip_data *data)
{
	struct irq_pin_list *entry;
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	for_each_irq_pin(entry, data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
}

} // extern "C"

/* ---- the chip ---- */

static unsigned int startup_ioapic_irq(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int was_pending = 0;
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	/* A legacy interrupt moves from the 8259: one it still has pending
	 * must be replayed. */
	if ((int)irq < nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	io_apic_modify_irq((struct mp_chip_data *)data->chip_data, false);
	return was_pending;
}

/* Masks a line whose affinity change waits for this interrupt (unless the
 * core masked it already); true when the move is to be done. */
static bool ioapic_prepare_move(struct irq_data *data)
{
	if (!irqd_is_setaffinity_pending(data))
		return false;
	if (!irqd_irq_masked(data))
		mask_ioapic_irq(data);
	return true;
}

/* Whether any pin of the line still waits for its EOI. */
static bool io_apic_level_ack_pending(struct mp_chip_data *data)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin) {
		union IO_APIC_route_entry e;

		e.w1 = io_apic_read((unsigned int)entry->apic, 0x10 + (unsigned int)entry->pin * 2);
		if (e.irr)
			return true;
	}
	return false;
}

static void ioapic_finish_move(struct irq_data *data, bool moveit)
{
	if (!moveit)
		return;
	/* The move reprograms the entries under ioapic_lock itself. */
	if (!io_apic_level_ack_pending((struct mp_chip_data *)data->chip_data))
		irq_move_masked_irq(data);
	if (!irqd_irq_masked(data))
		unmask_ioapic_irq(data);
}

/* The end of a level interrupt. A level interrupt that reached the CPU as
 * edge (its trigger-mode bit clear) left the remote IRR set at the chip:
 * end it there too. */
static void ioapic_ack_level(struct irq_data *irq_data)
{
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	unsigned int i = cfg->vector;
	bool masked;
	u32 v;

	irq_complete_move(cfg);
	masked = ioapic_prepare_move(irq_data);

	v = apic_read(APIC_TMR + APIC_VECTOR_TO_REG_OFFSET(i));
	apic_eoi();
	if (!(v & (1u << APIC_VECTOR_TO_BIT_NUMBER(i)))) {
		atomic_inc(&irq_mis_count);
		eoi_ioapic_pin((int)cfg->vector, (struct mp_chip_data *)irq_data->chip_data);
	}

	ioapic_finish_move(irq_data, masked);
}

/* Behind interrupt remapping the chip's entry holds the remapping unit's
 * vector, not the CPU's. */
static void ioapic_ir_ack_level(struct irq_data *irq_data)
{
	auto *data = (struct mp_chip_data *)irq_data->chip_data;

	apic_ack_irq(irq_data);
	eoi_ioapic_pin((int)data->entry.vector, data);
}

extern "C" {

/* Takes the vector and destination the parent level composes. Caller holds
 * ioapic_lock. */
void ioapic_configure_entry(struct irq_data *irqd)
{
	auto *mpd = (struct mp_chip_data *)irqd->chip_data;
	struct irq_pin_list *entry;
	struct msi_msg msg = {};

	irq_chip_compose_msi_msg(irqd, &msg);
	mpd->entry.vector = msg.data & 0xFF;
	mpd->entry.delivery_mode = (msg.data >> 8) & 0x7;
	mpd->entry.dest_mode_logical = (msg.address_lo >> 2) & 0x1;
	mpd->entry.ir_format = (msg.address_lo >> 4) & 0x1;
	mpd->entry.ir_index_0_14 = (msg.address_lo >> 5) & 0x7FFF;

	for_each_irq_pin(entry, mpd->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, mpd->entry);
}

} // extern "C"

static int ioapic_set_affinity(struct irq_data *irq_data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irq_data->parent_data;
	unsigned long flags;
	int ret;

	ret = parent->chip->irq_set_affinity(parent, mask, force);
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE)
		ioapic_configure_entry(irq_data);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return ret;
}

/* Active: a level interrupt accepted and waiting for its EOI at some pin.
 * Interrupts are already off. */
static int ioapic_irq_get_chip_state(struct irq_data *irqd, enum irqchip_irq_state which, bool *state)
{
	auto *mcd = (struct mp_chip_data *)irqd->chip_data;
	struct irq_pin_list *p;

	if (which != IRQCHIP_STATE_ACTIVE)
		return -EINVAL;

	*state = false;
	raw_spin_lock(&ioapic_lock);
	for_each_irq_pin(p, mcd->irq_2_pin) {
		union IO_APIC_route_entry rentry = __ioapic_read_entry(p->apic, p->pin);

		if (rentry.irr && rentry.is_level) {
			*state = true;
			break;
		}
	}
	raw_spin_unlock(&ioapic_lock);
	return 0;
}

extern "C" {

struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

struct irq_chip ioapic_ir_chip = {
	.name = "IR-IO-APIC",
	.irq_startup = startup_ioapic_irq,
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = mask_ioapic_irq,
	.irq_unmask = unmask_ioapic_irq,
	.irq_eoi = ioapic_ir_ack_level,
	.irq_set_affinity = ioapic_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};

void mp_register_handler(unsigned int irq, bool level)
{
	if (level)
		irq_set_status_flags(irq, IRQ_LEVEL);
	else
		irq_clear_status_flags(irq, IRQ_LEVEL);
	__irq_set_handler(irq, level ? handle_fasteoi_irq : handle_edge_irq, 0, level ? "fasteoi" : "edge");
}

/* ---- the domain ---- */

int mp_irqdomain_create(int ioapic)
{
	struct ioapic *ip = &ioapics[ioapic];
	struct ioapic_domain_cfg *cfg = &ip->irqdomain_cfg;
	struct irq_domain *parent;
	struct fwnode_handle *fn;
	struct irq_fwspec fwspec = {};

	if (cfg->type == IOAPIC_DOMAIN_INVALID)
		return 0;

	/* Chips described by ACPI have no firmware node of their own. */
	if (cfg->dev) {
		fn = (struct fwnode_handle *)cfg->dev;
	} else {
		fn = irq_domain_alloc_named_id_fwnode("IO-APIC", mpc_ioapic_id(ioapic));
		if (!fn)
			return -ENOMEM;
	}

	/* The remapping domain in charge of this chip, else the vector
	 * domain. */
	fwspec.fwnode = fn;
	fwspec.param_count = 1;
	fwspec.param[0] = (u32)mpc_ioapic_id(ioapic);
	parent = irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_GENERIC_MSI);
	if (!parent) {
		if (!cfg->dev)
			irq_domain_free_fwnode(fn);
		return -ENODEV;
	}

	ip->irqdomain = irq_domain_create_hierarchy(parent, 0, (unsigned int)mp_ioapic_pin_count(ioapic), fn,
						    cfg->ops, (void *)(long)ioapic);
	if (!ip->irqdomain) {
		if (!cfg->dev)
			irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}

	if (cfg->type == IOAPIC_DOMAIN_LEGACY || cfg->type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynirq_base = max(ioapic_dynirq_base, ip->gsi_config.gsi_end + 1);
	return 0;
}

} // extern "C"

static int mp_irqdomain_ioapic_idx(struct irq_domain *domain) { return (int)(long)domain->host_data; }

/* Level interrupts start masked, edge ones unmasked. */
static void mp_preconfigure_entry(struct mp_chip_data *data)
{
	union IO_APIC_route_entry *entry = &data->entry;

	entry->raw = 0;
	entry->is_level = data->is_level;
	entry->active_low = data->active_low;
	entry->masked = data->is_level;
}

static void mp_irqdomain_get_attr(u32 gsi, struct mp_chip_data *data, struct irq_alloc_info *info)
{
	bool level, low;

	if (info && info->ioapic.valid) {
		data->is_level = info->ioapic.is_level;
		data->active_low = info->ioapic.active_low;
	} else if (__acpi_get_override_irq(gsi, &level, &low) >= 0) {
		data->is_level = level;
		data->active_low = low;
	} else {
		data->is_level = true;
		data->active_low = true;
	}
}

extern "C" {

int mp_irqdomain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;
	struct irq_data *irq_data;
	struct mp_chip_data *data;
	unsigned long flags;
	int ret, ioapic, pin;

	if (!info || nr_irqs > 1)
		return -EINVAL;
	irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -EINVAL;

	ioapic = mp_irqdomain_ioapic_idx(domain);
	pin = info->ioapic.pin;
	if (irq_find_mapping(domain, (unsigned long)pin) > 0)
		return -EEXIST;

	data = (struct mp_chip_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;

	ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}

	INIT_LIST_HEAD(&data->irq_2_pin);
	irq_data->hwirq = (unsigned long)pin;
	/* A legacy interrupt of this number may still come in and call the
	 * chip: it must never see the new chip without its data. */
	irq_data->chip_data = data;
	barrier();
	WRITE_ONCE(irq_data->chip, domain->parent == x86_vector_domain ? &ioapic_chip : &ioapic_ir_chip);
	mp_irqdomain_get_attr(mp_pin_to_gsi(ioapic, pin), data, info);

	if (!add_pin_to_irq_node(data, info->ioapic.valid ? info->ioapic.node : NUMA_NO_NODE, ioapic, pin)) {
		irq_domain_free_irqs_parent(domain, virq, nr_irqs);
		kfree(data);
		return -ENOMEM;
	}

	mp_preconfigure_entry(data);
	mp_register_handler(virq, data->is_level);

	local_irq_save(flags);
	if ((int)virq < nr_legacy_irqs())
		legacy_pic->mask(virq);
	local_irq_restore(flags);

	apic_pr_verbose("IOAPIC[%d]: Preconfigured routing entry (%d-%d -> IRQ %d Level:%i ActiveLow:%i)\n", ioapic,
			mpc_ioapic_id(ioapic), pin, virq, data->is_level, data->active_low);
	return 0;
}

void mp_irqdomain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *irq_data;

	/* The domain only ever allocates one at a time. */
	BUG_ON(nr_irqs != 1);
	irq_data = irq_domain_get_irq_data(domain, virq);
	if (irq_data && irq_data->chip_data) {
		auto *data = (struct mp_chip_data *)irq_data->chip_data;

		__remove_pin_from_irq(data, mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
		WARN_ON(!list_empty(&data->irq_2_pin));
		kfree(irq_data->chip_data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

int mp_irqdomain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool reserve)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	ioapic_configure_entry(irq_data);
	return 0;
}

void mp_irqdomain_deactivate(struct irq_domain *domain, struct irq_data *irq_data)
{
	ioapic_mask_entry(mp_irqdomain_ioapic_idx(domain), (int)irq_data->hwirq);
}

const struct irq_domain_ops mp_ioapic_irqdomain_ops = {
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
};

/* ---- saving and restoring every entry ---- */

void alloc_ioapic_saved_registers(int idx)
{
	size_t size;

	if (ioapics[idx].saved_registers)
		return;
	size = sizeof(union IO_APIC_route_entry) * (size_t)ioapics[idx].nr_registers;
	ioapics[idx].saved_registers = (union IO_APIC_route_entry *)kzalloc(size, GFP_KERNEL);
	if (!ioapics[idx].saved_registers)
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
}

int save_ioapic_entries(void)
{
	int apic, pin;
	int err = 0;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for_each_pin(apic, pin)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

void mask_ioapic_entries(void)
{
	int apic, pin;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin) {
			union IO_APIC_route_entry entry = ioapics[apic].saved_registers[pin];

			if (!entry.masked) {
				entry.masked = true;
				ioapic_write_entry(apic, pin, entry);
			}
		}
	}
}

int restore_ioapic_entries(void)
{
	int apic, pin;

	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for_each_pin(apic, pin)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

/* The firmware may have reset a chip's ID while the system slept. */
void ioapic_resume(void)
{
	int ioapic_idx;

	for_each_ioapic_reverse(ioapic_idx) {
		unsigned long flags;
		u32 reg0;

		raw_spin_lock_irqsave(&ioapic_lock, flags);
		reg0 = io_apic_read((unsigned int)ioapic_idx, 0);
		if ((reg0 >> 24) != (u32)mpc_ioapic_id(ioapic_idx)) {
			reg0 &= 0x00FFFFFF;
			reg0 |= (u32)mpc_ioapic_id(ioapic_idx) << 24;
			io_apic_write((unsigned int)ioapic_idx, 0, reg0);
		}
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	}
	restore_ioapic_entries();
}

/* Only the crash path: the processor that held the lock has stopped. */
void ioapic_zap_locks(void) { raw_spin_lock_init(&ioapic_lock); }

/* ---- the debug dump ---- */

static void io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
	char buf[256];

	printk(KERN_DEBUG "IOAPIC %d:\n", apic);
	for (unsigned int i = 0; i <= nr_entries; i++) {
		union IO_APIC_route_entry entry = ioapic_read_entry((int)apic, (int)i);

		snprintf(buf, sizeof(buf), " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", i,
			 entry.masked ? "disabled" : "enabled ", entry.is_level ? "level" : "edge ",
			 entry.active_low ? "low " : "high", (unsigned int)entry.vector, (int)entry.irr,
			 (int)entry.delivery_status);
		if (entry.ir_format)
			printk(KERN_DEBUG "%s, remapped, I(%04X),  Z(%X)\n", buf,
			       (unsigned int)(entry.ir_index_15 << 15) | (unsigned int)entry.ir_index_0_14,
			       (unsigned int)entry.ir_zero);
		else
			printk(KERN_DEBUG "%s, %s, D(%02X%02X), M(%1d)\n", buf,
			       entry.dest_mode_logical ? "logical " : "physic\tal", (unsigned int)entry.virt_destid_8_14,
			       (unsigned int)entry.destid_0_7, (int)entry.delivery_mode);
	}
}

static void print_IO_APIC(int ioapic_idx)
{
	u32 reg_00, reg_01, reg_02 = 0, reg_03 = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg_00 = io_apic_read((unsigned int)ioapic_idx, 0);
	reg_01 = io_apic_read((unsigned int)ioapic_idx, 1);
	if ((reg_01 & 0xFF) >= 0x10)
		reg_02 = io_apic_read((unsigned int)ioapic_idx, 2);
	if ((reg_01 & 0xFF) >= 0x20)
		reg_03 = io_apic_read((unsigned int)ioapic_idx, 3);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);

	printk(KERN_DEBUG "IO APIC #%d......\n", mpc_ioapic_id(ioapic_idx));
	printk(KERN_DEBUG ".... register #00: %08X\n", reg_00);
	printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", reg_00 >> 24);
	printk(KERN_DEBUG ".......    : Delivery Type: %X\n", (reg_00 >> 15) & 1);
	printk(KERN_DEBUG ".......    : LTS          : %X\n", (reg_00 >> 14) & 1);
	printk(KERN_DEBUG ".... register #01: %08X\n", reg_01);
	printk(KERN_DEBUG ".......     : max redirection entries: %02X\n", (reg_01 >> 16) & 0xFF);
	printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", (reg_01 >> 15) & 1);
	printk(KERN_DEBUG ".......     : IO APIC version: %02X\n", reg_01 & 0xFF);

	/* Some chips echo register 1 for the ones they lack. */
	if ((reg_01 & 0xFF) >= 0x10 && reg_01 != reg_02) {
		printk(KERN_DEBUG ".... register #02: %08X\n", reg_02);
		printk(KERN_DEBUG ".......     : arbitration: %02X\n", (reg_02 >> 24) & 0xF);
	}
	if ((reg_01 & 0xFF) >= 0x20 && reg_01 != reg_03 && reg_02 != reg_03) {
		printk(KERN_DEBUG ".... register #03: %08X\n", reg_03);
		printk(KERN_DEBUG ".......     : Boot DT    : %X\n", reg_03 & 1);
	}

	printk(KERN_DEBUG ".... IRQ redirection table:\n");
	io_apic_print_entries((unsigned int)ioapic_idx, (reg_01 >> 16) & 0xFF);
}

void print_IO_APICs(void)
{
	int ioapic_idx;

	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for_each_ioapic(ioapic_idx)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(ioapic_idx),
		       ioapics[ioapic_idx].nr_registers);

	pr_info("testing the IO APIC.......................\n");
	for_each_ioapic(ioapic_idx)
		print_IO_APIC(ioapic_idx);

	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_data *idata = irq_get_irq_data(irq);
		struct irq_chip *chip;
		struct mp_chip_data *data;
		struct irq_pin_list *entry;

		if (!idata)
			continue;
		chip = irq_data_get_irq_chip(idata);
		if (chip != &ioapic_chip && chip != &ioapic_ir_chip)
			continue;
		data = (struct mp_chip_data *)irq_data_get_irq_chip_data(idata);
		if (!data || list_empty(&data->irq_2_pin))
			continue;

		printk(KERN_DEBUG "IRQ%d ", irq);
		for_each_irq_pin(entry, data->irq_2_pin)
			pr_cont("-> %d:%d", entry->apic, entry->pin);
		pr_cont("\n");
	}
	pr_info(".................................... done.\n");
}

} // extern "C"
