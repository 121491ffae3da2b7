// Page reclaim: node shrinking and the balance between the LRU lists.
//
// Every reclaimer (kswapd, an allocating task in direct reclaim, memory
// group limit reclaim, node reclaim, hibernation) frees memory of one node
// by calling shrink_node with a scan_control saying how much to free, from
// what and under which restrictions. shrink_node hands root reclaim to the
// multi-generation LRU when it is on (mm/lru_gen_driver.cpp); otherwise it
// walks the memory groups under the target, balances for each lruvec how
// many anonymous and file folios to scan (get_scan_count), shrinks the
// lists in batches of 32 (mm/vmscan_lru.cpp) and trims the slab caches.
//
// Without swap space can_reclaim_anon_pages is false, so the balance is
// file only and anonymous folios are never scanned for eviction.
//
// Locking: only the lruvec's lru_lock, briefly, to read the reclaim costs;
// node and lruvec flags change with atomic bit operations. Any number of
// tasks may shrink one node at once.
#include <korvu/bug.h>
#include <korvu/compaction.h>
#include <korvu/init.h>
#include <korvu/math.h>
#include <korvu/memory-tiers.h>
#include <korvu/shrinker.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>

#include "lru_gen_internal.h"
#include "vmscan_internal.h"

extern "C" {

bool current_is_kswapd(void) { return (current->flags & PF_KSWAPD) != 0; }

/* The relative cost of swapping anonymous pages against refetching file
 * pages, 0 to 200. */
int vm_swappiness = 60;

int sc_swappiness(struct scan_control *sc, struct mem_cgroup *memcg)
{
	if (sc->proactive && sc->proactive_swappiness)
		return *sc->proactive_swappiness;
	/* Without memory groups every group is the root. */
	return READ_ONCE(vm_swappiness);
}

/* Cold folios go to a slower node instead of swap or eviction when the
 * switch is on, the reclaimer allows it and the node has a target. */
bool can_demote(int nid, struct scan_control *sc)
{
	if (!numa_demotion_enabled || (sc && sc->no_demotion))
		return false;
	return next_demotion_node(nid) != NUMA_NO_NODE;
}

bool can_reclaim_anon_pages(struct mem_cgroup *memcg, int nid, struct scan_control *sc)
{
	if (memcg) {
		if (mem_cgroup_get_nr_swap_pages(memcg) > 0)
			return true;
	} else if (get_nr_swap_pages() > 0) {
		return true;
	}
	return can_demote(nid, sc);
}

bool can_age_anon_pages(struct lruvec *lruvec, struct scan_control *sc)
{
	if (total_swap_pages > 0)
		return true;
	return can_demote(lruvec_pgdat(lruvec)->node_id, sc);
}

/* Pages of a list in the zones up to zone_idx. */
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx)
{
	unsigned long size = 0;

	for (int zid = 0; zid <= zone_idx; zid++) {
		struct zone *zone = &lruvec_pgdat(lruvec)->node_zones[zid];

		if (!managed_zone(zone))
			continue;
		size += mem_cgroup_get_zone_lru_size(lruvec, lru, zid);
	}
	return size;
}

/* Below 1 GiB of list pages the inactive list is held about as large as
 * the active one; at 10 GiB at a tenth, at 1 TiB at about a hundredth. */
bool inactive_is_low(struct lruvec *lruvec, enum lru_list inactive_lru)
{
	enum lru_list active_lru = (enum lru_list)(inactive_lru + 1);
	unsigned long inactive = lruvec_page_state(lruvec, (enum node_stat_item)(NR_LRU_BASE + (int)inactive_lru));
	unsigned long active = lruvec_page_state(lruvec, (enum node_stat_item)(NR_LRU_BASE + (int)active_lru));
	unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long inactive_ratio = gb ? int_sqrt(10 * gb) : 1;

	return inactive * inactive_ratio < active;
}

