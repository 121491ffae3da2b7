/* Broken-down calendar time of a real-time clock, and the calendar
 * helpers every real-time clock uses. */
#pragma once

#include <korvu/time64.h>
#include <korvu/types.h>

struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;  /* 0-11 */
	int tm_year; /* years since 1900 */
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

extern "C" {
extern const unsigned char rtc_days_in_month[12];
extern const unsigned short rtc_ydays[2][13];

/* Days in month (0-11) of a full year. */
int rtc_month_days(unsigned int month, unsigned int year);
/* Day of the year counted from 0. */
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
int rtc_valid_tm(struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
struct rtc_time rtc_ktime_to_tm(ktime_t kt);
}

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}
