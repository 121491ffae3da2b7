/* The trace events of processor idle and frequency, device callbacks, sleep steps, wake-up sources, clocks, power domains and quality-of-service requests: tracepoints, records and printers. */
#include <trace/events/power.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/power.h>
