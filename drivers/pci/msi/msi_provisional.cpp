// MSI and MSI-X of PCI devices.
//
// Until MSI support: device set-up leaves both capabilities as they are
// (the firmware leaves them off), no per-device MSI domain exists, and
// drivers use the legacy interrupt line.
#include "../pci.h"

extern "C" {

void pci_msi_init(struct pci_dev *dev) {}

void pci_msix_init(struct pci_dev *dev) {}

struct irq_domain *pci_msi_get_device_domain(struct pci_dev *pdev) { return nullptr; }

} // extern "C"
