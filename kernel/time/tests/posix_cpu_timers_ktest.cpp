// In-kernel tests of the CPU-time timers, run in a kernel thread of its own
// process that spins on the CPU. A kernel thread never returns to user
// mode, so the expiry work the tick queues runs only when a case runs it:
// that lets a case see each expiry pass on its own. The
// timers' signals are blocked, so they stay queued and are taken by hand;
// the kernel's own signals carry no record to a kernel thread, so only
// their numbers are checked.
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/posix-timers.h>
#include <korvu/sched.h>
#include <korvu/sched/cputime.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/task_work.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sched.h>
#include <uapi/korvu/sched/types.h>

#include "timer_signals_ktest.h"

namespace posix_cpu_timers_ktest {

/* However loaded the host, a tick comes within this much wall time. */
constexpr s64 WALL_LIMIT_NS = 5 * NSEC_PER_SEC;

static int count_signals(int sig)
{
	kernel_siginfo_t info;
	int n = 0;

	while (take_signal(sig, &info) == sig)
		n++;
	return n;
}

static u64 runtime(void) { return task_sched_runtime(current); }

/* Spins until this thread's run time has reached until and a tick has
 * queued the expiry work (not run yet); false when no tick did within the
 * wall-time limit. */
static bool spin_until_work_queued(u64 until)
{
	ktime_t end = ktime_get() + WALL_LIMIT_NS;

	while (runtime() < until || !READ_ONCE(current->posix_cputimers_work.scheduled)) {
		if (ktime_get() > end)
			return false;
		cpu_relax();
		cond_resched();
	}
	return true;
}

/* Runs the queued expiry work once, taking it off the task's list first:
 * a tick during the pass may queue it again, which task_work_run() would
 * run at once as a second pass. */
static bool run_one_pass(void)
{
	struct posix_cputimers_work *cw = &current->posix_cputimers_work;

	if (!task_work_cancel(current, &cw->work))
		return false;
	posix_cpu_timers_work(&cw->work);
	return true;
}

/* Spins and runs the expiry work as it comes until sig is queued. */
static int spin_until_signal(int sig, kernel_siginfo_t *info)
{
	ktime_t end = ktime_get() + WALL_LIMIT_NS;
	int got;

	while (!(got = take_signal(sig, info)) && ktime_get() < end) {
		if (READ_ONCE(current->posix_cputimers_work.scheduled))
			task_work_run();
		cpu_relax();
		cond_resched();
	}
	return got;
}

static int create_timer(int __user *uid, clockid_t clock, int signo)
{
	struct sigevent sev = {};
	int id = -1;

	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = signo;
	if (do_timer_create(clock, &sev, uid) || copy_from_user(&id, uid, sizeof(id)))
		return -1;
	return id;
}

static int arm(int id, int flags, s64 value_ns, s64 interval_ns)
{
	struct itimerspec64 its = {ns_to_timespec64(interval_ns), ns_to_timespec64(value_ns)};

	return do_timer_settime(id, flags, &its, nullptr);
}

static int __user *map_id(struct ktest *t)
{
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);

	KTEST_EXPECT(t, !IS_ERR_VALUE(addr));
	return IS_ERR_VALUE(addr) ? nullptr : (int __user *)addr;
}

