// Host tests of the calendar helpers: every day of six centuries against a
// plain day-by-day calendar, the edges around 1970, and date validity.
#include <korvu/errno.h>
#include <korvu/ktime.h>
#include <korvu/rtc.h>

namespace rtc_lib_test {

/* A calendar that only counts days: the model the arithmetic must match. */
struct NaiveDate {
	// 1 January 1970, a Thursday: months and weekdays count from 0 (Sunday), days of the month and
	// of the year from 1.
	int year = 1970, mon = 0, mday = 1, wday = 4, yday = 1;

	static int days_in(int mon, int year)
	{
		static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
		bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
		// The comparison adds 1 for a leap February: 29 for 2000, 28 for 2100.
		return d[mon] + (mon == 1 && leap);
	}
	void next()
	{
		wday = (wday + 1) % 7;
		yday++;
		// From 31 December, mday becomes 32, so day, month and yday restart and the year moves on.
		if (++mday > days_in(mon, year)) {
			mday = 1;
			if (++mon == 12) {
				mon = 0;
				year++;
				yday = 1;
			}
		}
	}
	void prev()
	{
		// Adding 6 steps back one weekday without going negative: Sunday 0 becomes 6.
		wday = (wday + 6) % 7;
		yday--;
		if (--mday == 0) {
			if (--mon < 0) {
				mon = 11;
				year--;
				// The number of 31 December: 365 + 28 - 28 = 365 for 1969, 366 for 1968. The year
				// must already be the earlier one.
				yday = 365 + days_in(1, year) - 28;
			}
			// Comes after the month and year are settled, because it takes the last day of the
			// month just entered.
			mday = days_in(mon, year);
		}
	}
};

// A failed ASSERT leaves this helper, not the test that called it, so the caller's loop goes on;
// secs in the message tells which day failed.
void expect_same_day(const rtc_time &tm, const NaiveDate &d, time64_t secs)
{
	ASSERT_EQ(tm.tm_year + 1900, d.year) << secs;
	ASSERT_EQ(tm.tm_mon, d.mon) << secs;
	ASSERT_EQ(tm.tm_mday, d.mday) << secs;
	ASSERT_EQ(tm.tm_wday, d.wday) << secs;
	ASSERT_EQ(tm.tm_yday, d.yday) << secs;
}

} // namespace rtc_lib_test

using namespace rtc_lib_test;

TEST(RtcLib, EveryDayFrom1970To2400MatchesADayCounterAndRoundTrips)
{
	NaiveDate d;
	/* 12:34:56 into each day, so the time of day is checked as well. */
	const time64_t tod = 12 * 3600 + 34 * 60 + 56;

	// day and d advance together, so the last day compared is 31 December 2399.
	for (time64_t day = 0; d.year < 2400; day++, d.next()) {
		rtc_time tm;
		time64_t secs = day * 86400 + tod;

		rtc_time64_to_tm(secs, &tm);
		expect_same_day(tm, d, secs);
		ASSERT_EQ(tm.tm_hour, 12);
		ASSERT_EQ(tm.tm_min, 34);
		ASSERT_EQ(tm.tm_sec, 56);
		ASSERT_EQ(tm.tm_isdst, 0);
		ASSERT_EQ(rtc_tm_to_time64(&tm), secs);
		ASSERT_EQ(rtc_valid_tm(&tm), 0);
		// rtc_year_days counts from 0 and tm_yday from 1: 1 January gives 0 against 1.
		ASSERT_EQ(rtc_year_days(tm.tm_mday, tm.tm_mon, tm.tm_year + 1900), tm.tm_yday - 1);
	}
}

TEST(RtcLib, DaysBefore1970CountBackwards)
{
	NaiveDate d;

	// Runs down to 1 January 1800; day -1 is 31 December 1969. rtc_valid_tm is left out because it
	// refuses years before 1970.
	for (time64_t day = 0; d.year >= 1800; day--, d.prev()) {
		rtc_time tm;
		time64_t secs = day * 86400;

		rtc_time64_to_tm(secs, &tm);
		expect_same_day(tm, d, secs);
		ASSERT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);
	}
}

