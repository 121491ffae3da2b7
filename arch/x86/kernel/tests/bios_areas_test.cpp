// The legacy BIOS areas over a simulated first megabyte: the EBDA
// reservation, option-ROM probing, the option ROM of a PCI device, and the
// trimming of allocation windows. Probing changes the ROM records for
// good, as at start-up: each test runs in its own process.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <arch/bios_ebda.h>
#include <arch/page.h>
#include <arch/x86_init.h>
#include <korvu/ioport.h>
#include <korvu/memblock.h>

namespace bios_areas_test {

namespace {

/* The first megabyte, reached through the direct map. */
struct LowMemory : ::testing::Test {
	std::vector<u8> mem = std::vector<u8>(0x100000, 0);
	unsigned long saved_offset;

	void SetUp() override
	{
		saved_offset = page_offset_base;
		page_offset_base = (unsigned long)mem.data();
		iomem_resource.child = nullptr;
	}
	void TearDown() override
	{
		page_offset_base = saved_offset;
		iomem_resource.child = nullptr;
	}

	void put16(unsigned long addr, u16 v)
	{
		mem[addr] = (u8)v;
		mem[addr + 1] = (u8)(v >> 8);
	}

	/* A ROM of len bytes at addr with its signature and length byte; the
	 * last byte makes the sum 0 unless good is false. */
	void rom(unsigned long addr, unsigned long len, bool good = true, u8 len_byte = 0)
	{
		mem[addr] = 0x55;
		mem[addr + 1] = 0xaa;
		mem[addr + 2] = len_byte ? len_byte : (u8)(len / 512);
		seal(addr, len, good);
	}

	void seal(unsigned long addr, unsigned long len, bool good = true)
	{
		u8 sum = 0;

		mem[addr + len - 1] = 0;
		for (unsigned long i = 0; i < len; i++)
			sum += mem[addr + i];
		mem[addr + len - 1] = (u8)(-sum + (good ? 0 : 1));
	}

	bool reserved(phys_addr_t base, phys_addr_t size)
	{
		for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
			const struct memblock_region *r = &memblock.reserved.regions[i];

			if (r->base == base && r->size == size)
				return true;
		}
		return false;
	}
};

TEST_F(LowMemory, EbdaReservation)
{
	struct {
		u16 base_kb, ebda_seg;
		phys_addr_t start;
	} cases[] = {
		{0, 0, 0x9f000},        /* no base memory size: the default */
		{600, 0x9000, 0x90000}, /* the EBDA below the end of base memory */
		{639, 0x9fc0, 0x9f000}, /* 639 KiB is above the plausible end */
		{640, 0, 0x9f000},      /* above the plausible end; EBDA 0 ignored */
		{512, 0x9fc0, 0x80000}, /* an EBDA above the end of base memory */
		{600, 0x1000, 0x96000}, /* an EBDA below 128 KiB is ignored */
	};

	x86_platform.legacy.reserve_bios_regions = 1;
	for (auto &tc : cases) {
		memblock.reserved.cnt = 0;
		put16(0x413, tc.base_kb);
		put16(0x40e, tc.ebda_seg);
		reserve_bios_regions();
		EXPECT_TRUE(reserved(tc.start, 0x100000 - tc.start))
			<< tc.base_kb << " KiB, EBDA segment " << std::hex << tc.ebda_seg;
	}

	/* Only on platforms with the legacy BIOS areas. */
	memblock.reserved.cnt = 0;
	x86_platform.legacy.reserve_bios_regions = 0;
	reserve_bios_regions();
	EXPECT_EQ(memblock.reserved.cnt, 0u);
}

TEST_F(LowMemory, RomsAreFoundAndBounded)
{
	rom(0xc0000, 0x8000 - 0x800);    /* video: 30 KiB, valid */
	rom(0xc8800, 0x800);              /* an adapter */
	rom(0xc9800, 0x1000, false);      /* an adapter with a bad checksum */
	rom(0xdf800, 0x1000);             /* runs past the extension ROM */
	rom(0xe0000, 0x10000, true, 1);   /* extension: its length byte is ignored */
	probe_roms();

	struct resource *video = lookup_resource(&iomem_resource, 0xc0000);
	ASSERT_NE(video, nullptr);
	EXPECT_EQ(video->end, 0xc77ffu);
	EXPECT_EQ(video->flags, (unsigned long)(IORES_F_BUSY | IORES_F_READONLY | IORES_F_MEM));

	struct resource *adapter = lookup_resource(&iomem_resource, 0xc8800);
	ASSERT_NE(adapter, nullptr);
	EXPECT_STREQ(adapter->name, "Adapter ROM");
	EXPECT_EQ(adapter->end, 0xc8fffu);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0xc9800), nullptr);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0xdf800), nullptr);

	struct resource *ext = lookup_resource(&iomem_resource, 0xe0000);
	ASSERT_NE(ext, nullptr);
	EXPECT_EQ(ext->end, 0xeffffu);
	struct resource *sys = lookup_resource(&iomem_resource, 0xf0000);
	ASSERT_NE(sys, nullptr);
	EXPECT_STREQ(sys->name, "System ROM");
}

