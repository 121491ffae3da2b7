/* The scheduler's trace events: tracepoints, records and printers. */
#include <korvu/sched.h>
#include <trace/events/sched.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/sched.h>
