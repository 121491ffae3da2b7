// The largest payload (MPS) and read request (MRRS) of PCI Express
// functions: the Device Control accessors and the walk that programs a
// hierarchy by the "pcie_bus_*" policy after a scan or hot-plug.
//
// Device Control is updated unlocked: callers serialise per device (scan,
// driver probe).
#include <korvu/bitops.h>
#include <korvu/kernel.h>
#include <korvu/pci.h>
#include <korvu/printk.h>

#include "pci.h"

extern "C" {

int pcie_get_mps(struct pci_dev *dev)
{
	u16 ctl;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(struct pci_dev *dev, int mps)
{
	u16 v;
	int ret;

	if (mps < 128 || mps > 4096 || !is_power_of_2((unsigned long)mps))
		return -EINVAL;

	v = (u16)(ffs(mps) - 8);
	if (v > dev->pcie_mpss)
		return -EINVAL;
	v = (u16)(v << 5);

	ret = pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, v);
	return pcibios_err_to_errno(ret);
}

int pcie_get_readrq(struct pci_dev *dev)
{
	u16 ctl;

	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	u16 v;
	int ret, firstbit;
	struct pci_host_bridge *bridge = pci_find_host_bridge(dev->bus);

	if (rq < 128 || rq > 4096 || !is_power_of_2((unsigned long)rq))
		return -EINVAL;

	/* Under the performance policy no request exceeds the payload. */
	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		int mps = pcie_get_mps(dev);

		if (mps < rq)
			rq = mps;
	}

	firstbit = ffs(rq);
	if (firstbit < 8)
		return -EINVAL;
	v = (u16)((firstbit - 8) << 12);

	if (bridge->no_inc_mrrs) {
		int max_mrrs = pcie_get_readrq(dev);

		if (rq > max_mrrs) {
			pci_info(dev, "can't set Max_Read_Request_Size to %d; max is %d\n", rq, max_mrrs);
			return -EINVAL;
		}
	}

	ret = pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, v);
	return pcibios_err_to_errno(ret);
}

int pcie_find_smpss(struct pci_dev *dev, void *data)
{
	u8 *smpss = (u8 *)data;

	if (!pci_is_pcie(dev))
		return 0;

	/* A device hot-added below a hot-plug switch port may support only
	 * 128 bytes; the root port's own hot-plug slot is below everything
	 * else and does not limit the rest. */
	if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		*smpss = 0;

	if (*smpss > dev->pcie_mpss)
		*smpss = dev->pcie_mpss;
	return 0;
}

static void pcie_write_mps(struct pci_dev *dev, int mps)
{
	int rc;

	if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
		mps = 128 << dev->pcie_mpss;

		/* Not above what the bridge passes on. */
		if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self)
			mps = min(mps, pcie_get_mps(dev->bus->self));
	}

	rc = pcie_set_mps(dev, mps);
	if (rc)
		pci_err(dev, "Failed attempting to set the MPS\n");
}

static void pcie_write_mrrs(struct pci_dev *dev)
{
	int rc, mrrs;

	/* Only the performance policy ties the read request to the payload. */
	if (pcie_bus_config != PCIE_BUS_PERFORMANCE)
		return;

	mrrs = pcie_get_mps(dev);

	while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
		rc = pcie_set_readrq(dev, mrrs);
		if (!rc)
			break;

		pci_warn(dev, "Failed attempting to set the MRRS\n");
		mrrs /= 2;
	}

	if (mrrs < 128)
		pci_err(dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

int pcie_bus_configure_set(struct pci_dev *dev, void *data)
{
	int mps, orig_mps;

	if (!pci_is_pcie(dev))
		return 0;

	if (pcie_bus_config == PCIE_BUS_TUNE_OFF || pcie_bus_config == PCIE_BUS_DEFAULT)
		return 0;

	mps = 128 << *(u8 *)data;
	orig_mps = pcie_get_mps(dev);

	pcie_write_mps(dev, mps);
	pcie_write_mrrs(dev);

	pci_info(dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
		 128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
	return 0;
}

void pcie_bus_configure_settings(struct pci_bus *bus)
{
	u8 smpss = 0;

	if (!bus->self)
		return;

	if (!pci_is_pcie(bus->self))
		return;

	/* The smallest payload of the hierarchy, walked from its top. */
	if (pcie_bus_config == PCIE_BUS_SAFE) {
		smpss = bus->self->pcie_mpss;

		pcie_find_smpss(bus->self, &smpss);
		pci_walk_bus(bus, pcie_find_smpss, &smpss);
	}

	pcie_bus_configure_set(bus->self, &smpss);
	pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

} // extern "C"
