// Provisional weak stand-in for the name of hrtimer_provisional.h: there
// are no timer files yet, so a clock change has no file to wake.
#include <korvu/compiler.h>

#include "hrtimer_provisional.h"

extern "C" {

__weak void timerfd_clock_was_set(void) {}

} // extern "C"
