// SPDX-License-Identifier: GPL-2.0
// The free scanner of compaction: from a zone's top downwards it takes
// free buddy blocks off the lists as migration targets, hands them to
// migration and takes back what was not used. Also the page-block skip
// hints and the zone's cached scanner positions, and their reset.
#include <korvu/compaction.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>
#include <trace/events/compaction.h>
#include "compaction_internal.h"
#include "internal.h"

/* Drops the zone lock every so often; true when a fatal signal ends the
 * scan. */
static bool compact_unlock_should_abort(spinlock_t *lock, unsigned long flags, bool *locked,
					struct compact_control *cc)
{
	if (*locked) {
		spin_unlock_irqrestore(lock, flags);
		*locked = false;
	}
	if (fatal_signal_pending(current)) {
		cc->contended = true;
		return true;
	}
	cond_resched();
	return false;
}

extern "C" {

unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long *start_pfn, unsigned long end_pfn,
				      struct list_head *freelist, unsigned int stride, bool strict)
{
	unsigned long nr_scanned = 0, total_isolated = 0;
	struct page *page;
	unsigned long flags = 0;
	bool locked = false;
	unsigned long blockpfn = *start_pfn;
	unsigned int order;

	/* Strict mode wants every free page of the range. */
	if (strict)
		stride = 1;

	page = pfn_to_page(blockpfn);

	for (; blockpfn < end_pfn; blockpfn += stride, page += stride) {
		int isolated;

		if (!(blockpfn % COMPACT_CLUSTER_MAX) &&
		    compact_unlock_should_abort(&cc->zone->lock, flags, &locked, cc))
			break;

		nr_scanned++;

		/* A used compound page is stepped over whole. */
		if (PageCompound(page)) {
			const unsigned int corder = compound_order(compound_head(page));

			if (corder <= BUDDY_MAX_ORDER && blockpfn + (1UL << corder) <= end_pfn) {
				blockpfn += (1UL << corder) - 1;
				page += (1UL << corder) - 1;
				nr_scanned += (1UL << corder) - 1;
			}
			goto isolate_fail;
		}

		if (!PageBuddy(page))
			goto isolate_fail;

		/* The lock only once a free page shows, and the page checked
		 * again under it. */
		if (!locked) {
			locked = compact_lock_irqsave(&cc->zone->lock, &flags, cc);
			if (!PageBuddy(page))
				goto isolate_fail;
		}

		order = buddy_order(page);
		isolated = __isolate_free_page(page, order);
		if (!isolated)
			break;
		set_page_private(page, order);

		nr_scanned += isolated - 1;
		total_isolated += isolated;
		cc->nr_freepages += isolated;
		list_add_tail(&page->lru, &freelist[order]);

		if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
			blockpfn += isolated;
			break;
		}
		/* The loop's increment steps past the block. */
		blockpfn += isolated - 1;
		page += isolated - 1;
		continue;

isolate_fail:
		if (strict)
			break;
	}

	if (locked)
		spin_unlock_irqrestore(&cc->zone->lock, flags);

	/* A stride may have stepped past the end. */
	if (unlikely(blockpfn > end_pfn))
		blockpfn = end_pfn;

	trace_mm_compaction_isolate_freepages(*start_pfn, blockpfn, nr_scanned, total_isolated);

	*start_pfn = blockpfn;

	/* Strict: all or nothing; the caller releases what was taken. */
	if (strict && blockpfn < end_pfn)
		total_isolated = 0;

	cc->total_free_scanned += nr_scanned;
	if (total_isolated)
		count_vm_events(COMPACTISOLATED, total_isolated);
	return total_isolated;
}

unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long isolated, pfn, block_start_pfn, block_end_pfn;
	int order;

	for (order = 0; order < BUDDY_ORDERS; order++)
		INIT_LIST_HEAD(&cc->freepages[order]);

	pfn = start_pfn;
	block_start_pfn = zone_pageblock_start_pfn(cc->zone, pfn);
	block_end_pfn = pageblock_end_pfn(pfn);

	for (; pfn < end_pfn;
	     pfn += isolated, block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		/* The start of a free block may lie before the range. */
		unsigned long isolate_start_pfn = pfn;

		/* A free block larger than a page block moved pfn on. */
		if (pfn >= block_end_pfn) {
			block_start_pfn = pageblock_start_pfn(pfn);
			block_end_pfn = pageblock_end_pfn(pfn);
		}

		block_end_pfn = min(block_end_pfn, end_pfn);

		if (!pageblock_pfn_to_page(block_start_pfn, block_end_pfn, cc->zone))
			break;

		isolated = isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, cc->freepages, 0, true);

		/* Strict: anything but a free page is a failure. */
		if (!isolated)
			break;
	}

	if (pfn < end_pfn) {
		release_free_list(cc->freepages);
		return 0;
	}
	return pfn;
}

unsigned long release_free_list(struct list_head *freepages)
{
	int order;
	unsigned long high_pfn = 0;

	for (order = 0; order < BUDDY_ORDERS; order++) {
		struct page *page, *next;

		list_for_each_entry_safe(page, next, &freepages[order], lru) {
			unsigned long pfn = page_to_pfn(page);

			list_del(&page->lru);
			/* Through the free path as an allocated page would
			 * go, so the lists and counters come out right. */
			post_alloc_hook(page, (unsigned int)order, __GFP_MOVABLE);
			set_page_count(page, 1);
			__free_pages(page, (unsigned int)order);
			if (pfn > high_pfn)
				high_pfn = pfn;
		}
	}
	return high_pfn;
}

} // extern "C"

/* Marks a block the free scanner finished and lowers its cached point. */
static void update_pageblock_skip(struct compact_control *cc, struct page *page, unsigned long pfn)
{
	struct zone *zone = cc->zone;

	if (cc->no_set_skip_hint)
		return;
	set_pageblock_skip(page);
	if (pfn < zone->compact_cached_free_pfn)
		zone->compact_cached_free_pfn = pfn;
}

/* Whether a block may give free targets. */
static bool suitable_migration_target(struct compact_control *cc, struct page *page)
{
	/* A free block as large as the goal is the goal, not a target. */
	if (PageBuddy(page)) {
		unsigned int order = cc->order > 0 ? (unsigned int)cc->order : pageblock_order;

		if (buddy_order_unsafe(page) >= order)
			return false;
	}
	if (cc->ignore_block_suitable)
		return true;
	return is_migrate_movable(get_pageblock_migratetype(page));
}

/* Takes the rest of the block around a fast search's pick. */
static void fast_isolate_around(struct compact_control *cc, unsigned long pfn)
{
	unsigned long start_pfn, end_pfn;
	struct page *page;

	if (cc->nr_freepages >= cc->nr_migratepages)
		return;
	/* Minimum latency: the pick alone. */
	if (cc->direct_compaction && cc->mode == MIGRATE_ASYNC)
		return;

	start_pfn = max(pageblock_start_pfn(pfn), cc->zone->zone_start_pfn);
	end_pfn = min(pageblock_end_pfn(pfn), zone_end_pfn(cc->zone));

	page = pageblock_pfn_to_page(start_pfn, end_pfn, cc->zone);
	if (!page)
		return;

	isolate_freepages_block(cc, &start_pfn, end_pfn, cc->freepages, 1, false);

	if (start_pfn == end_pfn && !cc->no_set_skip_hint)
		set_pageblock_skip(page);
}

/* The next order of the fast free search, -1 when it wrapped round. */
static int next_search_order(struct compact_control *cc, int order)
{
	order--;
	if (order < 0)
		order = cc->order - 1;

	/* Back where it started: the next search starts one order lower. */
	if (order == cc->search_order) {
		cc->search_order--;
		if (cc->search_order < 0)
			cc->search_order = (short)(cc->order - 1);
		return -1;
	}
	return order;
}

/* High-order movable free blocks near the free scanner's position, taken
 * from the free lists without a linear scan. */
