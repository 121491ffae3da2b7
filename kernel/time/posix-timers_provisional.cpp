// Provisional weak stand-ins for what the POSIX clocks call but other
// parts of the time code provide:
// - hrtimer_nanosleep: the sleep behind nanosleep and clock_nanosleep, for
//   the host build only: an interrupted sleep returns -EINTR and reports no
//   remaining time. The image links the real one (sleep_timeout.cpp).
// - clock_process and clock_thread: the calling process's and thread's
//   CPU time, readable only (no timers, no sleep, no other task's clock
//   by id); the CPU-time clocks replace them.
#include <korvu/compiler.h>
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

__weak long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid)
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

static int cpu_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = 1;
	return 0;
}

static int process_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	struct task_cputime times;

	thread_group_cputime(current, &times);
	*tp = ktime_to_timespec64((ktime_t)times.sum_exec_runtime);
	return 0;
}

static int thread_cpu_clock_get(const clockid_t which_clock, struct timespec64 *tp)
{
	*tp = ktime_to_timespec64((ktime_t)task_sched_runtime(current));
	return 0;
}

#define CPU_CLOCK(get)                                                                             \
	{                                                                                          \
		.clock_getres = cpu_clock_getres, .clock_set = nullptr, .clock_get_timespec = get,  \
		.clock_get_ktime = nullptr, .clock_adj = nullptr, .timer_create = nullptr,          \
		.nsleep = nullptr, .timer_set = nullptr, .timer_del = nullptr, .timer_get = nullptr, \
		.timer_rearm = nullptr, .timer_forward = nullptr, .timer_remaining = nullptr,       \
		.timer_try_to_cancel = nullptr, .timer_arm = nullptr, .timer_wait_running = nullptr, \
	}

__weak extern const struct k_clock clock_process = CPU_CLOCK(process_cpu_clock_get);
__weak extern const struct k_clock clock_thread = CPU_CLOCK(thread_cpu_clock_get);

} // extern "C"
