// The grace-period thread "rcu_preempt" and grace-period requests.
//
// Only this thread starts and ends normal grace periods (early boot aside).
// Others record a request in the tree, funnelling up from their leaf under
// each node's lock; a request that reaches an idle root sets GP_FLAG_INIT
// and wakes the thread. The thread initialises the tree, forces quiescent
// states for CPUs that cannot report their own, and when the root has
// nothing left to wait for, writes the end into every node and decides
// whether another grace period is needed. Each CPU learns of starts and
// ends through __note_gp_changes and moves its callbacks on.
#include <korvu/bug.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kernel_stat.h>
#include <korvu/kthread.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/signal.h>
#include <korvu/smp.h>

#include "tree.h"

/* Sleeps on gp_wq (idle, exclusive) until cond() holds or timeout jiffies
 * have passed; returns what is left of the timeout (0 when it ran out). */
template <typename Cond>
static long rcu_gp_swait(long timeout, Cond cond)
{
	DECLARE_SWAITQUEUE(wait);

	for (;;) {
		prepare_to_swait_exclusive(&rcu_state.gp_wq, &wait, TASK_IDLE);
		if (cond())
			break;
		timeout = schedule_timeout(timeout);
		if (!timeout) {
			if (cond())
				timeout = 1;
			break;
		}
	}
	finish_swait(&rcu_state.gp_wq, &wait);
	return timeout;
}

static bool rcu_gp_in_progress(void) { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)); }

static void rcu_gp_activity(void) { WRITE_ONCE(rcu_state.gp_activity, jiffies); }

extern "C" {

/* The debug slow-downs of grace-period set-up and clean-up: they widen the
 * windows that races need, every few grace periods. */
void rcu_gp_slow(int delay)
{
	if (rcu_gp_slow_suppress && atomic_read(rcu_gp_slow_suppress))
		return;
	if (delay > 0 &&
	    !(rcu_seq_ctr(rcu_state.gp_seq) % ((unsigned long)rcu_num_nodes * 3 * (unsigned long)delay)))
		schedule_timeout_idle(delay);
}

bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req)
{
	bool ret = false;
	struct rcu_node *rnp;

	for (rnp = rnp_start; 1; rnp = rnp->parent) {
		if (rnp != rnp_start)
			raw_spin_lock_rcu_node(rnp);
		if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) ||
		    rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rcu_seq_current(&rnp->gp_seq))))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		/* A running grace period's clean-up will see the mark. */
		if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
			goto unlock_out;
		if (rnp != rnp_start && rnp->parent != NULL)
			raw_spin_unlock_rcu_node(rnp);
		if (!rnp->parent)
			break;
	}

	/* At the root, with its lock held. */
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | GP_FLAG_INIT);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	if (!READ_ONCE(rcu_state.gp_kthread))
		goto unlock_out; /* its first pass serves the request */
	ret = true;
unlock_out:
	/* Pass a further request found on the way back to the requester. */
	if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		raw_spin_unlock_rcu_node(rnp);
	return ret;
}

void rcu_gp_kthread_wake(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);

	if ((current == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long gp_seq_req;

	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	/* A grace period that starts after now: the only safe target. */
	gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp)
{
	unsigned long c;
	bool needwake;

	c = rcu_seq_snap(&rcu_state.gp_seq);
	if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
		/* Already requested: only the list needs the number. */
		(void)rcu_segcblist_accelerate(&rdp->cblist, c);
		return;
	}
	raw_spin_lock_rcu_node(rnp);
	needwake = rcu_accelerate_cbs(rnp, rdp);
	raw_spin_unlock_rcu_node(rnp);
	if (needwake)
		rcu_gp_kthread_wake();
}

bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->cblist))
		return false;
	rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

void rcu_advance_cbs_nowake(struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rcu_seq_state(rcu_seq_current(&rnp->gp_seq)) || !raw_spin_trylock_rcu_node(rnp))
		return;
	if (rcu_seq_state(rcu_seq_current(&rnp->gp_seq)))
		WARN_ON_ONCE(rcu_advance_cbs(rnp, rdp));
	raw_spin_unlock_rcu_node(rnp);
}

/* A CPU whose number may have fallen half the counter's range behind can no
 * longer compare it; mark it so that its next note resynchronises. */
void rcu_watching_check_overflow(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;

	if (ULONG_CMP_LT(rcu_seq_current(&rdp->gp_seq) + ULONG_MAX / 4, rnp->gp_seq))
		WRITE_ONCE(rdp->gpwrap, true);
	if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + ULONG_MAX / 4, rnp->gp_seq))
		rdp->rcu_iw_gp_seq = rnp->gp_seq + ULONG_MAX / 4;
}

bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret = false;
	bool need_qs;
	const bool offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);

	if (rdp->gp_seq == rnp->gp_seq)
		return false;

	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		if (!offloaded)
			ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_needs_qs = false;
	} else {
		if (!offloaded)
			ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_needs_qs)
			rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
	}

	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->gpwrap))) {
		need_qs = !!(rnp->qsmask & rdp->grpmask);
		rdp->cpu_no_qs.b.norm = need_qs;
		rdp->core_needs_qs = need_qs;
		rdp->ticks_this_gp = 0;
		rdp->softirq_snap = kstat_softirqs_cpu(RCU_SOFTIRQ, rdp->cpu);
		rdp->last_fqs_resched = jiffies;
	}
	WRITE_ONCE(rdp->gp_seq, rnp->gp_seq);
	if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	WRITE_ONCE(rdp->gpwrap, false);
	rcu_watching_check_overflow(rdp);
	return ret;
}

void note_gp_changes(struct rcu_data *rdp)
{
	unsigned long flags;
	bool needwake;
	struct rcu_node *rnp;

	local_irq_save(flags);
	rnp = rdp->mynode;
	if ((rdp->gp_seq == rcu_seq_current(&rnp->gp_seq) && !unlikely(READ_ONCE(rdp->gpwrap))) ||
	    !raw_spin_trylock_rcu_node(rnp)) {
		local_irq_restore(flags);
		return; /* nothing new, or the next tick retries */
	}
	needwake = __note_gp_changes(rnp, rdp);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

/* The polled sequence follows normal grace periods: started with one if
 * idle, ended with the one that started it. Root lock held. */
void rcu_poll_gp_seq_start(unsigned long *snap)
{
	if (rcu_state.n_online_cpus)
		lockdep_assert_held(&rcu_get_root()->lock);
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_seq_start(&rcu_state.gp_seq_polled);
	*snap = rcu_state.gp_seq_polled;
}

void rcu_poll_gp_seq_end(unsigned long *snap)
{
	if (*snap && *snap == rcu_state.gp_seq_polled) {
		rcu_seq_end(&rcu_state.gp_seq_polled);
		rcu_state.gp_seq_polled_snap = 0;
		rcu_state.gp_seq_polled_exp_snap = 0;
	} else {
		*snap = 0;
	}
}

/* The root lock is needed only once rcu_init has brought a CPU online;
 * before that the boot CPU runs alone. */
static void rcu_poll_gp_seq_root_locked(void (*fn)(unsigned long *snap), unsigned long *snap)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root();

	if (!rcu_state.n_online_cpus) {
		fn(snap);
		return;
	}
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	fn(snap);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

void rcu_poll_gp_seq_start_unlocked(unsigned long *snap) { rcu_poll_gp_seq_root_locked(rcu_poll_gp_seq_start, snap); }

void rcu_poll_gp_seq_end_unlocked(unsigned long *snap) { rcu_poll_gp_seq_root_locked(rcu_poll_gp_seq_end, snap); }

} // extern "C"

/* A leaf that gained CPUs joins its ancestors' masks. Leaf lock held. */
static void rcu_init_new_rnp(struct rcu_node *rnp_leaf)
{
	long mask;
	long oldmask;
	struct rcu_node *rnp = rnp_leaf;

	for (;;) {
		mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			return;
		raw_spin_lock_rcu_node(rnp);
		oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit |= mask;
		raw_spin_unlock_rcu_node(rnp);
		if (oldmask)
			return;
	}
}

