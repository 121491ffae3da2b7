// Host tests of the tick layer on fake devices and a fake clock: which
// registered device becomes the tick device, the periodic tick on a
// one-shot device, the switch to the emulated one-shot tick, and the
// jiffies update.
#include <gtest/gtest.h>

#include <host/log_capture.h>

#include <arch/ptrace.h>
#include <arch/irq.h>
#include <korvu/clockchips.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/tick.h>
#include <korvu/timer.h>
#include <korvu/timekeeping.h>

#include "../tick-internal.h"
#include "tick_fixture.h"

namespace tick_test {

using namespace fake_clockevent;

// Each registration is judged against the current tick device: per-CPU
// beats global whatever the rating, a higher rating wins between equals,
// an equal one never replaces, and a periodic-only device is not taken
// once the CPU runs one-shot.
TEST_F(Tick, SelectionFollowsLocalityRatingAndCapability)
{
	const unsigned int both = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT;
	const struct {
		const char *name;
		int rating;
		unsigned int features;
		bool local;
		const char *tick_device; // afterwards
	} steps[] = {
		{"global-100", 100, both, false, "global-100"},
		{"global-200", 200, both, false, "global-200"},
		{"global-200b", 200, both, false, "global-200"}, // equal: refused
		{"local-50", 50, both, true, "local-50"},	  // local beats global
		{"global-300", 300, both, false, "local-50"},	  // global never beats local
		{"local-50b", 50, both, true, "local-50"},	  // equal: refused
		{"local-60", 60, both, true, "local-60"},
		{"local-periodic-90", 90, CLOCK_EVT_FEAT_PERIODIC, true, "local-60"}, // loses one-shot
	};

	for (const auto &s : steps) {
		hold_periodic();
		add(s.name, s.rating, s.features, s.local ? cpumask_of(0) : &two_cpus_);
		ASSERT_NE(tick_dev(), nullptr) << s.name;
		EXPECT_STREQ(tick_dev()->name, s.tick_device) << s.name;
	}

	// The device in use ticks periodically; the ones given back wait
	// detached.
	EXPECT_TRUE(clockevent_state_periodic(tick_dev()));
	EXPECT_EQ(tick_dev()->event_handler, tick_handle_periodic);

	// Once one-shot, a periodic-only device of any rating is refused.
	tick_get_device(0)->mode = TICKDEV_MODE_ONESHOT;
	add("local-periodic-500", 500, CLOCK_EVT_FEAT_PERIODIC, cpumask_of(0));
	EXPECT_STREQ(tick_dev()->name, "local-60");
	tick_get_device(0)->mode = TICKDEV_MODE_PERIODIC;

	char buf[64];
	ASSERT_EQ(clockevents_current_device_show(0, buf), 9);
	EXPECT_STREQ(buf, "local-60\n");
}

// Unbinding by name: a detached device leaves at once, the tick device is
// replaced by the best detached one, a name too long or unknown is
// refused.
TEST_F(Tick, UnbindReplacesTheTickDeviceOrRefuses)
{
	// Per-CPU devices: a spare one that is not would become the broadcast
	// device instead of waiting detached.
	hold_periodic();
	FakeDevice *a = add("dev-a", 100, CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_PERCPU, cpumask_of(0));
	hold_periodic();
	FakeDevice *b = add("dev-b", 200, CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_PERCPU, cpumask_of(0));
	ASSERT_EQ(tick_dev(), &b->ced);
	EXPECT_TRUE(clockevent_state_detached(&a->ced));

	std::string long_name(32, 'x');
	EXPECT_EQ(clockevents_unbind_device_store(0, long_name.c_str(), long_name.size()), -EINVAL);
	EXPECT_EQ(clockevents_unbind_device_store(0, "nobody\n", 7), -ENODEV);

	// The tick device goes; the detached one takes over.
	EXPECT_EQ(clockevents_unbind_device_store(0, "dev-b\n", 6), 6);
	EXPECT_EQ(tick_dev(), &a->ced);
	EXPECT_TRUE(clockevent_state_periodic(&a->ced));
	// Nothing is left to replace it.
	EXPECT_EQ(clockevents_unbind_device(&a->ced, 0), -EBUSY);
	EXPECT_EQ(tick_dev(), &a->ced);
}

// A one-shot-only device emulates the periodic tick: every event arms the
// next exactly one period later, and the periods missed while the CPU
// could not take the interrupt are counted before the next one is armed.
TEST_F(Tick, PeriodicTickOnAOneshotDeviceReplaysMissedPeriods)
{
	hold_periodic();
	FakeDevice *d = add("oneshot", 100, CLOCK_EVT_FEAT_ONESHOT, cpumask_of(0));
	ASSERT_EQ(tick_dev(), &d->ced);
	ASSERT_EQ(tick_do_timer_cpu, 0);
	ASSERT_TRUE(clockevent_state_oneshot(&d->ced));

	ktime_t next = d->ced.next_event;
	for (int i = 0; i < 3; i++) {
		unsigned long j = jiffies;

		hold_periodic();
		time_.set(next);
		d->ced.event_handler(&d->ced);
		EXPECT_EQ(jiffies, j + 1);
		EXPECT_EQ(d->ced.next_event, next + TICK);
		next = d->ced.next_event;
	}

	// Ten and a half periods late: the tick that fires counts 1, the
	// replays 10, and the next event is the first one still ahead.
	unsigned long j = jiffies;
	hold_periodic();
	time_.set(next + 10 * TICK + TICK / 2);
	d->ced.event_handler(&d->ced);
	EXPECT_EQ(jiffies, j + 11);
	EXPECT_EQ(d->ced.next_event, next + 11 * TICK);
	EXPECT_GT(d->ced.next_event, ktime_get());
}

// A device in hardware periodic mode whose interrupts the host delays:
// each interrupt counts the periods that passed by the clock and one that
// comes early counts none, so jiffies keep to the clock and the later
// switch to the one-shot tick has no backlog to count in one jump.
TEST_F(Tick, LatePeriodicInterruptsKeepJiffiesToTheClock)
{
	hold_periodic();
	FakeDevice *d = add("periodic", 100, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERIODIC, cpumask_of(0));
	ASSERT_EQ(tick_dev(), &d->ced);
	ASSERT_EQ(tick_do_timer_cpu, 0);
	ASSERT_TRUE(clockevent_state_periodic(&d->ced));

	const ktime_t t0 = ktime_get();
	const unsigned long j0 = jiffies;
	const struct {
		s64 late; // past the period the interrupt stands for
		unsigned long ticks;
	} cases[] = {
		{0, 1},
		{10 * TICK + TICK / 2, 11},
		{-TICK / 4, 0}, // early against the clock
		{0, 1},
		{250 * TICK, 251},
	};
	ktime_t due = t0 + TICK;

	for (const auto &c : cases) {
		unsigned long j = jiffies;

		hold_periodic();
		time_.set(due + c.late);
		d->ced.event_handler(&d->ced);
		EXPECT_EQ(jiffies - j, c.ticks) << c.late;
		due += (s64)c.ticks * TICK;
	}
	EXPECT_EQ((s64)(jiffies - j0), (ktime_get() - t0) / TICK);
}

// The jiffies update counts whole periods since the last one and keeps
// the next period one period past the last update.
TEST_F(Tick, JiffiesUpdateCountsWholePeriods)
{
	const struct {
		s64 after_next; // now - tick_next_period
		unsigned long ticks;
	} cases[] = {
		{-1, 0},
		{0, 1},
		{TICK - 1, 1},
		{10 * TICK + TICK / 2, 11},
	};

	for (const auto &c : cases) {
		ktime_t base = ktime_get() + 100 * TICK;
		unsigned long j = jiffies;

		raw_spin_lock(&jiffies_lock);
		last_jiffies_update = base - TICK;
		tick_next_period = base;
		raw_spin_unlock(&jiffies_lock);

		time_.set(base + c.after_next);
		tick_do_update_jiffies64(ktime_get());
		EXPECT_EQ(jiffies - j, c.ticks) << c.after_next;
		if (c.ticks) {
			EXPECT_EQ(last_jiffies_update, base - TICK + (s64)c.ticks * TICK) << c.after_next;
			EXPECT_EQ(tick_next_period, last_jiffies_update + TICK) << c.after_next;
			EXPECT_GT(tick_next_period, ktime_get()) << c.after_next;
		} else {
			EXPECT_EQ(tick_next_period, base);
		}
	}
}

// Low-resolution dynamic tick: the device switches to one-shot with the
// emulation handler, the first emulated tick lands on a multiple of the
// period, and each tick arms the next period; jiffies then follow the
// clock (the switch may give up one period to align them) and never count
// more periods than the clock shows, which would fire wheel timers early.
TEST_F(Tick, LowResolutionEmulationTicksOnPeriodBoundaries)
{
	time_.set((ktime_get() / TICK + 1) * TICK + TICK / 2);
	hold_periodic();
	FakeDevice *d = add("oneshot", 100, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERIODIC, cpumask_of(0));
	ASSERT_EQ(tick_dev(), &d->ced);
	ASSERT_TRUE(clockevent_state_periodic(&d->ced));
	// The periods start here; the periodic tick counts one at each edge.
	const ktime_t t0 = ktime_get();
	const unsigned long jt0 = jiffies;
	auto counted_periods = [&] { return (s64)(jiffies - jt0); };
	auto clock_periods = [&] { return (ktime_get() - t0) / TICK; };

	for (int i = 1; i <= 2; i++) {
		hold_periodic();
		time_.set(t0 + i * TICK);
		d->ced.event_handler(&d->ced);
		ASSERT_EQ(counted_periods(), clock_periods());
	}

	time_.advance(TICK / 3);
	tick_oneshot_notify();
	EXPECT_EQ(tick_check_oneshot_change(1), 0);
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_ONESHOT);
	EXPECT_TRUE(clockevent_state_oneshot(&d->ced));
	EXPECT_EQ(d->ced.event_handler, tick_nohz_lowres_handler);
	EXPECT_NE(tick_get_tick_sched(0)->flags & TICK_SCHED_NOHZ, 0ul);

