/* The interrupt trace events: tracepoints, records and printers. */
#include <korvu/interrupt.h>
#include <trace/events/irq.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/irq.h>
