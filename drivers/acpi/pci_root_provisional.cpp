// PCI root bridges and PCI interrupt links from the ACPI namespace.
//
// Until the ACPI device layer: the namespace is loaded, but no ACPI device
// is made of its nodes, so no root bridge and no interrupt link is ever
// found through ACPI. Host bridges come from the legacy scan, and PCI
// interrupts keep the lines the firmware wrote (the PCI code never
// installs these routines while acpi_noirq is set).
#include <korvu/errno.h>
#include <korvu/pci-acpi.h>

extern "C" {

struct pci_bus *acpi_pci_root_create(struct acpi_pci_root *root, struct acpi_pci_root_ops *ops,
				     struct acpi_pci_root_info *info, void *sysdata)
{
	return nullptr;
}

int acpi_pci_probe_root_resources(struct acpi_pci_root_info *info) { return -ENODEV; }

void acpi_pci_irq_enable_all(void) {}

int acpi_pci_irq_enable(struct pci_dev *dev) { return -ENODEV; }

void acpi_pci_irq_disable(struct pci_dev *dev) {}

void acpi_irq_penalty_init(void) {}

void acpi_penalize_isa_irq(int irq, int active) {}

int acpi_ioapic_add(acpi_handle root) { return 0; }

} // extern "C"
