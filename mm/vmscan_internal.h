/* Shared between the files of page reclaim (mm/vmscan*.cpp, mm/lru_gen*.cpp):
 * the reclaim request and the steps of the two engines. */
#pragma once

#include <korvu/memcontrol.h>
#include <korvu/mm_inline.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/sched.h>
#include <korvu/swap.h>

#include "internal.h"

/* One reclaim request, on its requester's stack. */
struct scan_control {
	/* Base pages the caller wants freed. */
	unsigned long nr_to_reclaim;
	/* Nodes direct reclaim may use (null: all). */
	nodemask_t *nodemask;
	/* The group whose limit is reclaimed against; null for global reclaim. */
	struct mem_cgroup *target_mem_cgroup;
	/* The target lruvec's reclaim costs at the start of a pass. */
	unsigned long anon_cost;
	unsigned long file_cost;
	/* The swappiness a proactive request asked for, or null. */
	int *proactive_swappiness;

	/* Bit 1: the active anonymous list may be aged; bit 2: the file one. */
	unsigned int may_deactivate : 2;
	unsigned int force_deactivate : 1;
	unsigned int skipped_deactivate : 1;
	unsigned int may_writepage : 1;
	unsigned int may_unmap : 1;
	unsigned int may_swap : 1;
	unsigned int no_cache_trim_mode : 1;
	unsigned int cache_trim_mode_failed : 1;
	unsigned int proactive : 1;
	unsigned int memcg_low_reclaim : 1;
	unsigned int memcg_low_skipped : 1;
	unsigned int memcg_full_walk : 1;
	unsigned int hibernation_mode : 1;
	unsigned int compaction_ready : 1;
	unsigned int cache_trim_mode : 1;
	unsigned int file_is_tiny : 1;
	unsigned int no_demotion : 1;

	s8 order;
	/* 12 at the start, down to 0; lists are scanned at size >> priority. */
	s8 priority;
	/* The highest zone index whose pages count. */
	s8 reclaim_idx;
	gfp_t gfp_mask;

	unsigned long nr_scanned;
	unsigned long nr_reclaimed;

	/* Sums of the folio-list statistics of one shrink_node pass. */
	struct {
		unsigned int dirty;
		unsigned int unqueued_dirty;
		unsigned int congested;
		unsigned int writeback;
		unsigned int immediate;
		unsigned int file_taken;
		unsigned int taken;
	} nr;

	struct reclaim_state reclaim_state;
};

/* The statistics of one folio-list reclaim pass, in base pages. */
struct reclaim_stat {
	unsigned int nr_dirty;
	unsigned int nr_unqueued_dirty;
	unsigned int nr_congested;
	unsigned int nr_writeback;
	unsigned int nr_immediate;
	unsigned int nr_pageout;
	unsigned int nr_activate[ANON_AND_FILE];
	unsigned int nr_ref_keep;
	unsigned int nr_unmap_fail;
	unsigned int nr_lazyfree_fail;
	unsigned int nr_demoted;
};

#define DEF_PRIORITY 12
/* The largest swappiness, and the complement base of the balance. */
#define MAX_SWAPPINESS 200

static inline bool cgroup_reclaim(struct scan_control *sc) { return sc->target_mem_cgroup != nullptr; }
static inline bool root_reclaim(struct scan_control *sc)
{
	return !sc->target_mem_cgroup || mem_cgroup_is_root(sc->target_mem_cgroup);
}
/* Global reclaim, and group reclaim of the unified hierarchy. */
static inline bool writeback_throttling_sane(struct scan_control *sc) { return true; }
static inline bool current_may_throttle(void) { return !(current->flags & PF_LOCAL_THROTTLE); }

/* Index of the current reclaimer in the kswapd, direct, khugepaged
 * counters. Until huge pages: no collapse thread exists. */
static inline int reclaimer_offset(void)
{
	return current_is_kswapd() ? 0 : 1;
}

extern "C" {
/* mm/vmscan.cpp */
void shrink_node(struct pglist_data *pgdat, struct scan_control *sc);
void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
int sc_swappiness(struct scan_control *sc, struct mem_cgroup *memcg);
bool can_demote(int nid, struct scan_control *sc);
bool can_reclaim_anon_pages(struct mem_cgroup *memcg, int nid, struct scan_control *sc);
bool can_age_anon_pages(struct lruvec *lruvec, struct scan_control *sc);
bool inactive_is_low(struct lruvec *lruvec, enum lru_list inactive_lru);
void flush_reclaim_state(struct scan_control *sc);
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx);

/* mm/vmscan_folio.cpp */
unsigned int shrink_folio_list(struct list_head *folio_list, struct pglist_data *pgdat, struct scan_control *sc,
			       struct reclaim_stat *stat, bool ignore_references);
bool may_enter_fs(struct folio *folio, gfp_t gfp_mask);

/* mm/vmscan_lru.cpp */
unsigned long isolate_lru_folios(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				 unsigned long *nr_scanned, struct scan_control *sc, enum lru_list lru);
unsigned int move_folios_to_lru(struct lruvec *lruvec, struct list_head *list);
unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
				   enum lru_list lru);
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
			enum lru_list lru);

/* mm/vmscan_direct.cpp */
unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc);
bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask);
bool allow_direct_reclaim(struct pglist_data *pgdat);
void snapshot_refaults(struct mem_cgroup *target_memcg, struct pglist_data *pgdat);
void set_task_reclaim_state(struct task_struct *task, struct reclaim_state *rs);

/* mm/vmscan_kswapd.cpp */
bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int highest_zoneidx);
int balance_pgdat(struct pglist_data *pgdat, int order, int highest_zoneidx);
}
