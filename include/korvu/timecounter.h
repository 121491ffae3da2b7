/* A nanosecond time line over a free-running device cycle counter. */
#pragma once

#include <korvu/types.h>

struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

/* The fractional nanoseconds are kept so that many small reads add up to
 * the same time as one long one. */
struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask;
	u64 frac;
};

extern "C" {
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
/* Must be called at least once per half wrap period of the counter. */
u64 timecounter_read(struct timecounter *tc);
/* The time of a cycle stamp taken near the last read, before or after. */
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
}
