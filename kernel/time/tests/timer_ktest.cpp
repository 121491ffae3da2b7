// In-kernel tests of the timers and the timed sleeps: nothing ends early,
// measured against the time-stamp counter, and the synchronous deletes
// leave a timer that re-arms itself stopped for good.
#include <arch/msr.h>
#include <arch/tsc.h>
#include <korvu/hrtimer.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/timer.h>

namespace timer_ktest {

constexpr u64 jiffy_ns = 1000000000ULL / HZ;

static u64 tsc_ns(u64 from, u64 to) { return (to - from) * 1000000ULL / tsc_khz; }

struct Stamped {
	struct timer_list timer;
	unsigned long fired_jiffies;
	u64 fired_tsc;
	bool fired;
};

static void stamp_fn(struct timer_list *t)
{
	Stamped *s = from_timer(s, t, timer);

	s->fired_jiffies = jiffies;
	s->fired_tsc = rdtsc_ordered();
	WRITE_ONCE(s->fired, true);
}

struct Rearming {
	struct timer_list timer;
	int runs;
};

static void rearm_fn(struct timer_list *t)
{
	Rearming *r = from_timer(r, t, timer);

	WRITE_ONCE(r->runs, r->runs + 1);
	mod_timer(t, jiffies + 1);
}

struct HrStamped {
	struct hrtimer timer;
	ktime_t fired_at;
	u64 fired_tsc;
	int runs;
};

static enum hrtimer_restart hr_stamp_fn(struct hrtimer *t)
{
	HrStamped *s = container_of(t, HrStamped, timer);

	s->fired_at = t->base->get_time();
	s->fired_tsc = rdtsc_ordered();
	WRITE_ONCE(s->runs, s->runs + 1);
	return HRTIMER_NORESTART;
}

/* Waits for the next jiffy to begin, so that a measurement starts at a
 * tick edge rather than somewhere in a jiffy already under way. */
static void sync_to_jiffy_edge(void)
{
	unsigned long j = jiffies;

	while (jiffies == j)
		schedule();
}

/* Sleeps a jiffy at a time until cond holds or about a second passed. */
template <typename Cond> bool wait_for(Cond cond)
{
	for (int i = 0; i < HZ && !cond(); i++)
		schedule_timeout_uninterruptible(1);
	return cond();
}

} // namespace timer_ktest

using namespace timer_ktest;

KTEST(timers, timeouts_never_end_early)
{
	static const long timeouts[] = {0, 1, 2, 5};

	if (!tsc_khz)
		KTEST_SKIP(t, "no TSC rate");

	for (long n : timeouts) {
		sync_to_jiffy_edge();
		u64 start = rdtsc_ordered();

		KTEST_EXPECT_EQ(t, schedule_timeout_uninterruptible(n), 0);
		KTEST_EXPECT_GE(t, tsc_ns(start, rdtsc_ordered()), (u64)n * jiffy_ns);
		KTEST_EXPECT_EQ(t, READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
	}
}

KTEST(timers, negative_timeout_is_refused)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_timeout(-1), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
}

KTEST(timers, msleep_lasts_at_least_its_time)
{
	static const unsigned int msecs[] = {1, 6, 20};

	if (!tsc_khz)
		KTEST_SKIP(t, "no TSC rate");
	for (unsigned int ms : msecs) {
		sync_to_jiffy_edge();
		u64 start = rdtsc_ordered();

		msleep(ms);
		KTEST_EXPECT_GE(t, tsc_ns(start, rdtsc_ordered()), (u64)ms * 1000000);
	}
	KTEST_EXPECT_EQ(t, msleep_interruptible(8), 0ul);
}

/* Wheel timers of levels 0 and 1 run after their expiry, never before,
 * and no sooner than their distance in time. */
