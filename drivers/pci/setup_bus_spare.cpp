// Spare space for hot-plug bridges: after sizing, every bit of address
// space that a hot-plug bridge's windows can still grow into is handed
// down. Its windows grow to the space available; on each bus below what
// the devices use is subtracted and the rest split evenly between the
// hot-plug bridges there (or between all bridges when there are none, so
// that hot-plug bridges further down still get a share).
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "pci.h"

extern "C" {

void remove_from_list(struct list_head *head, struct resource *res)
{
	struct pci_dev_resource *dev_res, *tmp;

	list_for_each_entry_safe(dev_res, tmp, head, list) {
		if (dev_res->res == res) {
			list_del(&dev_res->list);
			kfree(dev_res);
			break;
		}
	}
}

void remove_dev_resource(struct resource *avail, struct pci_dev *dev, struct resource *res)
{
	resource_size_t size, align, tmp;

	size = resource_size(res);
	if (!size)
		return;
	align = pci_resource_alignment(dev, res);
	align = align ? ALIGN(avail->start, align) - avail->start : 0;
	tmp = avail->start + size + align;
	avail->start = min(tmp, avail->end + 1);
}

void adjust_bridge_window(struct pci_dev *bridge, struct resource *res, struct list_head *add_list,
			  resource_size_t new_size)
{
	resource_size_t add_size, size = resource_size(res);

	if (res->parent)
		return;
	if (!new_size)
		return;
	if (new_size > size) {
		add_size = new_size - size;
		pci_dbg(bridge, "bridge window %pR extended by %pa\n", res, &add_size);
	} else if (new_size < size) {
		add_size = size - new_size;
		pci_dbg(bridge, "bridge window %pR shrunken by %pa\n", res, &add_size);
	} else {
		return;
	}
	res->end = res->start + new_size - 1;
	/* The window now has its final size. */
	if (add_list)
		remove_from_list(add_list, res);
}

} // extern "C"

static void remove_dev_resources(struct pci_dev *dev, struct resource *io, struct resource *mmio,
				 struct resource *mmio_pref)
{
	struct resource *res;
	int i;

	pci_dev_for_each_resource(dev, res, i) {
		if (resource_type(res) == IORES_F_IO) {
			remove_dev_resource(io, dev, res);
		} else if (resource_type(res) == IORES_F_MEM) {
			/* 32-bit prefetchable memory lives in the memory window
			 * when the prefetchable one is 64-bit. */
			if ((res->flags & IORES_F_PREFETCH) &&
			    ((res->flags & IORES_F_MEM_64) == (mmio_pref->flags & IORES_F_MEM_64)))
				remove_dev_resource(mmio_pref, dev, res);
			else
				remove_dev_resource(mmio, dev, res);
		}
	}
}

/* The share rounded down to the window alignment (no alignment: as is). */
static resource_size_t align_down_if_nonzero(resource_size_t share, resource_size_t align)
{
	return align ? share & ~(align - 1) : share;
}

static void set_share(struct resource *range, resource_size_t share, resource_size_t align)
{
	range->end = range->start + align_down_if_nonzero(share, align) - 1;
}

