// The I/O APICs: the chip table filled while the MADT is parsed, the
// table of interrupt sources, the rules that turn a GSI (or a PCI bus,
// slot and pin) into an interrupt number through the chip's domain, and
// the start-up of the chips in symmetric I/O mode with the proof that the
// timer ticks.
//
// The chip and source tables change only during boot (and later under the
// ACPI hot-plug serialisation of the caller); look-ups take no lock.
// Mapping and unmapping pins serialise on ioapic_mutex; every register
// access takes ioapic_lock (io_apic_chip.cpp).
//
// Until fixed-map slots: a chip's registers are reached through an
// uncached mapping of its page in the direct mapping. Until the I/O APIC
// PCI quirks: "noapic" has no quirk to switch off. Until I/O APIC resource
// insertion: the chips' resources are made but not inserted in the I/O
// memory tree.
#define pr_fmt(fmt) fmt

#include <arch/acpi.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/early_ioremap.h>
#include <arch/hw_irq.h>
#include <arch/i8253.h>
#include <arch/i8259.h>
#include <arch/io.h>
#include <arch/irq_remapping.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/x86_init.h>
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/find.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/memblock.h>
#include <korvu/numa.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include "io_apic_internal.h"

#define IO_APIC_SLOT_SIZE 1024

extern "C" {

struct ioapic ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
bool ioapic_is_disabled;
int ioapic_initialized;
u32 ioapic_dynirq_base;
int no_timer_check;
int disable_timer_pin_1;

DEFINE_MUTEX(ioapic_mutex);
struct ioapic_i8259_pin ioapic_i8259 = {-1, -1};

/* The chips' resources and their names, one block from boot memory. */
static struct resource *ioapic_resources;

} // extern "C"

#define IOAPIC_RESOURCE_NAME_SIZE 11

static bool ioapic_in_use(int idx) { return ioapics[idx].nr_registers != 0; }

static bool mp_is_legacy_irq(int irq) { return irq >= 0 && irq < nr_legacy_irqs(); }

static struct irq_domain *mp_ioapic_irqdomain(int ioapic) { return ioapics[ioapic].irqdomain; }

/* ---- boot parameters ---- */

static int __init parse_noapic(char *str)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

static int __init notimercheck(char *s)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", notimercheck);

static int __init disable_timer_pin_setup(char *arg)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

extern "C" {

/* The PCI quirks that reroute boot interrupts are told as well once they
 * exist. */
void disable_ioapic_support(void) { ioapic_is_disabled = true; }

/* ---- registration ---- */

int mpc_ioapic_id(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicid; }

u32 mpc_ioapic_addr(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicaddr; }

} // extern "C"

static u32 io_apic_read_locked(int idx, unsigned int reg)
{
	Guard<raw_spinlock_t, IrqSave> guard(&ioapic_lock);

	return io_apic_read(idx, reg);
}

/* Nothing answers at the address: every register reads as all ones. */
static bool bad_ioapic_register(int idx)
{
	u32 reg0 = io_apic_read_locked(idx, 0);
	u32 reg1 = io_apic_read_locked(idx, 1);
	u32 reg2 = io_apic_read_locked(idx, 2);

	if ((reg0 & reg1 & reg2) == 0xffffffff) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
		return true;
	}
	return false;
}

/* The chip's APIC ID: the one asked for, else the one it reports, else the
 * lowest free one, written into the chip. */
