// SPDX-License-Identifier: GPL-2.0
// Contiguous-range allocation: isolating a range's page blocks, migrating
// its movable pages away and taking every page of it off the free lists;
// and the primitives that take single free blocks off the lists or put
// them back outside normal allocation (compaction, page-block isolation,
// hardware poison, memory offline).
#include <korvu/compaction.h>
#include <korvu/gfp.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/page-isolation.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/signal.h>
#include <korvu/swap.h>
#include <trace/events/compaction.h>
#include "internal.h"

/* The private word of a page taken off the lists for hardware poison. */
#define MAGIC_HWPOISON 0x48575053U

extern "C" {

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	struct page *start_page;
	struct page *end_page;

	/* end_pfn is one past the range. */
	end_pfn--;

	if (!pfn_valid(end_pfn))
		return nullptr;

	start_page = pfn_to_online_page(start_pfn);
	if (!start_page)
		return nullptr;
	if (page_zone(start_page) != zone)
		return nullptr;

	end_page = pfn_to_page(end_pfn);

	/* Holes inside a page block are not checked for. */
	if (page_zone_id(start_page) != page_zone_id(end_page))
		return nullptr;
	return start_page;
}

int __isolate_free_page(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);

	if (!is_migrate_isolate(mt)) {
		long free_pages = zone_page_state(zone, NR_FREE_PAGES);
		unsigned long watermark;

		/* Free pages stay free for the allocations that need them
		 * most: the minimum of an order-0 request must still hold. */
		if (free_pages < 0)
			free_pages = 0;
		free_pages -= (long)READ_ONCE(zone->nr_free_highatomic);
		watermark = zone->_watermark[WMARK_MIN] + (1UL << order) + zone->lowmem_reserve[0];
		if (free_pages <= (long)watermark)
			return 0;
	}

	__del_page_from_free_list(page, zone, order, mt);
	account_freepages(zone, -(1 << order), mt);

	/* A block of half a page block or more: the page blocks it covers
	 * become movable, where compaction's targets belong. */
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;

		for (; page < endpage; page += pageblock_nr_pages) {
			int pmt = get_pageblock_migratetype(page);

			if (pmt < MIGRATE_PCPTYPES && pmt != MIGRATE_MOVABLE)
				move_freepages_block(zone, page, pmt, MIGRATE_MOVABLE);
		}
	}
	return 1 << order;
}

void __putback_isolated_page(struct page *page, unsigned int order, int mt)
{
	struct zone *zone = page_zone(page);

	lockdep_assert_held(&zone->lock);
	__free_one_page(page, page_to_pfn(page), zone, order, mt, FREE_SKIP_REPORT | FREE_TO_TAIL);
}

} // extern "C"

/* Splits the free block at page of order high around target: the halves
 * without target go back on the lists. */
static void break_down_buddy_pages(struct zone *zone, struct page *page, struct page *target, int low, int high,
				   int migratetype)
{
	unsigned long size = 1UL << high;
	struct page *current_buddy;

	while (high > low) {
		high--;
		size >>= 1;

		if (target >= &page[size]) {
			current_buddy = page;
			page = page + size;
		} else {
			current_buddy = page + size;
		}
		__add_to_free_list(current_buddy, zone, (unsigned int)high, migratetype, false);
		account_freepages(zone, (int)size, migratetype);
		set_buddy_order(current_buddy, (unsigned int)high);
	}
}

