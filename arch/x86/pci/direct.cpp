// The port-I/O configuration mechanisms: type 1 (address at 0xcf8, data at
// 0xcfc-0xcff) and the obsolete type 2 (enable register at 0xcf8, bus at
// 0xcfa, a 4 KiB window at 0xc000-0xcfff), their probes and the choice
// between them at start.
//
// Locking: pci_config_lock (raw, interrupts off) covers each complete
// address/data (and, for type 2, close) sequence, so accesses from any
// processor or interrupt context never interleave.
#include <arch/io.h>
#include <arch/irqflags.h>
#include <arch/pci_x86.h>
#include <arch/reboot.h>
#include <korvu/bug.h>
#include <korvu/dmi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/printk.h>

extern "C" {

DEFINE_RAW_SPINLOCK(pci_config_lock);

} // extern "C"

namespace {

/* Register bits 11:8 go to address bits 27:24 (extended registers). */
constexpr u32 conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	return 0x80000000u | ((u32)(reg & 0xf00) << 16) | (bus << 16) | (devfn << 8) | (u32)(reg & 0xfc);
}

/* Type 2: key 1111b in bits 7:4, the function in bits 3:1. */
constexpr u8 conf2_enable(unsigned int devfn) { return (u8)(0xf0 | (PCI_FUNC(devfn) << 1)); }

constexpr u16 conf2_address(unsigned int devfn, int reg) { return (u16)(0xc000 | (PCI_SLOT(devfn) << 8) | reg); }

/* One data access of 1, 2 or 4 bytes. */
u32 port_in(u16 port, int len)
{
	return len == 1 ? inb(port) : len == 2 ? inw(port) : inl(port);
}

void port_out(u16 port, int len, u32 value)
{
	if (len == 1)
		outb((u8)value, port);
	else if (len == 2)
		outw((u16)value, port);
	else
		outl(value, port);
}

/* Type 1's data port for an access: the bytes of the dword at 0xcfc. */
constexpr u16 conf1_data(int reg, int len) { return (u16)(0xcfc + (reg & (4 - len))); }

} // namespace

extern "C" {

int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	unsigned long flags;

	if (seg || (bus | devfn) > 255 || reg > 4095 || reg < 0) {
		*value = ~0u;
		return -EINVAL;
	}

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outl(conf1_address(bus, devfn, reg), 0xcf8);
	*value = port_in(conf1_data(reg, len), len);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	unsigned long flags;

	if (seg || (bus | devfn) > 255 || reg > 4095 || reg < 0)
		return -EINVAL;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outl(conf1_address(bus, devfn, reg), 0xcf8);
	port_out(conf1_data(reg, len), len, value);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const struct pci_raw_ops pci_direct_conf1 = {
	.read = pci_conf1_read,
	.write = pci_conf1_write,
};

int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	unsigned long flags;

	WARN_ON(seg);
	if ((bus | devfn) > 255 || reg > 255 || reg < 0) {
		*value = ~0u;
		return -EINVAL;
	}
	/* Only slots 0-15 fit the 4 KiB window. */
	if (PCI_SLOT(devfn) & 0x10)
		return PCI_CFG_NO_DEVICE;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outb(conf2_enable(devfn), 0xcf8);
	outb((u8)bus, 0xcfa);
	*value = port_in(conf2_address(devfn, reg), len);
	outb(0, 0xcf8);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	unsigned long flags;

	WARN_ON(seg);
	if ((bus | devfn) > 255 || reg > 255 || reg < 0)
		return -EINVAL;
	if (PCI_SLOT(devfn) & 0x10)
		return PCI_CFG_NO_DEVICE;

	raw_spin_lock_irqsave(&pci_config_lock, flags);
	outb(conf2_enable(devfn), 0xcf8);
	outb((u8)bus, 0xcfa);
	port_out(conf2_address(devfn, reg), len, value);
	outb(0, 0xcf8);
	raw_spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const struct pci_raw_ops pci_direct_conf2 = {
	.read = pci_conf2_read,
	.write = pci_conf2_write,
};

/* A candidate method works when it finds a host bridge, a VGA function or
 * an Intel or Compaq function on bus 0; firmware newer than 2000 is
 * trusted without the scan. */
int pci_sanity_check(const struct pci_raw_ops *o)
{
	u32 x = 0;

	if ((pci_probe & PCI_NO_CHECKS) || dmi_get_bios_year() > 2000)
		return 1;

	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
			continue;
		if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
			return 1;
		if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
			continue;
		if (x == PCI_VENDOR_ID_INTEL || x == PCI_VENDOR_ID_COMPAQ)
			return 1;
	}
	return 0;
}

} // extern "C"

static int __init pci_check_type1(void)
{
	unsigned long flags;
	unsigned int tmp;
	int works = 0;

	local_irq_save(flags);
	outb(0x01, 0xcfb);
	tmp = inl(0xcf8);
	outl(0x80000000, 0xcf8);
	if (inl(0xcf8) == 0x80000000 && pci_sanity_check(&pci_direct_conf1))
		works = 1;
	outl(tmp, 0xcf8);
	local_irq_restore(flags);
	return works;
}

static int __init pci_check_type2(void)
{
	unsigned long flags;
	int works = 0;

	local_irq_save(flags);
	outb(0x00, 0xcfb);
	outb(0x00, 0xcf8);
	outb(0x00, 0xcfa);
	if (inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00 && pci_sanity_check(&pci_direct_conf2))
		works = 1;
	local_irq_restore(flags);
	return works;
}

extern "C" {

void __init pci_direct_init(int type)
{
	if (type == 0)
		return;
	pr_info("PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		raw_pci_ops = &pci_direct_conf1;
		if (raw_pci_ext_ops)
			return;
		if (!(pci_probe & PCI_HAS_IO_ECS))
			return;
		pr_info("PCI: Using configuration type 1 for extended access\n");
		raw_pci_ext_ops = &pci_direct_conf1;
		return;
	}
	raw_pci_ops = &pci_direct_conf2;
}

int __init pci_direct_probe(void)
{
	if ((pci_probe & PCI_PROBE_CONF1) == 0)
		goto type2;
	if (!request_region(0xcf8, 8, "PCI conf1"))
		goto type2;
	if (pci_check_type1()) {
		raw_pci_ops = &pci_direct_conf1;
		port_cf9_safe = true;
		return 1;
	}
	release_region(0xcf8, 8);

type2:
	if ((pci_probe & PCI_PROBE_CONF2) == 0)
		return 0;
	if (!request_region(0xcf8, 4, "PCI conf2"))
		return 0;
	if (!request_region(0xc000, 0x1000, "PCI conf2"))
		goto fail2;
	if (pci_check_type2()) {
		raw_pci_ops = &pci_direct_conf2;
		port_cf9_safe = true;
		return 2;
	}
	release_region(0xc000, 0x1000);
fail2:
	release_region(0xcf8, 4);
	return 0;
}

} // extern "C"
