// Host bridges and root buses: the pci_host_bridge record, its
// registration (which creates the root bus, attaches the windows and the
// bus-number range and lists the bus), the one-call probe of host-bridge
// drivers, window lists, and the translation between CPU and bus
// addresses through the bridge's windows.
//
// Locking: pci_root_buses changes under pci_bus_sem (write); scans,
// probes and removals run under pci_rescan_remove_lock.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/nodemask.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "pci.h"

extern "C" {

// Builds and registers PCI host bridges with their root buses, and converts addresses through the
// bridge windows. An allocated bridge is given its windows and ops; pci_register_host_bridge then
// creates the root bus, passes the windows through a local list back onto the bridge and links the
// bus into the global list. pci_host_probe goes on to assign resources and add devices, while
// pci_create_root_bus stops after registration. A bridge is reference counted through its device,
// and the last put runs pci_release_host_bridge_dev.
LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_bus_sem);
DEFINE_MUTEX(pci_rescan_remove_lock);

void pci_lock_rescan_remove(void) { mutex_lock(&pci_rescan_remove_lock); }

void pci_unlock_rescan_remove(void) { mutex_unlock(&pci_rescan_remove_lock); }

struct pci_bus *pci_alloc_bus(struct pci_bus *parent)
{
	struct pci_bus *b = (struct pci_bus *)kzalloc(sizeof(*b), GFP_KERNEL);

	if (!b)
		return nullptr;
	// A zeroed list head is not a valid empty list, so each one is set up by hand; the other
	// fields may stay zero.
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	INIT_LIST_HEAD(&b->resources);
	b->max_bus_speed = PCI_SPEED_UNKNOWN;
	b->cur_bus_speed = PCI_SPEED_UNKNOWN;
	return b;
}

// release_fn runs first, while the windows, the DMA ranges and the private area still exist for it
// to use.
void pci_release_host_bridge_dev(struct device *dev)
{
	struct pci_host_bridge *bridge = to_pci_host_bridge(dev);

	if (bridge->release_fn)
		bridge->release_fn(bridge);
	pci_free_resource_list(&bridge->windows);
	pci_free_resource_list(&bridge->dma_ranges);
	kfree(bridge);
}

} // extern "C"

static void pci_init_host_bridge(struct pci_host_bridge *bridge)
{
	INIT_LIST_HEAD(&bridge->windows);
	INIT_LIST_HEAD(&bridge->dma_ranges);
	// 0 is itself a valid domain number, so -1 stands for none chosen.
	bridge->domain_nr = -1;
	/* The operating system owns these services unless the firmware's
	 * negotiation takes them. */
	bridge->native_aer = 1;
	bridge->native_pcie_hotplug = 1;
	bridge->native_shpc_hotplug = 1;
	bridge->native_pme = 1;
	bridge->native_ltr = 1;
	bridge->native_dpc = 1;
	bridge->native_cxl_error = 1;
	// From here on the bridge carries a reference count of one and must be dropped with
	// put_device, not kfree.
	device_initialize(&bridge->dev);
}

static void devm_pci_alloc_host_bridge_release(void *data) { pci_free_host_bridge((struct pci_host_bridge *)data); }

extern "C" {

// The priv bytes follow the struct in the same zeroed allocation, so one kfree releases both.
struct pci_host_bridge *pci_alloc_host_bridge(size_t priv)
{
	struct pci_host_bridge *bridge = (struct pci_host_bridge *)kzalloc(sizeof(*bridge) + priv, GFP_KERNEL);

	if (!bridge)
		return nullptr;
	pci_init_host_bridge(bridge);
	bridge->dev.release = pci_release_host_bridge_dev;
	return bridge;
}

// The registered action drops the reference when dev is unbound, so the driver must not drop it as
// well. If the action cannot be added, the bridge is released at once and null is returned.
struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv)
{
	struct pci_host_bridge *bridge = pci_alloc_host_bridge(priv);

	if (!bridge)
		return nullptr;
	bridge->dev.parent = dev;
	if (__devm_add_action(dev, devm_pci_alloc_host_bridge_release, bridge,
			      "devm_pci_alloc_host_bridge_release")) {
		pci_free_host_bridge(bridge);
		return nullptr;
	}
	return bridge;
}

