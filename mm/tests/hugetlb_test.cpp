/* Huge-page pools and reservations: the region maps as tables of cases,
 * subpool arithmetic, pool resizing with pages in use and reserved,
 * surplus pages, and random sequences of reserve/fault/free/resize
 * checked against the pool's invariants and a count model, with the
 * page allocator getting back every page at the end. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <host/sim_memory.h>

#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/hugetlb.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/vmstat.h>

#include "../hugetlb_internal.h"

namespace hugetlb_test {

namespace {

constexpr u64 M = 1024 * 1024;

struct Range {
	long from, to;
};

/* The regions of a map, in order. */
std::vector<Range> regions(struct resv_map *map)
{
	std::vector<Range> v;
	struct file_region *rg;

	list_for_each_entry(rg, &map->regions, link)
		v.push_back({rg->from, rg->to});
	return v;
}

bool operator==(const Range &a, const Range &b) { return a.from == b.from && a.to == b.to; }

/* A map after the adds of the table, then the deletes. */
struct RegionCase {
	const char *what;
	std::vector<Range> adds;
	Range del;
	long want_del;
	std::vector<Range> want;
};

class RegionMap : public testing::TestWithParam<RegionCase> {};

TEST_P(RegionMap, AddsCoalesceAndDeletesSplit)
{
	const RegionCase &c = GetParam();
	struct resv_map *map = resv_map_alloc();

	ASSERT_NE(map, nullptr);
	for (const Range &r : c.adds) {
		long needed = 0;
		long chg = region_chg(map, r.from, r.to, &needed);

		ASSERT_GE(chg, 0);
		EXPECT_EQ(region_add(map, r.from, r.to, needed, nullptr, nullptr), chg) << c.what;
		EXPECT_EQ(map->adds_in_progress, 0);
	}
	if (c.del.to > c.del.from)
		EXPECT_EQ(region_del(map, c.del.from, c.del.to), c.want_del) << c.what;
	EXPECT_EQ(regions(map), c.want) << c.what;
	kref_put(&map->refs, resv_map_release);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, RegionMap,
	testing::Values(RegionCase{"one add", {{0, 10}}, {0, 0}, 0, {{0, 10}}},
			RegionCase{"neighbours join", {{0, 10}, {10, 20}}, {0, 0}, 0, {{0, 20}}},
			RegionCase{"a gap stays", {{0, 4}, {6, 8}}, {0, 0}, 0, {{0, 4}, {6, 8}}},
			RegionCase{"filling the gap joins all", {{0, 4}, {6, 8}, {2, 7}}, {0, 0}, 0, {{0, 8}}},
			RegionCase{"split in the middle", {{0, 20}}, {5, 7}, 2, {{0, 5}, {7, 20}}},
			RegionCase{"trim the head", {{0, 20}}, {0, 5}, 5, {{5, 20}}},
			RegionCase{"trim the tail", {{0, 20}}, {15, 30}, 5, {{0, 15}}},
			RegionCase{"delete across two", {{0, 4}, {6, 10}}, {2, 8}, 4, {{0, 2}, {8, 10}}},
			RegionCase{"delete everything", {{0, 4}, {6, 10}}, {0, LONG_MAX}, 8, {}},
			RegionCase{"delete a hole", {{0, 4}}, {5, 9}, 0, {{0, 4}}}));

TEST(RegionMapCount, ChangeCountsOnlyTheMissingIndices)
{
	struct resv_map *map = resv_map_alloc();
	long needed = 0;

	ASSERT_NE(map, nullptr);
	EXPECT_EQ(region_chg(map, 0, 10, &needed), 10);
	EXPECT_EQ(needed, 1);
	EXPECT_EQ(region_add(map, 0, 10, needed, nullptr, nullptr), 10);
	/* Two gaps around the existing region. */
	EXPECT_EQ(region_chg(map, -5, 15, &needed), 10);
	EXPECT_EQ(needed, 2);
	region_abort(map, -5, 15, needed);
	EXPECT_EQ(map->adds_in_progress, 0);
	EXPECT_EQ(region_count(map, 3, 12), 7);
	kref_put(&map->refs, resv_map_release);
}

/* A machine with room for about 28 pages of 2 MiB. */
class Pool : public testing::Test {
protected:
	SimulatedMemory mem{{{0x1000, 0x9f000}, {M, 64 * M}}, {{16 * M, 18 * M}}};
	struct hstate *h = nullptr;
	unsigned long free_before = 0;

