// In-kernel tests of reclaim under real memory pressure: clean page-cache
// folios of a file give their memory back to allocations that would
// otherwise fail and leave shadow entries; a registered shrinker is asked
// for its objects by the same pressure; migration moves a mapped anonymous
// folio to a new page with its contents and mapping intact; compaction
// turns a zone cut into pieces by scattered movable folios into large free
// blocks again; a long-term pin moves its page out of the movable zone;
// a memory file is pinned by byte range.
#include <korvu/bitmap.h>
#include <korvu/compaction.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/pagemap.h>
#include <korvu/shmem_fs.h>
#include <korvu/shrinker.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/uaccess.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/mman.h>

#include "clean_file.h"

namespace reclaim_ktest {

using clean_file::clean_file_byte;
using clean_file::CleanFile;

/* A cache of counted objects that gives up half of them per scan. */
struct CountedCache {
	struct shrinker *shrinker = nullptr;
	atomic_long_t objects;
	atomic_long_t scans;
};

static unsigned long counted_count(struct shrinker *s, struct shrink_control *sc)
{
	struct CountedCache *c = (struct CountedCache *)s->private_data;

	return (unsigned long)atomic_long_read(&c->objects);
}

static unsigned long counted_scan(struct shrinker *s, struct shrink_control *sc)
{
	struct CountedCache *c = (struct CountedCache *)s->private_data;
	long have = atomic_long_read(&c->objects);
	long take = min((long)sc->nr_to_scan, have);

	atomic_long_inc(&c->scans);
	atomic_long_sub(take, &c->objects);
	return (unsigned long)take;
}

static unsigned long vm_event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];

	all_vm_events(ev);
	return ev[item];
}

/* Takes pages until the free count before plus extra were handed out or a
 * request fails; no request may call the out-of-memory killer. A request
 * retries its reclaim while that makes progress: one pass alone may find
 * the file's pages isolated by kswapd at that moment and give up. */
static unsigned long take_pages(struct list_head *held, unsigned long want)
{
	unsigned long got = 0;

	while (got < want) {
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN, 0);

		if (!page)
			break;
		list_add(&page->lru, held);
		got++;
	}
	return got;
}

/* Free pages of the node in blocks of at least 2^order pages. */
static unsigned long free_pages_in_blocks(unsigned int order)
{
	unsigned long pages = 0;
	struct zone *zone;

	for_each_populated_zone(zone) {
		unsigned long flags;

		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int o = order; o < BUDDY_ORDERS; o++)
			pages += zone->free_area[o].nr_free << o;
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return pages;
}

static void give_back(struct list_head *held)
{
	while (!list_empty(held)) {
		struct page *page = list_first_entry(held, struct page, lru);

		list_del(&page->lru);
		__free_pages(page, 0);
	}
}

} // namespace reclaim_ktest

using namespace reclaim_ktest;

/* 32 MiB of clean file pages, then allocations of everything that was free
 * and half the file: only reclaim can make them succeed. */
KTEST(reclaim, clean_page_cache_gives_way_under_pressure)
{
	constexpr unsigned long kPages = 8192;
	CleanFile file;
	CountedCache cache;
	LIST_HEAD(held);
	unsigned long shadows;

	KTEST_ASSERT_EQ(t, file.populate(kPages), kPages);
	KTEST_ASSERT_EQ(t, file.m.nrpages, kPages);
	atomic_long_set(&cache.objects, 100000);
	atomic_long_set(&cache.scans, 0);
	cache.shrinker = shrinker_alloc(0, "ktest-counted");
	KTEST_ASSERT(t, cache.shrinker != nullptr);
	cache.shrinker->count_objects = counted_count;
	cache.shrinker->scan_objects = counted_scan;
	cache.shrinker->private_data = &cache;
	shrinker_register(cache.shrinker);

	const unsigned long steal_before = vm_event(PGSTEAL_KSWAPD) + vm_event(PGSTEAL_DIRECT);
	const unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
	const unsigned long want = free_before + kPages / 2;
	const unsigned long got = take_pages(&held, want);
	const unsigned long nrpages_under_pressure = file.m.nrpages;
	const bool intact = file.cached_pages_intact(kPages, &shadows);
	give_back(&held);

	/* More than was free: reclaim made the room. */
	KTEST_EXPECT_GT(t, got, free_before);
	KTEST_EXPECT_LT(t, nrpages_under_pressure, kPages);
	KTEST_EXPECT_GT(t, vm_event(PGSTEAL_KSWAPD) + vm_event(PGSTEAL_DIRECT), steal_before);
	/* What stayed is untouched; what went left shadows behind (which
	 * the shadow-node shrinker may in turn have taken). */
	KTEST_EXPECT(t, intact);
	KTEST_EXPECT_GT(t, shadows, 0UL);
	/* The same pressure asked the shrinker, and it gave objects back. */
	KTEST_EXPECT_GT(t, atomic_long_read(&cache.scans), 0L);
	KTEST_EXPECT_LT(t, atomic_long_read(&cache.objects), 100000L);
	shrinker_free(cache.shrinker);

	/* An evicted page reads back as it was. */
	for (pgoff_t i = 0; i < kPages; i++) {
		if (!xa_is_value(xa_load(&file.m.i_pages, i)))
			continue;
		struct folio *folio = read_cache_folio(&file.m, i, nullptr, nullptr);

		KTEST_ASSERT(t, !IS_ERR(folio));
		KTEST_EXPECT_EQ(t, ((unsigned char *)folio_address(folio))[100], clean_file_byte(i, 100));
		folio_put(folio);
		break;
	}
}

