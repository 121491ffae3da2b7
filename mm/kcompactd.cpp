// SPDX-License-Identifier: GPL-2.0
// Background, proactive and manual compaction: one kcompactd thread per
// node with memory compacts its zones when kswapd asks for a high-order
// block and, every half second, compacts the node whole when its free
// memory is too fragmented; the compact_memory sysctl and the node
// attribute compact do it on request.
#include <korvu/compaction.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/freezer.h>
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/mm.h>
#include <korvu/node.h>
#include <korvu/nodemask.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/swap.h>
#include <korvu/sysctl.h>
#include <korvu/topology.h>
#include <korvu/vmstat.h>
#include <korvu/wait.h>
#include <trace/events/compaction.h>
#include "compaction_internal.h"
#include "filemap_internal.h"
#include "internal.h"

/* Half a second between proactive checks; 64 times that after a pass
 * that did not help. */
#define HPAGE_FRAG_CHECK_INTERVAL_MSEC 500
#define COMPACT_MAX_DEFER_SHIFT 6

extern "C" {

int sysctl_compact_memory;
unsigned int sysctl_compaction_proactiveness = 20;

bool kswapd_is_running(struct pglist_data *pgdat)
{
	bool running;

	mutex_lock(&pgdat->kswapd_lock);
	running = pgdat->kswapd && task_is_running(pgdat->kswapd);
	mutex_unlock(&pgdat->kswapd_lock);
	return running;
}

/* The share of a zone's free memory outside page-block-sized blocks. */
int fragmentation_score_zone(struct zone *zone)
{
	return (int)extfrag_for_order(zone, pageblock_order);
}

int fragmentation_score_wmark(bool low)
{
	unsigned int wmark_low;

	wmark_low = max(100U - sysctl_compaction_proactiveness, 5U);
	return low ? (int)wmark_low : (int)min(wmark_low + 10, 100U);
}

} // extern "C"

/* The zone scores weighted by the zones' sizes. */
static unsigned int fragmentation_score_zone_weighted(struct zone *zone)
{
	unsigned long score;

	score = zone->present_pages * (unsigned long)fragmentation_score_zone(zone);
	return (unsigned int)(score / (zone->zone_pgdat->node_present_pages + 1));
}

static unsigned int fragmentation_score_node(struct pglist_data *pgdat)
{
	unsigned int score = 0;

	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		score += fragmentation_score_zone_weighted(zone);
	}
	return score;
}

static bool should_proactive_compact_node(struct pglist_data *pgdat)
{
	int wmark_high;

	if (!sysctl_compaction_proactiveness || kswapd_is_running(pgdat))
		return false;

	wmark_high = fragmentation_score_wmark(false);
	return (int)fragmentation_score_node(pgdat) > wmark_high;
}

extern "C" {

/* Compacts every zone of a node whole. */
int compact_node(struct pglist_data *pgdat, bool proactive)
{
	struct compact_control cc = {
		.gfp_mask = GFP_KERNEL,
		.order = -1,
		.mode = proactive ? MIGRATE_SYNC_LIGHT : MIGRATE_SYNC,
		.ignore_skip_hint = true,
		.proactive_compaction = proactive,
		.whole_zone = true,
	};

	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		if (fatal_signal_pending(current))
			return -EINTR;

		cc.zone = zone;
		compact_zone(&cc, nullptr);

		if (proactive) {
			count_vm_events(KCOMPACTD_MIGRATE_SCANNED, cc.total_migrate_scanned);
			count_vm_events(KCOMPACTD_FREE_SCANNED, cc.total_free_scanned);
		}
	}
	return 0;
}

} // extern "C"

/* Compacts all online nodes, for the compact_memory sysctl. */
static int compact_nodes(void)
{
	int ret, nid;

	/* Folios sitting in per-CPU batches cannot be isolated. */
	lru_add_drain_all();

	for_each_online_node(nid) {
		ret = compact_node(NODE_DATA(nid), false);
		if (ret)
			return ret;
	}
	return 0;
}

static int compaction_proactiveness_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
						   size_t *length, loff_t *ppos)
{
	int rc, nid;

	rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (rc)
		return rc;

	if (write && sysctl_compaction_proactiveness) {
		for_each_online_node(nid) {
			struct pglist_data *pgdat = NODE_DATA(nid);

			if (pgdat->proactive_compact_trigger)
				continue;
			pgdat->proactive_compact_trigger = true;
			trace_mm_compaction_wakeup_kcompactd(pgdat->node_id, -1, pgdat->nr_zones - 1);
			wake_up_interruptible(&pgdat->kcompactd_wait);
		}
	}
	return 0;
}

