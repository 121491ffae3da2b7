// Provisional weak stand-ins for the names of timekeeping_provisional.h.
//
// Until the security modules exist, setting the time needs CAP_SYS_TIME
// (what the capability module asks).
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/time64.h>
#include <korvu/timekeeping.h>

#include "timekeeping_provisional.h"

extern "C" {

__weak int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}


/* No detector counts a pause of the guest yet. */
__weak void touch_softlockup_watchdog_sync(void) {}
__weak void rcu_cpu_stall_reset(void) {}
__weak void reset_hung_task_detector(void) {}

} // extern "C"
