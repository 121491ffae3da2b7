/* Calendar time. */
#pragma once

#include <korvu/types.h>

typedef s64 time64_t;

#ifdef __KORVU_HOST__
/* The host test programs see the C library's struct tm in the same units
 * (through the C++ library): the kernel takes that one, whose fields begin
 * as below (tm_year an int there). */
#include <time.h>
#else
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   /* 0-11 */
	long tm_year; /* years since 1900 */
	int tm_wday;  /* 0 is Sunday */
	int tm_yday;  /* 0-365 */
};
#endif

extern "C" {
/* Seconds since 1970-01-01 00:00 UTC, plus offset seconds, as calendar
 * time (proleptic Gregorian, negative times allowed). */
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
}
