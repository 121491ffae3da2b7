// SPDX-License-Identifier: GPL-2.0
// Page-block isolation: switching every page block of a range to the
// isolate type, so that its free pages are handed out to nobody and pages
// freed into it stay put while its used pages are migrated away; undoing
// it; and the final test that the whole range is free.
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/page-isolation.h>
#include <korvu/pageblock-flags.h>
#include <korvu/sched.h>
#include <trace/events/compaction.h>
#include "internal.h"

/* The largest buddy block a straddle scan must look back over. */
#define MAX_ORDER_NR_PAGES (1UL << BUDDY_MAX_ORDER)

/* The first page of [start_pfn, end_pfn) that cannot be moved away, or
 * NULL. The answer reads page state without references: a hint that
 * migration and the final test confirm. */
static struct page *has_unmovable_pages(unsigned long start_pfn, unsigned long end_pfn, int migratetype,
					int flags)
{
	struct page *page = pfn_to_page(start_pfn);
	struct zone *zone = page_zone(page);
	unsigned long pfn;

	VM_BUG_ON(pageblock_start_pfn(start_pfn) != pageblock_start_pfn(end_pfn - 1));

	for (pfn = start_pfn; pfn < end_pfn; pfn++) {
		page = pfn_to_page(pfn);

		/* Boot allocations and holes. */
		if (PageReserved(page))
			return page;

		/* The movable zone holds nothing else that cannot move. */
		if (zone_idx(zone) == ZONE_MOVABLE)
			continue;

		if (PageCompound(page)) {
			struct folio *folio = page_folio(page);
			unsigned long skip_pages;

			/* Every huge-page size x86 maps is migratable; a
			 * transparent compound page must be on an LRU list or
			 * movable. */
			if (!folio_test_hugetlb(folio) && !folio_test_lru(folio) && !__folio_test_movable(folio))
				return page;
			skip_pages = folio_nr_pages(folio) - (unsigned long)(page - &folio->page);
			pfn += skip_pages - 1;
			continue;
		}

		/* Free or being freed. */
		if (!page_ref_count(page)) {
			if (PageBuddy(page))
				pfn += (1UL << buddy_order(page)) - 1;
			continue;
		}

		if ((flags & MEMORY_OFFLINE) && (PageHWPoison(page) || PageOffline(page)))
			continue;

		if (__PageMovable(page) || PageLRU(page))
			continue;

		return page;
	}
	return nullptr;
}

static int set_migratetype_isolate(struct page *page, int migratetype, int isol_flags, unsigned long start_pfn,
				   unsigned long end_pfn)
{
	struct zone *zone = page_zone(page);
	struct page *unmovable;
	unsigned long flags;
	unsigned long check_unmovable_start, check_unmovable_end;

	/* No memory is left unaccepted: every page block is usable as is. */

	spin_lock_irqsave(&zone->lock, flags);

	/* Someone else isolated it: the block is theirs. */
	if (is_migrate_isolate_page(page)) {
		spin_unlock_irqrestore(&zone->lock, flags);
		return -EBUSY;
	}

	check_unmovable_start = max(page_to_pfn(page), start_pfn);
	check_unmovable_end = min(pageblock_end_pfn(page_to_pfn(page)), end_pfn);

	unmovable = has_unmovable_pages(check_unmovable_start, check_unmovable_end, migratetype, isol_flags);
	if (!unmovable) {
		if (!move_freepages_block_isolate(zone, page, MIGRATE_ISOLATE)) {
			spin_unlock_irqrestore(&zone->lock, flags);
			return -EBUSY;
		}
		zone->nr_isolate_pageblock++;
		spin_unlock_irqrestore(&zone->lock, flags);
		return 0;
	}

	spin_unlock_irqrestore(&zone->lock, flags);
	/* Dumped outside the zone lock: the dump may take other locks. */
	if (isol_flags & REPORT_FAILURE)
		dump_page(unmovable, "unmovable page");
	return -EBUSY;
}