	ktime_t first = d->ced.next_event;
	EXPECT_EQ(first % TICK, 0);
	EXPECT_GT(first, ktime_get());
	EXPECT_LE(first, ktime_get() + TICK);

	// A second check finds nothing to do.
	tick_oneshot_notify();
	EXPECT_EQ(tick_check_oneshot_change(1), 0);

	unsigned long j0 = jiffies;
	ktime_t next = first;
	for (int i = 0; i < 6; i++) {
		d->programmed.clear();
		time_.set(next);
		d->ced.event_handler(&d->ced);
		EXPECT_EQ(d->ced.next_event, next + TICK);
		EXPECT_EQ(d->programmed, std::vector<unsigned long>{(unsigned long)TICK}); // 1 GHz: ns = ticks
		EXPECT_GT(tick_next_period, ktime_get());
		EXPECT_LE(counted_periods(), clock_periods()) << "tick " << i;
		EXPECT_GE(counted_periods() + 1, clock_periods()) << "tick " << i;
		next += TICK;
	}
	EXPECT_GE(jiffies - j0, 5ul);
	EXPECT_LE(jiffies - j0, 6ul);
}

// Programming this CPU's tick device: KTIME_MAX stops it, the next
// expiry starts it again; with "nohz=off" the emulation does not start
// and the high-resolution switch is left to its caller.
TEST_F(Tick, ProgramEventStopsAndRestartsTheDevice)
{
	hold_periodic();
	FakeDevice *d = add("oneshot", 100, CLOCK_EVT_FEAT_ONESHOT, cpumask_of(0));

	tick_nohz_enabled = false;
	tick_oneshot_notify();
	EXPECT_EQ(tick_check_oneshot_change(1), 0);
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
	tick_oneshot_notify();
	EXPECT_EQ(tick_check_oneshot_change(0), 1) << "the caller may switch to high resolution";

	ASSERT_EQ(tick_switch_to_oneshot(clockevents_handle_noop), 0);
	EXPECT_EQ(tick_program_event(KTIME_MAX, 0), 0);
	EXPECT_TRUE(clockevent_state_oneshot_stopped(&d->ced));
	EXPECT_EQ(d->ced.next_event, KTIME_MAX);

	d->programmed.clear();
	EXPECT_EQ(tick_program_event(ktime_get() + 2500, 0), 0);
	EXPECT_TRUE(clockevent_state_oneshot(&d->ced));
	EXPECT_EQ(d->programmed, std::vector<unsigned long>{2500});
	EXPECT_EQ(tick_program_event(ktime_get() - 1, 0), -ETIME);
	EXPECT_EQ(tick_oneshot_mode_active(), 1);
}

// A device without one-shot support cannot carry the one-shot tick.
TEST_F(Tick, SwitchToOneshotNeedsACapableDevice)
{
	LogCapture log;

	hold_periodic();
	add("periodic", 100, CLOCK_EVT_FEAT_PERIODIC, cpumask_of(0));
	EXPECT_EQ(tick_switch_to_oneshot(clockevents_handle_noop), -EINVAL);
	EXPECT_NE(log.text().find("Clockevents: could not switch to one-shot mode: periodic does not support one-shot mode."),
		  std::string::npos);
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_PERIODIC);
	EXPECT_EQ(tick_is_oneshot_available(), 0);
}

} // namespace tick_test