	void SetUp() override
	{
		mem.boot();
		hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
		h = size_to_hstate(PMD_SIZE);
		ASSERT_NE(h, nullptr);
		default_hstate_idx = (int)hstate_index(h);
		h->nr_overcommit_huge_pages = 0;
		drain_all_pages(nullptr);
		free_before = global_zone_page_state(NR_FREE_PAGES);
	}

	void TearDown() override
	{
		resize(0);
		h->nr_overcommit_huge_pages = 0;
		EXPECT_EQ(h->nr_huge_pages, 0UL);
		EXPECT_EQ(h->resv_huge_pages, 0UL);
		EXPECT_EQ(h->surplus_huge_pages, 0UL);
		/* Every pool page went back to the page allocator (some
		 * by way of the per-CPU lists). */
		drain_all_pages(nullptr);
		EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before);
	}

	void resize(unsigned long n) { EXPECT_EQ(__nr_hugepages_store_common(false, h, NUMA_NO_NODE, n, 7), 7); }

	/* A page for a mapping: against a reservation, or without one. */
	struct folio *take(bool reserved)
	{
		struct folio *folio;

		spin_lock_irq(&hugetlb_lock);
		if (!reserved && !available_huge_pages(h)) {
			spin_unlock_irq(&hugetlb_lock);
			folio = alloc_surplus_hugetlb_folio(h, htlb_alloc_mask(h), NUMA_NO_NODE, nullptr);
			if (!folio)
				return nullptr;
			spin_lock_irq(&hugetlb_lock);
			list_add(&folio->lru, &h->hugepage_activelist);
			folio_ref_unfreeze(folio, 1);
			spin_unlock_irq(&hugetlb_lock);
			return folio;
		}
		folio = dequeue_hugetlb_folio_nodemask(h, htlb_alloc_mask(h), NUMA_NO_NODE, nullptr);
		if (folio && reserved) {
			folio_set_hugetlb_restore_reserve(folio);
			h->resv_huge_pages--;
		}
		spin_unlock_irq(&hugetlb_lock);
		return folio;
	}

	void check_invariants(size_t in_use)
	{
		unsigned long on_lists = 0;
		struct folio *folio;

		spin_lock_irq(&hugetlb_lock);
		for (int nid = 0; nid < MAX_NUMNODES; nid++)
			list_for_each_entry(folio, &h->hugepage_freelists[nid], lru) {
				EXPECT_EQ(folio_ref_count(folio), 0);
				EXPECT_TRUE(folio_test_hugetlb_freed(folio));
				EXPECT_TRUE(folio_test_hugetlb(folio));
				on_lists++;
			}
		EXPECT_EQ(on_lists, h->free_huge_pages);
		EXPECT_EQ(h->free_huge_pages_node[0], h->free_huge_pages);
		EXPECT_EQ(h->nr_huge_pages_node[0], h->nr_huge_pages);
		EXPECT_EQ(h->surplus_huge_pages_node[0], h->surplus_huge_pages);
		EXPECT_EQ(h->nr_huge_pages, h->free_huge_pages + in_use);
		EXPECT_LE(h->resv_huge_pages, h->free_huge_pages);
		EXPECT_LE(h->surplus_huge_pages, h->nr_huge_pages);
		spin_unlock_irq(&hugetlb_lock);
	}
};

TEST_F(Pool, GrowsAndShrinksAndReportsItsSizeInSysfsTerms)
{
	resize(5);
	EXPECT_EQ(h->nr_huge_pages, 5UL);
	EXPECT_EQ(h->free_huge_pages, 5UL);
	EXPECT_EQ(h->max_huge_pages, 5UL);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_before - 5 * 512);
	check_invariants(0);
	resize(2);
	EXPECT_EQ(h->nr_huge_pages, 2UL);
	EXPECT_EQ(h->max_huge_pages, 2UL);
	check_invariants(0);
}

TEST_F(Pool, GrowthStopsWhereMemoryEndsAndTheTargetFollows)
{
	resize(1000);
	EXPECT_GT(h->nr_huge_pages, 10UL);
	EXPECT_LT(h->nr_huge_pages, 32UL);
	EXPECT_EQ(h->max_huge_pages, h->nr_huge_pages);
	check_invariants(0);
}

/* Writing 0 with 3 pages in use, 2 free pages reserved and more free: the
 * unreserved free pages go, the 5 others become surplus, and they leave
 * the pool as they are freed. */
