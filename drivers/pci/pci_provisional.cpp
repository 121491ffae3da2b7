// Stand-ins for the parts of the PCI core that come after enumeration,
// resources and binding. Each says what holds until its part exists.
#include <korvu/errno.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>

#include "pci.h"

extern "C" {

/* Until device power states: functions stay in the state the firmware
 * left them, D0 on every machine this runs on; asking for D0 records it,
 * and without power management a low-power state is refused. */
int __pci_set_power_state(struct pci_dev *dev, pci_power_t state, bool locked)
{
	if (state > PCI_D3cold)
		return 0;
	if (state == PCI_D0) {
		dev->current_state = PCI_D0;
		return 0;
	}
	return -EIO;
}

int pci_set_power_state(struct pci_dev *dev, pci_power_t state) { return __pci_set_power_state(dev, state, false); }

/* Until device power states: no PM capability is read (pm_cap stays 0),
 * so the state is the one the caller knows. */
void pci_update_current_state(struct pci_dev *dev, pci_power_t state) { dev->current_state = state; }

/* Until the MSI issue's power management: nothing is read or armed. */
void pci_pm_init(struct pci_dev *dev) {}

/* Until the bridge D3 policy: bridges stay in D0. */
void pci_bridge_d3_update(struct pci_dev *dev) {}

/* Until PME: no device signals wake-up events. */
void pci_pme_active(struct pci_dev *dev, bool enable) {}

/* Until configuration save and restore: only the standard header (the
 * first 64 bytes) is kept; capability registers are not. */
int pci_save_state(struct pci_dev *dev)
{
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = true;
	return 0;
}

void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	/* From the top, so that the command register comes last. */
	for (int i = 15; i >= 0; i--) {
		u32 val;

		pci_read_config_dword(dev, i * 4, &val);
		if (val != dev->saved_config_space[i])
			pci_write_config_dword(dev, i * 4, dev->saved_config_space[i]);
	}
	dev->state_saved = false;
}

/* Until function resets: no reset method is recorded for any device. */
void pci_init_reset_methods(struct pci_dev *dev) { dev->reset_methods[0] = 0; }

/* Until Enhanced Allocation: BARs are what their registers say. */
void pci_ea_init(struct pci_dev *dev) {}

/* Until Vital Product Data: no VPD is read. */
void pci_vpd_init(struct pci_dev *dev) {}

/* Until payload sizing across the fabric: the default policy keeps what
 * device addition set; the other policies change nothing yet. */
void pcie_bus_configure_settings(struct pci_bus *bus) {}

int pcie_get_mps(struct pci_dev *dev)
{
	u16 ctl;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(struct pci_dev *dev, int mps)
{
	u16 v;

	if (mps < 128 || mps > 4096 || (mps & (mps - 1)))
		return -EINVAL;
	if (mps > (128 << dev->pcie_mpss))
		return -EINVAL;
	v = (u16)((ffs(mps) - 8) << 5);
	return pci_cfg_rc_to_errno(pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL,
									       PCI_EXP_DEVCTL_PAYLOAD, v));
}

/* Until the link services: the speeds come from Link Capabilities 2, or
 * for older ports from the highest speed Link Capabilities names. */
u8 pcie_get_supported_speeds(struct pci_dev *dev)
{
	u32 lnkcap2, lnkcap;
	u8 speeds;

	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &lnkcap2);
	speeds = (u8)(lnkcap2 & PCI_EXP_LNKCAP2_SLS);
	if (speeds)
		return speeds;
	pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
	switch (lnkcap & PCI_EXP_LNKCAP_SLS) {
	case 2:
		return 0x06;
	case 1:
		return 0x02;
	}
	return 0;
}

/* Until the link bandwidth report: nothing is printed. */
void __pcie_print_link_status(struct pci_dev *dev, bool verbose) {}

/* Until physical slots: no device belongs to a slot. */
void pci_dev_assign_slot(struct pci_dev *dev) {}

/* Until the BAR files of sysfs: a device has its attribute groups only. */
void pci_create_sysfs_dev_files(struct pci_dev *pdev) {}

void pci_remove_sysfs_dev_files(struct pci_dev *pdev) {}

/* Until /proc/bus/pci: devices have no /proc entries. */
void pci_proc_attach_device(struct pci_dev *dev) {}

void pci_proc_detach_device(struct pci_dev *dev) {}

/* Until device removal: a stopped device stays on its bus, unbound. */
void pci_remove_bus_device(struct pci_dev *dev) {}

/* Until SR-IOV: no device enables virtual functions. */
int pci_iov_init(struct pci_dev *dev) { return -ENODEV; }

void pci_iov_release(struct pci_dev *dev) {}

void pci_iov_remove(struct pci_dev *dev) {}

int pci_iov_bus_range(struct pci_bus *bus) { return 0; }

resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno) { return 0; }

void pci_iov_update_resource(struct pci_dev *dev, int resno) {}

int pci_num_vf(struct pci_dev *dev) { return 0; }

/* Until ATS, PRI and PASID: none is enabled. */
void pci_ats_init(struct pci_dev *dev) {}

void pci_pri_init(struct pci_dev *dev) {}

void pci_pasid_init(struct pci_dev *dev) {}

/* Until Data Object Exchange: no mailbox is created. */
void pci_doe_init(struct pci_dev *pdev) {}

void pci_doe_disconnected(struct pci_dev *pdev) {}

/* Until the ACPI glue for PCI devices: no device or bus has an ACPI
 * companion (no namespace is loaded), so there is nothing to attach, no
 * _DSM asks to preserve the firmware's configuration and no _HPX or _HPP
 * programs a device. */
bool pci_acpi_preserve_config(struct pci_host_bridge *host_bridge) { return false; }

void pci_acpi_program_hp_params(struct pci_dev *dev) {}

void pci_set_acpi_fwnode(struct pci_dev *dev) {}

void acpi_pci_add_bus(struct pci_bus *bus) {}

void acpi_pci_remove_bus(struct pci_bus *bus) {}

struct irq_domain *pci_host_bridge_acpi_msi_domain(struct pci_bus *bus) { return nullptr; }

} // extern "C"
