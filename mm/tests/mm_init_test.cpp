#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/sim_memory.h>

#include <arch/pgtable.h>
#include <korvu/gfp.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/numa_memblks.h>
#include <korvu/vmstat.h>

#include "../internal.h"

namespace mm_init_test {

extern "C" {
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long required_movablecore;
extern unsigned int page_size_mask;
int numa_init(int (*init_func)(void));
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages, void *altmap, void *pgmap);
void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, void *altmap, void *pgmap);
}

namespace {

constexpr u64 M = 1024 * 1024, G = 1024 * M;

struct zone *zone_of(int nid, enum zone_type t) { return &NODE_DATA(nid)->node_zones[t]; }

unsigned long listed_free(struct zone *z)
{
	unsigned long n = 0;

	for (int o = 0; o < BUDDY_ORDERS; o++)
		for (int t = 0; t < MIGRATE_TYPES; t++)
			n += list_count_nodes(&z->free_area[o].free_list[t]) << o;
	return n;
}

unsigned long all_listed_free()
{
	struct zone *z;
	unsigned long n = 0;

	for_each_populated_zone(z)
		n += listed_free(z);
	return n;
}

TEST(MmInit, BootLogsZonesAndAMemoryLineThatMatchesTheFreeLists)
{
	SimulatedMemory mem{{{0x1000, 0x9f000}, {M, 2 * G}}, {{16 * M, 20 * M}}};
	LogCapture log;

	mem.boot();
	const std::string &t = log.text();

	EXPECT_NE(t.find("Zone ranges:\n"), std::string::npos);
	EXPECT_NE(t.find("  DMA      [mem 0x0000000000001000-0x0000000000ffffff]\n"), std::string::npos);
	EXPECT_NE(t.find("  DMA32    [mem 0x0000000001000000-0x000000007fffffff]\n"), std::string::npos);
	EXPECT_NE(t.find("  Normal   empty\n"), std::string::npos);
	EXPECT_EQ(t.find("Movable "), t.find("Movable zone start for each node\n"));
	EXPECT_NE(t.find("  node   0: [mem 0x0000000000100000-0x000000007fffffff]\n"), std::string::npos);
	EXPECT_NE(t.find("Initmem setup node 0 [mem 0x0000000000001000-0x000000007fffffff]\n"), std::string::npos);
	EXPECT_NE(t.find("Fallback order for Node 0: 0 \n"), std::string::npos);
	EXPECT_NE(t.find("Built 1 zonelists, mobility grouping on.  Total pages: "), std::string::npos);
	EXPECT_NE(t.find("Policy zone: DMA32\n"), std::string::npos);
	EXPECT_NE(t.find("mem auto-init: stack:all(zero), heap alloc:on, heap free:off\n"), std::string::npos);
	// 2 GiB: the highest zone was initialised in part and finished late.
	EXPECT_NE(t.find("node 0 deferred pages initialised in "), std::string::npos);

	// Nothing was allocated between the line and now: the free lists hold
	// exactly what it says.
	size_t at = t.find("Memory: ");
	ASSERT_NE(at, std::string::npos);
	unsigned long avail, total;
	ASSERT_EQ(sscanf(t.c_str() + at, "Memory: %luK/%luK available", &avail, &total), 2);
	EXPECT_EQ(avail, all_listed_free() * 4);
	EXPECT_EQ(total, NODE_DATA(0)->node_present_pages * 4);
	EXPECT_NE(t.find("K cma-reserved)\n", at), std::string::npos);

	// Everything was initialised and freed: every record is in its zone.
	EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, ULONG_MAX);
	EXPECT_TRUE(zone_of(0, ZONE_DMA32)->contiguous);
	EXPECT_EQ(totalram_pages(), zone_managed_pages(zone_of(0, ZONE_DMA)) +
					    zone_managed_pages(zone_of(0, ZONE_DMA32)));
}

