// Expedited grace periods.
//
// An expedited grace period is driven by its caller instead of by the
// grace-period thread: it ends as soon as every CPU and every preempted
// reader has been seen outside a read-side section. Callers take a
// snapshot of expedited_sequence and climb a funnel of per-node requests
// (exp_seq_rq under exp_lock), so that concurrent callers share one grace
// period; the one that reaches the root takes exp_mutex, resets each
// node's expmask, reports idle, offline and its own CPU at once,
// interrupts the others, and sleeps on expedited_wq until the root's mask
// and its blocked readers are gone. Waiters of the grace period whose
// counter is N sleep on exp_wq[N % 4] of the node where they stopped.
//
// Locking: exp_mutex (one grace period in progress) before any node lock;
// exp_wake_mutex only around the end and the wake-ups, so the next grace
// period may select CPUs while the last one wakes its waiters. exp_lock is
// taken alone, with interrupts on. A CPU's bit in expmask is cleared only
// under its leaf's lock, so each CPU reports at most once per grace period.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/hardirq.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/nmi.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

#include "../printk/internal.h"
#include "tree.h"

extern "C" {
struct kthread_worker *rcu_exp_gp_kworker;
}

/* Preemption or soft interrupts disabled: the low 16 bits of the count. */
#define RCU_EXP_PREEMPT_OR_BH_MASK (PREEMPT_MASK | SOFTIRQ_MASK)

/* The value expedited_sequence has once a grace period that starts after
 * this call has ended. */
static unsigned long rcu_exp_gp_seq_snap(void)
{
	unsigned long s = rcu_seq_snap(&rcu_state.expedited_sequence);

	smp_mb(); /* the snapshot comes before the caller's later accesses */
	return s;
}

static bool sync_exp_work_done(unsigned long s)
{
	if (rcu_seq_done(&rcu_state.expedited_sequence, s)) {
		smp_mb(); /* what follows comes after the grace period */
		return true;
	}
	return false;
}

static wait_queue_head_t *rcu_exp_wq(struct rcu_node *rnp, unsigned long s)
{
	return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3];
}

static void rcu_exp_gp_seq_start(void)
{
	rcu_seq_start(&rcu_state.expedited_sequence);
	rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
}

static void rcu_exp_gp_seq_end(void)
{
	rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
	rcu_seq_end(&rcu_state.expedited_sequence);
	smp_mb(); /* the end is seen before the waiters wake */
}

static bool sync_rcu_exp_done_unlocked(struct rcu_node *rnp)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	ret = sync_rcu_exp_done(rnp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	return ret;
}

/* CPUs that came online since the last grace period join expmaskinit, and
 * a leaf that had none joins its ancestors'. */
static void sync_exp_reset_tree_hotplug(void)
{
	bool done;
	unsigned long flags;
	unsigned long mask;
	unsigned long oldmask;
	int ncpus = smp_load_acquire(&rcu_state.ncpus);
	struct rcu_node *rnp;
	struct rcu_node *rnp_up;

	if (likely(ncpus == rcu_state.ncpus_snap))
		return;
	rcu_state.ncpus_snap = ncpus;

	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmaskinit == rnp->expmaskinitnext) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		oldmask = rnp->expmaskinit;
		rnp->expmaskinit = rnp->expmaskinitnext;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		if (oldmask)
			continue;
		mask = rnp->grpmask;
		rnp_up = rnp->parent;
		done = false;
		while (rnp_up) {
			raw_spin_lock_irqsave_rcu_node(rnp_up, flags);
			if (rnp_up->expmaskinit)
				done = true;
			rnp_up->expmaskinit |= mask;
			raw_spin_unlock_irqrestore_rcu_node(rnp_up, flags);
			if (done)
				break;
			mask = rnp_up->grpmask;
			rnp_up = rnp_up->parent;
		}
	}
}

