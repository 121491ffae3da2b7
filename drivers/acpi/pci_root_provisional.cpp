// PCI root bridges from the ACPI namespace.
//
// Until the ACPI device layer: the namespace is loaded, but no ACPI device
// is made of its nodes, so no root bridge is ever found through ACPI and
// host bridges come from the legacy scan (interrupts are routed through
// _PRT all the same, pci_irq_provisional.cpp).
#include <korvu/errno.h>
#include <korvu/pci-acpi.h>

extern "C" {

struct pci_bus *acpi_pci_root_create(struct acpi_pci_root *root, struct acpi_pci_root_ops *ops,
				     struct acpi_pci_root_info *info, void *sysdata)
{
	return nullptr;
}

int acpi_pci_probe_root_resources(struct acpi_pci_root_info *info) { return -ENODEV; }

int acpi_ioapic_add(acpi_handle root) { return 0; }

} // extern "C"