/* Dropping slab caches on request calls every shrinker once per node. */
KTEST(reclaim, drop_slab_calls_each_shrinker_until_it_is_empty)
{
	CountedCache cache;

	atomic_long_set(&cache.objects, 5000);
	atomic_long_set(&cache.scans, 0);
	cache.shrinker = shrinker_alloc(0, "ktest-drop");
	KTEST_ASSERT(t, cache.shrinker != nullptr);
	cache.shrinker->count_objects = counted_count;
	cache.shrinker->scan_objects = counted_scan;
	cache.shrinker->private_data = &cache;
	cache.shrinker->seeks = 0;
	shrinker_register(cache.shrinker);
	drop_slab();
	KTEST_EXPECT_GT(t, atomic_long_read(&cache.scans), 0L);
	KTEST_EXPECT_LT(t, atomic_long_read(&cache.objects), 5000L);
	shrinker_free(cache.shrinker);
}

static void migrate_anon(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long len = 2 * PAGE_SIZE;
	static char pattern[PAGE_SIZE], back[PAGE_SIZE];
	struct page *old_page, *new_page;
	struct folio *folio;
	unsigned int succeeded = 0;
	LIST_HEAD(list);

	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = (char)(i * 13 + 5);
	const unsigned long addr = vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, pattern, sizeof(pattern)), 0UL);
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &old_page), 1);
	folio = page_folio(old_page);
	KTEST_EXPECT(t, folio_test_anon(folio));

	lru_add_drain_all();
	KTEST_ASSERT(t, isolate_folio_to_list(folio, &list));
	put_page(old_page);

	struct migration_target_control mtc = {
		.nid = NUMA_NO_NODE,
		.nmask = nullptr,
		.gfp_mask = GFP_HIGHUSER_MOVABLE,
		.reason = MR_SYSCALL,
	};
	const unsigned long moved_before = vm_event(PGMIGRATE_SUCCESS);
	KTEST_EXPECT_EQ(t, migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&mtc, MIGRATE_SYNC,
					 MR_SYSCALL, &succeeded),
			0);
	KTEST_EXPECT_EQ(t, succeeded, 1U);
	KTEST_EXPECT(t, list_empty(&list));
	KTEST_EXPECT_EQ(t, vm_event(PGMIGRATE_SUCCESS), moved_before + 1);

	/* The address maps another page now, anonymous and mapped once, with
	 * the same bytes; writes reach it. */
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &new_page), 1);
	KTEST_EXPECT(t, new_page != old_page);
	KTEST_EXPECT(t, folio_test_anon(page_folio(new_page)));
	KTEST_EXPECT_EQ(t, folio_mapcount(page_folio(new_page)), 1);
	KTEST_EXPECT(t, memcmp(page_address(new_page), pattern, sizeof(pattern)) == 0);
	put_page(new_page);
	KTEST_ASSERT_EQ(t, copy_from_user(back, (const void __user *)addr, sizeof(back)), 0UL);
	KTEST_EXPECT(t, memcmp(back, pattern, sizeof(back)) == 0);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(addr + 8), "moved", 6), 0UL);
	KTEST_EXPECT(t, memcmp((char *)page_address(new_page) + 8, "moved", 6) == 0);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, len), 0);
}