static bool rcu_gp_init(void)
{
	unsigned long flags;
	unsigned long oldmask;
	unsigned long mask;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();
	bool start_new_poll;

	rcu_gp_activity();
	raw_spin_lock_irq_rcu_node(rnp);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false; /* spurious wake-up */
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		raw_spin_unlock_irq_rcu_node(rnp);
		return false;
	}

	record_gp_stall_check_time();
	rcu_seq_start(&rcu_state.gp_seq);
	start_new_poll = rcu_sr_normal_gp_init();
	rcu_poll_gp_seq_start(&rcu_state.gp_seq_polled_snap);
	raw_spin_unlock_irq_rcu_node(rnp);

	/* No free wait head: a later grace period must cover those waiters. */
	if (start_new_poll) {
		smp_mb();
		(void)start_poll_synchronize_rcu();
	}

	/* Apply the CPU online and offline changes since the last grace
	 * period to the leaves; the offline path cannot interleave. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		local_irq_save(flags);
		arch_spin_lock(&rcu_state.ofl_lock);
		raw_spin_lock_rcu_node(rnp);
		if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
			raw_spin_unlock_rcu_node(rnp);
			arch_spin_unlock(&rcu_state.ofl_lock);
			local_irq_restore(flags);
			continue;
		}
		oldmask = rnp->qsmaskinit;
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		if (!oldmask != !rnp->qsmaskinit) {
			if (!oldmask) {
				if (!rnp->wait_blkd_tasks)
					rcu_init_new_rnp(rnp);
			} else if (!list_empty(&rnp->blkd_tasks)) {
				rnp->wait_blkd_tasks = true;
			} else {
				rcu_cleanup_dead_rnp(rnp);
			}
		}
		if (rnp->wait_blkd_tasks && (list_empty(&rnp->blkd_tasks) || rnp->qsmaskinit)) {
			rnp->wait_blkd_tasks = false;
			if (!rnp->qsmaskinit)
				rcu_cleanup_dead_rnp(rnp);
		}
		raw_spin_unlock_rcu_node(rnp);
		arch_spin_unlock(&rcu_state.ofl_lock);
		local_irq_restore(flags);
	}
	rcu_gp_slow(gp_preinit_delay);

	/* Breadth first, so that no leaf shows the new grace period before
	 * its ancestors wait for it. */
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
	rcu_for_each_node_breadth_first(rnp) {
		rcu_gp_slow(gp_init_delay);
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rdp = this_cpu_ptr(&rcu_data);
		/* Readers still block the previous grace period here. */
		if (WARN_ON_ONCE(rnp->gp_tasks))
			dump_blkd_tasks(rnp, 10);
		if (!list_empty(&rnp->blkd_tasks) && (rnp->qsmaskinit || rnp->wait_blkd_tasks))
			WRITE_ONCE(rnp->gp_tasks, rnp->blkd_tasks.next);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->mynode)
			(void)__note_gp_changes(rnp, rdp);
		mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if ((mask || rnp->wait_blkd_tasks) && rcu_is_leaf_node(rnp))
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		cond_resched();
		rcu_gp_activity();
	}
	return true;
}

/* The forced scan's wake condition; gfp receives the flags it saw. */
static bool rcu_gp_fqs_check_wake(int *gfp)
{
	struct rcu_node *rnp = rcu_get_root();

	if (*gfp & GP_FLAG_OVLD)
		return true;
	*gfp = READ_ONCE(rcu_state.gp_flags);
	if (*gfp & GP_FLAG_FQS)
		return true;
	if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
		return true;
	return false;
}

static void rcu_gp_fqs(bool first_time)
{
	int nr_fqs = READ_ONCE(rcu_state.nr_fqs_jiffies_stall);
	struct rcu_node *rnp = rcu_get_root();

	rcu_gp_activity();
	WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);
	WARN_ON_ONCE(nr_fqs > 3);
	/* The stall clock starts once jiffies really move. */
	if (nr_fqs) {
		if (nr_fqs == 1)
			WRITE_ONCE(rcu_state.jiffies_stall, jiffies + rcu_jiffies_till_stall_check());
		WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, --nr_fqs);
	}
	if (first_time)
		force_qs_rnp(rcu_watching_snap_save);
	else
		force_qs_rnp(rcu_watching_snap_recheck);
	if (READ_ONCE(rcu_state.gp_flags) & GP_FLAG_FQS) {
		raw_spin_lock_irq_rcu_node(rnp);
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & ~GP_FLAG_FQS);
		raw_spin_unlock_irq_rcu_node(rnp);
	}
}

static void rcu_gp_fqs_loop(void)
{
	bool first_gp_fqs = true;
	int gf = 0;
	unsigned long j;
	int ret = 0;
	struct rcu_node *rnp = rcu_get_root();

	j = READ_ONCE(jiffies_till_first_fqs);
	if (rcu_state.cbovld)
		gf = GP_FLAG_OVLD;
	for (;;) {
		if (rcu_state.cbovld) {
			/* Scan three times as often while callbacks pile up. */
			j = (j + 2) / 3;
			if (j <= 0)
				j = 1;
		}
		if (!ret || time_before(jiffies + j, rcu_state.jiffies_force_qs)) {
			WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
			smp_wmb();
			WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
		(void)rcu_gp_swait((long)j, [&] { return rcu_gp_fqs_check_wake(&gf); });
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);

		if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
			break;
		if (!time_after(rcu_state.jiffies_force_qs, jiffies) || (gf & (GP_FLAG_FQS | GP_FLAG_OVLD))) {
			rcu_gp_fqs(first_gp_fqs);
			gf = 0;
			if (first_gp_fqs) {
				first_gp_fqs = false;
				gf = rcu_state.cbovld ? GP_FLAG_OVLD : gf;
			}
			cond_resched();
			rcu_gp_activity();
			ret = 0;
			j = READ_ONCE(jiffies_till_next_fqs);
		} else {
			/* Woken early: keep the old deadline. */
			cond_resched();
			rcu_gp_activity();
			WARN_ON(signal_pending(current));
			ret = 1;
			j = jiffies;
			if (time_after(jiffies, rcu_state.jiffies_force_qs))
				j = 1;
			else
				j = rcu_state.jiffies_force_qs - j;
			gf = 0;
		}
	}
}