static void unset_migratetype_isolate(struct page *page, int migratetype)
{
	struct zone *zone;
	unsigned long flags;
	bool isolated_page = false;
	unsigned int order;
	struct page *buddy;

	zone = page_zone(page);
	spin_lock_irqsave(&zone->lock, flags);
	if (!is_migrate_isolate_page(page))
		goto out;

	/*
	 * A free page-block-sized page whose buddy is free and not isolated
	 * could not merge with it while isolated: taking it out and giving it
	 * back lets the two merge into one larger block.
	 */
	if (PageBuddy(page)) {
		order = buddy_order(page);
		if (order == pageblock_order) {
			buddy = find_buddy_page_pfn(page, page_to_pfn(page), order, nullptr);
			if (buddy && !is_migrate_isolate_page(buddy)) {
				isolated_page = !!__isolate_free_page(page, order);
				/* Cannot fail: the watermark is not checked
				 * for isolated blocks. */
				VM_WARN_ON(!isolated_page);
			}
		}
	}

	if (!isolated_page) {
		/* The block was isolated before, so the move succeeds. */
		WARN_ON_ONCE(!move_freepages_block_isolate(zone, page, migratetype));
	} else {
		set_pageblock_migratetype(page, migratetype);
		__putback_isolated_page(page, order, migratetype);
	}
	zone->nr_isolate_pageblock--;
out:
	spin_unlock_irqrestore(&zone->lock, flags);
}

/* The first page of a page block that is on line, or NULL. */
static inline struct page *__first_valid_page(unsigned long pfn, unsigned long nr_pages)
{
	for (unsigned long i = 0; i < nr_pages; i++) {
		struct page *page = pfn_to_online_page(pfn + i);

		if (page)
			return page;
	}
	return nullptr;
}

/*
 * Isolates the page block on one side of a range end and makes sure no
 * used compound page crosses that end: its other part lies outside the
 * range, where nothing migrates it.
 */
static int isolate_single_pageblock(unsigned long boundary_pfn, int flags, bool isolate_before,
				    bool skip_isolation, int migratetype)
{
	unsigned long start_pfn;
	unsigned long isolate_pageblock;
	unsigned long pfn;
	struct zone *zone;
	int ret;

	VM_BUG_ON(!pageblock_aligned(boundary_pfn));

	if (isolate_before)
		isolate_pageblock = boundary_pfn - pageblock_nr_pages;
	else
		isolate_pageblock = boundary_pfn;

	zone = page_zone(pfn_to_page(isolate_pageblock));
	start_pfn = max(ALIGN_DOWN(isolate_pageblock, MAX_ORDER_NR_PAGES), zone->zone_start_pfn);

	if (skip_isolation) {
		VM_BUG_ON(!is_migrate_isolate_page(pfn_to_page(isolate_pageblock)));
	} else {
		ret = set_migratetype_isolate(pfn_to_page(isolate_pageblock), migratetype, flags, isolate_pageblock,
					      isolate_pageblock + pageblock_nr_pages);
		if (ret)
			return ret;
	}

	/* Nothing on line beyond the end: nothing can straddle it. */
	if (isolate_before) {
		if (!pfn_to_online_page(boundary_pfn))
			return 0;
	} else {
		if (!pfn_to_online_page(boundary_pfn - 1))
			return 0;
	}

	for (pfn = start_pfn; pfn < boundary_pfn;) {
		struct page *page = __first_valid_page(pfn, boundary_pfn - pfn);

		VM_BUG_ON(!page);
		pfn = page_to_pfn(page);

		if (PageUnaccepted(page)) {
			pfn += MAX_ORDER_NR_PAGES;
			continue;
		}

		/* Free pages were split along the block by the isolation. */
		if (PageBuddy(page)) {
			int order = (int)buddy_order(page);

			VM_WARN_ON_ONCE(pfn + (1UL << order) > boundary_pfn);
			pfn += 1UL << order;
			continue;
		}

		if (PageCompound(page)) {
			struct page *head = compound_head(page);
			unsigned long head_pfn = page_to_pfn(head);
			unsigned long nr_pages = folio_nr_pages(page_folio(head));

			if (head_pfn + nr_pages <= boundary_pfn || folio_test_hugetlb(page_folio(head))) {
				pfn = head_pfn + nr_pages;
				continue;
			}
			/* A used compound page across the end: its outer part
			 * would stay allocated. */
			goto failed;
		}
		pfn++;
	}
	return 0;
failed:
	if (!skip_isolation)
		unset_migratetype_isolate(pfn_to_page(isolate_pageblock), migratetype);
	return -EBUSY;
}

