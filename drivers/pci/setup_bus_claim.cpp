// Three operations on an existing assignment: claiming what the firmware
// programmed (bridge windows first, then device resources), releasing
// bridge windows so that a retry can size them again, and making room for
// a BAR that a Resizable BAR capability gives a new size.
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "pci.h"

#define PCI_RES_TYPE_MASK (IORES_F_IO | IORES_F_MEM | IORES_F_PREFETCH | IORES_F_MEM_64)

extern "C" {

int pci_claim_bridge_resource(struct pci_dev *bridge, int i)
{
	if (i < PCI_BRIDGE_RESOURCES || i > PCI_BRIDGE_RESOURCE_END)
		return 0;
	if (pci_claim_resource(bridge, i) == 0)
		return 0;

	/* Only a PCI-to-PCI bridge's window is clipped to what its parent
	 * forwards. */
	if ((bridge->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
		return 0;
	if (!pci_bus_clip_resource(bridge, i))
		return -EINVAL;

	switch (i) {
	case PCI_BRIDGE_IO_WINDOW:
		pci_setup_bridge_io(bridge);
		break;
	case PCI_BRIDGE_MEM_WINDOW:
		pci_setup_bridge_mmio(bridge);
		break;
	case PCI_BRIDGE_PREF_MEM_WINDOW:
		pci_setup_bridge_mmio_pref(bridge);
		break;
	default:
		return -EINVAL;
	}
	if (pci_claim_resource(bridge, i) == 0)
		return 0;
	return -EINVAL;
}

void pci_bus_allocate_resources(struct pci_bus *b)
{
	struct pci_bus *child;

	if (b->self) {
		pci_read_bridge_bases(b);
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &b->self->resource[i];

			if (!r->flags || r->parent)
				continue;
			pci_claim_bridge_resource(b->self, i);
		}
	}
	list_for_each_entry(child, &b->children, node)
		pci_bus_allocate_resources(child);
}

void pci_bus_allocate_dev_resources(struct pci_bus *b)
{
	struct pci_dev *dev;
	struct pci_bus *child;

	list_for_each_entry(dev, &b->devices, bus_list) {
		for (int idx = 0; idx < PCI_BRIDGE_RESOURCES; idx++) {
			struct resource *r = &dev->resource[idx];

			if (!r->flags || r->parent)
				continue;
			pci_claim_resource(dev, idx);
		}
		child = dev->subordinate;
		if (child)
			pci_bus_allocate_dev_resources(child);
	}
}

void pci_bus_claim_resources(struct pci_bus *b)
{
	pci_bus_allocate_resources(b);
	pci_bus_allocate_dev_resources(b);
}

} // extern "C"

/* The window of the bus's bridge that a failed type concerns. */
static struct resource *find_bridge_window(struct pci_dev *bridge, unsigned long type)
{
	struct resource *mmio_pref;

	if (type & IORES_F_IO)
		return &bridge->resource[PCI_BRIDGE_IO_WINDOW];
	if (!(type & IORES_F_PREFETCH))
		return &bridge->resource[PCI_BRIDGE_MEM_WINDOW];

	mmio_pref = &bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
	if ((type & IORES_F_MEM_64) && (mmio_pref->flags & IORES_F_MEM_64))
		return mmio_pref;
	if ((mmio_pref->flags & IORES_F_PREFETCH) && !(mmio_pref->flags & IORES_F_MEM_64))
		return mmio_pref;
	return &bridge->resource[PCI_BRIDGE_MEM_WINDOW];
}

static void pci_bridge_release_resources(struct pci_bus *bus, unsigned long type)
{
	struct pci_dev *dev = bus->self;
	struct resource *r;
	unsigned int old_flags;
	int idx;

	r = find_bridge_window(dev, type);
	if (!r->parent)
		return;

	idx = (int)(r - &dev->resource[0]);
	old_flags = (unsigned int)r->flags;
	release_child_resources(r);
	if (!release_resource(r)) {
		resource_size_t size = resource_size(r);

		pci_info(dev, "resource %d %pR released\n", idx, r);
		/* Keep the size; the next sizing pass treats it as unassigned. */
		r->start = 0;
		r->end = size - 1;
		r->flags = 0;

		__pci_setup_bridge(bus, (old_flags & IORES_F_PREFETCH) ? IORES_F_PREFETCH : old_flags & PCI_RES_TYPE_MASK);
		r->flags = old_flags & PCI_RES_TYPE_MASK;
	}
}

extern "C" {

void pci_bus_release_bridge_resources(struct pci_bus *bus, unsigned long type, enum release_type rel_type)
{
	struct pci_dev *dev;
	bool is_leaf_bridge = true;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		struct pci_bus *b = dev->subordinate;

		if (!b)
			continue;
		is_leaf_bridge = false;
		if ((dev->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
			continue;
		if (rel_type == whole_subtree)
			pci_bus_release_bridge_resources(b, type, whole_subtree);
	}

	if (pci_is_root_bus(bus))
		return;
	if ((bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
		return;
	if ((rel_type == whole_subtree) || is_leaf_bridge)
		pci_bridge_release_resources(bus, type);
}

} // extern "C"

/* Restores what a failed resize released. */
static void pci_restore_saved_entries(struct list_head *saved)
{
	struct pci_dev_resource *dev_res;

	list_for_each_entry(dev_res, saved, list) {
		struct resource *res = dev_res->res;
		struct pci_dev *dev = dev_res->dev;
		int i = (int)(res - &dev->resource[0]);

		if (res->parent) {
			release_child_resources(res);
			release_resource(res);
		}
		res->start = dev_res->start;
		res->end = dev_res->end;
		res->flags = dev_res->flags;

		if (pci_claim_resource(dev, i))
			continue;
		if (i < PCI_BRIDGE_RESOURCES) {
			pci_update_resource(dev, i);
			pci_info(dev, "%s %pR: old value restored\n", pci_resource_name(dev, (unsigned int)i), res);
		}
		if (dev->subordinate)
			pci_setup_bridge(dev->subordinate);
	}
}

extern "C" {

int pci_do_resource_release_and_resize(struct pci_dev *dev, int resno, int size, int exclude_bars)
{
	struct resource *res = dev->resource + resno;
	struct pci_dev_resource *dev_res;
	struct pci_dev *bridge;
	LIST_HEAD(saved);
	LIST_HEAD(added);
	LIST_HEAD(failed);
	unsigned int i;
	int ret = 0;

	down_read(&pci_bus_sem);

	/* The device's BARs like the resized one move with it. */
	for (i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];

		if (exclude_bars & (1 << i))
			continue;
		if (!r->end || !resource_size(r) || r->flags != res->flags)
			continue;
		ret = add_to_list(&saved, dev, r, 0, 0);
		if (ret)
			goto cleanup;
		pci_release_resource(dev, (int)i);
	}

	res->end = res->start + (1ull << (size + 20)) - 1;

	if (!dev->bus->self)
		goto out;

	/* The upstream windows of that type that hold nothing else. */
	bridge = dev->bus->self;
	for (;;) {
		struct resource *w = nullptr;

		for (i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_PREF_MEM_WINDOW; i++) {
			struct resource *r = &bridge->resource[i];

			if ((r->flags & PCI_RES_TYPE_MASK) != (res->flags & PCI_RES_TYPE_MASK))
				continue;
			if (r->child)
				continue;
			w = r;
			break;
		}
		if (!w)
			break;

		ret = add_to_list(&saved, bridge, w, 0, 0);
		if (ret)
			goto cleanup;
		pci_info(bridge, "%s %pR: releasing\n", pci_resource_name(bridge, (unsigned int)(w - bridge->resource)), w);
		if (w->parent)
			release_resource(w);
		w->start = 0;
		w->end = 0;

		if (pci_is_root_bus(bridge->bus))
			break;
		bridge = bridge->bus->self;
	}

	if (list_empty(&saved)) {
		up_read(&pci_bus_sem);
		return -ENOENT;
	}

	__pci_bus_size_bridges(bridge->subordinate, &added);
	__pci_bridge_assign_resources(bridge, &added, &failed);
	WARN_ON(!list_empty(&added));

	if (!list_empty(&failed)) {
		ret = -ENOSPC;
		goto cleanup;
	}

	list_for_each_entry(dev_res, &saved, list) {
		struct pci_dev *d = dev_res->dev;

		/* The bridge just assigned has been set up already. */
		if (d == bridge || !d->subordinate)
			continue;
		pci_setup_bridge(d->subordinate);
	}
	goto out;

cleanup:
	free_list(&failed);
	pci_restore_saved_entries(&saved);

out:
	up_read(&pci_bus_sem);
	free_list(&saved);
	return ret;
}

} // extern "C"
