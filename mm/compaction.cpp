// SPDX-License-Identifier: GPL-2.0
// Compaction policy: whether compacting a zone can help, one pass over a
// zone until a finish condition holds, the back-off from zones where it
// keeps failing, and direct compaction for an allocating task, whose
// capture hook takes a freed block of its order straight from the free
// path.
#include <korvu/compaction.h>
#include <korvu/cpumask.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/swap.h>
#include <korvu/vmstat.h>
#include <trace/events/compaction.h>
#include "compaction_internal.h"
#include "internal.h"

/* After this many failed synchronous passes a zone skips 63 requests. */
#define COMPACT_MAX_DEFER_SHIFT 6

extern "C" {

int sysctl_extfrag_threshold = 500;
int sysctl_compact_unevictable_allowed = 1;

/* ---- deferral ---- */

bool compaction_deferred(struct zone *zone, int order)
{
	unsigned long defer_limit = 1UL << zone->compact_defer_shift;

	if (order < zone->compact_order_failed)
		return false;

	/* The request that brings the count to the limit runs. */
	if (++zone->compact_considered >= defer_limit) {
		zone->compact_considered = (unsigned int)defer_limit;
		return false;
	}

	trace_mm_compaction_deferred(zone, order);
	return true;
}

void defer_compaction(struct zone *zone, int order)
{
	zone->compact_considered = 0;
	zone->compact_defer_shift++;

	if (order < zone->compact_order_failed)
		zone->compact_order_failed = order;

	if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;

	trace_mm_compaction_defer_compaction(zone, order);
}

void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if (order >= zone->compact_order_failed)
		zone->compact_order_failed = order + 1;

	trace_mm_compaction_defer_reset(zone, order);
}

/* The last request before a deferred zone is tried in full again. */
bool compaction_restarting(struct zone *zone, int order)
{
	if (order < zone->compact_order_failed)
		return false;
	return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       zone->compact_considered >= 1UL << zone->compact_defer_shift;
}

} // extern "C"

/* ---- suitability ---- */

/* Free memory above the watermark with room for the migration targets;
 * free pages of CMA blocks count, as migration can use them. */
static bool __compaction_suitable(struct zone *zone, int order, int highest_zoneidx, unsigned long wmark_target)
{
	unsigned long watermark;

	watermark = (order > PAGE_ALLOC_COSTLY_ORDER) ? low_wmark_pages(zone) : min_wmark_pages(zone);
	watermark += 2UL << order;
	return __zone_watermark_ok(zone, 0, watermark, highest_zoneidx, ALLOC_CMA, (long)wmark_target);
}

extern "C" {

bool compaction_suitable(struct zone *zone, int order, int highest_zoneidx)
{
	enum compact_result compact_result;
	bool suitable;

	suitable = __compaction_suitable(zone, order, highest_zoneidx, zone_page_state(zone, NR_FREE_PAGES));

	/*
	 * For costly orders the fragmentation index tells whether a failure
	 * comes from a lack of memory (low index), where compaction cannot
	 * help, or from fragmentation. Smaller orders are cheap to get by
	 * reclaim alone and are always tried.
	 */
	if (suitable) {
		compact_result = COMPACT_CONTINUE;
		if (order > PAGE_ALLOC_COSTLY_ORDER) {
			int fragindex = fragmentation_index(zone, (unsigned int)order);

			if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold) {
				suitable = false;
				compact_result = COMPACT_NOT_SUITABLE_ZONE;
			}
		}
	} else {
		compact_result = COMPACT_SKIPPED;
	}

	trace_mm_compaction_suitable(zone, order, compact_result);
	return suitable;
}

bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags)
{
	struct zone *zone;
	struct zoneref *z;

	/* Would reclaiming part of each zone's reclaimable memory let
	 * compaction run? */
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		unsigned long available;

		/* Not all of it: reclaim cannot free everything. */
		available = zone_reclaimable_pages(zone) / (unsigned long)order;
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (__compaction_suitable(zone, order, ac->highest_zoneidx, available))
			return true;
	}
	return false;
}