extern "C" {

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype, int flags)
{
	unsigned long pfn;
	struct page *page;
	unsigned long isolate_start = pageblock_start_pfn(start_pfn);
	unsigned long isolate_end = pageblock_align(end_pfn);
	int ret;
	bool skip_isolation = false;

	/* The first block, with a scan for pages straddling the start. */
	ret = isolate_single_pageblock(isolate_start, flags, false, skip_isolation, migratetype);
	if (ret)
		return ret;

	if (isolate_start == isolate_end - pageblock_nr_pages)
		skip_isolation = true;

	/* The last block, with a scan for pages straddling the end. */
	ret = isolate_single_pageblock(isolate_end, flags, true, skip_isolation, migratetype);
	if (ret) {
		unset_migratetype_isolate(pfn_to_page(isolate_start), migratetype);
		return ret;
	}

	/* The blocks in between. */
	for (pfn = isolate_start + pageblock_nr_pages; pfn < isolate_end - pageblock_nr_pages;
	     pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && set_migratetype_isolate(page, migratetype, flags, start_pfn, end_pfn)) {
			undo_isolate_page_range(isolate_start, pfn, migratetype);
			unset_migratetype_isolate(pfn_to_page(isolate_end - pageblock_nr_pages), migratetype);
			return -EBUSY;
		}
	}
	return 0;
}

void undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, int migratetype)
{
	unsigned long pfn;
	struct page *page;
	unsigned long isolate_start = pageblock_start_pfn(start_pfn);
	unsigned long isolate_end = pageblock_align(end_pfn);

	for (pfn = isolate_start; pfn < isolate_end; pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (!page || !is_migrate_isolate_page(page))
			continue;
		unset_migratetype_isolate(page, migratetype);
	}
}

} // extern "C"

/* Steps over the free pages of a range; the frame it stopped at. */
static unsigned long __test_page_isolated_in_pageblock(unsigned long pfn, unsigned long end_pfn, int flags)
{
	struct page *page;

	while (pfn < end_pfn) {
		page = pfn_to_page(pfn);
		if (PageBuddy(page))
			pfn += 1UL << buddy_order(page);
		else if ((flags & MEMORY_OFFLINE) && PageHWPoison(page))
			pfn++;
		else if ((flags & MEMORY_OFFLINE) && PageOffline(page) && !page_count(page))
			pfn++;
		else
			break;
	}
	return pfn;
}

extern "C" {

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, int isol_flags)
{
	unsigned long pfn, flags;
	struct page *page;
	struct zone *zone;
	int ret;

	/* No huge pages are freed in the background before a pool exists. */

	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
			break;
	}
	page = __first_valid_page(start_pfn, end_pfn - start_pfn);
	if ((pfn < end_pfn) || !page) {
		ret = -EBUSY;
		goto out;
	}

	zone = page_zone(page);
	spin_lock_irqsave(&zone->lock, flags);
	pfn = __test_page_isolated_in_pageblock(start_pfn, end_pfn, isol_flags);
	spin_unlock_irqrestore(&zone->lock, flags);

	ret = pfn < end_pfn ? -EBUSY : 0;
out:
	trace_test_pages_isolated(start_pfn, end_pfn, pfn);
	return ret;
}

} // extern "C"