/* Pages freed outside the LRU (slab) count for root reclaim only. */
void flush_reclaim_state(struct scan_control *sc)
{
	if (current->reclaim_state && root_reclaim(sc)) {
		sc->nr_reclaimed += current->reclaim_state->reclaimed;
		current->reclaim_state->reclaimed = 0;
	}
}

} // extern "C"

/* ---- the scan balance ---- */

namespace {

enum scan_balance {
	SCAN_EQUAL,
	SCAN_FRACT,
	SCAN_ANON,
	SCAN_FILE,
};

} // namespace

static void prepare_scan_control(struct pglist_data *pgdat, struct scan_control *sc)
{
	struct lruvec *target_lruvec = mem_cgroup_lruvec(sc->target_mem_cgroup, pgdat);
	unsigned long refaults;

	mem_cgroup_flush_stats_ratelimited(sc->target_mem_cgroup);

	spin_lock_irq(&target_lruvec->lru_lock);
	sc->anon_cost = target_lruvec->anon_cost;
	sc->file_cost = target_lruvec->file_cost;
	spin_unlock_irq(&target_lruvec->lru_lock);

	/* Age an active list when its type refaults or its inactive list is
	 * small. */
	if (!sc->force_deactivate) {
		refaults = lruvec_page_state(target_lruvec, WORKINGSET_ACTIVATE_ANON);
		if (refaults != target_lruvec->refaults[LRU_GEN_ANON] ||
		    inactive_is_low(target_lruvec, LRU_INACTIVE_ANON))
			sc->may_deactivate |= 1;
		else
			sc->may_deactivate &= ~1u;

		refaults = lruvec_page_state(target_lruvec, WORKINGSET_ACTIVATE_FILE);
		if (refaults != target_lruvec->refaults[LRU_GEN_FILE] ||
		    inactive_is_low(target_lruvec, LRU_INACTIVE_FILE))
			sc->may_deactivate |= 2;
		else
			sc->may_deactivate &= ~2u;
	} else {
		sc->may_deactivate = 3;
	}

	/* Plenty of inactive cache and no file refaults: trim the cache only. */
	if (!sc->no_cache_trim_mode && (lruvec_page_state(target_lruvec, NR_INACTIVE_FILE) >> sc->priority) &&
	    !(sc->may_deactivate & 2))
		sc->cache_trim_mode = 1;
	else
		sc->cache_trim_mode = 0;

	/* Too little file cache to be worth scanning: anonymous only. */
	if (!cgroup_reclaim(sc)) {
		unsigned long total_high_wmark = 0;
		unsigned long free, anon;

		free = sum_zone_node_page_state(pgdat->node_id, NR_FREE_PAGES);
		unsigned long file = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);

		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &pgdat->node_zones[z];

			if (!managed_zone(zone))
				continue;
			total_high_wmark += high_wmark_pages(zone);
		}
		anon = node_page_state(pgdat, NR_INACTIVE_ANON);
		sc->file_is_tiny =
			file + free <= total_high_wmark && !(sc->may_deactivate & 1) && (anon >> sc->priority);
	}
}

/* How many folios of each list to scan; nr is indexed by lru_list. */
static void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long *nr)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	int swappiness = sc_swappiness(sc, memcg);
	u64 fraction[ANON_AND_FILE] = {};
	u64 denominator = 0;
	enum scan_balance scan_balance;

	if (!sc->may_swap || !can_reclaim_anon_pages(memcg, pgdat->node_id, sc)) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (cgroup_reclaim(sc) && !swappiness) {
		scan_balance = SCAN_FILE;
		goto out;
	}
	if (!sc->priority && swappiness) {
		scan_balance = SCAN_EQUAL;
		goto out;
	}
	if (sc->file_is_tiny) {
		scan_balance = SCAN_ANON;
		goto out;
	}
	if (sc->cache_trim_mode) {
		scan_balance = SCAN_FILE;
		goto out;
	}

	{
		/* Adding the total keeps each type at a third of the pressure or
		 * more before swappiness is applied. */
		u64 total_cost = sc->anon_cost + sc->file_cost;
		u64 anon_cost = total_cost + sc->anon_cost;
		u64 file_cost = total_cost + sc->file_cost;
		u64 total = anon_cost + file_cost;
		u64 ap = (u64)swappiness * (total + 1) / (anon_cost + 1);
		u64 fp = (u64)(MAX_SWAPPINESS - swappiness) * (total + 1) / (file_cost + 1);

		scan_balance = SCAN_FRACT;
		fraction[LRU_GEN_ANON] = ap;
		fraction[LRU_GEN_FILE] = fp;
		denominator = ap + fp;
	}
