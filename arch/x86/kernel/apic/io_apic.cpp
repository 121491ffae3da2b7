// The I/O APICs and the interrupt sources the firmware routes through
// them: the chip table filled while the MADT is parsed, the table of
// interrupt sources, and the look-ups from a GSI to its chip and pin.
//
// Provisional: this is the registration side only. Interrupt domains, the
// mapping of pins to interrupts, the redirection entries and the start-up
// of the chips come with the I/O APIC interrupt code, which keeps these
// tables. Until the fixed-map slots exist a chip's registers are reached
// through an uncached mapping of its page in the direct mapping, and the
// "verbose" messages (which wait for the APIC verbosity option) are not
// printed.
//
// The tables change only during boot (and later under the ACPI hot-plug
// serialisation of the caller); look-ups take no lock. Register accesses
// are serialised by ioapic_lock.
#include <arch/early_ioremap.h>
#include <arch/io.h>
#include <arch/io_apic.h>
#include <arch/x86_init.h>
#include <korvu/bitmap.h>
#include <korvu/bitops.h>
#include <korvu/find.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irq.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#define IO_APIC_REGSEL 0x00
#define IO_APIC_WINDOW 0x10

extern "C" {

struct ioapic ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
bool ioapic_is_disabled;

static raw_spinlock_t ioapic_lock = __RAW_SPIN_LOCK_UNLOCKED(ioapic_lock);
static volatile u8 *ioapic_base[MAX_IO_APICS];

static bool ioapic_in_use(int idx) { return ioapics[idx].nr_registers != 0; }

void io_apic_set_fixmap(int idx, u64 phys)
{
	ioapic_base[idx] = (volatile u8 *)early_ioremap(phys, IO_APIC_WINDOW + 4);
}

static void io_apic_clear_fixmap(int idx) { ioapic_base[idx] = nullptr; }

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
	writel(reg, ioapic_base[apic] + IO_APIC_REGSEL);
	return readl(ioapic_base[apic] + IO_APIC_WINDOW);
}

static void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	writel(reg, ioapic_base[apic] + IO_APIC_REGSEL);
	writel(value, ioapic_base[apic] + IO_APIC_WINDOW);
}

static u32 io_apic_read_locked(int idx, unsigned int reg)
{
	unsigned long flags;
	u32 v;

	raw_spin_lock_irqsave(&ioapic_lock, flags);
	v = x86_apic_ops.io_apic_read(idx, reg);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	return v;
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
	if (!test_bit(new_id, used))
		return new_id;

	new_id = (u8)find_first_zero_bit(used, 256);
	raw_spin_lock_irqsave(&ioapic_lock, flags);
	reg0 = x86_apic_ops.io_apic_read(idx, 0);
	io_apic_write(idx, 0, (reg0 & 0x00ffffff) | (u32)new_id << 24);
	reg0 = x86_apic_ops.io_apic_read(idx, 0);
	raw_spin_unlock_irqrestore(&ioapic_lock, flags);
	/* A chip that does not keep its ID cannot be told apart. */
	BUG_ON((u8)(reg0 >> 24) != new_id);
	return new_id;
}

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg)
{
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
	/* A chip registered after the I/O APIC start-up gets its domain at
	 * once; that comes with the I/O APIC domain code. */

	if (gsi_top <= gsi_end)
		gsi_top = gsi_end + 1;
	if (nr_ioapics <= idx)
		nr_ioapics = idx + 1;
	ioapics[idx].nr_registers = entries;
	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, ioapics[idx].mp_config.apicid,
		ioapics[idx].mp_config.apicver, address, gsi_base, gsi_end);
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

int mpc_ioapic_id(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicid; }

u32 mpc_ioapic_addr(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicaddr; }

void mp_save_irq(struct mpc_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;

	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

/* The PCI quirks that reroute boot interrupts are told as well once they
 * exist. */
void disable_ioapic_support(void) { ioapic_is_disabled = true; }

static int __init parse_noapic(char *str)
{
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

/* No interrupt numbers are set aside for the pins yet: dynamic allocation
 * may start where the caller asks. */
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

} // extern "C"
