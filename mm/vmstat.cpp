// Memory statistics counters.
//
// Zone and node counters live on three levels: a shared total per zone or
// node, a global total, and a small signed per-CPU differential that
// absorbs most updates. A differential that crosses its processor's
// threshold is folded into both totals. NUMA outcomes and events are plain
// per-CPU counts summed when read.
//
// Invariant: for every item, the total plus every processor's differential
// is the true value; a differential never exceeds its threshold in
// magnitude once an update returns.
#include <korvu/cpuhotplug.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/topology.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>

#include "internal.h"

/* Differentials are signed bytes: thresholds stay below their range. */
#define MAX_THRESHOLD 125

extern "C" {

/* Boot values: see vmstat_set_defaults(). */
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t nr_memmap_pages;
atomic_long_t nr_memmap_boot_pages;
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

/* Between folds of idle differentials. */
int sysctl_stat_interval;
int sysctl_vm_numa_stat;
DEFINE_STATIC_KEY_TRUE(vm_numa_stat_key);
static DEFINE_MUTEX(vm_numa_stat_lock);

} // extern "C"

/* Every count zero, idle differentials folded once a second, NUMA
 * outcomes counted. */
void vmstat_set_defaults(void)
{
	unsigned int cpu;

	for (atomic_long_t &x : vm_zone_stat)
		atomic_long_set(&x, 0);
	for (atomic_long_t &x : vm_numa_event)
		atomic_long_set(&x, 0);
	for (atomic_long_t &x : vm_node_stat)
		atomic_long_set(&x, 0);
	atomic_long_set(&nr_memmap_pages, 0);
	atomic_long_set(&nr_memmap_boot_pages, 0);
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(&vm_event_states, cpu), 0, sizeof(vm_event_states));
	sysctl_stat_interval = HZ;
	sysctl_vm_numa_stat = 1;
	static_branch_enable(&vm_numa_stat_key);
}

