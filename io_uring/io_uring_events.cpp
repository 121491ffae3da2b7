/* The ring's trace events: tracepoints, records and printers. */
#include "io_uring.h"
#include <trace/events/io_uring.h>
#include <korvu/trace_event_emit.h>
#include <trace/events/io_uring.h>
