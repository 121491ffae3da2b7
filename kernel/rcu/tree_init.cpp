// Start-up of tree RCU: rcu_init on the boot CPU, the switch into early
// scheduling, and the grace-period thread and workers.
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/suspend.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/sched/types.h>

#include "tree.h"

// Highest real-time priority that sanitize_kthread_prio lets through.
#define RCU_KTHREAD_PRIO_MAX 99

extern "C" {
// Null until rcu_init allocates it.
struct workqueue_struct *rcu_gp_wq;
}

/* The boot-time settings that differ from the defaults, said once. */
static void rcu_bootup_announce_oddness(void)
{
	if (rcu_fanout_exact)
		pr_info("rcu: \tHierarchical RCU autobalancing is disabled.\n");
	if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
		pr_info("rcu: \tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("rcu: \tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
	if (blimit != 10)
		pr_info("rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
	if (qhimark != 10000)
		pr_info("rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
	if (qlowmark != 100)
		pr_info("rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
	if (qovld != 20000)
		pr_info("rcu: \tBoot-time adjustment of callback overload level to %ld.\n", qovld);
	if (jiffies_till_first_fqs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_first_fqs);
	if (jiffies_till_next_fqs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
			(long)jiffies_till_next_fqs);
	if (jiffies_till_sched_qs != ULONG_MAX)
		pr_info("rcu: \tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n",
			(long)jiffies_till_sched_qs);
	if (rcu_kick_kthreads)
		pr_info("rcu: \tKick kthreads if too-long grace period.\n");
	if (gp_preinit_delay)
		pr_info("rcu: \tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
	if (gp_init_delay)
		pr_info("rcu: \tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
	if (gp_cleanup_delay)
		pr_info("rcu: \tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
	// Milliseconds, forced into 0 to 5 seconds: -5 becomes 0 and 6000 becomes 5000, while a plain
	// 0 stays silent. Each message comes before its store so that it still prints the rejected
	// value, and the jiffies conversion below must follow the clamping.
	if (nohz_full_patience_delay < 0) {
		pr_info("rcu: \tRCU NOCB CPU patience negative (%d), resetting to zero.\n", nohz_full_patience_delay);
		nohz_full_patience_delay = 0;
	} else if (nohz_full_patience_delay > 5 * MSEC_PER_SEC) {
		pr_info("rcu: \tRCU NOCB CPU patience too large (%d), resetting to %ld.\n", nohz_full_patience_delay,
			5 * MSEC_PER_SEC);
		nohz_full_patience_delay = 5 * MSEC_PER_SEC;
	} else if (nohz_full_patience_delay) {
		pr_info("rcu: \tRCU NOCB CPU patience set to %d milliseconds.\n", nohz_full_patience_delay);
	}
	if (!use_softirq)
		pr_info("rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
	nohz_full_patience_delay_jiffies = (int)msecs_to_jiffies(nohz_full_patience_delay);
	rcupdate_announce_bootup_oddness();
}

// Clamps kthread_prio to 0..99, so 120 becomes 99 and -3 becomes 0. It must run before any thread
// is created, since the spawning code passes a non-zero value straight to SCHED_FIFO and takes 0
// as leaving the policy alone.
static void sanitize_kthread_prio(void)
{
	int kthread_prio_in = kthread_prio;

	if (kthread_prio < 0)
		kthread_prio = 0;
	else if (kthread_prio > RCU_KTHREAD_PRIO_MAX)
		kthread_prio = RCU_KTHREAD_PRIO_MAX;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu: %s: Limited prio to %d from %d\n", __func__, kthread_prio, kthread_prio_in);
}

static void rcu_dump_rcu_node_tree(void)
{
	int level = 0;
	struct rcu_node *rnp;

	pr_info("rcu: rcu_node tree layout dump\n");
	pr_info("rcu: ");
	rcu_for_each_node_breadth_first(rnp) {
		// Breadth-first order keeps the nodes of a level together, so a change of level starts a
		// new line: levels 0, 1, 1 print one entry, then two.
		if (rnp->level != level) {
			pr_cont("\n");
			pr_info("rcu: ");
			level = rnp->level;
		}
		pr_cont(" %d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
	}
	pr_cont("\n");
}

// Must have static lifetime, because the notifier chain links this object itself.
static struct notifier_block rcu_pm_notify_block = {
	.notifier_call = rcu_pm_notify,
	.priority = 0,
};

extern "C" {

void rcu_init(void)
{
	unsigned int cpu = smp_processor_id();

	pr_info("rcu: Preemptible hierarchical RCU implementation.\n");
	rcu_bootup_announce_oddness();
	sanitize_kthread_prio();
	rcu_init_geometry();
	rcu_init_one();
	if (dump_tree)
		rcu_dump_rcu_node_tree();
	if (use_softirq)
		open_softirq(RCU_SOFTIRQ, rcu_core_si);

	rcu_exp_init_nodes();
	for_each_possible_cpu(cpu)
		rcu_boot_init_nocb_percpu_data(per_cpu_ptr(&rcu_data, cpu));
	// The loop above used cpu as its iterator, so the boot CPU's number is read again.
	cpu = smp_processor_id();
	register_pm_notifier(&rcu_pm_notify_block);

	WARN_ON(num_online_cpus() > 1);
	// The boot CPU is taken through the hot-plug steps by hand, in bring-up order: per-CPU state,
	// then the leaf's online masks, then ffmask. With rcu_scheduler_fully_active still 0, the
	// first step creates no threads; rcu_spawn_gp_kthread makes up for that.
	rcutree_prepare_cpu(cpu);
	rcutree_report_cpu_starting(cpu);
	rcutree_online_cpu(cpu);

	INIT_WORK(&rcu_state.srs_cleanup_work, rcu_sr_normal_gp_cleanup_work);
	rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
	WARN_ON(!rcu_gp_wq);
	sync_wq = alloc_workqueue("sync_wq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!sync_wq);
	// A negative qovld means twice qhimark, so 10000 gives 20000. Zero is kept, and callback
	// migration then never sets a cbovldmask bit.
	qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
	kfree_rcu_batch_init();

	/* A polled expedited request made before now is driven from here. */
	(void)start_poll_synchronize_rcu_expedited();
	tasks_cblist_init_generic();
}

void rcu_scheduler_starting(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	/* Early grace periods moved only rcu_state.gp_seq. */
	local_irq_save(flags);
	// With one CPU, no context switch yet and interrupts off, nothing can race with this walk, so
	// the node locks are not taken. Equal gp_seq and gp_seq_needed leave no node with an
	// outstanding request.
	rcu_for_each_node_breadth_first(rnp)
		rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
	local_irq_restore(flags);
	// Not yet RCU_SCHEDULER_RUNNING, so offloaded callbacks still skip the bypass list.
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

int rcu_spawn_gp_kthread(void)
{
	unsigned long flags;
	struct rcu_node *rnp;
	struct task_struct *t;

	// Set before any spawning below, because rcu_spawn_cpu_nocb_kthread returns at once while this
	// is 0.
	rcu_scheduler_fully_active = 1;
	t = kthread_create(rcu_gp_kthread, NULL, "%s", rcu_state.name);
	if (IS_ERR(t)) {
		WARN_ONCE(1, "%s: Could not start grace-period kthread, OOM is now expected behavior\n", __func__);
		return 0;
	}
	// The new thread does not run until wake_up_process, so it starts with its final policy and
	// priority.
	if (kthread_prio) {
		struct sched_param sp = {.sched_priority = kthread_prio};

		sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
	}
	rnp = rcu_get_root();
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	// Release order: whoever reads the pointer with acquire also sees the two fresh activity
	// stamps.
	smp_store_release(&rcu_state.gp_kthread, t);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	wake_up_process(t);
	WARN_ON(num_online_cpus() > 1);
	// The boot CPU's offload threads and its leaf's expedited worker, which rcutree_prepare_cpu
	// could not create earlier. Later CPUs get theirs from that function.
	rcu_spawn_cpu_nocb_kthread((int)smp_processor_id());
	rnp = this_cpu_ptr(&rcu_data)->mynode;
	mutex_lock(&rnp->kthread_mutex);
	rcu_spawn_exp_par_gp_kworker(rnp);
	mutex_unlock(&rnp->kthread_mutex);
	rcu_spawn_core_kthreads();
	rcu_spawn_exp_gp_kworker();
	return 0;
}

} // extern "C"

// Early initcalls run before the secondary CPUs are brought up, which the single-CPU check in the
// function relies on.
early_initcall(rcu_spawn_gp_kthread);
