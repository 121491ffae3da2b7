/* The collapse machinery's trace events: tracepoints, records and
 * printers. */
#include <trace/events/huge_memory.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/huge_memory.h>