static void sync_exp_reset_tree(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	sync_exp_reset_tree_hotplug();
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		WARN_ON_ONCE(rnp->expmask);
		WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

static void swake_up_one_online_ipi(void *arg) { swake_up_one((struct swait_queue_head *)arg); }

extern "C" {

/* A report from a CPU on its way up or down must not wake a task there:
 * hand the wake-up to an online housekeeping CPU. */
void swake_up_one_online(struct swait_queue_head *wqh)
{
	int cpu = get_cpu();

	if (unlikely(!cpu_online(cpu))) {
		int target = cpumask_first_and(housekeeping_cpumask(HK_TYPE_RCU), cpu_online_mask);

		WARN_ON_ONCE(smp_call_function_single(target, swake_up_one_online_ipi, wqh, 0));
		put_cpu();
		return;
	}
	put_cpu();
	swake_up_one(wqh);
}

/* Climbs from rnp while nodes finish their share; the root's end wakes the
 * grace period's owner. Entered with rnp's lock held; releases it. */
static void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags)
{
	unsigned long mask;

	for (;;) {
		if (!sync_rcu_exp_done(rnp)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		if (rnp->parent == NULL) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			if (wake) {
				smp_mb(); /* the report comes before the wake-up */
				swake_up_one_online(&rcu_state.expedited_wq);
			}
			return;
		}
		mask = rnp->grpmask;
		raw_spin_unlock_rcu_node(rnp); /* interrupts stay off */
		rnp = rnp->parent;
		raw_spin_lock_rcu_node(rnp);
		WARN_ON_ONCE(!(rnp->expmask & mask));
		WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	}
}

void rcu_report_exp_rnp(struct rcu_node *rnp, bool wake)
{
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	__rcu_report_exp_rnp(rnp, wake, flags);
}

static void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake)
{
	int cpu;
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (!(rnp->expmask & mask)) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

		if ((mask & leaf_node_cpu_bit(rnp, cpu)) && rdp->rcu_forced_tick_exp) {
			WRITE_ONCE(rdp->rcu_forced_tick_exp, false);
			tick_nohz_dep_clear_cpu(cpu, TICK_DEP_BIT_RCU_EXP);
		}
	}
	__rcu_report_exp_rnp(rnp, wake, flags);
}

void rcu_report_exp_rdp(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
	rcu_report_exp_cpu_mult(rdp->mynode, rdp->grpmask, true);
}

} // extern "C"

/* Runs on a CPU that the grace period interrupted, in hard-interrupt
 * context: report now if nothing holds the CPU in a reader, else make sure
 * the reader's end or the next context switch reports. */
static void rcu_exp_handler(void *unused)
{
	int depth = rcu_preempt_depth();
	unsigned long flags;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	struct task_struct *t = current;

	if (!depth) {
		if (!(preempt_count() & RCU_EXP_PREEMPT_OR_BH_MASK) || rcu_is_cpu_rrupt_from_idle()) {
			rcu_report_exp_rdp(rdp);
		} else {
			WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
			set_tsk_need_resched(t);
			set_preempt_need_resched();
		}
		return;
	}
	if (depth > 0) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->expmask & rdp->grpmask) {
			WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
			t->rcu_read_unlock_special.b.exp_hint = true;
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	WARN_ON_ONCE(1);
}

/* Reports the CPUs of one leaf that need no interrupt (idle, offline or
 * the caller's own) and interrupts the rest. */
static void __sync_rcu_exp_select_node_cpus(struct rcu_exp_work *rewp)
{
	int cpu;
	unsigned long flags;
	unsigned long mask_ofl_test = 0;
	unsigned long mask_ofl_ipi;
	struct rcu_node *rnp = container_of(rewp, struct rcu_node, rew);

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		int snap;

		if (!(rnp->expmask & mask))
			continue;
		if ((int)raw_smp_processor_id() == cpu || !(rnp->qsmaskinitnext & mask)) {
			mask_ofl_test |= mask;
			continue;
		}
		snap = ct_rcu_watching_cpu_acquire(cpu);
		if (rcu_watching_snap_in_eqs(snap))
			mask_ofl_test |= mask;
		else
			rdp->exp_watching_snap = snap;
	}
	mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;

	/* Every reader preempted so far blocks this grace period. */
	if (!list_empty(&rnp->blkd_tasks))
		WRITE_ONCE(rnp->exp_tasks, rnp->blkd_tasks.next);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	for_each_leaf_node_possible_cpu(rnp, cpu) {
		unsigned long mask = leaf_node_cpu_bit(rnp, cpu);
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		int ret;

		if (!(mask_ofl_ipi & mask))
			continue;
retry_ipi:
		if (rcu_watching_snap_stopped_since(rdp, rdp->exp_watching_snap)) {
			mask_ofl_test |= mask;
			continue;
		}
		if ((int)get_cpu() == cpu) {
			mask_ofl_test |= mask;
			put_cpu();
			continue;
		}
		ret = smp_call_function_single(cpu, rcu_exp_handler, NULL, 0);
		put_cpu();
		if (!ret)
			continue; /* the handler reports */

		/* The CPU raced with hot-plug: retry while RCU still counts
		 * it online and it still owes the grace period. */
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if ((rcu_rnp_online_cpus(rnp) & mask) && (rnp->expmask & mask)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			schedule_timeout_idle(1);
			goto retry_ipi;
		}
		if (rnp->expmask & mask)
			mask_ofl_test |= mask;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	if (mask_ofl_test)
		rcu_report_exp_cpu_mult(rnp, mask_ofl_test, false);
}

