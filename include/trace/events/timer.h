/* Timer trace events (trace system "timer"): the timer wheel, the
 * high-resolution timers, the interval timers and the tick. Defined in
 * kernel/time/timer_events.cpp; the host defines the bare tracepoints. */
#ifndef TRACE_EVENTS_TIMER_TABLES_H
#define TRACE_EVENTS_TIMER_TABLES_H

#include <korvu/compiler.h>
#include <korvu/types.h>

/* Describes each timer event as a field list, a fill step and a print step, which the macros of
   trace_event_define.h expand. The name tables and format strings have their own guard and are
   seen once per source file, while the event part opens again whenever TRACE_EVENT_EMIT is
   defined, so the same text can serve for declaring and for defining. When an event fires,
   TP_ASSIGN copies its arguments into __entry; TP_PRINT then works from REC alone. Whatever the
   text needs must therefore be stored at firing time, as timer_start does with jiffies. */
struct timer_list;
/* The pointer needs no more than this, but the source that emits the events needs the full struct,
   because hrtimer_start reads the function and both expiry times through it. */
struct hrtimer;

/* This and the format strings below repeat the text given to TP_PRINT in the matching events, so a
   change to one has to be made to the other. */
#define TIMER_CLASS_PRINT_FMT "timer=%p"
/* timeout is expires minus the stored jiffies, cast to long so that a timer already due shows a
   negative number: expires 1000 queued at 1010 gives -10. cpu, idx and the letters all come from
   the one flags word. For 0x01480003 the low 18 bits give cpu 3, the shift by 22 gives idx 5, and
   the remaining bit 0x00080000 gives the letter D. */
#define TIMER_START_PRINT_FMT \
	"timer=%p function=%ps expires=%lu [timeout=%ld] bucket_expiry=%lu cpu=%u idx=%u flags=%s"
/* now is jiffies read as the event fires and baseclk is the value the caller passed, so the two
   can differ: now=1005 with baseclk=1003 is a gap of 2 jiffies. */
#define TIMER_EXPIRE_ENTRY_PRINT_FMT "timer=%p function=%ps now=%lu baseclk=%lu"
#define TIMER_BASE_IDLE_PRINT_FMT "is_idle=%d cpu=%d"
/* The record keeps clockid and mode as numbers; their names are looked up in the two tables below
   only when the text is made. */
#define HRTIMER_INIT_PRINT_FMT "hrtimer=%p clockid=%s mode=%s"
/* Both expiry times are stored signed and cast to unsigned long long for %llu, so a negative time
   would print as a very large number. */
#define HRTIMER_START_PRINT_FMT \
	"hrtimer=%p function=%ps expires=%llu softexpires=%llu mode=%s was_armed=%d"
#define HRTIMER_EXPIRE_ENTRY_PRINT_FMT "hrtimer=%p function=%ps now=%llu"
#define HRTIMER_CLASS_PRINT_FMT "hrtimer=%p"
/* The record holds nanoseconds, but the text shows microseconds: the value is divided by 1000 and
   padded to six digits. 2 s and 1500000 ns print as 2.001500. The division drops the rest, so 0 s
   and 999 ns print as 0.000000 although the stored value is not zero. */
#define ITIMER_STATE_PRINT_FMT "which=%d expires=%llu it_value=%ld.%06ld it_interval=%ld.%06ld"
#define ITIMER_EXPIRE_PRINT_FMT "which=%d pid=%d now=%llu"
#define TICK_STOP_PRINT_FMT "success=%d dependency=%s"

/* Flag letters of timer_start, joined by '|'. */
#define TIMER_FLAG_NAMES                                                          \
	{0x00040000, "M"}, {0x00080000, "D"}, {0x00100000, "P"}, { 0x00200000, "I" }

/* Pairs of value and name for __print_symbolic. The list is pasted in as the tail of its argument
   list, so it must not end with a comma. */
#define HRTIMER_CLOCKID_NAMES                                                     \
	{0, "CLOCK_REALTIME"}, {1, "CLOCK_MONOTONIC"}, {7, "CLOCK_BOOTTIME"}, { 11, "CLOCK_TAI" }

/* The modes are sums of bits: 1 is REL (clear means ABS), 2 PINNED, 4 SOFT and 8 HARD. Each sum
   has its own entry because the table pairs whole values with names: 7 is 1 + 2 + 4, so
   REL|PINNED|SOFT. SOFT together with HARD, 12 and above, has no entry. */
#define HRTIMER_MODE_NAMES                                                                  \
	{0, "ABS"}, {1, "REL"}, {2, "ABS|PINNED"}, {3, "REL|PINNED"}, {4, "ABS|SOFT"},      \
		{5, "REL|SOFT"}, {6, "ABS|PINNED|SOFT"}, {7, "REL|PINNED|SOFT"}, {8, "ABS|HARD"}, \
		{9, "REL|HARD"}, {10, "ABS|PINNED|HARD"}, { 11, "REL|PINNED|HARD" }

