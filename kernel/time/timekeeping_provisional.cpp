// Provisional weak stand-ins for the names of timekeeping_provisional.h.
//
// Until the security modules exist, setting the time needs CAP_SYS_TIME
// (what the capability module asks). Until the time data page exists,
// there is nobody to tell.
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

__weak void update_vsyscall(struct timekeeper *tk) {}
__weak void update_vsyscall_tz(void) {}

/* No detector counts a pause of the guest yet, and no user-space clock
 * reads a para-virtual clock. */
__weak void touch_softlockup_watchdog_sync(void) {}
__weak void rcu_cpu_stall_reset(void) {}
__weak bool vclock_was_used(int vclock) { return false; }

} // extern "C"