enum compact_result compaction_suit_allocation_order(struct zone *zone, unsigned int order, int highest_zoneidx,
						     unsigned int alloc_flags)
{
	unsigned long watermark;

	watermark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & AF_WMARK_MASK));
	if (zone_watermark_ok(zone, order, watermark, highest_zoneidx, alloc_flags))
		return COMPACT_SUCCESS;

	if (!compaction_suitable(zone, (int)order, highest_zoneidx))
		return COMPACT_SKIPPED;

	return COMPACT_CONTINUE;
}

} // extern "C"

/* ---- the finish test ---- */

static enum compact_result __compact_finished(struct compact_control *cc)
{
	unsigned int order;
	const int migratetype = cc->migratetype;
	int ret;

	/* The scanners met. */
	if (compact_scanners_met(cc)) {
		reset_cached_positions(cc->zone);

		/* Direct compaction marked blocks skip on the way: the next
		 * kswapd sleep clears them, so they are not skipped forever. */
		if (cc->direct_compaction)
			cc->zone->compact_blockskip_flush = true;

		if (cc->whole_zone)
			return COMPACT_COMPLETE;
		return COMPACT_PARTIAL_SKIPPED;
	}

	if (cc->proactive_compaction) {
		int score, wmark_low;
		struct pglist_data *pgdat = cc->zone->zone_pgdat;

		/* Proactive work gives way to reclaim. */
		if (kswapd_is_running(pgdat))
			return COMPACT_PARTIAL_SKIPPED;

		score = fragmentation_score_zone(cc->zone);
		wmark_low = fragmentation_score_wmark(true);

		if (score > wmark_low)
			ret = COMPACT_CONTINUE;
		else
			ret = COMPACT_SUCCESS;
		goto out;
	}

	if (cc->order == -1)
		return COMPACT_CONTINUE;

	/* A started block is always finished, so it can become free. */
	if (!pageblock_aligned(cc->migrate_pfn))
		return COMPACT_CONTINUE;

	/* Done when a free page of the wanted migrate type, or one the
	 * allocator would take from another type, is there. */
	ret = COMPACT_NO_SUITABLE_PAGE;
	for (order = (unsigned int)cc->order; order < BUDDY_ORDERS; order++) {
		struct free_area *area = &cc->zone->free_area[order];
		bool can_steal;

		if (!free_area_empty(area, migratetype))
			return COMPACT_SUCCESS;

		if (find_suitable_fallback(area, order, migratetype, true, &can_steal) != -1)
			return COMPACT_SUCCESS;
	}

out:
	if (cc->contended || fatal_signal_pending(current))
		ret = COMPACT_CONTENDED;
	return (enum compact_result)ret;
}

static enum compact_result compact_finished(struct compact_control *cc)
{
	enum compact_result ret;

	ret = __compact_finished(cc);
	trace_mm_compaction_finished(cc->zone, cc->order, ret);
	if (ret == COMPACT_NO_SUITABLE_PAGE)
		ret = COMPACT_CONTINUE;
	return ret;
}

