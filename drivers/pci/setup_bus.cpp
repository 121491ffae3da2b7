// Resource assignment, top-down: on each bus the unassigned resources of
// all devices are sorted by alignment and placed into the bus's windows,
// first with their optional sizes, falling back to the required ones; then
// each bridge below is assigned recursively and its windows are written.
// For a root bus the whole cycle (size, distribute, assign) is retried up
// to the tree depth plus one times, releasing the windows that were too
// small so that they can be sized again.
//
// Locking: callers hold pci_rescan_remove_lock; the resource tree has its
// own lock.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "pci.h"

#define PCI_RES_TYPE_MASK (IORES_F_IO | IORES_F_MEM | IORES_F_PREFETCH | IORES_F_MEM_64)

extern "C" {

enum enable_type pci_realloc_enable = undefined;

void pci_realloc_get_opt(char *str)
{
	if (!strncmp(str, "off", 3))
		pci_realloc_enable = user_disabled;
	else if (!strncmp(str, "on", 2))
		pci_realloc_enable = user_enabled;
}

} // extern "C"

static bool pci_realloc_enabled(enum enable_type enable) { return enable >= user_enabled; }

static void reset_resource(struct resource *res)
{
	res->start = 0;
	res->end = 0;
	res->flags = 0;
}

static void pdev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	struct resource *r;
	int i;

	pci_dev_for_each_resource(dev, r, i) {
		struct pci_dev_resource *dev_res, *tmp;
		resource_size_t r_align;
		struct list_head *n;

		if (r->flags & IORES_F_PCI_FIXED)
			continue;
		if (!(r->flags) || r->parent)
			continue;

		r_align = pci_resource_alignment(dev, r);
		if (!r_align) {
			pci_warn(dev, "BAR %d: %pR has bogus alignment\n", i, r);
			continue;
		}

		tmp = (struct pci_dev_resource *)kzalloc(sizeof(*tmp), GFP_KERNEL);
		if (!tmp)
			panic("%s: kzalloc() failed!\n", "pdev_sort_resources");
		tmp->res = r;
		tmp->dev = dev;

		/* Before the first smaller alignment, else at the end. */
		n = head;
		list_for_each_entry(dev_res, head, list) {
			resource_size_t align = pci_resource_alignment(dev_res->dev, dev_res->res);

			if (r_align > align) {
				n = &dev_res->list;
				break;
			}
		}
		list_add_tail(&tmp->list, n);
	}
}

extern "C" {

void __dev_sort_resources(struct pci_dev *dev, struct list_head *head)
{
	u16 class_ = (u16)(dev->class_ >> 8);

	/* Classless devices and host bridges keep what they have. */
	if (class_ == PCI_CLASS_NOT_DEFINED || class_ == PCI_CLASS_BRIDGE_HOST)
		return;

	/* So does an interrupt controller the firmware enabled. */
	if (class_ == PCI_CLASS_SYSTEM_PIC) {
		u16 command;

		pci_read_config_word(dev, PCI_COMMAND, &command);
		if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			return;
	}
	pdev_sort_resources(dev, head);
}

} // extern "C"

static void assign_requested_resources_sorted(struct list_head *head, struct list_head *fail_head)
{
	struct resource *res;
	struct pci_dev_resource *dev_res;
	int idx;

	list_for_each_entry(dev_res, head, list) {
		res = dev_res->res;
		idx = (int)(res - &dev_res->dev->resource[0]);
		if (resource_size(res) && pci_assign_resource(dev_res->dev, idx)) {
			if (fail_head) {
				/* A ROM that is enabled only later does not count. */
				if (!((idx == PCI_ROM_RESOURCE) && (!(res->flags & IORES_F_ROM_ENABLE))))
					add_to_list(fail_head, dev_res->dev, res, 0, 0);
			}
			reset_resource(res);
		}
	}
}

static void reassign_resources_sorted(struct list_head *realloc_head, struct list_head *head)
{
	struct pci_dev_resource *add_res, *tmp;
	struct pci_dev_resource *dev_res;
	resource_size_t add_size, align;
	struct resource *res;
	int idx;

	list_for_each_entry_safe(add_res, tmp, realloc_head, list) {
		bool found_match = false;

		res = add_res->res;
		/* Reset after a failure: nothing to add. */
		if (!res->flags)
			goto out;

		list_for_each_entry(dev_res, head, list) {
			if (dev_res->res == res) {
				found_match = true;
				break;
			}
		}
		if (!found_match)
			continue;

		idx = (int)(res - &add_res->dev->resource[0]);
		add_size = add_res->add_size;
		align = add_res->min_align;
		if (!resource_size(res)) {
			res->start = align;
			res->end = res->start + add_size - 1;
			if (pci_assign_resource(add_res->dev, idx))
				reset_resource(res);
		} else {
			res->flags |= add_res->flags & (IORES_F_STARTALIGN | IORES_F_SIZEALIGN);
			if (pci_reassign_resource(add_res->dev, idx, add_size, align))
				pci_info(add_res->dev, "%s %pR: failed to add %llx\n", pci_resource_name(add_res->dev, (unsigned int)idx),
					 res, (unsigned long long)add_size);
		}
out:
		list_del(&add_res->list);
		kfree(add_res);
	}
}