static void sync_rcu_exp_select_node_cpus(struct kthread_work *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);

	__sync_rcu_exp_select_node_cpus(rewp);
}

static void sync_rcu_exp_select_cpus(void)
{
	struct rcu_node *rnp;

	sync_exp_reset_tree();
	rcu_for_each_leaf_node(rnp) {
		rnp->exp_need_flush = false;
		if (!READ_ONCE(rnp->expmask))
			continue;
		/* The last leaf is done here, so at least one needs no
		 * hand-off. */
		if (!READ_ONCE(rnp->exp_kworker) || rcu_scheduler_active != RCU_SCHEDULER_RUNNING ||
		    rcu_is_last_leaf_node(rnp)) {
			sync_rcu_exp_select_node_cpus(&rnp->rew.rew_work);
			continue;
		}
		kthread_init_work(&rnp->rew.rew_work, sync_rcu_exp_select_node_cpus);
		kthread_queue_work(rnp->exp_kworker, &rnp->rew.rew_work);
		rnp->exp_need_flush = true;
	}
	rcu_for_each_leaf_node(rnp)
		if (rnp->exp_need_flush)
			kthread_flush_work(&rnp->rew.rew_work);
}

/* One wait of at most tlimit jiffies for the root to finish; true when it
 * has. A limit of 0 only looks. */
static bool synchronize_rcu_expedited_wait_once(long tlimit)
{
	DECLARE_SWAITQUEUE(wait);
	bool done;

	for (;;) {
		prepare_to_swait_exclusive(&rcu_state.expedited_wq, &wait, TASK_UNINTERRUPTIBLE);
		done = sync_rcu_exp_done_unlocked(rcu_get_root());
		if (done || tlimit <= 0)
			break;
		tlimit = schedule_timeout(tlimit);
		WARN_ON(tlimit < 0);
	}
	finish_swait(&rcu_state.expedited_wq, &wait);
	return done;
}

/* The report of a stalled expedited grace period: the holdouts of each
 * leaf, blocked readers first. */
static void synchronize_rcu_expedited_stall(unsigned long jiffies_start, unsigned long j)
{
	int cpu;
	unsigned long flags;
	unsigned long mask;
	int ndetected = 0;
	struct rcu_node *rnp;
	struct rcu_node *rnp_root = rcu_get_root();

	nbcon_cpu_emergency_enter();
	pr_err("rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->exp_tasks) {
			for (struct list_head *lh = rnp->exp_tasks; lh != &rnp->blkd_tasks; lh = lh->next) {
				struct task_struct *t = list_entry(lh, struct task_struct, rcu_node_entry);

				pr_cont(" P%d", t->pid);
				ndetected++;
			}
		}
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

			mask = leaf_node_cpu_bit(rnp, cpu);
			if (!(READ_ONCE(rnp->expmask) & mask))
				continue;
			ndetected++;
			pr_cont(" %d-%c%c%c%c", cpu, "O."[!!cpu_online(cpu)], "o."[!!(rnp->expmaskinit & mask)],
				"N."[!!(rnp->expmaskinitnext & mask)], "D."[!!rdp->cpu_no_qs.b.exp]);
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", j - jiffies_start, rcu_state.expedited_sequence,
		READ_ONCE(rnp_root->expmask), ".T"[!!rnp_root->exp_tasks]);
	if (ndetected) {
		pr_err("rcu: blocking rcu_node structures (internal RCU debug):");
		rcu_for_each_node_breadth_first(rnp) {
			if (rnp == rnp_root || sync_rcu_exp_done_unlocked(rnp))
				continue;
			pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi, READ_ONCE(rnp->expmask),
				".T"[!!READ_ONCE(rnp->exp_tasks)]);
		}
		pr_cont("\n");
	}
	rcu_for_each_leaf_node(rnp) {
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (!(READ_ONCE(rnp->expmask) & leaf_node_cpu_bit(rnp, cpu)))
				continue;
			dump_cpu_task(cpu);
		}
		if (!READ_ONCE(rcu_exp_stall_task_details))
			continue;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->exp_tasks) {
			for (struct list_head *lh = rnp->exp_tasks; lh != &rnp->blkd_tasks; lh = lh->next) {
				touch_nmi_watchdog();
				sched_show_task(list_entry(lh, struct task_struct, rcu_node_entry));
			}
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	nbcon_cpu_emergency_exit();
}

