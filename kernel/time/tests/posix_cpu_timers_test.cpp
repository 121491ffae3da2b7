// The CPU timers' arithmetic that needs no running task: moving a late
// periodic timer forward by whole periods, collecting expired timers per
// base in bounded batches, and the interval timers' record conversions and
// alarm rounding.
#include <korvu/errno.h>
#include <korvu/list.h>
#include <korvu/posix-timers.h>
#include <korvu/time.h>
#include <host/user_memory.h>

#include "../itimer.h"
#include "../posix-cpu-timers.h"

namespace posix_cpu_timers_test {

struct k_itimer periodic(u64 expires, s64 interval)
{
	struct k_itimer timer = {};

	timer.it.cpu.node.expires = (ktime_t)expires;
	timer.it_interval = interval;
	timer.it_overrun = -1;
	return timer;
}

} // namespace posix_cpu_timers_test

using namespace posix_cpu_timers_test;

TEST(PosixCpuTimers, BumpMovesPastNowByWholePeriods)
{
	const struct {
		u64 expires;
		s64 interval;
		u64 now;
		u64 want_expires;
		s64 want_overrun; /* from -1 */
	} cases[] = {
		/* One shot, or not yet due: unchanged. */
		{1000, 0, 5000, 1000, -1},
		{1000, 100, 999, 1000, -1},
		/* Due exactly: one period on. */
		{1000, 100, 1000, 1100, 0},
		/* 10.5 periods late: 11 periods on, 10 of them missed. */
		{1000, 100, 2050, 2100, 10},
		/* Just before the next boundary, and on it: a boundary reached
		 * exactly is the new expiry, due again at once. */
		{1000, 100, 1099, 1100, 0},
		{1000, 100, 1100, 1100, 0},
		{1000, 100, 1101, 1200, 1},
		/* Very late: a million periods without a division. */
		{5, 3, 5 + 3 * 1000000ULL + 1, 5 + 3 * 1000001ULL, 1000000},
		/* Periods near the top of the range do not overflow. */
		{1ULL << 61, 1LL << 60, (1ULL << 61) + (1ULL << 60) + 1, 1ULL << 62, 1},
	};

	for (const auto &c : cases) {
		struct k_itimer timer = periodic(c.expires, c.interval);

		EXPECT_EQ(bump_cpu_timer(&timer, c.now), c.want_expires) << c.expires << " " << c.interval << " " << c.now;
		EXPECT_EQ((u64)timer.it.cpu.node.expires, c.want_expires);
		EXPECT_EQ(timer.it_overrun, c.want_overrun);
		if (c.interval) {
			EXPECT_GE((u64)timer.it.cpu.node.expires, c.now);
		}
	}
}

namespace posix_cpu_timers_test {

/* Timers queued on one base of a fresh timer set. */
struct Base {
	struct posix_cputimers pct;
	struct k_itimer timers[30];
	int n = 0;

	Base() { posix_cputimers_init(&pct); }

	void add(int which, u64 expires)
	{
		struct cpu_timer *ctmr = &timers[n++].it.cpu;

		*ctmr = {};
		ctmr->node.expires = (ktime_t)expires;
		ctmr->head = &pct.bases[which].tqhead;
		timerqueue_add(ctmr->head, &ctmr->node);
	}

	/* One collection at the samples: the expiries collected, in order. */
	std::vector<u64> collect(u64 prof, u64 virt, u64 sched)
	{
		u64 samples[CPUCLOCK_MAX] = {prof, virt, sched};
		std::vector<u64> got;
		LIST_HEAD(firing);

		collect_posix_cputimers(&pct, samples, &firing);
		struct cpu_timer *ctmr, *next;
		list_for_each_entry_safe(ctmr, next, &firing, elist)
		{
			EXPECT_EQ(ctmr->firing, 1);
			EXPECT_EQ(ctmr->head, nullptr);
			EXPECT_FALSE(timerqueue_node_queued(&ctmr->node));
			got.push_back((u64)ctmr->node.expires);
			list_del(&ctmr->elist);
		}
		return got;
	}
};

} // namespace posix_cpu_timers_test

