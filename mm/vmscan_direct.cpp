// Direct reclaim, reclaim throttling, and the other requesters of reclaim:
// memory-group limits, node-local reclaim, hibernation and dropping the
// slab caches.
//
// An allocating task that finds no free page reclaims for itself through
// try_to_free_pages: the priority loop of do_try_to_free_pages shrinks
// each node of the zone list once per priority level. Reclaimers are put
// to sleep when they outrun the rest of the system: on a node's emergency
// reserve (throttle_direct_reclaim), and for write-back, isolation, lack
// of progress and congestion (reclaim_throttle), each with a short fixed
// time-out and a wake-up from the event that ends it.
//
// No lock is held across shrink_node; the waits use the node's queues and
// re-evaluate their conditions after each wake-up. A task's reclaim_state
// is installed for the duration of a request and never nested.
#include <korvu/bug.h>
#include <korvu/compaction.h>
#include <korvu/cpu.h>
#include <korvu/cpuset.h>
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/sched/mm.h>
#include <korvu/shrinker.h>
#include <korvu/topology.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>
#include <korvu/writeback.h>

#include "filemap_internal.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

extern "C" {

void set_task_reclaim_state(struct task_struct *task, struct reclaim_state *rs)
{
	/* Nesting would lose the outer request's count. */
	WARN_ON_ONCE(rs && task->reclaim_state);
	/* Cleared by the one that set it. */
	WARN_ON_ONCE(!rs && !task->reclaim_state);
	task->reclaim_state = rs;
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr;

	nr = zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_FILE) +
	     zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_FILE);
	if (can_reclaim_anon_pages(nullptr, zone_to_nid(zone), nullptr))
		nr += zone_page_state_snapshot(zone, NR_ZONE_INACTIVE_ANON) +
		      zone_page_state_snapshot(zone, NR_ZONE_ACTIVE_ANON);
	/* A zone with free memory but no LRU pages still counts. */
	if (!nr)
		return zone_page_state_snapshot(zone, NR_FREE_PAGES);
	return nr;
}

} // extern "C"

/* Whether the node's reclaimable pages are mostly waiting for write-back:
 * only then is sleeping for progress worth it. */
static bool skip_throttle_noprogress(struct pglist_data *pgdat)
{
	int reclaimable = 0, write_pending = 0;

	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;

		if (!managed_zone(zone))
			continue;
		reclaimable += (int)zone_reclaimable_pages(zone);
		write_pending += (int)zone_page_state_snapshot(zone, NR_ZONE_WRITE_PENDING);
	}
	return 2 * write_pending <= reclaimable;
}

