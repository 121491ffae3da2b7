// Scanning and window assignment on simulated bridge trees, through the
// real core: the bus numbers bridges get (the firmware's kept, or all
// renumbered, with room for hot-plug), the sizes and places of the three
// windows of each bridge, the padding of an empty hot-plug port, the
// clipping of a firmware window to its parent, and in every tree the
// absence of conflicts: each resource lies in its parent's, siblings do
// not overlap, and the registers say what the resources say.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <arch/pci_x86.h>
#include <host/log_capture.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/device/class.h>
#include <korvu/ioport.h>
#include <korvu/kernfs.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>

#include "../pci.h"
#include "pci_sim.h"

namespace pci_setup_bus_test {

using namespace pci_sim;

namespace {

void device_model()
{
	static bool done;

	if (done)
		return;
	if (!radix_tree_node_cachep)
		radix_tree_init();
	kernfs_init();
	ASSERT_EQ(sysfs_init(), 0);
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	ASSERT_EQ(classes_init(), 0);
	ASSERT_EQ(bus_register(&pci_bus_type), 0);
	ASSERT_EQ(class_register(&pcibus_class), 0);
	done = true;
}

/* PciAssign buses stay registered (nothing removes them here): each tree gets
 * a domain of its own, and stays for as long as its bus may read it. */
int next_domain = 0x10;
std::vector<std::unique_ptr<Tree>> trees;
std::vector<std::unique_ptr<SimSysdata>> sysdatas;

Tree *new_tree()
{
	trees.push_back(std::make_unique<Tree>(0));
	return trees.back().get();
}

SimSysdata *new_sysdata(Tree *t)
{
	sysdatas.push_back(std::make_unique<SimSysdata>(SimSysdata{{next_domain++, -1, nullptr, nullptr, nullptr}, t}));
	return sysdatas.back().get();
}

constexpr u64 MiB = 1ull << 20;

} // namespace

/* One root bus over a tree, its windows free-standing resources. */
struct PciAssign : testing::Test {
	Tree *tree = new_tree();
	SimSysdata *sd = new_sysdata(tree);
	struct pci_bus *bus = nullptr;
	struct resource *io = nullptr, *mem = nullptr, *pref = nullptr, *busn = nullptr;
	unsigned int saved_probe = pci_probe;
	unsigned long saved_hp_bus = pci_hotplug_bus_size;

	void SetUp() override { device_model(); }
	void TearDown() override
	{
		pci_probe = saved_probe;
		pci_hotplug_bus_size = saved_hp_bus;
	}

	static struct resource *window(const char *name, unsigned long flags, u64 start, u64 end)
	{
		auto *r = (struct resource *)kzalloc(sizeof(struct resource), GFP_KERNEL);

		r->name = name;
		r->flags = flags;
		r->start = start;
		r->end = end;
		return r;
	}

	/* Scans with [io 0x1000-0xffff], [mem 0x80000000-0x8fffffff] and,
	 * if asked, a 64-bit prefetchable window above 4 GiB. */
	void scan(bool with_pref = false, u64 mem_start = 0x80000000ull, u64 mem_end = 0x8fffffffull)
	{
		LIST_HEAD(resources);

		io = window("sim io", IORES_F_IO | IORES_F_WINDOW, 0x1000, 0xffff);
		mem = window("sim mem", IORES_F_MEM | IORES_F_WINDOW, mem_start, mem_end);
		busn = window("sim bus", IORES_F_BUS, 0, 0xff);
		pci_add_resource(&resources, io);
		pci_add_resource(&resources, mem);
		if (with_pref) {
			pref = window("sim pref", IORES_F_MEM | IORES_F_MEM_64 | IORES_F_PREFETCH | IORES_F_WINDOW,
				      0x800000000ull, 0x8ffffffffull);
			pci_add_resource(&resources, pref);
		}
		pci_add_resource(&resources, busn);
		bus = pci_scan_root_bus(nullptr, 0, &sim_ops, sd, &resources);
		ASSERT_NE(bus, nullptr);
	}

	/* As the platform does: keep what firmware assigned (where it
	 * fits), then assign the rest. */
	void assign()
	{
		pcibios_resource_survey_bus(bus);
		pci_assign_unassigned_root_bus_resources(bus);
	}

