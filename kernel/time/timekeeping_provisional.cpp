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


} // extern "C"
