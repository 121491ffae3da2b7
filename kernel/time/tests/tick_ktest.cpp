// In-kernel tests of the tick: jiffies keep pace with the clock, also
// across ticks lost with interrupts off, the boot CPU's tick device runs
// in the mode its clock source allows, and an idle
// CPU stops its tick exactly when the dynamic tick is on.
#include <arch/hardirq.h>
#include <arch/tsc.h>
#include <korvu/clockchips.h>
#include <korvu/delay.h>
#include <korvu/hrtimer.h>
#include <korvu/irqdesc.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/timer.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>

#include "../tick-internal.h"

namespace tick_ktest {

constexpr s64 tick_ns = 1000000000LL / HZ;

/* The jiffies and the start of the last period they count, read in one
 * piece: tick_next_period in periodic mode, last_jiffies_update once the
 * tick is emulated (it is 0 until then). */
static unsigned long counted(ktime_t *since)
{
	unsigned int seq;
	unsigned long j;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		j = jiffies;
		*since = last_jiffies_update ? last_jiffies_update : tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return j;
}

/* Reads counted() until the periods counted are within two of the clock,
 * for up to five seconds: on a loaded host the jiffies owner may be held
 * back when it is read, but periods it never counts stay missing for
 * good. Returns how far they trail the clock at the last read. */
static s64 caught_up(unsigned long *j, ktime_t *since, ktime_t *now)
{
	s64 lag = S64_MAX;

	for (int waited = 0; waited < 5000 && lag >= 2 * tick_ns; waited += 20) {
		if (waited)
			msleep(20);
		*j = counted(since);
		*now = ktime_get();
		lag = *now - *since;
	}
	return lag;
}

/* Over 100 ticks of sleeping, jiffies move by the periods of the clock
 * between the starts of the periods they count, and those starts are
 * never ahead of the clock. How far they trail it at either end depends
 * on when the host last ran the jiffies owner (several periods at times
 * on a loaded host): the lag of the tick is judged apart, by the next
 * test. The switch to the emulated tick may move the start by less
 * than a period without a count. */
KTEST(tick, jiffies_advance_at_hz)
{
	ktime_t s0, s1;

	KTEST_ASSERT(t, !irqs_disabled());
	unsigned long j0 = counted(&s0);
	ktime_t t0 = ktime_get();
	msleep(400);
	unsigned long j1 = counted(&s1);
	ktime_t t1 = ktime_get();

	s64 by_tick = (s64)(j1 - j0);

	KTEST_EXPECT_GE(t, by_tick, 100LL);
	KTEST_EXPECT_EQ(t, by_tick, (s1 - s0) / tick_ns);
	KTEST_EXPECT_LE(t, s0, t0);
	KTEST_EXPECT_LE(t, s1, t1);
}

static void hold_interrupts_off(void *)
{
	mdelay(100);
}

/* Ticks lost while the duty owner keeps interrupts off (as when the host
 * holds the processor back) are counted by a later tick, in periodic mode
 * as in one-shot mode, so jiffies never fall behind the clock for long:
 * the periods counted catch up with it. That is waited for, since on a
 * loaded host the next tick may itself be held back; ticks that were
 * never counted would leave them 300 ms behind for good. */
KTEST(tick, ticks_lost_with_interrupts_off_are_counted)
{
	int duty = READ_ONCE(tick_do_timer_cpu);

	if (duty < 0)
		KTEST_SKIP(t, "no processor has the jiffies duty");
	if (!timekeeping_clock_runs_alone())
		KTEST_SKIP(t, "the clock source moves only with the tick");

	ktime_t s0, s1, t1;
	unsigned long j0 = counted(&s0), j1;
	ktime_t t0 = ktime_get();

	for (int i = 0; i < 3; i++)
		KTEST_ASSERT_EQ(t, smp_call_function_single(duty, hold_interrupts_off, nullptr, 1), 0);
	msleep(20);
	s64 lag = caught_up(&j1, &s1, &t1);

	KTEST_EXPECT_GE(t, t1 - t0, 300 * NSEC_PER_MSEC);
	KTEST_EXPECT_LT(t, lag, 2 * tick_ns);
	KTEST_EXPECT_EQ(t, (s64)(j1 - j0), (s1 - s0) / tick_ns);
}

/* The duty owner's next period is never more than a period ahead of now
 * and never falls behind while the tick runs. The period is read before
 * the clock, so that a tick between the two reads cannot put it ahead.
 * How far it lags just after a tick depends on how long the host held
 * the duty owner back between its clock read and its update, and this
 * processor between that update and its own read: several periods at
 * times on a loaded host. A tick that keeps count leaves at least one of
 * ten samples within a period; one that loses count lags in all. */
KTEST(tick, next_period_follows_the_clock)
{
	s64 least_lag = S64_MAX;

	for (int i = 0; i < 10; i++) {
		unsigned long j = jiffies;

		while (jiffies == j)
			cpu_relax();
		ktime_t next = READ_ONCE(tick_next_period);
		ktime_t now = ktime_get();

		KTEST_EXPECT_LE(t, next, now + tick_ns);
		least_lag = min(least_lag, now - next);
	}
	KTEST_EXPECT_LT(t, least_lag, tick_ns);
}

/* Once the clock source is good for high resolution, the tick device
 * leaves periodic mode unless both "highres=off" and "nohz=off" hold it
 * there: the tick is then an hrtimer in high-resolution mode, else the
 * device programmed directly, and the dynamic tick is active exactly when
 * "nohz=" allows it. */
KTEST(tick, oneshot_once_the_clock_source_allows)
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());

	KTEST_ASSERT(t, td->evtdev != nullptr);
	/* The TSC becomes good for high resolution only once its frequency
	 * is refined, about a second after boot; a few ticks after that let
	 * the switch happen. */
	for (int waited = 0; waited < 3000 && !timekeeping_valid_for_hres(); waited += 20)
		msleep(20);
	msleep(20);
	if (!timekeeping_valid_for_hres()) {
		KTEST_EXPECT_EQ(t, (int)td->mode, (int)TICKDEV_MODE_PERIODIC);
		KTEST_SKIP(t, "clock source not good for high resolution");
	}

	bool highres = ts->flags & TICK_SCHED_HIGHRES;

	KTEST_EXPECT_EQ(t, highres, hrtimer_resolution == 1);
	KTEST_EXPECT_EQ(t, (ts->flags & TICK_SCHED_NOHZ) != 0, tick_nohz_enabled);
	KTEST_EXPECT_EQ(t, (int)td->mode, (int)(highres || tick_nohz_enabled ? TICKDEV_MODE_ONESHOT : TICKDEV_MODE_PERIODIC));
	if (highres)
		KTEST_EXPECT(t, td->evtdev->event_handler == hrtimer_interrupt);
	else if (tick_nohz_enabled)
		KTEST_EXPECT(t, td->evtdev->event_handler == tick_nohz_lowres_handler);
}

