/* The trace events of the error detectors' reports: tracepoints, records and printers. */
#include <trace/events/error_report.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/error_report.h>