// Drops one reference; a registered root bus holds another, so the memory may outlive this call.
void pci_free_host_bridge(struct pci_host_bridge *bridge) { put_device(&bridge->dev); }

// offset is the CPU address minus the bus address: a window at CPU 0x4010000000 that the bus sees
// at 0x10000000 has offset 0x4000000000. When memory is short the window is logged and left out,
// and the caller gets no error.
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset)
{
	struct resource_entry *entry = resource_list_create_entry(res, 0);

	if (!entry) {
		pr_err("PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res)
{
	pci_add_resource_offset(resources, res, 0);
}

void pci_free_resource_list(struct list_head *resources) { resource_list_free(resources); }

// Claims the I/O and memory windows for the lifetime of dev. It stops at the first conflict;
// earlier claims stay until dev's managed resources are released.
int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources)
{
	struct resource_entry *win;
	struct resource *parent, *res;
	int err;

	list_for_each_entry(win, resources, node) {
		res = win->res;
		switch (resource_type(res)) {
		case IORES_F_IO:
			parent = &ioport_resource;
			break;
		case IORES_F_MEM:
			parent = &iomem_resource;
			break;
		default:
			// Other kinds, such as bus-number ranges, belong to neither tree; this moves on to the
			// next window.
			continue;
		}
		err = devm_request_resource(dev, parent, res);
		if (err)
			return err;
	}
	return 0;
}

static int pci_register_host_bridge_windows(struct pci_host_bridge *bridge, struct pci_bus *bus,
					    struct list_head *resources);

// The caller must have filled in busnr, sysdata, ops and the windows. ops may not be null, since
// its add_bus hook is looked up here.
int pci_register_host_bridge(struct pci_host_bridge *bridge)
{
	struct device *parent = bridge->dev.parent;
	struct pci_bus *bus, *b;
	LIST_HEAD(resources);
	int err;

	bus = pci_alloc_bus(nullptr);
	if (!bus)
		return -ENOMEM;

	bridge->bus = bus;
	bus->sysdata = bridge->sysdata;
	bus->ops = bridge->ops;
	bus->number = bus->busn_res.start = (unsigned char)bridge->busnr;

	// A pair of domain and bus number can be registered once. The check comes before device_add,
	// so no device has to be withdrawn on -EEXIST.
	b = pci_find_bus(pci_domain_nr(bus), bridge->busnr);
	if (b) {
		dev_dbg(&b->dev, "bus already known\n");
		err = -EEXIST;
		goto free;
	}

	dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(bus), bridge->busnr);

	err = pcibios_root_bridge_prepare(bridge);
	if (err)
		goto free;

	/* The windows are attached once the bridge device exists. */
	list_splice_init(&bridge->windows, &resources);
	err = device_add(&bridge->dev);
	if (err)
		goto free_windows;

	// The root bus keeps its own reference; pci_find_host_bridge later gets from this pointer back
	// to the bridge.
	bus->bridge = get_device(&bridge->dev);
	pci_set_bus_msi_domain(bus);
	// The bridge promised an MSI domain but the bus ended up without one, so MSI is marked
	// unusable on this bus.
	if (bridge->msi_domain && !dev_get_msi_domain(&bus->dev))
		bus->bus_flags |= PCI_BUS_FLAGS_NO_MSI;

	// With no parent to inherit a NUMA node from, the bridge takes the node of its bus.
	if (!parent)
		set_dev_node(bus->bridge, pcibus_to_node(bus));

	bus->dev.class_ = &pcibus_class;
	bus->dev.parent = bus->bridge;
	dev_set_name(&bus->dev, "%04x:%02x", pci_domain_nr(bus), bus->number);
	err = device_register(&bus->dev);
	if (err) {
		put_device(bus->bridge);
		list_splice_init(&resources, &bridge->windows);
		device_del(&bridge->dev);
		put_device(&bus->dev);
		return err;
	}

	pcibios_add_bus(bus);
	if (bus->ops->add_bus) {
		err = bus->ops->add_bus(bus);
		// A failing hook is reported, and registration goes on.
		if (WARN_ON(err < 0))
			dev_err(&bus->dev, "failed to add bus: %d\n", err);
	}

	if (parent)
		dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&bus->dev));
	else
		pr_info("PCI host bridge to bus %s\n", dev_name(&bus->dev));

	if (nr_node_ids > 1 && pcibus_to_node(bus) == NUMA_NO_NODE)
		dev_warn(&bus->dev, "Unknown NUMA node; performance will be reduced\n");

	bridge->preserve_config = pci_acpi_preserve_config(bridge);

	pci_register_host_bridge_windows(bridge, bus, &resources);

	// The bus is listed last, so that a walker of pci_root_buses finds it with its windows
	// attached.
	down_write(&pci_bus_sem);
	list_add_tail(&bus->node, &pci_root_buses);
	up_write(&pci_bus_sem);
	return 0;

