// In-kernel tests of the POSIX clocks and timers, run in a thread with a
// user page for the system calls' user arguments: every clock id read and
// its resolution, relative and absolute sleeps, and timers whose signals
// are taken off the queue by hand (the thread blocks them, so they stay
// queued) to check their records, overruns and re-arming.
#include <korvu/timer.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/posix-timers.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>

#include "timer_signals_ktest.h"

namespace posix_timers_ktest {

/* One user page: a timespec or itimerspec at its start, an id after it,
 * a sigevent further on. */
struct UserArea {
	struct __kernel_itimerspec __user *its;
	struct __kernel_timespec __user *ts;
	int __user *id;
	struct sigevent __user *sev;
};

static bool map_user_area(struct ktest *t, UserArea *u)
{
	unsigned long addr = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);

	if (IS_ERR_VALUE(addr)) {
		KTEST_EXPECT(t, false);
		return false;
	}
	u->its = (struct __kernel_itimerspec __user *)addr;
	u->ts = (struct __kernel_timespec __user *)addr;
	u->id = (int __user *)(addr + 256);
	u->sev = (struct sigevent __user *)(addr + 512);
	return true;
}

static s64 ts_ns(const struct __kernel_timespec &ts) { return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec; }

static ktime_t coarse_mono(void)
{
	struct timespec64 ts;

	ktime_get_coarse_ts64(&ts);
	return timespec64_to_ktime(ts);
}

static ktime_t coarse_real(void)
{
	struct timespec64 ts;

	ktime_get_coarse_real_ts64(&ts);
	return timespec64_to_ktime(ts);
}

static void clock_ids(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	UserArea u;
	struct __kernel_timespec ts;

	if (!map_user_area(t, &u))
		return;

	/* Clocks 8 and 9 (alarms) depend on the alarm timers being built. */
	struct {
		clockid_t id;
		long get;
		long res_ns; /* 0: the high-resolution timer resolution */
	} cases[] = {
		{CLOCK_REALTIME, 0, 0},
		{CLOCK_MONOTONIC, 0, 0},
		{CLOCK_PROCESS_CPUTIME_ID, 0, -1},
		{CLOCK_THREAD_CPUTIME_ID, 0, -1},
		{CLOCK_MONOTONIC_RAW, 0, 0},
		{CLOCK_REALTIME_COARSE, 0, 4000000},
		{CLOCK_MONOTONIC_COARSE, 0, 4000000},
		{CLOCK_BOOTTIME, 0, 0},
		{10, -EINVAL, 0},
		{CLOCK_TAI, 0, 0},
		{12, -EINVAL, 0},
		{15, -EINVAL, 0},
		{1000, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, ksys_clock_gettime(c.id, u.ts), c.get);
		KTEST_EXPECT_EQ(t, ksys_clock_getres(c.id, nullptr), c.get);
		KTEST_EXPECT_EQ(t, ksys_clock_getres(c.id, u.ts), c.get);
		if (c.get)
			continue;
		KTEST_ASSERT(t, copy_from_user(&ts, u.ts, sizeof(ts)) == 0);
		KTEST_EXPECT_EQ(t, ts.tv_sec, 0);
		if (c.res_ns > 0)
			KTEST_EXPECT_EQ(t, ts.tv_nsec, c.res_ns);
		else if (c.res_ns == 0)
			KTEST_EXPECT_EQ(t, ts.tv_nsec, (long)hrtimer_resolution);
		else
			KTEST_EXPECT_GT(t, ts.tv_nsec, 0);
	}

	/* The readings agree with the kernel's own clocks. */
	struct {
		clockid_t id;
		ktime_t (*now)(void);
	} reads[] = {
		{CLOCK_REALTIME, ktime_get_real},
		{CLOCK_MONOTONIC, ktime_get},
		{CLOCK_BOOTTIME, ktime_get_boottime},
		{CLOCK_TAI, ktime_get_clocktai},
		/* The coarse clocks lag by however long since the last tick:
		 * they agree with the kernel's own coarse readers. */
		{CLOCK_MONOTONIC_COARSE, coarse_mono},
		{CLOCK_REALTIME_COARSE, coarse_real},
	};
	for (const auto &r : reads) {
		s64 before = r.now();

		KTEST_ASSERT(t, ksys_clock_gettime(r.id, u.ts) == 0);
		s64 after = r.now();
		KTEST_ASSERT(t, copy_from_user(&ts, u.ts, sizeof(ts)) == 0);
		KTEST_EXPECT_GE(t, ts_ns(ts), before);
		KTEST_EXPECT_LE(t, ts_ns(ts), after);
	}

	/* A bad destination is a fault, not a crash. */
	KTEST_EXPECT_EQ(t, ksys_clock_gettime(CLOCK_MONOTONIC, (struct __kernel_timespec __user *)8), -EFAULT);
	KTEST_EXPECT_EQ(t, ksys_clock_getres(CLOCK_MONOTONIC, (struct __kernel_timespec __user *)8), -EFAULT);
}