static u8 io_apic_unique_id(int idx, u8 id)
{
	DECLARE_BITMAP(used, 256) = {};
	unsigned long flags;
	u32 reg0;
	u8 new_id;

	for (int i = 0; i < nr_ioapics; i++)
		if (ioapic_in_use(i))
			__set_bit(ioapics[i].mp_config.apicid, used);
	if (!test_bit(id, used))
		return id;

	reg0 = io_apic_read_locked(idx, 0);
	new_id = (u8)(reg0 >> 24);
	if (!test_bit(new_id, used)) {
		apic_pr_verbose("IOAPIC[%d]: Using reg apic_id %d instead of %d\n", idx, new_id, id);
		return new_id;
	}

	new_id = (u8)find_first_zero_bit(used, 256);
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg0 = io_apic_read(idx, 0);
	io_apic_write(idx, 0, (reg0 & 0x00ffffff) | (u32)new_id << 24);
	reg0 = io_apic_read(idx, 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	/* A chip that does not keep its ID cannot be told apart. */
	BUG_ON((u8)(reg0 >> 24) != new_id);
	return new_id;
}

static void io_apic_clear_fixmap(int idx);
static void ioapic_destroy_irqdomain(int idx);
static void free_ioapic_saved_registers(int idx);

extern "C" {

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
	bool hotplug = !!ioapic_initialized;
	int idx, entries;
	u32 gsi_end, reg1;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	for (int i = 0; i < nr_ioapics; i++) {
		if (ioapic_in_use(i) && ioapics[i].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, i);
			return -EEXIST;
		}
	}
	for (idx = 0; idx < MAX_IO_APICS && ioapic_in_use(idx); idx++)
		;
	if (idx >= MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
		return -ENOSPC;
	}

	ioapics[idx].mp_config.type = MP_IOAPIC;
	ioapics[idx].mp_config.flags = MPC_APIC_USABLE;
	ioapics[idx].mp_config.apicaddr = address;
	io_apic_set_fixmap(idx, address);
	if (bad_ioapic_register(idx)) {
		io_apic_clear_fixmap(idx);
		return -ENODEV;
	}

	ioapics[idx].mp_config.apicid = io_apic_unique_id(idx, (u8)id);
	reg1 = io_apic_read_locked(idx, 1);
	ioapics[idx].mp_config.apicver = (u8)reg1;
	entries = (int)((reg1 >> 16) & 0xff) + 1;
	gsi_end = gsi_base + entries - 1;

	for (int i = 0; i < nr_ioapics; i++) {
		const struct mp_ioapic_gsi *gsi_cfg = &ioapics[i].gsi_config;

		if (!ioapic_in_use(i))
			continue;
		if ((gsi_base >= gsi_cfg->gsi_base && gsi_base <= gsi_cfg->gsi_end) ||
		    (gsi_end >= gsi_cfg->gsi_base && gsi_end <= gsi_cfg->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base, gsi_end,
				gsi_cfg->gsi_base, gsi_cfg->gsi_end);
			io_apic_clear_fixmap(idx);
			return -ENOSPC;
		}
	}

	ioapics[idx].gsi_config.gsi_base = gsi_base;
	ioapics[idx].gsi_config.gsi_end = gsi_end;
	ioapics[idx].irqdomain = nullptr;
	ioapics[idx].irqdomain_cfg = *cfg;

	/* At boot the domains come with setup_IO_APIC; a chip added later
	 * gets its own at once. */
	if (hotplug) {
		if (mp_irqdomain_create(idx)) {
			io_apic_clear_fixmap(idx);
			return -ENOMEM;
		}
		ioapics[idx].nr_registers = entries;
		alloc_ioapic_saved_registers(idx);
	}

	if (gsi_top <= gsi_end)
		gsi_top = gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;
	ioapics[idx].nr_registers = entries;
	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, ioapics[idx].mp_config.apicid,
		ioapics[idx].mp_config.apicver, address, gsi_base, gsi_end);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic, pin;
	bool found = false;

	for_each_ioapic(ioapic) {
		if (ioapic_in_use(ioapic) && ioapics[ioapic].gsi_config.gsi_base == gsi_base) {
			found = true;
			break;
		}
	}
	if (!found) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}

	for_each_pin(ioapic, pin) {
		int irq = mp_map_gsi_to_irq(mp_pin_to_gsi(ioapic, pin), 0, nullptr);
		struct mp_chip_data *data;

		if (irq < 0)
			continue;
		data = (struct mp_chip_data *)irq_get_chip_data((unsigned int)irq);
		if (data && data->count) {
			pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
			return -EBUSY;
		}
	}

	ioapics[ioapic].nr_registers = 0;
	ioapic_destroy_irqdomain(ioapic);
	free_ioapic_saved_registers(ioapic);
	if (ioapics[ioapic].iomem_res)
		release_resource(ioapics[ioapic].iomem_res);
	io_apic_clear_fixmap(ioapic);
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

int mp_ioapic_registered(u32 gsi_base)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (ioapic_in_use(i) && ioapics[i].gsi_config.gsi_base == gsi_base)
			return 1;
	return 0;
}