extern "C" {

void reclaim_throttle(struct pglist_data *pgdat, enum vmscan_throttle_state reason)
{
	wait_queue_head_t *wqh = &pgdat->reclaim_wait[reason];
	long timeout;
	DEFINE_WAIT(wait);

	/* Kernel threads and user workers are not throttled, kswapd is. */
	if (!current_is_kswapd() && (current->flags & (PF_USER_WORKER | PF_KTHREAD))) {
		cond_resched();
		return;
	}

	switch (reason) {
	case VMSCAN_THROTTLE_WRITEBACK:
		timeout = HZ / 10;
		if (atomic_inc_return(&pgdat->nr_writeback_throttled) == 1)
			WRITE_ONCE(pgdat->nr_reclaim_start, node_page_state(pgdat, NR_THROTTLED_WRITTEN));
		break;
	case VMSCAN_THROTTLE_CONGESTED:
	case VMSCAN_THROTTLE_NOPROGRESS:
		if (skip_throttle_noprogress(pgdat)) {
			cond_resched();
			return;
		}
		timeout = 1;
		break;
	case VMSCAN_THROTTLE_ISOLATED:
		timeout = HZ / 50;
		break;
	default:
		WARN_ON_ONCE(1);
		timeout = HZ;
		break;
	}

	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	schedule_timeout(timeout);
	finish_wait(wqh, &wait);

	if (reason == VMSCAN_THROTTLE_WRITEBACK)
		atomic_dec(&pgdat->nr_writeback_throttled);
}

void __acct_reclaim_writeback(struct pglist_data *pgdat, struct folio *folio, int nr_throttled)
{
	unsigned long nr_written;

	node_stat_add_folio(folio, NR_THROTTLED_WRITTEN);
	/* Enough written since the first sleeper came: wake them. */
	nr_written = node_page_state(pgdat, NR_THROTTLED_WRITTEN) - READ_ONCE(pgdat->nr_reclaim_start);
	if (nr_written > SWAP_CLUSTER_MAX * (unsigned long)nr_throttled)
		wake_up(&pgdat->reclaim_wait[VMSCAN_THROTTLE_WRITEBACK]);
}

void snapshot_refaults(struct mem_cgroup *target_memcg, struct pglist_data *pgdat)
{
	struct lruvec *target_lruvec = mem_cgroup_lruvec(target_memcg, pgdat);

	target_lruvec->refaults[LRU_GEN_ANON] = lruvec_page_state(target_lruvec, WORKINGSET_ACTIVATE_ANON);
	target_lruvec->refaults[LRU_GEN_FILE] = lruvec_page_state(target_lruvec, WORKINGSET_ACTIVATE_FILE);
}

/* Free pages of the zones up to the normal zone above half their reserve;
 * kswapd is woken when not. */
bool allow_direct_reclaim(struct pglist_data *pgdat)
{
	unsigned long pfmemalloc_reserve = 0;
	unsigned long free_pages = 0;
	bool wmark_ok;

	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;

	for (int i = 0; i <= ZONE_NORMAL; i++) {
		struct zone *zone = &pgdat->node_zones[i];

		if (!managed_zone(zone))
			continue;
		if (!zone_reclaimable_pages(zone))
			continue;
		pfmemalloc_reserve += min_wmark_pages(zone);
		free_pages += zone_page_state_snapshot(zone, NR_FREE_PAGES);
	}

	if (!pfmemalloc_reserve)
		return true;

	wmark_ok = free_pages > pfmemalloc_reserve / 2;
	if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
		if (READ_ONCE(pgdat->kswapd_highest_zoneidx) > ZONE_NORMAL)
			WRITE_ONCE(pgdat->kswapd_highest_zoneidx, ZONE_NORMAL);
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return wmark_ok;
}

bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *pgdat = nullptr;

	if (current->flags & PF_KTHREAD)
		return false;
	/* A dying task frees memory: let it go. */
	if (fatal_signal_pending(current))
		return false;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		pgdat = zone->zone_pgdat;
		if (allow_direct_reclaim(pgdat))
			return false;
		break;
	}
	if (!pgdat)
		return false;

	count_vm_event(PGSCAN_DIRECT_THROTTLE);

	/* Without FS rights the waiter may hold what kswapd needs. */
	if (!(gfp_mask & __GFP_FS))
		wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat), HZ);
	else
		wait_event_killable(pgdat->pfmemalloc_wait, allow_direct_reclaim(pgdat));

	return fatal_signal_pending(current);
}

} // extern "C"

/* Whether a high-order request can be served by compaction now. */
static bool compaction_ready(struct zone *zone, struct scan_control *sc)
{
	unsigned long watermark;

	if (!(sc->gfp_mask & __GFP_IO))
		return false;
	if (zone_watermark_ok(zone, sc->order, min_wmark_pages(zone), sc->reclaim_idx, 0))
		return true;
	if (!compaction_suitable(zone, sc->order, sc->reclaim_idx))
		return false;
	/* Free pages above the high mark plus twice the request: compaction
	 * has room to work. */
	watermark = high_wmark_pages(zone) + (2UL << sc->order);
	return zone_watermark_ok_safe(zone, 0, watermark, sc->reclaim_idx);
}