out:
	for (int l = 0; l < (int)LRU_UNEVICTABLE; l++) {
		enum lru_list lru = (enum lru_list)l;
		int file = is_file_lru(lru);
		unsigned long lruvec_size = lruvec_lru_size(lruvec, lru, sc->reclaim_idx);
		unsigned long scan;
		unsigned long min, low;

		mem_cgroup_protection(sc->target_mem_cgroup, memcg, &min, &low);
		if (min || low) {
			unsigned long cgroup_size = mem_cgroup_size(memcg);
			unsigned long protection;

			if (!sc->memcg_low_reclaim && low > min) {
				protection = low;
				sc->memcg_low_skipped = 1;
			} else {
				protection = min;
			}
			cgroup_size = max(cgroup_size, protection);
			scan = lruvec_size - lruvec_size * protection / (cgroup_size + 1);
			scan = max(scan, SWAP_CLUSTER_MAX);
		} else {
			scan = lruvec_size;
		}

		scan >>= sc->priority;
		/* A dying group's last pages are reclaimed in any case. */
		if (!scan && !mem_cgroup_online(memcg))
			scan = min(lruvec_size, SWAP_CLUSTER_MAX);

		switch (scan_balance) {
		case SCAN_EQUAL:
			break;
		case SCAN_FRACT:
			if (mem_cgroup_online(memcg))
				scan = (unsigned long)((u64)scan * fraction[file] / denominator);
			else
				scan = (unsigned long)DIV_ROUND_UP((u64)scan * fraction[file], denominator);
			break;
		case SCAN_FILE:
		case SCAN_ANON:
			if ((scan_balance == SCAN_FILE) != (file != 0))
				scan = 0;
			break;
		}
		nr[l] = scan;
	}
}

extern "C" {

void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc)
{
	unsigned long nr[NR_LRU_LISTS];
	unsigned long targets[NR_LRU_LISTS];
	unsigned long nr_to_scan;
	unsigned long nr_reclaimed = 0;
	unsigned long nr_to_reclaim = sc->nr_to_reclaim;
	bool proportional_reclaim;

	if (lru_gen_enabled() && !root_reclaim(sc)) {
		lru_gen_shrink_lruvec(lruvec, sc);
		return;
	}

	get_scan_count(lruvec, sc, nr);
	memcpy(targets, nr, sizeof(nr));

	/* A direct reclaimer at the first priority finishes its whole batch
	 * even after its target is met. */
	proportional_reclaim = !cgroup_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;

	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		unsigned long nr_anon, nr_file, percentage, nr_scanned;

		for (int l = 0; l < (int)LRU_UNEVICTABLE; l++) {
			enum lru_list lru = (enum lru_list)l;

			if (!nr[l])
				continue;
			nr_to_scan = min(nr[l], SWAP_CLUSTER_MAX);
			nr[l] -= nr_to_scan;
			if (!is_active_lru(lru)) {
				nr_reclaimed += shrink_inactive_list(nr_to_scan, lruvec, sc, lru);
			} else if (sc->may_deactivate & (is_file_lru(lru) ? 2u : 1u)) {
				shrink_active_list(nr_to_scan, lruvec, sc, lru);
			} else {
				sc->skipped_deactivate = 1;
			}
		}

		cond_resched();

		if (nr_reclaimed < nr_to_reclaim || proportional_reclaim)
			continue;

		/* Target met: scan the larger type only to the fraction of its
		 * target that the smaller one reached. */
		nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
		nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
		if (!nr_file || !nr_anon)
			break;

		int lru;
		if (nr_file > nr_anon) {
			unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;

			lru = LRU_INACTIVE_FILE;
			percentage = nr_anon * 100 / scan_target;
			nr[LRU_INACTIVE_ANON] = nr[LRU_ACTIVE_ANON] = 0;
		} else {
			unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;

			lru = LRU_INACTIVE_ANON;
			percentage = nr_file * 100 / scan_target;
			nr[LRU_INACTIVE_FILE] = nr[LRU_ACTIVE_FILE] = 0;
		}
		for (int l = lru; l <= lru + 1; l++) {
			nr_scanned = targets[l] - nr[l];
			nr[l] = targets[l] * (100 - percentage) / 100;
			nr[l] -= min(nr[l], nr_scanned);
		}
	}
	sc->nr_reclaimed += nr_reclaimed;

	/* Keep the inactive anonymous list filled while anything can age. */
	if (can_age_anon_pages(lruvec, sc) && inactive_is_low(lruvec, LRU_INACTIVE_ANON))
		shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
}

} // extern "C"