/* Apart from 0, each value is a single bit, so tick_stop should be given one dependency and not a
   mask of several: 5, which is 1 and 4 together, has no name here. */
#define TICK_DEP_NAMES                                                                    \
	{0, "NONE"}, {1, "POSIX_TIMER"}, {2, "PERF_EVENTS"}, {4, "SCHED"}, {8, "CLOCK_UNSTABLE"}, \
		{16, "RCU"}, { 32, "RCU_EXP" }

extern "C" {
/* A timer's flags as letters joined by '|': migrating, deferrable,
 * pinned and interrupt-safe. */
const char *timer_flag_letters(unsigned int flags);
}
#endif

#if !defined(TRACE_EVENTS_TIMER_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_TIMER_H

#include <korvu/trace_event_define.h>

/* The three parameters are macros supplied by the event macros; every field list takes all three,
   even when it uses just F, which gives a member's type and name. The timer is kept as void *
   because the record holds its address only as an identity to print. */
#define TIMER_CLASS_FIELDS(F, A, S) F(void *, timer)

/* timer_init, timer_expire_exit and timer_cancel share this layout, fill step and text, and their
   prototypes must match the one given here. The fill step copies the pointer and reads nothing
   through it, so timer_expire_exit can still be recorded when the timer's function has freed the
   timer. */
TRACE_EVENT_CLASS("timer", timer_class, TP_PROTO(struct timer_list *timer), TP_ARGS(timer), TIMER_CLASS_FIELDS,
		  TP_ASSIGN(__entry->timer = timer;), TP_PRINT("timer=%p", REC->timer))
TRACE_EVENT_INSTANCE(timer_class, timer_init, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
TRACE_EVENT_INSTANCE(timer_class, timer_expire_exit, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))
TRACE_EVENT_INSTANCE(timer_class, timer_cancel, TP_PROTO(struct timer_list *timer), TP_ARGS(timer))

/* now: jiffies when the timer was queued; flags: its CPU, bucket index
 * and flag bits. */
#define TIMER_START_FIELDS(F, A, S)     \
	F(void *, timer)                \
	F(void *, function)             \
	F(unsigned long, expires)       \
	F(unsigned long, bucket_expiry) \
	F(unsigned long, now)           \
	F(unsigned int, flags)

TRACE_EVENT_SINGLE("timer", timer_start, TP_PROTO(struct timer_list *timer, unsigned long bucket_expiry),
		   TP_ARGS(timer, bucket_expiry), TIMER_START_FIELDS,
		   TP_ASSIGN(__entry->timer = timer; __entry->function = (void *)timer->function;
			     __entry->expires = timer->expires; __entry->bucket_expiry = bucket_expiry;
			     __entry->now = jiffies; __entry->flags = timer->flags;),
		   TP_PRINT("timer=%p function=%ps expires=%lu [timeout=%ld] bucket_expiry=%lu cpu=%u idx=%u flags=%s",
			    REC->timer, REC->function, REC->expires, (long)(REC->expires - REC->now),
			    REC->bucket_expiry, REC->flags & 0x3FFFFu, REC->flags >> 22, timer_flag_letters(REC->flags)))

#define TIMER_EXPIRE_ENTRY_FIELDS(F, A, S) \
	F(void *, timer)                   \
	F(unsigned long, now)              \
	F(void *, function)                \
	F(unsigned long, baseclk)

TRACE_EVENT_SINGLE("timer", timer_expire_entry, TP_PROTO(struct timer_list *timer, unsigned long baseclk),
		   TP_ARGS(timer, baseclk), TIMER_EXPIRE_ENTRY_FIELDS,
		   TP_ASSIGN(__entry->timer = timer; __entry->now = jiffies; __entry->function = (void *)timer->function;
			     __entry->baseclk = baseclk;),
		   TP_PRINT("timer=%p function=%ps now=%lu baseclk=%lu", REC->timer, REC->function, REC->now,
			    REC->baseclk))

#define TIMER_BASE_IDLE_FIELDS(F, A, S) \
	F(bool, is_idle)                \
	F(unsigned int, cpu)

TRACE_EVENT_SINGLE("timer", timer_base_idle, TP_PROTO(bool is_idle, unsigned int cpu), TP_ARGS(is_idle, cpu),
		   TIMER_BASE_IDLE_FIELDS, TP_ASSIGN(__entry->is_idle = is_idle; __entry->cpu = cpu;),
		   TP_PRINT("is_idle=%d cpu=%d", (int)REC->is_idle, (int)REC->cpu))

#define HRTIMER_INIT_FIELDS(F, A, S) \
	F(void *, hrtimer)           \
	F(int, clockid)              \
	F(int, mode)

TRACE_EVENT_SINGLE("timer", hrtimer_init, TP_PROTO(struct hrtimer *hrtimer, int clockid, int mode),
		   TP_ARGS(hrtimer, clockid, mode), HRTIMER_INIT_FIELDS,
		   TP_ASSIGN(__entry->hrtimer = hrtimer; __entry->clockid = clockid; __entry->mode = mode;),
		   TP_PRINT("hrtimer=%p clockid=%s mode=%s", REC->hrtimer,
			    __print_symbolic(REC->clockid, HRTIMER_CLOCKID_NAMES),
			    __print_symbolic(REC->mode, HRTIMER_MODE_NAMES)))