extern "C" {

int sysctl_compaction_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
			      loff_t *ppos)
{
	int ret;

	ret = proc_dointvec(table, write, buffer, length, ppos);
	if (ret)
		return ret;

	/* The value is stored either way; only 1 means something. */
	if (sysctl_compact_memory != 1)
		return -EINVAL;

	if (write)
		ret = compact_nodes();
	return ret;
}

} // extern "C"

/* ---- the node attribute ---- */

static ssize_t compact_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int nid = dev->id;

	if (nid >= 0 && (unsigned int)nid < nr_node_ids && node_online(nid)) {
		/* Folios sitting in per-CPU batches cannot be isolated. */
		lru_add_drain_all();
		compact_node(NODE_DATA(nid), false);
	}
	return (ssize_t)count;
}
static DEVICE_ATTR_WO(compact);

extern "C" {

int compaction_register_node(struct node *node)
{
	return device_create_file(&node->dev, &dev_attr_compact);
}

void compaction_unregister_node(struct node *node)
{
	device_remove_file(&node->dev, &dev_attr_compact);
}

} // extern "C"

/* ---- the thread ---- */

static inline bool kcompactd_work_requested(struct pglist_data *pgdat)
{
	return pgdat->kcompactd_max_order > 0 || kthread_should_stop() || pgdat->proactive_compact_trigger;
}

/* Whether some zone up to the requested index could use a pass. */
static bool kcompactd_node_suitable(struct pglist_data *pgdat)
{
	int zoneid;
	struct zone *zone;
	enum zone_type highest_zoneidx = pgdat->kcompactd_highest_zoneidx;
	enum compact_result ret;

	for (zoneid = 0; zoneid <= (int)highest_zoneidx; zoneid++) {
		zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;

		ret = compaction_suit_allocation_order(zone, (unsigned int)pgdat->kcompactd_max_order,
						       (int)highest_zoneidx, AF_WMARK_MIN);
		if (ret == COMPACT_CONTINUE)
			return true;
	}
	return false;
}

static void kcompactd_do_work(struct pglist_data *pgdat)
{
	int zoneid;
	struct zone *zone;
	struct compact_control cc = {
		.search_order = (short)pgdat->kcompactd_max_order,
		.gfp_mask = GFP_KERNEL,
		.order = pgdat->kcompactd_max_order,
		.highest_zoneidx = pgdat->kcompactd_highest_zoneidx,
		.mode = MIGRATE_SYNC_LIGHT,
		.ignore_skip_hint = false,
	};
	enum compact_result ret;

	trace_mm_compaction_kcompactd_wake(pgdat->node_id, cc.order, cc.highest_zoneidx);
	count_vm_event(KCOMPACTD_WAKE);

	for (zoneid = 0; zoneid <= cc.highest_zoneidx; zoneid++) {
		int status;

		zone = &pgdat->node_zones[zoneid];
		if (!populated_zone(zone))
			continue;

		if (compaction_deferred(zone, cc.order))
			continue;

		ret = compaction_suit_allocation_order(zone, (unsigned int)cc.order, zoneid, AF_WMARK_MIN);
		if (ret != COMPACT_CONTINUE)
			continue;

		if (kthread_should_stop())
			return;

		cc.zone = zone;
		status = compact_zone(&cc, nullptr);

		if (status == COMPACT_SUCCESS) {
			compaction_defer_reset(zone, cc.order, false);
		} else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE) {
			/* Freed pages may sit in the per-CPU lists, where they
			 * cannot merge: those are drained before backing off. */
			drain_all_pages(zone);

			/* Back off as a failed direct pass would, but do not
			 * clear the skip hints: direct compaction may still
			 * find them useful. */
			defer_compaction(zone, cc.order);
		}

		count_vm_events(KCOMPACTD_MIGRATE_SCANNED, cc.total_migrate_scanned);
		count_vm_events(KCOMPACTD_FREE_SCANNED, cc.total_free_scanned);
	}

	/* Requests that arrived during the work survive it. */
	if (pgdat->kcompactd_max_order <= cc.order)
		pgdat->kcompactd_max_order = 0;
	if (pgdat->kcompactd_highest_zoneidx >= cc.highest_zoneidx)
		pgdat->kcompactd_highest_zoneidx = (enum zone_type)(pgdat->nr_zones - 1);
}

extern "C" {

void wakeup_kcompactd(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	if (!order)
		return;

	if (pgdat->kcompactd_max_order < order)
		pgdat->kcompactd_max_order = order;

	if (pgdat->kcompactd_highest_zoneidx > highest_zoneidx)
		pgdat->kcompactd_highest_zoneidx = (enum zone_type)highest_zoneidx;

	/* Pairs with the barrier of the sleep: the request is seen, or the
	 * sleeper is. */
	if (!wq_has_sleeper(&pgdat->kcompactd_wait))
		return;

	if (!kcompactd_node_suitable(pgdat))
		return;

	trace_mm_compaction_wakeup_kcompactd(pgdat->node_id, order, highest_zoneidx);
	wake_up_interruptible(&pgdat->kcompactd_wait);
}

} // extern "C"