TEST(PosixCpuTimers, CollectTakesExpiredTimersAndRecomputesTheCaches)
{
	Base b;

	b.add(CPUCLOCK_PROF, 30);
	b.add(CPUCLOCK_PROF, 10);
	b.add(CPUCLOCK_PROF, 20);
	b.add(CPUCLOCK_VIRT, 5);
	b.add(CPUCLOCK_SCHED, 100);

	/* Earliest first; each cache becomes the first timer left. */
	EXPECT_EQ(b.collect(25, 4, 99), (std::vector<u64>{10, 20}));
	EXPECT_EQ(b.pct.bases[CPUCLOCK_PROF].nextevt, 30u);
	EXPECT_EQ(b.pct.bases[CPUCLOCK_VIRT].nextevt, 5u);
	EXPECT_EQ(b.pct.bases[CPUCLOCK_SCHED].nextevt, 100u);

	/* Due exactly counts as expired; an empty base caches nothing. */
	EXPECT_EQ(b.collect(30, 5, 100), (std::vector<u64>{30, 5, 100}));
	for (const auto &base : b.pct.bases)
		EXPECT_EQ(base.nextevt, U64_MAX);
	EXPECT_TRUE(expiry_cache_is_inactive(&b.pct));
}

TEST(PosixCpuTimers, TimersDueTogetherGoNineteenAPass)
{
	Base b;

	for (int i = 0; i < 25; i++)
		b.add(CPUCLOCK_SCHED, 1000);
	EXPECT_EQ(b.collect(0, 0, 5000).size(), 19u);
	/* The rest stay queued, and the cache still says they are due. */
	EXPECT_EQ(b.pct.bases[CPUCLOCK_SCHED].nextevt, 1000u);
	EXPECT_EQ(b.collect(0, 0, 5000).size(), 6u);
	EXPECT_EQ(b.pct.bases[CPUCLOCK_SCHED].nextevt, U64_MAX);
}

TEST(Itimer, RecordsConvertAndBadValuesAreRefused)
{
	struct itimerspec64 it;
	struct __kernel_old_itimerval v = {{1, 2}, {3, 999999}};

	ASSERT_EQ(get_itimerval(&it, &v), 0);
	EXPECT_EQ(it.it_interval.tv_sec, 1);
	EXPECT_EQ(it.it_interval.tv_nsec, 2000);
	EXPECT_EQ(it.it_value.tv_sec, 3);
	EXPECT_EQ(it.it_value.tv_nsec, 999999000);

	/* Nanoseconds are truncated to microseconds on the way out. */
	it = {{4, 5999}, {6, 7000}};
	ASSERT_EQ(put_itimerval(&v, &it), 0);
	EXPECT_EQ(v.it_interval.tv_sec, 4);
	EXPECT_EQ(v.it_interval.tv_usec, 5);
	EXPECT_EQ(v.it_value.tv_usec, 7);

	const struct __kernel_old_itimerval bad[] = {
		{{0, 0}, {0, 1000000}},
		{{0, 1000000}, {0, 0}},
		{{-1, 0}, {0, 0}},
		{{0, 0}, {-1, 0}},
		{{0, -1}, {0, 0}},
	};
	for (const auto &b : bad)
		EXPECT_EQ(get_itimerval(&it, &b), -EINVAL);

	struct old_itimerval32 v32 = {{7, 8}, {9, 10}};
	ASSERT_EQ(get_old_itimerval32(&it, &v32), 0);
	EXPECT_EQ(it.it_interval.tv_nsec, 8000);
	EXPECT_EQ(it.it_value.tv_sec, 9);
	v32.it_value.tv_usec = 1000000;
	EXPECT_EQ(get_old_itimerval32(&it, &v32), -EINVAL);
	it = {{1, 2000}, {3, 4000}};
	ASSERT_EQ(put_old_itimerval32(&v32, &it), 0);
	EXPECT_EQ(v32.it_value.tv_usec, 4);

	{
		UserFaultWindow fault(&v, sizeof(v));
		EXPECT_EQ(get_itimerval(&it, &v), -EFAULT);
		EXPECT_EQ(put_itimerval(&v, &it), -EFAULT);
	}
}

TEST(Itimer, AlarmRoundsTheTimeLeft)
{
	const struct {
		s64 sec;
		long nsec;
		unsigned int want;
	} cases[] = {
		{0, 0, 0},
		/* A pending alarm is never reported as 0. */
		{0, 1, 1},
		{0, 200000000, 1},
		{1, 400000000, 1},
		{1, 499999999, 1},
		{1, 500000000, 2},
		{1, 600000000, 2},
		{4, 999999999, 5},
		{5, 0, 5},
	};

	for (const auto &c : cases) {
		struct timespec64 left = {c.sec, c.nsec};

		EXPECT_EQ(alarm_seconds_left(&left), c.want) << c.sec << "." << c.nsec;
	}
}
