// The windows a bus forwards (the four of its bridge, then a list of extra
// ones: a host bridge's apertures, a subtractive-decode parent's windows),
// allocation of a device resource from them with the 32-bit and
// above-4-GiB rules, clipping to them, the adding of scanned devices to
// the device model, depth-first bus walks and bus references.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "pci.h"

/* Allocation regions in bus addresses. */
static struct pci_bus_region pci_32_bit = { 0, 0xffffffffull };
static struct pci_bus_region pci_64_bit = { 0, (u64)(resource_size_t)~0ull };
static struct pci_bus_region pci_high = { 0x100000000ull, (u64)(resource_size_t)~0ull };

extern "C" {

void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
	struct pci_bus_resource *bus_res = (struct pci_bus_resource *)kzalloc(sizeof(*bus_res), GFP_KERNEL);

	if (!bus_res) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	bus_res->res = res;
	bus_res->flags = flags;
	list_add_tail(&bus_res->list, &bus->resources);
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
	struct pci_bus_resource *bus_res;

	if (n < PCI_BRIDGE_RESOURCE_NUM)
		return bus->resource[n];
	n -= PCI_BRIDGE_RESOURCE_NUM;
	list_for_each_entry(bus_res, &bus->resources, list) {
		if (n-- == 0)
			return bus_res->res;
	}
	return nullptr;
}

void pci_bus_remove_resource(struct pci_bus *bus, struct resource *res)
{
	struct pci_bus_resource *bus_res, *tmp;

	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
		if (bus->resource[i] == res) {
			bus->resource[i] = nullptr;
			return;
		}
	}
	list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
		if (bus_res->res == res) {
			list_del(&bus_res->list);
			kfree(bus_res);
			return;
		}
	}
}

void pci_bus_remove_resources(struct pci_bus *bus)
{
	struct pci_bus_resource *bus_res, *tmp;

	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		bus->resource[i] = nullptr;
	list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
		list_del(&bus_res->list);
		kfree(bus_res);
	}
}

} // extern "C"

/* The part of a window that lies inside a bus region, in CPU addresses;
 * empty (end = start - 1) when none does. */
static void pci_clip_resource_to_region(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
	struct pci_bus_region r;

	pcibios_resource_to_bus(bus, &r, res);
	if (r.start < region->start)
		r.start = region->start;
	if (r.end > region->end)
		r.end = region->end;
	if (r.end < r.start)
		res->end = res->start - 1;
	else
		pcibios_bus_to_resource(bus, res, &r);
}

static int pci_bus_alloc_from_region(struct pci_bus *bus, struct resource *res, resource_size_t size,
				     resource_size_t align, resource_size_t min, unsigned long type_mask,
				     resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
							       resource_size_t),
				     void *alignf_data, struct pci_bus_region *region)
{
	struct resource *r, avail;
	resource_size_t max;
	int i, ret;

	type_mask |= IORES_F_TYPE_BITS;

	pci_bus_for_each_resource(bus, r, i) {
		resource_size_t min_used = min;

		if (!r)
			continue;
		/* A non-prefetchable resource never comes from a prefetchable
		 * window; the other way round is fine. */
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		if ((r->flags & IORES_F_PREFETCH) && !(res->flags & IORES_F_PREFETCH))
			continue;

		avail = *r;
		pci_clip_resource_to_region(bus, &avail, region);

		/* An already configured window overrides the caller's minimum. */
		if (avail.start)
			min_used = avail.start;
		max = avail.end;
		if (avail.end + 1 - min_used < size)
			continue;

		ret = allocate_resource(r, res, size, min_used, max, align, alignf, alignf_data);
		if (ret == 0)
			return 0;
	}
	return -ENOMEM;
}

extern "C" {

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size,
			   resource_size_t align, resource_size_t min, unsigned long type_mask,
			   resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
						     resource_size_t),
			   void *alignf_data)
{
	int rc;

	if (res->flags & IORES_F_MEM_64) {
		rc = pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data,
					       &pci_high);
		if (rc == 0)
			return 0;
		return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data,
						 &pci_64_bit);
	}
	return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data, &pci_32_bit);
}

bool pci_bus_clip_resource(struct pci_dev *dev, int idx)
{
	struct pci_bus *bus = dev->bus;
	struct resource *res = &dev->resource[idx];
	struct resource orig_res = *res;
	struct resource *r;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		resource_size_t start, end;

		if (!r)
			continue;
		if (resource_type(res) != resource_type(r))
			continue;
		start = max(r->start, res->start);
		end = min(r->end, res->end);
		if (start > end)
			continue; /* no overlap */
		if (res->start == start && res->end == end)
			return false; /* no change */

		res->start = start;
		res->end = end;
		res->flags &= ~IORES_F_UNSET;
		orig_res.flags &= ~IORES_F_UNSET;
		pci_info(dev, "%pR clipped to %pR\n", &orig_res, res);
		return true;
	}
	return false;
}

void pci_bus_add_device(struct pci_dev *dev)
{
	int retval;

	pcibios_bus_add_device(dev);
	pci_fixup_device(pci_fixup_final, dev);
	pci_create_sysfs_dev_files(dev);
	pci_proc_attach_device(dev);
	pci_bridge_d3_update(dev);
	/* The state error recovery restores. */
	pci_save_state(dev);

	/* No device-tree node on this platform: drivers may match at once. */
	dev->match_driver = true;
	retval = device_attach(&dev->dev);
	if (retval < 0 && retval != -EPROBE_DEFER)
		pci_warn(dev, "device attach failed (%d)\n", retval);

	pci_dev_assign_added(dev);
}

void pci_bus_add_devices(const struct pci_bus *bus)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (pci_dev_is_added(dev))
			continue;
		pci_bus_add_device(dev);
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		/* Only buses below devices that made it. */
		if (!pci_dev_is_added(dev))
			continue;
		child = dev->subordinate;
		if (child)
			pci_bus_add_devices(child);
	}
}

void __pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata, bool locked)
{
	struct pci_dev *dev;
	struct pci_bus *bus;
	struct list_head *next;
	int retval;

	bus = top;
	if (!locked)
		down_read(&pci_bus_sem);
	next = top->devices.next;
	for (;;) {
		if (next == &bus->devices) {
			/* End of this bus: back up to the bridge's siblings. */
			if (bus == top)
				break;
			next = bus->self->bus_list.next;
			bus = bus->self->bus;
			continue;
		}
		dev = list_entry(next, struct pci_dev, bus_list);
		if (dev->subordinate) {
			/* Below the bridge, after visiting it. */
			next = dev->subordinate->devices.next;
			bus = dev->subordinate;
		} else {
			next = dev->bus_list.next;
		}
		retval = cb(dev, userdata);
		if (retval)
			break;
	}
	if (!locked)
		up_read(&pci_bus_sem);
}

void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	__pci_walk_bus(top, cb, userdata, false);
}

void pci_walk_bus_locked(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
	__pci_walk_bus(top, cb, userdata, true);
}

struct pci_bus *pci_bus_get(struct pci_bus *bus)
{
	if (bus)
		get_device(&bus->dev);
	return bus;
}

void pci_bus_put(struct pci_bus *bus)
{
	if (bus)
		put_device(&bus->dev);
}

} // extern "C"
