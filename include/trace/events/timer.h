/* Timer trace events (trace system "timer"): the timer wheel, the
 * high-resolution timers, the interval timers and the tick.
 *
 * Until tracing: each event is an empty hook under its own name; the call sites pass every field the record
 * holds, and the text formats and symbol tables are fixed here for it. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

struct timer_list;
struct hrtimer;

#define TIMER_CLASS_PRINT_FMT "timer=%p"
#define TIMER_START_PRINT_FMT \
	"timer=%p function=%ps expires=%lu [timeout=%ld] bucket_expiry=%lu cpu=%u idx=%u flags=%s"
#define TIMER_EXPIRE_ENTRY_PRINT_FMT "timer=%p function=%ps now=%lu baseclk=%lu"
#define TIMER_BASE_IDLE_PRINT_FMT "is_idle=%d cpu=%d"
#define HRTIMER_INIT_PRINT_FMT "hrtimer=%p clockid=%s mode=%s"
#define HRTIMER_START_PRINT_FMT \
	"hrtimer=%p function=%ps expires=%llu softexpires=%llu mode=%s was_armed=%d"
#define HRTIMER_EXPIRE_ENTRY_PRINT_FMT "hrtimer=%p function=%ps now=%llu"
#define HRTIMER_CLASS_PRINT_FMT "hrtimer=%p"
#define ITIMER_STATE_PRINT_FMT "which=%d expires=%llu it_value=%ld.%06ld it_interval=%ld.%06ld"
#define ITIMER_EXPIRE_PRINT_FMT "which=%d pid=%d now=%llu"
#define TICK_STOP_PRINT_FMT "success=%d dependency=%s"

/* Flag letters of timer_start, joined by '|'. */
#define TIMER_FLAG_NAMES                                                          \
	{0x00040000, "M"}, {0x00080000, "D"}, {0x00100000, "P"}, { 0x00200000, "I" }

#define HRTIMER_CLOCKID_NAMES                                                     \
	{0, "CLOCK_REALTIME"}, {1, "CLOCK_MONOTONIC"}, {7, "CLOCK_BOOTTIME"}, { 11, "CLOCK_TAI" }

#define HRTIMER_MODE_NAMES                                                                  \
	{0, "ABS"}, {1, "REL"}, {2, "ABS|PINNED"}, {3, "REL|PINNED"}, {4, "ABS|SOFT"},      \
		{5, "REL|SOFT"}, {6, "ABS|PINNED|SOFT"}, {7, "REL|PINNED|SOFT"}, {8, "ABS|HARD"}, \
		{9, "REL|HARD"}, {10, "ABS|PINNED|HARD"}, { 11, "REL|PINNED|HARD" }

#define TICK_DEP_NAMES                                                                    \
	{0, "NONE"}, {1, "POSIX_TIMER"}, {2, "PERF_EVENTS"}, {4, "SCHED"}, {8, "CLOCK_UNSTABLE"}, \
		{16, "RCU"}, { 32, "RCU_EXP" }

static __always_inline void trace_timer_init(struct timer_list *timer) {}
static __always_inline void trace_timer_start(struct timer_list *timer, unsigned long bucket_expiry) {}
static __always_inline void trace_timer_expire_entry(struct timer_list *timer, unsigned long baseclk) {}
static __always_inline void trace_timer_expire_exit(struct timer_list *timer) {}
static __always_inline void trace_timer_cancel(struct timer_list *timer) {}
static __always_inline void trace_timer_base_idle(bool is_idle, unsigned int cpu) {}
static __always_inline void trace_hrtimer_init(struct hrtimer *hrtimer, int clockid, int mode) {}
static __always_inline void trace_hrtimer_start(struct hrtimer *hrtimer, int mode, bool was_armed) {}
static __always_inline void trace_hrtimer_expire_entry(struct hrtimer *hrtimer, s64 now) {}
static __always_inline void trace_hrtimer_expire_exit(struct hrtimer *hrtimer) {}
static __always_inline void trace_hrtimer_cancel(struct hrtimer *hrtimer) {}
static __always_inline void trace_itimer_state(int which, u64 expires, long value_sec, long value_nsec,
					       long interval_sec, long interval_nsec)
{
}
static __always_inline void trace_itimer_expire(int which, int pid, u64 now) {}
static __always_inline void trace_tick_stop(int success, int dependency) {}