/* Reclaim for compaction: only high orders, and only while freed pages
 * may still let compaction make the block. */
static bool in_reclaim_compaction(struct scan_control *sc)
{
	return (sc->gfp_mask & __GFP_IO) && sc->order &&
	       (sc->order > PAGE_ALLOC_COSTLY_ORDER || sc->priority < DEF_PRIORITY - 2);
}

static bool should_continue_reclaim(struct pglist_data *pgdat, unsigned long nr_reclaimed,
				    struct scan_control *sc)
{
	unsigned long pages_for_compaction, inactive_lru_pages;

	if (!in_reclaim_compaction(sc))
		return false;
	if (!nr_reclaimed)
		return false;

	for (int z = 0; z <= sc->reclaim_idx; z++) {
		struct zone *zone = &pgdat->node_zones[z];

		if (!managed_zone(zone))
			continue;
		/* The allocation can succeed already, or compaction can run. */
		if (zone_watermark_ok(zone, sc->order, min_wmark_pages(zone), sc->reclaim_idx, 0))
			return false;
		if (compaction_suitable(zone, sc->order, sc->reclaim_idx))
			return false;
	}

	pages_for_compaction = 2UL << sc->order;
	inactive_lru_pages = node_page_state(pgdat, NR_INACTIVE_FILE);
	if (can_reclaim_anon_pages(nullptr, pgdat->node_id, sc))
		inactive_lru_pages += node_page_state(pgdat, NR_INACTIVE_ANON);
	return inactive_lru_pages > pages_for_compaction;
}

static void shrink_node_memcgs(struct pglist_data *pgdat, struct scan_control *sc)
{
	struct mem_cgroup *target_memcg = sc->target_mem_cgroup;
	struct mem_cgroup_reclaim_cookie reclaim = {.pgdat = pgdat, .generation = 0};
	struct mem_cgroup_reclaim_cookie *partial = &reclaim;
	struct mem_cgroup *memcg;

	/* kswapd and full walks do not share a position with others. */
	if (current_is_kswapd() || sc->memcg_full_walk)
		partial = nullptr;

	memcg = mem_cgroup_iter(target_memcg, nullptr, partial);
	do {
		struct lruvec *lruvec = mem_cgroup_lruvec(memcg, pgdat);
		unsigned long reclaimed, scanned;

		cond_resched();
		mem_cgroup_calculate_protection(target_memcg, memcg);

		if (mem_cgroup_below_min(target_memcg, memcg)) {
			continue;
		} else if (mem_cgroup_below_low(target_memcg, memcg)) {
			if (!sc->memcg_low_reclaim) {
				sc->memcg_low_skipped = 1;
				continue;
			}
			memcg_memory_event(memcg, MEMCG_LOW);
		}

		reclaimed = sc->nr_reclaimed;
		scanned = sc->nr_scanned;

		shrink_lruvec(lruvec, sc);
		shrink_slab(sc->gfp_mask, pgdat->node_id, memcg, sc->priority);

		if (!sc->proactive)
			vmpressure(sc->gfp_mask, memcg, false, sc->nr_scanned - scanned, sc->nr_reclaimed - reclaimed);

		if (partial && sc->nr_reclaimed >= sc->nr_to_reclaim) {
			mem_cgroup_iter_break(target_memcg, memcg);
			break;
		}
	} while ((memcg = mem_cgroup_iter(target_memcg, memcg, partial)));
}

