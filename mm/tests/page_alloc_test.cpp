/*
 * Exercises the page allocator on simulated physical memory, from a zone's buddy lists up to
 * compound pages, bulk requests and page fragments. The fixture boots a small machine for each of
 * its tests; the test of per-CPU lists builds a larger one itself. The lower-level tests call the
 * buddy helpers directly and hold the zone lock around them, while the others go through the
 * public calls. The usual pattern is to note free counts, allocate, free and compare. Pages cached
 * on a per-CPU list are missing from those counts, so tests that compare counts around public
 * calls drain the caches first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <host/sim_memory.h>

#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/vmstat.h>

#include "../internal.h"
#include "free_counts.h"

namespace page_alloc_test {

namespace {

constexpr u64 M = 1024 * 1024;

// A small PC: low memory below 640 KiB, the rest from 1 MiB, the image
// reserved at 16 MiB.
class PageAlloc : public testing::Test {
protected:
	// gtest constructs a new fixture object for each test, so this memory is built, and booted in
	// SetUp, once per test.
	SimulatedMemory mem{{{0x1000, 0x9f000}, {M, 64 * M}}, {{16 * M, 18 * M}}};

	void SetUp() override { mem.boot(); }

	struct zone *zone(enum zone_type t) { return &NODE_DATA(0)->node_zones[t]; }

	// nr_free counts blocks, not pages, with one counter per order shared by all migrate types.
	// Two equal vectors therefore mean the same split into block sizes, but say nothing about
	// which type's list holds a block.
	static std::vector<unsigned long> orders(struct zone *z)
	{
		std::vector<unsigned long> v;

		for (int o = 0; o < BUDDY_ORDERS; o++)
			v.push_back(z->free_area[o].nr_free);
		return v;
	}
};

TEST_F(PageAlloc, FreeListsHoldWhatTheCountersSay)
{
	for (enum zone_type t : {ZONE_DMA, ZONE_DMA32}) {
		drain_all_pages(nullptr);
		EXPECT_EQ(listed_free(zone(t)), zone_page_state_snapshot(zone(t), NR_FREE_PAGES)) << t;
	}
	EXPECT_GT(zone_managed_pages(zone(ZONE_DMA32)), 0u);
	// With 64 MiB there is no memory above the DMA32 zone, so these two zones must account for all
	// of it.
	EXPECT_EQ(totalram_pages(), zone_managed_pages(zone(ZONE_DMA)) + zone_managed_pages(zone(ZONE_DMA32)));
}

TEST_F(PageAlloc, SplitAndMergeAtEveryOrder)
{
	struct zone *z = zone(ZONE_DMA32);

	for (unsigned int order = 0; order < BUDDY_ORDERS; order++) {
		unsigned long flags;
		int mt = MIGRATE_MOVABLE;

		// The buddy helpers below are called without the public entry points, so the test takes
		// the zone lock itself. Holding it from the first count to the last also keeps the two
		// snapshots comparable.
		spin_lock_irqsave(&z->lock, flags);
		std::vector<unsigned long> before = orders(z);
		// Predicts where the block will come from: the first order, from the requested one up,
		// whose movable list is not empty.
		unsigned int smallest = order;
		while (smallest < BUDDY_ORDERS && free_area_empty(&z->free_area[smallest], mt))
			smallest++;
		ASSERT_LT(smallest, (unsigned)BUDDY_ORDERS);

		struct page *page = __rmqueue_smallest(z, order, mt);
		ASSERT_NE(page, nullptr);
		unsigned long pfn = page_to_pfn(page);
		// A block of order n starts at a multiple of 2^n pages. For order 3 the mask is 7, so the
		// low three bits of the pfn must be clear.
		EXPECT_EQ(pfn & ((1UL << order) - 1), 0u) << "order " << order;

		// One block of each order between went back on the lists.
		std::vector<unsigned long> after = orders(z);
		for (unsigned int o = 0; o < BUDDY_ORDERS; o++) {
			long want = before[o];
			// The source list loses one block and each smaller order down to the requested one
			// gains the unused half of a split. Taking order 2 from an order 5 block returns
			// blocks of 4, 8 and 16 pages, which is 32 less the 4 handed out. If the source has
			// the requested order itself, nothing is split and only the decrement applies.
			if (o == smallest)
				want--;
			else if (o >= order && o < smallest)
				want++;
			EXPECT_EQ((long)after[o], want) << "order " << order << " list " << o;
		}

		// Freeing must undo each split in turn, so the counts return to exactly what they were
		// before the block was taken.
		__free_one_page(page, pfn, z, order, mt, FPI_NONE);
		EXPECT_EQ(orders(z), before) << "order " << order;
		spin_unlock_irqrestore(&z->lock, flags);
	}
}

TEST_F(PageAlloc, PagesFreedOneByOneMergeToTheLargestBlock)
{
	struct zone *z = zone(ZONE_DMA32);
	unsigned long flags;
	// The fixed seed gives the same shuffle in each run, so a failure can be repeated.
	std::mt19937 rng(7);

	spin_lock_irqsave(&z->lock, flags);
	std::vector<unsigned long> before = orders(z);
	struct page *block = __rmqueue_smallest(z, BUDDY_MAX_ORDER, MIGRATE_MOVABLE);
	ASSERT_NE(block, nullptr);
	unsigned long pfn = page_to_pfn(block);

	std::vector<unsigned long> idx(MAX_ORDER_NR_PAGES);
	for (unsigned long i = 0; i < idx.size(); i++)
		idx[i] = i;
	std::shuffle(idx.begin(), idx.end(), rng);
	// Each page goes back alone at order 0. Whatever the order, the last page of a pair to arrive
	// has to find its free buddy and carry the merge upwards, until one block of the largest order
	// remains.
	for (unsigned long i : idx)
		__free_one_page(block + i, pfn + i, z, 0, MIGRATE_MOVABLE, FPI_NONE);

	EXPECT_EQ(orders(z), before);
	// A merged block is described by its first page, whichever page was freed last, so the buddy
	// mark and the order are read from there.
	EXPECT_TRUE(PageBuddy(block));
	EXPECT_EQ(buddy_order(block), (unsigned)BUDDY_MAX_ORDER);

	// The two halves of an order-1 block, in either order.
	for (bool upper_first : {false, true}) {
		struct page *p = __rmqueue_smallest(z, 1, MIGRATE_MOVABLE);
		unsigned long ppfn = page_to_pfn(p);

		// With upper_first false the pages go back as p, p + 1, otherwise as p + 1, p. This covers
		// finding the buddy both above and below the page being freed.
		__free_one_page(p + (upper_first ? 1 : 0), ppfn + (upper_first ? 1 : 0), z, 0, MIGRATE_MOVABLE,
				FPI_NONE);
		__free_one_page(p + (upper_first ? 0 : 1), ppfn + (upper_first ? 0 : 1), z, 0, MIGRATE_MOVABLE,
				FPI_NONE);
		EXPECT_EQ(orders(z), before);
	}
	spin_unlock_irqrestore(&z->lock, flags);
}

TEST_F(PageAlloc, PageBlocksOfIncompatibleTypesDoNotMerge)
{
	struct zone *z = zone(ZONE_DMA32);
	unsigned long flags;

	spin_lock_irqsave(&z->lock, flags);
	struct page *block = __rmqueue_smallest(z, BUDDY_MAX_ORDER, MIGRATE_MOVABLE);
	ASSERT_NE(block, nullptr);
	unsigned long pfn = page_to_pfn(block);
	// A block of the largest order is two page blocks long here, so this is the first page of its
	// second half. Migrate types are recorded per page block, which lets the halves differ.
	struct page *upper = block + pageblock_nr_pages;

	// Unmovable and movable halves merge under the freed block's type.
	set_pageblock_migratetype(block, MIGRATE_UNMOVABLE);
	// The upper half is listed as movable first; the lower one then arrives as unmovable and
	// absorbs it. The merge must also retype the upper page block, as the check on it shows.
	__free_one_page(upper, pfn + pageblock_nr_pages, z, pageblock_order, MIGRATE_MOVABLE, FPI_NONE);
	__free_one_page(block, pfn, z, pageblock_order, MIGRATE_UNMOVABLE, FPI_NONE);
	EXPECT_EQ(buddy_order(block), (unsigned)BUDDY_MAX_ORDER);
	EXPECT_EQ(get_pageblock_migratetype(upper), MIGRATE_UNMOVABLE);

	// An isolated half stays apart.
	struct page *again = __rmqueue_smallest(z, BUDDY_MAX_ORDER, MIGRATE_UNMOVABLE);
	// Boot left no free unmovable blocks, so getting the same block back proves that the merged
	// block was put on the unmovable list.
	ASSERT_EQ(again, block);
	set_pageblock_migratetype(upper, MIGRATE_ISOLATE);
	__free_one_page(upper, pfn + pageblock_nr_pages, z, pageblock_order, MIGRATE_ISOLATE, FPI_NONE);
	__free_one_page(block, pfn, z, pageblock_order, MIGRATE_UNMOVABLE, FPI_NONE);
	// Both halves are free and adjacent, yet each keeps its own order: isolation must prevent the
	// merge, or isolated pages would become part of an allocatable block.
	EXPECT_EQ(buddy_order(block), (unsigned)pageblock_order);
	EXPECT_EQ(buddy_order(upper), (unsigned)pageblock_order);
	spin_unlock_irqrestore(&z->lock, flags);
}

TEST_F(PageAlloc, FallbacksClaimWholeBlocksOrStealPieces)
{
	struct zone *z = zone(ZONE_DMA32);
	unsigned long flags;

	// Boot frees every block as movable: an unmovable request falls back
	// and claims a whole free block, retyping all its page blocks.
	spin_lock_irqsave(&z->lock, flags);
	// The fallback is only exercised if no unmovable block is free at any order; otherwise the
	// request would be served directly.
	for (unsigned int o = 0; o < BUDDY_ORDERS; o++)
		ASSERT_TRUE(free_area_empty(&z->free_area[o], MIGRATE_UNMOVABLE));
	enum rmqueue_mode mode = RMQUEUE_NORMAL;
	struct page *p = __rmqueue(z, 0, MIGRATE_UNMOVABLE, 0, &mode);
	ASSERT_NE(p, nullptr);
	// Rounds the pfn down to the start of its largest-order block, so that the two checks below
	// look at the first and the second page block, not just the one holding p.
	unsigned long block = page_to_pfn(p) & ~(MAX_ORDER_NR_PAGES - 1);
	EXPECT_EQ(get_pfnblock_migratetype(p, block), MIGRATE_UNMOVABLE);
	EXPECT_EQ(get_pfnblock_migratetype(p, block + pageblock_nr_pages), MIGRATE_UNMOVABLE);
	EXPECT_EQ(mode, RMQUEUE_NORMAL);
	// The rest of the block serves later unmovable requests directly.
	EXPECT_FALSE(free_area_empty(&z->free_area[0], MIGRATE_UNMOVABLE));

	// Stealing takes one piece of another type's block and leaves the
	// block's type alone.
	mode = RMQUEUE_STEAL;
	// No reclaimable block is free, and the page comes from the block just claimed as unmovable.
	// That block must stay unmovable, since only a piece of it was taken.
	struct page *q = __rmqueue(z, 0, MIGRATE_RECLAIMABLE, 0, &mode);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(q), MIGRATE_UNMOVABLE);
	EXPECT_EQ(mode, RMQUEUE_STEAL);

	// Without fragmenting fallbacks no piece is stolen.
	mode = RMQUEUE_STEAL;
	EXPECT_EQ(__rmqueue(z, 0, MIGRATE_RECLAIMABLE, AF_NOFRAGMENT, &mode), nullptr);

	// Pages are freed under the type of their page block, not the type requested. This matters for
	// q, which was requested as reclaimable but lies in an unmovable block.
	__free_one_page(p, page_to_pfn(p), z, 0, get_pageblock_migratetype(p), FPI_NONE);
	__free_one_page(q, page_to_pfn(q), z, 0, get_pageblock_migratetype(q), FPI_NONE);
	spin_unlock_irqrestore(&z->lock, flags);
}

TEST_F(PageAlloc, WatermarksRefuseRequestsBelowTheirRights)
{
	struct zone *dma32 = zone(ZONE_DMA32);
	struct zone *dma = zone(ZONE_DMA);
	std::vector<struct page *> held;

	// Without per-CPU caching and with exact counters, every page is
	// counted free until it is taken.
	struct per_cpu_pages saved[2];
	// Indexes saved[] in step with the zone loop: 0 is DMA and 1 is DMA32. The restoring loop must
	// visit the zones in the same order.
	int i = 0;
	drain_all_pages(nullptr);
	refresh_cpu_vm_stats(false);
	for (struct zone *z : {dma, dma32}) {
		struct per_cpu_pages *pcp = this_cpu_ptr(z->per_cpu_pageset);

		saved[i++] = *pcp;
		// A limit of zero with a batch of one keeps pages from staying on the per-CPU list, where
		// they would be neither held by the test nor counted as free.
		pcp->high = pcp->high_min = pcp->high_max = 0;
		pcp->batch = 1;
		// With a threshold of zero, changes are not held back in per-CPU deltas, so the plain
		// zone_page_state reads below are exact.
		this_cpu_ptr(z->per_cpu_zonestats)->stat_threshold = 0;
	}
	// Fallbacks would boost the marks; kswapd, which lowers them again,
	// does not run here.
	watermark_boost_factor = 0;

	ASSERT_GT(min_wmark_pages(dma32), 0u);
	// No retries: a small request that may retry does not fail, it calls
	// the out-of-memory killer.
	while (struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 0))
		held.push_back(p);

	// A sleeping request stops exactly at min plus the reserve it must
	// leave lower zones.
	EXPECT_EQ(zone_page_state(dma32, NR_FREE_PAGES), min_wmark_pages(dma32));
	// The reserve is indexed by the highest zone the request could use. For GFP_KERNEL that is
	// ZONE_NORMAL, even though this machine has no memory there, so DMA keeps extra pages back
	// from it.
	EXPECT_EQ(zone_page_state(dma, NR_FREE_PAGES),
		  min_wmark_pages(dma) + (unsigned long)dma->lowmem_reserve[ZONE_NORMAL]);

	// A high-priority atomic request may go down to three eighths of min.
	size_t sleeping = held.size();
	while (struct page *p = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0))
		held.push_back(p);
	EXPECT_GT(held.size(), sleeping);
	// Repeats the reduction in integer steps, because the rounding matters. A min of 800 becomes
	// 400 and then 300; 801 becomes 401 and then 301, whereas 801 * 3 / 8 would give 300.
	long min = (long)min_wmark_pages(dma32);
	min -= min / 2;
	min -= min / 4;
	EXPECT_EQ((long)zone_page_state(dma32, NR_FREE_PAGES), min);

	// Freed while the lists still have a limit of zero, so the pages go on to the buddy lists
	// instead of gathering in the per-CPU sets.
	for (struct page *p : held)
		__free_page(p);
	i = 0;
	for (struct zone *z : {dma, dma32}) {
		struct per_cpu_pages *pcp = this_cpu_ptr(z->per_cpu_pageset);

		pcp->high_min = saved[i].high_min;
		pcp->high_max = saved[i].high_max;
		pcp->batch = saved[i++].batch;
	}
	EXPECT_EQ(listed_free(dma32), zone_page_state_snapshot(dma32, NR_FREE_PAGES));
}

struct WatermarkCase {
	unsigned int alloc_flags;
	// Passed to the check as an argument, so a case does not depend on how much memory the zone
	// really has free.
	long free_pages;
	bool ok;
};

TEST_F(PageAlloc, WatermarkRightsScaleTheMark)
{
	struct zone *z = zone(ZONE_DMA32);
	const long mark = 800;
	// min + reserve for order 0: 800; 400 with AF_MIN_RESERVE; 300 with
	// AF_NON_BLOCK as well; 400 for AF_OOM.
	static const WatermarkCase cases[] = {
		{0, 800, false},
		{0, 801, true},
		{AF_MIN_RESERVE, 400, false},
		{AF_MIN_RESERVE, 401, true},
		{AF_MIN_RESERVE | AF_NON_BLOCK, 300, false},
		{AF_MIN_RESERVE | AF_NON_BLOCK, 301, true},
		{AF_OOM, 401, true},
		{AF_OOM, 400, false},
	};

	// The free count must be above the scaled mark, not equal to it. The cases come in pairs on
	// either side of that edge, such as 800 refused and 801 accepted.
	for (const WatermarkCase &c : cases)
		EXPECT_EQ(__zone_watermark_ok(z, 0, mark, ZONE_DMA32, c.alloc_flags, c.free_pages), c.ok)
			<< "flags " << c.alloc_flags << " free " << c.free_pages;

	// Free high-atomic pages are not usable without reserve rights.
	z->nr_free_highatomic = 100;
	// 900 free less the 100 high-atomic pages leaves 800, which is not above the mark. With
	// AF_NON_BLOCK the 100 are counted and 900 passes.
	EXPECT_FALSE(__zone_watermark_ok(z, 0, mark, ZONE_DMA32, 0, 900));
	EXPECT_TRUE(__zone_watermark_ok(z, 0, mark, ZONE_DMA32, AF_NON_BLOCK, 900));
	z->nr_free_highatomic = 0;

	// A high order needs a block of that order on a usable list.
	EXPECT_TRUE(__zone_watermark_ok(z, BUDDY_MAX_ORDER, 0, ZONE_DMA32, 0, 1L << 20));
	// The mark is 0 and the free count is large, so only the search for a big enough block can
	// refuse. No list exists above BUDDY_MAX_ORDER.
	EXPECT_FALSE(__zone_watermark_ok(z, BUDDY_MAX_ORDER + 1, 0, ZONE_DMA32, 0, 1L << 20));
}

TEST(PageAllocLists, RefillInBatchesAndTrimAtHigh)
{
	SimulatedMemory mem{{{M, 256 * M}}};
	mem.boot();
	struct zone *z = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	struct per_cpu_pages *pcp = this_cpu_ptr(z->per_cpu_pageset);

	// After boot the zone must have its own per-CPU set rather than the shared one used while
	// booting.
	ASSERT_NE(pcp, &boot_pageset);
	drain_all_pages(nullptr);
	ASSERT_EQ(pcp->count, 0);
	unsigned long free0 = zone_page_state_snapshot(z, NR_FREE_PAGES);

	// One order-0 allocation refills with a batch.
	struct page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	// The page handed out was part of the refill but is no longer on the list, hence the one added
	// to the count.
	int refill = pcp->count + 1;
	EXPECT_EQ(pcp->batch, 15);
	EXPECT_GE(refill, 2);
	EXPECT_LE(refill, pcp->batch << 5);
	// The whole refill leaves the free count at once, including the pages that are only cached.
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free0 - refill);

	// Frees are cached until the list reaches its limit, then trimmed.
	std::vector<struct page *> held;
	// Holds four times the upper limit, so the frees below must pass it and trigger trimming.
	for (int i = 0; i < 4 * pcp->high_max; i++)
		held.push_back(alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0));
	__free_page(p);
	// Guards the bound checked in the loop, which would also hold if frees bypassed the list and
	// the count stayed at 0.
	int high_seen = 0;
	for (struct page *h : held) {
		__free_page(h);
		if (pcp->count > high_seen)
			high_seen = pcp->count;
		EXPECT_LE(pcp->count, pcp->high_max + pcp->batch) << "never far above the limit";
	}
	EXPECT_GT(high_seen, 0);

	drain_local_pages(z);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free0);

	// A disabled set passes pages straight through.
	zone_pcp_disable(z);
	p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	EXPECT_EQ(pcp->count, 0);
	__free_page(p);
	EXPECT_EQ(pcp->count, 0);
	zone_pcp_enable(z);
	// Enabling must bring back the batch recorded in the zone, or the set would go on passing
	// pages straight through.
	EXPECT_EQ(pcp->batch, z->pageset_batch);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free0);
}

TEST_F(PageAlloc, ListSizesFollowZoneSizeAndTheHighFraction)
{
	// A zeroed zone with only managed_pages filled in is enough to compute a batch size.
	struct zone fake = {};

	atomic_long_set(&fake.managed_pages, 4095);
	EXPECT_LE(zone_batchsize(&fake), 1);
	atomic_long_set(&fake.managed_pages, 262144); // 1 GiB
	EXPECT_EQ(zone_batchsize(&fake), 63);
	atomic_long_set(&fake.managed_pages, 1UL << 24);
	// 64 times the memory of the previous case gives the same 63, so the batch is capped.
	EXPECT_EQ(zone_batchsize(&fake), 63);

	struct zone *z = zone(ZONE_DMA32);
	int old_min = z->pageset_high_min;
	EXPECT_NE(old_min, z->pageset_high_max);

	// A fraction of 4 is refused and must leave the setting at 0; 8 is accepted.
	EXPECT_EQ(percpu_pagelist_high_fraction_write(4), -EINVAL);
	EXPECT_EQ(percpu_pagelist_high_fraction, 0);
	EXPECT_EQ(percpu_pagelist_high_fraction_write(8), 0);
	// With a fraction set, the limit no longer moves between a low and a high value: both ends are
	// equal. The new value must also reach the live per-CPU set, and writing 0 must bring back the
	// default range.
	EXPECT_EQ(z->pageset_high_min, z->pageset_high_max);
	EXPECT_EQ(this_cpu_ptr(z->per_cpu_pageset)->high_max, z->pageset_high_max);
	EXPECT_EQ(percpu_pagelist_high_fraction_write(0), 0);
	EXPECT_EQ(z->pageset_high_min, old_min);
}

TEST_F(PageAlloc, LongRandomRunReturnsEverythingMerged)
{
	// Zeroing is not what this run is about.
	static_branch_disable(&init_on_alloc);
	// Cached pages are off the buddy lists, so without draining here the snapshot would miss them
	// and could not match the one taken after the final drain.
	drain_all_pages(nullptr);
	std::vector<std::vector<unsigned long>> before;
	for (enum zone_type t : {ZONE_DMA, ZONE_DMA32})
		before.push_back(orders(zone(t)));
	unsigned long free_before = free_pages_now();

	std::mt19937 rng(12345);
	std::map<unsigned long, unsigned int> held; // pfn -> order
	static const gfp_t gfps[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE,
				     GFP_KERNEL | GFP_DMA};

	for (int step = 0; step < 10000; step++) {
		// Three steps in five allocate, so held blocks pile up and requests also meet scarce
		// memory.
		if (held.empty() || rng() % 5 < 3) {
			// Four in five requests are of order 0 to 3; the rest pick any order, so large blocks
			// are split and rebuilt too.
			unsigned int order = rng() % 100 < 80 ? rng() % 4 : rng() % BUDDY_ORDERS;
			// Without retries the run may fail a request instead of
			// calling the out-of-memory killer.
			struct page *p = alloc_pages(gfps[rng() % 4] | __GFP_NOWARN | __GFP_NORETRY, order);

			if (!p)
				continue;
			unsigned long pfn = page_to_pfn(p);
			ASSERT_EQ(pfn & ((1UL << order) - 1), 0u);
			// No overlap with any block held.
			auto next = held.lower_bound(pfn);
			// The map is sorted by first pfn, so checking both neighbours is enough. If pages 8 to
			// 11 are held, a new order 2 block at 12 passes, as 8 + 4 <= 12. One at 8 finds the
			// held block as next, and 8 >= 12 fails.
			if (next != held.end()) {
				ASSERT_GE(next->first, pfn + (1UL << order));
			}
			if (next != held.begin()) {
				auto prev = std::prev(next);
				ASSERT_LE(prev->first + (1UL << prev->second), pfn);
			}
			held[pfn] = order;
		} else {
			auto it = held.begin();
			std::advance(it, rng() % held.size());
			__free_pages(pfn_to_page(it->first), it->second);
			held.erase(it);
		}
		// No drain is needed mid-run: pages cached per CPU are absent from both the lists and the
		// counter.
		if (step % 1000 == 0) {
			for (enum zone_type t : {ZONE_DMA, ZONE_DMA32})
				ASSERT_EQ(listed_free(zone(t)), zone_page_state_snapshot(zone(t), NR_FREE_PAGES));
		}
	}
	for (auto &[pfn, order] : held)
		__free_pages(pfn_to_page(pfn), order);
	drain_all_pages(nullptr);

	EXPECT_EQ(free_pages_now(), free_before);
	std::vector<std::vector<unsigned long>> after;
	for (enum zone_type t : {ZONE_DMA, ZONE_DMA32})
		after.push_back(orders(zone(t)));
	// Equal page totals could still hide fragmentation; equal counts at each order show that the
	// blocks merged back fully.
	EXPECT_EQ(after, before);
}

TEST_F(PageAlloc, ZoneAndTypeFollowTheRequestFlags)
{
	struct {
		gfp_t gfp;
		enum zone_type zone;
	} zones[] = {
		{0, ZONE_NORMAL},
		{GFP_DMA, ZONE_DMA},
		{__GFP_HIGHMEM, ZONE_NORMAL},
		{GFP_DMA32, ZONE_DMA32},
		{__GFP_MOVABLE, ZONE_NORMAL},
		{__GFP_MOVABLE | GFP_DMA, ZONE_DMA},
		{__GFP_MOVABLE | __GFP_HIGHMEM, ZONE_MOVABLE},
		{__GFP_MOVABLE | GFP_DMA32, ZONE_DMA32},
		{GFP_DMA | GFP_DMA32, ZONE_DMA},
	};
	// gfp_zone looks at the flags alone, so it names ZONE_NORMAL although this machine has no
	// pages there. The table also shows that ZONE_MOVABLE takes both the movable and the highmem
	// flag, and that DMA wins over DMA32.
	for (auto &c : zones)
		EXPECT_EQ(gfp_zone(c.gfp), c.zone) << c.gfp;

	EXPECT_EQ(gfp_migratetype(GFP_KERNEL), MIGRATE_UNMOVABLE);
	EXPECT_EQ(gfp_migratetype(GFP_HIGHUSER_MOVABLE), MIGRATE_MOVABLE);
	EXPECT_EQ(gfp_migratetype(GFP_KERNEL | __GFP_RECLAIMABLE), MIGRATE_RECLAIMABLE);

	// A DMA request gets a DMA page; a DMA32 one never a page above 4 GiB.
	struct page *p = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_zonenum(p), ZONE_DMA);
	EXPECT_LT(page_to_pfn(p), PFN_DOWN(16 * M));
	__free_page(p);

	// Without mobility grouping per-CPU types are recorded as unmovable.
	struct page *blk = alloc_pages(GFP_KERNEL, pageblock_order);
	ASSERT_NE(blk, nullptr);
	// This switch is global, so it is cleared again below. The test owns a whole page block, so
	// changing its type affects no other user's pages.
	page_group_by_mobility_disabled = 1;
	set_pageblock_migratetype(blk, MIGRATE_RECLAIMABLE);
	EXPECT_EQ(get_pageblock_migratetype(blk), MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(blk, MIGRATE_HIGHATOMIC);
	EXPECT_EQ(get_pageblock_migratetype(blk), MIGRATE_HIGHATOMIC);
	// Restores the type before the free, so the block goes back as unmovable.
	set_pageblock_migratetype(blk, MIGRATE_UNMOVABLE);
	page_group_by_mobility_disabled = 0;
	__free_pages(blk, pageblock_order);
}

TEST_F(PageAlloc, CompoundPagesAndFolios)
{
	struct page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
	ASSERT_NE(p, nullptr);
	auto *folio = (struct folio *)p;

	EXPECT_TRUE(PageHead(p));
	// Order 3 means eight pages: one head and seven tails that point back to it.
	EXPECT_EQ(folio_order(folio), 3u);
	EXPECT_EQ(folio->_folio_nr_pages, 8u);
	// The map count is stored with a bias of one, so -1 means not mapped.
	EXPECT_EQ(atomic_read(&folio->_entire_mapcount), -1);
	EXPECT_TRUE(list_empty(&folio->_deferred_list));
	for (int i = 1; i < 8; i++) {
		EXPECT_TRUE(PageTail(p + i));
		EXPECT_EQ(compound_head(p + i), p);
	}
	EXPECT_EQ((p + 5)->mapping, TAIL_MAPPING);

	LogCapture log;
	drain_all_pages(nullptr);
	unsigned long free_before = zone_page_state_snapshot(page_zone(p), NR_FREE_PAGES);
	__free_pages(p, 3);
	drain_all_pages(nullptr);
	EXPECT_EQ(zone_page_state_snapshot(page_zone(p), NR_FREE_PAGES), free_before + 8);
	// Freeing checks the page state, so a silent log shows that the compound setup was fully
	// undone.
	EXPECT_EQ(log.text().find("Bad page"), std::string::npos);

	struct folio *f = folio_alloc(GFP_KERNEL, 2);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(folio_test_large_rmappable(f));
	__free_pages(&f->page, 2);
}

TEST_F(PageAlloc, BadPagesAreReportedAndLeaked)
{
	// The report below sets a global taint bit; the old mask is put back so that it does not
	// outlast this part.
	unsigned long saved_taint = tainted_mask;
	struct page *p = alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	struct zone *z = page_zone(p);

	drain_all_pages(nullptr);
	unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);
	LogCapture log;
	// A page being freed must not belong to a mapping. The pointer is only compared with NULL and
	// printed, so any non-NULL value serves the test.
	p->mapping = (struct address_space *)0x1000;
	__free_page(p);
	drain_all_pages(nullptr);

	EXPECT_NE(log.text().find("BUG: Bad page state in process " + std::string(current->comm) + "  pfn:"),
		  std::string::npos);
	EXPECT_NE(log.text().find("page dumped because: non-NULL mapping"), std::string::npos);
	EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
	// The count was read after p had been allocated, so an unchanged value means that p never
	// returned to the free lists.
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free_before);
	tainted_mask = saved_taint;

	// A poisoned page is kept out silently.
	log.clear();
	struct page *q = alloc_page(GFP_KERNEL);
	SetPageHWPoison(q);
	__free_page(q);
	drain_all_pages(nullptr);
	EXPECT_EQ(log.text().find("Bad page"), std::string::npos);
	EXPECT_EQ(zone_page_state_snapshot(page_zone(q), NR_FREE_PAGES),
		  free_before - (page_zone(q) == z ? 1 : 0));
}

TEST_F(PageAlloc, SharedBlocksFreeTheirUpperParts)
{
	struct page *p = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(p, nullptr);
	struct zone *z = page_zone(p);

	drain_all_pages(nullptr);
	unsigned long free0 = zone_page_state_snapshot(z, NR_FREE_PAGES);
	// With a second reference, the first __free_pages is not the last put. It frees the upper
	// parts, 1 + 2 pages, and leaves page 0 with one reference, hence free0 + 3. Freeing page 0 at
	// order 0 then gives the fourth.
	get_page(p);
	__free_pages(p, 2);
	drain_all_pages(nullptr);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free0 + 3);
	EXPECT_EQ(page_ref_count(p), 1);
	__free_pages(p, 0);
	drain_all_pages(nullptr);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_FREE_PAGES), free0 + 4);

	// split_page gives every page its own reference.
	p = alloc_pages(GFP_KERNEL, 3);
	split_page(p, 3);
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(page_ref_count(p + i), 1);
		__free_page(p + i);
	}
	free_pages(0, 0);
}

TEST_F(PageAlloc, ExactAndBulkAllocation)
{
	drain_all_pages(nullptr);
	unsigned long free0 = free_pages_now();

	void *v = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(v, nullptr);
	drain_all_pages(nullptr);
	// Five pages need an order 3 block of eight; the three spare ones are given back at once, so
	// only five are missing. The start keeps the alignment of eight pages.
	EXPECT_EQ(free_pages_now(), free0 - 5);
	EXPECT_EQ(((unsigned long)virt_to_pfn(v)) & 7, 0u);
	free_pages_exact(v, 5 * PAGE_SIZE);
	drain_all_pages(nullptr);
	EXPECT_EQ(free_pages_now(), free0);

	// Populated slots are skipped; one missing page takes the single path.
	struct page *array[4] = {};
	for (int i = 0; i < 3; i++)
		array[i] = alloc_page(GFP_KERNEL);
	struct page *first = array[0];
	// The result counts filled slots, including the three that were filled beforehand, and not
	// just new pages.
	EXPECT_EQ(alloc_pages_bulk(GFP_KERNEL, 4, array), 4u);
	EXPECT_EQ(array[0], first);
	ASSERT_NE(array[3], nullptr);
	for (struct page *p : array)
		__free_page(p);

	struct page *many[16] = {};
	EXPECT_EQ(alloc_pages_bulk(GFP_KERNEL, 16, many), 16u);
	for (struct page *p : many) {
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_ref_count(p), 1);
		__free_page(p);
	}

	LIST_HEAD(list);
	EXPECT_EQ(alloc_pages_bulk_list(GFP_KERNEL, 8, &list), 8u);
	EXPECT_EQ(list_count_nodes(&list), 8u);
	struct page *pg, *tmp;
	// The safe iterator is needed because the body unlinks and frees the current entry.
	list_for_each_entry_safe(pg, tmp, &list, lru) {
		list_del(&pg->lru);
		__free_page(pg);
	}
	drain_all_pages(nullptr);
	EXPECT_EQ(free_pages_now(), free0);
}

TEST_F(PageAlloc, FragmentsAreCarvedDownwardFromABlock)
{
	struct page_frag_cache nc = {};

	char *a = (char *)page_frag_alloc(&nc, 100, GFP_KERNEL);
	char *b = (char *)page_frag_alloc(&nc, 100, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	char *base = (char *)nc.va;
	// The block is 32768 bytes and is handed out from its end: 32768 - 100 = 32668, then 32568.
	// The third offset, 32468, is rounded down to a multiple of 64, giving 32448.
	EXPECT_EQ(a - base, 32668);
	EXPECT_EQ(b - base, 32568);
	char *c = (char *)__page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63U);
	EXPECT_EQ((c - base) % 64, 0);
	EXPECT_EQ(c - base, 32448);

	// Larger than the block: nothing, and the block stays.
	page_frag_free(a);
	page_frag_free(b);
	page_frag_free(c);
	EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
	EXPECT_EQ((char *)nc.va, base);

	struct page *head = virt_to_head_page(base);
	drain_all_pages(nullptr);
	unsigned long free0 = zone_page_state_snapshot(page_zone(head), NR_FREE_PAGES);
	// The fragments were freed above, so the cache holds the last references and draining it
	// releases all eight pages.
	page_frag_cache_drain(&nc);
	drain_all_pages(nullptr);
	EXPECT_EQ(zone_page_state_snapshot(page_zone(head), NR_FREE_PAGES), free0 + 8);
}

// The failure report names the task that asked, not the boot thread.
TEST_F(PageAlloc, AFailureReportNamesTheTaskThatAsked)
{
	std::vector<struct page *> held;
	char saved[sizeof(current->comm)];

	// Uses up the memory quietly first, so that the one request made without __GFP_NOWARN is sure
	// to fail and report.
	while (struct page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, 0))
		held.push_back(p);
	memcpy(saved, current->comm, sizeof(saved));
	strscpy(current->comm, "hungry", sizeof(current->comm));
	{
		LogCapture log;

		EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NORETRY, 0), nullptr);
		EXPECT_NE(log.text().find("hungry: page allocation failure: order:0, mode:"), std::string::npos)
			<< log.text();
	}
	memcpy(current->comm, saved, sizeof(saved));
	for (struct page *p : held)
		__free_pages(p, 0);
}

TEST_F(PageAlloc, OrdersAboveTheLargestFail)
{
	LogCapture log;

	// The quiet request has to come first: the log accumulates, so a warning from the other call
	// would also be found by this search.
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, BUDDY_MAX_ORDER + 1), nullptr);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, BUDDY_MAX_ORDER + 1), nullptr);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

} // namespace

} // namespace page_alloc_test
