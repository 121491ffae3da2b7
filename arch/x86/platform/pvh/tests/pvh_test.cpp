/*
 * Checks how xen_prepare_pvh turns a start-info block into the boot parameters block, on a host
 * where CPUID and port output go through replaceable hooks. The fixture resets the shared globals;
 * a test then fills in pvh_start_info, makes the call and reads pvh_bootparams and the captured
 * console text. Host pointers stand in for physical addresses, because the code under test merely
 * casts one to the other. The death tests let it reach BUG and match what the dying process
 * prints.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <arch/bootparam.h>
#include <arch/e820_types.h>
#include <host/platform.h>
#include <korvu/string.h>
#include <korvu/xen/hvm_start_info.h>
#include <korvu/xen/xen.h>

namespace pvh_test {

extern "C" {
// C linkage makes these the same objects that enlighten.cpp defines, although they are declared
// inside a namespace.
extern struct hvm_start_info pvh_start_info;
extern struct boot_params pvh_bootparams;
}

namespace {

// Collects what goes to the hypervisor's debug port.
struct DebugPort : host_port_handler {
	std::string text;
	u32 in(u16, int) override { return 0; }
	void out(u16 port, u32 v, int) override
	{
		if (port == 0xe9)
			text += (char)v;
	}
};

class Pvh : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_cpuid_clear();
		host_set_port_handler(&port);
		memset(&pvh_start_info, 0, sizeof(pvh_start_info));
		// Filled with junk rather than zeros, so that tests expecting zero fields prove that
		// xen_prepare_pvh clears the block itself.
		memset(&pvh_bootparams, 0xcc, sizeof(pvh_bootparams));
		xen_pvh = false;
		xen_domain_type = XEN_NATIVE;
		pvh_start_info.magic = XEN_HVM_START_MAGIC_VALUE;
		pvh_start_info.version = 1;
	}
	void TearDown() override { host_set_port_handler(nullptr); }

	// Entry i starts at (i + 1) MiB and is 4 KiB long, RAM for even i and reserved for odd. The
	// start-info block points straight into the vector, so its address is taken after the resize,
	// and the vector must not change before the call.
	void set_memmap(size_t n)
	{
		map.resize(n);
		for (size_t i = 0; i < n; i++)
			map[i] = {0x100000 * (i + 1), 0x1000, (u32)(i % 2 ? E820_TYPE_RESERVED : E820_TYPE_RAM), 0};
		pvh_start_info.memmap_paddr = (u64)(uintptr_t)map.data();
		pvh_start_info.memmap_entries = (u32)n;
	}

	void pretend_xen()
	{
		// "XenVMMXenVMM" at the second possible base, with two more leaves.
		host_cpuid_set(0x40000100, 0, 0x40000102, 0x566e6558, 0x65584d4d, 0x4d4d566e);
	}

	DebugPort port;
	std::vector<hvm_memmap_table_entry> map;
};

TEST_F(Pvh, MemoryMapCopiedAndIsaHoleAppended)
{
	set_memmap(3);
	pvh_start_info.cmdline_paddr = 0x1234567890ULL;
	xen_prepare_pvh();

	const struct boot_params &bp = pvh_bootparams;
	ASSERT_EQ(bp.e820_entries, 4);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(bp.e820_table[i].addr, map[i].addr);
		EXPECT_EQ(bp.e820_table[i].size, map[i].size);
		EXPECT_EQ(bp.e820_table[i].type, map[i].type);
	}
	EXPECT_EQ(bp.e820_table[3].addr, 0xa0000u);
	EXPECT_EQ(bp.e820_table[3].size, 0x60000u);
	EXPECT_EQ(bp.e820_table[3].type, (u32)E820_TYPE_RESERVED);

	// Only the low halves go into the 32-bit fields; the rest was zeroed.
	EXPECT_EQ(bp.hdr.cmd_line_ptr, 0x34567890u);
	EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
	EXPECT_EQ(bp.hdr.ramdisk_image, 0u);
	EXPECT_EQ(bp.hdr.version, 0x020c);
	EXPECT_EQ(bp.hdr.type_of_loader, 0xb0);
	EXPECT_FALSE(xen_pvh);
	EXPECT_TRUE(port.text.empty());
}

TEST_F(Pvh, FirstModuleIsTheInitrd)
{
	// The second module differs in address and size, so picking the wrong one would show.
	hvm_modlist_entry mods[2] = {{0x2000000, 0x345678, 0, 0}, {0x5000000, 0x1000, 0, 0}};
	set_memmap(1);
	pvh_start_info.nr_modules = 2;
	pvh_start_info.modlist_paddr = (u64)(uintptr_t)mods;
	xen_prepare_pvh();
	EXPECT_EQ(pvh_bootparams.hdr.ramdisk_image, 0x2000000u);
	EXPECT_EQ(pvh_bootparams.hdr.ramdisk_size, 0x345678u);
}

TEST_F(Pvh, FullTableGetsNoIsaHole)
{
	set_memmap(127);
	xen_prepare_pvh();
	EXPECT_EQ(pvh_bootparams.e820_entries, 127);
	EXPECT_EQ(port.text, "Warning: Can fit ISA range into e820\n");
}

TEST_F(Pvh, OversizedMapIsCutToTheTable)
{
	set_memmap(200);
	xen_prepare_pvh();
	EXPECT_EQ(pvh_bootparams.e820_entries, 128);
	EXPECT_EQ(pvh_bootparams.e820_table[127].addr, map[127].addr);
	EXPECT_NE(port.text.find("memory map has 200 entries, using the first 128"), std::string::npos);
	EXPECT_NE(port.text.find("Can fit ISA range"), std::string::npos);
}

TEST_F(Pvh, XenGuestIsRecognised)
{
	pretend_xen();
	set_memmap(2);
	pvh_start_info.flags = 0x5;
	xen_prepare_pvh();
	EXPECT_TRUE(xen_pvh);
	EXPECT_EQ(xen_domain_type, XEN_HVM_DOMAIN);
	EXPECT_EQ(xen_start_flags, 0x5u);
	EXPECT_EQ(pvh_bootparams.hdr.type_of_loader, 0x90);
}

TEST(XenCpuidBase, NeedsSignatureAndEnoughLeaves)
{
	host_cpuid_clear();
	EXPECT_EQ(xen_cpuid_base(), 0u);
	// The signature fits, but the highest leaf 0x40000001 is below base + 2 = 0x40000002, so this
	// base is passed over.
	host_cpuid_set(0x40000000, 0, 0x40000001, 0x566e6558, 0x65584d4d, 0x4d4d566e);
	EXPECT_EQ(xen_cpuid_base(), 0u); // too few leaves
	host_cpuid_set(0x40000200, 0, 0x40000205, 0x566e6558, 0x65584d4d, 0x4d4d566e);
	EXPECT_EQ(xen_cpuid_base(), 0x40000200u);
	host_cpuid_clear();
}

using PvhDeath = Pvh;

TEST_F(PvhDeath, BadMagicIsReportedOnTheRawConsole)
{
	pvh_start_info.magic = 0x12345678;
	// The report goes out before the stop.
	struct EchoPort : DebugPort {
		void out(u16 port, u32 v, int s) override
		{
			if (port == 0xe9)
				fputc((int)v, stderr);
		}
	} echo;
	// EXPECT_DEATH matches the stderr of a child process; text gathered in a string would be lost
	// with that child.
	host_set_port_handler(&echo);
	EXPECT_DEATH(xen_prepare_pvh(), "Error: Unexpected magic value \\(0x12345678\\).*kernel BUG");
}

TEST_F(PvhDeath, NoMemoryMapWithoutXenStops)
{
	// Version 0 rules out the start-info map, and with no Xen signature set, the last branch is
	// BUG.
	pvh_start_info.version = 0;
	EXPECT_DEATH(xen_prepare_pvh(), "kernel BUG at arch/x86/platform/pvh/enlighten.cpp");
}

} // namespace

} // namespace pvh_test