static void rcu_gp_cleanup(void)
{
	int cpu;
	bool needgp = false;
	unsigned long gp_duration;
	unsigned long new_gp_seq;
	bool offloaded;
	struct rcu_data *rdp;
	struct rcu_node *rnp = rcu_get_root();
	struct swait_queue_head *sq;

	rcu_gp_activity();
	raw_spin_lock_irq_rcu_node(rnp);
	rcu_state.gp_end = jiffies;
	gp_duration = rcu_state.gp_end - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	rcu_poll_gp_seq_end(&rcu_state.gp_seq_polled_snap);
	raw_spin_unlock_irq_rcu_node(rnp);

	/* Write the end into every node before any node sees a new start. */
	new_gp_seq = rcu_state.gp_seq;
	rcu_seq_end(&new_gp_seq);
	rcu_for_each_node_breadth_first(rnp) {
		raw_spin_lock_irq_rcu_node(rnp);
		WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp));
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb(); /* against pollers of the root's number */
		rdp = this_cpu_ptr(&rcu_data);
		if (rnp == rdp->mynode)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		/* Keep the requested number from falling far behind. */
		if (ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
			needgp = true;
		else
			WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
		if (rcu_is_leaf_node(rnp))
			for_each_leaf_node_possible_cpu(rnp, cpu) {
				if (!(rnp->cbovldmask & leaf_node_cpu_bit(rnp, cpu)))
					continue;
				rdp = per_cpu_ptr(&rcu_data, cpu);
				if (qovld_calc > 0 && rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
					rnp->cbovldmask |= rdp->grpmask;
				else
					rnp->cbovldmask &= ~rdp->grpmask;
			}
		sq = &rnp->nocb_gp_wq[rcu_seq_ctr(rnp->gp_seq) & 0x1];
		raw_spin_unlock_irq_rcu_node(rnp);
		swake_up_all(sq);
		cond_resched();
		rcu_gp_activity();
		rcu_gp_slow(gp_cleanup_delay);
	}
	rnp = rcu_get_root();
	raw_spin_lock_irq_rcu_node(rnp);

	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
	if (!needgp && ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
		needgp = true;
	rdp = this_cpu_ptr(&rcu_data);
	offloaded = rcu_segcblist_is_offloaded(&rdp->cblist);
	if ((offloaded || !rcu_accelerate_cbs(rnp, rdp)) && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, GP_FLAG_INIT);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & GP_FLAG_INIT);
	}
	raw_spin_unlock_irq_rcu_node(rnp);

	rcu_sr_normal_gp_cleanup();
}

extern "C" {

int rcu_gp_kthread(void *unused)
{
	set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_TYPE_RCU));
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
			(void)rcu_gp_swait(MAX_SCHEDULE_TIMEOUT,
					   [] { return !!(READ_ONCE(rcu_state.gp_flags) & GP_FLAG_INIT); });
			WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			cond_resched();
			rcu_gp_activity();
			WARN_ON(signal_pending(current));
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
	}
	return 0;
}

void rcu_force_quiescent_state(void)
{
	unsigned long flags;
	bool ret;
	struct rcu_node *rnp;
	struct rcu_node *rnp_old = NULL;

	if (!rcu_gp_in_progress())
		return;
	/* Funnel up: at most one caller per level gets through. */
	rnp = raw_cpu_read(rcu_data.mynode);
	for (; rnp != NULL; rnp = rnp->parent) {
		ret = (READ_ONCE(rcu_state.gp_flags) & GP_FLAG_FQS) || !raw_spin_trylock(&rnp->fqslock);
		if (rnp_old != NULL)
			raw_spin_unlock(&rnp_old->fqslock);
		if (ret)
			return;
		rnp_old = rnp;
	}
	/* rnp_old is the root, its fqslock held. */
	raw_spin_lock_irqsave_rcu_node(rnp_old, flags);
	raw_spin_unlock(&rnp_old->fqslock);
	if (READ_ONCE(rcu_state.gp_flags) & GP_FLAG_FQS) {
		raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rnp_old, flags);
	rcu_gp_kthread_wake();
}

} // extern "C"