// The entries sit on the local list at this point; back on the bridge, they are freed by its
// release.
free_windows:
	list_splice_init(&resources, &bridge->windows);
free:
	kfree(bus);
	return err;
}

} // extern "C"

/* Contiguous windows of equal kind and offset merge into the last one;
 * the rest become the root bus's windows and bus-number range. */
static int pci_register_host_bridge_windows(struct pci_host_bridge *bridge, struct pci_bus *bus,
					    struct list_head *resources)
{
	struct resource_entry *window, *next, *n;
	struct resource *res, *next_res;
	resource_size_t offset, next_offset;
	char addr[64], *fmt;

	// Neighbours in list order are compared, and a merge widens the later one downwards, so runs
	// collapse step by step: 0x1000-0x1fff, 0x2000-0x2fff and 0x3000-0x3fff leave the third as
	// 0x1000-0x3fff and the first two zeroed.
	list_for_each_entry_safe(window, n, resources, node) {
		if (list_is_last(&window->node, resources))
			break;
		next = list_next_entry(window, node);
		offset = window->offset;
		res = window->res;
		next_offset = next->offset;
		next_res = next->res;
		if (res->flags != next_res->flags || offset != next_offset)
			continue;
		if (res->end + 1 == next_res->start) {
			next_res->start = res->start;
			res->flags = res->start = res->end = 0;
		}
	}

	list_for_each_entry_safe(window, n, resources, node) {
		offset = window->offset;
		res = window->res;
		// All zeros marks a window swallowed by the merge above, so its entry is dropped.
		if (!res->flags && !res->start && !res->end) {
			release_resource(res);
			list_del(&window->node);
			kfree(window);
			continue;
		}

		// This move takes the entry off the list being walked, which is why the loop fetches the
		// next one beforehand.
		list_move_tail(&window->node, &bridge->windows);

		// The bus-number range starts at the root bus's own number and takes just its end from the
		// window.
		if (res->flags & IORES_F_BUS)
			pci_bus_insert_busn_res(bus, bus->number, (int)res->end);
		else
			pci_bus_add_resource(bus, res, 0);

		// The bus addresses are logged when they differ from the CPU's: CPU start 0x4010000000
		// with offset 0x4000000000 prints 0x10000000.
		if (offset) {
			if (resource_type(res) == IORES_F_IO)
				fmt = (char *)" (bus address [%#06llx-%#06llx])";
			else
				fmt = (char *)" (bus address [%#010llx-%#010llx])";
			snprintf(addr, sizeof(addr), fmt, (unsigned long long)(res->start - offset),
				 (unsigned long long)(res->end - offset));
		} else {
			addr[0] = '\0';
		}
		dev_info(&bus->dev, "root bus resource %pR%s\n", res, addr);
	}
	return 0;
}

