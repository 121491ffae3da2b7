/* Names of the memory-management flag words, for "%pGp", "%pGv" and
 * "%pGg"; each table ends with an entry whose name is NULL. */
#pragma once

#include <korvu/tracepoint-defs.h>

extern "C" {
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags vmaflag_names[];
extern const struct trace_print_flags gfpflag_names[];
}
