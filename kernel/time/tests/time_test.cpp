// Host tests of the time conversions, calendar conversion, cycle counters,
// the user copies of time records and the wall-clock system calls.
#include <host/user_memory.h>

#include <arch/ptrace.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktime.h>
#include <korvu/time.h>
#include <korvu/timecounter.h>
#include <korvu/timekeeping.h>
#include <uapi/korvu/timex.h>

#include "fake_clock.h"

namespace time_test {

/* Days since 1970-01-01 of a proleptic Gregorian date, by counting whole
 * years and months: slow and obviously right. */
static s64 reference_days(s64 y, int m, int d)
{
	// Month lengths of a common year; the month loop below adds the leap day itself.
	static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	// C++ remainders of negative multiples are still zero, so the rule also holds for years before
	// 0.
	auto leap = [](s64 yr) { return (yr % 4 == 0 && yr % 100 != 0) || yr % 400 == 0; };
	s64 days = 0;

	/* 400 years are 146,097 days: jump most of the way. */
	s64 eras = (y - 1970) / 400;
	// The division truncates toward zero, so the jump stops short of y on either side of 1970. At
	// most one of the two year loops below then runs, for fewer than 400 years. For 1500, eras is
	// -1 and the second loop takes off 1500 to 1569.
	days += eras * 146097;
	for (s64 yr = 1970 + eras * 400; yr < y; yr++)
		days += leap(yr) ? 366 : 365;
	for (s64 yr = y; yr < 1970 + eras * 400; yr++)
		days -= leap(yr) ? 366 : 365;
	// February has index 1, so a leap day counts only once the date is in March or later.
	for (int i = 0; i < m - 1; i++)
		days += mdays[i] + (i == 1 && leap(y));
	// The first of a month is zero days into it, which makes 1970-01-01 day 0.
	return days + d - 1;
}

} // namespace time_test

using namespace time_test;

// The expected values rest on 250 jiffies a second, 4 ms each. Conversions from msecs, usecs and
// timespecs round up, so that a timeout is not cut short: 5 ms gives 2. Those from nanoseconds and
// to or from clock_t round down: 3 clock ticks of 10 ms are 7.5 jiffies and give 7.
TEST(TimeConv, JiffiesConversionsAtTheirLimits)
{
	struct Case {
		const char *what;
		u64 got, want;
	};
	// tsbig lies beyond the largest convertible time, so it must give the cap of 2199023255 s *
	// 250 = 549755813750 jiffies.
	struct timespec64 ts0 = {0, 0}, ts1 = {0, 1}, ts250 = {1, 0}, tsbig = {1LL << 40, 5};
	const Case cases[] = {
		{"msecs 1", __msecs_to_jiffies(1), 1},
		{"msecs 4", __msecs_to_jiffies(4), 1},
		{"msecs 5", __msecs_to_jiffies(5), 2},
		{"msecs 2^31", __msecs_to_jiffies(1U << 31), (u64)JIFFY_OFFSET_MAX},
		{"usecs 4294959296", __usecs_to_jiffies(4294959296U), 1073740},
		{"usecs 4294959297", __usecs_to_jiffies(4294959297U), (u64)JIFFY_OFFSET_MAX},
		{"usecs 1", __usecs_to_jiffies(1), 1},
		{"inline msecs", msecs_to_jiffies(10), 3},
		{"inline usecs", usecs_to_jiffies(4001), 2},
		{"to msecs wraps", jiffies_to_msecs(1UL << 30), 0},
		{"to usecs", jiffies_to_usecs(3), 12000},
		{"64 to msecs", jiffies64_to_msecs(1ULL << 40), (1ULL << 40) * 4},
		{"64 to nsecs", jiffies64_to_nsecs(7), 28000000},
		{"nsecs down", nsecs_to_jiffies64(7999999), 1},
		{"nsecs", nsecs_to_jiffies(8000000), 2},
		{"clock_t", (u64)jiffies_to_clock_t(250), 100},
		{"clock_t down", jiffies_64_to_clock_t(3), 1},
		{"nsec clock_t", nsec_to_clock_t(29999999), 2},
		{"from clock_t", clock_t_to_jiffies(3), 7},
		{"from clock_t big", clock_t_to_jiffies(7378697629483820599UL), 18446744073709551497ULL},
		{"from clock_t saturates", clock_t_to_jiffies(7378697629483820600UL), ~0ULL},
		{"ts {0,0}", timespec64_to_jiffies(&ts0), 0},
		{"ts {0,1}", timespec64_to_jiffies(&ts1), 1},
		{"ts {1,0}", timespec64_to_jiffies(&ts250), 250},
		{"ts saturates", timespec64_to_jiffies(&tsbig), 549755813750ULL},
	};

	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// This is 2^62 - 2, the value that the oversized msecs and usecs cases above are cut to.
	EXPECT_EQ((u64)JIFFY_OFFSET_MAX, 4611686018427387902ULL);
}

