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

bool pcie_aspm_enabled(struct pci_dev *pdev) { return false; }

void pcie_aspm_powersave_config_link(struct pci_dev *pdev) {}

bool pcie_failed_link_retrain(struct pci_dev *dev) { return false; }

/* Until ASPM: no link state is programmed, so a power change has nothing
 * to reconsider and there is no control to switch off. */
void pcie_aspm_pm_state_change(struct pci_dev *pdev, bool locked) {}

void pcie_no_aspm(void) {}

/* Until PCI Express hot-plug: no slot is handled by the kernel itself. */
bool pciehp_is_native(struct pci_dev *bridge) { return false; }

/* Until LTR, L1 PM Substates, DPC, AER and PTM: their registers keep what
 * the firmware set, so there is nothing of theirs to save or restore. */
void pci_save_ltr_state(struct pci_dev *dev) {}

void pci_restore_ltr_state(struct pci_dev *dev) {}

void pci_save_aspm_l1ss_state(struct pci_dev *dev) {}

void pci_restore_aspm_l1ss_state(struct pci_dev *dev) {}

void pci_bridge_reconfigure_ltr(struct pci_dev *dev) {}

void pci_save_dpc_state(struct pci_dev *dev) {}

void pci_restore_dpc_state(struct pci_dev *dev) {}

void pci_save_aer_state(struct pci_dev *dev) {}

void pci_restore_aer_state(struct pci_dev *dev) {}

void pci_aer_clear_status(struct pci_dev *dev) {}

void pci_save_ptm_state(struct pci_dev *dev) {}

void pci_restore_ptm_state(struct pci_dev *dev) {}

void pci_suspend_ptm(struct pci_dev *dev) {}

void pci_resume_ptm(struct pci_dev *dev) {}

int pcie_port_bus_match(struct device *dev, const struct device_driver *drv) { return 0; }

} // extern "C"
