// The preemptible read side.
//
// A reader only counts its nesting in its task. Everything else goes
// through the task's special word, which the outermost unlock tests once:
// a reader preempted inside its section is queued on its CPU's leaf
// (blkd_tasks) and blocks the grace period from there; a quiescent state
// owed while interrupts, preemption or soft interrupts were disabled is
// deferred to the soft interrupt, an IRQ work or the scheduler hooks, never
// lost.
//
// Each leaf's blkd_tasks is ordered newest first; gp_tasks (exp_tasks)
// points at the first entry that blocks the current normal (expedited)
// grace period, and every entry from there to the end blocks it too. The
// leaf lock protects the list; the task's own fields are written by the
// task, or with interrupts off on its CPU.
#include <korvu/bug.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

#include "tree.h"

/* Preemption or soft interrupts disabled: the bits below the hard-interrupt
 * field of the preemption count. */
#define RCU_PREEMPT_OR_BH_MASK (PREEMPT_MASK | SOFTIRQ_MASK)

static struct list_head *rcu_next_node_entry(struct task_struct *t, struct rcu_node *rnp)
{
	struct list_head *np = t->rcu_node_entry.next;

	return np == &rnp->blkd_tasks ? NULL : np;
}

extern "C" {

void __rcu_read_lock(void)
{
	current->rcu_read_lock_nesting++;
	barrier(); /* the section begins after the count */
}

void __rcu_read_unlock(void)
{
	struct task_struct *t = current;

	barrier(); /* the section ends before the count */
	if (--t->rcu_read_lock_nesting == 0) {
		barrier(); /* the count is seen before the special word */
		if (unlikely(READ_ONCE(t->rcu_read_unlock_special.s)))
			rcu_read_unlock_special(t);
	}
}

bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp) { return READ_ONCE(rnp->gp_tasks) != NULL; }

/* Queues the current task, preempted inside a reader, on its leaf, where
 * it blocks exactly the grace periods that were waiting on this CPU. Leaf
 * lock held, interrupts off; releases the lock. */
void rcu_preempt_ctxt_queue(struct rcu_node *rnp, struct rcu_data *rdp)
{
	int blkd_state = (rnp->gp_tasks ? RCU_GP_TASKS_WAITING : 0) + (rnp->exp_tasks ? RCU_EXP_TASKS_WAITING : 0) +
			 ((rnp->qsmask & rdp->grpmask) ? RCU_GP_BLKD : 0) +
			 ((rnp->expmask & rdp->grpmask) ? RCU_EXP_BLKD : 0);
	struct task_struct *t = current;

	WARN_ON_ONCE(rdp->mynode != rnp);
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	WARN_ON_ONCE(!(rnp->qsmaskinitnext & rdp->grpmask));
	WARN_ON_ONCE(!list_empty(&t->rcu_node_entry));

	switch (blkd_state) {
	case 0:
	case RCU_EXP_TASKS_WAITING:
	case RCU_EXP_TASKS_WAITING + RCU_GP_BLKD:
	case RCU_GP_TASKS_WAITING:
	case RCU_GP_TASKS_WAITING + RCU_EXP_TASKS_WAITING:
		/* Blocks nothing new: keep it out of the waiting ranges. */
		list_add(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case RCU_EXP_BLKD:
	case RCU_GP_BLKD:
	case RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS_WAITING + RCU_EXP_BLKD:
	case RCU_GP_TASKS_WAITING + RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS_WAITING + RCU_EXP_TASKS_WAITING + RCU_GP_BLKD + RCU_EXP_BLKD:
		/* The first to block some grace period: keep the tasks
		 * already queued out of its range. */
		list_add_tail(&t->rcu_node_entry, &rnp->blkd_tasks);
		break;
	case RCU_EXP_TASKS_WAITING + RCU_EXP_BLKD:
	case RCU_EXP_TASKS_WAITING + RCU_GP_BLKD + RCU_EXP_BLKD:
	case RCU_GP_TASKS_WAITING + RCU_EXP_TASKS_WAITING + RCU_EXP_BLKD:
		list_add(&t->rcu_node_entry, rnp->exp_tasks);
		break;
	case RCU_GP_TASKS_WAITING + RCU_GP_BLKD:
	case RCU_GP_TASKS_WAITING + RCU_EXP_TASKS_WAITING + RCU_GP_BLKD:
		list_add(&t->rcu_node_entry, rnp->gp_tasks);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}

	if (!rnp->gp_tasks && (blkd_state & RCU_GP_BLKD)) {
		WRITE_ONCE(rnp->gp_tasks, &t->rcu_node_entry);
		WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq);
	}
	if (!rnp->exp_tasks && (blkd_state & RCU_EXP_BLKD))
		WRITE_ONCE(rnp->exp_tasks, &t->rcu_node_entry);
	WARN_ON_ONCE(!(blkd_state & RCU_GP_BLKD) != !(rnp->qsmask & rdp->grpmask));
	WARN_ON_ONCE(!(blkd_state & RCU_EXP_BLKD) != !(rnp->expmask & rdp->grpmask));
	raw_spin_unlock_rcu_node(rnp); /* interrupts stay off */

	/* The queued reader now holds the expedited grace period for this
	 * CPU, which has itself passed a quiescent state. */
	if (blkd_state & RCU_EXP_BLKD && rdp->cpu_no_qs.b.exp)
		rcu_report_exp_rdp(rdp);
	else
		WARN_ON_ONCE(rdp->cpu_no_qs.b.exp);
}

