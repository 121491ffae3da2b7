/* The address-space lock's trace events: tracepoints, records and
 * printers. */
#include <trace/events/mmap_lock.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/mmap_lock.h>
