/* Timer files: they hear when the real-time clock is set. */
#pragma once

#include <korvu/types.h>

extern "C" {
void timerfd_clock_was_set(void);
}