KTEST(posix_clocks, every_clock_id_reads_and_reports_its_resolution)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(clock_ids, t));
}

static long sleep_on(UserArea &u, clockid_t id, int flags, s64 sec, long nsec)
{
	struct __kernel_timespec ts = {sec, nsec};

	if (copy_to_user(u.ts, &ts, sizeof(ts)))
		return -EFAULT;
	return ksys_clock_nanosleep(id, flags, u.ts, nullptr);
}

static void nanosleeps(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	UserArea u;

	if (!map_user_area(t, &u))
		return;

	const clockid_t sleep_clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};

	for (clockid_t id : sleep_clocks) {
		/* Relative: at least the time asked for. */
		ktime_t start = ktime_get();
		KTEST_EXPECT_EQ(t, sleep_on(u, id, 0, 0, 10 * NSEC_PER_MSEC), 0);
		KTEST_EXPECT_GE(t, ktime_get() - start, 10 * NSEC_PER_MSEC);

		/* Absolute: until the clock reads the time asked for. */
		struct __kernel_timespec now;
		KTEST_ASSERT(t, ksys_clock_gettime(id, u.ts) == 0);
		KTEST_ASSERT(t, copy_from_user(&now, u.ts, sizeof(now)) == 0);
		s64 target = ts_ns(now) + 10 * NSEC_PER_MSEC;
		KTEST_EXPECT_EQ(t, sleep_on(u, id, TIMER_ABSTIME, target / NSEC_PER_SEC, target % NSEC_PER_SEC), 0);
		KTEST_ASSERT(t, ksys_clock_gettime(id, u.ts) == 0);
		KTEST_ASSERT(t, copy_from_user(&now, u.ts, sizeof(now)) == 0);
		KTEST_EXPECT_GE(t, ts_ns(now), target);

		/* An absolute time already past returns at once. */
		start = ktime_get();
		KTEST_EXPECT_EQ(t, sleep_on(u, id, TIMER_ABSTIME, 0, 1), 0);
		KTEST_EXPECT_LT(t, ktime_get() - start, 100 * NSEC_PER_MSEC);
	}

	struct {
		clockid_t id;
		s64 sec;
		long nsec;
		long want;
	} errors[] = {
		{CLOCK_MONOTONIC, 0, NSEC_PER_SEC, -EINVAL},
		{CLOCK_MONOTONIC, -1, 0, -EINVAL},
		{CLOCK_MONOTONIC, 0, -1, -EINVAL},
		{CLOCK_MONOTONIC_RAW, 0, 1, -EOPNOTSUPP},
		{CLOCK_REALTIME_COARSE, 0, 1, -EOPNOTSUPP},
		{CLOCK_THREAD_CPUTIME_ID, 0, 1, -EOPNOTSUPP},
		{10, 0, 1, -EINVAL},
		{12, 0, 1, -EINVAL},
	};
	for (const auto &e : errors)
		KTEST_EXPECT_EQ(t, sleep_on(u, e.id, 0, e.sec, e.nsec), e.want);
	KTEST_EXPECT_EQ(t, ksys_clock_nanosleep(CLOCK_MONOTONIC, 0, (struct __kernel_timespec __user *)8, nullptr),
			-EFAULT);
}

KTEST(posix_clocks, clock_nanosleep_relative_absolute_and_errors)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(nanosleeps, t));
}

/* Waits up to 2 s for sig: a loaded host may stall the processor for far
 * longer than the timers' periods. */
static int wait_signal(int sig, kernel_siginfo_t *info)
{
	int got = 0;

	for (int i = 0; i < 400 && !got; i++) {
		msleep(5);
		got = take_signal(sig, info);
	}
	return got;
}

