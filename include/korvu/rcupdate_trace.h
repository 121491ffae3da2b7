/* Readers of the trace flavour of tasks RCU, and the tasks flavours'
 * report at a context switch.
 *
 * A trace reader costs one increment and one decrement of its task's
 * nesting count, with no memory barrier: the grace period pays for the
 * ordering by inspecting tasks and interrupting their CPUs. Readers may
 * sleep; a reader that blocks is put on its CPU's blocked list by the
 * context-switch hook so that the next grace period finds it. */
#pragma once

#include <korvu/rcupdate.h>
#include <korvu/sched.h>

extern "C" {
void rcu_read_unlock_trace_special(struct task_struct *t);
void rcu_tasks_trace_qs_blkd(struct task_struct *t);
u8 rcu_trc_cmpxchg_need_qs(struct task_struct *t, u8 old, u8 new_);
}

static inline void rcu_read_lock_trace(void)
{
	struct task_struct *t = current;

	WRITE_ONCE(t->trc_reader_nesting, READ_ONCE(t->trc_reader_nesting) + 1);
	barrier(); /* the nesting is seen before the section */
}

static inline void rcu_read_unlock_trace(void)
{
	struct task_struct *t = current;
	int nesting = READ_ONCE(t->trc_reader_nesting) - 1;

	barrier(); /* the section is done before the nesting drops */
	/* While negative, inspection and the interrupt handler leave need_qs
	 * alone and retry later. */
	WRITE_ONCE(t->trc_reader_nesting, INT_MIN + nesting);
	if (likely(!READ_ONCE(t->trc_reader_special.s)) || nesting) {
		WRITE_ONCE(t->trc_reader_nesting, nesting);
		return;
	}
	rcu_read_unlock_trace_special(t);
}

static inline bool rcu_read_lock_trace_held(void) { return READ_ONCE(current->trc_reader_nesting) > 0; }

/* The trace flavour's context-switch report. */
static inline void rcu_tasks_trace_qs(struct task_struct *t)
{
	int nesting = READ_ONCE(t->trc_reader_nesting);

	if (READ_ONCE(t->trc_reader_special.b.need_qs) == 1 && !nesting)
		rcu_trc_cmpxchg_need_qs(t, 1, 2);
	else if (nesting && nesting != INT_MIN && !READ_ONCE(t->trc_reader_special.b.blocked))
		rcu_tasks_trace_qs_blkd(t);
}

/* A context switch or other quiescent point of t: a voluntary one ends
 * t's classic holdout; a blocking trace reader gets listed. */
static inline void rcu_tasks_qs(struct task_struct *t, bool preempt)
{
	if (!preempt && READ_ONCE(t->rcu_tasks_holdout))
		WRITE_ONCE(t->rcu_tasks_holdout, false);
	rcu_tasks_trace_qs(t);
}
