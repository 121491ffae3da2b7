// Secondary buses and bus-number ranges: the bus record below a bridge
// with the speeds the bridge reports and whether extended configuration
// space reaches below it; each bus's range of bus numbers kept in a
// resource tree (per domain a fixed 0-255 root, each root bus's range in
// it, each secondary bus's in its parent's); and the entry points for
// hardware added at run time.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "pci.h"

namespace {

/* One per PCI domain, never freed. */
struct pci_domain_busn_res {
	struct list_head list;
	struct resource res;
	int domain_nr;
};

LIST_HEAD(pci_domain_busn_res_list);

// Looks the domain up in the list and, on the first request for it, creates a record covering bus
// numbers 0 to 0xff. Later calls return the same resource, so the domain's root buses are inserted
// under one parent and conflict with each other when they overlap. Null comes back only when the
// allocation fails.
struct resource *get_pci_domain_busn_res(int domain_nr)
{
	struct pci_domain_busn_res *r;

	list_for_each_entry(r, &pci_domain_busn_res_list, list)
		if (r->domain_nr == domain_nr)
			return &r->res;

	r = (struct pci_domain_busn_res *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return nullptr;
	r->domain_nr = domain_nr;
	r->res.start = 0;
	r->res.end = 0xff;
	r->res.flags = IORES_F_BUS | IORES_F_PCI_FIXED;
	list_add_tail(&r->list, &pci_domain_busn_res_list);
	return &r->res;
}

// Indexed by the frequency field of the PCI-X secondary status. The low two bits of the index pick
// the clock and the next two the mode: index 6 is row 1, column 2, which is 100 MHz with ECC.
const unsigned char pcix_bus_speed[] = {
	PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX, PCI_SPEED_100MHz_PCIX, PCI_SPEED_133MHz_PCIX,
	PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_ECC, PCI_SPEED_100MHz_PCIX_ECC, PCI_SPEED_133MHz_PCIX_ECC,
	PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_266, PCI_SPEED_100MHz_PCIX_266, PCI_SPEED_133MHz_PCIX_266,
	PCI_SPEED_UNKNOWN, PCI_SPEED_66MHz_PCIX_533, PCI_SPEED_100MHz_PCIX_533, PCI_SPEED_133MHz_PCIX_533,
};

// The highest rate bit set in agpstat wins. With agp3 set the same bits stand for rates two table
// steps higher: bit 0 gives index 1 + 2 = 3, AGP_4X, and bit 1 gives 4, AGP_8X. No rate bit at all
// gives AGP_UNKNOWN in either mode.
unsigned char agp_speed(int agp3, int agpstat)
{
	static const unsigned char agp_speeds[] = { AGP_UNKNOWN, AGP_1X, AGP_2X, AGP_4X, AGP_8X };
	int index = 0;

	if (agpstat & 4)
		index = 3;
	else if (agpstat & 2)
		index = 2;
	else if (agpstat & 1)
		index = 1;
	else
		goto out;

	if (agp3) {
		index += 2;
		// Bit 2 in AGP3 mode gives 3 + 2 = 5, one past the end of the table, so it falls back to
		// unknown.
		if (index == 5)
			index = 0;
	}
out:
	return agp_speeds[index];
}

// Needs bus->self to be set, as pci_add_new_bus does before the call. A PCI-X capability overrides
// speeds found through AGP and ends the search; PCI Express is looked at only without it. If no
// capability matches, the speed fields stay untouched.
void pci_set_bus_speed(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	int pos;

	pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat, agpcmd;

		pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
		// The status register gives the fastest rate supported and the command register the rate
		// selected; the AGP3 bit that says how to read both comes from the status.
		bus->max_bus_speed = agp_speed(agpstat & PCI_AGP_STATUS_AGP3, (int)(agpstat & 7));
		pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
		bus->cur_bus_speed = agp_speed(agpstat & PCI_AGP_STATUS_AGP3, (int)(agpcmd & 7));
	}

	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status;
		enum pci_bus_speed max;