extern "C" {

int pci_host_probe(struct pci_host_bridge *bridge)
{
	struct pci_bus *bus, *child;
	int ret;

	pci_lock_rescan_remove();
	ret = pci_scan_root_bus_bridge(bridge);
	pci_unlock_rescan_remove();
	if (ret < 0) {
		dev_err(bridge->dev.parent, "Scanning root bridge failed");
		return ret;
	}

	bus = bridge->bus;
	// Claiming first keeps the addresses already programmed, so the assignment below has to place
	// just what is left.
	if (bridge->preserve_config)
		pci_bus_claim_resources(bus);
	pci_assign_unassigned_root_bus_resources(bus);

	// These settings must be in place before pci_bus_add_devices, after which drivers can bind and
	// use the devices.
	list_for_each_entry(child, &bus->children, node)
		pcie_bus_configure_settings(child);

	pci_lock_rescan_remove();
	pci_bus_add_devices(bus);
	pci_unlock_rescan_remove();
	return 0;
}

// Takes over the entries of resources in each case: they are freed if no bridge can be allocated,
// and otherwise belong to the bridge. The caller's list ends up empty even when null is returned.
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources)
{
	int error;
	struct pci_host_bridge *bridge = pci_alloc_host_bridge(0);

	if (!bridge) {
		pci_free_resource_list(resources);
		return nullptr;
	}
	bridge->dev.parent = parent;
	list_splice_init(resources, &bridge->windows);
	bridge->sysdata = sysdata;
	bridge->busnr = bus;
	bridge->ops = ops;

	error = pci_register_host_bridge(bridge);
	if (error < 0) {
		put_device(&bridge->dev);
		return nullptr;
	}
	return bridge->bus;
}

static struct pci_bus *find_pci_root_bus(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return bus;
}

// The climb to the root is needed because just a root bus has the host bridge in its bridge field.
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
	struct pci_bus *root_bus = find_pci_root_bus(bus);

	return to_pci_host_bridge(root_bus->bridge);
}

// Returns the device with a reference held; pci_put_host_bridge_device gives it back.
struct device *pci_get_host_bridge_device(struct pci_dev *dev)
{
	struct pci_bus *root_bus = find_pci_root_bus(dev->bus);

	return get_device(root_bus->bridge);
}

void pci_put_host_bridge_device(struct device *dev) { put_device(dev); }

// release_fn is passed the bridge alone, so it has to fetch release_data from there.
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data)
{
	bridge->release_fn = release_fn;
	bridge->release_data = release_data;
}

// Subtracts the offset of the first window that contains res. If none does, the offset stays 0 and
// the bus address equals the CPU address.
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		if (resource_contains(window->res, res)) {
			offset = window->offset;
			break;
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}

static bool region_contains(struct pci_bus_region *region1, struct pci_bus_region *region2)
{
	return region1->start <= region2->start && region1->end >= region2->end;
}

// The reverse of pcibios_resource_to_bus: each window is first shifted to bus addresses, then
// compared. With a window at CPU 0x4010000000-0x401fffffff and offset 0x4000000000, bus address
// 0x10100000 becomes 0x4010100000.
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		struct pci_bus_region bus_region;

		// A bus region carries no type, so the caller must set the flags of res beforehand; port
		// and memory ranges can have the same numbers.
		if (resource_type(res) != resource_type(window->res))
			continue;
		bus_region.start = window->res->start - window->offset;
		bus_region.end = window->res->end - window->offset;
		if (region_contains(&bus_region, region)) {
			offset = window->offset;
			break;
		}
	}
	res->start = region->start + offset;
	res->end = region->end + offset;
}

} // extern "C"