TEST(TimeConv, TimespecToJiffiesRoundsUpLikeExactArithmetic)
{
	// A fixed seed gives the same sequence on every run, so a failure can be repeated.
	std::mt19937_64 rng(3);

	for (int i = 0; i < 20000; i++) {
		// The modulus keeps the seconds below the point where the conversion saturates; from there
		// on the exact result would no longer match.
		struct timespec64 ts = {(time64_t)(rng() % 2199023255ULL), (long)(rng() % NSEC_PER_SEC)};
		unsigned __int128 ns = (unsigned __int128)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
		// Adding one less than a jiffy before dividing rounds up: 1 ns becomes 4000000 / 4000000 =
		// 1, while 0 stays 0.
		u64 want = (u64)((ns + 3999999) / 4000000);

		ASSERT_EQ(timespec64_to_jiffies(&ts), want) << ts.tv_sec << "." << ts.tv_nsec;
	}
	// Whole jiffies are exact multiples of 4 ms, so rounding up must add nothing on the way back:
	// 249 is 996 ms and gives 249 again.
	for (unsigned long j : {0UL, 1UL, 249UL, 250UL, 123456789UL}) {
		struct timespec64 ts;

		jiffies_to_timespec64(j, &ts);
		EXPECT_EQ(timespec64_to_jiffies(&ts), j);
	}
}

TEST(TimeConv, NanosecondsToTimespecNeverNegativeNanoseconds)
{
	struct Case {
		s64 ns;
		time64_t sec;
		long nsec;
	};
	// Seconds round toward minus infinity and the nanoseconds make up the difference: -1000000001
	// is -2 s plus 999999999 ns. The last two rows do the same at the ends of the s64 range.
	static const Case cases[] = {
		{0, 0, 0},
		{1, 0, 1},
		{-1, -1, 999999999},
		{-1000000000, -1, 0},
		{-1000000001, -2, 999999999},
		{1999999999, 1, 999999999},
		{S64_MIN, -9223372037LL, 145224192},
		{S64_MAX, 9223372036LL, 854775807},
	};

	for (const Case &c : cases) {
		struct timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
	}
	// The microseconds are cut from the already positive nanoseconds: -1 ns is -1 s plus 999999999
	// ns, hence 999999 us.
	struct __kernel_old_timeval tv = ns_to_kernel_old_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);
}

TEST(TimeConv, NormalisingAndSafeAddition)
{
	struct timespec64 ts;

	// Two whole seconds are carried out of the nanoseconds here; the -1 below has to borrow one
	// instead.
	set_normalized_timespec64(&ts, 5, 2500000000LL);
	EXPECT_EQ(ts.tv_sec, 7);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	set_normalized_timespec64(&ts, 5, -1);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 999999999);

	// The seconds alone add up to exactly TIME64_MAX; only the carry from 1200000000 ns goes past
	// it. The result is then the largest second with zero nanoseconds.
	struct timespec64 a = {TIME64_MAX - 1, 600000000}, b = {1, 600000000};
	ts = timespec64_add_safe(a, b);
	EXPECT_EQ(ts.tv_sec, TIME64_MAX);
	EXPECT_EQ(ts.tv_nsec, 0);
	// The nanoseconds add up to exactly one second, which must carry and not stay as 1000000000.
	a = {10, 999999999};
	b = {0, 1};
	ts = timespec64_add_safe(a, b);
	EXPECT_EQ(ts.tv_sec, 11);
	EXPECT_EQ(ts.tv_nsec, 0);
}