	struct pci_dev *dev(unsigned int busnr, unsigned int devfn)
	{
		return pci_get_domain_bus_and_slot(sd->sd.domain, busnr, devfn);
	}

	/* The bus address a resource is programmed with. */
	static u64 bus_addr(struct pci_dev *d, struct resource *r)
	{
		struct pci_bus_region region;

		pcibios_resource_to_bus(d->bus, &region, r);
		return region.start;
	}

	/* Every assigned resource is in its parent and apart from its
	 * siblings; BARs and windows are programmed as assigned. */
	void check_consistent(struct pci_bus *b)
	{
		struct pci_dev *d;

		list_for_each_entry(d, &b->devices, bus_list) {
			Function *f = tree->route(b->number, d->devfn);

			ASSERT_NE(f, nullptr) << pci_name(d);
			for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
				struct resource *r = &d->resource[i];

				if (!r->flags)
					continue;
				SCOPED_TRACE(testing::Message() << pci_name(d) << " resource " << i);
				EXPECT_FALSE(r->flags & IORES_F_UNSET);
				ASSERT_NE(r->parent, nullptr) << "not assigned";
				EXPECT_GE(r->start, r->parent->start);
				EXPECT_LE(r->end, r->parent->end);
				for (struct resource *s = r->parent->child; s; s = s->sibling)
					if (s != r) {
						EXPECT_TRUE(s->end < r->start || s->start > r->end)
							<< "overlaps " << (s->name ? s->name : "?");
					}
				if (i < PCI_STD_NUM_BARS) {
					u32 reg = f->bar_value(i);
					u64 want = bus_addr(d, r);

					u32 low_bits = (r->flags & IORES_F_IO) ? 3u : 0xfu;

					EXPECT_EQ(reg & ~low_bits, (u32)want);
					if (r->flags & IORES_F_MEM_64) {
						EXPECT_EQ(f->bar_value(i + 1), (u32)(want >> 32));
					}
					/* Aligned to its size. */
					EXPECT_EQ(r->start & (resource_size(r) - 1), 0u);
				}
			}
			if (d->subordinate) {
				check_windows(d, f);
				check_consistent(d->subordinate);
			}
		}
	}

	/* A bridge's window registers decode what its resources say. */
	void check_windows(struct pci_dev *br, Function *f)
	{
		struct resource *w;

		w = &br->resource[PCI_BRIDGE_IO_WINDOW];
		if (w->flags && w->parent) {
			u32 base = ((f->get(PCI_IO_BASE, 1) & 0xf0) << 8) | (f->get(PCI_IO_BASE_UPPER16, 2) << 16);
			u32 limit = ((f->get(PCI_IO_LIMIT, 1) & 0xf0) << 8) | 0xfff | (f->get(PCI_IO_LIMIT_UPPER16, 2) << 16);

			EXPECT_EQ(base, bus_addr(br, w)) << pci_name(br);
			EXPECT_EQ(limit - base, resource_size(w) - 1) << pci_name(br);
		}
		w = &br->resource[PCI_BRIDGE_MEM_WINDOW];
		if (w->flags && w->parent) {
			u32 base = (f->get(PCI_MEMORY_BASE, 2) & 0xfff0) << 16;
			u32 limit = ((f->get(PCI_MEMORY_LIMIT, 2) & 0xfff0) << 16) | 0xfffff;

			EXPECT_EQ(base, bus_addr(br, w)) << pci_name(br);
			EXPECT_EQ((u64)limit - base, resource_size(w) - 1) << pci_name(br);
		}
		w = &br->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
		if (w->flags && w->parent) {
			u64 base = ((u64)(f->get(PCI_PREF_MEMORY_BASE, 2) & 0xfff0) << 16) |
				   ((u64)f->get(PCI_PREF_BASE_UPPER32, 4) << 32);
			u64 limit = ((u64)(f->get(PCI_PREF_MEMORY_LIMIT, 2) & 0xfff0) << 16) | 0xfffff |
				    ((u64)f->get(PCI_PREF_LIMIT_UPPER32, 4) << 32);

			EXPECT_EQ(base, bus_addr(br, w)) << pci_name(br);
			EXPECT_EQ(limit - base, resource_size(w) - 1) << pci_name(br);
		}
	}

