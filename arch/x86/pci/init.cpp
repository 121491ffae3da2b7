// The choice of configuration access method at the architecture level:
// the port methods are probed, ECAM is set up early from chipset registers
// or MCFG, and the platform may supply access of its own.
#include <arch/hw_irq.h>
#include <arch/pci_x86.h>
#include <arch/x86_init.h>
#include <korvu/init.h>
#include <korvu/printk.h>

extern "C" {

int __init pci_arch_init(void)
{
	int type, pcbios = 1;

	type = pci_direct_probe();
	if (!(pci_probe & PCI_PROBE_NOEARLY))
		pci_mmcfg_early_init();

	if (x86_init.pci.arch_init)
		pcbios = x86_init.pci.arch_init();
	/* After the platform's hook, which may replace the domain's maker. */
	x86_create_pci_msi_domain();
	if (!pcbios)
		return 0;

	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		pr_err("PCI: Fatal: No config space access function found\n");

	dmi_check_pciprobe();
	dmi_check_skip_isa_align();
	return 0;
}
arch_initcall(pci_arch_init);

} // extern "C"
