// Deadline servers: a deadline entity that is not a task. Queued in its
// CPU's deadline tree like a task, it asks another class for a task to run
// in its reservation when it is picked. Each run queue has one, the fair
// server, so that fair tasks get their share (50 ms of every second by
// default) even while real-time tasks would starve them.
//
// The server is deferred: while fair tasks get CPU time on their own it
// stays throttled, its budget consumed in the background, and it is only
// activated at its zero-laxity point, when its remaining runtime would no
// longer fit before its deadline. Everything runs under the server's
// run-queue lock; its timer takes the lock itself.
#include "deadline.h"

#include <korvu/errno.h>
#include <korvu/ktime.h>
#include <korvu/sched/clock.h>
#include <korvu/time64.h>

/* The fair server's reservation until it is given another. */
static constexpr u64 kServerRuntime = 50 * NSEC_PER_MSEC;
static constexpr u64 kServerPeriod = NSEC_PER_SEC;
/* A deferred activation more than this ahead is moved, not taken. */
static constexpr u64 kServerMinDefer = NSEC_PER_MSEC;

static inline bool server_preempts_curr(struct rq *rq, struct sched_dl_entity *dl_se)
{
	return !dl_task(rq->curr) || dl_entity_preempt(dl_se, &rq->curr->dl);
}

extern "C" {

void dl_server_init(struct sched_dl_entity *dl_se, struct rq *rq, dl_server_pick_f pick_task)
{
	dl_se->rq = rq;
	dl_se->server_pick_task = pick_task;
}

int dl_server_apply_params(struct sched_dl_entity *dl_se, u64 runtime, u64 period, bool init)
{
	u64 old_bw = init ? 0 : to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	u64 new_bw = to_ratio(period, runtime);
	struct rq *rq = dl_se->rq;
	int cpu = cpu_of(rq);
	struct dl_bw *dl_b = dl_bw_of(cpu);
	int cpus;

	raw_spin_lock(&dl_b->lock);
	cpus = dl_bw_cpus(cpu);
	if (__dl_overflow(dl_b, dl_bw_capacity(cpu), old_bw, new_bw)) {
		raw_spin_unlock(&dl_b->lock);
		return -EBUSY;
	}
	if (init) {
		__add_rq_bw(new_bw, &rq->dl);
		__dl_add(dl_b, new_bw, cpus);
	} else {
		__dl_sub(dl_b, dl_se->dl_bw, cpus);
		__dl_add(dl_b, new_bw, cpus);
		dl_rq_change_utilization(rq, dl_se, new_bw);
	}
	dl_se->dl_runtime = runtime;
	dl_se->dl_deadline = period;
	dl_se->dl_period = period;
	dl_se->runtime = 0;
	dl_se->deadline = 0;
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
	raw_spin_unlock(&dl_b->lock);
	return 0;
}

void dl_server_start(struct sched_dl_entity *dl_se)
{
	struct rq *rq = dl_se->rq;

	if (!dl_se->dl_server) {
		/* First start: the default reservation, deferred. */
		dl_server_apply_params(dl_se, kServerRuntime, kServerPeriod, true);
		dl_se->dl_server = 1;
		dl_se->dl_defer = 1;
		setup_new_dl_entity(dl_se);
	}
	if (!dl_se->dl_runtime || dl_se->dl_server_active)
		return;
	if (WARN_ON_ONCE(!cpu_online((unsigned int)cpu_of(rq))))
		return;
	dl_se->dl_server_active = 1;
	enqueue_dl_entity(dl_se, ENQUEUE_WAKEUP);
	if (server_preempts_curr(rq, dl_se))
		resched_curr(rq);
}

void dl_server_stop(struct sched_dl_entity *dl_se)
{
	/* A server that is not running has nothing counted to take back. */
	if (!dl_se->dl_runtime || !dl_se->dl_server_active)
		return;
	__dequeue_dl_entity(dl_se);
	task_non_contending(dl_se);
	hrtimer_try_to_cancel(&dl_se->dl_timer);
	dl_se->dl_defer_armed = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_server_active = 0;
}

void dl_server_update(struct sched_dl_entity *dl_se, s64 delta_exec)
{
	if (dl_se->dl_runtime)
		update_curr_dl_se(dl_se->rq, dl_se, delta_exec);
}

/* Idle time counts as time in which fair work could have run: it uses up
 * the deferred server's budget as fair work would. */
void dl_server_update_idle_time(struct rq *rq, struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &rq->fair_server;
	s64 delta_exec;

	if (!dl_se->dl_defer || dl_se->runtime < 0)
		return;
	delta_exec = (s64)(rq_clock_task(rq) - p->se.exec_start);
	if (delta_exec < 0)
		return;
	dl_se->runtime -= delta_exec;
	if (dl_se->runtime < 0) {
		dl_se->dl_defer_running = 0;
		dl_se->runtime = 0;
	}
	p->se.exec_start = rq_clock_task(rq);
}

/* The server's timer: a deferred activation, or the replenishment of a
 * running server's next period. */
enum hrtimer_restart dl_server_timer(struct hrtimer *timer, struct sched_dl_entity *dl_se)
{
	struct rq *rq = dl_se->rq;
	struct rq_flags rf;

	rq_lock(rq, &rf);
	if (!dl_se->dl_throttled || !dl_se->dl_runtime)
		goto unlock;
	sched_clock_tick();
	update_rq_clock(rq);
	if (!dl_se->dl_runtime)
		goto unlock;

	if (dl_se->dl_defer_armed) {
		u64 zero_laxity = dl_se->deadline - (u64)dl_se->runtime;

		/* Fair tasks got time meanwhile: the point moved on. */
		if (dl_time_before(rq_clock(rq), zero_laxity - kServerMinDefer)) {
			hrtimer_forward(timer, timer->base->get_time(), ns_to_ktime(zero_laxity - rq_clock(rq)));
			rq_unlock(rq, &rf);
			return HRTIMER_RESTART;
		}
		dl_se->dl_defer_running = 1;
	}

	enqueue_dl_entity(dl_se, ENQUEUE_REPLENISH);
	if (server_preempts_curr(rq, dl_se))
		resched_curr(rq);
	dl_push_once(rq, &rf);
unlock:
	rq_unlock(rq, &rf);
	return HRTIMER_NORESTART;
}

} // extern "C"
