// kswapd: one background reclaimer per node with memory.
//
// The page allocator wakes it when an allocation finds a zone below its low
// watermark; it reclaims from its node (balance_pgdat) until some eligible
// zone is at or above its high watermark for the requested order, naps for
// 100 ms to see whether the pressure is over, and then sleeps until the
// next wake-up. It also pays back watermark boosts, wakes tasks throttled
// on the node's reserve, and hands high-order requests to kcompactd. After
// 16 fruitless runs in a row the node is left to direct reclaim.
//
// kswapd_lock serialises starting and stopping a thread; kswapd_order and
// kswapd_highest_zoneidx are plain single-word hints written by any
// allocating CPU and read and reset by the thread; boosts change under the
// zone lock.
#include <korvu/bug.h>
#include <korvu/compaction.h>
#include <korvu/cpumask.h>
#include <korvu/cpuset.h>
#include <korvu/freezer.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sched/mm.h>
#include <korvu/topology.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>
#include <korvu/writeback.h>

#include "filemap_internal.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

/* The value of kswapd_highest_zoneidx that means no request. */
#define NO_ZONE_REQUEST ((enum zone_type)MAX_NR_ZONES)

static enum zone_type kswapd_highest_zoneidx(struct pglist_data *pgdat, enum zone_type prev)
{
	enum zone_type curr = READ_ONCE(pgdat->kswapd_highest_zoneidx);

	return curr == NO_ZONE_REQUEST ? prev : curr;
}

extern "C" {

/* Bottom-up: lower zones meet their watermarks more often. */
bool pgdat_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	bool saw_managed = false;

	for (int i = 0; i <= highest_zoneidx; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long mark;

		if (!managed_zone(zone))
			continue;
		saw_managed = true;
		mark = high_wmark_pages(zone);
		if (zone_watermark_ok_safe(zone, order, mark, highest_zoneidx))
			return true;
	}
	/* Nothing to balance. */
	return !saw_managed;
}

} // extern "C"

/* Whether a zone up to highest_zoneidx still has a boost to pay back;
 * examined from the top, where boosts are most likely. */
static bool pgdat_watermark_boosted(struct pglist_data *pgdat, int highest_zoneidx)
{
	for (int i = highest_zoneidx; i >= 0; i--) {
		struct zone *zone = pgdat->node_zones + i;

		if (managed_zone(zone) && zone->watermark_boost)
			return true;
	}
	return false;
}

static void clear_reclaim_active(struct pglist_data *pgdat, int highest_zoneidx)
{
	for (int i = 0; i <= highest_zoneidx; i++) {
		struct zone *zone = pgdat->node_zones + i;

		if (managed_zone(zone))
			clear_bit(ZONE_RECLAIM_ACTIVE, &zone->flags);
	}
}

static void clear_pgdat_congested(struct pglist_data *pgdat)
{
	struct lruvec *lruvec = mem_cgroup_lruvec(nullptr, pgdat);

	clear_bit(LRUVEC_NODE_CONGESTED, &lruvec->flags);
	clear_bit(LRUVEC_CGROUP_CONGESTED, &lruvec->flags);
	clear_bit(PGDAT_DIRTY, &pgdat->flags);
	clear_bit(PGDAT_WRITEBACK, &pgdat->flags);
}

extern "C" {

bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	/* A task woken too early throttles again and wakes kswapd. */
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);

	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;

	if (pgdat_balanced(pgdat, order, highest_zoneidx)) {
		clear_pgdat_congested(pgdat);
		return true;
	}
	return false;
}

} // extern "C"

/* One shrink of the node towards the high watermarks; true when enough
 * was scanned that the priority need not rise. */
static bool kswapd_shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	sc->nr_to_reclaim = 0;
	for (int z = 0; z <= sc->reclaim_idx; z++) {
		struct zone *zone = pgdat->node_zones + z;

		if (!managed_zone(zone))
			continue;
		sc->nr_to_reclaim += max(high_wmark_pages(zone), SWAP_CLUSTER_MAX);
	}

	shrink_node(pgdat, sc);

	/* Twice the request reclaimed: balance at order 0 from here on, so
	 * that a high-order request cannot keep kswapd going for ever. */
	if (sc->order && sc->nr_reclaimed >= 2UL << sc->order)
		sc->order = 0;

	return max(sc->nr_scanned, sc->nr_reclaimed) >= sc->nr_to_reclaim;
}

static void kswapd_age_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	struct lruvec *lruvec;

	if (lru_gen_enabled()) {
		lru_gen_age_node(pgdat, sc);
		return;
	}
	lruvec = mem_cgroup_lruvec(nullptr, pgdat);
	if (!can_age_anon_pages(lruvec, sc))
		return;
	if (!inactive_is_low(lruvec, LRU_INACTIVE_ANON))
		return;

	struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);

	do {
		lruvec = mem_cgroup_lruvec(memcg, pgdat);
		shrink_active_list(SWAP_CLUSTER_MAX, lruvec, sc, LRU_ACTIVE_ANON);
		memcg = mem_cgroup_iter(nullptr, memcg, nullptr);
	} while (memcg);
}