extern "C" {

bool take_page_off_buddy(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long flags;
	unsigned int order;
	bool ret = false;

	spin_lock_irqsave(&zone->lock, flags);
	for (order = 0; order <= BUDDY_MAX_ORDER; order++) {
		struct page *page_head = page - (pfn & ((1UL << order) - 1));
		unsigned int page_order = buddy_order(page_head);

		if (PageBuddy(page_head) && page_order >= order) {
			unsigned long pfn_head = page_to_pfn(page_head);
			int migratetype = get_pfnblock_migratetype(page_head, pfn_head);

			__del_page_from_free_list(page_head, zone, page_order, migratetype);
			account_freepages(zone, -(1 << page_order), migratetype);
			break_down_buddy_pages(zone, page_head, page, 0, (int)page_order, migratetype);
			set_page_private(page, MAGIC_HWPOISON);
			ret = true;
			break;
		}
		/* In use: no free block holds it. */
		if (page_count(page_head) > 0)
			break;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return ret;
}

bool put_page_back_buddy(struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&zone->lock, flags);
	if (put_page_testzero(page)) {
		unsigned long pfn = page_to_pfn(page);
		int migratetype = get_pfnblock_migratetype(page, pfn);

		set_page_private(page, 0);
		__free_one_page(page, pfn, zone, 0, migratetype, FPI_NONE);
		if (test_and_clear_bit(PG_hwpoison, &page->flags))
			ret = true;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	return ret;
}

unsigned long __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long already_offline = 0, flags;
	unsigned long pfn = start_pfn;
	struct page *page;
	struct zone *zone;
	unsigned int order;

	offline_mem_sections(pfn, end_pfn);
	zone = page_zone(pfn_to_page(pfn));
	spin_lock_irqsave(&zone->lock, flags);
	while (pfn < end_pfn) {
		page = pfn_to_page(pfn);
		/* A poisoned page was never given back to the lists. */
		if (unlikely(!PageBuddy(page) && PageHWPoison(page))) {
			pfn++;
			continue;
		}
		/* Taken off line already by its driver. */
		if (PageOffline(page)) {
			BUG_ON(page_count(page));
			BUG_ON(PageBuddy(page));
			already_offline++;
			pfn++;
			continue;
		}

		BUG_ON(page_count(page));
		BUG_ON(!PageBuddy(page));
		VM_WARN_ON(get_pageblock_migratetype(page) != MIGRATE_ISOLATE);
		order = buddy_order(page);
		__del_page_from_free_list(page, zone, order, MIGRATE_ISOLATE);
		pfn += 1UL << order;
	}
	spin_unlock_irqrestore(&zone->lock, flags);

	return end_pfn - start_pfn - already_offline;
}

/* ---- contiguous ranges ---- */

int __alloc_contig_migrate_range(struct compact_control *cc, unsigned long start, unsigned long end,
				 int migratetype)
{
	unsigned int nr_reclaimed;
	unsigned long pfn = start;
	unsigned int tries = 0;
	int ret = 0;
	struct migration_target_control mtc = {
		.nid = zone_to_nid(cc->zone),
		.nmask = nullptr,
		.gfp_mask = cc->gfp_mask,
		.reason = MR_CONTIG_RANGE,
	};

	lru_cache_disable();

	while (pfn < end || !list_empty(&cc->migratepages)) {
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}

		if (list_empty(&cc->migratepages)) {
			cc->nr_migratepages = 0;
			ret = isolate_migratepages_range(cc, pfn, end);
			if (ret && ret != -EAGAIN)
				break;
			pfn = cc->migrate_pfn;
			tries = 0;
		} else if (++tries == 5) {
			ret = -EBUSY;
			break;
		}

		nr_reclaimed = reclaim_clean_pages_from_list(cc->zone, &cc->migratepages);
		cc->nr_migratepages -= nr_reclaimed;

		ret = migrate_pages(&cc->migratepages, alloc_migration_target, nullptr, (unsigned long)&mtc, cc->mode,
				    MR_CONTIG_RANGE, nullptr);

		/* Out of targets: waiting makes it no better. */
		if (ret == -ENOMEM)
			break;
	}

	lru_cache_enable();
	if (ret < 0) {
		/* The per-page "migration failure" dump needs dynamic debugging,
		 * which does not exist: it is never enabled. */
		putback_movable_pages(&cc->migratepages);
	}

	trace_mm_alloc_contig_migrate_range_info(start, end, 0, 0, 0, migratetype);
	return (ret < 0) ? ret : 0;
}

} // extern "C"

/* Every block isolated for a range, made into allocated order-0 pages in
 * frame order. */
static void split_free_pages(struct list_head *list, gfp_t gfp_mask)
{
	for (int order = 0; order < BUDDY_ORDERS; order++) {
		struct page *page, *next;
		int nr_pages = 1 << order;

		list_for_each_entry_safe(page, next, &list[order], lru) {
			post_alloc_hook(page, (unsigned int)order, gfp_mask);
			set_page_count(page, 1);
			if (!order)
				continue;

			split_page(page, (unsigned int)order);

			/* The pages of the block follow the head in order. */
			list_del(&page->lru);
			for (int i = 0; i < nr_pages; i++)
				list_add_tail(&page[i].lru, &list[0]);
		}
	}
}

/* Flags the range allocator accepts; the others make no sense for it. */
static int __alloc_contig_verify_gfp_mask(gfp_t gfp_mask, gfp_t *gfp_cc_mask)
{
	const gfp_t reclaim_mask = __GFP_IO | __GFP_FS | __GFP_RECLAIM;
	const gfp_t action_mask = __GFP_COMP | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO | __GFP_ZEROTAGS;
	const gfp_t cc_action_mask = __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
	const gfp_t ignored = GFP_DMA | __GFP_HIGHMEM | GFP_DMA32 | __GFP_MOVABLE | __GFP_RECLAIMABLE | __GFP_WRITE |
			      __GFP_HARDWALL | __GFP_THISNODE;

	if (gfp_mask & ~(reclaim_mask | action_mask | ignored))
		return -EINVAL;

	/* Migration allocates movable targets with the caller's reclaim
	 * rights. */
	*gfp_cc_mask = (gfp_mask & (reclaim_mask | cc_action_mask)) | __GFP_HARDWALL | __GFP_MOVABLE |
		       __GFP_RETRY_MAYFAIL;
	return 0;
}