TEST(MmInit, OnlyAboutOneSectionOfTheHighestZoneIsInitialisedAtBoot)
{
	SimulatedMemory mem{{{M, 1 * G}}};

	mem.boot_zones();
	// The highest zone starts at frame 4096: the first section boundary
	// after 32768 records is 65536.
	EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, 65536u);
	struct page *last = pfn_to_page(65535), *first_deferred = pfn_to_page(65536);
	EXPECT_EQ(page_ref_count(last), 1);
	EXPECT_EQ(last->page_type, PAGE_TYPE_NONE);
	EXPECT_EQ(page_zonenum(last), ZONE_DMA32);
	EXPECT_EQ(first_deferred->flags, 0u);
	EXPECT_EQ(page_ref_count(first_deferred), 0);

	mem.boot_core();
	EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, ULONG_MAX);
	EXPECT_EQ(page_zonenum(first_deferred), ZONE_DMA32);
	EXPECT_EQ(totalram_pages(), all_listed_free());
}

TEST(MmInit, DeferredZonesGrowOnDemandBySections)
{
	SimulatedMemory mem{{{M, 1 * G}}};

	mem.boot_zones();
	mm_core_init();
	struct zone *z = zone_of(0, ZONE_DMA32);
	unsigned long free0 = listed_free(z);

	// Growth initialises whole sections, at least what the order needs.
	EXPECT_TRUE(deferred_grow_zone(z, 0));
	EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, 65536u + PAGES_PER_SECTION);
	EXPECT_EQ(listed_free(z), free0 + PAGES_PER_SECTION);
	// Only the last zone of a node grows.
	EXPECT_FALSE(deferred_grow_zone(zone_of(0, ZONE_DMA), 0));

	setup_per_cpu_pageset();
	page_alloc_init_late();
	EXPECT_EQ(NODE_DATA(0)->first_deferred_pfn, ULONG_MAX);
	EXPECT_EQ(totalram_pages(), all_listed_free());
	EXPECT_FALSE(deferred_grow_zone(z, 0));
}

TEST(MmInit, BootMemoryIsReleasedInNaturallyAlignedBlocks)
{
	// Free DMA memory: frames [5, 7) and [16, 4096). Boot allocations go
	// to the top of the higher range.
	SimulatedMemory mem{{{0x5000, 0x7000}, {0x10000, 16 * M}, {32 * M, 96 * M}}};

	mem.boot();
	drain_all_pages(nullptr);
	struct zone *dma = zone_of(0, ZONE_DMA);
	std::vector<unsigned long> want = {2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 3};
	for (int o = 0; o < BUDDY_ORDERS; o++)
		EXPECT_EQ(dma->free_area[o].nr_free, want[o]) << "order " << o;
	EXPECT_TRUE(PageBuddy(pfn_to_page(16)));
	EXPECT_EQ(buddy_order(pfn_to_page(16)), 4u);
	EXPECT_EQ(buddy_order(pfn_to_page(3072)), 10u);
	// Frames outside memory are reserved records.
	EXPECT_TRUE(PageReserved(pfn_to_page(8)));
}

TEST(MmInit, MovableCoreMakesAMovableZoneAtTheTopOfTheNode)
{
	SimulatedMemory mem{{{M, 512 * M}}};
	LogCapture log;

	required_movablecore = (128 * M) >> PAGE_SHIFT;
	mem.boot();
	unsigned long start = zone_movable_pfn[0];
	EXPECT_NE(start, 0u);
	EXPECT_EQ(start % MAX_ORDER_NR_PAGES, 0u);
	EXPECT_LE(start, (384 * M) >> PAGE_SHIFT);
	char line[64];
	snprintf(line, sizeof(line), "  Node 0: %#018llx\n", (unsigned long long)start << PAGE_SHIFT);
	EXPECT_NE(log.text().find(line), std::string::npos);

	struct zone *movable = zone_of(0, ZONE_MOVABLE);
	EXPECT_EQ(movable->zone_start_pfn, start);
	EXPECT_EQ(zone_end_pfn(movable), (512 * M) >> PAGE_SHIFT);
	EXPECT_EQ(zone_end_pfn(zone_of(0, ZONE_DMA32)), start);

	// Only requests that may use it get movable memory.
	struct page *p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_zonenum(p), ZONE_MOVABLE);
	__free_page(p);
	p = alloc_pages(GFP_KERNEL, 0);
	EXPECT_NE(page_zonenum(p), ZONE_MOVABLE);
	__free_page(p);
	// Its minimum watermark is clamped, the others are not.
	EXPECT_GE(movable->_watermark[WMARK_MIN], 32u);
	EXPECT_LE(movable->_watermark[WMARK_MIN], 128u);
}

