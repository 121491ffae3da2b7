/* The lockup detectors' arithmetic, shared by watchdog.cpp and its tests.
 * Time stamps are the running clock in units of 2^30 ns. */
#pragma once

#include <korvu/nmi.h>
#include <korvu/types.h>

/* Timer period for a threshold in seconds: the soft detector gets five
 * chances per threshold to see its job run (4 s at the default 10). */
static inline u64 watchdog_sample_period(int thresh)
{
	return (u64)thresh * 2 * (1000000000ULL / 5);
}

/* The stuck time to report (in stamp units), or 0 for no soft lockup:
 * the period started at period_ts may last twice the threshold. */
static inline unsigned int is_softlockup(unsigned long touch_ts, unsigned long period_ts, unsigned long now,
					 unsigned long enabled, int thresh)
{
	if (!(enabled & WATCHDOG_SOFTLOCKUP_ENABLED) || !thresh)
		return 0;
	if ((long)(now - (period_ts + 2 * (unsigned long)thresh)) <= 0)
		return 0;
	return (unsigned int)(now - touch_ts);
}

/* The hard detector's heartbeat, counted at each run of this CPU's timer. */
void watchdog_hardlockup_kick(void);
