// Host stand-ins for the sleeps of kernel/time/sleep_timeout.cpp, which
// the POSIX clocks call and which only the image builds:
// - hrtimer_nanosleep, the sleep behind nanosleep and clock_nanosleep: an
//   interrupted sleep returns -EINTR and reports no remaining time (there
//   is no restart block to carry it);
// - schedule_hrtimeout, one sleep in the state the caller set until an
//   absolute or relative monotonic time: -EINTR when woken before it;
// - nanosleep_copyout, which reports the remaining time of an interrupted
//   CPU-clock sleep: nothing is reported.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/ktime.h>
#include <korvu/posix-timers.h>
#include <korvu/sched.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>

extern "C" {

struct nanosleep_waiter {
	struct hrtimer timer;
	struct task_struct *task; /* NULL once the time has come */
};

static enum hrtimer_restart nanosleep_wakeup(struct hrtimer *timer)
{
	struct nanosleep_waiter *w = container_of(timer, struct nanosleep_waiter, timer);
	struct task_struct *task = w->task;

	WRITE_ONCE(w->task, nullptr);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
{
	struct nanosleep_waiter w;

	hrtimer_init(&w.timer, clockid, mode);
	w.timer.function = nanosleep_wakeup;
	w.task = current;
	set_current_state(TASK_INTERRUPTIBLE);
	hrtimer_start(&w.timer, rqtp, mode);
	while (READ_ONCE(w.task) && !signal_pending(current)) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	/* Also waits for a running callback, which still uses w. */
	hrtimer_cancel(&w.timer);
	return READ_ONCE(w.task) ? -EINTR : 0;
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	struct nanosleep_waiter w;

	hrtimer_init(&w.timer, CLOCK_MONOTONIC, mode);
	w.timer.function = nanosleep_wakeup;
	w.task = current;
	hrtimer_start(&w.timer, *expires, mode);
	if (READ_ONCE(w.task))
		schedule();
	__set_current_state(TASK_RUNNING);
	hrtimer_cancel(&w.timer);
	return READ_ONCE(w.task) ? -EINTR : 0;
}

int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	return -ERESTART_RESTARTBLOCK;
}

} // extern "C"