// Three nodes of 64 MiB at the same distance from each other.
int three_nodes(void)
{
	for (int nid = 0; nid < 3; nid++) {
		node_set(nid, numa_nodes_parsed);
		numa_add_memblk(nid, nid * 64 * M + (nid ? 0 : M), (nid + 1) * 64 * M);
	}
	return 0;
}

TEST(MmInit, NodesFallBackByDistanceSpreadingTheLoad)
{
	SimulatedMemory mem{{{M, 192 * M}}};
	LogCapture log;

	mem.boot(three_nodes);
	EXPECT_EQ(num_online_nodes(), 3);
	EXPECT_NE(log.text().find("Fallback order for Node 0: 0 1 2 \n"), std::string::npos);
	EXPECT_NE(log.text().find("Fallback order for Node 1: 1 2 0 \n"), std::string::npos);
	EXPECT_NE(log.text().find("Fallback order for Node 2: 2 0 1 \n"), std::string::npos);
	EXPECT_NE(log.text().find("Built 3 zonelists"), std::string::npos);

	// Node 1's lists: its own zone first, then the other nodes'; the
	// no-fallback list holds only its own.
	struct zonelist *fallback = &NODE_DATA(1)->node_zonelists[ZONELIST_FALLBACK];
	EXPECT_EQ(fallback->_zonerefs[0].zone, zone_of(1, ZONE_DMA32));
	EXPECT_EQ(fallback->_zonerefs[1].zone, zone_of(2, ZONE_DMA32));
	struct zonelist *own = &NODE_DATA(1)->node_zonelists[ZONELIST_NOFALLBACK];
	EXPECT_EQ(own->_zonerefs[0].zone, zone_of(1, ZONE_DMA32));
	EXPECT_EQ(own->_zonerefs[1].zone, nullptr);

	// Node 0: DMA32 before DMA.
	fallback = &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];
	EXPECT_EQ(fallback->_zonerefs[0].zone, zone_of(0, ZONE_DMA32));
	EXPECT_EQ(fallback->_zonerefs[1].zone, zone_of(0, ZONE_DMA));

	// A request for node 2 only gets node 2's memory.
	struct page *p = __alloc_pages(GFP_KERNEL | __GFP_THISNODE, 0, 2, nullptr);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_nid(p), 2);
	__free_page(p);
	EXPECT_EQ(early_pfn_to_nid((100 * M) >> PAGE_SHIFT), 1);
	EXPECT_EQ(memory_add_physaddr_to_nid(150 * M), 2);
}

TEST(MmInit, NumaBlocksJoinAcrossHolesOnlyWithoutOtherNodes)
{
	SimulatedMemory mem{{{M, 64 * M}, {128 * M, 192 * M}}};
	mem.setup_memblock();
	LogCapture log;

	struct numa_meminfo mi = {};
	numa_add_memblk_to(0, M, 64 * M, &mi);
	numa_add_memblk_to(0, 128 * M, 192 * M, &mi);
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	ASSERT_EQ(mi.nr_blks, 1);
	EXPECT_EQ(mi.blk[0].start, M);
	EXPECT_EQ(mi.blk[0].end, 192 * M);
	EXPECT_NE(log.text().find("NUMA: Node 0 [mem 0x00100000-0x03ffffff] + [mem 0x08000000-0x0bffffff] -> "
				  "[mem 0x00100000-0x0bffffff]\n"),
		  std::string::npos);

	// Another node's memory in the hole keeps them apart.
	mi = {};
	numa_add_memblk_to(0, M, 32 * M, &mi);
	numa_add_memblk_to(1, 32 * M, 64 * M, &mi);
	numa_add_memblk_to(0, 128 * M, 192 * M, &mi);
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	EXPECT_EQ(mi.nr_blks, 3);

	// Overlaps of different nodes are refused.
	mi = {};
	numa_add_memblk_to(0, M, 40 * M, &mi);
	numa_add_memblk_to(1, 32 * M, 64 * M, &mi);
	EXPECT_EQ(numa_cleanup_meminfo(&mi), -EINVAL);

	// Blocks without memory are kept aside and still found.
	memset(&numa_reserved_meminfo, 0, sizeof(numa_reserved_meminfo));
	mi = {};
	numa_add_memblk_to(3, 256 * M, 320 * M, &mi);
	numa_add_memblk_to(0, M, 64 * M, &mi);
	ASSERT_EQ(numa_cleanup_meminfo(&mi), 0);
	EXPECT_EQ(mi.nr_blks, 1);
	EXPECT_EQ(phys_to_target_node(300 * M), 3);

	// Distances without a table are the defaults; bad entries are
	// refused.
	EXPECT_EQ(__node_distance(5, 5), LOCAL_DISTANCE);
	EXPECT_EQ(__node_distance(0, 7), REMOTE_DISTANCE);
	node_set(1, numa_nodes_parsed);
	numa_set_distance(0, 1, 300);
	numa_set_distance(1, 1, 11);
	numa_set_distance(0, 1, 30);
	EXPECT_EQ(__node_distance(0, 1), 30);
	EXPECT_EQ(__node_distance(1, 1), LOCAL_DISTANCE);
	EXPECT_NE(log.text().find("Warning: invalid distance parameter, from=0 to=1 distance=300\n"),
		  std::string::npos);
}