int mp_find_ioapic(u32 gsi)
{
	if (!nr_ioapics)
		return -1;
	for (int i = 0; i < nr_ioapics; i++) {
		const struct mp_ioapic_gsi *gsi_cfg = &ioapics[i].gsi_config;

		if (ioapic_in_use(i) && gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (WARN_ON(ioapic < 0))
		return -1;
	if (WARN_ON(gsi > ioapics[ioapic].gsi_config.gsi_end))
		return -1;
	return (int)(gsi - ioapics[ioapic].gsi_config.gsi_base);
}

void __init io_apic_init_mappings(void)
{
	unsigned long ioapic_phys;
	char *mem;
	int i;

	if (nr_ioapics) {
		size_t n = (size_t)nr_ioapics * (sizeof(struct resource) + IOAPIC_RESOURCE_NAME_SIZE);

		mem = (char *)memblock_alloc(n, 64);
		if (!mem)
			panic("%s: Failed to allocate %lu bytes\n", __func__, (unsigned long)n);
		ioapic_resources = (struct resource *)mem;
		mem += sizeof(struct resource) * nr_ioapics;
		for_each_ioapic(i) {
			struct resource *res = &ioapic_resources[i];

			res->name = mem;
			res->flags = IORES_F_MEM | IORES_F_BUSY;
			snprintf(mem, IOAPIC_RESOURCE_NAME_SIZE, "IOAPIC %u", i);
			mem += IOAPIC_RESOURCE_NAME_SIZE;
			ioapics[i].iomem_res = res;
		}
	}

	for_each_ioapic(i) {
		if (smp_found_config) {
			ioapic_phys = mpc_ioapic_addr(i);
		} else {
			/* Register accesses must hit harmless memory. */
			void *page = memblock_alloc(PAGE_SIZE, PAGE_SIZE);

			if (!page)
				panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, PAGE_SIZE,
				      PAGE_SIZE);
			ioapic_phys = __pa(page);
		}
		io_apic_set_fixmap(i, ioapic_phys);
		apic_pr_verbose("mapped IOAPIC to %08lx (%08lx)\n", (unsigned long)ioapics[i].mp_config.apicaddr,
				ioapic_phys);
		ioapic_resources[i].start = ioapic_phys;
		ioapic_resources[i].end = ioapic_phys + IO_APIC_SLOT_SIZE - 1;
	}
}

void __init ioapic_insert_resources(void)
{
	int i;

	if (!ioapic_resources) {
		if (nr_ioapics > 0)
			pr_err("IO APIC resources couldn't be allocated.\n");
		return;
	}
	for_each_ioapic(i)
		insert_resource(&iomem_resource, &ioapic_resources[i]);
}

/* ---- interrupt sources ---- */

void mp_save_irq(struct mpc_intsrc *m)
{
	apic_pr_verbose("Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n", m->irqtype,
			m->irqflag & MP_IRQPOL_MASK, (m->irqflag & MP_IRQTRIG_MASK) >> 2, m->srcbus, m->srcbusirq,
			m->dstapic, m->dstirq);

	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;

	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	}
	return -1;
}

} // extern "C"

static int find_isa_irq_entry(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;

		if (test_bit(lbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return i;
	}
	return -1;
}

extern "C" {

int find_isa_irq_pin(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type);

	return i < 0 ? -1 : mp_irqs[i].dstirq;
}

int find_isa_irq_apic(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type), ioapic_idx;

	if (i < 0)
		return -1;
	for_each_ioapic(ioapic_idx) {
		if (ioapic_in_use(ioapic_idx) && mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic)
			return ioapic_idx;
	}
	return -1;
}

/* Without an explicit setting, PCI lines are level and active low, ISA
 * lines edge and active high. */
bool irq_is_level(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		return !test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci);
	case MP_IRQTRIG_EDGE:
		return false;
	case MP_IRQTRIG_RESERVED:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		return true;
	default:
		return true;
	}
}

bool irq_active_low(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	case MP_IRQPOL_DEFAULT:
		return !test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci);
	case MP_IRQPOL_ACTIVE_HIGH:
		return false;
	case MP_IRQPOL_RESERVED:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return true;
	default:
		return true;
	}
}

int __acpi_get_override_irq(u32 gsi, bool *trigger, bool *polarity)
{
	int ioapic, pin, idx;

	if (ioapic_is_disabled)
		return -1;
	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*trigger = irq_is_level(idx);
	*polarity = irq_active_low(idx);
	return 0;
}

int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low)
{
	bool level, low;

	*is_level = *active_low = 0;
	if (__acpi_get_override_irq(gsi, &level, &low) < 0)
		return -1;
	*is_level = level;
	*active_low = low;
	return 0;
}

void ioapic_set_alloc_attr(struct irq_alloc_info *info, int node, int trigger, int polarity)
{
	init_irq_alloc_info(info, nullptr);
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info->ioapic.node = node;
	info->ioapic.is_level = trigger;
	info->ioapic.active_low = polarity;
	info->ioapic.valid = 1;
}

} // extern "C"

/* ---- pins to interrupts ---- */

static int ioapic_alloc_attr_node(struct irq_alloc_info *info)
{
	return (info && info->ioapic.valid) ? info->ioapic.node : NUMA_NO_NODE;
}

/* The allocation record of a pin: the caller's attributes, else the
 * firmware's override for the GSI, else PCI's level, active low. */
