/* Cross-CPU call trace events (trace system "csd"): a record is queued on
 * a CPU (csd_queue_cpu, with the caller's address) and its function is
 * entered and left on the receiving CPU (csd_function_entry/_exit). The
 * text formats are fixed here for the tracing core to use. */
#pragma once

#include <korvu/tracepoint.h>

#define CSD_QUEUE_CPU_PRINT_FMT "cpu=%u callsite=%pS func=%ps csd=%p"
#define CSD_FUNCTION_PRINT_FMT "func=%ps, csd=%p"

DECLARE_TRACE(csd_queue_cpu, TP_PROTO(unsigned int cpu, void *callsite, void *func, void *csd),
			TP_ARGS(cpu, callsite, func, csd));
DECLARE_TRACE(csd_function_entry, TP_PROTO(void *func, void *csd), TP_ARGS(func, csd));
DECLARE_TRACE(csd_function_exit, TP_PROTO(void *func, void *csd), TP_ARGS(func, csd));
