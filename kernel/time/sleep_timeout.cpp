// Sleeping for a bounded time: the time-out family on a wheel timer per
// sleep, the millisecond sleeps, the I/O-wait bracket, and the sleeps on a
// high-resolution timer.
//
// Every sleep keeps its timer on the sleeper's stack and deletes it
// synchronously (or cancels it) before returning, so that no callback ever
// touches a dead stack frame.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>

#include "timer_internal.h"

namespace {

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = from_timer(timeout, t, timer);

	wake_up_process(timeout->task);
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	/* Cleared first: the sleeper tells a fired timer by this alone. */
	WRITE_ONCE(t->task, nullptr);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

long __sched schedule_timeout(long timeout)
{
	struct process_timer timer;
	unsigned long expire;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	/* The wheel rounds the expiry up, so the sleep lasts at least
	 * timeout whole jiffies unless a wake-up ends it. */
	expire = timeout + jiffies;
	timer.task = current;
	timer_setup_on_stack(&timer.timer, process_timeout, 0);
	__mod_timer(&timer.timer, expire, MOD_OPT_NOT_PENDING);
	schedule();
	__timer_delete_sync(&timer.timer, false);
	destroy_timer_on_stack(&timer.timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

static long schedule_timeout_in_state(unsigned int state, long timeout)
{
	__set_current_state(state);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_interruptible(long timeout)
{
	return schedule_timeout_in_state(TASK_INTERRUPTIBLE, timeout);
}

long __sched schedule_timeout_killable(long timeout) { return schedule_timeout_in_state(TASK_KILLABLE, timeout); }

long __sched schedule_timeout_uninterruptible(long timeout)
{
	return schedule_timeout_in_state(TASK_UNINTERRUPTIBLE, timeout);
}

long __sched schedule_timeout_idle(long timeout) { return schedule_timeout_in_state(TASK_IDLE, timeout); }

int io_schedule_prepare(void)
{
	int old_iowait = current->in_iowait;

	current->in_iowait = 1;
	return old_iowait;
}

void io_schedule_finish(int token) { current->in_iowait = token; }

long __sched io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);

	io_schedule_finish(token);
	return ret;
}

void __sched io_schedule(void)
{
	int token = io_schedule_prepare();

	schedule();
	io_schedule_finish(token);
}

void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	ktime_t exp = ktime_add_safe(ktime_get(), (ktime_t)(min * 1000));
	u64 delta = (u64)(max - min) * 1000;

	/* Any other wake-up only starts another round to the same absolute
	 * expiry: the sleep never ends before min. */
	for (;;) {
		__set_current_state(state);
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = current;
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	hrtimer_start_expires(&sl->timer, mode);
}

int __sched schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
					   clockid_t clock_id)
{
	struct hrtimer_sleeper t;

	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}

	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);

	if (likely(READ_ONCE(t.task)))
		schedule();

	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

int __sched schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int __sched schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

} // extern "C"