extern "C" {

const char *const vmstat_text[] = {
	/* zone items */
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
	"nr_zspages", "nr_free_cma", "nr_unaccepted",
	/* NUMA items */
	"numa_hit", "numa_miss", "numa_foreign", "numa_interleave", "numa_local", "numa_other",
	/* node items */
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
	"workingset_nodes", "workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon",
	"workingset_activate_file", "workingset_restore_anon", "workingset_restore_file",
	"workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
	"nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages",
	"nr_file_pmdmapped", "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
	"nr_dirtied", "nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
	"nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages", "nr_sec_page_table_pages",
	"nr_iommu_pages", "nr_swapcached", "pgpromote_success", "pgpromote_candidate", "pgdemote_kswapd",
	"pgdemote_direct", "pgdemote_khugepaged",
	/* computed items */
	"nr_dirty_threshold", "nr_dirty_background_threshold", "nr_memmap_pages", "nr_memmap_boot_pages",
	/* events */
	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_dma32", "pgalloc_normal",
	"pgalloc_movable", "pgalloc_device", "allocstall_dma", "allocstall_dma32", "allocstall_normal",
	"allocstall_movable", "allocstall_device", "pgskip_dma", "pgskip_dma32", "pgskip_normal",
	"pgskip_movable", "pgskip_device", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault",
	"pgmajfault", "pglazyfreed", "pgrefill", "pgreuse", "pgsteal_kswapd", "pgsteal_direct",
	"pgsteal_khugepaged", "pgscan_kswapd", "pgscan_direct", "pgscan_khugepaged", "pgscan_direct_throttle",
	"pgscan_anon", "pgscan_file", "pgsteal_anon", "pgsteal_file", "zone_reclaim_success",
	"zone_reclaim_failed", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated",
	"drop_pagecache", "drop_slab", "oom_kill", "numa_pte_updates", "numa_huge_pte_updates",
	"numa_hint_faults", "numa_hint_faults_local", "numa_pages_migrated", "pgmigrate_success",
	"pgmigrate_fail", "thp_migration_success", "thp_migration_fail", "thp_migration_split",
	"compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
	"compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned",
	"compact_daemon_free_scanned", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
	"unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
	"unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
	"unevictable_pgs_stranded", "thp_fault_alloc", "thp_fault_fallback", "thp_fault_fallback_charge",
	"thp_collapse_alloc", "thp_collapse_alloc_failed", "thp_file_alloc", "thp_file_fallback",
	"thp_file_fallback_charge", "thp_file_mapped", "thp_split_page", "thp_split_page_failed",
	"thp_deferred_split_page", "thp_underused_split_page", "thp_split_pmd", "thp_scan_exceed_none_pte",
	"thp_scan_exceed_swap_pte", "thp_scan_exceed_share_pte", "thp_split_pud", "thp_zero_page_alloc",
	"thp_zero_page_alloc_failed", "thp_swpout", "thp_swpout_fallback", "balloon_inflate",
	"balloon_deflate", "balloon_migrate", "swap_ra", "swap_ra_hit", "swpin_zero", "swpout_zero",
	"ksm_swpin_copy", "cow_ksm", "direct_map_level2_splits", "direct_map_level3_splits",
};

static_assert(ARRAY_SIZE(vmstat_text) == (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NUMA_EVENT_ITEMS +
					    (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS);
static_assert(ARRAY_SIZE(vmstat_text) == 181);

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}

static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
	atomic_long_add(x, &pgdat->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}

static inline void zone_numa_event_add(long x, struct zone *zone, enum numa_stat_item item)
{
	atomic_long_add(x, &zone->vm_numa_event[item]);
	atomic_long_add(x, &vm_numa_event[item]);
}

/* ---- updates with interrupts off (or no interrupt user) ---- */

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	s8 *p = pcp->vm_stat_diff + item;
	long x = delta + *p;
	long t = pcp->stat_threshold;

	if (unlikely(x > t || x < -t)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	*p = (s8)x;
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	s8 *p = pcp->vm_node_stat_diff + item;
	long x, t;

	if (vmstat_item_in_bytes(item)) {
		/* Byte counts arrive in whole pages. */
		VM_WARN_ON_ONCE(delta & (PAGE_SIZE - 1));
		delta >>= PAGE_SHIFT;
	}
	x = delta + *p;
	t = pcp->stat_threshold;
	if (unlikely(x > t || x < -t)) {
		node_page_state_add(x, pgdat, item);
		x = 0;
	}
	*p = (s8)x;
}

/*
 * One step (dir is 1 or -1) of a per-CPU differential; returns what goes to
 * the global counter. Increments and decrements overstep the threshold by
 * half of it, leaving room for further changes in the same direction before
 * the next fold.
 */
static inline long step_diff(s8 *p, s8 t, int dir)
{
	s8 v = (s8)(*p + dir);
	long fold = 0;

	if (unlikely(dir > 0 ? v > t : v < -t)) {
		s8 overstep = t >> 1;

		fold = v + dir * overstep;
		v = (s8)(-dir * overstep);
	}
	*p = v;
	return fold;
}

static inline void step_zone_state(struct zone *zone, enum zone_stat_item item, int dir)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	long fold = step_diff(pcp->vm_stat_diff + item, pcp->stat_threshold, dir);

	if (fold)
		zone_page_state_add(fold, zone, item);
}

static inline void step_node_state(struct pglist_data *pgdat, enum node_stat_item item, int dir)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	long fold;

	VM_WARN_ON_ONCE(vmstat_item_in_bytes(item));
	fold = step_diff(pcp->vm_node_stat_diff + item, pcp->stat_threshold, dir);
	if (fold)
		node_page_state_add(fold, pgdat, item);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item) { step_zone_state(zone, item, 1); }
void __dec_zone_state(struct zone *zone, enum zone_stat_item item) { step_zone_state(zone, item, -1); }
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { step_node_state(pgdat, item, 1); }
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item) { step_node_state(pgdat, item, -1); }

