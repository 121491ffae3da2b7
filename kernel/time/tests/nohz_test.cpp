// Host tests of the dynamic tick in idle, on CPU 0 in low-resolution mode
// with a fake device and clock: when the idle loop may stop the tick and
// what it programs instead, how the jiffies duty is handed over, how the
// tick restarts and jiffies catch up, and how idle and I/O-wait time are
// split.
#include <gtest/gtest.h>

#include <host/log_capture.h>

#include <arch/hardirq.h>
#include <korvu/console.h>
#include <korvu/interrupt.h>
#include <korvu/sched.h>
#include <korvu/timekeeping.h>

#include "tick_fixture.h"
/* The run queue's I/O-wait count, which the idle split reads; the
 * scheduler's header spells the tick length its own way. */
#pragma push_macro("TICK_NSEC")
#undef TICK_NSEC
#include "../../sched/sched.h"
#pragma pop_macro("TICK_NSEC")

namespace tick_test {

class Nohz : public Tick {
protected:
	FakeDevice *dev_ = nullptr;
	struct tick_sched *ts_ = nullptr;

	/* CPU 0 runs the emulated one-shot tick on a one-shot device, and
	 * holds the jiffies duty. */
	void SetUp() override
	{
		Tick::SetUp();
		time_.set((ktime_get() / TICK + 1) * TICK + TICK / 2);
		hold_periodic();
		dev_ = add("oneshot", 100, CLOCK_EVT_FEAT_ONESHOT, cpumask_of(0));
		tick_oneshot_notify();
		ASSERT_EQ(tick_check_oneshot_change(1), 0);
		ts_ = tick_get_tick_sched(0);
		ASSERT_NE(ts_->flags & TICK_SCHED_NOHZ, 0ul);
		ASSERT_EQ(tick_do_timer_cpu, 0);
		run_tick();
	}

	/* The device's event arrives: jiffies and the tick move on, and the
	 * soft interrupts it raised run as they would on the way out of the
	 * interrupt. The first one after the switch also settles jiffies on
	 * the emulated tick's period. */
	void run_tick()
	{
		tick_do_timer_cpu = 0;
		time_.set(max(ktime_get(), next_event()));
		dev_->ced.event_handler(&dev_->ced);
		do_softirq();
	}

	void TearDown() override
	{
		set_softirq_pending(0);
		atomic_set(&cpu_rq(0)->nr_iowait, 0);
		Tick::TearDown();
	}

	/* The device's next event as the tick left it. */
	ktime_t next_event() const { return dev_->ced.next_event; }
};

void noop_timer(struct timer_list *) {}

// One idle entry with a timer pending (or none) and the jiffies duty held
// here or elsewhere: a timer due by the next tick keeps the tick;
// otherwise the device is programmed for the timer, for the time keeper's
// limit when this CPU held the duty (which it then gives up), or stopped
// outright when nothing at all is due. The wheel runs a timer at the tick
// after its expiry, never early.
TEST_F(Nohz, IdleStopsTheTickForTheNextEvent)
{
	enum class Wake { TickKept, Timer, Deferment, Never };
	static const struct {
		int timer_ticks; /* -1: no timer */
		bool holds_duty;
		Wake wake;
	} cases[] = {
		{-1, false, Wake::Never},   {-1, true, Wake::Deferment}, {0, false, Wake::TickKept},
		{0, true, Wake::TickKept},  {1, false, Wake::Timer},     {10, true, Wake::Timer},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "timer in " << c.timer_ticks << " ticks, duty here " << c.holds_duty);
		struct timer_list timer;
		unsigned long calls = ts_->idle_calls, sleeps = ts_->idle_sleeps;

		run_tick();
		tick_do_timer_cpu = c.holds_duty ? 0 : 1;
		timer_setup(&timer, noop_timer, 0);
		if (c.timer_ticks >= 0)
			mod_timer(&timer, jiffies + (unsigned long)c.timer_ticks);
		ktime_t base = last_jiffies_update;

		tick_nohz_idle_enter();
		tick_nohz_idle_stop_tick();
		EXPECT_EQ(ts_->idle_calls, calls + 1);
		EXPECT_EQ(tick_nohz_tick_stopped(), c.wake != Wake::TickKept);
		EXPECT_EQ(ts_->idle_sleeps, sleeps + (c.wake != Wake::TickKept));
		switch (c.wake) {
		case Wake::TickKept:
			EXPECT_LE(next_event(), base + 2 * TICK);
			EXPECT_EQ(tick_do_timer_cpu, c.holds_duty ? 0 : 1);
			break;
		case Wake::Timer:
			EXPECT_EQ(next_event(), base + (c.timer_ticks + 1) * TICK);
			break;
		case Wake::Deferment:
			ASSERT_LT(timekeeping_max_deferment(), (u64)(KTIME_MAX - base));
			EXPECT_EQ(next_event(), base + (s64)timekeeping_max_deferment());
			break;
		case Wake::Never:
			EXPECT_EQ(next_event(), KTIME_MAX);
			EXPECT_TRUE(clockevent_state_oneshot_stopped(&dev_->ced));
			break;
		}
		if (c.wake != Wake::TickKept) {
			EXPECT_EQ(tick_do_timer_cpu, c.holds_duty ? TICK_DUTY_NONE : 1);
			EXPECT_EQ((ts_->flags & TICK_SCHED_DO_TIMER_LAST) != 0, c.holds_duty);
		}

		/* Waking restarts a stopped tick on the next period boundary. */
		time_.advance(TICK / 2);
		tick_nohz_idle_exit();
		EXPECT_FALSE(tick_nohz_tick_stopped());
		EXPECT_TRUE(clockevent_state_oneshot(&dev_->ced));
		if (c.wake != Wake::TickKept) {
			EXPECT_EQ(next_event() % TICK, 0);
			EXPECT_GT(next_event(), ktime_get());
			EXPECT_LE(next_event(), ktime_get() + TICK);
		}
		timer_delete_sync(&timer);
	}
}

