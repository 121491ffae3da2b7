/* Until function probes: no function probe is ever attached to an
 * instance. */
#include <korvu/compiler.h>
#include <korvu/trace.h>

extern "C" {

__weak void clear_ftrace_function_probes(struct trace_array *tr) {}

} // extern "C"
