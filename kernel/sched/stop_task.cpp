// The stop class: one task per CPU (the CPU's stopper thread) that
// pre-empts everything and never migrates.
#include "sched.h"

extern "C" {

// The task's present CPU is the answer whatever cpu suggests, so a wake-up cannot move a stopper.
static int select_task_rq_stop(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

// rq->stop may be null, so it is tested before the queued state is read.
static bool stop_runnable(struct rq *rq) { return rq->stop && task_on_rq_queued(rq->stop); }

// Nothing is pulled from other CPUs; the result only says whether this class has a task to run.
static int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf) { return stop_runnable(rq); }

static struct task_struct *pick_task_stop(struct rq *rq) { return stop_runnable(rq) ? rq->stop : nullptr; }

// There is no list to link into: picking reads rq->stop and its queued state, so only the count
// changes.
static void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags) { add_nr_running(rq, 1); }

static bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
	return true;
}

static void set_next_task_stop(struct rq *rq, struct task_struct *p, bool first)
{
	// Starts the interval that put_prev_task_stop charges; a stale start would bill time the task
	// did not run.
	p->se.exec_start = rq_clock_task(rq);
}

static void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	// Run time is charged here, on switching out, because the tick and update_curr hooks do
	// nothing.
	update_curr_common(rq);
}

static void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags) {}
static void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}
static void update_curr_stop(struct rq *rq) {}

/* The stop task never yields and never enters the class by a policy
 * change. */
static void yield_task_stop(struct rq *rq) { BUG(); }
static void switched_to_stop(struct rq *rq, struct task_struct *p) { BUG(); }
static void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

// Hooks not named stay null: without get_rr_interval, rr_get_interval reports a zero slice.
DEFINE_SCHED_CLASS(stop) = {
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.wakeup_preempt = wakeup_preempt_stop,
	.balance = balance_stop,
	.pick_task = pick_task_stop,
	.put_prev_task = put_prev_task_stop,
	.set_next_task = set_next_task_stop,
	.select_task_rq = select_task_rq_stop,
	.set_cpus_allowed = set_cpus_allowed_common,
	.task_tick = task_tick_stop,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.update_curr = update_curr_stop,
};

} // extern "C"