void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { __inc_zone_state(page_zone(page), item); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { __dec_zone_state(page_zone(page), item); }
void __inc_node_page_state(struct page *page, enum node_stat_item item) { __inc_node_state(page_pgdat(page), item); }
void __dec_node_page_state(struct page *page, enum node_stat_item item) { __dec_node_state(page_pgdat(page), item); }

/* ---- updates from any context ---- */

/*
 * A compare-and-exchange of the local differential that retries when an
 * interrupt changed it meanwhile; overstep_mode is +1 or -1 for increments
 * and decrements, 0 for a plain change.
 */
static inline bool local_cmpxchg_s8(s8 *p, s8 *old, s8 n)
{
	return __atomic_compare_exchange_n(p, old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

/*
 * Adds delta to a per-CPU differential; returns what has to go to the
 * global counter (0 while the differential stays within the threshold).
 * Crossing it, the differential is left overstep_mode half-thresholds past
 * zero, the other way, so that a run of same-sign steps folds less often.
 */
static inline long mod_diff(s8 *p, const s8 *threshold, long delta, int overstep_mode)
{
	long n, t, z;
	s8 o;

	o = READ_ONCE(*p);
	do {
		z = 0;
		t = READ_ONCE(*threshold);
		n = delta + (long)o;
		if (n > t || n < -t) {
			int os = overstep_mode * (int)(t >> 1);

			z = n + os;
			n = -os;
		}
	} while (!local_cmpxchg_s8(p, &o, (s8)n));
	return z;
}

static inline void mod_zone_state(struct zone *zone, enum zone_stat_item item, long delta, int overstep_mode)
{
	struct per_cpu_zonestat *pcp = this_cpu_ptr(zone->per_cpu_zonestats);
	long z = mod_diff(pcp->vm_stat_diff + item, &pcp->stat_threshold, delta, overstep_mode);

	if (z)
		zone_page_state_add(z, zone, item);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	mod_zone_state(zone, item, delta, 0);
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item) { mod_zone_state(page_zone(page), item, 1, 1); }
void dec_zone_page_state(struct page *page, enum zone_stat_item item) { mod_zone_state(page_zone(page), item, -1, -1); }

static inline void mod_node_state(struct pglist_data *pgdat, enum node_stat_item item, long delta,
				  int overstep_mode)
{
	struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
	long z;

	if (vmstat_item_in_bytes(item)) {
		VM_WARN_ON_ONCE(delta & (PAGE_SIZE - 1));
		delta >>= PAGE_SHIFT;
	}

	z = mod_diff(pcp->vm_node_stat_diff + item, &pcp->stat_threshold, delta, overstep_mode);
	if (z)
		node_page_state_add(z, pgdat, item);
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	mod_node_state(pgdat, item, delta, 0);
}

void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { mod_node_state(pgdat, item, 1, 1); }
void inc_node_page_state(struct page *page, enum node_stat_item item) { mod_node_state(page_pgdat(page), item, 1, 1); }
void dec_node_page_state(struct page *page, enum node_stat_item item) { mod_node_state(page_pgdat(page), item, -1, -1); }

/* ---- readers ---- */

unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	return node_page_state_pages(pgdat, item);
}

unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_page_state(zones + i, item);
	return count;
}

unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += atomic_long_read(&zones[i].vm_numa_event[item]);
	return count;
}

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	unsigned int cpu;

	for_each_online_cpu(cpu)
		x += per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_stat_diff[item];
	return x < 0 ? 0 : (unsigned long)x;
}

void all_vm_events(unsigned long *ret)
{
	unsigned int cpu;

	/* The processor hot-plug read lock joins with hot-plug. */
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu) {
		struct vm_event_state *this_state = per_cpu_ptr(&vm_event_states, cpu);

		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += this_state->event[i];
	}
}

void memmap_pages_add(long delta) { atomic_long_add(delta, &nr_memmap_pages); }
void memmap_boot_pages_add(long delta) { atomic_long_add(delta, &nr_memmap_boot_pages); }

/* ---- thresholds ---- */