// A CPU that gave the jiffies duty up on its way to sleep, woken by an
// interrupt that leaves it idle, sleeps again no longer than the time
// keeper allows: nobody else is keeping time.
TEST_F(Nohz, LastDutyHolderKeepsBoundingItsSleep)
{
	tick_nohz_idle_enter();
	tick_nohz_idle_stop_tick();
	ASSERT_EQ(tick_do_timer_cpu, TICK_DUTY_NONE);

	time_.advance(3 * TICK / 2);
	tick_irq_enter();
	tick_nohz_irq_exit();
	ktime_t base = last_jiffies_update;
	tick_nohz_idle_stop_tick();
	EXPECT_TRUE(tick_nohz_tick_stopped());
	EXPECT_EQ(next_event(), base + (s64)timekeeping_max_deferment());
	EXPECT_EQ(tick_do_timer_cpu, TICK_DUTY_NONE);
	tick_nohz_idle_exit();
}

// A long sleep with the tick stopped: an interrupt in the middle catches
// jiffies up and the exit catches up the rest; no period is lost or
// counted twice, and the next update is due one period on.
TEST_F(Nohz, JiffiesCatchUpAfterAStoppedTick)
{
	tick_do_timer_cpu = 1;
	const unsigned long j0 = jiffies;
	const ktime_t first_due = tick_next_period;
	auto periods_due = [&] { return (unsigned long)((ktime_get() - first_due) / TICK + 1); };

	tick_nohz_idle_enter();
	tick_nohz_idle_stop_tick();
	ASSERT_TRUE(tick_nohz_tick_stopped());

	time_.advance(100 * TICK);
	EXPECT_EQ(jiffies, j0) << "no tick ran";
	/* The duty's holder may be asleep too: an interrupt here does not
	 * count on it. */
	tick_irq_enter();
	EXPECT_EQ(jiffies - j0, periods_due());
	EXPECT_EQ(ts_->idle_waketime, ktime_get());
	tick_nohz_irq_exit();

	time_.advance(150 * TICK);
	tick_nohz_idle_exit();
	EXPECT_EQ(jiffies - j0, periods_due());
	EXPECT_GT(tick_next_period, ktime_get());
	EXPECT_EQ(tick_next_period, last_jiffies_update + TICK);
	EXPECT_FALSE(tick_nohz_tick_stopped());
}

// An idle second counts as I/O wait while some task on the CPU waits for
// I/O, as idle time otherwise, never as both; a reader during the sleep
// sees the running counter grow.
TEST_F(Nohz, IdleTimeSplitsByIoWaiters)
{
	static const int waiters[] = {0, 1, 3};

	for (int w : waiters) {
		SCOPED_TRACE(testing::Message() << w << " I/O waiters");
		atomic_set(&cpu_rq(0)->nr_iowait, w);
		u64 idle0 = get_cpu_idle_time_us(0, nullptr), iowait0 = get_cpu_iowait_time_us(0, nullptr);
		u64 stamp = 0;

		tick_nohz_idle_enter();
		tick_nohz_idle_stop_tick();
		time_.advance(NSEC_PER_SEC / 2);
		u64 mid = w ? get_cpu_iowait_time_us(0, &stamp) - iowait0 : get_cpu_idle_time_us(0, &stamp) - idle0;
		EXPECT_EQ(mid, 500000ull);
		EXPECT_EQ(stamp, (u64)ktime_to_us(ktime_get()));
		time_.advance(NSEC_PER_SEC / 2);
		tick_nohz_idle_exit();

		EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr) - iowait0, w ? 1000000ull : 0ull);
		EXPECT_EQ(get_cpu_idle_time_us(0, nullptr) - idle0, w ? 0ull : 1000000ull);
	}
}

// Soft interrupts left pending at idle keep the tick and are reported,
// ten times at most; from then on they no longer hold the tick.
TEST_F(Nohz, PendingSoftirqsHoldTheTickTenTimes)
{
	LogCapture log;
	const std::string report = "NOHZ tick-stop error: local softirq work is pending, handler #08!!!";

	tick_do_timer_cpu = 1;
	set_softirq_pending(1U << NET_RX_SOFTIRQ);
	for (int i = 1; i <= 11; i++) {
		SCOPED_TRACE(testing::Message() << "idle entry " << i);
		tick_nohz_idle_enter();
		tick_nohz_idle_stop_tick();
		EXPECT_EQ(tick_nohz_tick_stopped(), i == 11);
		tick_nohz_idle_exit();
		time_.advance(TICK);
	}
	/* The reports are deferred: let the consoles catch up. */
	console_lock();
	console_unlock();
	size_t reports = 0;
	for (size_t at = log.text().find(report); at != std::string::npos; at = log.text().find(report, at + 1))
		reports++;
	EXPECT_EQ(reports, 10u);
}

} // namespace tick_test