static void fast_isolate_freepages(struct compact_control *cc)
{
	unsigned int limit = max(1U, freelist_scan_limit(cc) >> 1);
	unsigned int nr_scanned = 0, total_isolated = 0;
	unsigned long low_pfn, min_pfn, highest = 0;
	unsigned long nr_isolated = 0;
	unsigned long distance;
	struct page *page = nullptr;
	bool scan_start = false;
	int order;

	/* Small requests are served by the linear scan. */
	if (cc->order <= 0)
		return;

	/* At the start of the scan the search may look further and falls
	 * back to the highest block seen. */
	if (cc->free_pfn >= cc->zone->compact_init_free_pfn) {
		limit = pageblock_nr_pages >> 1;
		scan_start = true;
	}

	/* The top quarter of the distance is preferred, the top half
	 * accepted. */
	distance = cc->free_pfn - cc->migrate_pfn;
	low_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 2));
	min_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 1));

	if (WARN_ON_ONCE(min_pfn > low_pfn))
		low_pfn = min_pfn;

	cc->search_order = (short)min(cc->order - 1, (int)cc->search_order);

	for (order = cc->search_order; !page && order >= 0; order = next_search_order(cc, order)) {
		struct free_area *area = &cc->zone->free_area[order];
		struct list_head *freelist;
		struct page *freepage;
		unsigned long flags;
		unsigned int order_scanned = 0;
		unsigned long high_pfn = 0;

		if (!area->nr_free)
			continue;

		spin_lock_irqsave(&cc->zone->lock, flags);
		freelist = &area->free_list[MIGRATE_MOVABLE];
		list_for_each_entry_reverse(freepage, freelist, buddy_list) {
			unsigned long pfn;

			order_scanned++;
			nr_scanned++;
			pfn = page_to_pfn(freepage);

			if (pfn >= highest)
				highest = max(pageblock_start_pfn(pfn), cc->zone->zone_start_pfn);

			if (pfn >= low_pfn) {
				cc->fast_search_fail = 0;
				cc->search_order = (short)order;
				page = freepage;
				break;
			}

			if (pfn >= min_pfn && pfn > high_pfn) {
				high_pfn = pfn;
				/* A candidate: the rest of the search is
				 * shorter. */
				limit >>= 1;
			}

			if (order_scanned >= limit)
				break;
		}

		/* The best candidate when no preferred block showed. */
		if (!page && high_pfn) {
			page = pfn_to_page(high_pfn);
			freepage = page;
		}

		move_freelist_head(freelist, freepage);

		if (page) {
			if (__isolate_free_page(page, (unsigned int)order)) {
				set_page_private(page, (unsigned long)order);
				nr_isolated = 1UL << order;
				nr_scanned += (unsigned int)nr_isolated - 1;
				total_isolated += (unsigned int)nr_isolated;
				cc->nr_freepages += (unsigned int)nr_isolated;
				list_add_tail(&page->lru, &cc->freepages[order]);
				count_vm_events(COMPACTISOLATED, nr_isolated);
			} else {
				/* The watermark refused it: the search ends. */
				order = cc->search_order + 1;
				page = nullptr;
			}
		}

		spin_unlock_irqrestore(&cc->zone->lock, flags);

		if (cc->nr_freepages >= cc->nr_migratepages)
			break;

		if (order_scanned >= limit)
			limit = max(1U, limit >> 1);
	}

	trace_mm_compaction_fast_isolate_freepages(min_pfn, cc->free_pfn, nr_scanned, total_isolated);

	if (!page) {
		cc->fast_search_fail++;
		if (scan_start) {
			if (highest >= min_pfn) {
				page = pfn_to_page(highest);
				cc->free_pfn = highest;
			} else if (cc->direct_compaction && pfn_valid(min_pfn)) {
				page = pageblock_pfn_to_page(min_pfn,
							     min(pageblock_end_pfn(min_pfn), zone_end_pfn(cc->zone)),
							     cc->zone);
				if (page && !suitable_migration_target(cc, page))
					page = nullptr;
				cc->free_pfn = min_pfn;
			}
		}
	}

	if (highest && highest >= cc->zone->compact_cached_free_pfn) {
		highest -= pageblock_nr_pages;
		cc->zone->compact_cached_free_pfn = highest;
	}

	cc->total_free_scanned += nr_scanned;
	if (!page)
		return;

	low_pfn = page_to_pfn(page);
	fast_isolate_around(cc, low_pfn);
}

/* Fills the pass's free lists with targets, from the free scanner's
 * position downwards. */
