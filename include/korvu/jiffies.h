/* The tick counter: 250 ticks per second.
 *
 * Provisional: the counter exists but nothing advances it until the tick
 * and time keeping run; code that measures intervals in ticks is written
 * against it already. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

#define HZ 250

extern "C" {
extern u64 jiffies_64;
}

#define jiffies ((unsigned long)READ_ONCE(jiffies_64))

static inline u64 get_jiffies_64(void) { return READ_ONCE(jiffies_64); }

/* Comparisons that survive the counter wrapping around. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