static void ioapic_copy_alloc_attr(struct irq_alloc_info *dst, struct irq_alloc_info *src, u32 gsi, int ioapic_idx,
				   int pin)
{
	bool level, pol_low;

	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->devid = (u32)mpc_ioapic_id(ioapic_idx);
	dst->ioapic.pin = pin;
	dst->ioapic.valid = 1;
	if (src && src->ioapic.valid) {
		dst->ioapic.node = src->ioapic.node;
		dst->ioapic.is_level = src->ioapic.is_level;
		dst->ioapic.active_low = src->ioapic.active_low;
	} else {
		dst->ioapic.node = NUMA_NO_NODE;
		if (__acpi_get_override_irq(gsi, &level, &pol_low) >= 0) {
			dst->ioapic.is_level = level;
			dst->ioapic.active_low = pol_low;
		} else {
			dst->ioapic.is_level = true;
			dst->ioapic.active_low = true;
		}
	}
}

/* The first real user of a legacy interrupt may reprogram what start-up
 * gave it by default; anyone else must ask for what it has. */
static bool mp_check_pin_attr(int irq, struct irq_alloc_info *info)
{
	auto *data = (struct mp_chip_data *)irq_get_chip_data((unsigned int)irq);

	if (irq < nr_legacy_irqs() && data->count == 1) {
		if (info->ioapic.is_level != data->is_level)
			mp_register_handler((unsigned int)irq, info->ioapic.is_level);
		data->is_level = info->ioapic.is_level;
		data->entry.is_level = data->is_level;
		data->active_low = info->ioapic.active_low;
		data->entry.active_low = data->active_low;
	}
	return data->is_level == info->ioapic.is_level && data->active_low == info->ioapic.active_low;
}

static int alloc_irq_from_domain(struct irq_domain *domain, int ioapic, u32 gsi, struct irq_alloc_info *info)
{
	bool legacy = false;
	int irq = -1;
	int type = ioapics[ioapic].irqdomain_cfg.type;

	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		/* Non-ISA GSIs below 16 of a hot-plugged set-up get any
		 * number. */
		if (!ioapic_initialized || gsi >= (u32)nr_legacy_irqs())
			irq = (int)gsi;
		legacy = mp_is_legacy_irq(irq);
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = (int)gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		return -1;
	}
	return __irq_domain_alloc_irqs(domain, irq, 1, ioapic_alloc_attr_node(info), info, legacy, nullptr);
}

/* A legacy interrupt that exists already gains one more pin; otherwise it
 * is allocated at its own number. Caller holds ioapic_mutex. */
static int alloc_isa_irq_from_domain(struct irq_domain *domain, int irq, int ioapic, int pin,
				     struct irq_alloc_info *info)
{
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);
	int node = ioapic_alloc_attr_node(info);

	if (irq_data && irq_data->parent_data) {
		if (!mp_check_pin_attr(irq, info))
			return -EBUSY;
		if (!add_pin_to_irq_node((struct mp_chip_data *)irq_data->chip_data, node, ioapic, info->ioapic.pin))
			return -ENOMEM;
	} else {
		info->flags |= X86_IRQ_ALLOC_LEGACY;
		irq = __irq_domain_alloc_irqs(domain, irq, 1, node, info, true, nullptr);
		if (irq >= 0) {
			irq_data = irq_domain_get_irq_data(domain, (unsigned int)irq);
			((struct mp_chip_data *)irq_data->chip_data)->isa_irq = true;
		}
	}
	return irq;
}

extern "C" {

int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags, struct irq_alloc_info *info)
{
	struct irq_domain *domain = mp_ioapic_irqdomain(ioapic);
	struct irq_alloc_info tmp;
	bool legacy = false;
	int irq = -1;

	if (!domain)
		return -ENOSYS;

	if (idx >= 0 && test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci)) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = mp_is_legacy_irq(irq);
		/* The 8259 cascade was never an interrupt of its own. */
		if (legacy && irq == PIC_CASCADE_IR)
			return -EINVAL;
	}

	mutex_lock(&ioapic_mutex);
	if (!(flags & IOAPIC_MAP_ALLOC)) {
		if (!legacy) {
			irq = (int)irq_find_mapping(domain, (unsigned long)pin);
			if (irq == 0)
				irq = -ENOENT;
		}
	} else {
		ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
		if (legacy)
			irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
		else if ((irq = (int)irq_find_mapping(domain, (unsigned long)pin)) == 0)
			irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
		else if (!mp_check_pin_attr(irq, &tmp))
			irq = -EBUSY;
		if (irq >= 0)
			((struct mp_chip_data *)irq_get_chip_data((unsigned int)irq))->count++;
	}
	mutex_unlock(&ioapic_mutex);
	return irq;
}

} // extern "C"

/* The set-up mapping: a firmware entry whose pin is not the pin it was
 * found for means the tables were misread. */
static int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = mp_pin_to_gsi(ioapic, pin);

	if (mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, nullptr);
}

extern "C" {

int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, struct irq_alloc_info *info)
{
	int ioapic, pin, idx;

	ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -ENODEV;
	pin = mp_find_ioapic_pin(ioapic, gsi);
	idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -ENODEV;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, info);
}

