/* Inter-processor interrupt trace events (trace system "ipi"): an
 * interrupt is sent to one CPU, with the sender's address and the function
 * it is sent for. */
#pragma once

#include <korvu/tracepoint.h>

#define IPI_SEND_CPU_PRINT_FMT "cpu=%u callsite=%pS callback=%pS"

DECLARE_TRACE(ipi_send_cpu, TP_PROTO(unsigned int cpu, void *callsite, void *callback),
			TP_ARGS(cpu, callsite, callback));