/* Whether a placed resource must give way for a failed type. */
static bool pci_need_to_release(unsigned long mask, struct resource *res)
{
	if (res->flags & IORES_F_IO)
		return !!(mask & IORES_F_IO);

	if (res->flags & IORES_F_PREFETCH) {
		if (mask & IORES_F_PREFETCH)
			return true;
		/* A prefetchable resource in a non-prefetchable window. */
		if ((mask & IORES_F_MEM) && !(res->parent->flags & IORES_F_PREFETCH))
			return true;
		return false;
	}

	if (res->flags & IORES_F_MEM)
		return !!(mask & IORES_F_MEM);
	return false;
}

static void __assign_resources_sorted(struct list_head *head, struct list_head *realloc_head,
				      struct list_head *fail_head)
{
	LIST_HEAD(save_head);
	LIST_HEAD(local_fail_head);
	struct pci_dev_resource *save_res;
	struct pci_dev_resource *dev_res, *tmp_res, *dev_res2;
	unsigned long fail_type;
	resource_size_t add_align, align;

	if (!realloc_head || list_empty(realloc_head))
		goto requested_and_reassign;

	list_for_each_entry(dev_res, head, list) {
		if (add_to_list(&save_head, dev_res->dev, dev_res->res, 0, 0)) {
			free_list(&save_head);
			goto requested_and_reassign;
		}
	}

	/* The optional sizes first. */
	list_for_each_entry_safe(dev_res, tmp_res, head, list) {
		dev_res->res->end += get_res_add_size(realloc_head, dev_res->res);

		/* Only bridge windows carry an extra alignment. */
		if (!(dev_res->res->flags & IORES_F_STARTALIGN))
			continue;

		add_align = get_res_add_align(realloc_head, dev_res->res);

		/* Keep the list sorted by alignment. */
		if (add_align > dev_res->res->start) {
			resource_size_t r_size = resource_size(dev_res->res);

			dev_res->res->start = add_align;
			dev_res->res->end = add_align + r_size - 1;

			list_for_each_entry(dev_res2, head, list) {
				align = pci_resource_alignment(dev_res2->dev, dev_res2->res);
				if (add_align > align) {
					list_move_tail(&dev_res->list, &dev_res2->list);
					break;
				}
			}
		}
	}

	assign_requested_resources_sorted(head, &local_fail_head);

	if (list_empty(&local_fail_head)) {
		list_for_each_entry(dev_res, head, list)
			remove_from_list(realloc_head, dev_res->res);
		free_list(&save_head);
		goto out;
	}

	/* Something failed: release what needs to move and try the
	 * required sizes. */
	fail_type = 0;
	list_for_each_entry(dev_res, &local_fail_head, list)
		fail_type |= dev_res->flags;

	list_for_each_entry_safe(dev_res, tmp_res, head, list) {
		if (dev_res->res->parent && !pci_need_to_release(fail_type, dev_res->res)) {
			remove_from_list(realloc_head, dev_res->res);
			remove_from_list(&save_head, dev_res->res);
			list_del(&dev_res->list);
			kfree(dev_res);
		}
	}

	free_list(&local_fail_head);
	list_for_each_entry(dev_res, head, list)
		if (dev_res->res->parent)
			release_resource(dev_res->res);
	list_for_each_entry(save_res, &save_head, list) {
		struct resource *res = save_res->res;

		res->start = save_res->start;
		res->end = save_res->end;
		res->flags = save_res->flags;
	}
	free_list(&save_head);

requested_and_reassign:
	assign_requested_resources_sorted(head, fail_head);
	if (realloc_head)
		reassign_resources_sorted(realloc_head, head);
out:
	free_list(head);
}

static void pdev_assign_resources_sorted(struct pci_dev *dev, struct list_head *add_head,
					 struct list_head *fail_head)
{
	LIST_HEAD(head);

	__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, add_head, fail_head);
}

static void pbus_assign_resources_sorted(const struct pci_bus *bus, struct list_head *realloc_head,
					 struct list_head *fail_head)
{
	struct pci_dev *dev;
	LIST_HEAD(head);

