/* ktime_t: signed 64-bit nanoseconds, and its small arithmetic. */
#pragma once

#include <korvu/jiffies.h>
#include <korvu/time64.h>
#include <korvu/types.h>

/* Converts between signed 64-bit nanosecond times and seconds, milliseconds, microseconds and
   timespec64, and adds, subtracts and orders them. The values are plain integers, so there is no
   shared state and no order of calls. The conversion from seconds clamps at the top, while sums
   wrap and conversions to coarser units drop the remainder. */
static inline ktime_t ktime_set(const s64 secs, const unsigned long nsecs)
{
	/* Tested before the multiplication, which could otherwise overflow for a large secs. Negative
	   seconds take the product path. */
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

/* Plain sums wrap as unsigned values do; saturating forms belong to the
 * high-resolution timers. */
static inline ktime_t ktime_add(ktime_t a, ktime_t b) { return (ktime_t)((u64)a + (u64)b); }
static inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return (ktime_t)((u64)a - (u64)b); }
static inline ktime_t ktime_add_ns(ktime_t a, u64 ns) { return (ktime_t)((u64)a + ns); }
static inline ktime_t ktime_sub_ns(ktime_t a, u64 ns) { return (ktime_t)((u64)a - ns); }
static inline ktime_t ktime_add_us(ktime_t a, u64 us) { return ktime_add_ns(a, us * NSEC_PER_USEC); }
static inline ktime_t ktime_add_ms(ktime_t a, u64 ms) { return ktime_add_ns(a, ms * NSEC_PER_MSEC); }

static inline s64 ktime_to_ns(const ktime_t kt) { return kt; }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }
static inline ktime_t us_to_ktime(u64 us) { return (ktime_t)(us * NSEC_PER_USEC); }
static inline s64 ktime_to_us(const ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(const ktime_t kt) { return kt / NSEC_PER_MSEC; }
static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier)
{
	/* Subtracts in nanoseconds and divides once: from 1900 to 2100 gives 0 us, where converting
	   each end first would give 1. */
	return ktime_to_us(ktime_sub(later, earlier));
}
static inline s64 ktime_ms_delta(const ktime_t later, const ktime_t earlier)
{
	return ktime_to_ms(ktime_sub(later, earlier));
}

/* Compares directly, since the sign of a difference could be wrong after wrapping; equal times
   give 0. */
static inline int ktime_compare(const ktime_t a, const ktime_t b) { return a < b ? -1 : a > b; }
static inline bool ktime_after(const ktime_t a, const ktime_t b) { return a > b; }
static inline bool ktime_before(const ktime_t a, const ktime_t b) { return a < b; }

static inline ktime_t timespec64_to_ktime(struct timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline struct timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