TEST_F(Pool, ShrinkingToZeroKeepsPagesInUseAndReservedAsSurplus)
{
	std::vector<struct folio *> used;

	resize(8);
	for (int i = 0; i < 3; i++)
		used.push_back(take(false));
	ASSERT_EQ(hugetlb_acct_memory(h, 2), 0);
	resize(0);
	EXPECT_EQ(h->nr_huge_pages, 5UL);
	EXPECT_EQ(h->free_huge_pages, 2UL);
	EXPECT_EQ(h->surplus_huge_pages, 5UL);
	EXPECT_EQ(h->max_huge_pages, 0UL);
	EXPECT_EQ(persistent_huge_pages(h), 0UL);
	check_invariants(3);
	for (struct folio *folio : used)
		folio_put(folio);
	EXPECT_EQ(h->nr_huge_pages, 2UL);
	check_invariants(0);
	ASSERT_EQ(hugetlb_acct_memory(h, -2), 0);
	EXPECT_EQ(h->nr_huge_pages, 0UL);
}

TEST_F(Pool, AFreedPageReturnsItsReservation)
{
	resize(2);
	ASSERT_EQ(hugetlb_acct_memory(h, 1), 0);
	struct folio *folio = take(true);

	ASSERT_NE(folio, nullptr);
	EXPECT_EQ(h->resv_huge_pages, 0UL);
	folio_put(folio);
	EXPECT_EQ(h->resv_huge_pages, 1UL);
	EXPECT_EQ(h->free_huge_pages, 2UL);
	ASSERT_EQ(hugetlb_acct_memory(h, -1), 0);
}

TEST_F(Pool, ReservingBeyondTheFreePagesFailsWithoutOvercommitAndLeavesNoTrace)
{
	resize(3);
	EXPECT_EQ(hugetlb_acct_memory(h, 4), -ENOMEM);
	EXPECT_EQ(h->resv_huge_pages, 0UL);
	EXPECT_EQ(h->nr_huge_pages, 3UL);
	/* Without overcommit no surplus page is even tried. */
	EXPECT_EQ(alloc_surplus_hugetlb_folio(h, htlb_alloc_mask(h), NUMA_NO_NODE, nullptr), nullptr);
	check_invariants(0);
}

TEST_F(Pool, OvercommitGathersSurplusPagesAndGivesThemBack)
{
	resize(1);
	h->nr_overcommit_huge_pages = 2;
	ASSERT_EQ(hugetlb_acct_memory(h, 3), 0);
	EXPECT_EQ(h->nr_huge_pages, 3UL);
	EXPECT_EQ(h->surplus_huge_pages, 2UL);
	EXPECT_EQ(h->resv_huge_pages, 3UL);
	check_invariants(0);
	/* One more than the limit allows. */
	EXPECT_EQ(hugetlb_acct_memory(h, 1), -ENOMEM);
	EXPECT_EQ(h->resv_huge_pages, 3UL);
	ASSERT_EQ(hugetlb_acct_memory(h, -3), 0);
	EXPECT_EQ(h->nr_huge_pages, 1UL);
	EXPECT_EQ(h->surplus_huge_pages, 0UL);
	check_invariants(0);
}

TEST_F(Pool, DissolvingRefusesPagesInUseAndReservedOnes)
{
	resize(2);
	struct folio *used = take(false);
	ASSERT_NE(used, nullptr);
	EXPECT_EQ(dissolve_free_hugetlb_folio(used), -EBUSY);
	ASSERT_EQ(hugetlb_acct_memory(h, 1), 0);
	struct folio *free_one = list_first_entry(&h->hugepage_freelists[0], struct folio, lru);
	EXPECT_EQ(dissolve_free_hugetlb_folio(free_one), -EBUSY);
	ASSERT_EQ(hugetlb_acct_memory(h, -1), 0);
	EXPECT_EQ(dissolve_free_hugetlb_folio(free_one), 0);
	EXPECT_EQ(h->nr_huge_pages, 1UL);
	EXPECT_EQ(h->max_huge_pages, 1UL);
	folio_put(used);
	/* Not a pool page: nothing to do. */
	struct page *plain = alloc_pages(GFP_KERNEL, 0);
	EXPECT_EQ(dissolve_free_hugetlb_folio(page_folio(plain)), 0);
	__free_pages(plain, 0);
}

