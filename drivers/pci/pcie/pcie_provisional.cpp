// The PCI Express port services as device set-up and enabling call them.
//
// Until the port services: no error reporting (AER, DPC), event collector,
// time measurement, latency reporting or link power management is set up,
// links keep the state they trained to, and no port service device or
// driver exists on the "pci_express" bus.
#include "../pci.h"

extern "C" {

void pci_aer_init(struct pci_dev *dev) {}

void pci_aer_exit(struct pci_dev *dev) {}

void pci_rcec_init(struct pci_dev *dev) {}

void pci_rcec_exit(struct pci_dev *dev) {}

void pci_dpc_init(struct pci_dev *pdev) {}

void pci_ptm_init(struct pci_dev *dev) {}

void pci_configure_ltr(struct pci_dev *dev) {}

void pci_configure_aspm_l1ss(struct pci_dev *dev) {}

void pcie_aspm_init_link_state(struct pci_dev *pdev) {}

void pcie_aspm_exit_link_state(struct pci_dev *pdev) {}

void pcie_aspm_powersave_config_link(struct pci_dev *pdev) {}

bool pcie_failed_link_retrain(struct pci_dev *dev) { return false; }

int pcie_port_bus_match(struct device *dev, const struct device_driver *drv) { return 0; }

} // extern "C"