bool rcu_preempt_need_deferred_qs(struct task_struct *t)
{
	return (__this_cpu_read(rcu_data.cpu_no_qs.b.exp) || READ_ONCE(t->rcu_read_unlock_special.s)) &&
	       rcu_preempt_depth() == 0;
}

void rcu_preempt_deferred_qs(struct task_struct *t)
{
	unsigned long flags;

	if (!rcu_preempt_need_deferred_qs(t))
		return;
	local_irq_save(flags);
	rcu_preempt_deferred_qs_irqrestore(t, flags);
}

void rcu_preempt_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags)
{
	bool empty_exp;
	bool empty_norm;
	bool empty_exp_now;
	struct list_head *np;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp;
	union rcu_special special;

	if (rdp->defer_qs_pending == 1)
		rdp->defer_qs_pending = 0;

	special = t->rcu_read_unlock_special;
	if (!special.s && !rdp->cpu_no_qs.b.exp) {
		local_irq_restore(flags);
		return;
	}
	t->rcu_read_unlock_special.s = 0;
	if (special.b.need_qs)
		rcu_qs();
	if (rdp->cpu_no_qs.b.exp)
		rcu_report_exp_rdp(rdp);

	if (!special.b.blocked) {
		local_irq_restore(flags);
		return;
	}

	rnp = t->rcu_blocked_node;
	raw_spin_lock_rcu_node(rnp);
	WARN_ON_ONCE(rnp != t->rcu_blocked_node);
	WARN_ON_ONCE(!rcu_is_leaf_node(rnp));
	empty_norm = !rcu_preempt_blocked_readers_cgp(rnp);
	WARN_ON_ONCE(rnp->completedqs == rnp->gp_seq && (!empty_norm || rnp->qsmask));
	empty_exp = sync_rcu_exp_done(rnp);
	smp_mb(); /* the section's end comes before the expedited check */
	np = rcu_next_node_entry(t, rnp);
	list_del_init(&t->rcu_node_entry);
	t->rcu_blocked_node = NULL;
	if (&t->rcu_node_entry == rnp->gp_tasks)
		WRITE_ONCE(rnp->gp_tasks, np);
	if (&t->rcu_node_entry == rnp->exp_tasks)
		WRITE_ONCE(rnp->exp_tasks, np);
	empty_exp_now = sync_rcu_exp_done(rnp);

	/* The last reader blocking the grace period here reports for the
	 * node, if its CPUs have all reported already. */
	if (!empty_norm && !rcu_preempt_blocked_readers_cgp(rnp)) {
		if (rnp->qsmask) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		} else {
			rcu_report_qs_rnp(0, rnp, rnp->gp_seq, flags);
		}
	} else {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}

	/* The last reader blocking the expedited grace period here. */
	if (!empty_exp && empty_exp_now)
		rcu_report_exp_rnp(rnp, true);
}

