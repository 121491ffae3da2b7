/* Provisional: names that time keeping calls in code not in this tree
 * yet (the scheduler's load average, the TSC clock source, the lockup
 * and RCU stall detectors, the security modules, the CMOS clock). Each is
 * declared under
 * its own name and has a weak stand-in in timekeeping_provisional.cpp, so
 * the real function wins once linked; the owners' headers replace this
 * one. */
#pragma once

#include <korvu/types.h>
/* The user-visible time data has its own header. */
#include <korvu/vdso_datapage.h>

struct timespec64;
struct timezone;
struct timekeeper;

extern "C" {
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
int update_persistent_clock64(struct timespec64 now);
bool tsc_clocksource_watchdog_disabled(void);
}
