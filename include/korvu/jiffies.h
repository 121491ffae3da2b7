/* The tick counter: 250 ticks per second, and the conversions between
 * ticks and the other units of time. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

#define HZ 250

extern "C" {
/* Advanced by the CPU that does time keeping, under jiffies_lock. */
extern u64 jiffies_64;
/* The same counter in a word: jiffies_64 under another name. */
extern volatile unsigned long jiffies;
}

static inline u64 get_jiffies_64(void) { return READ_ONCE(jiffies_64); }

/* Comparisons that survive the counter wrapping around. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)

/* User clock ticks per second (times(), /proc). */
#define USER_HZ 100

/* The largest offset from now that a time-out in ticks may have: half the
 * largest long, so that comparisons across the wrap still work. */
#define JIFFY_OFFSET_MAX ((long)((~0UL >> 1) >> 1) - 1)
#define MAX_JIFFY_OFFSET JIFFY_OFFSET_MAX

/* The C library's type on the host is the same long. */
typedef long clock_t;

struct timespec64;
struct __kernel_old_timeval;

extern "C" {
unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
u64 jiffies64_to_msecs(u64 j);
u64 jiffies64_to_nsecs(u64 j);
unsigned long __msecs_to_jiffies(const unsigned int m);
unsigned long __usecs_to_jiffies(const unsigned int u);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
clock_t jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
void jiffies_to_timespec64(const unsigned long jiffies_value, struct timespec64 *value);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);

/* The jiffies clock source, which time keeping starts on. */
struct clocksource *clocksource_default_clock(void);
int register_refined_jiffies(long cycles_per_second);
}

/* Time-outs round up, so that a wait is never shorter than asked; the
 * constant cases fold at build time. */
static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	if (__builtin_constant_p(m)) {
		if ((int)m < 0)
			return JIFFY_OFFSET_MAX;
		return (m + (1000 / HZ) - 1) / (1000 / HZ);
	}
	return __msecs_to_jiffies(m);
}

static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	if (__builtin_constant_p(u)) {
		if (u > 4294959296U)
			return JIFFY_OFFSET_MAX;
		return (u + (1000000 / HZ) - 1) / (1000000 / HZ);
	}
	return __usecs_to_jiffies(u);
}
