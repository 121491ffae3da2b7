// Host tests of clock-event devices: the nanosecond/tick conversion and its
// limits, clamping of programmed deltas, the minimum-delta recovery of a
// device that refuses events, and the state machine.
#include <gtest/gtest.h>

#include <host/log_capture.h>

#include <korvu/clockchips.h>
#include <korvu/clocksource.h>
#include <korvu/errno.h>
#include <korvu/printk.h>
#include <korvu/timekeeping.h>

#include "../tick-internal.h"
#include "fake_clockevent.h"

namespace clockevents_test {

using namespace fake_clockevent;

/* Ticks a programmed delta turns into. */
u64 ns_to_ticks(const struct clock_event_device *d, u64 ns) { return (ns * d->mult) >> d->shift; }

struct ConfigCase {
	const char *what;
	u32 freq;
	unsigned long min_ticks, max_ticks;
	u32 range_sec; // the conversion range the factors must cover
};

// Configuring for a frequency: the limits in ns round-trip into the
// device's tick range (never below the minimum, never above the maximum),
// no delta is under 1 us, and the factors cover the expected range.
TEST(ClockeventConfig, LimitsRoundTripIntoTheTickRange)
{
	const ConfigCase cases[] = {
		{"PIT", 1193182, 15, 32767, 1},
		{"HPET 32-bit", 14318180, 5000, 0x7fffffff, 149},
		{"1 GHz local timer", 1000000000, 2, 0x7fffffff, 2},
		{"1 MHz 64-bit counter", 1000000, 1, ~0UL, 600},
		{"32 kHz", 32768, 1, 0xffff, 1},
	};

	for (const ConfigCase &c : cases) {
		FakeDevice *d = make_device(c.what, 100, CLOCK_EVT_FEAT_ONESHOT, nullptr);
		u32 mult, shift;

		d->ced.min_delta_ticks = c.min_ticks;
		d->ced.max_delta_ticks = c.max_ticks;
		__clockevents_update_freq(&d->ced, c.freq);

		clocks_calc_mult_shift(&mult, &shift, NSEC_PER_SEC, c.freq, c.range_sec);
		EXPECT_EQ(d->ced.mult, mult) << c.what;
		EXPECT_EQ(d->ced.shift, shift) << c.what;
		EXPECT_GE(d->ced.min_delta_ns, 1000u) << c.what;
		EXPECT_GE(ns_to_ticks(&d->ced, d->ced.min_delta_ns), std::min<u64>(c.min_ticks, c.max_ticks)) << c.what;
		EXPECT_LE(ns_to_ticks(&d->ced, d->ced.max_delta_ns), c.max_ticks) << c.what;
		EXPECT_GT(d->ced.max_delta_ns, d->ced.min_delta_ns) << c.what;
	}
}

// Ticks to ns rounds up (a programmed delta is never shorter than asked),
// is at least 1 us, and saturates instead of wrapping.
TEST(ClockeventConfig, Delta2nsRoundsUpAndSaturates)
{
	FakeDevice *d = make_device("conv", 100, CLOCK_EVT_FEAT_ONESHOT, nullptr);

	d->ced.max_delta_ticks = 0x7fffffff;
	d->ced.min_delta_ticks = 1;
	__clockevents_update_freq(&d->ced, 1193182);

	for (unsigned long latch : {15UL, 16UL, 100UL, 4773UL, 32767UL}) {
		u64 ns = clockevent_delta2ns(latch, &d->ced);

		EXPECT_GE(ns_to_ticks(&d->ced, ns), latch) << latch;
		EXPECT_LT(ns_to_ticks(&d->ced, ns - 1000), latch) << latch;
	}
	EXPECT_EQ(clockevent_delta2ns(1, &d->ced), 1000u) << "under 1 us";

	d->ced.shift = 32;
	EXPECT_EQ(clockevent_delta2ns(~0UL, &d->ced), ~0ULL / d->ced.mult);
}

class Programming : public ::testing::Test {
protected:
	FakeTime time_;
	FakeDevice *d_ = nullptr;

