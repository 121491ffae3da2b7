// Quiescent states: how a CPU's passing through one is noticed and reported.
//
// A CPU notices its own on a context switch, on a tick taken in user mode or
// idle, or after a soft-interrupt pass, and core processing reports it. The
// grace-period thread notices those of CPUs that are idle or offline by
// reading each CPU's watching counter (the context-tracking state word) in
// its forced scans, and reports for them; CPUs that stay in the kernel too
// long are asked, more and more firmly, to reschedule. Reports climb the
// tree clearing qsmask bits, and the last one at the root wakes the thread.
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kernel_stat.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/tick.h>

#include "../sched/sched.h"
#include "tree.h"

/* Whether cpu may run a task without its tick, so that RCU has to ask
 * for the tick when it needs this CPU's quiescent state. */
static bool rcu_cpu_tickless(int cpu) { return tick_nohz_full_cpu(cpu); }

extern "C" {

bool rcu_is_watching(void)
{
	bool ret;

	preempt_disable_notrace();
	ret = ct_rcu_watching();
	preempt_enable_notrace();
	return ret;
}

bool rcu_watching_zero_in_eqs(int cpu, int *vp)
{
	int snap;

	snap = ct_rcu_watching_cpu_acquire(cpu) & ~CT_RCU_WATCHING;
	smp_rmb();
	if (READ_ONCE(*vp))
		return false;
	smp_rmb();
	return snap == ct_rcu_watching_cpu_acquire(cpu);
}

/* The tick came from idle: no interrupt nesting beyond the tick's own, and
 * no process-level nesting. */
bool rcu_is_cpu_rrupt_from_idle(void)
{
	long nesting;

	lockdep_assert_irqs_disabled();
	if (__this_cpu_read(context_tracking.nmi_nesting) > 1)
		return false;
	nesting = __this_cpu_read(context_tracking.nesting);
	WARN_ON_ONCE(!nesting && !is_idle_task(current));
	return nesting == 0;
}

/* This CPU passed a quiescent state; it is reported later from core
 * processing. Interrupts off or the CPU otherwise pinned. */
void rcu_qs(void)
{
	if (__this_cpu_read(rcu_data.cpu_no_qs.b.norm)) {
		__this_cpu_write(rcu_data.cpu_no_qs.b.norm, false);
		WRITE_ONCE(current->rcu_read_unlock_special.b.need_qs, false);
	}
}

void rcu_momentary_eqs(void)
{
	int seq;

	raw_cpu_write(rcu_data.rcu_need_heavy_qs, false);
	/* Two transitions: a scanner sees that the CPU passed through an
	 * extended quiescent state. */
	seq = atomic_add_return(2 * CT_RCU_WATCHING, &this_cpu_ptr(&context_tracking)->state);
	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
	rcu_preempt_deferred_qs(current);
}

void rcu_softirq_qs(void)
{
	rcu_qs();
	rcu_preempt_deferred_qs(current);
}

void rcu_request_urgent_qs_task(struct task_struct *t)
{
	int cpu;

	barrier();
	cpu = task_cpu(t);
	if (!task_curr(t))
		return;
	smp_store_release(per_cpu_ptr(&rcu_data.rcu_urgent_qs, cpu), true);
}

void __rcu_irq_enter_check_tick(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (in_nmi())
		return;
	if (!rcu_cpu_tickless(rdp->cpu) || !READ_ONCE(rdp->rcu_urgent_qs) || READ_ONCE(rdp->rcu_forced_tick))
		return;
	/* Interrupts are off already. */
	raw_spin_lock_rcu_node(rdp->mynode);
	if (READ_ONCE(rdp->rcu_urgent_qs) && !rdp->rcu_forced_tick) {
		/* The tick's hooks can then report the quiescent state. */
		WRITE_ONCE(rdp->rcu_forced_tick, true);
		tick_nohz_dep_set_cpu(rdp->cpu, TICK_DEP_BIT_RCU);
	}
	raw_spin_unlock_rcu_node(rdp->mynode);
}

int rcu_needs_cpu(void)
{
	return !rcu_segcblist_empty(&this_cpu_ptr(&rcu_data)->cblist) &&
	       !rcu_segcblist_is_offloaded(&this_cpu_ptr(&rcu_data)->cblist);
}

void rcu_disable_urgency_upon_qs(struct rcu_data *rdp)
{
	WRITE_ONCE(rdp->rcu_urgent_qs, false);
	WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
	if (rcu_cpu_tickless(rdp->cpu) && rdp->rcu_forced_tick) {
		tick_nohz_dep_clear_cpu(rdp->cpu, TICK_DEP_BIT_RCU);
		WRITE_ONCE(rdp->rcu_forced_tick, false);
	}
}

void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	unsigned long oldmask = 0;
	struct rcu_node *rnp_c;

	for (;;) {
		if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
			/* Stale, or already reported. */
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		WARN_ON_ONCE(oldmask);
		WARN_ON_ONCE(!rcu_is_leaf_node(rnp) && rcu_preempt_blocked_readers_cgp(rnp));
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask != 0 || rcu_preempt_blocked_readers_cgp(rnp)) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->grpmask;
		if (rnp->parent == NULL)
			break;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		rnp_c = rnp;
		rnp = rnp->parent;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		oldmask = READ_ONCE(rnp_c->qsmask);
	}

	/* The root has nothing left to wait for: end the grace period now
	 * instead of at the thread's next scan. */
	WARN_ON_ONCE(!rcu_seq_state(rcu_state.gp_seq));
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | GP_FLAG_FQS);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	rcu_gp_kthread_wake();
}