KTEST(page_migration, anonymous_folio_keeps_contents_and_mapping)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(migrate_anon, t));
}

/* Memory filled with movable file pages, then all but one page of every
 * aligned 16 freed: no block of 16 is free where the file was. Compacting
 * the node moves the survivors together and frees such blocks again. The
 * node's reclaim and compaction threads are stopped meanwhile, so that
 * nothing else isolates or takes the file's pages: every page the test
 * frees goes at the first try, and every one it keeps stays. */
/* Kept slots of the file another task's direct reclaim took meanwhile:
 * with memory nearly full it may evict a few (a shadow in the slot), but
 * each kept slot still holds its page or that shadow, and the file's page
 * count is what remains. */
static void expect_kept(struct ktest *t, CleanFile &file, const unsigned long *kept_slots, unsigned long n, unsigned long kept)
{
	unsigned long taken = 0, empty = 0;

	for (unsigned long i = find_first_bit(kept_slots, n); i < n; i = find_next_bit(kept_slots, n, i + 1)) {
		void *entry = xa_load(&file.m.i_pages, i);

		if (!entry)
			empty++;
		else if (xa_is_value(entry))
			taken++;
	}
	KTEST_EXPECT_EQ(t, empty, 0UL);
	KTEST_EXPECT_LT(t, taken, kept / 64);
	KTEST_EXPECT_EQ(t, file.m.nrpages, kept - taken);
}

KTEST(compaction, a_fragmented_zone_yields_order_4_blocks)
{
	const unsigned long most = totalram_pages();
	unsigned long *kept_slots = bitmap_zalloc((unsigned int)most, GFP_KERNEL);

	KTEST_ASSERT(t, kept_slots != nullptr);
	kswapd_stop(0);
	kcompactd_stop(0);
	{
		/* Neither reclaim nor kswapd may take the file while it fills
		 * memory. */
		CleanFile file((GFP_HIGHUSER_MOVABLE & ~__GFP_RECLAIM) | __GFP_NOWARN);
		unsigned long n, kept = 0, shadows;

		n = file.populate(most);
		KTEST_EXPECT_GT(t, n, most / 2);
		/* Pages still in a per-CPU batch hold a reference the
		 * invalidation below would refuse. */
		lru_add_drain_all();
		for (pgoff_t i = 0; i < n; i++) {
			struct folio *folio = (struct folio *)xa_load(&file.m.i_pages, i);

			if (folio && !xa_is_value(folio) && (folio_pfn(folio) & 15) == 0) {
				__set_bit(i, kept_slots);
				kept++;
				continue;
			}
			invalidate_mapping_pages(&file.m, i, i);
		}
		drain_all_pages(nullptr);
		KTEST_EXPECT_GT(t, kept, n / 32);
		expect_kept(t, file, kept_slots, n, kept);

		const unsigned long large_before = free_pages_in_blocks(4);
		const unsigned long moved_before = vm_event(PGMIGRATE_SUCCESS);
		KTEST_EXPECT_EQ(t, compact_node(NODE_DATA(0), false), 0);
		drain_all_pages(nullptr);
		const unsigned long large_after = free_pages_in_blocks(4);
		const unsigned long moved = vm_event(PGMIGRATE_SUCCESS) - moved_before;

		/* The survivors moved, all still there and unchanged; a large
		 * share of what the file freed is in blocks of 16 pages
		 * again. */
		KTEST_EXPECT_GT(t, moved, kept / 4);
		expect_kept(t, file, kept_slots, n, kept);
		KTEST_EXPECT(t, file.cached_pages_intact(n, &shadows));
		KTEST_EXPECT_GT(t, large_after, large_before + (n - kept) / 8);
		struct page *block = alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 4);
		KTEST_EXPECT(t, block != nullptr);
		if (block)
			__free_pages(block, 4);
	}
	kcompactd_run(0);
	kswapd_run(0);
	bitmap_free(kept_slots);
}

/* A long-term pin of a page in the movable zone ends on a copy outside it:
 * the address maps the copy, with the same bytes. Needs a movable zone
 * ("movablecore="); the default boot has none and skips. */