		pci_read_config_word(bridge, pos + PCI_X_BRIDGE_SSTATUS, &status);
		// Tested from fastest to slowest, because a bridge may report several of these bits and
		// the maximum is wanted.
		if (status & PCI_X_SSTATUS_533MHZ) {
			max = PCI_SPEED_133MHz_PCIX_533;
		} else if (status & PCI_X_SSTATUS_266MHZ) {
			max = PCI_SPEED_133MHz_PCIX_266;
		} else if (status & PCI_X_SSTATUS_133MHZ) {
			if ((status & PCI_X_SSTATUS_VERS) == PCI_X_SSTATUS_V2)
				max = PCI_SPEED_133MHz_PCIX_ECC;
			else
				max = PCI_SPEED_133MHz_PCIX;
		} else {
			max = PCI_SPEED_66MHz_PCIX;
		}
		bus->max_bus_speed = (unsigned char)max;
		bus->cur_bus_speed = pcix_bus_speed[(status & PCI_X_SSTATUS_FREQ) >> 6];
		return;
	}

	if (pci_is_pcie(bridge)) {
		u32 linkcap;
		u16 linksta;

		pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
		bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
		pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
		pcie_update_link_speed(bus, linksta);
	}
}

/* Extended configuration space reaches below the bridge. */
bool pci_bridge_child_ext_cfg_accessible(struct pci_dev *bridge)
{
	int pos;
	u32 status;

	/* Root and switch ports forward everything. */
	if (pci_is_pcie(bridge)) {
		// Other PCI Express types, such as a bridge to conventional PCI, are not accepted here and
		// go on to the PCI-X test.
		int type = pci_pcie_type(bridge);

		if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
		    type == PCI_EXP_TYPE_DOWNSTREAM)
			return true;
	}

	/* A PCI-X bridge in Mode 2 does too. */
	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		pci_read_config_dword(bridge, pos + PCI_X_STATUS, &status);
		if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
			return true;
	}
	return false;
}

} // namespace

extern "C" {

// Creates and registers the bus below a bridge, or a bus without a bridge device when bridge is
// null. Returns null if allocation or registration fails.
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *bridge, int busnr)
{
	struct pci_bus *child;
	struct pci_host_bridge *host;
	int i, ret;

	child = pci_alloc_bus(parent);
	if (!child)
		return nullptr;

	child->parent = parent;
	child->sysdata = parent->sysdata;
	child->bus_flags = parent->bus_flags;

	host = pci_find_host_bridge(parent);
	if (host->child_ops)
		child->ops = host->child_ops;
	else
		child->ops = parent->ops;

	child->dev.class_ = &pcibus_class;
	dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);

	child->number = child->busn_res.start = (unsigned char)busnr;
	child->primary = (unsigned char)parent->busn_res.start;
	// The highest bus number below is not known yet, so the range stays open to the top until
	// pci_bus_insert_busn_res or pci_bus_update_busn_res_end sets it.
	child->busn_res.end = 0xff;

	if (!bridge) {
		child->dev.parent = parent->bridge;
		goto add_dev;
	}

	child->self = bridge;
	// The child keeps this pointer, so it takes its own reference to the bridge device.
	child->bridge = get_device(&bridge->dev);
	child->dev.parent = child->bridge;
	pci_set_bus_speed(child);

	/* What the bridge's own bus cannot reach, no bus below can. */
	if ((parent->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG) || !pci_bridge_child_ext_cfg_accessible(bridge)) {
		child->bus_flags |= PCI_BUS_FLAGS_NO_EXTCFG;
		dev_info(&child->dev, "extended config space not accessible\n");
	}

	for (i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
		// The windows are shared by pointer, not copied: what is later read into or assigned to
		// the bridge's resources shows up on the bus as well.
		child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
		child->resource[i]->name = child->name;
	}
	bridge->subordinate = child;

add_dev:
	pci_set_bus_msi_domain(child);
	ret = device_register(&child->dev);
	if (WARN_ON(ret < 0)) {
		// After a failed device_register the reference is still held, so the bus must be dropped
		// through put_device and not freed directly.
		put_device(&child->dev);
		return nullptr;
	}

	pcibios_add_bus(child);
	if (child->ops->add_bus) {
		ret = child->ops->add_bus(child);
		// A failing add_bus hook is only reported; the bus stays registered and is still linked
		// and returned.
		if (WARN_ON(ret < 0))
			dev_err(&child->dev, "failed to add bus: %d\n", ret);
	}

	// Linked last and under the write lock, so that a walk of the parent's children holding
	// pci_bus_sem finds only a registered bus.
	down_write(&pci_bus_sem);
	list_add_tail(&child->node, &parent->children);
	up_write(&pci_bus_sem);
	return child;
}