void rcu_report_qs_rdp(struct rcu_data *rdp)
{
	unsigned long flags;
	unsigned long mask;
	bool needacc = false;
	struct rcu_node *rnp;

	WARN_ON_ONCE(rdp->cpu != smp_processor_id());
	rnp = rdp->mynode;
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rdp->cpu_no_qs.b.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
		/* Passed during an older grace period: a new one is owed. */
		rdp->cpu_no_qs.b.norm = true;
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	mask = rdp->grpmask;
	rdp->core_needs_qs = false;
	if ((rnp->qsmask & mask) == 0) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return;
	}
	/* This report ends the CPU's part: the current grace period cannot
	 * end without it, so acceleration must not need a new request. */
	if (!rcu_segcblist_is_offloaded(&rdp->cblist))
		needacc = rcu_accelerate_cbs(rnp, rdp);
	WARN_ON_ONCE(needacc);
	rcu_disable_urgency_upon_qs(rdp);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
}

void force_qs_rnp(int (*f)(struct rcu_data *rdp))
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_state.cbovld = rcu_state.cbovldnext;
	rcu_state.cbovldnext = false;
	rcu_for_each_leaf_node(rnp) {
		unsigned long mask = 0;
		unsigned long rsmask = 0;

		cond_resched();
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		rcu_state.cbovldnext |= !!rnp->cbovldmask;
		if (rnp->qsmask == 0) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			struct rcu_data *rdp;
			int ret;

			if (!(rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)))
				continue;
			rdp = per_cpu_ptr(&rcu_data, cpu);
			ret = f(rdp);
			if (ret > 0) {
				mask |= rdp->grpmask;
				rcu_disable_urgency_upon_qs(rdp);
			}
			if (ret < 0)
				rsmask |= rdp->grpmask;
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		for_each_leaf_node_possible_cpu(rnp, cpu)
			if (leaf_node_cpu_bit(rnp, cpu) & rsmask)
				resched_cpu(cpu);
	}
}

int rcu_watching_snap_save(struct rcu_data *rdp)
{
	rdp->watching_snap = ct_rcu_watching_cpu_acquire(rdp->cpu);
	if (rcu_watching_snap_in_eqs(rdp->watching_snap)) {
		rcu_watching_check_overflow(rdp);
		return 1;
	}
	return 0;
}