extern "C" {

void pci_bus_distribute_available_resources(struct pci_bus *bus, struct list_head *add_list,
					    struct resource io, struct resource mmio, struct resource mmio_pref)
{
	unsigned int normal_bridges = 0, hotplug_bridges = 0;
	struct resource *io_res, *mmio_res, *mmio_pref_res;
	struct pci_dev *dev, *bridge = bus->self;
	resource_size_t io_per_b, mmio_per_b, mmio_pref_per_b, align;

	io_res = &bridge->resource[PCI_BRIDGE_IO_WINDOW];
	mmio_res = &bridge->resource[PCI_BRIDGE_MEM_WINDOW];
	mmio_pref_res = &bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];

	/* This bridge's own alignment comes first. */
	align = pci_resource_alignment(bridge, io_res);
	if (!io_res->parent && align)
		io.start = min(ALIGN(io.start, align), io.end + 1);
	align = pci_resource_alignment(bridge, mmio_res);
	if (!mmio_res->parent && align)
		mmio.start = min(ALIGN(mmio.start, align), mmio.end + 1);
	align = pci_resource_alignment(bridge, mmio_pref_res);
	if (!mmio_pref_res->parent && align)
		mmio_pref.start = min(ALIGN(mmio_pref.start, align), mmio_pref.end + 1);

	adjust_bridge_window(bridge, io_res, add_list, resource_size(&io));
	adjust_bridge_window(bridge, mmio_res, add_list, resource_size(&mmio));
	adjust_bridge_window(bridge, mmio_pref_res, add_list, resource_size(&mmio_pref));

	for_each_pci_bridge(dev, bus) {
		if (dev->is_hotplug_bridge)
			hotplug_bridges++;
		else
			normal_bridges++;
	}
	if (!(hotplug_bridges + normal_bridges))
		return;

	/* What the devices on this bus use stays here. */
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->is_virtfn)
			remove_dev_resources(dev, &io, &mmio, &mmio_pref);
	}

	{
		unsigned int n = hotplug_bridges ? hotplug_bridges : normal_bridges;

		io_per_b = resource_size(&io) / n;
		mmio_per_b = resource_size(&mmio) / n;
		mmio_pref_per_b = resource_size(&mmio_pref) / n;
	}

	for_each_pci_bridge(dev, bus) {
		struct resource *res;
		struct pci_bus *b;

		b = dev->subordinate;
		if (!b)
			continue;
		if (hotplug_bridges && !dev->is_hotplug_bridge)
			continue;

		/* The share comes on top of what the window already holds. */
		res = &dev->resource[PCI_BRIDGE_IO_WINDOW];
		set_share(&io, io_per_b, pci_resource_alignment(dev, res));
		io.start -= resource_size(res);

		res = &dev->resource[PCI_BRIDGE_MEM_WINDOW];
		set_share(&mmio, mmio_per_b, pci_resource_alignment(dev, res));
		mmio.start -= resource_size(res);

		res = &dev->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
		set_share(&mmio_pref, mmio_pref_per_b, pci_resource_alignment(dev, res));
		mmio_pref.start -= resource_size(res);

		pci_bus_distribute_available_resources(b, add_list, io, mmio, mmio_pref);

		io.start = io.end + 1;
		mmio.start = mmio.end + 1;
		mmio_pref.start = mmio_pref.end + 1;
	}
}

void pci_bridge_distribute_available_resources(struct pci_dev *bridge, struct list_head *add_list)
{
	struct resource available_io, available_mmio, available_mmio_pref;

	if (!bridge->is_hotplug_bridge)
		return;

	pci_dbg(bridge, "distributing available resources\n");
	available_io = bridge->resource[PCI_BRIDGE_IO_WINDOW];
	available_mmio = bridge->resource[PCI_BRIDGE_MEM_WINDOW];
	available_mmio_pref = bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
	pci_bus_distribute_available_resources(bridge->subordinate, add_list, available_io, available_mmio,
					       available_mmio_pref);
}

} // extern "C"

/* None of the three windows has an address from the firmware. */
static bool pci_bridge_resources_not_assigned(struct pci_dev *dev)
{
	static const int windows[] = { PCI_BRIDGE_IO_WINDOW, PCI_BRIDGE_MEM_WINDOW, PCI_BRIDGE_PREF_MEM_WINDOW };

	for (int idx : windows) {
		const struct resource *res = &dev->resource[idx];

		if (res->flags && !(res->flags & IORES_F_STARTALIGN))
			return false;
	}
	return true;
}

extern "C" {

void pci_root_bus_distribute_available_resources(struct pci_bus *bus, struct list_head *add_list)
{
	struct pci_dev *dev;

	for_each_pci_bridge(dev, bus) {
		struct pci_bus *b = dev->subordinate;

		if (!b)
			continue;
		/* A root bus's bridges have no parent window to share. */
		if (bus->self && pci_bridge_resources_not_assigned(dev))
			pci_bridge_distribute_available_resources(dev, add_list);
		else
			pci_root_bus_distribute_available_resources(b, add_list);
	}
}

} // extern "C"