TEST(Subpool, AMinimumIsReservedAtCreationAndKeptOnPut)
{
	SimulatedMemory mem{{{0x1000, 0x9f000}, {M, 64 * M}}, {{16 * M, 18 * M}}};

	mem.boot();
	hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	struct hstate *h = size_to_hstate(PMD_SIZE);
	EXPECT_EQ(__nr_hugepages_store_common(false, h, NUMA_NO_NODE, 8, 1), 1);

	struct hugepage_subpool *spool = hugepage_new_subpool(h, -1, 4);
	ASSERT_NE(spool, nullptr);
	EXPECT_EQ(h->resv_huge_pages, 4UL);
	EXPECT_EQ(hugepage_subpool_get_pages(spool, 6), 2);
	EXPECT_EQ(hugepage_subpool_put_pages(spool, 6), 2);
	EXPECT_EQ(spool->rsv_hpages, 4);
	hugepage_put_subpool(spool);
	/* The last reference gives the minimum back. */
	EXPECT_EQ(h->resv_huge_pages, 0UL);

	spool = hugepage_new_subpool(h, 3, -1);
	ASSERT_NE(spool, nullptr);
	EXPECT_EQ(hugepage_subpool_get_pages(spool, 4), -ENOMEM);
	EXPECT_EQ(hugepage_subpool_get_pages(spool, 3), 3);
	EXPECT_EQ(hugepage_subpool_put_pages(spool, 3), 3);
	hugepage_put_subpool(spool);

	/* A minimum the pool cannot back refuses the subpool. */
	EXPECT_EQ(hugepage_new_subpool(h, -1, 9), nullptr);
	EXPECT_EQ(h->resv_huge_pages, 0UL);
	EXPECT_EQ(__nr_hugepages_store_common(false, h, NUMA_NO_NODE, 0, 1), 1);
	EXPECT_EQ(h->nr_huge_pages, 0UL);
}

/* Only a mapped page in use is isolated, once; putting it back makes it
 * isolable again and drops the isolation's reference. */
TEST_F(Pool, IsolationTakesAMappedPageOnceAndPutBackRestoresIt)
{
	resize(2);
	struct folio *used = take(false);
	ASSERT_NE(used, nullptr);
	struct folio *free_one = list_first_entry(&h->hugepage_freelists[0], struct folio, lru);
	LIST_HEAD(list);

	EXPECT_FALSE(isolate_hugetlb(free_one, &list));
	/* Not mapped yet: no migratable mark. */
	EXPECT_FALSE(isolate_hugetlb(used, &list));
	folio_set_hugetlb_migratable(used);
	ASSERT_TRUE(isolate_hugetlb(used, &list));
	EXPECT_EQ(folio_ref_count(used), 2);
	EXPECT_EQ(list.next, &used->lru);
	EXPECT_FALSE(folio_test_hugetlb_migratable(used));
	EXPECT_FALSE(isolate_hugetlb(used, &list));
	EXPECT_EQ(folio_ref_count(used), 2);

	folio_putback_active_hugetlb(used);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(folio_ref_count(used), 1);
	EXPECT_TRUE(folio_test_hugetlb_migratable(used));
	EXPECT_EQ(h->hugepage_activelist.prev, &used->lru);
	folio_put(used);
	check_invariants(0);
}

/* Emptying a range: a free pool page is swapped for a fresh one with the
 * pool's counts unchanged; a mapped page is isolated; a page being set up
 * is busy; a page outside the pool needs nothing. */
TEST_F(Pool, EmptyingARangeReplacesFreePagesAndIsolatesUsedOnes)
{
	resize(3);
	struct folio *used = take(false);
	struct folio *settingup = take(false);
	ASSERT_NE(used, nullptr);
	ASSERT_NE(settingup, nullptr);
	folio_set_hugetlb_migratable(used);
	struct folio *free_one = list_first_entry(&h->hugepage_freelists[0], struct folio, lru);
	const unsigned long free_pfn = folio_pfn(free_one);
	const unsigned long free_pages = global_zone_page_state(NR_FREE_PAGES);
	LIST_HEAD(list);

	EXPECT_EQ(isolate_or_dissolve_huge_page(&free_one->page + 5, &list), 0);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_FALSE(folio_test_hugetlb(pfn_folio(free_pfn)));
	EXPECT_EQ(h->nr_huge_pages, 3UL);
	EXPECT_EQ(h->free_huge_pages, 1UL);
	EXPECT_EQ(h->max_huge_pages, 3UL);
	EXPECT_NE(folio_pfn(list_first_entry(&h->hugepage_freelists[0], struct folio, lru)), free_pfn);
	/* One huge page out of the allocator, one back into it. */
	drain_all_pages(nullptr);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), free_pages);
	check_invariants(2);

	EXPECT_EQ(isolate_or_dissolve_huge_page(&settingup->page, &list), -EBUSY);
	EXPECT_EQ(isolate_or_dissolve_huge_page(&used->page, &list), 0);
	EXPECT_EQ(list.next, &used->lru);
	putback_movable_pages(&list);
	EXPECT_EQ(folio_ref_count(used), 1);

	struct page *plain = alloc_pages(GFP_KERNEL, 0);
	EXPECT_EQ(isolate_or_dissolve_huge_page(plain, &list), 0);
	EXPECT_TRUE(list_empty(&list));
	__free_pages(plain, 0);
	folio_put(used);
	folio_put(settingup);
	check_invariants(0);
}