void rcu_read_unlock_special(struct task_struct *t)
{
	unsigned long flags;
	bool irqs_were_disabled;
	bool preempt_bh_were_disabled = !!(preempt_count() & RCU_PREEMPT_OR_BH_MASK);

	if (in_nmi())
		return;
	local_irq_save(flags);
	irqs_were_disabled = irqs_disabled_flags(flags);
	if (!preempt_bh_were_disabled && !irqs_were_disabled) {
		rcu_preempt_deferred_qs_irqrestore(t, flags);
		return;
	}

	/* Deferred: the soft interrupt, the IRQ work or the scheduler hooks
	 * report it soon. */
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;
	bool expboost = (t->rcu_blocked_node && READ_ONCE(t->rcu_blocked_node->exp_tasks)) ||
			(rdp->grpmask & READ_ONCE(rnp->expmask));

	if (use_softirq && (in_hardirq() || (expboost && !irqs_were_disabled))) {
		if (rdp->defer_qs_pending != 1) {
			rdp->defer_qs_pending = 1;
			raise_softirq_irqoff(RCU_SOFTIRQ);
		}
	} else {
		set_tsk_need_resched(current);
		set_preempt_need_resched();
		if (irqs_were_disabled && expboost && rdp->defer_qs_pending != 1 && rcu_rdp_cpu_online(rdp)) {
			rdp->defer_qs_pending = 1;
			irq_work_queue_on(&rdp->defer_qs_iw, rdp->cpu);
		}
	}
	local_irq_restore(flags);
}

void rcu_preempt_deferred_qs_handler(struct irq_work *iwp)
{
	struct rcu_data *rdp = container_of(iwp, struct rcu_data, defer_qs_iw);

	/* Still inside a reader: let the next unlock raise it again. Its
	 * interrupt alone makes the scheduler look again otherwise. */
	if (rcu_preempt_depth() > 0)
		WRITE_ONCE(rdp->defer_qs_pending, 0);
}

/* The reader side of the tick: report now if nothing holds the CPU in a
 * reader, else make sure the end of the reader reports. */
void rcu_flavor_sched_clock_irq(int user)
{
	struct task_struct *t = current;

	lockdep_assert_irqs_disabled();
	if (rcu_preempt_depth() > 0 || (preempt_count() & RCU_PREEMPT_OR_BH_MASK)) {
		if (rcu_preempt_need_deferred_qs(t)) {
			set_tsk_need_resched(t);
			set_preempt_need_resched();
		}
	} else if (rcu_preempt_need_deferred_qs(t)) {
		rcu_preempt_deferred_qs(t);
		return;
	} else if (!WARN_ON_ONCE(rcu_preempt_depth())) {
		rcu_qs();
		return;
	}

	/* A reader that has lasted a second reports when it ends. */
	if (rcu_preempt_depth() > 0 && __this_cpu_read(rcu_data.core_needs_qs) &&
	    __this_cpu_read(rcu_data.cpu_no_qs.b.norm) && !t->rcu_read_unlock_special.b.need_qs &&
	    time_after(jiffies, rcu_state.gp_start + HZ))
		t->rcu_read_unlock_special.b.need_qs = true;
}

void exit_rcu(void)
{
	struct task_struct *t = current;

	if (unlikely(!list_empty(&current->rcu_node_entry))) {
		t->rcu_read_lock_nesting = 1;
		barrier();
		WRITE_ONCE(t->rcu_read_unlock_special.b.blocked, true);
	} else if (unlikely(rcu_preempt_depth())) {
		t->rcu_read_lock_nesting = 1;
	} else {
		return;
	}
	__rcu_read_unlock();
	rcu_preempt_deferred_qs(current);
}

} // extern "C"