	list_for_each_entry(dev, &bus->devices, bus_list)
		__dev_sort_resources(dev, &head);
	__assign_resources_sorted(&head, realloc_head, fail_head);
}

static void assign_fixed_resource_on_bus(struct pci_bus *b, struct resource *r)
{
	struct resource *parent_r;
	unsigned long mask = IORES_F_IO | IORES_F_MEM | IORES_F_PREFETCH;
	int i;

	pci_bus_for_each_resource(b, parent_r, i) {
		if (!parent_r)
			continue;
		if ((r->flags & mask) == (parent_r->flags & mask) && resource_contains(parent_r, r)) {
			request_resource(parent_r, r);
			return;
		}
	}
}

/* Fixed resources go into whatever window above holds them. */
static void pdev_assign_fixed_resources(struct pci_dev *dev)
{
	struct resource *r;
	int i;

	pci_dev_for_each_resource(dev, r, i) {
		struct pci_bus *b;

		if (r->parent || !(r->flags & IORES_F_PCI_FIXED) || !(r->flags & (IORES_F_IO | IORES_F_MEM)))
			continue;
		b = dev->bus;
		while (b && !r->parent) {
			assign_fixed_resource_on_bus(b, r);
			b = b->parent;
		}
	}
}

extern "C" {

void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
				struct list_head *fail_head)
{
	struct pci_bus *b;
	struct pci_dev *dev;

	pbus_assign_resources_sorted(bus, realloc_head, fail_head);