/* After a migration copy into a page allocated outside the pool, the new
 * page stays in the pool and the old one leaves it when freed. */
TEST_F(Pool, MigrationStateMakesTheTemporaryTargetThePoolPage)
{
	resize(1);
	struct folio *old_folio = take(false);
	ASSERT_NE(old_folio, nullptr);
	struct folio *new_folio = alloc_hugetlb_folio_nodemask(h, NUMA_NO_NODE, nullptr, htlb_alloc_mask(h), true);
	ASSERT_NE(new_folio, nullptr);
	EXPECT_TRUE(folio_test_hugetlb_temporary(new_folio));
	EXPECT_EQ(h->nr_huge_pages, 2UL);
	const unsigned long new_pfn = folio_pfn(new_folio);

	move_hugetlb_state(old_folio, new_folio, 0);
	EXPECT_TRUE(folio_test_hugetlb_temporary(old_folio));
	EXPECT_FALSE(folio_test_hugetlb_temporary(new_folio));
	folio_put(old_folio);
	EXPECT_EQ(h->nr_huge_pages, 1UL);
	folio_put(new_folio);
	EXPECT_EQ(h->free_huge_pages, 1UL);
	EXPECT_EQ(folio_pfn(list_first_entry(&h->hugepage_freelists[0], struct folio, lru)), new_pfn);
	check_invariants(0);
}

/* What a memory-error handler gets for each kind of page. */
TEST_F(Pool, MemoryErrorLookupsTakeReferencesOnlyWhereAllowed)
{
	resize(2);
	struct folio *used = take(false);
	ASSERT_NE(used, nullptr);
	struct folio *free_one = list_first_entry(&h->hugepage_freelists[0], struct folio, lru);
	struct page *plain = alloc_pages(GFP_KERNEL, 0);
	bool hugetlb = true;

	EXPECT_EQ(get_hwpoison_hugetlb_folio(page_folio(plain), &hugetlb, false), 0);
	EXPECT_FALSE(hugetlb);
	EXPECT_EQ(get_hwpoison_hugetlb_folio(free_one, &hugetlb, false), 0);
	EXPECT_TRUE(hugetlb);
	EXPECT_EQ(folio_ref_count(free_one), 0);
	/* Being set up: busy, except for unpoisoning. */
	EXPECT_EQ(get_hwpoison_hugetlb_folio(used, &hugetlb, false), -EBUSY);
	EXPECT_EQ(get_hwpoison_hugetlb_folio(used, &hugetlb, true), 1);
	EXPECT_EQ(folio_ref_count(used), 2);
	folio_set_hugetlb_migratable(used);
	EXPECT_EQ(get_hwpoison_hugetlb_folio(used, &hugetlb, false), 1);
	EXPECT_EQ(folio_ref_count(used), 3);
	folio_put(used);
	folio_put(used);
	folio_put(used);
	__free_pages(plain, 0);
	check_invariants(0);
}

/* Ranges over mappings that may share PMD tables grow to whole aligned
 * gigabytes, so flushes and notifications cover every shared table. */