static void consider_reclaim_throttle(struct pglist_data *pgdat, struct scan_control *sc)
{
	/* Better than 12.5 % efficiency: wake those waiting for progress. */
	if (sc->nr_reclaimed > (sc->nr_scanned >> 3)) {
		wait_queue_head_t *wqh = &pgdat->reclaim_wait[VMSCAN_THROTTLE_NOPROGRESS];

		if (waitqueue_active(wqh))
			wake_up(wqh);
		return;
	}
	if (current_is_kswapd() || cgroup_reclaim(sc))
		return;
	if (sc->priority == 1 && !sc->nr_reclaimed)
		reclaim_throttle(pgdat, VMSCAN_THROTTLE_NOPROGRESS);
}

static void shrink_zones(struct zonelist *zonelist, struct scan_control *sc)
{
	struct zoneref *z;
	struct zone *zone;
	gfp_t orig_mask = sc->gfp_mask;
	struct pglist_data *last_pgdat = nullptr;
	struct pglist_data *first_pgdat = nullptr;

	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)sc->reclaim_idx, sc->nodemask) {
		if (!cgroup_reclaim(sc)) {
			if (cpusets_enabled() && !cpuset_node_allowed(zone_to_nid(zone), GFP_KERNEL | __GFP_HARDWALL))
				continue;
			if (sc->order > PAGE_ALLOC_COSTLY_ORDER && compaction_ready(zone, sc)) {
				sc->compaction_ready = 1;
				continue;
			}
			if (zone->zone_pgdat == last_pgdat)
				continue;
		}

		if (!first_pgdat)
			first_pgdat = zone->zone_pgdat;
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		shrink_node(zone->zone_pgdat, sc);
	}

	if (first_pgdat)
		consider_reclaim_throttle(first_pgdat, sc);
	sc->gfp_mask = orig_mask;
}

extern "C" {

unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc)
{
	int initial_priority = sc->priority;
	struct pglist_data *last_pgdat;
	struct zoneref *z;
	struct zone *zone;

retry:
	if (!cgroup_reclaim(sc))
		__count_zid_vm_events(ALLOCSTALL, sc->reclaim_idx, 1);

	do {
		if (!sc->proactive)
			vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
		sc->nr_scanned = 0;
		shrink_zones(zonelist, sc);

		if (sc->nr_reclaimed >= sc->nr_to_reclaim)
			break;
		if (sc->compaction_ready)
			break;
		if (sc->priority < DEF_PRIORITY - 2)
			sc->may_writepage = 1;
	} while (--sc->priority >= 0);

	last_pgdat = nullptr;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)sc->reclaim_idx, sc->nodemask) {
		if (zone->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		snapshot_refaults(sc->target_mem_cgroup, zone->zone_pgdat);
		if (cgroup_reclaim(sc)) {
			struct lruvec *lruvec = mem_cgroup_lruvec(sc->target_mem_cgroup, zone->zone_pgdat);

			clear_bit(LRUVEC_CGROUP_CONGESTED, &lruvec->flags);
		}
	}

	if (sc->nr_reclaimed)
		return sc->nr_reclaimed;
	/* Aborted for compaction: that is progress. */
	if (sc->compaction_ready)
		return 1;

	/* Try harder before giving up: the whole hierarchy, then forced
	 * ageing, then groups under their low protection. */
	if (!sc->memcg_full_walk) {
		sc->priority = (s8)initial_priority;
		sc->memcg_full_walk = 1;
		goto retry;
	}
	if (sc->skipped_deactivate) {
		sc->priority = (s8)initial_priority;
		sc->force_deactivate = 1;
		sc->skipped_deactivate = 0;
		goto retry;
	}
	if (sc->memcg_low_skipped) {
		sc->priority = (s8)initial_priority;
		sc->force_deactivate = 0;
		sc->memcg_low_reclaim = 1;
		sc->memcg_low_skipped = 0;
		goto retry;
	}
	return 0;
}

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	unsigned long nr_reclaimed;
	struct scan_control sc = {};

	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.gfp_mask = current_gfp_context(gfp_mask);
	sc.reclaim_idx = (s8)gfp_zone(gfp_mask);
	sc.order = (s8)order;
	sc.nodemask = nodemask;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = 1;

	/* A throttled task that is dying gets pretended progress, so that
	 * nobody is killed on its behalf. */
	if (throttle_direct_reclaim(sc.gfp_mask, zonelist, nodemask))
		return 1;

	set_task_reclaim_state(current, &sc.reclaim_state);
	delayacct_freepages_start();
	nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	delayacct_freepages_end();
	set_task_reclaim_state(current, nullptr);
	return nr_reclaimed;
}