	void SetUp() override
	{
		time_.install();
		d_ = make_device("prog", 100, CLOCK_EVT_FEAT_ONESHOT, cpumask_of(0));
		d_->ced.min_delta_ticks = 10;
		d_->ced.max_delta_ticks = 10000;
		__clockevents_update_freq(&d_->ced, 1000000); // 1 tick = 1 us
		clockevents_switch_state(&d_->ced, CLOCK_EVT_STATE_ONESHOT);
		ASSERT_TRUE(clockevent_state_oneshot(&d_->ced));
	}
};

// A delta is clamped into [min, max] before it becomes ticks; a time that
// passed is refused unless forced, and forcing programs the minimum.
TEST_F(Programming, DeltasAreClampedAndPastTimesNeedForce)
{
	const u64 lo = d_->ced.min_delta_ns, hi = d_->ced.max_delta_ns;
	const struct {
		s64 delta_ns;
		bool force;
		int rc;
		u64 programmed_ns; // 0: nothing programmed
	} cases[] = {
		{500000, false, 0, 500000},  // inside the range
		{3000, false, 0, lo},        // below the minimum
		{50000000, false, 0, hi},    // beyond the maximum
		{0, false, -ETIME, 0},       // now has passed
		{-7000, false, -ETIME, 0},
		{-7000, true, 0, lo},        // forced: the minimum delta
	};

	ASSERT_GE(ns_to_ticks(&d_->ced, lo), 10u);
	ASSERT_LE(ns_to_ticks(&d_->ced, hi), 10000u);
	for (const auto &c : cases) {
		ktime_t expires = ktime_get() + c.delta_ns;

		d_->programmed.clear();
		EXPECT_EQ(clockevents_program_event(&d_->ced, expires, c.force), c.rc) << c.delta_ns;
		if (!c.programmed_ns) {
			EXPECT_TRUE(d_->programmed.empty()) << c.delta_ns;
		} else {
			ASSERT_EQ(d_->programmed.size(), 1u) << c.delta_ns;
			EXPECT_EQ(d_->programmed[0], ns_to_ticks(&d_->ced, c.programmed_ns)) << c.delta_ns;
		}
	}
}

// A shut-down device only records the expiry.
TEST_F(Programming, ShutdownDeviceRecordsButProgramsNothing)
{
	clockevents_shutdown(&d_->ced);
	d_->programmed.clear();
	EXPECT_EQ(clockevents_program_event(&d_->ced, ktime_get() + 1000000, false), 0);
	EXPECT_EQ(d_->ced.next_event, ktime_get() + 1000000);
	EXPECT_TRUE(d_->programmed.empty());
}

// A device that refuses every event: each cycle makes three attempts at
// the minimum, which grows to 5 us, then by half, up to one tick exactly;
// then the recovery gives up with nothing programmed.
TEST_F(Programming, MinDeltaRecoveryRaisesTheMinimumUpToOneTick)
{
	LogCapture log;
	std::vector<u64> minimums;
	u64 m = 5000;

	while (m < 4000000) {
		minimums.push_back(m);
		m += m >> 1;
	}
	minimums.push_back(4000000);

	d_->ced.min_delta_ns = 1000;
	d_->fail_programming = true;
	EXPECT_EQ(clockevents_program_event(&d_->ced, ktime_get() + 100000, true), -ETIME);
	EXPECT_EQ(d_->ced.next_event, KTIME_MAX);
	EXPECT_EQ(d_->ced.min_delta_ns, 4000000u);
	/* One failed plain attempt, then three per minimum tried, the
	 * first one (1 us) included. */
	EXPECT_EQ(d_->ced.retries, 3 * (minimums.size() + 1));
	EXPECT_EQ(d_->programmed.size(), 1 + d_->ced.retries);

	printk_trigger_flush(); // the messages are deferred
	std::string text = log.text();
	for (u64 v : minimums)
		EXPECT_NE(text.find("CE: prog increased min_delta_ns to " + std::to_string(v) + " nsec"),
			  std::string::npos)
			<< v;
	EXPECT_NE(text.find("CE: Reprogramming failure. Giving up"), std::string::npos);

	// The raised minimum stays; a working device now programs it.
	d_->fail_programming = false;
	d_->programmed.clear();
	EXPECT_EQ(clockevents_program_event(&d_->ced, ktime_get() + 1000, false), 0);
	EXPECT_EQ(d_->programmed, std::vector<unsigned long>{ns_to_ticks(&d_->ced, 4000000)});
}

// State changes run the callback of the target state once, refuse what
// the device cannot do and keep the old state on failure.
TEST(ClockeventStates, TransitionsFollowTheCapabilities)
{
	FakeDevice *one = make_device("oneshot-only", 100, CLOCK_EVT_FEAT_ONESHOT, nullptr);
	FakeDevice *per = make_device("periodic-only", 100, CLOCK_EVT_FEAT_PERIODIC, nullptr);
	FakeDevice *dummy = make_device("dummy", 100, CLOCK_EVT_FEAT_DUMMY, nullptr);

	one->ced.mult = 1;
	clockevents_switch_state(&one->ced, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_EQ(clockevent_get_state(&one->ced), CLOCK_EVT_STATE_DETACHED);
	clockevents_switch_state(&one->ced, CLOCK_EVT_STATE_ONESHOT);
	clockevents_switch_state(&one->ced, CLOCK_EVT_STATE_ONESHOT); // already there
	clockevents_switch_state(&one->ced, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	clockevents_switch_state(&one->ced, CLOCK_EVT_STATE_SHUTDOWN);
	EXPECT_EQ(one->transitions, (std::vector<enum clock_event_state>{CLOCK_EVT_STATE_ONESHOT,
									   CLOCK_EVT_STATE_ONESHOT_STOPPED,
									   CLOCK_EVT_STATE_SHUTDOWN}));
	EXPECT_TRUE(clockevent_state_shutdown(&one->ced));

	// Stopping is only a one-shot state's option (a one-time warning).
	clockevents_switch_state(&per->ced, CLOCK_EVT_STATE_PERIODIC);
	clockevents_switch_state(&per->ced, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	EXPECT_TRUE(clockevent_state_periodic(&per->ced));
	clockevents_switch_state(&per->ced, CLOCK_EVT_STATE_ONESHOT);
	EXPECT_TRUE(clockevent_state_periodic(&per->ced));

	// A placeholder accepts everything and runs nothing.
	clockevents_switch_state(&dummy->ced, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_TRUE(clockevent_state_periodic(&dummy->ced));
	EXPECT_TRUE(dummy->transitions.empty());
}

} // namespace clockevents_test