TEST(PmdSharing, RangesWidenToTheShareableGigabytesTheyTouch)
{
	constexpr unsigned long G = 1UL << 30, T = 2 * M;
	struct Case {
		const char *what;
		unsigned long vm_start, vm_end, vm_flags, start, end, want_start, want_end;
	} cases[] = {
		{"inside the window", G + T, 4 * G - T, VM_MAYSHARE, 2 * G + 2 * T, 2 * G + 3 * T, 2 * G, 3 * G},
		{"ends at the window's end", G + T, 3 * G + T, VM_MAYSHARE, 2 * G + 2 * T, 3 * G, 2 * G, 3 * G},
		{"across the window's start", G + T, 3 * G + T, VM_MAYSHARE, G + 2 * T, 2 * G + 2 * T, G + 2 * T,
		 3 * G},
		{"before the window", G + T, 3 * G + T, VM_MAYSHARE, G + 2 * T, G + 3 * T, G + 2 * T, G + 3 * T},
		{"no whole gigabyte", G + T, 2 * G + T, VM_MAYSHARE, G + 2 * T, G + 3 * T, G + 2 * T, G + 3 * T},
		{"private mapping", G + T, 4 * G - T, 0, 2 * G + 2 * T, 2 * G + 3 * T, 2 * G + 2 * T, 2 * G + 3 * T},
	};

	for (const Case &c : cases) {
		struct vm_area_struct vma = {};
		unsigned long start = c.start, end = c.end;

		vma.vm_start = c.vm_start;
		vma.vm_end = c.vm_end;
		vm_flags_init(&vma, c.vm_flags);
		adjust_range_if_pmd_sharing_possible(&vma, &start, &end);
		EXPECT_EQ(start, c.want_start) << c.what;
		EXPECT_EQ(end, c.want_end) << c.what;
	}
}

TEST(PmdSharing, AbsentTablesSkipToTheirLastHugePage)
{
	struct hstate mega = {}, giga = {};

	mega.order = PMD_SHIFT - PAGE_SHIFT;
	giga.order = PUD_SHIFT - PAGE_SHIFT;
	EXPECT_EQ(hugetlb_mask_last_page(&mega), 0x3fe00000UL);
	EXPECT_EQ(hugetlb_mask_last_page(&giga), 0x7fc0000000UL);
}

/* Random reservations, faults with and without them, frees and resizes;
 * a model keeps what the counts must be. */
TEST_F(Pool, RandomSequencesKeepTheCountsTheModelPredicts)
{
	std::mt19937 rng(106);
	struct held {
		struct folio *folio;
		bool reserved;
	};
	std::vector<held> in_use;
	long reserved = 0;

	h->nr_overcommit_huge_pages = 3;
	for (int step = 0; step < 3000; step++) {
		unsigned int op = rng() % 6;

		if (op == 0) {
			unsigned long target = rng() % 12;
			unsigned long busy = in_use.size() + (unsigned long)reserved;

			resize(target);
			/* Persistent pages follow the target; pages in use or
			 * reserved stay, as surplus when beyond it. */
			EXPECT_EQ(persistent_huge_pages(h), target);
			EXPECT_GE(h->nr_huge_pages, busy);
		} else if (op == 1) {
			long k = 1 + (long)(rng() % 3);
			unsigned long before = h->resv_huge_pages;

			if (hugetlb_acct_memory(h, k) == 0)
				reserved += k;
			else
				EXPECT_EQ(h->resv_huge_pages, before);
		} else if (op == 2 && reserved > 0) {
			long k = 1 + (long)(rng() % (unsigned long)reserved);

			ASSERT_EQ(hugetlb_acct_memory(h, -k), 0);
			reserved -= k;
		} else if (op == 3 && reserved > 0) {
			struct folio *folio = take(true);

			/* A reservation is always backed by a free page. */
			ASSERT_NE(folio, nullptr);
			in_use.push_back({folio, true});
			reserved--;
		} else if (op == 4) {
			struct folio *folio = take(false);

			if (folio)
				in_use.push_back({folio, false});
			else
				EXPECT_EQ(available_huge_pages(h) == 0, true);
		} else if (op == 5 && !in_use.empty()) {
			size_t i = rng() % in_use.size();

			/* A page that consumed a reservation gives it back. */
			folio_put(in_use[i].folio);
			if (in_use[i].reserved)
				reserved++;
			in_use.erase(in_use.begin() + (long)i);
		}
		EXPECT_EQ(h->resv_huge_pages, (unsigned long)reserved) << "step " << step;
		check_invariants(in_use.size());
		if (HasFailure())
			break;
	}
	for (held &u : in_use) {
		folio_put(u.folio);
		if (u.reserved)
			reserved++;
	}
	ASSERT_EQ(hugetlb_acct_memory(h, -reserved), 0);
}

} // namespace

} // namespace hugetlb_test
