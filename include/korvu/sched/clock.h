/* The scheduler clock: nanoseconds on this processor's clock, used for
 * time stamps. */
#pragma once

#include <korvu/types.h>

extern "C" {
u64 local_clock(void);
}
