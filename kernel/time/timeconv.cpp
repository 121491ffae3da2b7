// Converting seconds since the epoch into calendar time.
#include <korvu/time.h>

static constexpr s64 SECS_PER_DAY = 86400;

static s64 floor_div(s64 a, s64 b) { return a / b - (a % b != 0 && ((a < 0) != (b < 0))); }

static bool is_leap(s64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

extern "C" void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	s64 secs = totalsecs + offset;
	s64 days = floor_div(secs, SECS_PER_DAY);
	s64 rem = secs - days * SECS_PER_DAY;
	s64 era, doe, yoe, doy, mp, y, m, d;

	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	/* 1970-01-01 was a Thursday. */
	result->tm_wday = (int)(((days % 7) + 11) % 7);

	/* Days to civil date over 400-year eras of 146,097 days, counting
	 * years from March so that the leap day ends the year. */
	days += 719468;
	era = floor_div(days, 146097);
	doe = days - era * 146097;
	yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	y = yoe + era * 400;
	doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	mp = (5 * doy + 2) / 153;
	d = doy - (153 * mp + 2) / 5 + 1;
	m = mp < 10 ? mp + 3 : mp - 9;
	if (m <= 2)
		y++;

	result->tm_year = (long)(y - 1900);
	result->tm_mon = (int)(m - 1);
	result->tm_mday = (int)d;

	/* Day of the year from January 1. */
	{
		static const int cum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
		int yday = cum[m - 1] + (int)d - 1;

		if (m > 2 && is_leap(y))
			yday++;
		result->tm_yday = yday;
	}
}
