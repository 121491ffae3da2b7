// PCI start-up on x86 at the subsys level: the platform's init hook (ACPI
// host bridges) or the legacy scan of bus 0, the peer buses the firmware
// does not describe, interrupt routing and the end of start-up.
#include <arch/pci_x86.h>
#include <arch/x86_init.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/printk.h>

extern "C" {

int __init pci_legacy_init(void)
{
	if (!raw_pci_ops)
		return 1;
	pr_info("PCI: Probing PCI hardware\n");
	pcibios_scan_root(0);
	return 0;
}

void pcibios_scan_specific_bus(int busn)
{
	u32 l;

	if (pci_find_bus(0, busn))
		return;
	for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
		if (!raw_pci_read(0, busn, devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 && l != 0xffff) {
			pr_info("PCI: Discovered peer bus %02x\n", busn);
			pcibios_scan_root(busn);
			return;
		}
	}
}

int __init pci_subsys_init(void)
{
	/* ACPI host bridges first; without them the legacy scan of bus 0. */
	if (x86_init.pci.init()) {
		if (pci_legacy_init()) {
			pr_info("PCI: System does not support PCI\n");
			return -ENODEV;
		}
	}

	if (pcibios_last_bus > 0 && pcibios_last_bus < 256) {
		for (int bus = 0; bus <= pcibios_last_bus; bus++)
			pcibios_scan_specific_bus(bus);
	}

	x86_init.pci.init_irq();
	pcibios_init();
	return 0;
}
subsys_initcall(pci_subsys_init);

} // extern "C"