/* ---- the other requesters ---- */

/* The reclaim-behaviour bits of a group request, with the placement bits
 * of movable user memory. */
#define MEMCG_RECLAIM_GFP_MASK 0xbece0u
#define MEMCG_PLACEMENT_GFP 0x10000au

unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
					   unsigned int reclaim_options, int *swappiness)
{
	unsigned long nr_reclaimed;
	unsigned int noreclaim_flag;
	struct scan_control sc = {};
	struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);

	sc.nr_to_reclaim = max(nr_pages, SWAP_CLUSTER_MAX);
	sc.proactive_swappiness = swappiness;
	sc.gfp_mask = (current_gfp_context(gfp_mask) & MEMCG_RECLAIM_GFP_MASK) | MEMCG_PLACEMENT_GFP;
	sc.reclaim_idx = MAX_NR_ZONES - 1;
	sc.target_mem_cgroup = memcg;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = !!(reclaim_options & MEMCG_RECLAIM_MAY_SWAP);
	sc.proactive = !!(reclaim_options & MEMCG_RECLAIM_PROACTIVE);

	set_task_reclaim_state(current, &sc.reclaim_state);
	noreclaim_flag = memalloc_noreclaim_save();
	nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	memalloc_noreclaim_restore(noreclaim_flag);
	set_task_reclaim_state(current, nullptr);
	return nr_reclaimed;
}

unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
				     struct pglist_data *pgdat, unsigned long *nr_scanned)
{
	struct lruvec *lruvec = mem_cgroup_lruvec(memcg, pgdat);
	struct scan_control sc = {};

	WARN_ON_ONCE(!current->reclaim_state);

	sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	sc.target_mem_cgroup = memcg;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.reclaim_idx = MAX_NR_ZONES - 1;
	sc.may_swap = !noswap;
	/* The whole lruvec is eligible in one go. */
	sc.priority = 0;
	sc.gfp_mask = (gfp_mask & MEMCG_RECLAIM_GFP_MASK) | MEMCG_PLACEMENT_GFP;

	shrink_lruvec(lruvec, &sc);
	*nr_scanned = sc.nr_scanned;
	return sc.nr_reclaimed;
}

unsigned long node_pagecache_reclaimable(struct pglist_data *pgdat)
{
	unsigned long nr_pagecache_reclaimable;
	unsigned long delta = 0;

	if (node_reclaim_mode & RECLAIM_UNMAP) {
		nr_pagecache_reclaimable = node_page_state(pgdat, NR_FILE_PAGES);
	} else {
		unsigned long file_lru =
			node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_FILE);
		unsigned long file_mapped = node_page_state(pgdat, NR_FILE_MAPPED);

		nr_pagecache_reclaimable = file_lru > file_mapped ? file_lru - file_mapped : 0;
	}
	if (!(node_reclaim_mode & RECLAIM_WRITE))
		delta += node_page_state(pgdat, NR_FILE_DIRTY);
	if (unlikely(delta > nr_pagecache_reclaimable))
		delta = nr_pagecache_reclaimable;
	return nr_pagecache_reclaimable - delta;
}

} // extern "C"