/* A tick-less holdout may run one task in the kernel for long without an
 * interrupt: turning its tick on lets the tick's hooks report it. */
static void rcu_exp_force_holdout_ticks(void)
{
	struct rcu_node *rnp;
	unsigned long flags;
	int cpu;

	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

			if (!(rnp->expmask & leaf_node_cpu_bit(rnp, cpu)) || rdp->rcu_forced_tick_exp)
				continue;
			WRITE_ONCE(rdp->rcu_forced_tick_exp, true);
			if (cpu_online(cpu))
				tick_nohz_dep_set_cpu(cpu, TICK_DEP_BIT_RCU_EXP);
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
}

/* Waits for the grace period to end, reporting a stall each time the
 * limit passes; a stall never ends the wait. */
static void synchronize_rcu_expedited_wait(void)
{
	unsigned long jiffies_stall = rcu_exp_jiffies_till_stall_check();
	unsigned long jiffies_start = jiffies;

	if (tick_nohz_full_enabled() && rcu_inkernel_boot_has_ended()) {
		if (synchronize_rcu_expedited_wait_once(1))
			return;
		rcu_exp_force_holdout_ticks();
		if (synchronize_rcu_expedited_wait_once((long)(jiffies_till_first_fqs + HZ)))
			return;
	}
	for (;;) {
		if (synchronize_rcu_expedited_wait_once((long)jiffies_stall))
			return;
		if (rcu_stall_is_suppressed())
			continue;
		synchronize_rcu_expedited_stall(jiffies_start, jiffies);
		jiffies_stall = 3 * rcu_exp_jiffies_till_stall_check() + 3;
		panic_on_rcu_stall();
	}
}

/* Waits for grace period s, ends it and wakes its waiters at every node. */
static void rcu_exp_wait_wake(unsigned long s)
{
	struct rcu_node *rnp;

	synchronize_rcu_expedited_wait();

	mutex_lock(&rcu_state.exp_wake_mutex);
	rcu_exp_gp_seq_end();
	rcu_for_each_node_breadth_first(rnp) {
		/* A late arrival must not wait for a grace period nobody
		 * will start. */
		if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
			spin_lock(&rnp->exp_lock);
			if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
				WRITE_ONCE(rnp->exp_seq_rq, s);
			spin_unlock(&rnp->exp_lock);
		}
		smp_mb(); /* the counter's end is seen by the woken */
		wake_up_all(rcu_exp_wq(rnp, s));
	}
	mutex_unlock(&rcu_state.exp_wake_mutex);
}

static void wait_rcu_exp_gp(struct kthread_work *wp)
{
	struct rcu_exp_work *rewp = container_of(wp, struct rcu_exp_work, rew_work);
	unsigned long s = rewp->rew_s; /* the caller's record may go once woken */

	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(s);
}

/* Funnels up from this CPU's leaf; true when grace period s was completed
 * by others, else the caller holds exp_mutex and the grace period runs. */
static bool exp_funnel_lock(unsigned long s)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, raw_smp_processor_id());
	struct rcu_node *rnp = rdp->mynode;
	struct rcu_node *rnp_root = rcu_get_root();

	/* Fast path: nobody asked for s at the leaf or the root. */
	if (!(ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
	      (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) &&
	      mutex_trylock(&rcu_state.exp_mutex))) {
		for (; rnp != NULL; rnp = rnp->parent) {
			if (sync_exp_work_done(s))
				return true;
			spin_lock(&rnp->exp_lock);
			if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
				/* Someone asked already: wait for it here. */
				spin_unlock(&rnp->exp_lock);
				wait_event(*rcu_exp_wq(rnp, s), sync_exp_work_done(s));
				return true;
			}
			WRITE_ONCE(rnp->exp_seq_rq, s);
			spin_unlock(&rnp->exp_lock);
		}
		mutex_lock(&rcu_state.exp_mutex);
	}
	if (sync_exp_work_done(s)) {
		mutex_unlock(&rcu_state.exp_mutex);
		return true;
	}
	rcu_exp_gp_seq_start();
	return false;
}