TEST(RtcLib, EdgeSeconds)
{
	struct Case {
		time64_t secs;
		int year, mon, mday, hour, min, sec, wday, yday;
	};
	// Months count from 0. -1 must fall back to the last second of 1969 rather than round towards
	// zero. The 2100 pair steps from 28 February straight to 1 March, as that year is not leap,
	// and 2147483647 is the largest signed 32-bit value.
	const Case cases[] = {
		{0, 1970, 0, 1, 0, 0, 0, 4, 1},
		{-1, 1969, 11, 31, 23, 59, 59, 3, 365},
		{951782400, 2000, 1, 29, 0, 0, 0, 2, 60},
		{951868799, 2000, 1, 29, 23, 59, 59, 2, 60},
		{4107542399LL, 2100, 1, 28, 23, 59, 59, 0, 59},
		{4107542400LL, 2100, 2, 1, 0, 0, 0, 1, 60},
		{2147483647, 2038, 0, 19, 3, 14, 7, 2, 19},
		{253402300799LL, 9999, 11, 31, 23, 59, 59, 5, 365},
	};

	for (const Case &c : cases) {
		rtc_time tm;

		rtc_time64_to_tm(c.secs, &tm);
		EXPECT_EQ(tm.tm_year + 1900, c.year) << c.secs;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
		EXPECT_EQ(tm.tm_min, c.min) << c.secs;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
	}
}

TEST(RtcLib, ValidTm)
{
	struct Case {
		int year, mon, mday, hour, min, sec;
		bool valid;
	};
	const Case cases[] = {
		{2024, 3, 30, 0, 0, 0, true},	 {2024, 3, 31, 0, 0, 0, false}, /* 31 April */
		{2000, 1, 29, 0, 0, 0, true},	 {2100, 1, 29, 0, 0, 0, false},
		{2024, 1, 29, 23, 59, 59, true}, {2023, 1, 29, 0, 0, 0, false},
		{1970, 0, 1, 0, 0, 0, true},	 {1969, 11, 31, 23, 59, 59, false},
		{1969, 0, 1, 0, 0, 0, false},	 {2024, 12, 1, 0, 0, 0, false},
		{2024, -1, 1, 0, 0, 0, false},	 {2024, 0, 0, 0, 0, 0, false},
		{2024, 0, 1, 24, 0, 0, false},	 {2024, 0, 1, -1, 0, 0, false},
		{2024, 0, 1, 0, 60, 0, false},	 {2024, 0, 1, 0, 0, 60, false},
		{2024, 0, 1, 0, 0, -1, false},
	};

	for (const Case &c : cases) {
		// The initialiser runs from seconds up to years, the reverse of Case. Weekday, day of the
		// year and DST stay 0, and the valid rows must pass all the same.
		rtc_time tm = {c.sec, c.min, c.hour, c.mday, c.mon, c.year - 1900, 0, 0, 0};

		EXPECT_EQ(rtc_valid_tm(&tm), c.valid ? 0 : -EINVAL)
			<< c.year << "-" << c.mon + 1 << "-" << c.mday << " " << c.hour << ":" << c.min << ":" << c.sec;
	}
	// tm_year counts from 1900, so this is the last value whose full year still fits an int; one
	// more must be refused, not overflow.
	rtc_time top = {0, 0, 0, 1, 0, INT_MAX - 1900, 0, 0, 0};
	EXPECT_EQ(rtc_valid_tm(&top), 0);
	top.tm_year++;
	EXPECT_EQ(rtc_valid_tm(&top), -EINVAL);
}

TEST(RtcLib, KtimeConversions)
{
	/* Any part of a second rounds up. */
	rtc_time tm = rtc_ktime_to_tm(951782400LL * NSEC_PER_SEC + 1);
	// One nanosecond past midnight already reads as second 1, while the exact second below stays
	// 0.
	EXPECT_EQ(tm.tm_sec, 1);
	EXPECT_EQ(tm.tm_mday, 29);
	tm = rtc_ktime_to_tm(951782400LL * NSEC_PER_SEC);
	EXPECT_EQ(tm.tm_sec, 0);

	EXPECT_EQ(rtc_tm_to_ktime(tm), 951782400LL * NSEC_PER_SEC);
	/* Beyond the range of ktime_t: the largest value. */
	rtc_time far = {0, 0, 0, 1, 0, 2300 - 1900, 0, 0, 0};
	// Signed 64-bit nanoseconds reach about 292 years past 1970, into 2262, so the year 2300 must
	// clamp instead of wrapping.
	EXPECT_EQ(rtc_tm_to_ktime(far), KTIME_MAX);
}
