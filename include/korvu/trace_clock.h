/* The clocks a trace buffer can stamp its events with. All take no
 * argument, may run in any context (NMIs included) and are not traced. */
#pragma once

#include <korvu/types.h>

extern "C" {
/* This CPU's scheduler clock: fast, not synchronised between CPUs. */
u64 trace_clock_local(void);
/* The clock perf events use. */
u64 trace_clock(void);
/* Clock ticks since boot. */
u64 trace_clock_jiffies(void);
/* Never goes backwards across CPUs. */
u64 trace_clock_global(void);
/* 1, 2, 3 ... across all CPUs: an order, no time. */
u64 trace_clock_counter(void);
/* The processor's time-stamp counter. */
u64 trace_clock_x86_tsc(void);
}