TEST(MmInit, SectionsTrackSubsectionsOfMemory)
{
	SimulatedMemory mem{{{M, 16 * M}, {4 * G, 4 * G + 3 * M}}};

	mem.boot_zones();
	struct mem_section *ms = __nr_to_section(32);
	ASSERT_NE(ms, nullptr);
	EXPECT_TRUE(present_section(ms));
	EXPECT_TRUE(valid_section(ms));
	EXPECT_TRUE(early_section(ms));
	EXPECT_EQ(ms->usage->subsection_map[0], 3u);
	EXPECT_FALSE(present_section_nr(31));
	EXPECT_EQ(next_present_section_nr(0), 32u);
	// A boot section's records are valid throughout.
	EXPECT_TRUE(pfn_valid((4 * G + 100 * M) >> PAGE_SHIFT));
	EXPECT_FALSE(pfn_valid((3 * G) >> PAGE_SHIFT));

	// Hot-added subsections of an absent section: valid one by one, once
	// only, and the section goes when its last one does.
	unsigned long pfn = (128 * M) >> PAGE_SHIFT;
	EXPECT_EQ(sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	EXPECT_TRUE(pfn_valid(pfn));
	EXPECT_FALSE(pfn_valid(pfn + PAGES_PER_SUBSECTION));
	EXPECT_EQ(sparse_add_section(0, pfn, PAGES_PER_SUBSECTION, nullptr, nullptr), -EEXIST);
	EXPECT_EQ(sparse_add_section(0, pfn + PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	sparse_remove_section(pfn, PAGES_PER_SUBSECTION, nullptr, nullptr);
	EXPECT_FALSE(pfn_valid(pfn));
	EXPECT_TRUE(pfn_valid(pfn + PAGES_PER_SUBSECTION));
	sparse_remove_section(pfn + PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, nullptr, nullptr);
	EXPECT_EQ(__pfn_to_section(pfn)->section_mem_map, 0u);
}

TEST(MmInit, CountersFoldPastTheirThresholdWithOverstep)
{
	SimulatedMemory mem{{{M, 64 * M}}};

	mem.boot();
	struct zone *z = zone_of(0, ZONE_DMA32);
	struct per_cpu_zonestat *pz = this_cpu_ptr(z->per_cpu_zonestats);
	enum zone_stat_item item = NR_ZONE_ACTIVE_ANON;

	pz->stat_threshold = 10;
	for (int i = 0; i < 10; i++)
		__inc_zone_state(z, item);
	EXPECT_EQ(atomic_long_read(&z->vm_stat[item]), 0);
	EXPECT_EQ(pz->vm_stat_diff[item], 10);
	__inc_zone_state(z, item);
	EXPECT_EQ(atomic_long_read(&z->vm_stat[item]), 16);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[item]), 16);
	EXPECT_EQ(pz->vm_stat_diff[item], -5);
	for (int i = 0; i < 6; i++)
		__dec_zone_state(z, item);
	EXPECT_EQ(atomic_long_read(&z->vm_stat[item]), 0);
	EXPECT_EQ(pz->vm_stat_diff[item], 5);

	// A change larger than the threshold folds whole; so do the
	// interrupt-safe forms.
	mod_zone_page_state(z, item, 20);
	EXPECT_EQ(atomic_long_read(&z->vm_stat[item]), 25);
	EXPECT_EQ(pz->vm_stat_diff[item], 0);

	// Byte counts move by pages.
	struct pglist_data *pgdat = NODE_DATA(0);
	this_cpu_ptr(pgdat->per_cpu_nodestats)->stat_threshold = 0;
	mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, 2 * PAGE_SIZE);
	EXPECT_EQ(node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B), 2u);

	// Thresholds grow with zone size and processors.
	struct zone fake = {};
	atomic_long_set(&fake.managed_pages, (100 * M) >> PAGE_SHIFT);
	EXPECT_EQ(calculate_normal_threshold(&fake), 2);
	atomic_long_set(&fake.managed_pages, (4 * G) >> PAGE_SHIFT);
	EXPECT_EQ(calculate_normal_threshold(&fake), 14);

	// Folding puts every differential into the totals.
	refresh_cpu_vm_stats(false);
	EXPECT_EQ(zone_page_state(z, NR_FREE_PAGES), listed_free(z));
}

