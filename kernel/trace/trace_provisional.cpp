/* Until tracing: there is no trace buffer to stop or dump. */
#include <korvu/compiler.h>
#include <korvu/ftrace.h>

extern "C" {

__weak void tracing_off(void) {}

__weak void ftrace_dump(int oops_dump_mode) {}

} // extern "C"