extern "C" {

/* ---- one pass ---- */

enum compact_result compact_zone(struct compact_control *cc, struct capture_control *capc)
{
	enum compact_result ret;
	unsigned long start_pfn = cc->zone->zone_start_pfn;
	unsigned long end_pfn = zone_end_pfn(cc->zone);
	unsigned long last_migrated_pfn;
	const bool sync = cc->mode != MIGRATE_ASYNC;
	bool update_cached;
	unsigned int nr_succeeded = 0, nr_migratepages;
	int order;

	cc->total_migrate_scanned = 0;
	cc->total_free_scanned = 0;
	cc->nr_migratepages = 0;
	cc->nr_freepages = 0;
	for (order = 0; order < BUDDY_ORDERS; order++)
		INIT_LIST_HEAD(&cc->freepages[order]);
	INIT_LIST_HEAD(&cc->migratepages);

	cc->migratetype = gfp_migratetype(cc->gfp_mask);

	if (cc->order != -1) {
		ret = compaction_suit_allocation_order(cc->zone, (unsigned int)cc->order, cc->highest_zoneidx,
						       cc->alloc_flags);
		if (ret != COMPACT_CONTINUE)
			return ret;
	}

	/* The last request before a long deferral sees the zone afresh. */
	if (compaction_restarting(cc->zone, cc->order))
		__reset_isolation_suitable(cc->zone);

	/*
	 * The scanners start where the last pass stopped unless the whole
	 * zone is wanted; asynchronous and synchronous passes keep their own
	 * migration restart points.
	 */
	cc->fast_start_pfn = 0;
	if (cc->whole_zone) {
		cc->migrate_pfn = start_pfn;
		cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
	} else {
		cc->migrate_pfn = cc->zone->compact_cached_migrate_pfn[sync];
		cc->free_pfn = cc->zone->compact_cached_free_pfn;
		if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
			cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
			cc->zone->compact_cached_free_pfn = cc->free_pfn;
		}
		if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
			cc->migrate_pfn = start_pfn;
			cc->zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
			cc->zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
		}

		if (cc->migrate_pfn <= cc->zone->compact_init_migrate_pfn)
			cc->whole_zone = true;
	}

	last_migrated_pfn = 0;

	/* While an asynchronous pass finds nothing, the synchronous restart
	 * point follows it, so a synchronous pass does not rescan. */
	update_cached = !sync && cc->zone->compact_cached_migrate_pfn[0] == cc->zone->compact_cached_migrate_pfn[1];

	trace_mm_compaction_begin(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync);

	/* Folios on this CPU's LRU batches cannot be isolated. */
	lru_add_drain();

	while ((ret = compact_finished(cc)) == COMPACT_CONTINUE) {
		int err;
		unsigned long iteration_start_pfn = cc->migrate_pfn;

		/* The block just migrated from is finished first. */
		cc->finish_pageblock = false;
		if (pageblock_start_pfn(last_migrated_pfn) == pageblock_start_pfn(iteration_start_pfn))
			cc->finish_pageblock = true;

rescan:
		switch (isolate_migratepages(cc)) {
		case ISOLATE_ABORT:
			ret = COMPACT_CONTENDED;
			putback_movable_pages(&cc->migratepages);
			cc->nr_migratepages = 0;
			goto out;
		case ISOLATE_NONE:
			if (update_cached)
				cc->zone->compact_cached_migrate_pfn[1] = cc->zone->compact_cached_migrate_pfn[0];
			/* Nothing to migrate: still drain below if a block was
			 * left. */
			goto check_drain;
		case ISOLATE_SUCCESS:
			update_cached = false;
			last_migrated_pfn = max(cc->zone->zone_start_pfn, pageblock_start_pfn(cc->migrate_pfn - 1));
		}

		/* compaction_free may raise nr_migratepages again. */
		nr_migratepages = cc->nr_migratepages;
		err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free, (unsigned long)cc,
				    cc->mode, MR_COMPACTION, &nr_succeeded);

		trace_mm_compaction_migratepages(nr_migratepages, nr_succeeded);

		/* All pages were either migrated or will be released. */
		cc->nr_migratepages = 0;
		if (err) {
			putback_movable_pages(&cc->migratepages);
			/* Out of targets while the scanners have not met:
			 * the zone has no room left to compact into. */
			if (err == -ENOMEM && !compact_scanners_met(cc)) {
				ret = COMPACT_CONTENDED;
				goto out;
			}
			/*
			 * A partially migrated block cannot become free in
			 * the lighter modes: an order-aligned block with a
			 * failure is finished now so the pass moves on past it
			 * rather than coming back.
			 */
			if (!pageblock_aligned(cc->migrate_pfn) && !cc->ignore_skip_hint && !cc->finish_pageblock &&
			    (cc->mode < MIGRATE_SYNC)) {
				cc->finish_pageblock = true;

				/* Page-block sized requests: the whole block
				 * must come free; forget it. */
				if (cc->order == pageblock_order)
					last_migrated_pfn = 0;

				goto rescan;
			}
		}

		/* A captured page ends the pass: nothing more is needed. */
		if (capc && capc->page) {
			ret = COMPACT_SUCCESS;
			break;
		}

check_drain:
		/*
		 * Once the migration scanner left the order-aligned block it
		 * migrated from, the pages freed by that migration may sit in
		 * this CPU's caches instead of merging: they are drained.
		 */
		if (cc->order > 0 && last_migrated_pfn) {
			unsigned long current_block_start = block_start_pfn(cc->migrate_pfn, cc->order);

			if (last_migrated_pfn < current_block_start) {
				lru_add_drain_cpu_zone(cc->zone);
				/* No more flushing until the next migration. */
				last_migrated_pfn = 0;
			}
		}
	}

