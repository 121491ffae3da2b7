/* The trace events of runtime power management of devices: tracepoints, records and printers. */
#include <trace/events/rpm.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/rpm.h>