static int kcompactd(void *p)
{
	struct pglist_data *pgdat = (struct pglist_data *)p;
	struct task_struct *tsk = current;
	long default_timeout = msecs_to_jiffies(HPAGE_FRAG_CHECK_INTERVAL_MSEC);
	long timeout = default_timeout;
	const struct cpumask *cpumask = cpumask_of_node(pgdat->node_id);

	if (!cpumask_empty(cpumask))
		set_cpus_allowed_ptr(tsk, cpumask);

	set_freezable();

	pgdat->kcompactd_max_order = 0;
	pgdat->kcompactd_highest_zoneidx = (enum zone_type)(pgdat->nr_zones - 1);

	current->flags |= PF_KCOMPACTD;

	while (!kthread_should_stop()) {
		unsigned long pflags;

		/* Without proactive compaction only requests wake it. */
		if (!sysctl_compaction_proactiveness)
			timeout = MAX_SCHEDULE_TIMEOUT;
		trace_mm_compaction_kcompactd_sleep(pgdat->node_id);
		if (wait_event_freezable_timeout(pgdat->kcompactd_wait, kcompactd_work_requested(pgdat), timeout) &&
		    !pgdat->proactive_compact_trigger) {
			psi_memstall_enter(&pflags);
			kcompactd_do_work(pgdat);
			psi_memstall_leave(&pflags);
			/* The proactive clock starts again after the work. */
			timeout = default_timeout;
			continue;
		}

		/* The timeout ran out, or proactiveness was raised. */
		timeout = default_timeout;
		if (should_proactive_compact_node(pgdat)) {
			unsigned int prev_score, score;

			prev_score = fragmentation_score_node(pgdat);
			compact_node(pgdat, true);
			score = fragmentation_score_node(pgdat);
			/* No gain: a much longer wait before the next try. */
			if (unlikely(score >= prev_score))
				timeout = default_timeout << COMPACT_MAX_DEFER_SHIFT;
		}
		if (unlikely(pgdat->proactive_compact_trigger))
			pgdat->proactive_compact_trigger = false;
	}

	current->flags &= ~PF_KCOMPACTD;
	return 0;
}

extern "C" {

void kcompactd_run(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);

	if (pgdat->kcompactd)
		return;

	pgdat->kcompactd = kthread_create_on_node(kcompactd, pgdat, nid, "kcompactd%d", nid);
	if (IS_ERR(pgdat->kcompactd)) {
		pr_err("Failed to start kcompactd on node %d\n", nid);
		pgdat->kcompactd = nullptr;
	} else {
		wake_up_process(pgdat->kcompactd);
	}
}

void kcompactd_stop(int nid)
{
	struct task_struct *kcompactd_task = NODE_DATA(nid)->kcompactd;

	if (kcompactd_task) {
		kthread_stop(kcompactd_task);
		NODE_DATA(nid)->kcompactd = nullptr;
	}
}

} // extern "C"

/* A node whose CPUs come on line gets its thread bound to them again. */
static int kcompactd_cpu_online(unsigned int cpu)
{
	int nid;

	for_each_node_state(nid, N_MEMORY) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		const struct cpumask *mask;

		mask = cpumask_of_node(pgdat->node_id);

		if (cpumask_any_and(cpu_online_mask, mask) < nr_cpu_ids)
			/* One of the node's CPUs is online: restore the mask. */
			if (pgdat->kcompactd)
				set_cpus_allowed_ptr(pgdat->kcompactd, mask);
	}
	return 0;
}

static const struct ctl_table vm_compaction[] = {
	{
		.procname = "compact_memory",
		.data = &sysctl_compact_memory,
		.maxlen = sizeof(int),
		.mode = 0200,
		.proc_handler = sysctl_compaction_handler,
	},
	{
		.procname = "compaction_proactiveness",
		.data = &sysctl_compaction_proactiveness,
		.maxlen = sizeof(sysctl_compaction_proactiveness),
		.mode = 0644,
		.proc_handler = compaction_proactiveness_sysctl_handler,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE_HUNDRED,
	},
	{
		.procname = "extfrag_threshold",
		.data = &sysctl_extfrag_threshold,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE_THOUSAND,
	},
	{
		.procname = "compact_unevictable_allowed",
		.data = &sysctl_compact_unevictable_allowed,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

static int __init kcompactd_init(void)
{
	int nid;
	int ret;

	ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", kcompactd_cpu_online, nullptr);
	if (ret < 0) {
		pr_err("kcompactd: failed to register hotplug callbacks.\n");
		return ret;
	}

	for_each_node_state(nid, N_MEMORY)
		kcompactd_run(nid);
	register_sysctl_init("vm", vm_compaction);
	return 0;
}
subsys_initcall(kcompactd_init)