// A video ROM whose checksum fails keeps its default end; without an
// extension ROM adapters may reach up to the system ROM.
TEST_F(LowMemory, BadVideoChecksumKeepsTheDefaultEnd)
{
	rom(0xc0800, 0x4000, false);
	rom(0xdf800, 0x1000);
	probe_roms();

	struct resource *video = lookup_resource(&iomem_resource, 0xc0800);
	ASSERT_NE(video, nullptr);
	EXPECT_EQ(video->end, 0xc7fffu);
	EXPECT_EQ(lookup_resource(&iomem_resource, 0xe0000), nullptr);
	struct resource *adapter = lookup_resource(&iomem_resource, 0xdf800);
	ASSERT_NE(adapter, nullptr);
	EXPECT_EQ(adapter->end, 0xe07ffu);
}

TEST_F(LowMemory, OptionRomOfADevice)
{
	/* Two adapters: the second has a PCI data structure of revision 3
	 * with a device-ID list. */
	rom(0xc8000, 0x800);
	put16(0xc8000 + 0x18, 0x40);
	put16(0xc8040 + 4, 0x10de);
	put16(0xc8040 + 6, 0x0001);
	seal(0xc8000, 0x800);

	const unsigned long b = 0xc9000;
	mem[b] = 0x55;
	mem[b + 1] = 0xaa;
	mem[b + 2] = 4;
	put16(b + 0x18, 0x40);
	put16(b + 0x40 + 4, 0x8086);
	put16(b + 0x40 + 6, 0x1234);
	put16(b + 0x40 + 8, 0x20);
	put16(b + 0x40 + 12, 3);
	put16(b + 0x60, 0x5678);
	put16(b + 0x62, 0);
	seal(b, 0x800);
	probe_roms();

	struct resource *first = lookup_resource(&iomem_resource, 0xc8000);
	struct resource *second = lookup_resource(&iomem_resource, b);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);

	EXPECT_EQ(find_oprom(0x10de, 0x0001, nullptr), first);
	EXPECT_EQ(find_oprom(0x8086, 0x1234, nullptr), second);
	EXPECT_EQ(find_oprom(0x8086, 0x5678, nullptr), second); /* from the list */
	EXPECT_EQ(find_oprom(0x8086, 0x9999, nullptr), nullptr);
	/* The driver's table names the ROM's IDs. */
	const struct oprom_id ids[] = {{0x8086, 0x5678}, {0, 0}};
	EXPECT_EQ(find_oprom(0x1af4, 0x1000, ids), second);

	/* Revision 2 ignores the list. */
	put16(b + 0x40 + 12, 2);
	EXPECT_EQ(find_oprom(0x8086, 0x5678, nullptr), nullptr);
}

TEST(ArchReservations, WindowsAvoidTheBiosRomArea)
{
	struct {
		resource_size_t start, end;
		unsigned long flags;
		resource_size_t want_start, want_end;
	} cases[] = {
		{0xfe000000, 0xffffffff, IORES_F_MEM, 0xfe000000, 0xffdfffff},
		{0xff000000, 0x10fffffffULL, IORES_F_MEM, 0x100000000ULL, 0x10fffffffULL},
		{0xffd00000, 0x1000fffffULL, IORES_F_MEM, 0x100000000ULL, 0x1000fffffULL},
		{0x80000000, 0xbfffffff, IORES_F_MEM, 0x80000000, 0xbfffffff},
		{0xfe000000, 0xffffffff, IORES_F_IO, 0xfe000000, 0xffffffff},
	};

	for (auto &tc : cases) {
		struct resource r = {};

		r.start = tc.start;
		r.end = tc.end;
		r.flags = tc.flags;
		arch_remove_reservations(&r);
		EXPECT_EQ(r.start, tc.want_start) << std::hex << tc.start;
		EXPECT_EQ(r.end, tc.want_end) << std::hex << tc.start;
	}
}

} // namespace

} // namespace bios_areas_test