extern "C" int balance_pgdat(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	unsigned long nr_soft_reclaimed;
	unsigned long pflags;
	unsigned long nr_boost_reclaim;
	unsigned long zone_boosts[MAX_NR_ZONES] = {};
	bool boosted;
	struct zone *zone;
	struct scan_control sc = {};

	sc.gfp_mask = GFP_KERNEL;
	sc.order = (s8)order;
	sc.may_unmap = 1;

	set_task_reclaim_state(current, &sc.reclaim_state);
	psi_memstall_enter(&pflags);
	count_vm_event(PAGEOUTRUN);

	/* Boosts to work off: boosted reclaim neither writes nor swaps. */
	nr_boost_reclaim = 0;
	for (int i = 0; i <= highest_zoneidx; i++) {
		zone = pgdat->node_zones + i;
		if (!managed_zone(zone))
			continue;
		nr_boost_reclaim += zone->watermark_boost;
		zone_boosts[i] = zone->watermark_boost;
	}
	boosted = nr_boost_reclaim;

restart:
	for (int i = 0; i <= highest_zoneidx; i++) {
		zone = pgdat->node_zones + i;
		if (managed_zone(zone))
			set_bit(ZONE_RECLAIM_ACTIVE, &zone->flags);
	}
	sc.priority = DEF_PRIORITY;
	do {
		unsigned long nr_reclaimed = sc.nr_reclaimed;
		bool raise_priority = true;
		bool balanced;
		bool ret;

		sc.reclaim_idx = (s8)highest_zoneidx;

		balanced = pgdat_balanced(pgdat, sc.order, highest_zoneidx);
		if (!balanced && nr_boost_reclaim) {
			/* Normal reclaim takes over. */
			nr_boost_reclaim = 0;
			goto restart;
		}
		if (!nr_boost_reclaim && balanced)
			goto out;

		/* Boosted reclaim stays gentle. */
		if (nr_boost_reclaim && sc.priority == DEF_PRIORITY - 2)
			raise_priority = false;

		sc.may_writepage = !laptop_mode && !nr_boost_reclaim;
		sc.may_swap = !nr_boost_reclaim;

		kswapd_age_node(pgdat, &sc);

		if (sc.priority < DEF_PRIORITY - 2)
			sc.may_writepage = 1;

		sc.nr_scanned = 0;
		nr_soft_reclaimed = 0;
		(void)nr_soft_reclaimed;

		if (kswapd_shrink_node(pgdat, &sc))
			raise_priority = false;

		if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
			wake_up_all(&pgdat->pfmemalloc_wait);

		/* Asked to stop, or frozen. */
		bool was_frozen = false;

		ret = kthread_freezable_should_stop(&was_frozen);
		if (was_frozen || ret)
			break;

		nr_reclaimed = sc.nr_reclaimed - nr_reclaimed;
		nr_boost_reclaim -= min(nr_boost_reclaim, nr_reclaimed);
		if (nr_boost_reclaim && !nr_reclaimed)
			break;

		if (raise_priority || !nr_reclaimed)
			sc.priority--;
	} while (sc.priority >= 1);

	/* One more full run without cache trim mode before giving up. */
	if (!sc.nr_reclaimed) {
		if (sc.priority < 1 && !sc.no_cache_trim_mode && sc.cache_trim_mode_failed) {
			sc.no_cache_trim_mode = 1;
			goto restart;
		}
		pgdat->kswapd_failures++;
	}

out:
	clear_reclaim_active(pgdat, highest_zoneidx);

	if (boosted) {
		unsigned long flags;

		for (int i = 0; i <= highest_zoneidx; i++) {
			if (!zone_boosts[i])
				continue;
			zone = pgdat->node_zones + i;
			spin_lock_irqsave(&zone->lock, flags);
			zone->watermark_boost -= min(zone->watermark_boost, zone_boosts[i]);
			spin_unlock_irqrestore(&zone->lock, flags);
		}
		/* Defragment what was freed. */
		wakeup_kcompactd(pgdat, pageblock_order, highest_zoneidx);
	}

	if (!lru_gen_enabled())
		snapshot_refaults(nullptr, pgdat);
	psi_memstall_leave(&pflags);
	set_task_reclaim_state(current, nullptr);
	return sc.order;
}