static int __node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order)
{
	const unsigned long nr_pages = 1UL << order;
	unsigned int noreclaim_flag;
	struct scan_control sc = {};

	sc.nr_to_reclaim = max(nr_pages, SWAP_CLUSTER_MAX);
	sc.gfp_mask = current_gfp_context(gfp_mask);
	sc.order = (s8)order;
	sc.priority = NODE_RECLAIM_PRIORITY;
	sc.may_writepage = !!(node_reclaim_mode & RECLAIM_WRITE);
	sc.may_unmap = !!(node_reclaim_mode & RECLAIM_UNMAP);
	sc.may_swap = 1;
	sc.reclaim_idx = (s8)gfp_zone(gfp_mask);

	cond_resched();
	delayacct_freepages_start();
	noreclaim_flag = memalloc_noreclaim_save();
	set_task_reclaim_state(current, &sc.reclaim_state);

	if (node_pagecache_reclaimable(pgdat) > pgdat->min_unmapped_pages ||
	    node_page_state_pages(pgdat, NR_SLAB_RECLAIMABLE_B) > pgdat->min_slab_pages) {
		do {
			shrink_node(pgdat, &sc);
		} while (sc.nr_reclaimed < nr_pages && --sc.priority >= 0);
	}
	delayacct_freepages_end();

	set_task_reclaim_state(current, nullptr);
	memalloc_noreclaim_restore(noreclaim_flag);
	return sc.nr_reclaimed >= nr_pages;
}

extern "C" {

int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order)
{
	int ret;

	if (node_pagecache_reclaimable(pgdat) <= pgdat->min_unmapped_pages &&
	    node_page_state_pages(pgdat, NR_SLAB_RECLAIMABLE_B) <= pgdat->min_slab_pages)
		return NODE_RECLAIM_FULL;

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM) || (current->flags & PF_MEMALLOC))
		return NODE_RECLAIM_NOSCAN;
	/* Only the local node, or a node without processors. */
	if (node_state(pgdat->node_id, N_CPU) && pgdat->node_id != numa_node_id())
		return NODE_RECLAIM_NOSCAN;
	if (test_and_set_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags))
		return NODE_RECLAIM_NOSCAN;

	ret = __node_reclaim(pgdat, gfp_mask, order);
	clear_bit(PGDAT_RECLAIM_LOCKED, &pgdat->flags);

	if (ret)
		count_vm_event(PGSCAN_ZONE_RECLAIM_SUCCESS);
	else
		count_vm_event(PGSCAN_ZONE_RECLAIM_FAILED);
	return ret;
}

unsigned long shrink_all_memory(unsigned long nr_to_reclaim)
{
	struct scan_control sc = {};
	struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_HIGHUSER_MOVABLE);
	unsigned long nr_reclaimed;
	unsigned int noreclaim_flag;

	sc.nr_to_reclaim = nr_to_reclaim;
	sc.gfp_mask = GFP_HIGHUSER_MOVABLE;
	sc.reclaim_idx = MAX_NR_ZONES - 1;
	sc.priority = DEF_PRIORITY;
	sc.may_writepage = 1;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.hibernation_mode = 1;

	noreclaim_flag = memalloc_noreclaim_save();
	set_task_reclaim_state(current, &sc.reclaim_state);
	nr_reclaimed = do_try_to_free_pages(zonelist, &sc);
	set_task_reclaim_state(current, nullptr);
	memalloc_noreclaim_restore(noreclaim_flag);
	return nr_reclaimed;
}

/* Passes until the yield, shifted right by the pass number, is at most 1:
 * the loop ends even if shrinkers keep freeing a little. */
void drop_slab(void)
{
	int nid;
	int shift = 0;
	unsigned long freed;

	do {
		freed = 0;
		for_each_online_node(nid) {
			struct mem_cgroup *memcg = nullptr;

			if (fatal_signal_pending(current))
				return;
			memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
			do {
				freed += shrink_slab(GFP_KERNEL, nid, memcg, 0);
			} while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)) != nullptr);
		}
	} while ((freed >> shift++) > 1);
}

} // extern "C"