struct SplitCase {
	unsigned long start, end;
	unsigned int mask;
	std::vector<HostMapping> want;
};

TEST(DirectMapping, RequestsSplitIntoPiecesOfOnePageSize)
{
	SimulatedMemory mem{{{M, 64 * M}}};
	const unsigned int m2 = 1U << PG_LEVEL_2M, m1g = 1U << PG_LEVEL_1G;
	static const SplitCase cases[] = {
		{0x1000, 0x40201000, m2 | m1g,
		 {{0x1000, 0x200000, 0}, {0x200000, 0x40200000, m2}, {0x40200000, 0x40201000, 0}}},
		{0, 0x80000000, m2 | m1g, {{0, 0x80000000, m2 | m1g}}},
		{0x100000, 0x40000000, 0, {{0x100000, 0x40000000, 0}}},
		{0x100000, 0x600000, m2, {{0x100000, 0x200000, 0}, {0x200000, 0x600000, m2}}},
	};

	after_bootmem = 1;
	for (const SplitCase &c : cases) {
		page_size_mask = c.mask;
		host_clear_mapping_calls();
		unsigned long end = init_memory_mapping(c.start, c.end, PAGE_KERNEL);
		EXPECT_EQ(end, c.end >> PAGE_SHIFT);
		const std::vector<HostMapping> &got = host_mapping_calls();
		ASSERT_EQ(got.size(), c.want.size()) << std::hex << c.start;
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].start, c.want[i].start) << std::hex << c.start << " piece " << i;
			EXPECT_EQ(got[i].end, c.want[i].end) << std::hex << c.start << " piece " << i;
			EXPECT_EQ(got[i].page_size_mask, c.want[i].page_size_mask) << std::hex << c.start;
		}
	}

	// Less than a page: nothing mapped, nothing recorded.
	host_clear_mapping_calls();
	EXPECT_EQ(init_memory_mapping(0x80000000, 0x80000800, PAGE_KERNEL), 0u);
	EXPECT_TRUE(host_mapping_calls().empty());

	// The mapped frames are recorded merged; separate ranges stay apart.
	EXPECT_TRUE(pfn_range_is_mapped(0, 0x80000));
	EXPECT_FALSE(pfn_range_is_mapped(0x80000, 0x80001));
	init_memory_mapping(0x100000000, 0x100200000, PAGE_KERNEL);
	EXPECT_FALSE(pfn_range_is_mapped(0x7ffff, 0x100001));
	EXPECT_EQ(max_pfn_mapped, 0x100200u);
	EXPECT_EQ(max_low_pfn_mapped, 0x80000u);

	// During boot a small piece uses a large page when the aligned hull is
	// memory.
	after_bootmem = 0;
	page_size_mask = m2;
	memblock_add(0, 64 * M);
	host_clear_mapping_calls();
	init_memory_mapping(3 * M + 0x1000, 5 * M, PAGE_KERNEL);
	ASSERT_EQ(host_mapping_calls().size(), 1u);
	EXPECT_EQ(host_mapping_calls()[0].page_size_mask, m2);
}

} // namespace

} // namespace mm_init_test