TEST(TimeConv, MktimeTable)
{
	struct Case {
		unsigned y, mo, d, h, mi, s;
		time64_t want;
	};
	// Months count from 1 here, unlike tm_mon. A result of -1 is an ordinary time, the second
	// before the epoch, and not an error.
	static const Case cases[] = {
		{1970, 1, 1, 0, 0, 0, 0},
		{2000, 3, 1, 0, 0, 0, 951868800},
		{2000, 2, 29, 0, 0, 0, 951782400},
		{1999, 12, 31, 24, 0, 0, 946684800}, /* hour 24 is the next midnight */
		{2038, 1, 19, 3, 14, 8, 2147483648LL},
		{1969, 12, 31, 23, 59, 59, -1},
		{2100, 3, 1, 0, 0, 0, 4107542400LL},
	};

	for (const Case &c : cases)
		EXPECT_EQ(mktime64(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want) << c.y << "-" << c.mo << "-" << c.d;
}

TEST(TimeConv, CalendarConversionMatchesAReferenceAndRoundTrips)
{
	struct Case {
		time64_t t;
		int offset, year, mon, mday, hour, min, sec, wday, yday;
	};
	// Years count from 1900, months and yday from 0, and wday from Sunday. The offset is in
	// seconds and is added before the split, so -3600 moves the epoch to 23:00 on the day before.
	// 29 February has yday 31 + 28 = 59.
	static const Case cases[] = {
		{0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
		{-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
		{951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},
		{0, -3600, 69, 11, 31, 23, 0, 0, 3, 364},
		{4107542400LL, 0, 200, 2, 1, 0, 0, 0, 1, 59}, /* 2100 is not a leap year */
	};

	for (const Case &c : cases) {
		struct tm tm;

		time64_to_tm(c.t, c.offset, &tm);
		EXPECT_EQ((long)tm.tm_year, c.year) << c.t;
		EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
		EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
		EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
		EXPECT_EQ(tm.tm_min, c.min) << c.t;
		EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
		EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
		EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
	}

	/* Random times over +-10,000 years: the date matches the reference,
	 * and mktime64 of it gives the time back (for years from 1 on). */
	std::mt19937_64 rng(11);
	for (int i = 0; i < 3000; i++) {
		// 315569520000 s is 10,000 average Gregorian years of 365.2425 days; subtracting it
		// centres the range on 1970.
		time64_t t = (time64_t)(rng() % (2 * 315569520000ULL)) - 315569520000LL;
		struct tm tm;

		time64_to_tm(t, 0, &tm);
		s64 year = (s64)tm.tm_year + 1900;
		s64 days = reference_days(year, tm.tm_mon + 1, tm.tm_mday);
		ASSERT_EQ(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, t) << t;
		ASSERT_EQ(tm.tm_yday, (int)(days - reference_days(year, 1, 1))) << t;
		// Day 0 was a Thursday, number 4. The second remainder brings negative days back into 0 to
		// 6: day -5 gives -1, then 6, a Saturday.
		ASSERT_EQ(tm.tm_wday, (int)(((days + 4) % 7 + 7) % 7)) << t;
		if (year >= 1) {
			ASSERT_EQ(mktime64((unsigned)year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
				  t);
		}
	}
}

namespace time_test {
// cc has to stay the first member, because counter_read casts its address back to the whole
// Counter.
struct Counter {
	struct cyclecounter cc;
	u64 now;
};
static u64 counter_read(const struct cyclecounter *cc)
{
	return reinterpret_cast<const Counter *>(cc)->now;
}
} // namespace time_test

TEST(TimeCounter, KeepsFractionsAndPlacesStampsEitherSide)
{
	/* 3 ns per cycle with 2 fraction bits lost per step if dropped:
	 * mult 13 >> 2 is 3.25 ns. */
	Counter c = {{counter_read, 0xffff, 13, 2}, 100};
	struct timecounter tc;

	timecounter_init(&tc, &c.cc, 1000);
	EXPECT_EQ(tc.nsec, 1000u);
	/* Many single cycles add up as one long step would. */
	for (int i = 0; i < 100; i++) {
		// Each step is worth 3.25 ns. Dropping the quarter every time would end at 1300 instead of
		// 1325.
		c.now += 1;
		timecounter_read(&tc);
	}
	EXPECT_EQ(tc.nsec, 1000u + 325);
	/* Across the 16-bit wrap. */
	c.now = 0xfffe;
	// Reading here moves the last-seen cycle to just below the wrap, so the next read measures
	// only the step across it: (0x0002 - 0xfffe) & 0xffff = 4 cycles.
	timecounter_read(&tc);
	u64 before = tc.nsec;
	c.now = 0x0002;
	EXPECT_EQ(timecounter_read(&tc), before + 13); /* 4 cycles, 13 ns */

	/* Stamps a little after and a little before the last read. */
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x0006), tc.nsec + 13);
	// Modulo 16 bits, 0xfffe is either 4 cycles behind the last read or 65532 ahead; the shorter
	// way must win, or the stamp would land far in the future.
	EXPECT_LT(timecounter_cyc2time(&tc, 0xfffe), tc.nsec);
	// Four cycles are 13 ns; the bound leaves one more for a rounded fraction.
	EXPECT_GE(timecounter_cyc2time(&tc, 0xfffe), tc.nsec - 14);
}

TEST(TimeUser, CopiesOfTimeRecordsAndFaults)
{
	// Ordinary local variables play the part of user memory in this test.
	struct __kernel_timespec uts = {5, 6};
	struct timespec64 ts;

	ASSERT_EQ(get_timespec64(&ts, &uts), 0);
	EXPECT_EQ(ts.tv_sec, 5);
	EXPECT_EQ(ts.tv_nsec, 6);
	ts = {-3, 999999999};
	ASSERT_EQ(put_timespec64(&ts, &uts), 0);
	EXPECT_EQ(uts.tv_sec, -3);

	struct old_timespec32 u32ts = {-7, 8};
	ASSERT_EQ(get_old_timespec32(&ts, &u32ts), 0);
	EXPECT_EQ(ts.tv_sec, -7);
	ts = {0x100000005LL, 9};
	ASSERT_EQ(put_old_timespec32(&ts, &u32ts), 0);
	EXPECT_EQ(u32ts.tv_sec, 5); /* truncated */

	struct __kernel_itimerspec uit = {{1, 2}, {3, 4}};
	struct itimerspec64 it;
	ASSERT_EQ(get_itimerspec64(&it, &uit), 0);
	EXPECT_EQ(it.it_interval.tv_sec, 1);
	EXPECT_EQ(it.it_value.tv_nsec, 4);
	{
		// Only it_value faults, and only while this object is in scope, so the copy of the
		// interval before it still succeeds.
		UserFaultWindow fault(&uit.it_value, sizeof(uit.it_value));
		/* The interval is written before the value's copy fails. */
		it = {{11, 12}, {13, 14}};
		EXPECT_EQ(put_itimerspec64(&it, &uit), -EFAULT);
		EXPECT_EQ(uit.it_interval.tv_sec, 11);
		EXPECT_EQ(get_timespec64(&ts, &uit.it_value), -EFAULT);
	}

	/* The 32-bit adjtimex record widens signed fields and skips tai. */
	struct old_timex32 t32 = {};
	// Left uninitialised on purpose of the check below: the zero tai has to come from
	// get_old_timex32 itself.
	struct __kernel_timex tx;
	t32.modes = 0x2001;
	t32.offset = -5;
	t32.time.tv_usec = -1;
	t32.tai = 37;
	ASSERT_EQ(get_old_timex32(&tx, &t32), 0);
	EXPECT_EQ(tx.modes, 0x2001u);
	EXPECT_EQ(tx.offset, -5);
	EXPECT_EQ(tx.time.tv_usec, -1);
	EXPECT_EQ(tx.tai, 0);
	tx.freq = 0x123456789LL;
	tx.tai = 37;
	ASSERT_EQ(put_old_timex32(&t32, &tx), 0);
	// Only the low 32 bits of the wider freq fit into the old record.
	EXPECT_EQ(t32.freq, 0x23456789);
	EXPECT_EQ(t32.tai, 37);
}

class TimeSyscalls : public testing::Test {
protected:
	void SetUp() override { fake_clock::finish_booting(); }
	// Builds the register frame a system call entry takes its arguments from: the first in di, the
	// second in si, the rest zero. Errors come back as negative errno values.
	static long call(long (*entry)(const struct pt_regs *), const void *a, const void *b = nullptr)
	{
		struct pt_regs regs = {};

		regs.di = (unsigned long)a;
		regs.si = (unsigned long)b;
		return entry(&regs);
	}
};

TEST_F(TimeSyscalls, SetAndGetTheTimeOfDay)
{
	struct __kernel_old_timeval tv = {1600000000, 123456}, out;
	struct timezone tz = {-60, 0}, tzout;

	ASSERT_EQ(call(__x64_sys_settimeofday, &tv, nullptr), 0);
	ASSERT_EQ(call(__x64_sys_gettimeofday, &out, nullptr), 0);
	EXPECT_EQ(out.tv_sec, 1600000000);
	// The clock may move on between the two calls, so the microseconds can only be bounded from
	// below.
	EXPECT_GE(out.tv_usec, 123456);

	s64 t64 = 0;
	EXPECT_EQ(call(__x64_sys_time, &t64), 1600000000);
	EXPECT_EQ(t64, 1600000000);
	EXPECT_EQ(call(__x64_sys_time, nullptr), 1600000000);

	// A null time with a time zone sets the zone alone.
	ASSERT_EQ(call(__x64_sys_settimeofday, nullptr, &tz), 0);
	ASSERT_EQ(call(__x64_sys_gettimeofday, nullptr, &tzout), 0);
	EXPECT_EQ(tzout.tz_minuteswest, -60);
}

TEST_F(TimeSyscalls, BadValuesAndFaultsChangeNothing)
{
	struct Case {
		long usec;
		int minuteswest;
		bool with_tv, with_tz;
		long want;
	};
	// The zone limit is 15 hours, or 900 minutes, either way and inclusive; microseconds must lie
	// in 0 to 999999.
	static const Case cases[] = {
		{1000000, 0, true, false, -EINVAL},
		{-1, 0, true, false, -EINVAL},
		{0, 900, false, true, 0},
		{0, -900, false, true, 0},
		{0, 901, false, true, -EINVAL},
		{0, -901, false, true, -EINVAL},
	};

	for (const Case &c : cases) {
		struct __kernel_old_timeval tv = {1600000000, c.usec};
		struct timezone tz = {c.minuteswest, 0};

		// A null pointer leaves out the argument a case does not test, so each result belongs to
		// one value only.
		EXPECT_EQ(call(__x64_sys_settimeofday, c.with_tv ? &tv : nullptr, c.with_tz ? &tz : nullptr), c.want)
			<< c.usec << " " << c.minuteswest;
	}

	struct __kernel_old_timeval tv;
	{
		// tv needs no initial value, since any access to it faults while the window is open.
		UserFaultWindow fault(&tv, sizeof(tv));
		EXPECT_EQ(call(__x64_sys_gettimeofday, &tv, nullptr), -EFAULT);
		EXPECT_EQ(call(__x64_sys_settimeofday, &tv, nullptr), -EFAULT);
	}

	/* adjtimex copies the record back even when asked only to read. */
	struct __kernel_timex tx = {};
	// TIME_ERROR is a clock state and not a failed call: the clock is not synchronised.
	EXPECT_EQ(call(__x64_sys_adjtimex, &tx), TIME_ERROR);
	EXPECT_EQ(tx.precision, 1);
	// 500 ppm in units of 1/65536 ppm: 500 * 65536.
	EXPECT_EQ(tx.tolerance, 32768000);
}
