// Stand-ins for the parts of the PCI core that come after enumeration,
// resources, binding, power, resets and the sysfs files. Each says what
// holds meanwhile.
#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>

#include "pci.h"

extern "C" {

/* Until Enhanced Allocation: BARs are what their registers say. */
void pci_ea_init(struct pci_dev *dev) {}

/* Until Vital Product Data: no VPD is read. */
void pci_vpd_init(struct pci_dev *dev) {}

/* Until physical slots: no device belongs to a slot; the lock of the slot
 * lists exists for the slot resets. */
DEFINE_MUTEX(pci_slot_mutex);

void pci_dev_assign_slot(struct pci_dev *dev) {}

/* Until /proc/bus/pci: devices and buses have no /proc entries. */
void pci_proc_attach_device(struct pci_dev *dev) {}

void pci_proc_detach_device(struct pci_dev *dev) {}

void pci_proc_detach_bus(struct pci_bus *bus) {}

/* Until BAR mappings from user space: no range fits, so no resourceN file
 * of a memory BAR can be mapped; and without a programmed page-attribute
 * table there are no write-combining mappings. */
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, enum pci_mmap_api mmap_api)
{
	return 0;
}

int pci_mmap_resource_range(struct pci_dev *pdev, int bar, struct vm_area_struct *vma,
			    enum pci_mmap_state mmap_state, int write_combine)
{
	return -EINVAL;
}

bool arch_can_pci_mmap_wc(void) { return false; }

/* Until the expansion ROM can be mapped: there is no image to read. */
void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
	*size = 0;
	return nullptr;
}

void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom) {}

/* Until the VGA arbiter: no default VGA device is known. Until firmware
 * frame buffers are tracked: none is in the way of a resize. */
struct pci_dev *vga_default_device(void) { return nullptr; }

int aperture_remove_conflicting_pci_devices(struct pci_dev *pdev, const char *name) { return 0; }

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

/* Until Data Object Exchange: no mailbox is created, so there is none to
 * destroy. */
void pci_doe_init(struct pci_dev *pdev) {}

void pci_doe_disconnected(struct pci_dev *pdev) {}

void pci_doe_destroy(struct pci_dev *pdev) {}

/* Until the ACPI hot-plug parameters: no _HPX or _HPP programs a device.
 * Until the ACPI device layer: no device has an ACPI companion to bind. */
void pci_acpi_program_hp_params(struct pci_dev *dev) {}

void pci_set_acpi_fwnode(struct pci_dev *dev) {}

} // extern "C"
