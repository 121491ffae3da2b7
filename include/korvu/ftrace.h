/* The tracer, as crash and stall reports ask of it: stop tracing, dump
 * the trace buffer. */
#pragma once

#include <korvu/types.h>

/* What ftrace_dump dumps. */
#define DUMP_NONE 0
#define DUMP_ALL 1
#define DUMP_ORIG 2

extern "C" {
void tracing_off(void);
void ftrace_dump(int oops_dump_mode);
}