KTEST(timers, wheel_timers_never_fire_early)
{
	static const unsigned long deltas[] = {0, 1, 3, 10, 70};
	Stamped s[5] = {};
	unsigned long armed;
	u64 start;

	if (!tsc_khz)
		KTEST_SKIP(t, "no TSC rate");
	sync_to_jiffy_edge();
	start = rdtsc_ordered();
	armed = jiffies;
	for (int i = 0; i < 5; i++) {
		timer_setup(&s[i].timer, stamp_fn, 0);
		mod_timer(&s[i].timer, armed + deltas[i]);
	}
	bool all_fired = wait_for([&] { return READ_ONCE(s[4].fired); });
	for (int i = 0; i < 5; i++)
		timer_delete_sync(&s[i].timer);
	KTEST_ASSERT(t, all_fired);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT(t, s[i].fired);
		KTEST_EXPECT(t, time_after(s[i].fired_jiffies, armed + deltas[i]));
		KTEST_EXPECT_GE(t, tsc_ns(start, s[i].fired_tsc), deltas[i] * jiffy_ns);
		KTEST_EXPECT(t, !timer_pending(&s[i].timer));
	}
}

/* After timer_delete_sync a self-re-arming timer is neither queued nor
 * running, and stays so; after timer_shutdown_sync arming is ignored. */
KTEST(timers, synchronous_delete_stops_a_rearming_timer)
{
	Rearming r = {};
	int runs;

	timer_setup(&r.timer, rearm_fn, 0);
	mod_timer(&r.timer, jiffies + 1);
	bool ran = wait_for([&] { return READ_ONCE(r.runs) >= 3; });
	KTEST_EXPECT_EQ(t, timer_delete_sync(&r.timer), 1);
	KTEST_EXPECT(t, ran);
	runs = r.runs;
	schedule_timeout_uninterruptible(3);
	KTEST_EXPECT_EQ(t, READ_ONCE(r.runs), runs);
	KTEST_EXPECT(t, !timer_pending(&r.timer));

	mod_timer(&r.timer, jiffies + 1);
	ran = wait_for([&] { return READ_ONCE(r.runs) >= runs + 2; });
	KTEST_EXPECT_EQ(t, timer_shutdown_sync(&r.timer), 1);
	KTEST_EXPECT(t, ran);
	runs = r.runs;
	KTEST_EXPECT_EQ(t, mod_timer(&r.timer, jiffies + 1), 0);
	schedule_timeout_uninterruptible(3);
	KTEST_EXPECT_EQ(t, READ_ONCE(r.runs), runs);
}

KTEST(timers, hrtimer_never_fires_early)
{
	static const ktime_t delays[] = {1, 300000, 5000000};
	HrStamped s = {};

	if (!tsc_khz)
		KTEST_SKIP(t, "no TSC rate");
	hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	s.timer.function = hr_stamp_fn;
	for (int i = 0; i < 3; i++) {
		u64 start = rdtsc_ordered();
		int runs = s.runs;

		hrtimer_start(&s.timer, delays[i], HRTIMER_MODE_REL);
		ktime_t expires = hrtimer_get_softexpires(&s.timer);
		bool fired = wait_for([&] { return READ_ONCE(s.runs) > runs; });
		hrtimer_cancel(&s.timer);
		KTEST_ASSERT(t, fired);
		KTEST_EXPECT_GE(t, s.fired_at, expires);
		KTEST_EXPECT_GE(t, tsc_ns(start, s.fired_tsc), (u64)delays[i]);
		KTEST_EXPECT(t, !hrtimer_active(&s.timer));
	}
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&s.timer), 0);
}

KTEST(timers, hrtimeout_sleeps_never_end_early)
{
	static const u64 usecs[] = {50, 2000, 9000};

	if (!tsc_khz)
		KTEST_SKIP(t, "no TSC rate");
	for (u64 us : usecs) {
		u64 start = rdtsc_ordered();
		ktime_t expires = (ktime_t)(us * 1000);

		__set_current_state(TASK_UNINTERRUPTIBLE);
		KTEST_EXPECT_EQ(t, schedule_hrtimeout(&expires, HRTIMER_MODE_REL), 0);
		KTEST_EXPECT_GE(t, tsc_ns(start, rdtsc_ordered()), us * 1000);
		KTEST_EXPECT_EQ(t, READ_ONCE(current->__state), (unsigned)TASK_RUNNING);

		start = rdtsc_ordered();
		usleep_range(us, us + us / 2);
		KTEST_EXPECT_GE(t, tsc_ns(start, rdtsc_ordered()), us * 1000);
	}

	/* A zero time-out returns at once, leaving the task running. */
	ktime_t zero = 0;
	__set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRTIMER_MODE_ABS), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
}