static long create(UserArea &u, clockid_t id, const struct sigevent *sev, int *timer_id)
{
	long ret;

	if (sev && copy_to_user(u.sev, sev, sizeof(*sev)))
		return -EFAULT;
	ret = ksys_timer_create(id, sev ? u.sev : nullptr, u.id);
	if (!ret && copy_from_user(timer_id, u.id, sizeof(*timer_id)))
		return -EFAULT;
	return ret;
}

static long settime(UserArea &u, int id, int flags, s64 value_ns, s64 interval_ns)
{
	struct __kernel_itimerspec its = {{interval_ns / NSEC_PER_SEC, interval_ns % NSEC_PER_SEC},
					  {value_ns / NSEC_PER_SEC, value_ns % NSEC_PER_SEC}};

	if (copy_to_user(u.its, &its, sizeof(its)))
		return -EFAULT;
	return ksys_timer_settime(id, flags, u.its, nullptr);
}

static bool gettime(struct ktest *t, UserArea &u, int id, struct __kernel_itimerspec *out)
{
	KTEST_EXPECT_EQ(t, ksys_timer_gettime(id, u.its), 0);
	return copy_from_user(out, u.its, sizeof(*out)) == 0;
}

static void timers(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct __kernel_itimerspec its;
	kernel_siginfo_t info;
	UserArea u;
	int a, b, c;

	if (!map_user_area(t, &u))
		return;
	block_signal(SIGALRM);
	block_signal(SIGUSR1);

	/* Ids count up per process and are not reused at once. */
	KTEST_ASSERT(t, create(u, CLOCK_MONOTONIC, nullptr, &a) == 0);
	KTEST_ASSERT(t, create(u, CLOCK_MONOTONIC, nullptr, &b) == 0);
	KTEST_EXPECT_EQ(t, a, 0);
	KTEST_EXPECT_EQ(t, b, 1);
	KTEST_EXPECT_EQ(t, ksys_timer_delete(a), 0);
	KTEST_EXPECT_EQ(t, ksys_timer_delete(a), -EINVAL);
	KTEST_ASSERT(t, create(u, CLOCK_MONOTONIC, nullptr, &c) == 0);
	KTEST_EXPECT_EQ(t, c, 2);

	/* A one-shot timer without a sigevent sends SIGALRM carrying its id. */
	KTEST_EXPECT_EQ(t, settime(u, b, 0, 2 * NSEC_PER_MSEC, 0), 0);
	KTEST_ASSERT(t, wait_signal(SIGALRM, &info) == SIGALRM);
	KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
	KTEST_EXPECT_EQ(t, info.si_tid, b);
	KTEST_EXPECT_EQ(t, info.si_value.sival_int, b);
	KTEST_EXPECT_EQ(t, info.si_overrun, 0);
	KTEST_EXPECT_EQ(t, info.si_sys_private, 0);
	KTEST_ASSERT(t, gettime(t, u, b, &its));
	KTEST_EXPECT_EQ(t, its.it_value.tv_sec | its.it_value.tv_nsec, 0);
	KTEST_EXPECT_EQ(t, take_signal(SIGALRM, &info), 0);

	/* A periodic timer stops at its first expiry until the signal is
	 * taken; reading it meanwhile moves it past now. Taking the signal
	 * re-arms it and reports the periods missed as overruns. */
	struct sigevent sev = {};
	sev.sigev_notify = SIGEV_SIGNAL;
	sev.sigev_signo = SIGUSR1;
	sev.sigev_value.sival_int = 4242;
	/* The period is above the timer resolution (one tick at worst),
	 * which would otherwise stretch it. */
	const s64 period = 5 * NSEC_PER_MSEC;
	KTEST_ASSERT(t, create(u, CLOCK_MONOTONIC, &sev, &a) == 0);
	KTEST_EXPECT_EQ(t, settime(u, a, 0, period, period), 0);
	msleep(60);
	KTEST_ASSERT(t, gettime(t, u, a, &its));
	KTEST_EXPECT_EQ(t, ts_ns(its.it_interval), period);
	KTEST_EXPECT_GT(t, ts_ns(its.it_value), 0);
	KTEST_EXPECT_LE(t, ts_ns(its.it_value), period);
	KTEST_ASSERT(t, take_signal(SIGUSR1, &info) == SIGUSR1);
	KTEST_EXPECT_EQ(t, info.si_code, SI_TIMER);
	KTEST_EXPECT_EQ(t, info.si_value.sival_int, 4242);
	/* At least 55 ms passed since the first expiry: 11 periods, of
	 * which the first is the one signalled. */
	KTEST_EXPECT_GE(t, info.si_overrun, 10);
	KTEST_EXPECT_EQ(t, ksys_timer_getoverrun(a), (long)info.si_overrun);
	/* Re-armed: another signal follows. */
	KTEST_EXPECT_EQ(t, wait_signal(SIGUSR1, &info), SIGUSR1);

	/* A zero value disarms, and drops the interval too. */
	KTEST_EXPECT_EQ(t, settime(u, a, 0, 0, period), 0);
	KTEST_ASSERT(t, gettime(t, u, a, &its));
	KTEST_EXPECT_EQ(t, ts_ns(its.it_value) | ts_ns(its.it_interval), 0);
	take_signal(SIGUSR1, &info);
	msleep(20);
	KTEST_EXPECT_EQ(t, take_signal(SIGUSR1, &info), 0);

	/* SIGEV_NONE is only read: remaining time, then zero once past. */
	sev.sigev_notify = SIGEV_NONE;
	sev.sigev_signo = 0;
	KTEST_ASSERT(t, create(u, CLOCK_MONOTONIC, &sev, &b) == 0);
	KTEST_EXPECT_EQ(t, settime(u, b, 0, 5 * NSEC_PER_MSEC, 0), 0);
	KTEST_ASSERT(t, gettime(t, u, b, &its));
	KTEST_EXPECT_GT(t, ts_ns(its.it_value), 0);
	msleep(10);
	KTEST_ASSERT(t, gettime(t, u, b, &its));
	KTEST_EXPECT_EQ(t, ts_ns(its.it_value), 0);
	KTEST_EXPECT_EQ(t, take_signal(SIGUSR1, &info), 0);

	/* Bad requests. */
	struct {
		int notify, signo;
		long want;
	} sevs[] = {
		{SIGEV_SIGNAL, 0, -EINVAL},
		{SIGEV_SIGNAL, 65, -EINVAL},
		{SIGEV_THREAD, 0, -EINVAL},
		{3, SIGUSR1, -EINVAL},
		{SIGEV_THREAD_ID | SIGEV_SIGNAL, SIGUSR1, -EINVAL}, /* thread 0 is nobody's */
	};
	for (const auto &s : sevs) {
		struct sigevent bad = {};
		int id;

		bad.sigev_notify = s.notify;
		bad.sigev_signo = s.signo;
		KTEST_EXPECT_EQ(t, create(u, CLOCK_MONOTONIC, &bad, &id), s.want);
	}
	KTEST_EXPECT_EQ(t, create(u, CLOCK_MONOTONIC_RAW, nullptr, &a), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, create(u, 10, nullptr, &a), -EINVAL);
	KTEST_EXPECT_EQ(t, settime(u, 12345, 0, NSEC_PER_MSEC, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, settime(u, -1, 0, NSEC_PER_MSEC, 0), -EINVAL);
	struct __kernel_itimerspec bad_its = {{0, 0}, {0, NSEC_PER_SEC}};
	KTEST_ASSERT(t, copy_to_user(u.its, &bad_its, sizeof(bad_its)) == 0);
	KTEST_EXPECT_EQ(t, ksys_timer_settime(c, 0, u.its, nullptr), -EINVAL);
	bad_its = {{0, -1}, {1, 0}};
	KTEST_ASSERT(t, copy_to_user(u.its, &bad_its, sizeof(bad_its)) == 0);
	KTEST_EXPECT_EQ(t, ksys_timer_settime(c, 0, u.its, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, ksys_timer_settime(c, 0, nullptr, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, ksys_timer_gettime(-1, u.its), -EINVAL);
	KTEST_EXPECT_EQ(t, ksys_timer_getoverrun(12345), -EINVAL);

	/* The rest go with the thread's exit. */
	KTEST_EXPECT_EQ(t, ksys_timer_delete(c), 0);
}

KTEST(posix_timers, create_arm_deliver_rearm_and_delete)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(timers, t));
}

} // namespace posix_timers_ktest
