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

/* The clocks a trace array chooses from by name; it keeps the index. */
struct trace_clock_choice {
	u64 (*func)(void);
	const char *name;
	bool in_ns; /* counts nanoseconds, so times print as seconds */
};
#define TRACE_CLOCKS_NR 10
extern const struct trace_clock_choice trace_clocks[TRACE_CLOCKS_NR];
}