static void thread_timers(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	int __user *uid = map_id(t);
	struct itimerspec64 cur;
	kernel_siginfo_t info;

	if (!uid)
		return;
	block_signal(SIGUSR1);

	/* A one-shot timer on the thread's run time: the remaining time
	 * counts down from the value, and the signal comes once the thread
	 * has run for it. */
	int id = create_timer(uid, CLOCK_THREAD_CPUTIME_ID, SIGUSR1);
	KTEST_ASSERT(t, id >= 0);
	KTEST_EXPECT_EQ(t, arm(id, 0, 20 * NSEC_PER_MSEC, 0), 0);
	KTEST_EXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KTEST_EXPECT_GT(t, timespec64_to_ns(&cur.it_value), 0);
	KTEST_EXPECT_LE(t, timespec64_to_ns(&cur.it_value), 20 * NSEC_PER_MSEC);
	KTEST_ASSERT(t, spin_until_signal(SIGUSR1, &info) == SIGUSR1);
	KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
	KTEST_EXPECT_EQ(t, info.si_tid, id);
	KTEST_EXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KTEST_EXPECT_EQ(t, timespec64_to_ns(&cur.it_value), 0);

	/* An absolute expiry already reached fires during the setting. */
	KTEST_EXPECT_EQ(t, arm(id, TIMER_ABSTIME, 1, 0), 0);
	KTEST_EXPECT_EQ(t, take_signal(SIGUSR1, &info), SIGUSR1);

	/* Periodic: taking the signal re-arms it, and it fires again. */
	KTEST_EXPECT_EQ(t, arm(id, 0, 5 * NSEC_PER_MSEC, 5 * NSEC_PER_MSEC), 0);
	KTEST_EXPECT_EQ(t, spin_until_signal(SIGUSR1, &info), SIGUSR1);
	KTEST_EXPECT_EQ(t, spin_until_signal(SIGUSR1, &info), SIGUSR1);
	KTEST_EXPECT_EQ(t, do_timer_gettime(id, &cur), 0);
	KTEST_EXPECT_EQ(t, timespec64_to_ns(&cur.it_interval), 5 * NSEC_PER_MSEC);

	/* Disarmed: the next tick starts a pass that finds nothing armed,
	 * and nothing more comes. */
	KTEST_EXPECT_EQ(t, arm(id, 0, 0, 0), 0);
	count_signals(SIGUSR1);
	KTEST_EXPECT_EQ(t, current->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt, 0u);
	KTEST_ASSERT(t, spin_until_work_queued(runtime() + 10 * NSEC_PER_MSEC));
	KTEST_EXPECT(t, run_one_pass());
	KTEST_EXPECT_EQ(t, current->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt, U64_MAX);
	KTEST_EXPECT_EQ(t, take_signal(SIGUSR1, &info), 0);
	KTEST_EXPECT_EQ(t, ksys_timer_delete(id), 0);
}

KTEST(posix_cpu_timers, thread_clock_timers_fire_rearm_and_disarm)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(thread_timers, t));
}

constexpr int N_TIMERS = 25;

static void many_timers(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	int __user *uid = map_id(t);
	const int sig = SIGRTMIN + 1;
	int ids[N_TIMERS];

	if (!uid)
		return;
	/* A real-time signal queues once per timer. */
	block_signal(sig);

	/* All on one base, all due at the same run time, far enough ahead
	 * that arming them all takes less. */
	for (int &id : ids) {
		id = create_timer(uid, CLOCK_THREAD_CPUTIME_ID, sig);
		KTEST_ASSERT(t, id >= 0);
	}
	u64 due = runtime() + 100 * NSEC_PER_MSEC;
	for (int id : ids)
		KTEST_EXPECT_EQ(t, arm(id, TIMER_ABSTIME, (s64)due, 0), 0);
	KTEST_ASSERT(t, runtime() < due);

	/* The tick only queues the work; each pass takes at most 19 of the
	 * base and leaves the rest for the next tick. */
	KTEST_ASSERT(t, spin_until_work_queued(due + NSEC_PER_MSEC));
	KTEST_EXPECT_EQ(t, count_signals(sig), 0);
	KTEST_EXPECT(t, run_one_pass());
	KTEST_EXPECT_EQ(t, count_signals(sig), 19);
	KTEST_ASSERT(t, spin_until_work_queued(0));
	KTEST_EXPECT(t, run_one_pass());
	KTEST_EXPECT_EQ(t, count_signals(sig), N_TIMERS - 19);
	KTEST_EXPECT_EQ(t, current->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt, U64_MAX);

	for (int id : ids)
		KTEST_EXPECT_EQ(t, ksys_timer_delete(id), 0);
}

