/* Until function pid filters and function probes: an instance has no
 * set_ftrace_pid or set_ftrace_notrace_pid file and no pid list to clear,
 * and no function probe is ever attached to one. */
#include <korvu/compiler.h>
#include <korvu/trace.h>

extern "C" {

__weak void ftrace_init_tracefs(struct trace_array *tr, struct dentry *d_tracer) {}

__weak void ftrace_clear_pids(struct trace_array *tr) {}

__weak void clear_ftrace_function_probes(struct trace_array *tr) {}

} // extern "C"
