/* Until timerfd: no timer file exists to be told that the clock was set. */
#include <korvu/compiler.h>
#include <korvu/timerfd.h>

extern "C" {

__weak void timerfd_clock_was_set(void) {}

} // extern "C"
