/* Until function tracing: instances get no function-tracer state, files
 * or probes, and the function tracers register nothing. */
#include <korvu/compiler.h>
#include <korvu/trace.h>

extern "C" {

__weak void ftrace_init_global_array_ops(struct trace_array *tr) {}
__weak int ftrace_allocate_ftrace_ops(struct trace_array *tr) { return 0; }
__weak void ftrace_free_ftrace_ops(struct trace_array *tr) {}
__weak void ftrace_init_trace_array(struct trace_array *tr) {}
__weak void ftrace_create_function_files(struct trace_array *tr, struct dentry *parent) {}
__weak void ftrace_init_tracefs(struct trace_array *tr, struct dentry *d_tracer) {}
__weak void ftrace_init_tracefs_toplevel(struct trace_array *tr, struct dentry *d_tracer) {}
__weak void ftrace_clear_pids(struct trace_array *tr) {}
__weak void clear_ftrace_function_probes(struct trace_array *tr) {}
__weak void ftrace_destroy_function_files(struct trace_array *tr) {}
__weak int init_function_trace(void) { return 0; }

} // extern "C"
