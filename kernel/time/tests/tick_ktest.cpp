// In-kernel tests of the tick: jiffies keep pace with the clock, and the
// boot CPU's tick device runs in the mode its clock source allows.
#include <arch/tsc.h>
#include <korvu/clockchips.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/timer.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>

#include "../tick-internal.h"

namespace tick_ktest {

constexpr s64 tick_ns = 1000000000LL / HZ;

/* Over 100 ticks of sleeping, jiffies move by the monotonic time elapsed
 * divided by the period, within a tick at either end. */
KTEST(tick, jiffies_advance_at_hz)
{
	unsigned long j0, j1;
	ktime_t t0, t1;

	KTEST_ASSERT(t, !irqs_disabled());
	j0 = jiffies;
	t0 = ktime_get();
	msleep(400);
	j1 = jiffies;
	t1 = ktime_get();

	s64 by_clock = (t1 - t0) / tick_ns;
	s64 by_tick = (s64)(j1 - j0);

	KTEST_EXPECT_GE(t, by_tick, 100LL);
	KTEST_EXPECT_GE(t, by_tick, by_clock - 1);
	KTEST_EXPECT_LE(t, by_tick, by_clock + 1);
}

/* The duty owner's next period is never more than a period ahead of now
 * and never falls behind while the tick runs. */
KTEST(tick, next_period_follows_the_clock)
{
	for (int i = 0; i < 5; i++) {
		unsigned long j = jiffies;

		while (jiffies == j)
			cpu_relax();
		ktime_t now = ktime_get();
		ktime_t next = READ_ONCE(tick_next_period);

		KTEST_EXPECT_GT(t, next, now - tick_ns);
		KTEST_EXPECT_LE(t, next, now + tick_ns);
	}
}

/* Once the clock source is good for high resolution, the tick device
 * leaves periodic mode: the tick is then an hrtimer, and the dynamic tick
 * is active exactly when "nohz=" allows it. */
KTEST(tick, oneshot_once_the_clock_source_allows)
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());

	KTEST_ASSERT(t, td->evtdev != nullptr);
	/* A few ticks let the switch happen. */
	msleep(20);
	if (!timekeeping_valid_for_hres()) {
		KTEST_EXPECT_EQ(t, (int)td->mode, (int)TICKDEV_MODE_PERIODIC);
		KTEST_SKIP(t, "clock source not good for high resolution");
	}
	KTEST_EXPECT_EQ(t, (int)td->mode, (int)TICKDEV_MODE_ONESHOT);
	KTEST_EXPECT_NE(t, ts->flags & TICK_SCHED_HIGHRES, 0ul);
	KTEST_EXPECT_EQ(t, (ts->flags & TICK_SCHED_NOHZ) != 0, tick_nohz_enabled);
	KTEST_EXPECT_EQ(t, hrtimer_resolution, 1u);
}

} // namespace tick_ktest
