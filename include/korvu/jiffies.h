/* The tick counter. */
#pragma once

#include <korvu/delay.h>
#include <korvu/types.h>

extern "C" {
extern volatile unsigned long jiffies;
}

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