KTEST(posix_cpu_timers, timers_due_together_expire_19_per_pass)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(many_timers, t));
}

static void process_itimer(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct posix_cputimers *pct = &current->signal->posix_cputimers;
	struct itimerspec64 v = {{0, 0}, {1, 0}}, old = {};

	/* Arming ITIMER_PROF starts the process accounting and lowers the
	 * profiling base's cache to the expiry. */
	KTEST_EXPECT_EQ(t, pct->timers_active, 0u);
	KTEST_EXPECT_EQ(t, do_setitimer(ITIMER_PROF, &v, nullptr), 0);
	KTEST_EXPECT_EQ(t, pct->timers_active, 1u);
	KTEST_EXPECT_EQ(t, pct->bases[CPUCLOCK_PROF].nextevt, current->signal->it[CPUCLOCK_PROF].expires);
	KTEST_EXPECT_EQ(t, do_getitimer(ITIMER_PROF, &old), 0);
	KTEST_EXPECT_GT(t, timespec64_to_ns(&old.it_value), 0);
	KTEST_EXPECT_LE(t, timespec64_to_ns(&old.it_value), NSEC_PER_SEC + NSEC_PER_SEC / HZ);

	/* Disarming drops the cache to 0, so the next tick starts a pass,
	 * which finds nothing left and stops the accounting. */
	v = {};
	KTEST_EXPECT_EQ(t, do_setitimer(ITIMER_PROF, &v, &old), 0);
	KTEST_EXPECT_GT(t, timespec64_to_ns(&old.it_value), 0);
	KTEST_EXPECT_EQ(t, pct->bases[CPUCLOCK_PROF].nextevt, 0u);
	KTEST_ASSERT(t, spin_until_work_queued(0));
	KTEST_EXPECT(t, run_one_pass());
	KTEST_EXPECT_EQ(t, pct->bases[CPUCLOCK_PROF].nextevt, U64_MAX);
	KTEST_EXPECT_EQ(t, pct->timers_active, 0u);

	/* The bad which. */
	KTEST_EXPECT_EQ(t, do_setitimer(3, &v, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, do_getitimer(3, &old), -EINVAL);

	/* A kernel thread has no user time: of the CPU interval timers only
	 * ITIMER_PROF can fire here. */
	block_signal(SIGPROF);
	v = {{0, 0}, {0, 10 * NSEC_PER_MSEC}};
	KTEST_EXPECT_EQ(t, do_setitimer(ITIMER_PROF, &v, nullptr), 0);
	kernel_siginfo_t info;
	KTEST_EXPECT_EQ(t, spin_until_signal(SIGPROF, &info), SIGPROF);
	KTEST_EXPECT_EQ(t, current->signal->it[CPUCLOCK_PROF].expires, 0u);
}

KTEST(posix_cpu_timers, process_itimer_caches_and_accounting)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(process_itimer, t));
}

static void rt_timeout(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct sched_param fifo = {.sched_priority = 1}, normal = {.sched_priority = 0};
	struct rlimit *rl = &current->signal->rlim[RLIMIT_RTTIME];
	kernel_siginfo_t info;

	/* 20 ms of real-time running without a sleep warns with SIGXCPU and
	 * allows one more second before the next warning. */
	block_signal(SIGXCPU);
	rl->rlim_cur = 20000;
	rl->rlim_max = RLIM_INFINITY;
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	int got = spin_until_signal(SIGXCPU, &info);
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
	KTEST_EXPECT_EQ(t, got, SIGXCPU);
	KTEST_EXPECT_EQ(t, rl->rlim_cur, 20000ul + 1000000ul);
	rl->rlim_cur = rl->rlim_max = RLIM_INFINITY;
}

KTEST(posix_cpu_timers, realtime_timeout_sends_sigxcpu)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(rt_timeout, t));
}

} // namespace posix_cpu_timers_ktest
