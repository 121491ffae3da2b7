/* The timer migration trace events: tracepoints, records and printers. */
#include <korvu/tmigr.h>
#include <trace/events/timer_migration.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/timer_migration.h>
