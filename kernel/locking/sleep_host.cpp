// Host programs: what the sleeping locks need of a scheduler.
//
// A host program has no scheduler and every thread runs as the one initial
// task, so a sleeping lock's waiter cannot be put to sleep: "sleeping"
// returns at once, as after a spurious wake-up, and the waiter's loop
// tests its condition again until another thread changes it. Wake-ups
// therefore have nothing to do (the reference a wake list would drop is
// the one task's, which never goes away). Each definition is weak: where the
// scheduler's own host stand-in exists, it is the one that counts.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>

extern "C" {

__weak void schedule(void) { __builtin_ia32_pause(); }
__weak void schedule_preempt_disabled(void) { schedule(); }

__weak long schedule_timeout(long timeout)
{
	schedule();
	return timeout == MAX_SCHEDULE_TIMEOUT ? timeout : (timeout > 0 ? timeout - 1 : 0);
}

__weak int io_schedule_prepare(void) { return 0; }
__weak void io_schedule_finish(int token) {}
__weak int might_resched(void) { return 0; }

__weak int wake_up_process(struct task_struct *p)
{
	WRITE_ONCE(p->__state, TASK_RUNNING);
	return 1;
}

/* Priority inheritance without run queues: the boost is the priority
 * alone, and blocking on an rt_mutex spins like any other sleep. */
__weak void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	p->pi_top_task = pi_task;
	p->prio = pi_task && pi_task->prio < p->normal_prio ? pi_task->prio : p->normal_prio;
}
__weak void rt_mutex_pre_schedule(void) {}
__weak void rt_mutex_schedule(void) { schedule(); }
__weak void rt_mutex_post_schedule(void) {}

/* Sleepers on a timer: as in the image, the expiry clears the sleeper's
 * task, which is all a sleeping loop looks at here. */
static enum hrtimer_restart host_sleeper_wakeup(struct hrtimer *timer)
{
	container_of(timer, struct hrtimer_sleeper, timer)->task = nullptr;
	return HRTIMER_NORESTART;
}
__weak void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = host_sleeper_wakeup;
	sl->task = current;
}
__weak void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	hrtimer_start_expires(&sl->timer, mode);
}

/* A timed sleep returns at once, as if woken early. */
__weak int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
					  clockid_t clock_id)
{
	schedule();
	return -EINTR;
}
__weak int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

__weak void wake_q_add(struct wake_q_head *head, struct task_struct *task) {}
__weak void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task) {}
__weak void wake_up_q(struct wake_q_head *head) {}

} // extern "C"