out:
	/* Free pages not used as targets go back; the free scanner's cached
	 * point rises to the highest of them so they are found again. */
	if (cc->nr_freepages > 0) {
		unsigned long free_pfn = release_free_list(cc->freepages);

		cc->nr_freepages = 0;
		VM_BUG_ON(free_pfn == 0);
		free_pfn = pageblock_start_pfn(free_pfn);
		if (free_pfn > cc->zone->compact_cached_free_pfn)
			cc->zone->compact_cached_free_pfn = free_pfn;
	}

	count_vm_events(COMPACTMIGRATE_SCANNED, cc->total_migrate_scanned);
	count_vm_events(COMPACTFREE_SCANNED, cc->total_free_scanned);

	trace_mm_compaction_end(start_pfn, cc->migrate_pfn, cc->free_pfn, end_pfn, sync, ret);

	VM_BUG_ON(!list_empty(&cc->migratepages));
	return ret;
}

} // extern "C"

/* ---- direct compaction ---- */

static enum compact_result compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask,
					      enum compact_priority prio, unsigned int alloc_flags,
					      int highest_zoneidx, struct page **capture)
{
	enum compact_result ret;
	struct compact_control cc = {
		.zone = zone,
		.search_order = (short)order,
		.gfp_mask = gfp_mask,
		.order = order,
		.alloc_flags = alloc_flags,
		.highest_zoneidx = highest_zoneidx,
		.mode = (prio == COMPACT_PRIO_ASYNC) ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT,
		.ignore_skip_hint = (prio == MIN_COMPACT_PRIORITY),
		.ignore_block_suitable = (prio == MIN_COMPACT_PRIORITY),
		.direct_compaction = true,
		.whole_zone = (prio == MIN_COMPACT_PRIORITY),
	};
	struct capture_control capc = {
		.cc = &cc,
		.page = nullptr,
	};

	/* Published only once both records are complete: the free path may
	 * read it from an interrupt on this CPU. */
	barrier();
	WRITE_ONCE(current->capture_control, &capc);

	ret = compact_zone(&cc, &capc);

	/* One store: the free path sees the pointer or none. */
	WRITE_ONCE(current->capture_control, nullptr);
	*capture = READ_ONCE(capc.page);

	/* A page captured meanwhile is a success, whatever the pass said. */
	if (*capture)
		ret = COMPACT_SUCCESS;
	return ret;
}

extern "C" {

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture)
{
	struct zoneref *z;
	struct zone *zone;
	enum compact_result rc = COMPACT_SKIPPED;

	/* Migration may need I/O. */
	if (!gfp_compaction_allowed(gfp_mask))
		return COMPACT_SKIPPED;

	trace_mm_compaction_try_to_compact_pages((int)order, gfp_mask, prio);

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		enum compact_result status;

		/* No cpusets restrict the nodes a task may use. */

		if (prio > MIN_COMPACT_PRIORITY && compaction_deferred(zone, (int)order)) {
			rc = max_t(enum compact_result, COMPACT_DEFERRED, rc);
			continue;
		}

		status = compact_zone_order(zone, (int)order, gfp_mask, prio, alloc_flags, ac->highest_zoneidx,
					    capture);
		rc = max(status, rc);

		if (status == COMPACT_SUCCESS) {
			/* The allocation that follows confirms with true. */
			compaction_defer_reset(zone, (int)order, false);
			break;
		}

		/* A full synchronous pass that failed: back off this zone. */
		if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
			defer_compaction(zone, (int)order);

		/* An asynchronous pass gives way; a dying task stops. */
		if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current))
			break;
	}
	return rc;
}

/* ---- the capture hook of the free path ---- */

bool compaction_capture(struct capture_control *capc, struct page *page, int order, int migratetype)
{
	if (!capc || order != capc->cc->order)
		return false;

	/* Isolated blocks are nobody's. */
	if (is_migrate_isolate(migratetype))
		return false;

	/* A movable block below page-block size is left to movable
	 * requests; taking it for another type would mix the block. */
	if (order < pageblock_order && migratetype == MIGRATE_MOVABLE && capc->cc->migratetype != MIGRATE_MOVABLE)
		return false;

	capc->page = page;
	return true;
}

} // extern "C"
