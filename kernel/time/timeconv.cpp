// Converting seconds since the epoch into calendar time.
//
// The date comes from Neri and Schneider's Euclidean affine functions on a
// calendar whose year starts on 1 March (so February's leap day ends the
// year), shifted far enough that every 64-bit day count is positive.
#include <korvu/time.h>

static constexpr s64 SECS_PER_DAY = 86400;
static constexpr s64 SECS_PER_HOUR = 3600;
/* Moves day 0 to a multiple of 400 Gregorian years before the epoch. */
static constexpr u64 DAYS_SHIFT = 2305843009213814918ULL;
static constexpr u64 YEARS_SHIFT = 6313183731940000ULL;

extern "C" void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 days = totalsecs / SECS_PER_DAY;
	s64 rem = totalsecs % SECS_PER_DAY;
	u64 udays, century, year;
	u32 day_of_century, year_of_century, day_of_year, month, day, m;
	u64 n, p;
	bool is_leap;
	int wday;

	rem += offset;
	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}
	result->tm_hour = (int)(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	/* 1970-01-01 was a Thursday. */
	wday = (int)((4 + days) % 7);
	if (wday < 0)
		wday += 7;
	result->tm_wday = wday;

	udays = (u64)days + DAYS_SHIFT;
	n = 4 * udays + 3;
	century = n / 146097;
	day_of_century = (u32)((n % 146097) / 4);

	m = 4 * day_of_century + 3;
	p = 2939745ULL * m;
	year_of_century = (u32)(p >> 32);
	day_of_year = (u32)((u32)p / 2939745 / 4);
	year = 100 * century + year_of_century;
	is_leap = year_of_century ? !(year_of_century % 4) : !(century % 4);

	n = 2141ULL * day_of_year + 132377;
	month = (u32)(n >> 16);
	day = (u32)((u16)n / 2141);

	/* January and February belong to the next Gregorian year. */
	if (day_of_year >= 306) {
		year += 1;
		month -= 12;
		day_of_year -= 306;
	} else {
		day_of_year += 59 + is_leap;
	}
	year -= YEARS_SHIFT;

	result->tm_year = (decltype(result->tm_year))((s64)year - 1900);
	result->tm_mon = (int)month;
	result->tm_mday = (int)day + 1;
	result->tm_yday = (int)day_of_year;
}
