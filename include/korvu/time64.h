/* Seconds-and-nanoseconds time values and the unit constants. */
#pragma once

#include <korvu/types.h>

/* Defines time as whole seconds plus nanoseconds, with helpers to compare, add, subtract, validate
   and flatten such values. Addition and subtraction pass raw field results to
   set_normalized_timespec64. Comparison, validation and conversion work inline on the fields, the
   last two bounded by the limits derived from KTIME_MAX. */
typedef s64 time64_t;
typedef unsigned long long timeu64_t;

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000LL

#define TIME64_MAX ((s64)~((u64)1 << 63))
#define TIME64_MIN (-TIME64_MAX - 1)
#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_MIN (-KTIME_MAX - 1)
/* Division truncates toward zero, giving 9223372036 here and -9223372036 below. */
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define KTIME_SEC_MIN (KTIME_MIN / NSEC_PER_SEC)
/* Wall-clock seconds that may be set lie below the largest ktime_t in
 * seconds less 30 years of uptime. */
#define TIME_UPTIME_SEC_MAX (30LL * 365 * 24 * 3600)
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX - TIME_UPTIME_SEC_MAX)

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

extern "C" {
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timespec64 timespec64_add_safe(const struct timespec64 lhs, const struct timespec64 rhs);
}

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* Negative when a is earlier than b, 0 when equal, positive when later. */
static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b)
{
	/* Nanoseconds count only when the seconds tie, so both values must be normalized: {1,
	   1500000000} would sort before {2, 0}. */
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec;
}

static inline struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;

	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
	return r;
}

static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;

	/* The nanosecond difference may be negative: {2, 100000000} less {1, 600000000} passes 1 and
	   -500000000. */
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
	return r;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
	/* The cast turns a negative tv_nsec into a huge value, so one comparison enforces both ends of
	   0..999999999. */
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < NSEC_PER_SEC;
}

static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	/* Uses the same bound as timespec64_to_ns, so a value accepted here converts without
	   saturating. */
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

/* Valid for setting the wall clock. */
static inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}

/* Nanoseconds, saturating at the largest ktime_t. */
static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	/* Tested before multiplying, which could otherwise overflow s64. */
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	if (ts->tv_sec <= KTIME_SEC_MIN)
		return KTIME_MIN;
	/* A negative time keeps a positive tv_nsec: {-2, 500000000} gives -1500000000. */
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