extern "C" {

void shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	unsigned long nr_reclaimed, nr_scanned, nr_node_reclaimed;
	struct lruvec *target_lruvec;
	bool reclaimable = false;

	if (lru_gen_enabled() && root_reclaim(sc)) {
		memset(&sc->nr, 0, sizeof(sc->nr));
		lru_gen_shrink_node(pgdat, sc);
		return;
	}

	target_lruvec = mem_cgroup_lruvec(sc->target_mem_cgroup, pgdat);
again:
	memset(&sc->nr, 0, sizeof(sc->nr));
	nr_reclaimed = sc->nr_reclaimed;
	nr_scanned = sc->nr_scanned;

	prepare_scan_control(pgdat, sc);
	shrink_node_memcgs(pgdat, sc);
	flush_reclaim_state(sc);

	nr_node_reclaimed = sc->nr_reclaimed - nr_reclaimed;
	if (!sc->proactive)
		vmpressure(sc->gfp_mask, sc->target_mem_cgroup, true, sc->nr_scanned - nr_scanned, nr_node_reclaimed);
	if (nr_node_reclaimed)
		reclaimable = true;

	if (current_is_kswapd()) {
		/* Every isolated folio under write-back: throttle on it. */
		if (sc->nr.writeback && sc->nr.writeback == sc->nr.taken)
			set_bit(PGDAT_WRITEBACK, &pgdat->flags);
		/* Every isolated file folio dirty and unqueued: kswapd writes. */
		if (sc->nr.unqueued_dirty == sc->nr.file_taken)
			set_bit(PGDAT_DIRTY, &pgdat->flags);
		if (sc->nr.immediate)
			reclaim_throttle(pgdat, VMSCAN_THROTTLE_WRITEBACK);
	}

	/* Every dirty folio seen was already queued and marked. */
	if (sc->nr.dirty && sc->nr.dirty == sc->nr.congested) {
		if (cgroup_reclaim(sc) && writeback_throttling_sane(sc))
			set_bit(LRUVEC_CGROUP_CONGESTED, &target_lruvec->flags);
		if (current_is_kswapd())
			set_bit(LRUVEC_NODE_CONGESTED, &target_lruvec->flags);
	}

	if (!current_is_kswapd() && current_may_throttle() && !sc->hibernation_mode &&
	    (test_bit(LRUVEC_CGROUP_CONGESTED, &target_lruvec->flags) ||
	     test_bit(LRUVEC_NODE_CONGESTED, &target_lruvec->flags)))
		reclaim_throttle(pgdat, VMSCAN_THROTTLE_CONGESTED);

	if (should_continue_reclaim(pgdat, nr_node_reclaimed, sc))
		goto again;

	/* Progress by anyone revives a kswapd that had given up. */
	if (reclaimable)
		pgdat->kswapd_failures = 0;
	else if (sc->cache_trim_mode)
		sc->cache_trim_mode_failed = 1;
}

} // extern "C"

static const struct ctl_table vmscan_sysctl_table[] = {
	{.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(vm_swappiness), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO_HUNDRED},
	{.procname = "zone_reclaim_mode", .data = &node_reclaim_mode, .maxlen = sizeof(node_reclaim_mode),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
};

static int __init vmscan_sysctl_init(void)
{
	register_sysctl_init("vm", vmscan_sysctl_table);
	return 0;
}
fs_initcall(vmscan_sysctl_init);