extern "C" {

void synchronize_rcu_expedited(void)
{
	unsigned long flags;
	struct rcu_exp_work rew;
	unsigned long s;

	if (!rcu_scheduler_active) {
		/* Early boot: one CPU and no scheduler, so the call itself is
		 * a grace period. */
		rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
		local_irq_save(flags);
		WARN_ON_ONCE(num_online_cpus() > 1);
		rcu_state.expedited_sequence += (1UL << RCU_SEQ_CTR_SHIFT);
		local_irq_restore(flags);
		return;
	}
	might_sleep();
	if (rcu_gp_is_normal()) {
		synchronize_rcu_normal();
		return;
	}

	s = rcu_exp_gp_seq_snap();
	if (exp_funnel_lock(s))
		return;

	if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_exp_gp_kworker)) {
		sync_rcu_exp_select_cpus();
		rcu_exp_wait_wake(s);
	} else {
		rew.rew_s = s;
		kthread_init_work(&rew.rew_work, wait_rcu_exp_gp);
		kthread_queue_work(rcu_exp_gp_kworker, &rew.rew_work);
	}

	wait_event(*rcu_exp_wq(rcu_get_root(), s), sync_exp_work_done(s));
	mutex_unlock(&rcu_state.exp_mutex);
}

unsigned long rcu_exp_batches_completed(void) { return READ_ONCE(rcu_state.expedited_sequence); }

unsigned long start_poll_synchronize_rcu_expedited(void)
{
	unsigned long flags;
	struct rcu_node *rnp = per_cpu_ptr(&rcu_data, raw_smp_processor_id())->mynode;
	bool inited = READ_ONCE(rcu_state.n_online_cpus) && rnp;
	unsigned long s = get_state_synchronize_rcu();

	if (!inited)
		return s; /* early synchronize_rcu calls complete it */
	raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	if (!poll_state_synchronize_rcu(s)) {
		rnp->exp_seq_poll_rq = s;
		queue_work(rcu_gp_wq, &rnp->exp_poll_wq);
	}
	raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	return s;
}

void start_poll_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	(void)start_poll_synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(struct rcu_gp_oldstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu_expedited();
}

} // extern "C"

/* Drives expedited grace periods until the cookie queued on this node is
 * complete. A newer cookie stored meanwhile stays for the work it queued. */
static void sync_rcu_do_polled_gp(struct work_struct *wp)
{
	unsigned long flags;
	int i = 0;
	struct rcu_node *rnp = container_of(wp, struct rcu_node, exp_poll_wq);
	unsigned long s;

	raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	s = rnp->exp_seq_poll_rq;
	rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
	raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
	if (s == RCU_GET_STATE_COMPLETED)
		return;
	while (!poll_state_synchronize_rcu(s)) {
		synchronize_rcu_expedited();
		if (i == 10 || i == 20)
			pr_info("rcu: %s: i = %d s = %lx gp_seq_polled = %lx\n", __func__, i, s,
				READ_ONCE(rcu_state.gp_seq_polled));
		i++;
	}
	raw_spin_lock_irqsave(&rnp->exp_poll_lock, flags);
	s = rnp->exp_seq_poll_rq;
	if (poll_state_synchronize_rcu(s))
		rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
	raw_spin_unlock_irqrestore(&rnp->exp_poll_lock, flags);
}

void rcu_exp_init_nodes(void)
{
	struct rcu_node *rnp;

	rcu_for_each_node_breadth_first(rnp)
		INIT_WORK(&rnp->exp_poll_wq, sync_rcu_do_polled_gp);
}

/* The leaf's worker for parallel selection; without it the caller selects. */
void rcu_spawn_exp_par_gp_kworker(struct rcu_node *rnp)
{
	struct kthread_worker *kworker;
	int rnp_index = (int)(rnp - rcu_get_root());

	if (rnp->exp_kworker)
		return;
	kworker = kthread_create_worker(0, "rcu_exp_par_gp_kthread_worker/%d", rnp_index);
	if (IS_ERR_OR_NULL(kworker)) {
		pr_err("rcu: Failed to create par gp kworker on %d/%d\n", rnp->grplo, rnp->grphi);
		return;
	}
	WRITE_ONCE(rnp->exp_kworker, kworker);
}

void rcu_spawn_exp_gp_kworker(void)
{
	const char *name = "rcu_exp_gp_kthread_worker";
	struct kthread_worker *kworker = kthread_create_worker(0, "%s", name);

	if (IS_ERR_OR_NULL(kworker)) {
		pr_err("rcu: Failed to create %s!\n", name);
		return;
	}
	WRITE_ONCE(rcu_exp_gp_kworker, kworker);
}
