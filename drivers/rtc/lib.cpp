// Calendar arithmetic for real-time clocks: seconds since 1970 (UTC) to
// broken-down time and back, and the validity of a broken-down date.
//
// Seconds to date uses Euclidean affine functions over a calendar that
// starts on 1 March, so that the leap day is the last day of its year and
// every month length falls out of one linear formula: no loops, no tables,
// and correct for every date a 64-bit count of seconds reaches in 32-bit
// day numbers.
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/ktime.h>
#include <korvu/rtc.h>
#include <korvu/time.h>

extern "C" {

const unsigned char rtc_days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

const unsigned short rtc_ydays[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + day - 1;
}

void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	s64 days = time / 86400;
	s64 secs = time % 86400;
	u32 udays, t, century, day_of_century, year_of_century, year, day_of_year, month, day;
	u64 product;
	bool leap, jan_or_feb;
	int wday;

	if (secs < 0) {
		days--;
		secs += 86400;
	}
	/* 1 January 1970 was a Thursday. */
	wday = (int)((days + 4) % 7);
	tm->tm_wday = wday < 0 ? wday + 7 : wday;

	/* Day 0 of the computational calendar is 1 March of year 0. */
	udays = (u32)days + 719468;
	t = 4 * udays + 3;
	century = t / 146097;
	day_of_century = t % 146097 / 4;

	t = 4 * day_of_century + 3;
	product = 2939745ULL * t;
	year_of_century = upper_32_bits(product);
	day_of_year = lower_32_bits(product) / 2939745 / 4;

	year = 100 * century + year_of_century;
	leap = year_of_century != 0 ? year_of_century % 4 == 0 : century % 4 == 0;

	t = 2141 * day_of_year + 132377;
	month = t >> 16;
	day = (t & 0xffff) / 2141;

	/* January and February close the computational year. */
	jan_or_feb = day_of_year >= 306;
	if (jan_or_feb) {
		year += 1;
		month -= 12;
		day_of_year -= 306;
	} else {
		day_of_year += 31 + 28 + leap;
	}

	tm->tm_year = (int)(year - 1900);
	tm->tm_mon = (int)month;
	tm->tm_mday = (int)day + 1;
	tm->tm_yday = (int)day_of_year + 1;
	tm->tm_hour = (int)(secs / 3600);
	secs -= tm->tm_hour * 3600;
	tm->tm_min = (int)(secs / 60);
	tm->tm_sec = (int)(secs - tm->tm_min * 60);
	tm->tm_isdst = 0;
}

int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > INT_MAX - 1900 || (unsigned int)tm->tm_mon >= 12 ||
	    tm->tm_mday < 1 || tm->tm_mday > rtc_month_days(tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

time64_t rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
			(unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
}

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	return ktime_set(rtc_tm_to_time64(&tm), 0);
}

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct timespec64 ts = ktime_to_timespec64(kt);
	struct rtc_time ret;

	/* A part of a second counts as the whole next one. */
	if (ts.tv_nsec)
		ts.tv_sec++;
	rtc_time64_to_tm(ts.tv_sec, &ret);
	return ret;
}

} // extern "C"