// Returns 1 when the range was inserted and 0 on a conflict or a missing parent range, not an
// errno. The bus keeps the new start and end even when insertion fails.
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int end)
{
	struct resource *res = &b->busn_res;
	struct resource *parent_res, *conflict;

	res->start = (resource_size_t)bus;
	res->end = (resource_size_t)end;
	res->flags = IORES_F_BUS;

	if (!pci_is_root_bus(b))
		parent_res = &b->parent->busn_res;
	else {
		parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
		res->flags |= IORES_F_PCI_FIXED;
	}
	/* Without the domain's range there is nothing to insert under. */
	if (!parent_res)
		return 0;

	conflict = request_resource_conflict(parent_res, res);
	if (conflict)
		dev_info(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
			 pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
	return conflict == nullptr;
}

// Moves only the end; the start stays. Both ends are inclusive, so start 2 and bus_max 5 give a
// size of 4. A bus_max below the start is refused with -EINVAL before anything changes.
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max)
{
	struct resource *res = &b->busn_res;
	// Copied for the message below, since adjust_resource changes the range in place.
	struct resource old_res = *res;
	resource_size_t size;
	int ret;

	if (res->start > (resource_size_t)bus_max)
		return -EINVAL;

	size = (resource_size_t)bus_max - res->start + 1;
	ret = adjust_resource(res, res->start, size);
	dev_info(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is", bus_max);

	// A range not yet in the tree is inserted now; a conflict there is logged but does not change
	// the return value.
	if (!ret && !res->parent)
		pci_bus_insert_busn_res(b, (int)res->start, (int)res->end);
	return ret;
}

void pci_bus_release_busn_res(struct pci_bus *b)
{
	struct resource *res = &b->busn_res;
	int ret;

	// A range that was never set up or never inserted has nothing to release.
	if (!res->flags || !res->parent)
		return;
	ret = release_resource(res);
	dev_info(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

int pci_hp_add_bridge(struct pci_dev *dev)
{
	struct pci_bus *parent = dev->bus;
	int busnr, start = (int)parent->busn_res.start;
	unsigned int available_buses = 0;
	int end = (int)parent->busn_res.end;

	for (busnr = start; busnr <= end; busnr++) {
		if (!pci_find_bus(pci_domain_nr(parent), busnr))
			break;
	}
	// The loop stops at the first free number, and the decrement then leaves the one before it,
	// which the scan takes as the highest in use. With range 2 to 10 and buses 2 and 3 present,
	// the loop stops at 4 and busnr becomes 3. With none free it has run to end + 1.
	if (busnr-- > end) {
		pci_err(dev, "No bus number available for hot-added bridge\n");
		return -1;
	}

	/* Scan bridges that are already configured. */
	busnr = pci_scan_bridge_extend(parent, dev, busnr, 0, 0);

	/* Distribute the extra bus numbers between hot-plug bridges. */
	available_buses = (unsigned int)(end - busnr);

	/* Scan bridges that need to be reconfigured. */
	pci_scan_bridge_extend(parent, dev, busnr, available_buses, 1);

	// Success is judged by whether the scans gave the bridge a secondary bus, not by their return
	// values.
	if (!dev->subordinate)
		return -1;
	return 0;
}

// The bridge must already have a secondary bus. Scanning comes first to find the devices, then
// their resources are assigned, and only then are they added, since drivers may bind at that point
// and need their BARs in place. Returns the scan's highest bus number.
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge)
{
	unsigned int max;
	struct pci_bus *bus = bridge->subordinate;

	max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bridge_resources(bridge);
	pci_bus_add_devices(bus);
	return max;
}

// Same order as pci_rescan_bus_bridge_resize, but resources are assigned starting from the bus and
// not from the bridge above it.
unsigned int pci_rescan_bus(struct pci_bus *bus)
{
	unsigned int max;

	max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return max;
}

} // extern "C"