int calculate_normal_threshold(struct zone *zone)
{
	unsigned int mem = (unsigned int)(zone_managed_pages(zone) >> (27 - PAGE_SHIFT));
	int threshold;

	/* More processors and larger zones fold less often. */
	threshold = 2 * fls(num_online_cpus()) * (1 + fls(mem));
	return min(MAX_THRESHOLD, threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
	unsigned long watermark_distance = low_wmark_pages(zone) - min_wmark_pages(zone);
	int threshold = (int)((unsigned int)watermark_distance / num_online_cpus());

	threshold = max(1, threshold);
	return min(MAX_THRESHOLD, threshold);
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	/* Records still shared by every zone or node keep threshold 0. */
	for_each_online_pgdat(pgdat) {
		if (pgdat->per_cpu_nodestats == &boot_nodestats)
			continue;
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}

	for_each_populated_zone(zone) {
		struct pglist_data *zpgdat = zone->zone_pgdat;
		unsigned long max_drift, tolerate_drift;
		int threshold = calculate_normal_threshold(zone);

		if (zone->per_cpu_zonestats == &boot_zonestats)
			continue;
		for_each_online_cpu(cpu) {
			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
			if (zpgdat->per_cpu_nodestats != &boot_nodestats) {
				struct per_cpu_nodestat *n = per_cpu_ptr(zpgdat->per_cpu_nodestats, cpu);

				n->stat_threshold = (s8)max(threshold, (int)n->stat_threshold);
			}
		}

		/* Where the differentials could hide a breach of the min
		 * watermark, readers that need precision fold first. */
		tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		max_drift = num_online_cpus() * threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *))
{
	for (int i = 0; i < pgdat->nr_zones; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		int threshold;
		unsigned int cpu;

		if (!zone->percpu_drift_mark)
			continue;
		threshold = (*calculate_pressure)(zone);
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->per_cpu_zonestats, cpu)->stat_threshold = (s8)threshold;
	}
}

/* ---- folding ---- */

int fold_diff(int *zone_diff, int *node_diff)
{
	int changes = 0;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (zone_diff[i]) {
			atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
			changes = 1;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (node_diff[i]) {
			atomic_long_add(node_diff[i], &vm_node_stat[i]);
			changes = 1;
		}
	return changes;
}

static inline s8 local_xchg_s8(s8 *p) { return __atomic_exchange_n(p, (s8)0, __ATOMIC_RELAXED); }

bool refresh_cpu_vm_stats(bool do_pagesets)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	bool changes = false;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = this_cpu_ptr(zone->per_cpu_zonestats);
		struct per_cpu_pages *pcp = this_cpu_ptr(zone->per_cpu_pageset);

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = local_xchg_s8(&pzstats->vm_stat_diff[i]);

			if (v) {
				atomic_long_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
				/* Activity: a remote set is not drained soon. */
				pcp->expire = 3;
			}
		}

		if (do_pagesets) {
			changes |= decay_pcp_high(zone, pcp) != 0;

			/* Remote sets idle for three passes are drained. */
			if (!pcp->expire || !pcp->count)
				continue;
			if (zone_to_nid(zone) == numa_node_id()) {
				pcp->expire = 0;
				continue;
			}
			if (--pcp->expire) {
				changes = true;
				continue;
			}
			if (pcp->count) {
				drain_zone_pages(zone, pcp);
				changes = true;
			}
		}
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);

		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			int v = local_xchg_s8(&p->vm_node_stat_diff[i]);

			if (v) {
				atomic_long_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}

	return fold_diff(global_zone_diff, global_node_diff) || changes;
}

bool need_update(int cpu)
{
	pg_data_t *last_pgdat = nullptr;
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);
		struct per_cpu_nodestat *n;

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (pzstats->vm_stat_diff[i])
				return true;
		if (last_pgdat == zone->zone_pgdat)
			continue;
		last_pgdat = zone->zone_pgdat;
		n = per_cpu_ptr(zone->zone_pgdat->per_cpu_nodestats, cpu);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			if (n->vm_node_stat_diff[i])
				return true;
	}
	return false;
}

/* ---- the periodic folding (the workers are in vmstat_work.cpp) ---- */

void quiet_vmstat(void)
{
	/* What the pending work would find is folded now that the tick stops;
	 * the work stays queued. */
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!vmstat_work_pending())
		return;
	if (!need_update(smp_processor_id()))
		return;
	refresh_cpu_vm_stats(false);
}