static void isolate_freepages(struct compact_control *cc)
{
	struct zone *zone = cc->zone;
	struct page *page;
	unsigned long block_start_pfn;
	unsigned long isolate_start_pfn;
	unsigned long block_end_pfn;
	unsigned long low_pfn;
	struct list_head *freelist = cc->freepages;
	unsigned int stride;

	fast_isolate_freepages(cc);
	if (cc->nr_freepages)
		return;

	isolate_start_pfn = cc->free_pfn;
	block_start_pfn = pageblock_start_pfn(isolate_start_pfn);
	block_end_pfn = min(block_start_pfn + pageblock_nr_pages, zone_end_pfn(zone));
	low_pfn = pageblock_end_pfn(cc->migrate_pfn);
	/* Asynchronous passes sample blocks that give nothing. */
	stride = cc->mode == MIGRATE_ASYNC ? COMPACT_CLUSTER_MAX : 1;

	for (; block_start_pfn >= low_pfn; block_end_pfn = block_start_pfn, block_start_pfn -= pageblock_nr_pages,
					   isolate_start_pfn = block_start_pfn) {
		unsigned long nr_isolated;

		if (!(block_start_pfn % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
			cond_resched();

		page = pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone);
		if (!page) {
			unsigned long prev_pfn;

			prev_pfn = skip_offline_sections_reverse(block_start_pfn);
			if (prev_pfn)
				block_start_pfn = max(prev_pfn, low_pfn);
			continue;
		}

		if (!suitable_migration_target(cc, page))
			continue;
		if (!isolation_suitable(cc, page))
			continue;

		nr_isolated = isolate_freepages_block(cc, &isolate_start_pfn, block_end_pfn, freelist, stride, false);

		/* Scanned whole: not again until a reset. */
		if (isolate_start_pfn == block_end_pfn)
			update_pageblock_skip(cc, page, block_start_pfn - pageblock_nr_pages);

		if (cc->nr_freepages >= cc->nr_migratepages) {
			/* Resume at the next lower block when this one is
			 * done. */
			if (isolate_start_pfn >= block_end_pfn)
				isolate_start_pfn = block_start_pfn - pageblock_nr_pages;
			break;
		} else if (isolate_start_pfn < block_end_pfn) {
			/* Stopped early: contention or a fatal signal. */
			break;
		}

		if (nr_isolated) {
			stride = 1;
			continue;
		}
		stride = min((unsigned int)COMPACT_CLUSTER_MAX, stride << 1);
	}

	/* Where the next call resumes; below low_pfn the scanners met. */
	cc->free_pfn = isolate_start_pfn;
}

extern "C" {

struct folio *compaction_alloc(struct folio *src, unsigned long data)
{
	struct compact_control *cc = (struct compact_control *)data;
	struct folio *dst;
	int order = (int)folio_order(src);
	bool has_isolated_pages = false;
	int start_order;
	struct page *freepage;
	unsigned long size;

again:
	for (start_order = order; start_order < BUDDY_ORDERS; start_order++)
		if (!list_empty(&cc->freepages[start_order]))
			break;

	if (start_order == BUDDY_ORDERS) {
		if (has_isolated_pages)
			return nullptr;
		isolate_freepages(cc);
		has_isolated_pages = true;
		goto again;
	}

	freepage = list_first_entry(&cc->freepages[start_order], struct page, lru);
	size = 1UL << start_order;

	list_del(&freepage->lru);

	/* Split down to the wanted order; the upper halves stay listed. */
	while (start_order > order) {
		start_order--;
		size >>= 1;

		list_add(&freepage[size].lru, &cc->freepages[start_order]);
		set_page_private(&freepage[size], (unsigned long)start_order);
	}
	dst = (struct folio *)freepage;

	post_alloc_hook(&dst->page, (unsigned int)order, __GFP_MOVABLE);
	set_page_count(&dst->page, 1);
	if (order)
		prep_compound_page(&dst->page, (unsigned int)order);
	cc->nr_freepages -= 1U << order;
	cc->nr_migratepages -= 1U << order;
	if (order > 1)
		set_bit(PG_large_rmappable, &dst->_flags_1);
	return dst;
}

void compaction_free(struct folio *dst, unsigned long data)
{
	struct compact_control *cc = (struct compact_control *)data;
	int order = (int)folio_order(dst);
	struct page *page = &dst->page;

	if (folio_put_testzero(dst)) {
		if (free_pages_prepare(page, (unsigned int)order)) {
			set_page_private(page, (unsigned long)order);
			list_add(&dst->lru, &cc->freepages[order]);
			cc->nr_freepages += 1U << order;
		}
	}
	/* Someone else keeps a reference: it frees the folio. */
	cc->nr_migratepages += 1U << order;
}

} // extern "C"

/* ---- skip hints ---- */

/* Whether the block of pfn may give sources (LRU pages) or targets (free
 * pages); a yes clears its skip bit. */
static bool __reset_isolation_pfn(struct zone *zone, unsigned long pfn, bool check_source, bool check_target)
{
	struct page *page = pfn_to_online_page(pfn);
	struct page *block_page;
	struct page *end_page;
	unsigned long block_pfn;

	if (!page)
		return false;
	if (zone != page_zone(page))
		return false;
	if (pageblock_skip_persistent(page))
		return false;

	/* Both kinds looked for and the bit clear: nothing to do. */
	if (check_source && check_target && !get_pageblock_skip(page))
		return true;

	/* Targets only come from movable blocks. */
	if (!check_source && check_target && get_pageblock_migratetype(page) != MIGRATE_MOVABLE)
		return false;

	block_pfn = pageblock_start_pfn(pfn);
	block_pfn = max(block_pfn, zone->zone_start_pfn);
	block_page = pfn_to_online_page(block_pfn);
	if (block_page) {
		page = block_page;
		pfn = block_pfn;
	}

	block_pfn = pageblock_end_pfn(pfn) - 1;
	block_pfn = min(block_pfn, zone_end_pfn(zone) - 1);
	end_page = pfn_to_online_page(block_pfn);
	if (!end_page)
		return false;

	/* A sample of every eighth page is enough for a hint. */
	do {
		if (check_source && PageLRU(page)) {
			clear_pageblock_skip(page);
			return true;
		}
		if (check_target && PageBuddy(page)) {
			clear_pageblock_skip(page);
			return true;
		}
		page += 1UL << PAGE_ALLOC_COSTLY_ORDER;
	} while (page <= end_page);

	return false;
}

extern "C" {

void __reset_isolation_suitable(struct zone *zone)
{
	unsigned long migrate_pfn = zone->zone_start_pfn;
	unsigned long free_pfn = zone_end_pfn(zone) - 1;
	unsigned long reset_migrate = free_pfn;
	unsigned long reset_free = migrate_pfn;
	bool source_set = false;
	bool free_set = false;

	if (!zone->compact_blockskip_flush)
		return;
	zone->compact_blockskip_flush = false;

	/* Two walks towards each other; once one kind of restart point is
	 * found the walk looks for both kinds. */
	for (; migrate_pfn < free_pfn; migrate_pfn += pageblock_nr_pages, free_pfn -= pageblock_nr_pages) {
		cond_resched();

		if (__reset_isolation_pfn(zone, migrate_pfn, true, source_set) && migrate_pfn < reset_migrate) {
			source_set = true;
			reset_migrate = migrate_pfn;
			zone->compact_init_migrate_pfn = reset_migrate;
			zone->compact_cached_migrate_pfn[0] = reset_migrate;
			zone->compact_cached_migrate_pfn[1] = reset_migrate;
		}

		if (__reset_isolation_pfn(zone, free_pfn, free_set, true) && free_pfn > reset_free) {
			free_set = true;
			reset_free = free_pfn;
			zone->compact_init_free_pfn = reset_free;
			zone->compact_cached_free_pfn = reset_free;
		}
	}

	/* No sources below targets: the scanners meet at once. */
	if (reset_migrate >= reset_free) {
		zone->compact_cached_migrate_pfn[0] = migrate_pfn;
		zone->compact_cached_migrate_pfn[1] = migrate_pfn;
		zone->compact_cached_free_pfn = free_pfn;
	}
}

void reset_isolation_suitable(struct pglist_data *pgdat)
{
	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		__reset_isolation_suitable(zone);
	}
}

} // extern "C"