void mp_unmap_irq(int irq)
{
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)irq);
	struct mp_chip_data *data;

	if (!irq_data || !irq_data->domain)
		return;
	data = (struct mp_chip_data *)irq_data->chip_data;
	if (!data || data->isa_irq)
		return;

	mutex_lock(&ioapic_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs((unsigned int)irq, 1);
	mutex_unlock(&ioapic_mutex);
}

/* The interrupt of a PCI device's pin, for the legacy PCI router: a vectored
 * source on its bus and slot, the one for its pin if any, else the first
 * (a best guess for broken tables). */
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	int irq, i, best_ioapic = 0, best_idx = -1;

	apic_pr_debug("Querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (test_bit(bus, mp_bus_not_pci)) {
		apic_pr_verbose("PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}

	for (i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int ioapic_idx, found = 0;

		if (bus != lbus || mp_irqs[i].irqtype != mp_INT || slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;

		for_each_ioapic(ioapic_idx) {
			if (ioapic_in_use(ioapic_idx) && (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic ||
							  mp_irqs[i].dstapic == MP_APIC_ALL)) {
				found = 1;
				break;
			}
		}
		if (!found)
			continue;

		/* Skip ISA interrupts the 8259 still delivers. */
		irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq, 0);
		if (irq > 0 && !test_bit(irq, &io_apic_irqs))
			continue;

		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			best_idx = i;
			best_ioapic = ioapic_idx;
			goto out;
		}
		if (best_idx < 0) {
			best_idx = i;
			best_ioapic = ioapic_idx;
		}
	}
	if (best_idx < 0)
		return -1;
out:
	return pin_2_irq(best_idx, best_ioapic, mp_irqs[best_idx].dstirq, IOAPIC_MAP_ALLOC);
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	if (ioapic_dynirq_base)
		return ioapic_dynirq_base;
	return gsi_top ? gsi_top : from;
}

int __init arch_early_ioapic_init(void)
{
	int i;

	/* Without an 8259 every interrupt is the I/O APICs'. */
	if (!nr_legacy_irqs())
		io_apic_irqs = ~0UL;
	for_each_ioapic(i)
		alloc_ioapic_saved_registers(i);
	return 0;
}

} // extern "C"

/* ---- the register windows ---- */

/* The chips' register windows. Until fixed-map slots: a direct-mapping
 * page each. */
static volatile u8 *ioapic_base[MAX_IO_APICS];

#define IO_APIC_REGSEL 0x00
#define IO_APIC_WINDOW 0x10
#define IO_APIC_EOI 0x40

extern "C" {

void io_apic_set_fixmap(int idx, u64 phys)
{
	ioapic_base[idx] = (volatile u8 *)early_ioremap(phys, IO_APIC_EOI + 4);
}

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	writel(reg, ioapic_base[apic] + IO_APIC_REGSEL);
	return readl(ioapic_base[apic] + IO_APIC_WINDOW);
}

void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	writel(reg, ioapic_base[apic] + IO_APIC_REGSEL);
	writel(value, ioapic_base[apic] + IO_APIC_WINDOW);
}

void io_apic_eoi(unsigned int apic, unsigned int vector) { writel(vector, ioapic_base[apic] + IO_APIC_EOI); }

/* Flushes posted writes to the chip of one pin. */
void io_apic_sync(int apic) { readl(ioapic_base[apic] + IO_APIC_WINDOW); }

} // extern "C"

static void io_apic_clear_fixmap(int idx) { ioapic_base[idx] = nullptr; }

static void ioapic_destroy_irqdomain(int idx)
{
	struct ioapic_domain_cfg *cfg = &ioapics[idx].irqdomain_cfg;
	struct fwnode_handle *fn;

	if (!ioapics[idx].irqdomain)
		return;
	fn = ioapics[idx].irqdomain->fwnode;
	irq_domain_remove(ioapics[idx].irqdomain);
	if (!cfg->dev)
		irq_domain_free_fwnode(fn);
	ioapics[idx].irqdomain = nullptr;
}

static void free_ioapic_saved_registers(int idx)
{
	kfree(ioapics[idx].saved_registers);
	ioapics[idx].saved_registers = nullptr;
}

/* ---- start-up ---- */

extern "C" {

void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
	union IO_APIC_route_entry entry;
	unsigned long flags;

	/* SMI pins belong to the firmware. */
	entry = ioapic_read_entry((int)apic, (int)pin);
	if (entry.delivery_mode == APIC_DELIVERY_MODE_SMI)
		return;

	if (!entry.masked) {
		entry.masked = true;
		ioapic_write_entry((int)apic, (int)pin, entry);
		entry = ioapic_read_entry((int)apic, (int)pin);
	}

	/* A remote IRR is cleared by an EOI only in level mode. */
	if (entry.irr) {
		if (!entry.is_level) {
			entry.is_level = true;
			ioapic_write_entry((int)apic, (int)pin, entry);
		}
		raw_spin_lock_irqsave(&ioapic_lock, flags);
		__eoi_ioapic_pin((int)apic, (int)pin, (int)entry.vector);
		raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	}

	ioapic_mask_entry((int)apic, (int)pin);
	entry = ioapic_read_entry((int)apic, (int)pin);
	if (entry.irr)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id((int)apic), pin);
}

