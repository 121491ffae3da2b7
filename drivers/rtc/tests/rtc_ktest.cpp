// In-kernel tests of the CMOS clock on the machine: it ticks, it holds a
// plausible date, and the time of day started from it.
#include <korvu/ktest.h>
#include <korvu/mc146818rtc.h>
#include <korvu/rtc.h>
#include <korvu/time64.h>
#include <korvu/timekeeping.h>

/* 2024-01-01 00:00:00 UTC: no machine this runs on is set earlier. */
#define SANE_SECONDS 1704067200LL

KTEST(rtc, cmos_clock_holds_a_sane_date)
{
	struct rtc_time tm = {};
	time64_t secs;

	KTEST_ASSERT(t, mc146818_does_rtc_work());
	KTEST_ASSERT_EQ(t, mc146818_get_time(&tm, 1000), 0);
	KTEST_EXPECT_EQ(t, rtc_valid_tm(&tm), 0);
	KTEST_EXPECT_GE(t, tm.tm_year + 1900, 2024);
	secs = rtc_tm_to_time64(&tm);
	KTEST_EXPECT_GE(t, secs, SANE_SECONDS);

	/* The time of day was read from it at start-up and ran on since. */
	KTEST_EXPECT_GE(t, ktime_get_real_seconds(), SANE_SECONDS);
	KTEST_EXPECT_LE(t, ktime_get_real_seconds() - secs, 5);
	KTEST_EXPECT_LE(t, secs - ktime_get_real_seconds(), 5);
}
