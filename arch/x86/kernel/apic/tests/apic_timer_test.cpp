// The local APIC timer's calibration arithmetic at its boundaries: the PM
// timer's one-percent window and the correction outside it, the slowest
// usable period, the tick counts the verification accepts, and the
// template's scaling once the period is known.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>

#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <korvu/clockchips.h>

namespace apic_timer_test {

/* 357954 PM timer ticks are 100 ms; 354376 to 354376 + 7156 is within one
 * percent and taken as it is; outside, the deltas are scaled to it. */
TEST(ApicTimer, PmTimerWindowAndCorrection)
{
	static const struct {
		u32 deltapm;
		bool reference;
		long delta;
		long long deltatsc;
		bool warned;
	} cases[] = {
		{0, false, 6250000, 100000000, false},
		{354376, true, 6250000, 100000000, false},
		{354376 + 7156, true, 6250000, 100000000, false},
		{354375, true, 6313121, 101009947, true},
		{354376 + 7157, true, 6188128, 99010048, true},
		{357954 * 2, true, 3125000, 50000000, true},
	};

	/* The TSC's delta is corrected along with the APIC's where there is
	 * a TSC. */
	const bool tsc = boot_cpu_has(X86_FEATURE_TSC);

	for (const auto &c : cases) {
		long delta = 6250000;
		long long deltatsc = 100000000;
		LogCapture log;

		EXPECT_EQ(calibrate_by_pmtimer(c.deltapm, &delta, &deltatsc), c.reference) << c.deltapm;
		EXPECT_EQ(delta, c.delta) << c.deltapm;
		EXPECT_EQ(deltatsc, tsc ? c.deltatsc : 100000000) << c.deltapm;
		EXPECT_EQ(log.text().find("APIC calibration not consistent with PM-Timer: ") != std::string::npos, c.warned)
			<< c.deltapm;
	}
	LogCapture log;
	long delta = 1000;
	long long deltatsc = 0;

	calibrate_by_pmtimer(357954 * 2, &delta, &deltatsc);
	/* The milliseconds are rounded down: 199.99 shows as 199. */
	EXPECT_NE(log.text().find("APIC calibration not consistent with PM-Timer: 199ms instead of 100ms\n"),
		  std::string::npos)
		<< log.text();
	EXPECT_NE(log.text().find("APIC delta adjusted to PM-Timer: 500 (1000)\n"), std::string::npos) << log.text();
}

/* Below 4000 input clocks per tick (1 MHz) the timer is not used. */
TEST(ApicTimer, SlowestUsablePeriod)
{
	EXPECT_EQ(lapic_period_from_delta(6249), 0u);	 /* 3999 per tick */
	EXPECT_EQ(lapic_period_from_delta(6250), 4000u); /* 4000 */
	EXPECT_EQ(lapic_period_from_delta(6250000), 4000000u);
}

TEST(ApicTimer, VerificationAcceptsTwentyThreeToTwentySevenTicks)
{
	for (unsigned long deltaj = 20; deltaj <= 30; deltaj++)
		EXPECT_EQ(lapic_jiffies_delta_ok(deltaj), deltaj >= 23 && deltaj <= 27) << deltaj;
}

/* A 1 GHz bus: 4,000,000 input clocks per 4 ms tick, 62.5 counts per
 * microsecond after the divider. */
TEST(ApicTimer, TemplateScalingFromThePeriod)
{
	const struct clock_event_device saved = lapic_clockevent;
	const unsigned int saved_period = lapic_timer_period;

	lapic_timer_period = 0;
	EXPECT_EQ(lapic_init_clockevent(), -1);

	lapic_timer_period = 4000000;
	EXPECT_EQ(lapic_init_clockevent(), 0);
	EXPECT_EQ(lapic_clockevent.mult, 1u << 28);
	EXPECT_EQ(lapic_clockevent.max_delta_ticks, 0x7FFFFFFFul);
	EXPECT_EQ(lapic_clockevent.min_delta_ticks, 0xFul);
	EXPECT_NEAR((double)lapic_clockevent.max_delta_ns, 0x7FFFFFFF * 16.0, 16.0);
	/* 15 counts are 240 ns, below the framework's floor of 1 us. */
	EXPECT_EQ(lapic_clockevent.min_delta_ns, 1000u);

	lapic_clockevent = saved;
	lapic_timer_period = saved_period;
}

} // namespace apic_timer_test
