/*
 * Edits the boot-time range allocator's global memblock and compares the result with ranges worked
 * out by hand. A typical test registers memory with memblock_add, then reserves, marks, allocates
 * or trims. It reads the records back through regions(), and some tests check the byte count with
 * total(). Because memblock is global, each test depends on the simulated machine its fixture
 * builds, and registration must come before any allocation.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <host/log_capture.h>
#include <host/sim_memory.h>

#include <arch/page.h>
#include <korvu/memblock.h>

namespace memblock_test {

namespace {

constexpr u64 K = 1024, M = 1024 * K;

using Ranges = std::vector<std::pair<u64, u64>>;

// Turns base and size into half-open start and end pairs. It stops at cnt, so an emptied list
// yields no pairs even though its first record can still be read.
Ranges regions(const struct memblock_type &type)
{
	Ranges out;

	for (unsigned long i = 0; i < type.cnt; i++)
		out.push_back({type.regions[i].base, type.regions[i].base + type.regions[i].size});
	return out;
}

// Equals total_size only while the ranges do not overlap, which holds for merged lists.
u64 total(const Ranges &r)
{
	u64 sum = 0;

	for (auto &[s, e] : r)
		sum += e - s;
	return sum;
}

// A fresh, empty memblock over a 64 MiB simulated machine.
class Memblock : public testing::Test {
protected:
	SimulatedMemory mem{{{0, 64 * M}}};
};

// One row: adds is applied in the order written, while want is sorted by address as the list keeps
// it.
struct AddCase {
	const char *name;
	Ranges adds;
	Ranges want;
};

TEST_F(Memblock, AddingSortsMergesAndAbsorbsOverlaps)
{
	// In the bridging row, 0x1800-0x4800 overlaps both earlier ranges and fills the gap
	// 0x2000-0x4000, so three adds leave one record.
	static const AddCase cases[] = {
		{"overlap", {{0x1000, 0x3000}, {0x2000, 0x5000}}, {{0x1000, 0x5000}}},
		{"touching", {{0x1000, 0x2000}, {0x2000, 0x3000}}, {{0x1000, 0x3000}}},
		{"contained", {{0x1000, 0x9000}, {0x2000, 0x3000}}, {{0x1000, 0x9000}}},
		{"out of order", {{0x8000, 0x9000}, {0x1000, 0x2000}, {0x4000, 0x5000}},
		 {{0x1000, 0x2000}, {0x4000, 0x5000}, {0x8000, 0x9000}}},
		{"bridging", {{0x1000, 0x2000}, {0x4000, 0x5000}, {0x1800, 0x4800}}, {{0x1000, 0x5000}}},
	};

	for (const AddCase &c : cases) {
		// A new machine per case, since ranges left from the previous case would merge into this
		// one.
		SimulatedMemory fresh{{{0, 64 * M}}};

		for (auto &[s, e] : c.adds)
			ASSERT_EQ(memblock_add(s, e - s), 0) << c.name;
		EXPECT_EQ(regions(memblock.memory), c.want) << c.name;
		EXPECT_EQ(memblock.memory.total_size, total(c.want)) << c.name;
	}
}

TEST_F(Memblock, RemovingCutsRecordsAndEmptiesTheList)
{
	memblock_add(0x10000, 0x10000);
	// Cuts 0x14000-0x18000 out of the middle, so one record becomes two and 0x10000 - 0x4000 =
	// 0xc000 bytes remain.
	ASSERT_EQ(memblock_remove(0x14000, 0x4000), 0);
	EXPECT_EQ(regions(memblock.memory), (Ranges{{0x10000, 0x14000}, {0x18000, 0x20000}}));
	EXPECT_EQ(memblock.memory.total_size, 0xc000u);

	memblock_remove(0, 0x100000);
	EXPECT_EQ(memblock.memory.cnt, 0u);
	EXPECT_EQ(memblock.memory.total_size, 0u);
	// With cnt at 0 the first record still exists and must be reset: size 0, and MAX_NUMNODES for
	// no node.
	EXPECT_EQ(memblock.memory.regions[0].size, 0u);
	EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);

	// The empty list takes the next range into its first record.
	memblock_add(0x3000, 0x1000);
	EXPECT_EQ(regions(memblock.memory), (Ranges{{0x3000, 0x4000}}));
}

TEST_F(Memblock, FlagsAndNodesSplitAndMergeBack)
{
	memblock_add(0, 16 * M);
	// Splits the record into 0-4, 4-6 and 6-16 MiB, so index 1 is the marked one. The range stays
	// memory but no longer counts as mapped.
	memblock_mark_nomap(4 * M, 2 * M);
	ASSERT_EQ(memblock.memory.cnt, 3u);
	EXPECT_EQ(memblock.memory.regions[1].flags, MEMBLOCK_NOMAP);
	EXPECT_FALSE(memblock_is_map_memory(5 * M));
	EXPECT_TRUE(memblock_is_memory(5 * M));

	// With equal flags again, the three neighbours merge into one.
	memblock_clear_nomap(4 * M, 2 * M);
	EXPECT_EQ(regions(memblock.memory), (Ranges{{0, 16 * M}}));

	memblock_set_node(8 * M, 8 * M, &memblock.memory, 1);
	ASSERT_EQ(memblock.memory.cnt, 2u);
	EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
	EXPECT_EQ(memblock.memory.regions[1].nid, 1);

	unsigned long start_pfn, end_pfn;
	// Frame numbers are addresses shifted right by 12: 9 MiB is frame 2304, inside the record that
	// starts at frame 2048. 17 MiB lies past the end of memory.
	EXPECT_EQ(memblock_search_pfn_nid((9 * M) >> 12, &start_pfn, &end_pfn), 1);
	EXPECT_EQ(start_pfn, (8 * M) >> 12);
	EXPECT_EQ(memblock_search_pfn_nid((17 * M) >> 12, &start_pfn, &end_pfn), NUMA_NO_NODE);

	// Mirroring means nothing without "kernelcore=mirror".
	memblock_mark_mirror(0, M);
	EXPECT_EQ(memblock.memory.regions[0].flags, MEMBLOCK_NONE);
	EXPECT_FALSE(memblock_has_mirror());
}

TEST_F(Memblock, SizesAreCutAtTheTopOfTheAddressSpace)
{
	// The base is 0x1fff below the highest address, so a size of 0x10000 would wrap. It is cut to
	// 0x1fff.
	memblock_add(~0ULL - 0x1fff, 0x10000);
	ASSERT_EQ(memblock.memory.cnt, 1u);
	EXPECT_EQ(memblock.memory.regions[0].base + memblock.memory.regions[0].size, ~0ULL);
}

TEST_F(Memblock, FreeRangesIterateBothWays)
{
	phys_addr_t start, end;
	Ranges fwd, rev;
	u64 i;

	memblock_add(0, 16 * M);
	memblock_reserve(1 * M, 1 * M);
	memblock_reserve(4 * M, 1 * M);

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		fwd.push_back({start, end});
	// The reverse walk yields the highest range first; inserting at the front lets both walks
	// share one expected list.
	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		rev.insert(rev.begin(), {start, end});

	const Ranges want = {{0, 1 * M}, {2 * M, 4 * M}, {5 * M, 16 * M}};
	EXPECT_EQ(fwd, want);
	EXPECT_EQ(rev, want);
}

TEST_F(Memblock, PlacementHonoursDirectionLimitsAlignmentAndTheFirstPage)
{
	memblock_add(0, 32 * M);
	memblock_reserve(30 * M, 2 * M);
	memblock_set_current_limit(31 * M);

	// Top-down: the highest fitting aligned address below the limit.
	phys_addr_t a = memblock_phys_alloc(0x3000, 0x10000);
	// The 31 MiB limit falls inside the reservation, so the real ceiling is 30 MiB. Rounding 30
	// MiB - 0x3000 down to 0x10000 gives this address.
	EXPECT_EQ(a, 30 * M - 0x10000);
	EXPECT_TRUE(memblock_is_region_reserved(a, 0x3000));

	// An explicit window.
	phys_addr_t b = memblock_phys_alloc_range(0x1000, 0x1000, 8 * M, 9 * M);
	EXPECT_EQ(b, 9 * M - 0x1000);

	// Bottom-up: the lowest, and never the first page.
	memblock_set_bottom_up(true);
	phys_addr_t c = memblock_phys_alloc(0x1000, 0x1000);
	// Page 0 is free here, but a result of 0 means failure, so the search starts at the second
	// page.
	EXPECT_EQ(c, 0x1000u);
	phys_addr_t d = memblock_phys_alloc_range(0x2000, 0x2000, 3 * M + 1, 0);
	// The start 3 MiB + 1 is rounded up to the next multiple of 0x2000.
	EXPECT_EQ(d, 3 * M + 0x2000);
	memblock_set_bottom_up(false);

	// Nothing fits: 0, and nothing reserved.
	phys_addr_t before = memblock_reserved_size();
	EXPECT_EQ(memblock_phys_alloc_range(2 * M, 0x1000, 8 * M, 9 * M), 0u);
	EXPECT_EQ(memblock_reserved_size(), before);
}

TEST_F(Memblock, VirtualAllocationsZeroRetryFromZeroAndFixNoAlignment)
{
	memblock_add(0, 8 * M);
	// The pattern makes the zero check below meaningful, as the bytes must have been cleared by
	// the allocation.
	memset(mem.phys(0), 0xaa, 8 * M);

	auto *p = (unsigned char *)memblock_alloc(100, 8);
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(p[i], 0);

	// A goal above all free memory falls back to anywhere.
	void *q = memblock_alloc_try_nid(0x1000, 0x1000, 16 * M, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	ASSERT_NE(q, nullptr);
	EXPECT_LT(__pa(q), 8 * M);

	// No alignment: cache-line alignment (and a stack dump).
	phys_addr_t r = memblock_phys_alloc(10, 0);
	EXPECT_NE(r, 0u);
	EXPECT_EQ(r % 64, 0u);
}

TEST_F(Memblock, NodePreferenceFallsBackUnlessExact)
{
	memblock_add(0, 8 * M);
	memblock_set_node(0, 4 * M, &memblock.memory, 0);
	memblock_set_node(4 * M, 4 * M, &memblock.memory, 1);

	// Node 0 owns the lower half, so a top-down search that ignored the node would land above 4
	// MiB.
	phys_addr_t on0 = memblock_alloc_range_nid(0x1000, 0x1000, 0, 0, 0, true);
	EXPECT_LT(on0, 4 * M);
	// Node 3 has no memory: the exact request fails, the other falls back.
	EXPECT_EQ(memblock_alloc_range_nid(0x1000, 0x1000, 0, 0, 3, true), 0u);
	EXPECT_NE(memblock_alloc_range_nid(0x1000, 0x1000, 0, 0, 3, false), 0u);
}

TEST_F(Memblock, ArraysGrowOnlyOnceAllowed)
{
	// 128 ranges fit the static array.
	memblock_add(16 * M, 16 * M);
	// The gaps between these ranges prevent merging. With the 16 MiB record they make 128, so the
	// next add needs a larger array.
	for (int i = 0; i < 127; i++)
		ASSERT_EQ(memblock_add(i * 0x10000, 0x1000), 0);
	EXPECT_EQ(memblock.memory.cnt, 128u);
	// The death test runs the add in a child process, so this list keeps its 128 records and the
	// same add can be repeated below.
	EXPECT_DEATH(memblock_add(200 * 0x10000, 0x1000), "memblock: cannot resize memory array");

	// Once allowed, the array doubles into boot memory, which is reserved.
	memblock_allow_resize();
	phys_addr_t reserved = memblock_reserved_size();
	ASSERT_EQ(memblock_add(200 * 0x10000, 0x1000), 0);
	EXPECT_EQ(memblock.memory.max, 256u);
	EXPECT_EQ(memblock.memory.cnt, 129u);
	EXPECT_EQ(memblock_reserved_size(), reserved + PAGE_ALIGN(256 * sizeof(struct memblock_region)));
	EXPECT_TRUE(memblock_is_reserved(__pa(memblock.memory.regions)));
}

TEST_F(Memblock, MemoryLimitsCapAndTrim)
{
	memblock_add(0, 4 * M);
	memblock_add(8 * M, 4 * M);
	memblock_reserve(10 * M, 1 * M);

	// More than all memory: nothing changes.
	memblock_enforce_memory_limit(64 * M);
	EXPECT_EQ(memblock_phys_mem_size(), 8 * M);

	// 6 MiB: 4 from the first record, 2 from the second; reservations
	// above the cut go too.
	memblock_enforce_memory_limit(6 * M);
	EXPECT_EQ(regions(memblock.memory), (Ranges{{0, 4 * M}, {8 * M, 10 * M}}));
	// The reservation starts exactly at the 10 MiB cut, so it disappears whole.
	EXPECT_EQ(memblock.reserved.cnt, 0u);

	// Capping keeps no-map records outside the range.
	memblock_mark_nomap(0, M);
	// Keeps 2-10 MiB. Of the memory below that, 0-1 MiB survives as no-map and 1-2 MiB is dropped.
	memblock_cap_memory_range(2 * M, 8 * M);
	EXPECT_EQ(regions(memblock.memory), (Ranges{{0, M}, {2 * M, 4 * M}, {8 * M, 10 * M}}));

	memblock_add(32 * M + 0x800, 0x3000);
	memblock_add(40 * M + 0x800, 0x800);
	// Starts round up and ends round down. The first range shrinks to 32 MiB + 0x1000 up to +
	// 0x3000; the second becomes empty and is removed.
	memblock_trim_memory(0x1000);
	Ranges after = regions(memblock.memory);
	EXPECT_EQ(after.back(), (std::pair<u64, u64>{32 * M + 0x1000, 32 * M + 0x3000}));
	EXPECT_EQ(memblock.memory.total_size, total(after));
}

TEST_F(Memblock, NumaCoverageCountsMemoryWithoutANode)
{
	memblock_add(0, 8 * M);
	memblock_set_node(0, 6 * M, &memblock.memory, 0);

	LogCapture log;
	// 6-8 MiB has no node. Exactly 2 MiB uncovered still passes a 2 MiB threshold, while a 1 MiB
	// threshold fails.
	EXPECT_TRUE(memblock_validate_numa_coverage(2 * M));
	EXPECT_FALSE(memblock_validate_numa_coverage(M));
	EXPECT_NE(log.text().find("NUMA: no nodes coverage for 2MB of 8MB RAM\n"), std::string::npos);
}

} // namespace

} // namespace memblock_test