void clear_IO_APIC(void)
{
	int apic, pin;

	for_each_ioapic_pin(apic, pin)
		clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
}

void __init enable_IO_APIC(void)
{
	int i8259_apic, i8259_pin, apic, pin;

	if (ioapic_is_disabled)
		nr_ioapics = 0;
	if (!nr_legacy_irqs() || !nr_ioapics)
		return;

	/* The pin the firmware left unmasked in ExtINT mode carries the 8259;
	 * a later chip's wins. */
	for_each_ioapic(apic) {
		for_each_pin(apic, pin) {
			union IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);

			if (!entry.masked && entry.delivery_mode == APIC_DELIVERY_MODE_EXTINT) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	}

	i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		pr_warn("ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if ((ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin) && i8259_pin >= 0 &&
	    ioapic_i8259.pin >= 0)
		pr_warn("ExtINT in hardware and MP table differ\n");

	/* Whatever the firmware left is not trusted. */
	clear_IO_APIC();
}

} // extern "C"

static void __init setup_IO_APIC_irqs(void)
{
	int ioapic, pin;

	apic_pr_verbose("Init IO_APIC IRQs\n");
	for_each_ioapic_pin(ioapic, pin) {
		int idx = find_irq_entry(ioapic, pin, mp_INT);

		if (idx < 0)
			apic_pr_verbose("apic %d pin %d not connected\n", mpc_ioapic_id(ioapic), pin);
		else
			pin_2_irq(idx, ioapic, pin, ioapic ? 0 : IOAPIC_MAP_ALLOC);
	}
}

/* An I/O APIC interrupt that ended up without a vector: legacy ones go
 * back to the 8259, others can only be ignored. */
static void __init init_IO_APIC_traps(void)
{
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_cfg *cfg;
		bool ioapic_irq;

		if (!irq_to_desc(irq))
			continue;
		ioapic_irq = irq >= NR_IRQS_LEGACY || test_bit(irq, &io_apic_irqs);
		cfg = irq_cfg(irq);
		if (!ioapic_irq || !cfg || cfg->vector)
			continue;
		if ((int)irq < nr_legacy_irqs())
			legacy_pic->make_irq(irq);
		else
			irq_set_chip(irq, &no_irq_chip);
	}
}

/* ---- the timer check ---- */

/* The timer's delivery through the local APIC's LINT0. */
static void mask_lapic_irq(struct irq_data *data) { apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED); }

static void unmask_lapic_irq(struct irq_data *data)
{
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED);
}

static void ack_lapic_irq(struct irq_data *data) { apic_eoi(); }

static struct irq_chip lapic_chip = {
	.name = "local-APIC",
	.irq_ack = ack_lapic_irq,
	.irq_mask = mask_lapic_irq,
	.irq_unmask = unmask_lapic_irq,
};

static void lapic_register_intr(int irq)
{
	irq_clear_status_flags((unsigned int)irq, IRQ_LEVEL);
	irq_set_chip_and_handler_name((unsigned int)irq, &lapic_chip, handle_edge_irq, "edge");
}

/*
 * Spins for 160,000,000 cycles of waiting (10 ticks at up to 4 GHz) or
 * until enough ticks came. A gap between two reads of more than 100 us
 * worth of cycles at 4 GHz is time this processor did not run (a host
 * that descheduled the emulated one for a scheduler slice, a long
 * interrupt): no tick could be taken then, so the gap is not counted as
 * waiting. However little the processor runs, the wait ends after 25
 * times its length (a second at 4 GHz).
 */
static void delay_with_tsc(void)
{
	const u64 budget = 40000000000ULL / HZ, gap = 400000, limit = 25 * budget;
	unsigned long end = jiffies + 4;
	u64 waited = 0, start = rdtsc(), last = start, now;

	do {
		cpu_relax();
		now = rdtsc();
		if (now - last < gap)
			waited += now - last;
		last = now;
	} while (waited < budget && now - start < limit && time_before_eq(jiffies, end));
}

static void delay_without_tsc(void)
{
	unsigned long end = jiffies + 4;
	int band = 1;

	do {
		__delay(((1UL << band++) * 10000000UL) / HZ);
	} while (band < 12 && time_before_eq(jiffies, end));
}