	list_for_each_entry(dev, &bus->devices, bus_list) {
		pdev_assign_fixed_resources(dev);

		b = dev->subordinate;
		if (!b)
			continue;

		__pci_bus_assign_resources(b, realloc_head, fail_head);

		switch (dev->hdr_type) {
		case PCI_HEADER_TYPE_BRIDGE:
			if (!pci_is_enabled(dev))
				pci_setup_bridge(b);
			break;
		case PCI_HEADER_TYPE_CARDBUS:
			pci_setup_cardbus(b);
			break;
		default:
			pci_info(dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
			break;
		}
	}
}

void pci_bus_assign_resources(const struct pci_bus *bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

void __pci_bridge_assign_resources(const struct pci_dev *bridge, struct list_head *add_head,
				   struct list_head *fail_head)
{
	struct pci_bus *b;

	pdev_assign_resources_sorted((struct pci_dev *)bridge, add_head, fail_head);

	b = bridge->subordinate;
	if (!b)
		return;

	__pci_bus_assign_resources(b, add_head, fail_head);

	switch (bridge->class_ >> 8) {
	case PCI_CLASS_BRIDGE_PCI:
		pci_setup_bridge(b);
		break;
	case PCI_CLASS_BRIDGE_CARDBUS:
		pci_setup_cardbus(b);
		break;
	default:
		pci_info(bridge, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
		break;
	}
}

unsigned int pci_bus_get_depth(struct pci_bus *bus)
{
	unsigned int depth = 0;
	struct pci_bus *child_bus;

	list_for_each_entry(child_bus, &bus->children, node) {
		unsigned int ret = pci_bus_get_depth(child_bus);

		if (ret + 1 > depth)
			depth = ret + 1;
	}
	return depth;
}

void pci_bus_dump_resources(struct pci_bus *bus)
{
	struct pci_bus *b;
	struct resource *res;
	struct pci_dev *dev;
	int i;

	pci_bus_for_each_resource(bus, res, i) {
		if (!res || !res->end || !res->flags)
			continue;
		dev_info(&bus->dev, "resource %d %pR\n", i, res);
	}

	list_for_each_entry(dev, &bus->devices, bus_list) {
		b = dev->subordinate;
		if (!b)
			continue;
		pci_bus_dump_resources(b);
	}
}

int iov_resources_unassigned(struct pci_dev *dev, void *data)
{
	bool *unassigned = (bool *)data;

	for (int i = PCI_IOV_RESOURCES; i <= PCI_IOV_RESOURCE_END; i++) {
		struct resource *r = &dev->resource[i];
		struct pci_bus_region region;

		if (!r->flags)
			continue;
		pcibios_resource_to_bus(dev->bus, &region, r);
		if (!region.start) {
			*unassigned = true;
			return 1; /* stop the walk */
		}
	}
	return 0;
}

} // extern "C"

static enum enable_type pci_realloc_detect(struct pci_bus *bus, enum enable_type enable_local)
{
	bool unassigned = false;
	struct pci_host_bridge *host;

	if (enable_local != undefined)
		return enable_local;

	host = pci_find_host_bridge(bus);
	if (host->preserve_config)
		return auto_disabled;

	pci_walk_bus(bus, iov_resources_unassigned, &unassigned);
	if (unassigned)
		return auto_enabled;
	return enable_local;
}

/* Before another try: the windows above each failed resource are given
 * up, and the failed resources get back the size they asked for (bridge
 * windows are sized afresh). */
static void release_failed(struct list_head *fail_head, enum release_type rel_type)
{
	struct pci_dev_resource *fail_res;

	list_for_each_entry(fail_res, fail_head, list)
		pci_bus_release_bridge_resources(fail_res->dev->bus, fail_res->flags & PCI_RES_TYPE_MASK, rel_type);

	list_for_each_entry(fail_res, fail_head, list) {
		struct resource *res = fail_res->res;
		int idx;

		res->start = fail_res->start;
		res->end = fail_res->end;
		res->flags = fail_res->flags;
		if (pci_is_bridge(fail_res->dev)) {
			idx = (int)(res - &fail_res->dev->resource[0]);
			if (idx >= PCI_BRIDGE_RESOURCES && idx <= PCI_BRIDGE_RESOURCE_END)
				res->flags = 0;
		}
	}
	free_list(fail_head);
}

extern "C" {

void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus)
{
	LIST_HEAD(realloc_head);
	struct list_head *add_list = nullptr;
	int tried_times = 0;
	enum release_type rel_type = leaf_only;
	LIST_HEAD(fail_head);
	int pci_try_num = 1;
	enum enable_type enable_local;

	enable_local = pci_realloc_detect(bus, pci_realloc_enable);
	if (pci_realloc_enabled(enable_local)) {
		int max_depth = (int)pci_bus_get_depth(bus);

		pci_try_num = max_depth + 1;
		dev_info(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
	}

	for (;;) {
		/* Until the last try what is optional counts as required, so
		 * that parent windows can be sized again. */
		if (tried_times + 1 == pci_try_num)
			add_list = &realloc_head;
		__pci_bus_size_bridges(bus, add_list);
		pci_root_bus_distribute_available_resources(bus, add_list);
		__pci_bus_assign_resources(bus, add_list, &fail_head);
		if (add_list)
			WARN_ON(!list_empty(add_list));
		tried_times++;

		if (list_empty(&fail_head))
			break;

		if (tried_times >= pci_try_num) {
			if (enable_local == undefined)
				dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
			else if (enable_local == auto_enabled)
				dev_info(&bus->dev, "Automatically enabled pci realloc, if you have problem, try booting with pci=realloc=off\n");
			free_list(&fail_head);
			break;
		}

		dev_info(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);

		/* From the third try on whole subtrees are released. */
		if (tried_times + 1 > 2)
			rel_type = whole_subtree;

		release_failed(&fail_head, rel_type);
	}

	pci_bus_dump_resources(bus);
}

void pci_assign_unassigned_resources(void)
{
	struct pci_bus *root_bus;

	list_for_each_entry(root_bus, &pci_root_buses, node) {
		struct acpi_device *adev;

		pci_assign_unassigned_root_bus_resources(root_bus);
		/* The I/O APICs the firmware describes below the bridge. */
		adev = acpi_dev_companion(root_bus->bridge);
		if (adev)
			acpi_ioapic_add(adev->handle);
	}
}

void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
	struct pci_bus *parent = bridge->subordinate;
	LIST_HEAD(add_list);
	int tried_times = 0;
	LIST_HEAD(fail_head);
	int retval;

	for (;;) {
		__pci_bus_size_bridges(parent, &add_list);
		pci_bridge_distribute_available_resources(bridge, &add_list);
		__pci_bridge_assign_resources(bridge, &add_list, &fail_head);
		WARN_ON(!list_empty(&add_list));
		tried_times++;

		if (list_empty(&fail_head))
			break;
		if (tried_times >= 2) {
			free_list(&fail_head);
			break;
		}

		printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);

		release_failed(&fail_head, whole_subtree);
	}

	retval = pci_reenable_device(bridge);
	if (retval)
		pci_err(bridge, "Error reenabling bridge (%d)\n", retval);
	pci_set_master(bridge);
}

void pci_assign_unassigned_bus_resources(struct pci_bus *bus)
{
	struct pci_dev *dev;
	LIST_HEAD(add_list);

	down_read(&pci_bus_sem);
	for_each_pci_bridge(dev, bus)
		if (dev->subordinate)
			__pci_bus_size_bridges(dev->subordinate, &add_list);
	up_read(&pci_bus_sem);
	__pci_bus_assign_resources(bus, &add_list, nullptr);
	WARN_ON(!list_empty(&add_list));
}

} // extern "C"
