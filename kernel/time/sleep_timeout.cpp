// Sleeping for a bounded time: the time-out family on a wheel timer per
// sleep, the millisecond sleeps, the I/O-wait bracket, and the sleeps on a
// high-resolution timer.
//
// Every sleep keeps its timer on the sleeper's stack and deletes it
// synchronously (or cancels it) before returning, so that no callback ever
// touches a dead stack frame.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/uaccess.h>

#include "timer_internal.h"

namespace {

// Sleeps here follow one pattern: set the task state, arm an on-stack timer whose callback wakes
// the task, call schedule(), then cancel the timer and work out the result. The jiffy sleeps meet
// in schedule_timeout(), which reports the jiffies left. The high-resolution sleeps use an
// hrtimer_sleeper, whose task pointer turns NULL when the timer fires and so tells expiry from
// other wake-ups. The nanosleep calls also keep an interrupted relative sleep's expiry in the
// restart block of current, from which hrtimer_nanosleep_restart() resumes it.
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

// The caller sets the task state first; a task still in TASK_RUNNING does not block in schedule().
// With timeout 100 at jiffies 1000, expire is 1100: a wake-up at 1030 returns 70, and one at 1103
// gives -3, returned as 0.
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
		// The caller has already put the task in a sleeping state; without this it would return in
		// that state and could block at its next schedule().
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	/* The wheel rounds the expiry up, so the sleep lasts at least
	 * timeout whole jiffies unless a wake-up ends it. */
	expire = timeout + jiffies;
	timer.task = current;
	timer_setup_on_stack(&timer.timer, process_timeout, 0);
	// The callback may run from here on, so task and function are set before. If it fires ahead of
	// schedule(), the wake-up has already made the task runnable and schedule() does not block for
	// good.
	__mod_timer(&timer.timer, expire, MOD_OPT_NOT_PENDING);
	schedule();
	__timer_delete_sync(&timer.timer, false);
	destroy_timer_on_stack(&timer.timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

static long schedule_timeout_in_state(unsigned int state, long timeout)
{
	// This overwrites the effect of any earlier wake-up. A caller waiting for a condition must
	// instead set the state itself, test the condition and then call schedule_timeout().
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

// Returning the old flag lets brackets nest: an inner pair gets 1 and puts 1 back, so the outer
// one still counts as I/O wait.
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

// Returns the milliseconds left, 0 after a full sleep. A signal already pending on entry means no
// sleep at all.
unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(timeout);
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	// The arguments are microseconds, the timer counts nanoseconds: min 100 and max 150 give an
	// expiry 100000 ns from now and a delta of 50000. max must not be below min, or the unsigned
	// difference wraps.
	ktime_t exp = ktime_add_safe(ktime_get(), (ktime_t)(min * 1000));
	u64 delta = (u64)(max - min) * 1000;

	/* Any other wake-up only starts another round to the same absolute
	 * expiry: the sleep never ends before min. */
	for (;;) {
		// Needed in every round, since schedule_hrtimeout_range() comes back in TASK_RUNNING after
		// a wake-up.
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

// Returns 0 on expiry and -EINTR on any other wake-up. A NULL expires sleeps without a timer; a
// zero time counts as already expired. The caller sets the task state beforehand.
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
	// After the cancel the callback can no longer run, so this answer is final.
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

/* --- nanosleep --- */

int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_COMPAT:
		if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp))
			return -EFAULT;
		break;
	case TT_NATIVE:
		if (put_timespec64(ts, (struct __kernel_timespec __user *)restart->nanosleep.rmtp))
			return -EFAULT;
		break;
	default:
		BUG();
	}
	// A successful copy still returns the restart code, which tells hrtimer_nanosleep() to fill in
	// the restart block; -EFAULT bypasses that.
	return -ERESTART_RESTARTBLOCK;
}

int __sched do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	struct restart_block *restart;

	do {
		// Must precede the start: a timer firing in between would have its wake-up overwritten by
		// the sleeping state.
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (likely(READ_ONCE(t->task)))
			schedule();
		hrtimer_cancel(&t->timer);
		/* The timer keeps its absolute expiry from here on. */
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(t->task) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);

	if (!READ_ONCE(t->task))
		return 0;
	restart = &current->restart_block;
	if (restart->nanosleep.type == TT_NONE)
		return -ERESTART_RESTARTBLOCK;

	ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.base->get_time();
	// The time ran out after the signal but before the callback cleared the task, so the sleep
	// counts as complete.
	if (rem <= 0)
		return 0;
	struct timespec64 ts = ktime_to_timespec64(rem);
	return nanosleep_copyout(restart, &ts);
}

// The stored expiry is absolute, so time spent in a signal handler is not added. A 10 s sleep
// begun at 100 s and resumed at 107 s still ends at 110 s.
long __sched hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
{
	struct hrtimer_sleeper t;
	int ret;

	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, current->timer_slack_ns);
	ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	/* Absolute sleeps neither report what is left nor restart through
	 * the block: the same absolute time is simply asked again. */
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	struct restart_block *restart = &current->restart_block;
	restart->fn = hrtimer_nanosleep_restart;
	restart->arch_data = current->thread_info.status;
	/* A relative sleep sits on the monotonic base whatever clock it
	 * named, and resumes there. */
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	return ret;
}

static long nanosleep_common(const struct timespec64 *tu, void __user *rmtp, enum timespec_type type)
{
	if (!timespec64_valid(tu))
		return -EINVAL;
	// Must come before the sleep, because do_nanosleep() reads the type from the restart block
	// when interrupted.
	nanosleep_prepare(rmtp, type);
	return hrtimer_nanosleep(timespec64_to_ktime(*tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

static long nanosleep_native(unsigned long rqtp, unsigned long rmtp)
{
	struct timespec64 tu;

	if (get_timespec64(&tu, (const struct __kernel_timespec __user *)rqtp))
		return -EFAULT;
	return nanosleep_common(&tu, (void __user *)rmtp, TT_NATIVE);
}

static long nanosleep_time32(unsigned long rqtp, unsigned long rmtp)
{
	struct timespec64 tu;

	if (get_old_timespec32(&tu, (const void __user *)rqtp))
		return -EFAULT;
	return nanosleep_common(&tu, (void __user *)rmtp, TT_COMPAT);
}

long __x64_sys_nanosleep(const struct pt_regs *regs) { return nanosleep_native(regs->di, regs->si); }
// The 32-bit entry takes its arguments from bx and cx, cut to 32 bits so that upper register
// halves never reach the pointers.
long __ia32_sys_nanosleep(const struct pt_regs *regs) { return nanosleep_native((u32)regs->bx, (u32)regs->cx); }
long __x64_sys_nanosleep_time32(const struct pt_regs *regs) { return nanosleep_time32(regs->di, regs->si); }
long __ia32_sys_nanosleep_time32(const struct pt_regs *regs)
{
	return nanosleep_time32((u32)regs->bx, (u32)regs->cx);
}

} // extern "C"