#define HRTIMER_START_FIELDS(F, A, S) \
	F(void *, hrtimer)            \
	F(void *, function)           \
	F(s64, expires)               \
	F(s64, softexpires)           \
	F(int, mode)                  \
	F(bool, was_armed)

TRACE_EVENT_SINGLE("timer", hrtimer_start, TP_PROTO(struct hrtimer *hrtimer, int mode, bool was_armed),
		   TP_ARGS(hrtimer, mode, was_armed), HRTIMER_START_FIELDS,
		   TP_ASSIGN(__entry->hrtimer = hrtimer; __entry->function = (void *)hrtimer->function;
			     __entry->expires = hrtimer_get_expires(hrtimer);
			     __entry->softexpires = hrtimer_get_softexpires(hrtimer); __entry->mode = mode;
			     __entry->was_armed = was_armed;),
		   TP_PRINT("hrtimer=%p function=%ps expires=%llu softexpires=%llu mode=%s was_armed=%d", REC->hrtimer,
			    REC->function, (unsigned long long)REC->expires, (unsigned long long)REC->softexpires,
			    __print_symbolic(REC->mode, HRTIMER_MODE_NAMES), (int)REC->was_armed))

#define HRTIMER_EXPIRE_ENTRY_FIELDS(F, A, S) \
	F(void *, hrtimer)                   \
	F(s64, now)                          \
	F(void *, function)

TRACE_EVENT_SINGLE("timer", hrtimer_expire_entry, TP_PROTO(struct hrtimer *hrtimer, s64 now), TP_ARGS(hrtimer, now),
		   HRTIMER_EXPIRE_ENTRY_FIELDS,
		   TP_ASSIGN(__entry->hrtimer = hrtimer; __entry->now = now;
			     __entry->function = (void *)hrtimer->function;),
		   TP_PRINT("hrtimer=%p function=%ps now=%llu", REC->hrtimer, REC->function,
			    (unsigned long long)REC->now))

#define HRTIMER_CLASS_FIELDS(F, A, S) F(void *, hrtimer)

TRACE_EVENT_CLASS("timer", hrtimer_class, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer), HRTIMER_CLASS_FIELDS,
		  TP_ASSIGN(__entry->hrtimer = hrtimer;), TP_PRINT("hrtimer=%p", REC->hrtimer))
TRACE_EVENT_INSTANCE(hrtimer_class, hrtimer_expire_exit, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))
TRACE_EVENT_INSTANCE(hrtimer_class, hrtimer_cancel, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer))

#define ITIMER_STATE_FIELDS(F, A, S) \
	F(int, which)                \
	F(u64, expires)              \
	F(long, value_sec)           \
	F(long, value_nsec)          \
	F(long, interval_sec)        \
	F(long, interval_nsec)

TRACE_EVENT_SINGLE("timer", itimer_state,
		   TP_PROTO(int which, u64 expires, long value_sec, long value_nsec, long interval_sec,
			    long interval_nsec),
		   TP_ARGS(which, expires, value_sec, value_nsec, interval_sec, interval_nsec), ITIMER_STATE_FIELDS,
		   TP_ASSIGN(__entry->which = which; __entry->expires = expires; __entry->value_sec = value_sec;
			     __entry->value_nsec = value_nsec; __entry->interval_sec = interval_sec;
			     __entry->interval_nsec = interval_nsec;),
		   TP_PRINT("which=%d expires=%llu it_value=%ld.%06ld it_interval=%ld.%06ld", REC->which,
			    (unsigned long long)REC->expires, REC->value_sec, REC->value_nsec / 1000,
			    REC->interval_sec, REC->interval_nsec / 1000))

#define ITIMER_EXPIRE_FIELDS(F, A, S) \
	F(int, which)                 \
	F(int, pid)                   \
	F(u64, now)

TRACE_EVENT_SINGLE("timer", itimer_expire, TP_PROTO(int which, int pid, u64 now), TP_ARGS(which, pid, now),
		   ITIMER_EXPIRE_FIELDS, TP_ASSIGN(__entry->which = which; __entry->pid = pid; __entry->now = now;),
		   TP_PRINT("which=%d pid=%d now=%llu", REC->which, REC->pid, (unsigned long long)REC->now))

/* dependency: the tick-dependency bit that kept the tick, 0 for none. */
#define TICK_STOP_FIELDS(F, A, S) \
	F(int, success)           \
	F(int, dependency)

TRACE_EVENT_SINGLE("timer", tick_stop, TP_PROTO(int success, int dependency), TP_ARGS(success, dependency),
		   TICK_STOP_FIELDS, TP_ASSIGN(__entry->success = success; __entry->dependency = dependency;),
		   TP_PRINT("success=%d dependency=%s", REC->success, __print_symbolic(REC->dependency, TICK_DEP_NAMES)))

#endif