extern "C" {

/* At least five ticks: some glue logic locks up after the first one or
 * two in a non-ExtINT mode. */
int timer_irq_works(void)
{
	unsigned long t1;

	if (no_timer_check)
		return 1;

	t1 = jiffies;
	local_irq_enable();
	if (boot_cpu_has(X86_FEATURE_TSC))
		delay_with_tsc();
	else
		delay_without_tsc();
	local_irq_disable();
	return time_after(jiffies, t1 + 4);
}

} // extern "C"

/* The CMOS clock's periodic interrupt, through the pin of ISA IRQ 8. */
#define RTC_PORT_INDEX 0x70
#define RTC_PORT_DATA 0x71
#define RTC_FREQ_SELECT 0x0A
#define RTC_CONTROL 0x0B
#define RTC_INTR_FLAGS 0x0C
#define RTC_PIE 0x40
#define RTC_PF 0x40

static u8 cmos_read(u8 reg)
{
	outb(reg, RTC_PORT_INDEX);
	return inb(RTC_PORT_DATA);
}

static void cmos_write(u8 val, u8 reg)
{
	outb(reg, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
}

/* Some chipsets pass ExtINT only after a first real interrupt has gone
 * through: let the CMOS clock send a few through the pin of IRQ 8. */
static void __init unlock_ExtINT_logic(void)
{
	union IO_APIC_route_entry entry0, entry1;
	u8 save_control, save_freq_select;
	int apic, pin, i;
	u32 apic_id;

	pin = find_isa_irq_pin(8, mp_INT);
	if (pin == -1) {
		WARN_ON_ONCE(1);
		return;
	}
	apic = find_isa_irq_apic(8, mp_INT);
	if (apic == -1) {
		WARN_ON_ONCE(1);
		return;
	}

	entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);

	apic_id = read_apic_id();
	entry1.raw = 0;
	entry1.dest_mode_logical = true;
	entry1.masked = false;
	entry1.destid_0_7 = apic_id & 0xFF;
	entry1.virt_destid_8_14 = apic_id >> 8;
	entry1.delivery_mode = APIC_DELIVERY_MODE_EXTINT;
	entry1.active_low = entry0.active_low;
	entry1.is_level = false;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	save_control = cmos_read(RTC_CONTROL);
	save_freq_select = cmos_read(RTC_FREQ_SELECT);
	cmos_write((save_freq_select & 0xF0) | 0x6, RTC_FREQ_SELECT);
	cmos_write(save_control | RTC_PIE, RTC_CONTROL);

	i = 100;
	while (i-- > 0) {
		mdelay(10);
		if ((cmos_read(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
			i -= 10;
	}

	cmos_write(save_control, RTC_CONTROL);
	cmos_write(save_freq_select, RTC_FREQ_SELECT);
	clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
	ioapic_write_entry(apic, pin, entry0);
}

static void replace_pin_at_irq_node(struct mp_chip_data *data, int node, int oldapic, int oldpin, int newapic,
				    int newpin)
{
	struct irq_pin_list *entry;

	for_each_irq_pin(entry, data->irq_2_pin) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
			return;
		}
	}
	add_pin_to_irq_node(data, node, newapic, newpin);
}

static int mp_alloc_timer_irq(int ioapic, int pin)
{
	struct irq_domain *domain = mp_ioapic_irqdomain(ioapic);
	struct irq_alloc_info info;
	int irq = -1;

	if (!domain)
		return irq;
	ioapic_set_alloc_attr(&info, NUMA_NO_NODE, 0, 0);
	info.devid = (u32)mpc_ioapic_id(ioapic);
	info.ioapic.pin = pin;
	mutex_lock(&ioapic_mutex);
	irq = alloc_isa_irq_from_domain(domain, 0, ioapic, pin, &info);
	mutex_unlock(&ioapic_mutex);
	return irq;
}

static bool apic_is_x2apic_enabled(void)
{
	u64 msr;

	if (rdmsrl_safe(MSR_IA32_APICBASE, &msr))
		return false;
	return msr & X2APIC_ENABLE;
}

static void __init panic_if_irq_remap(const char *msg)
{
	if (irq_remapping_enabled())
		panic("%s", msg);
}

/*
 * Prove that the timer ticks, trying in turn: the I/O APIC pin the firmware
 * names for IRQ 0, the 8259 through the I/O APIC pin it sits on, the local
 * APIC's LINT0 in fixed mode (virtual wire), and LINT0 in ExtINT mode.
 */
static void __init check_timer(void)
{
	struct irq_data *irq_data = irq_get_irq_data(0);
	auto *data = (struct mp_chip_data *)irq_data->chip_data;
	struct irq_cfg *cfg = irqd_cfg(irq_data);
	int node = cpu_to_node(0);
	int apic1, pin1, apic2, pin2;
	bool no_pin1 = false;

	if (!global_clock_event)
		return;

	local_irq_disable();

	/* IRQ 0 goes through the 8259 in automatic-EOI mode now; LINT0 must
	 * not deliver it as virtual wire at the same time. */
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	legacy_pic->init(1);

	pin1 = find_isa_irq_pin(0, mp_INT);
	apic1 = find_isa_irq_apic(0, mp_INT);
	pin2 = ioapic_i8259.pin;
	apic2 = ioapic_i8259.apic;

	pr_info("..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", cfg->vector, apic1, pin1, apic2,
		pin2);

	/* Firmware that names only one pin may mean either path. */
	if (pin1 == -1) {
		panic_if_irq_remap("[Firmware Bug]: Timer not connected to IO-APIC");
		pin1 = pin2;
		apic1 = apic2;
		no_pin1 = true;
	} else if (pin2 == -1) {
		pin2 = pin1;
		apic2 = apic1;
	}

	if (pin1 != -1) {
		if (no_pin1) {
			mp_alloc_timer_irq(apic1, pin1);
		} else {
			/* An edge timer is unmasked already. */
			int idx = find_irq_entry(apic1, pin1, mp_INT);

			if (idx != -1 && irq_is_level(idx))
				unmask_ioapic_irq(irq_get_irq_data(0));
		}
		irq_domain_deactivate_irq(irq_data);
		irq_domain_activate_irq(irq_data, false);
		if (timer_irq_works()) {
			if (disable_timer_pin_1 > 0)
				clear_IO_APIC_pin(0, (unsigned int)pin1);
			goto out;
		}
		panic_if_irq_remap("timer doesn't work through Interrupt-remapped IO-APIC");
		clear_IO_APIC_pin((unsigned int)apic1, (unsigned int)pin1);
		if (!no_pin1)
			pr_err("..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

		pr_info("...trying to set up timer (IRQ0) through the 8259A ...\n");
		pr_info("..... (found apic %d pin %d) ...\n", apic2, pin2);
		replace_pin_at_irq_node(data, node, apic1, pin1, apic2, pin2);
		irq_domain_deactivate_irq(irq_data);
		irq_domain_activate_irq(irq_data, false);
		legacy_pic->unmask(0);
		if (timer_irq_works()) {
			pr_info("....... works.\n");
			goto out;
		}
		legacy_pic->mask(0);
		clear_IO_APIC_pin((unsigned int)apic2, (unsigned int)pin2);
		pr_info("....... failed.\n");
	}

	pr_info("...trying to set up timer as Virtual Wire IRQ...\n");
	lapic_register_intr(0);
	apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
	legacy_pic->unmask(0);
	if (timer_irq_works()) {
		pr_info("..... works.\n");
		goto out;
	}
	legacy_pic->mask(0);
	apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
	pr_info("..... failed.\n");

	pr_info("...trying to set up timer as ExtINT IRQ...\n");
	legacy_pic->init(0);
	legacy_pic->make_irq(0);
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	legacy_pic->unmask(0);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		pr_info("..... works.\n");
		goto out;
	}

	pr_info("..... failed :\n");
	if (apic_is_x2apic_enabled())
		pr_info("Perhaps problem with the pre-enabled x2apic mode\n"
			"Try booting with x2apic and interrupt-remapping disabled in the bios.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with the "
	      "'noapic' option.\n");
out:
	local_irq_enable();
}

extern "C" {

void __init setup_IO_APIC(void)
{
	int ioapic;

	if (ioapic_is_disabled || !nr_ioapics)
		return;

	io_apic_irqs = nr_legacy_irqs() ? ~(1UL << PIC_CASCADE_IR) : ~0UL;

	apic_pr_verbose("ENABLING IO-APIC IRQs\n");
	for_each_ioapic(ioapic)
		BUG_ON(mp_irqdomain_create(ioapic));

	x86_init.mpparse.setup_ioapic_ids();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	init_IO_APIC_traps();
	if (nr_legacy_irqs())
		check_timer();
	ioapic_initialized = 1;
}

/* The way down: the 8259 through virtual wire, as the firmware had it. */
void native_restore_boot_irq_mode(void)
{
	if (ioapic_i8259.pin != -1) {
		union IO_APIC_route_entry entry;
		u32 apic_id = read_apic_id();

		entry.raw = 0;
		entry.masked = false;
		entry.is_level = false;
		entry.active_low = false;
		entry.dest_mode_logical = false;
		entry.delivery_mode = APIC_DELIVERY_MODE_EXTINT;
		entry.destid_0_7 = apic_id & 0xFF;
		entry.virt_destid_8_14 = apic_id >> 8;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	if (boot_cpu_has(X86_FEATURE_APIC) || apic_from_smp_config())
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void restore_boot_irq_mode(void)
{
	if (!nr_legacy_irqs())
		return;
	x86_apic_ops.restore();
}

} // extern "C"