/* Waits for the switch to one-shot mode, which the dynamic tick needs;
 * false if the clock source never allows it. */
static bool wait_for_oneshot(void)
{
	for (int waited = 0; waited < 3000 && !timekeeping_valid_for_hres(); waited += 20)
		msleep(20);
	msleep(20);
	return timekeeping_valid_for_hres();
}

/* The interrupts a CPU's tick device can raise: the local APIC timer or
 * the legacy timer line. */
static u64 timer_interrupts(int cpu)
{
	return per_cpu(irq_stat, cpu).apic_timer_irqs + kstat_irqs_cpu(0, cpu);
}

/* Over a second of sleep, an idle CPU with the dynamic tick takes far
 * fewer than HZ timer interrupts, and jiffies still follow the clock;
 * with "nohz=off" the tick runs on. */
KTEST(tick, idle_cpu_stops_its_tick)
{
	int cpu = smp_processor_id();
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	unsigned long j0, j1, sleeps0;
	u64 irqs0, irqs;
	s64 by_clock, by_tick;
	ktime_t s0, s1, t0, t1;

	if (!wait_for_oneshot())
		KTEST_SKIP(t, "clock source not good for high resolution");
	/* Let boot-time work settle. */
	msleep(200);

	preempt_disable();
	cpu = smp_processor_id();
	irqs0 = timer_interrupts(cpu);
	sleeps0 = ts->idle_sleeps;
	preempt_enable();
	j0 = counted(&s0);
	t0 = ktime_get();
	msleep(1000);
	irqs = timer_interrupts(cpu) - irqs0;
	by_clock = (ktime_get() - t0) / tick_ns;
	s64 lag = caught_up(&j1, &s1, &t1);
	by_tick = (s64)(j1 - j0);

	pr_info("tick ktest: %llu timer interrupts in %lld ticks of idle\n", irqs, by_clock);
	if (tick_nohz_enabled) {
		KTEST_EXPECT_LT(t, irqs, (u64)HZ / 4);
		KTEST_EXPECT_GT(t, ts->idle_sleeps, sleeps0);
	} else {
		/* Periodic interrupts lost while the host is busy are not
		 * replayed: half of them is plenty to tell a running tick. */
		KTEST_EXPECT_GE(t, irqs, (u64)(by_clock / 2));
		KTEST_EXPECT_EQ(t, ts->idle_sleeps, sleeps0);
	}
	/* Running a task again, this CPU ticks again. */
	preempt_disable();
	KTEST_EXPECT(t, !tick_nohz_tick_stopped());
	preempt_enable();
	/* The stopped tick loses no jiffies: they move by the periods
	 * between the starts they count, which keep to the clock. */
	KTEST_EXPECT_EQ(t, by_tick, (s1 - s0) / tick_ns);
	KTEST_EXPECT_LE(t, s0, t0);
	KTEST_EXPECT_LT(t, lag, 2 * tick_ns);
}

/* Idle time is accounted per CPU once the dynamic tick runs, and reads
 * as (u64)-1 while it never has. */
KTEST(tick, idle_time_grows_while_asleep)
{
	u64 before, after;
	int cpu;

	if (!wait_for_oneshot())
		KTEST_SKIP(t, "clock source not good for high resolution");
	cpu = raw_smp_processor_id();
	before = get_cpu_idle_time_us(cpu, nullptr);
	if (!tick_nohz_enabled) {
		KTEST_EXPECT_EQ(t, before, (u64)-1);
		KTEST_EXPECT_EQ(t, get_cpu_iowait_time_us(cpu, nullptr), (u64)-1);
		return;
	}
	KTEST_ASSERT(t, before != (u64)-1);
	msleep(200);
	after = get_cpu_idle_time_us(cpu, nullptr);
	KTEST_EXPECT_GE(t, after - before, 150000ULL);
	KTEST_EXPECT_LE(t, after - before, 260000ULL);
}

} // namespace tick_ktest
