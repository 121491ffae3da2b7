// Taking a part of the PCI tree down after its drivers were unbound: the
// deepest devices first, then their bus, then the bridge that led to it.
//
// Locking: callers hold pci_rescan_remove_lock; the device and bus lists
// change under pci_bus_sem held for writing so that walks never see a
// half-removed device.
#include <korvu/device.h>
#include <korvu/ioport.h>
#include <korvu/pci.h>
#include <korvu/rwsem.h>

#include "pci.h"

extern "C" {

static void pci_free_resources(struct pci_dev *dev)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *res = &dev->resource[i];

		if (res->parent)
			release_resource(res);
	}
}

static void pci_destroy_dev(struct pci_dev *dev)
{
	/* A device whose registration failed never joined the model. */
	if (!dev->dev.kobj.parent)
		return;

	device_del(&dev->dev);

	{
		Guard<struct rw_semaphore, Write> guard(&pci_bus_sem);

		list_del(&dev->bus_list);
	}

	pci_doe_destroy(dev);
	pcie_aspm_exit_link_state(dev);
	pci_bridge_d3_update(dev);
	pci_free_resources(dev);
	put_device(&dev->dev);
}

int pci_pwrctl_unregister(struct device *dev, void *data)
{
	/* No power-control devices on this platform. */
	return 0;
}

void pci_remove_bus(struct pci_bus *bus)
{
	pci_proc_detach_bus(bus);

	{
		Guard<struct rw_semaphore, Write> guard(&pci_bus_sem);

		list_del(&bus->node);
		pci_bus_release_busn_res(bus);
	}
	if (bus->ops->remove_bus)
		bus->ops->remove_bus(bus);
	pcibios_remove_bus(bus);
	device_unregister(&bus->dev);
}

static void pci_remove_bus_device_tree(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->subordinate;
	struct pci_dev *child, *tmp;

	if (bus) {
		list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
			pci_remove_bus_device_tree(child);
		pci_remove_bus(bus);
		dev->subordinate = nullptr;
	}
	pci_destroy_dev(dev);
}

void pci_remove_bus_device(struct pci_dev *dev) { pci_remove_bus_device_tree(dev); }

void pci_remove_root_bus(struct pci_bus *bus)
{
	struct pci_dev *child, *tmp;
	struct pci_host_bridge *host_bridge;

	if (!pci_is_root_bus(bus))
		return;

	host_bridge = to_pci_host_bridge(bus->bridge);
	list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
		pci_remove_bus_device(child);
	pci_remove_bus(bus);
	host_bridge->bus = nullptr;
	/* The owner drops the record's last reference. */
	device_del(&host_bridge->dev);
}

} // extern "C"
