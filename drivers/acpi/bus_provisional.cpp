// The ACPI subsystem's start-up at the subsys level and its devices.
//
// Until the ACPI interpreter: the namespace is never loaded, so there are
// no ACPI devices to scan and no _PRT to route PCI interrupts through;
// PCI interrupt routing is therefore not ACPI's (acpi_noirq, as with
// "pci=noacpi"), and only the static tables serve (MADT, FADT, MCFG).
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/numa.h>
#include <korvu/pci-acpi.h>
#include <arch/pci_x86.h>

extern "C" {

int acpi_get_node(acpi_handle handle) { return NUMA_NO_NODE; }

struct acpi_device *acpi_dev_companion(struct device *dev) { return nullptr; }

static int __init acpi_init(void)
{
	if (acpi_disabled)
		return -ENODEV;
	acpi_noirq = 1;
	/* The retry of ECAM with the motherboard-resource check. */
	pci_mmcfg_late_init();
	return 0;
}
subsys_initcall(acpi_init);

} // extern "C"
