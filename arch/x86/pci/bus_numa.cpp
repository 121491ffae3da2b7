// The root windows found by chipset probing: one record per host bridge's
// bus range with its windows and NUMA node, consulted by the legacy scan
// of root buses.
#include <arch/pci_x86.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/numa.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>

extern "C" {

LIST_HEAD(pci_root_infos);

static struct pci_root_info *x86_find_pci_root_info(int bus)
{
	struct pci_root_info *info;

	// Only the first bus of a record matches. For buses 0x40 to 0x7f, asking for 0x40 finds the
	// record and 0x41 returns null.
	list_for_each_entry(info, &pci_root_infos, list)
		if (info->busn.start == (resource_size_t)bus)
			return info;
	return nullptr;
}

int x86_pci_root_bus_node(int bus)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);

	if (!info)
		return NUMA_NO_NODE;
	return info->node;
}

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
	struct pci_root_info *info = x86_find_pci_root_info(bus);
	struct pci_root_res *root_res;
	struct resource_entry *window;
	bool found = false;

	if (!info)
		goto default_resources;

	printk(KERN_DEBUG "PCI: root bus %02x: hardware-probed resources\n", bus);

	/* The bus range first, unless the caller already has one. */
	list_for_each_entry(window, resources, node)
		if (window->res->flags & IORES_F_BUS) {
			found = true;
			break;
		}
	// The list receives the addresses of resources inside the record, so the record must stay
	// allocated as long as the bus uses them.
	if (!found)
		pci_add_resource(resources, &info->busn);

	list_for_each_entry(root_res, &info->resources, list)
		pci_add_resource(resources, &root_res->res);
	return;

// Without a record the bus is offered the whole port and memory space, and no bus range is added.
default_resources:
	printk(KERN_DEBUG "PCI: root bus %02x: using default resources\n", bus);
	pci_add_resource(resources, &ioport_resource);
	pci_add_resource(resources, &iomem_resource);
}

struct pci_root_info __init *alloc_pci_root_info(int bus_min, int bus_max, int node, int link)
{
	struct pci_root_info *info = (struct pci_root_info *)kzalloc(sizeof(*info), GFP_KERNEL);

	if (!info)
		return nullptr;
	snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", bus_min);
	INIT_LIST_HEAD(&info->resources);
	// The name points into the record itself, and update_res reuses it for each window.
	info->busn.name = info->name;
	info->busn.start = bus_min;
	info->busn.end = bus_max;
	info->busn.flags = IORES_F_BUS;
	info->node = node;
	info->link = link;
	list_add_tail(&info->list, &pci_root_infos);
	return info;
}

struct pci_root_info *find_pci_root_info(int node, int link)
{
	struct pci_root_info *info;

	// If several bus ranges share a node and link, the earliest registered record gets the
	// windows.
	list_for_each_entry(info, &pci_root_infos, list)
		if (info->node == node && info->link == link)
			return info;
	return nullptr;
}

void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end, unsigned long flags,
		int merge)
{
	struct pci_root_res *root_res;

	// Callers may pass a window that clipping has emptied; it is ignored.
	if (start > end)
		return;
	if (start == (resource_size_t)-1)
		return;
	if (!merge)
		goto addit;

	/* Widen a window of the same kind that overlaps or touches. */
	list_for_each_entry(root_res, &info->resources, list) {
		struct resource *res = &root_res->res;
		resource_size_t common_start, common_end;

		if (res->flags != flags)
			continue;
		common_start = max(res->start, start);
		common_end = min(res->end, end);
		// The +1 lets neighbours join: 0x0 to 0xfff and 0x1000 to 0x2fff give a common start of
		// 0x1000 and a common end of 0xfff, which passes. A gap of even one address fails.
		if (common_start > common_end + 1)
			continue;
		// Only the first fitting window grows. Others that it now reaches remain separate entries.
		res->start = min(res->start, start);
		res->end = max(res->end, end);
		return;
	}

addit:
	root_res = (struct pci_root_res *)kzalloc(sizeof(*root_res), GFP_KERNEL);
	// When memory runs out the window is silently left out; callers get no status.
	if (!root_res)
		return;
	root_res->res.name = info->name;
	root_res->res.flags = flags;
	root_res->res.start = start;
	root_res->res.end = end;
	list_add_tail(&root_res->list, &info->resources);
}

} // extern "C"