	static u64 size(struct pci_dev *d, int i) { return resource_size(&d->resource[i]); }
};

TEST_F(PciAssign, EndpointsAndOneBridge)
{
	Function *ep = tree->at(PCI_DEVFN(1, 0));
	ep->ids(0x1af4, 0x1000, 0x020000);
	ep->bar(0, 0x1000, false);
	ep->bar(1, 0x100, true);

	Function *br = tree->at(PCI_DEVFN(2, 0));
	br->make_bridge();
	Function *c = br->child(PCI_DEVFN(0, 0));
	c->ids(0x8086, 0x10d3, 0x020000);
	c->bar(0, 1 * MiB, false);
	c->bar(1, 4 * MiB, false);
	c->bar(2, 4 * MiB, false, true, true);
	c->bar(4, 0x20, true);

	LogCapture log;
	scan(true);
	assign();

	struct pci_dev *b = dev(0, PCI_DEVFN(2, 0));
	ASSERT_NE(b, nullptr);
	ASSERT_NE(b->subordinate, nullptr);
	EXPECT_EQ(b->subordinate->number, 1);
	EXPECT_EQ(br->cfg[PCI_PRIMARY_BUS], 0);
	EXPECT_EQ(br->cfg[PCI_SECONDARY_BUS], 1);
	EXPECT_EQ(br->cfg[PCI_SUBORDINATE_BUS], 1);

	/* I/O in 4K steps; 4M + 1M of memory in a window aligned to 2M (so
	 * that 4M-aligned space is not wasted below it) and sized to match;
	 * the 64-bit prefetchable BAR in the 64-bit window. */
	EXPECT_EQ(size(b, PCI_BRIDGE_IO_WINDOW), 0x1000u);
	EXPECT_EQ(size(b, PCI_BRIDGE_MEM_WINDOW), 6 * MiB);
	EXPECT_EQ(size(b, PCI_BRIDGE_PREF_MEM_WINDOW), 4 * MiB);
	EXPECT_EQ(b->resource[PCI_BRIDGE_PREF_MEM_WINDOW].parent, pref);
	EXPECT_EQ(b->resource[PCI_BRIDGE_MEM_WINDOW].parent, mem);
	EXPECT_EQ(b->resource[PCI_BRIDGE_IO_WINDOW].parent, io);

	struct pci_dev *cd = dev(1, 0);
	ASSERT_NE(cd, nullptr);
	EXPECT_EQ(cd->resource[2].parent, &b->resource[PCI_BRIDGE_PREF_MEM_WINDOW]);
	EXPECT_GE(cd->resource[2].start, 0x800000000ull);

	check_consistent(bus);
	EXPECT_EQ(log.text().find("can't assign"), std::string::npos) << log.text();
	EXPECT_EQ(log.text().find("conflict"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("pci_bus " + std::string(dev_name(&b->subordinate->dev)) + ": resource"),
		  std::string::npos);
}

TEST_F(PciAssign, NestedBridgesAndAlignment)
{
	Function *a = tree->at(PCI_DEVFN(3, 0));
	a->make_bridge();
	Function *b = a->child(PCI_DEVFN(0, 0));
	b->make_bridge();
	Function *c = b->child(PCI_DEVFN(0, 0));
	c->ids(0x1b36, 0x0005, 0x00ff00);
	c->bar(0, 4 * MiB, false);
	c->bar(1, 1 * MiB, false);
	c->bar(2, 1 * MiB, false);
	c->bar(3, 1 * MiB, false);
	/* A neighbour of the first bridge with its own small BAR. */
	Function *n = tree->at(PCI_DEVFN(4, 0));
	n->ids(0x1234, 0x1111, 0x030000);
	n->bar(0, 16 * MiB, false, false, true);

	scan();
	assign();

	struct pci_dev *da = dev(0, PCI_DEVFN(3, 0));
	ASSERT_NE(da, nullptr);
	ASSERT_NE(da->subordinate, nullptr);
	struct pci_dev *db = dev(1, 0);
	ASSERT_NE(db, nullptr);
	ASSERT_NE(db->subordinate, nullptr);
	EXPECT_EQ(da->subordinate->number, 1);
	EXPECT_EQ(db->subordinate->number, 2);
	EXPECT_EQ(a->cfg[PCI_SECONDARY_BUS], 1);
	EXPECT_EQ(a->cfg[PCI_SUBORDINATE_BUS], 2);
	EXPECT_EQ(b->cfg[PCI_PRIMARY_BUS], 1);
	EXPECT_EQ(b->cfg[PCI_SECONDARY_BUS], 2);
	EXPECT_EQ(b->cfg[PCI_SUBORDINATE_BUS], 2);

	/* 4M + 3 x 1M in both windows; no prefetchable window exists above,
	 * so the 32-bit prefetchable BAR of the neighbour goes to memory. */
	EXPECT_EQ(size(db, PCI_BRIDGE_MEM_WINDOW), 7 * MiB);
	EXPECT_EQ(size(da, PCI_BRIDGE_MEM_WINDOW), 7 * MiB);
	EXPECT_EQ(da->resource[PCI_BRIDGE_IO_WINDOW].parent, nullptr); /* nothing needs I/O */
	struct pci_dev *dn = dev(0, PCI_DEVFN(4, 0));
	EXPECT_EQ(dn->resource[0].parent, mem);

	check_consistent(bus);
}

TEST_F(PciAssign, EmptyHotPlugPortIsPadded)
{
	Function *rp = tree->at(PCI_DEVFN(2, 0));
	rp->make_bridge(0x1b36, 0x000c);
	rp->pcie(PCI_EXP_TYPE_ROOT_PORT, true);

	scan(true);
	assign();

	struct pci_dev *d = dev(0, PCI_DEVFN(2, 0));
	ASSERT_NE(d, nullptr);
	EXPECT_TRUE(d->is_hotplug_bridge);
	ASSERT_NE(d->subordinate, nullptr);
	EXPECT_EQ(d->subordinate->number, 1);
	/* Room for what may be plugged in: I/O 4K (256 bytes rounded to the
	 * window step), memory 2M, prefetchable memory 2M. */
	EXPECT_EQ(size(d, PCI_BRIDGE_IO_WINDOW), 0x1000u);
	EXPECT_EQ(size(d, PCI_BRIDGE_MEM_WINDOW), 2 * MiB);
	EXPECT_EQ(size(d, PCI_BRIDGE_PREF_MEM_WINDOW), 2 * MiB);
	check_consistent(bus);
}

namespace {

/* A bridge that firmware numbered: secondary 5, subordinate 6, with
 * another bridge below at 6. */
void firmware_numbered(Tree *tree)
{
	Function *a = tree->at(PCI_DEVFN(1, 0));
	a->make_bridge();
	a->put(PCI_PRIMARY_BUS, 1, 0);
	a->put(PCI_SECONDARY_BUS, 1, 5);
	a->put(PCI_SUBORDINATE_BUS, 1, 6);
	Function *b = a->child(PCI_DEVFN(1, 0));
	b->make_bridge();
	b->put(PCI_PRIMARY_BUS, 1, 5);
	b->put(PCI_SECONDARY_BUS, 1, 6);
	b->put(PCI_SUBORDINATE_BUS, 1, 6);
	Function *e = b->child(PCI_DEVFN(0, 0));
	e->ids(0x1234, 0x11e8, 0x00ff00);
	e->bar(0, 1 * MiB, false);
}

} // namespace

TEST_F(PciAssign, FirmwareBusNumbersAreKept)
{
	firmware_numbered(tree);
	scan();
	assign();

	ASSERT_NE(dev(5, PCI_DEVFN(1, 0)), nullptr);
	ASSERT_NE(dev(6, 0), nullptr);
	EXPECT_EQ(dev(0, PCI_DEVFN(1, 0))->subordinate->busn_res.start, 5u);
	EXPECT_EQ(dev(0, PCI_DEVFN(1, 0))->subordinate->busn_res.end, 6u);
	Function *a = tree->at(PCI_DEVFN(1, 0));
	EXPECT_EQ(a->cfg[PCI_SECONDARY_BUS], 5);
	EXPECT_EQ(a->cfg[PCI_SUBORDINATE_BUS], 6);
	check_consistent(bus);
}

TEST_F(PciAssign, AssignAllBussesRenumbers)
{
	firmware_numbered(tree);
	pci_probe |= PCI_ASSIGN_ALL_BUSSES;
	scan();
	assign();

	Function *a = tree->at(PCI_DEVFN(1, 0));
	EXPECT_EQ(a->cfg[PCI_SECONDARY_BUS], 1);
	EXPECT_EQ(a->cfg[PCI_SUBORDINATE_BUS], 2);
	ASSERT_NE(dev(1, PCI_DEVFN(1, 0)), nullptr);
	ASSERT_NE(dev(2, 0), nullptr);
	EXPECT_EQ(dev(5, PCI_DEVFN(1, 0)), nullptr);
	EXPECT_EQ(dev(0, PCI_DEVFN(1, 0))->subordinate->busn_res.end, 2u);
	check_consistent(bus);
}

TEST_F(PciAssign, HotPlugPortsReserveBusNumbers)
{
	/* Two hot-plug root ports, the first with a switch-less device. */
	Function *rp1 = tree->at(PCI_DEVFN(2, 0));
	rp1->make_bridge(0x1b36, 0x000c);
	rp1->pcie(PCI_EXP_TYPE_ROOT_PORT, true);
	Function *e = rp1->child(0);
	e->ids(0x1b36, 0x0010, 0x010802);
	e->pcie(PCI_EXP_TYPE_ENDPOINT);
	e->bar(0, 16 * 1024, false, true);
	Function *rp2 = tree->at(PCI_DEVFN(3, 0));
	rp2->make_bridge(0x1b36, 0x000c);
	rp2->pcie(PCI_EXP_TYPE_ROOT_PORT, true);

	pci_probe |= PCI_ASSIGN_ALL_BUSSES;
	pci_hotplug_bus_size = 4;
	scan();
	assign();

	EXPECT_EQ(rp1->cfg[PCI_SECONDARY_BUS], 1);
	EXPECT_EQ(rp1->cfg[PCI_SUBORDINATE_BUS], 4);
	EXPECT_EQ(rp2->cfg[PCI_SECONDARY_BUS], 5);
	EXPECT_EQ(rp2->cfg[PCI_SUBORDINATE_BUS], 8);
	ASSERT_NE(dev(1, 0), nullptr);
	EXPECT_EQ(dev(1, 0)->class_, 0x010802u);
	check_consistent(bus);
}

TEST_F(PciAssign, FirmwareWindowIsClippedToItsParent)
{
	/* Firmware left the bridge's memory window running past the root
	 * window's end; the device below lies in the part that fits. */
	Function *br = tree->at(PCI_DEVFN(1, 0));
	br->make_bridge();
	br->put(PCI_SECONDARY_BUS, 1, 1);
	br->put(PCI_SUBORDINATE_BUS, 1, 1);
	br->put(PCI_MEMORY_BASE, 2, 0x8ff0);
	br->put(PCI_MEMORY_LIMIT, 2, 0x9010);
	br->put(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
	Function *e = br->child(0);
	e->ids(0x1234, 0x11e8, 0x00ff00);
	e->bar(0, 1 * MiB, false, false, false, 0x8ff00000ull);
	e->put(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);

	LogCapture log;
	scan();
	assign();

	struct pci_dev *b = dev(0, PCI_DEVFN(1, 0));
	ASSERT_NE(b, nullptr);
	struct resource *w = &b->resource[PCI_BRIDGE_MEM_WINDOW];
	EXPECT_EQ(w->parent, mem);
	EXPECT_EQ(w->start, 0x8ff00000u);
	EXPECT_EQ(w->end, 0x8fffffffu);
	EXPECT_EQ(br->get(PCI_MEMORY_LIMIT, 2), 0x8ff0u);
	/* The device keeps the address firmware gave it. */
	EXPECT_EQ(dev(1, 0)->resource[0].start, 0x8ff00000u);
	EXPECT_NE(log.text().find("clipped to [mem 0x8ff00000-0x8fffffff]"), std::string::npos) << log.text();
	check_consistent(bus);
}

} // namespace pci_setup_bus_test