int rcu_watching_snap_recheck(struct rcu_data *rdp)
{
	unsigned long jtsq;
	int ret = 0;
	struct rcu_node *rnp = rdp->mynode;

	if (ct_rcu_watching_cpu_acquire(rdp->cpu) != rdp->watching_snap) {
		rcu_watching_check_overflow(rdp);
		return 1;
	}

	/* An offline CPU must not hold the grace period up; it is a bug that
	 * it is still in the mask, so say where things stand. */
	if (WARN_ON_ONCE(!(rdp->grpmask & rcu_rnp_online_cpus(rnp)))) {
		struct rcu_node *rnp1;

		pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->grplo,
			rnp->grphi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
			pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				__func__, rnp1->grplo, rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit,
				rnp1->qsmaskinitnext, rnp1->rcu_gp_init_mask);
		pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", __func__, rdp->cpu,
			".o"[rcu_rdp_cpu_online(rdp)], (long)rdp->rcu_onl_gp_seq, rdp->rcu_onl_gp_state,
			(long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_state);
		return 1;
	}

	/* Escalate against a CPU that stays in the kernel. */
	jtsq = READ_ONCE(jiffies_to_sched_qs);
	if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.jiffies_resched) ||
	     rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
		smp_store_release(&rdp->rcu_urgent_qs, true);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
	}

	if (rcu_cpu_tickless(rdp->cpu) &&
	    (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq * 3) || rcu_state.cbovld)) {
		WRITE_ONCE(rdp->rcu_urgent_qs, true);
		WRITE_ONCE(rdp->last_fqs_resched, jiffies);
		ret = -1;
	}

	if (time_after(jiffies, rcu_state.jiffies_resched)) {
		if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
			WRITE_ONCE(rdp->last_fqs_resched, jiffies);
			ret = -1;
		}
		/* Evidence for a stall report: does the CPU take interrupts? */
		if (!rdp->rcu_iw_pending && rdp->rcu_iw_gp_seq != rnp->gp_seq && (rnp->ffmask & rdp->grpmask)) {
			rdp->rcu_iw_pending = true;
			rdp->rcu_iw_gp_seq = rnp->gp_seq;
			irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
		}
		if (READ_ONCE(rcu_cpu_stall_cputime) && rdp->snap_record.gp_seq != rdp->gp_seq)
			rcu_stall_snapshot_cpu(rdp);
	}
	return ret;
}

/* What the tick can tell core processing to do. */
int rcu_pending(int user)
{
	bool gp_in_progress;
	struct rcu_data *rdp = raw_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	lockdep_assert_irqs_disabled();
	check_cpu_stall(rdp);
	if (rcu_nocb_need_deferred_wakeup(rdp, 3))
		return 1;
	gp_in_progress = rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq));
	if (rcu_cpu_tickless(rdp->cpu) && (user || rcu_is_cpu_rrupt_from_idle()))
		return 0;
	if (gp_in_progress && rdp->core_needs_qs && !rdp->cpu_no_qs.b.norm)
		return 1;
	if (!rcu_segcblist_is_offloaded(&rdp->cblist) && rcu_segcblist_ready_cbs(&rdp->cblist))
		return 1;
	if (!gp_in_progress && rcu_segcblist_is_enabled(&rdp->cblist) &&
	    !rcu_segcblist_is_offloaded(&rdp->cblist) && !rcu_segcblist_restempty(&rdp->cblist, RCU_NEXT_READY_TAIL))
		return 1;
	if (rcu_seq_current(&rnp->gp_seq) != rdp->gp_seq || unlikely(READ_ONCE(rdp->gpwrap)))
		return 1;
	return 0;
}

void rcu_sched_clock_irq(int user)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);

	if (unlikely(!rdp->mynode))
		return; /* before rcu_init */
	rdp->ticks_this_gp++;
	if (smp_load_acquire(this_cpu_ptr(&rcu_data.rcu_urgent_qs))) {
		/* The thread wants a quiescent state: reschedule unless the
		 * tick already found one in idle or user mode. */
		if (!rcu_is_cpu_rrupt_from_idle() && !user) {
			set_tsk_need_resched(current);
			set_preempt_need_resched();
		}
		__this_cpu_write(rcu_data.rcu_urgent_qs, false);
	}
	rcu_flavor_sched_clock_irq(user);
	if (rcu_pending(user))
		invoke_rcu_core();
	/* User mode and idle are outside any tasks-RCU reader. */
	if (user || rcu_is_cpu_rrupt_from_idle())
		rcu_tasks_classic_qs(current, false);
}

void rcu_note_context_switch(bool preempt)
{
	struct task_struct *t = current;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp;

	lockdep_assert_irqs_disabled();
	if (unlikely(!rdp->mynode))
		return; /* before rcu_init */
	WARN_ONCE(!preempt && rcu_preempt_depth() > 0, "Voluntary context switch within RCU read-side critical section!");
	if (rcu_preempt_depth() > 0 && !t->rcu_read_unlock_special.b.blocked) {
		/* The reader stays queued on the leaf and blocks the grace
		 * period from there, so the switch is a quiescent state. */
		rnp = rdp->mynode;
		raw_spin_lock_rcu_node(rnp);
		t->rcu_read_unlock_special.b.blocked = true;
		t->rcu_blocked_node = rnp;
		rcu_preempt_ctxt_queue(rnp, rdp);
	} else {
		rcu_preempt_deferred_qs(t);
	}
	rcu_qs();
	if (rdp->cpu_no_qs.b.exp)
		rcu_report_exp_rdp(rdp);
	rcu_tasks_qs(t, preempt);
}

} // extern "C"