static void pin_movable(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct page *before, *pinned, *now;
	static char pattern[PAGE_SIZE];

	for (size_t i = 0; i < sizeof(pattern); i++)
		pattern[i] = (char)(i * 7 + 3);
	const unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)addr, pattern, sizeof(pattern)), 0UL);
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &before), 1);
	const bool movable = page_zonenum(before) == ZONE_MOVABLE;
	put_page(before);
	if (!movable)
		KTEST_SKIP(t, "the page is not in a movable zone");

	KTEST_ASSERT_EQ(t, pin_user_pages_fast(addr, 1, FOLL_WRITE | FOLL_LONGTERM, &pinned), 1);
	KTEST_EXPECT(t, page_zonenum(pinned) != ZONE_MOVABLE);
	KTEST_EXPECT(t, pinned != before);
	KTEST_EXPECT(t, folio_maybe_dma_pinned(page_folio(pinned)));
	KTEST_EXPECT(t, memcmp(page_address(pinned), pattern, sizeof(pattern)) == 0);
	KTEST_ASSERT_EQ(t, get_user_pages_fast(addr, 1, 0, &now), 1);
	KTEST_EXPECT(t, now == pinned);
	put_page(now);
	unpin_user_page(pinned);
	KTEST_EXPECT_EQ(t, vm_munmap(addr, PAGE_SIZE), 0);
}

KTEST(longterm_pin, a_page_of_the_movable_zone_is_moved_out_first)
{
	if (!populated_zone(&NODE_DATA(0)->node_zones[ZONE_MOVABLE]))
		KTEST_SKIP(t, "no movable zone");
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(pin_movable, t));
}

/* Pinning a memory file by byte range: holes are filled and pinned, the
 * offset of the first byte in its folio comes back, the count stops at the
 * maximum, and ranges that are not inside the file are refused. */
KTEST(longterm_pin, memfd_pin_folios_fills_holes_and_checks_the_range)
{
	const loff_t size = 4 * PAGE_SIZE;
	struct file *file = shmem_kernel_file_setup("memfd_pin", size, 0);
	struct folio *folios[8] = {};
	pgoff_t offset = ~0UL;

	KTEST_ASSERT(t, !IS_ERR(file));
	const struct {
		loff_t start, end;
		unsigned int max;
	} refused[] = {
		{-1, 10, 4},
		{2 * PAGE_SIZE, PAGE_SIZE, 4}, /* start beyond end */
		{0, size, 4},		       /* end at the file's size */
		{0, 10, 0},		       /* no room */
	};
	for (const auto &c : refused)
		KTEST_EXPECT_EQ(t, memfd_pin_folios(file, c.start, c.end, folios, c.max, &offset), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, memfd_pin_folios(nullptr, 0, 10, folios, 4, &offset), (long)-EINVAL);

	/* Nothing was ever written: the two pages are made, and pinned. */
	KTEST_ASSERT_EQ(t, memfd_pin_folios(file, PAGE_SIZE + 10, 3 * PAGE_SIZE - 1, folios, 8, &offset), 2L);
	KTEST_EXPECT_EQ(t, offset, 10UL);
	for (int i = 0; i < 2; i++) {
		struct folio *cached = filemap_get_folio(file->f_mapping, (pgoff_t)(1 + i));

		KTEST_EXPECT_EQ(t, folios[i]->index, (pgoff_t)(1 + i));
		KTEST_EXPECT(t, folio_maybe_dma_pinned(folios[i]));
		KTEST_ASSERT(t, !IS_ERR(cached));
		KTEST_EXPECT(t, cached == folios[i]);
		folio_put(cached);
	}
	unpin_folios(folios, 2);
	KTEST_EXPECT(t, !folio_maybe_dma_pinned(folios[0]));
	KTEST_EXPECT(t, filemap_get_folio(file->f_mapping, 0) == ERR_PTR(-ENOENT));

	/* The maximum ends the walk. */
	KTEST_ASSERT_EQ(t, memfd_pin_folios(file, 0, size - 1, folios, 1, &offset), 1L);
	KTEST_EXPECT_EQ(t, offset, 0UL);
	KTEST_EXPECT_EQ(t, folios[0]->index, 0UL);
	unpin_folios(folios, 1);
	fput(file);
}
