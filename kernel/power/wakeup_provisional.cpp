// Wake-up events during system sleep transitions.
//
// Provisional: stands in for the wake-up source accounting of power
// management until it is built. No wake-up source exists yet, so no event
// is ever pending and a sleep transition is never aborted by one.
#include <korvu/compiler.h>
#include <korvu/suspend.h>

extern "C" {

__weak bool pm_wakeup_pending(void) { return false; }

} // extern "C"
