// AMD northbridge access over simulated node functions: the early
// miscellaneous-function check, SMN reads and writes through the root
// complex, L3 sub-cache partitioning with its BAN-mode bits, and the
// MMCONFIG window of the processor's MSR.
#include <gtest/gtest.h>

#include <host/platform.h>

#include <arch/amd_nb.h>
#include <arch/processor.h>
#include <korvu/errno.h>
#include <korvu/pci.h>
#include <korvu/percpu.h>

#include "sim_bus.h"

namespace amd_nb_test {
namespace {

using x86_sim_bus::SimBus;

// Installs a one-node northbridge table built from three simulated PCI functions, so the accessors
// under test reach registers the tests can preset and inspect. Cases load values with
// fn(...)->put, call the accessor, then check its result and often the register left behind. The
// global table points at the fixture's own node, so changing node or the table's flags mid-test
// changes what the next call sees. CPU identity is also global; it is saved, set to AMD family
// 0x15, and put back afterwards.
class AmdNb : public testing::Test, protected SimBus {
protected:
	void SetUp() override
	{
		saved_vendor = boot_cpu_data.x86_vendor;
		saved_family = boot_cpu_data.x86;
		boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
		boot_cpu_data.x86 = 0x15;
		root = dev(PCI_DEVFN(0, 0), 0x1022, 0x1450);
		misc = dev(PCI_DEVFN(0x18, 3), 0x1022, 0x1603);
		link = dev(PCI_DEVFN(0x18, 4), 0x1022, 0x1604);
		node = {root, misc, link, {}, nullptr};
		amd_northbridges = {1, AMD_NB_L3_PARTITIONING, &node};
	}
	void TearDown() override
	{
		// Drop the table first: it holds a pointer to node, which dies with the fixture.
		amd_northbridges = {};
		boot_cpu_data.x86_vendor = saved_vendor;
		boot_cpu_data.x86 = saved_family;
	}
	struct pci_dev *root, *misc, *link;
	struct amd_northbridge node;
	u8 saved_vendor, saved_family;
};

struct EarlyCase {
	u8 vendor;
	u32 device;
	bool is_nb;
};

TEST_F(AmdNb, EarlyMiscellaneousFunction)
{
	// The ID packs device above vendor: 0x14631022 is device 0x1463 of vendor 0x1022. Device
	// 0x1463 counts only when its vendor half matches the running processor's.
	const EarlyCase cases[] = {
		{X86_VENDOR_AMD, 0x14631022, true},  {X86_VENDOR_AMD, 0x152b1022, true},
		{X86_VENDOR_AMD, 0x14641022, false}, {X86_VENDOR_AMD, 0x14631d94, false},
		{X86_VENDOR_HYGON, 0x14631d94, true}, {X86_VENDOR_HYGON, 0x14631022, false},
		{X86_VENDOR_INTEL, 0x14631022, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.device);
		boot_cpu_data.x86_vendor = c.vendor;
		EXPECT_EQ(early_is_amd_nb(c.device), c.is_nb);
	}
}

TEST_F(AmdNb, SmnThroughTheRootComplex)
{
	u32 v = 7;

	// Offset 0x60 takes the SMN address and 0x64 carries the data. The simulation doesn't link
	// them, so the read returns whatever was put here.
	fn(root)->put(0x64, 4, 0x1234);
	EXPECT_EQ(amd_smn_read(0, 0x5a000, &v), 0);
	EXPECT_EQ(v, 0x1234u);
	EXPECT_EQ(fn(root)->get(0x60, 4), 0x5a000u);
	/* What a missing function answers. */
	fn(root)->put(0x64, 4, 0xffffffff);
	EXPECT_EQ(amd_smn_read(0, 0x5a004, &v), -ENODEV);
	EXPECT_EQ(v, 0u);
	EXPECT_EQ(amd_smn_write(0, 0x5a008, 0xbeef), 0);
	EXPECT_EQ(fn(root)->get(0x60, 4), 0x5a008u);
	EXPECT_EQ(fn(root)->get(0x64, 4), 0xbeefu);
	/* No such node, or a node without its root. */
	EXPECT_EQ(amd_smn_read(1, 0, &v), -ENODEV);
	node.root = nullptr;
	EXPECT_EQ(amd_smn_write(0, 0, 1), -ENODEV);
	EXPECT_EQ(amd_nb_num(), 1u);
	EXPECT_EQ(node_to_amd_nb(1), nullptr);
}

/* A partial mask leaves BAN mode; restoring every sub-cache restores the
 * BAN bits the first call found. */
TEST_F(AmdNb, SubcachesAndBanMode)
{
	// For core 1 the sub-cache mask sits in bits 4-7, and 0xf ^ 2 = 0xd goes to bit 26 up, giving
	// 0x340000f0. Mask 0x3 then gives 0x34000030.
	const u32 all = (0xfu << 4) | ((0xfu ^ 2u) << 26);

	per_cpu(cpu_info, 0).topo.amd_node_id = 0;
	per_cpu(cpu_info, 0).topo.core_id = 1;
	fn(link)->put(0x1d4, 4, all);
	fn(misc)->put(0x1b8, 4, 0x00180005);

	EXPECT_EQ(amd_get_subcaches(0), 0xf);
	EXPECT_EQ(amd_set_subcaches(0, 0x3), 0);
	EXPECT_EQ(fn(link)->get(0x1d4, 4), (0x3u << 4) | ((0xfu ^ 2u) << 26));
	EXPECT_EQ(fn(misc)->get(0x1b8, 4), 0x00000005u);
	EXPECT_EQ(amd_get_subcaches(0), 0x3);

	EXPECT_EQ(amd_set_subcaches(0, 0xf), 0);
	EXPECT_EQ(fn(link)->get(0x1d4, 4), all);
	EXPECT_EQ(fn(misc)->get(0x1b8, 4), 0x00180005u);

	EXPECT_EQ(amd_set_subcaches(0, 0x10), -EINVAL);
	// Without the partitioning flag a valid mask is refused too, and the getter reports 0 whatever
	// the register holds.
	amd_northbridges.flags = 0;
	EXPECT_EQ(amd_set_subcaches(0, 0x1), -EINVAL);
	EXPECT_EQ(amd_get_subcaches(0), 0);
}

TEST_F(AmdNb, MmconfigWindowFromTheMsr)
{
	struct resource res = {};

	// The field at bit 2 is a power of two of buses: 8 means 256 buses of 1 MiB, so the window
	// ends at 0xefffffff. Bit 0 enables it.
	host_msr_set(0xc0010058, 0xe0000000ULL | (8 << 2) | 1);
	ASSERT_EQ(amd_get_mmconfig_range(&res), &res);
	EXPECT_EQ(res.start, 0xe0000000u);
	EXPECT_EQ(res.end, 0xefffffffu);
	host_msr_set(0xc0010058, 0xe0000000ULL | (8 << 2));
	EXPECT_EQ(amd_get_mmconfig_range(&res), nullptr);
	boot_cpu_data.x86 = 0xf;
	// Enabled again, so that only the family can explain the null result.
	host_msr_set(0xc0010058, 0xe0000000ULL | (8 << 2) | 1);
	EXPECT_EQ(amd_get_mmconfig_range(&res), nullptr);
	host_msr_remove(0xc0010058);
}

} // namespace
} // namespace amd_nb_test