extern "C" {

int alloc_contig_range_noprof(unsigned long start, unsigned long end, int migratetype, gfp_t gfp_mask)
{
	unsigned long outer_start, outer_end;
	gfp_t cc_gfp;
	int ret = 0;

	gfp_mask = current_gfp_context(gfp_mask);
	if (__alloc_contig_verify_gfp_mask(gfp_mask, &cc_gfp))
		return -EINVAL;

	struct compact_control cc = {
		.nr_migratepages = 0,
		.zone = page_zone(pfn_to_page(start)),
		.gfp_mask = cc_gfp,
		.order = -1,
		.mode = MIGRATE_SYNC,
		.ignore_skip_hint = true,
		.no_set_skip_hint = true,
		.alloc_contig = true,
	};
	INIT_LIST_HEAD(&cc.migratepages);

	/* From here the range's free pages are handed out to nobody, and
	 * pages freed into it stay. */
	ret = start_isolate_page_range(start, end, migratetype, 0);
	if (ret)
		goto done;

	/* Cached free pages of the range go back to the isolated lists. */
	drain_all_pages(cc.zone);

	/* -EBUSY is not final: pages may have become free meanwhile, which
	 * the isolation test decides. */
	ret = __alloc_contig_migrate_range(&cc, start, end, migratetype);
	if (ret && ret != -EBUSY)
		goto done;

	/* A free block covering start is taken whole, and its part before
	 * start given back. */
	outer_start = find_large_buddy(start);

	if (test_pages_isolated(outer_start, end, 0)) {
		ret = -EBUSY;
		goto done;
	}

	outer_end = isolate_freepages_range(&cc, outer_start, end);
	if (!outer_end) {
		ret = -EBUSY;
		goto done;
	}

	if (!(gfp_mask & __GFP_COMP)) {
		split_free_pages(cc.freepages, gfp_mask);

		if (start != outer_start)
			free_contig_range(outer_start, start - outer_start);
		if (end != outer_end)
			free_contig_range(end, outer_end - end);
	} else if (start == outer_start && end == outer_end && is_power_of_2(end - start)) {
		struct page *head = pfn_to_page(start);
		unsigned int order = (unsigned int)ilog2(end - start);

		check_new_pages(head, order);
		prep_new_page(head, order, gfp_mask, 0);
	} else {
		ret = -EINVAL;
		WARN(true, "PFN range: requested [%lu, %lu), allocated [%lu, %lu)\n", start, end, outer_start,
		     outer_end);
	}
done:
	undo_isolate_page_range(start, end, migratetype);
	return ret;
}

} // extern "C"

static bool pfn_range_valid_contig(struct zone *z, unsigned long start_pfn, unsigned long nr_pages)
{
	unsigned long i, end_pfn = start_pfn + nr_pages;
	struct page *page;

	for (i = start_pfn; i < end_pfn; i++) {
		page = pfn_to_online_page(i);
		if (!page)
			return false;
		if (page_zone(page) != z)
			return false;
		if (PageReserved(page))
			return false;
		if (folio_test_hugetlb(page_folio(page)))
			return false;
	}
	return true;
}

static bool zone_spans_last_pfn(const struct zone *zone, unsigned long start_pfn, unsigned long nr_pages)
{
	unsigned long last_pfn = start_pfn + nr_pages - 1;

	return zone_spans_pfn(zone, last_pfn);
}

extern "C" {

struct page *alloc_contig_pages_noprof(unsigned long nr_pages, gfp_t gfp_mask, int nid, nodemask_t *nodemask)
{
	unsigned long ret, pfn, flags;
	struct zonelist *zonelist;
	struct zone *zone;
	struct zoneref *z;

	zonelist = node_zonelist(nid, gfp_mask);
	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
		spin_lock_irqsave(&zone->lock, flags);

		/* nr_pages is a power of two: the candidates are aligned. */
		pfn = ALIGN(zone->zone_start_pfn, nr_pages);
		while (zone_spans_last_pfn(zone, pfn, nr_pages)) {
			if (pfn_range_valid_contig(zone, pfn, nr_pages)) {
				/* The attempt takes the zone lock itself. */
				spin_unlock_irqrestore(&zone->lock, flags);
				ret = (unsigned long)alloc_contig_range_noprof(pfn, pfn + nr_pages, MIGRATE_MOVABLE,
									     gfp_mask);
				if (!ret)
					return pfn_to_page(pfn);
				spin_lock_irqsave(&zone->lock, flags);
			}
			pfn += nr_pages;
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return nullptr;
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long count = 0;
	struct folio *folio = pfn_folio(pfn);

	if (folio_test_large(folio)) {
		int expected = (int)folio_nr_pages(folio);

		if (nr_pages == (unsigned long)expected)
			folio_put(folio);
		else
			WARN(true, "PFN %lu: nr_pages %lu != expected %d\n", pfn, nr_pages, expected);
		return;
	}

	for (; nr_pages--; pfn++) {
		struct page *page = pfn_to_page(pfn);

		count += page_count(page) != 1;
		__free_page(page);
	}
	WARN(count != 0, "%lu pages are still in use!\n", count);
}

} // extern "C"