static void kswapd_try_to_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order,
				unsigned int highest_zoneidx)
{
	long remaining = 0;
	DEFINE_WAIT(wait);

	if (freezing(current) || kthread_should_stop())
		return;

	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

	/* A short nap first: is the pressure over? */
	if (prepare_kswapd_sleep(pgdat, reclaim_order, (int)highest_zoneidx)) {
		reset_isolation_suitable(pgdat);
		wakeup_kcompactd(pgdat, alloc_order, (int)highest_zoneidx);

		remaining = schedule_timeout(HZ / 10);

		/* Woken early: keep the higher of the pending and achieved
		 * requests. */
		if (remaining) {
			WRITE_ONCE(pgdat->kswapd_highest_zoneidx,
				   kswapd_highest_zoneidx(pgdat, (enum zone_type)highest_zoneidx));
			if (READ_ONCE(pgdat->kswapd_order) < reclaim_order)
				WRITE_ONCE(pgdat->kswapd_order, reclaim_order);
		}
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}

	if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, (int)highest_zoneidx)) {
		/* Tight statistics thresholds only while under pressure. */
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		if (remaining)
			count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
		else
			count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

static int kswapd(void *p)
{
	unsigned int alloc_order, reclaim_order;
	enum zone_type highest_zoneidx = (enum zone_type)(MAX_NR_ZONES - 1);
	struct pglist_data *pgdat = (struct pglist_data *)p;
	struct task_struct *tsk = current;
	const struct cpumask *cpumask = cpumask_of_node(pgdat->node_id);

	if (!cpumask_empty(cpumask))
		set_cpus_allowed_ptr(tsk, cpumask);

	/* May use the reserves, never recurses into reclaim. */
	tsk->flags |= PF_MEMALLOC | PF_KSWAPD;
	set_freezable();

	WRITE_ONCE(pgdat->kswapd_order, 0);
	WRITE_ONCE(pgdat->kswapd_highest_zoneidx, NO_ZONE_REQUEST);
	atomic_set(&pgdat->nr_writeback_throttled, 0);
	for (;;) {
		bool was_frozen;

		alloc_order = reclaim_order = (unsigned int)READ_ONCE(pgdat->kswapd_order);
		highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);

kswapd_try_sleep:
		kswapd_try_to_sleep(pgdat, (int)alloc_order, (int)reclaim_order, highest_zoneidx);

		alloc_order = (unsigned int)READ_ONCE(pgdat->kswapd_order);
		highest_zoneidx = kswapd_highest_zoneidx(pgdat, highest_zoneidx);
		WRITE_ONCE(pgdat->kswapd_order, 0);
		WRITE_ONCE(pgdat->kswapd_highest_zoneidx, NO_ZONE_REQUEST);

		if (kthread_freezable_should_stop(&was_frozen))
			break;
		/* Not right after thawing. */
		if (was_frozen)
			continue;

		reclaim_order = (unsigned int)balance_pgdat(pgdat, (int)alloc_order, (int)highest_zoneidx);
		/* High-order reclaim fell back to order 0: nap for that while
		 * kcompactd is asked for the requested order. */
		if (reclaim_order < alloc_order)
			goto kswapd_try_sleep;
	}

	tsk->flags &= ~(PF_MEMALLOC | PF_KSWAPD);
	return 0;
}

extern "C" {

void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, enum zone_type highest_zoneidx)
{
	struct pglist_data *pgdat;
	enum zone_type curr_idx;

	if (!managed_zone(zone))
		return;
	if (cpusets_enabled() && !cpuset_node_allowed(zone_to_nid(zone), gfp_flags))
		return;

	pgdat = zone->zone_pgdat;
	curr_idx = READ_ONCE(pgdat->kswapd_highest_zoneidx);
	if (curr_idx == NO_ZONE_REQUEST || curr_idx < highest_zoneidx)
		WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
	if (READ_ONCE(pgdat->kswapd_order) < order)
		WRITE_ONCE(pgdat->kswapd_order, order);

	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;

	/* Hopeless, or balanced with no boost to pay back: at most a
	 * compaction request for callers that cannot compact themselves. */
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES ||
	    (pgdat_balanced(pgdat, order, (int)highest_zoneidx) && !pgdat_watermark_boosted(pgdat, (int)highest_zoneidx))) {
		if (!(gfp_flags & __GFP_DIRECT_RECLAIM))
			wakeup_kcompactd(pgdat, order, (int)highest_zoneidx);
		return;
	}
	wake_up_interruptible(&pgdat->kswapd_wait);
}

void kswapd_run(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);

	mutex_lock(&pgdat->kswapd_lock);
	if (!pgdat->kswapd) {
		struct task_struct *k = kthread_create(kswapd, pgdat, "kswapd%d", nid);

		if (IS_ERR(k)) {
			/* Fatal while booting; later the node just has none. */
			BUG_ON(system_state < SYSTEM_RUNNING);
			pr_err("vmscan: Failed to start kswapd on node %d\xef\xbc\x8cret=%ld\n", nid, PTR_ERR(k));
		} else {
			pgdat->kswapd = k;
			wake_up_process(k);
		}
	}
	mutex_unlock(&pgdat->kswapd_lock);
}

void kswapd_stop(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	struct task_struct *kswapd_task;

	mutex_lock(&pgdat->kswapd_lock);
	kswapd_task = pgdat->kswapd;
	if (kswapd_task) {
		kthread_stop(kswapd_task);
		pgdat->kswapd = nullptr;
	}
	mutex_unlock(&pgdat->kswapd_lock);
}

} // extern "C"

static int __init kswapd_init(void)
{
	int nid;

	swap_setup();
	for_each_node_state(nid, N_MEMORY)
		kswapd_run(nid);
	return 0;
}
device_initcall(kswapd_init);