void fold_vm_zone_numa_events(struct zone *zone)
{
	unsigned long zone_numa_events[NR_VM_NUMA_EVENT_ITEMS] = {};
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

		for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
			zone_numa_events[item] += __atomic_exchange_n(&pzstats->vm_numa_event[item], 0UL,
								      __ATOMIC_RELAXED);
	}
	for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
		zone_numa_event_add((long)zone_numa_events[item], zone, (enum numa_stat_item)item);
}

void fold_vm_numa_events(void)
{
	struct zone *zone;

	for_each_populated_zone(zone)
		fold_vm_zone_numa_events(zone);
}

void cpu_vm_stats_fold(int cpu)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};

	/* The processor is dead: its records are read plainly. */
	for_each_populated_zone(zone) {
		struct per_cpu_zonestat *pzstats = per_cpu_ptr(zone->per_cpu_zonestats, cpu);

		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			if (pzstats->vm_stat_diff[i]) {
				int v = pzstats->vm_stat_diff[i];

				pzstats->vm_stat_diff[i] = 0;
				atomic_long_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
		for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
			if (pzstats->vm_numa_event[i]) {
				unsigned long v = pzstats->vm_numa_event[i];

				pzstats->vm_numa_event[i] = 0;
				zone_numa_event_add((long)v, zone, (enum numa_stat_item)i);
			}
		}
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);

		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
			if (p->vm_node_stat_diff[i]) {
				int v = p->vm_node_stat_diff[i];

				p->vm_node_stat_diff[i] = 0;
				atomic_long_add(v, &pgdat->vm_stat[i]);
				global_node_diff[i] += v;
			}
		}
	}

	fold_diff(global_zone_diff, global_node_diff);
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = per_cpu_ptr(&vm_event_states, cpu);
	struct vm_event_state *own = this_cpu_ptr(&vm_event_states);

	/* With one processor running the two are the same record. */
	if (fold_state == own)
		return;
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		own->event[i] += fold_state->event[i];
		fold_state->event[i] = 0;
	}
}

void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (pzstats->vm_stat_diff[i]) {
			int v = pzstats->vm_stat_diff[i];

			pzstats->vm_stat_diff[i] = 0;
			zone_page_state_add(v, zone, (enum zone_stat_item)i);
		}
	}
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++) {
		if (pzstats->vm_numa_event[i]) {
			unsigned long v = pzstats->vm_numa_event[i];

			pzstats->vm_numa_event[i] = 0;
			zone_numa_event_add((long)v, zone, (enum numa_stat_item)i);
		}
	}
}

/* ---- the NUMA statistics switch ---- */

/* The effect of writing the "numa_stat" sysctl (0 or 1). */
int vm_numa_stat_write(int value)
{
	struct zone *zone;
	unsigned int cpu;

	if (value < 0 || value > 1)
		return -EINVAL;

	Guard<struct mutex> guard(&vm_numa_stat_lock);
	if (value == sysctl_vm_numa_stat)
		return 0;
	sysctl_vm_numa_stat = value;
	if (value) {
		static_branch_enable(&vm_numa_stat_key);
		pr_info("enable numa statistics\n");
		return 0;
	}

	static_branch_disable(&vm_numa_stat_key);
	for_each_populated_zone(zone) {
		for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++) {
			atomic_long_set(&zone->vm_numa_event[item], 0);
			for_each_online_cpu(cpu)
				per_cpu_ptr(zone->per_cpu_zonestats, cpu)->vm_numa_event[item] = 0;
		}
	}
	for (int item = 0; item < NR_VM_NUMA_EVENT_ITEMS; item++)
		atomic_long_set(&vm_numa_event[item], 0);
	pr_info("disable numa statistics, and clear numa counters\n");
	return 0;
}

void __init init_mm_internals(void)
{
	int node;

	vmstat_work_init();
	cpus_read_lock();
	for_each_online_node(node) {
		if (!cpumask_empty(cpumask_of_node(node)))
			node_set_state(node, N_CPU);
	}
	cpus_read_unlock();
	vmstat_work_start();
}

} // extern "C"
