// Finding devices by ids, class or address, and buses by number. Device
// searches walk the PCI bus type's device list and hand out counted
// references; bus searches walk the tree enumeration built.
#include <korvu/printk.h>

#include "pci.h"

extern "C" {

struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr)
{
	struct pci_bus *child, *tmp;

	if (bus->number == busnr)
		return bus;
	list_for_each_entry(tmp, &bus->children, node) {
		child = pci_do_find_bus(tmp, busnr);
		if (child)
			return child;
	}
	return nullptr;
}

struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
	struct list_head *n;
	struct pci_bus *b = nullptr;

	down_read(&pci_bus_sem);
	n = from ? from->node.next : pci_root_buses.next;
	if (n != &pci_root_buses)
		b = list_entry(n, struct pci_bus, node);
	up_read(&pci_bus_sem);
	return b;
}

struct pci_bus *pci_find_bus(int domain, int busnr)
{
	struct pci_bus *bus = nullptr;
	struct pci_bus *tmp_bus;

	while ((bus = pci_find_next_bus(bus)) != nullptr) {
		if (pci_domain_nr(bus) != domain)
			continue;
		tmp_bus = pci_do_find_bus(bus, (unsigned char)busnr);
		if (tmp_bus)
			return tmp_bus;
	}
	return nullptr;
}

unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
	struct pci_bus *tmp;
	unsigned char max, n;

	max = (unsigned char)bus->busn_res.end;
	list_for_each_entry(tmp, &bus->children, node) {
		n = pci_bus_max_busnr(tmp);
		if (n > max)
			max = n;
	}
	return max;
}

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_dev *dev;

	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->devfn == devfn)
			goto out;
	}
	dev = nullptr;
out:
	pci_dev_get(dev);
	up_read(&pci_bus_sem);
	return dev;
}

int match_pci_dev_by_id(struct device *dev, const void *data)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	const struct pci_device_id *id = (const struct pci_device_id *)data;

	if (pci_match_id(id, pdev))
		return 1;
	return 0;
}

} // extern "C"

/* The first device after from (whose reference is dropped) that matches
 * the key, referenced. */
static struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from)
{
	struct device *dev;
	struct device *dev_start = nullptr;
	struct pci_dev *pdev = nullptr;

	if (from)
		dev_start = &from->dev;
	dev = bus_find_device(&pci_bus_type, dev_start, (void *)id, match_pci_dev_by_id);
	if (dev)
		pdev = to_pci_dev(dev);
	pci_dev_put(from);
	return pdev;
}

extern "C" {

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from)
{
	struct pci_device_id id = {
		.vendor = vendor,
		.device = device,
		.subvendor = ss_vendor,
		.subdevice = ss_device,
		.class_ = 0,
		.class_mask = 0,
		.driver_data = 0,
		.override_only = 0,
	};

	return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
	struct pci_device_id id = {
		.vendor = PCI_ANY_ID,
		.device = PCI_ANY_ID,
		.subvendor = PCI_ANY_ID,
		.subdevice = PCI_ANY_ID,
		.class_ = class_,
		.class_mask = PCI_ANY_ID,
		.driver_data = 0,
		.override_only = 0,
	};

	return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_base_class(unsigned int class_, struct pci_dev *from)
{
	struct pci_device_id id = {
		.vendor = PCI_ANY_ID,
		.device = PCI_ANY_ID,
		.subvendor = PCI_ANY_ID,
		.subdevice = PCI_ANY_ID,
		.class_ = class_ << 16,
		.class_mask = 0xff0000,
		.driver_data = 0,
		.override_only = 0,
	};

	return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = nullptr;

	for_each_pci_dev(dev) {
		if (pci_domain_nr(dev->bus) == domain && (dev->bus->number == bus && dev->devfn == devfn))
			return dev;
	}
	return nullptr;
}

int pci_dev_present(const struct pci_device_id *ids)
{
	struct pci_dev *found = nullptr;

	while (ids->vendor || ids->subvendor || ids->class_mask) {
		found = pci_get_dev_by_id(ids, nullptr);
		if (found) {
			pci_dev_put(found);
			return 1;
		}
		ids++;
	}
	return 0;
}

} // extern "C"
