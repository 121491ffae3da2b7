// The timer trace events on the host: the shared timer code calls their
// tracepoints, whose records and writers live in the image only
// (kernel/time/timer_events.cpp), so the host defines the bare tracepoints.
#include <korvu/hrtimer.h>
#include <korvu/timer.h>
#include <trace/events/timer.h>

// Defines the timer, hrtimer, itimer and tick tracepoints once for the program, so that the calls
// to them link; a call reaches only the probes registered on its tracepoint, and none are
// registered here. Each TP_PROTO must agree with the declaration in the trace header, and TP_ARGS
// repeats its parameter names in the same order.
DEFINE_TRACE(timer_init, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));
DEFINE_TRACE(timer_expire_exit, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));
DEFINE_TRACE(timer_cancel, TP_PROTO(struct timer_list *timer), TP_ARGS(timer));
DEFINE_TRACE(timer_start, TP_PROTO(struct timer_list *timer, unsigned long bucket_expiry), TP_ARGS(timer, bucket_expiry));
DEFINE_TRACE(timer_expire_entry, TP_PROTO(struct timer_list *timer, unsigned long baseclk), TP_ARGS(timer, baseclk));
DEFINE_TRACE(timer_base_idle, TP_PROTO(bool is_idle, unsigned int cpu), TP_ARGS(is_idle, cpu));
// The clock and mode are plain ints here, so an enum hrtimer_mode converts implicitly at the call.
DEFINE_TRACE(hrtimer_init, TP_PROTO(struct hrtimer *hrtimer, int clockid, int mode), TP_ARGS(hrtimer, clockid, mode));
DEFINE_TRACE(hrtimer_start, TP_PROTO(struct hrtimer *hrtimer, int mode, bool was_armed), TP_ARGS(hrtimer, mode, was_armed));
DEFINE_TRACE(hrtimer_expire_entry, TP_PROTO(struct hrtimer *hrtimer, s64 now), TP_ARGS(hrtimer, now));
DEFINE_TRACE(hrtimer_expire_exit, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer));
DEFINE_TRACE(hrtimer_cancel, TP_PROTO(struct hrtimer *hrtimer), TP_ARGS(hrtimer));
// The last four parameters are all longs: swapping two of them in TP_ARGS would still compile, but
// probes would receive seconds as nanoseconds or value as interval.
DEFINE_TRACE(itimer_state,
	     TP_PROTO(int which, u64 expires, long value_sec, long value_nsec, long interval_sec, long interval_nsec),
	     TP_ARGS(which, expires, value_sec, value_nsec, interval_sec, interval_nsec));
DEFINE_TRACE(itimer_expire, TP_PROTO(int which, int pid, u64 now), TP_ARGS(which, pid, now));
DEFINE_TRACE(tick_stop, TP_PROTO(int success, int dependency), TP_ARGS(success, dependency));
