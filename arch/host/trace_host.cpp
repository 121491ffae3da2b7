// Tracing on the host: there is no tracing core whose recording a warning
// could stop, and no call site is ever traced, so function tracing keeps
// no freed module init functions and makes no client trampolines. There
// is no "error_log" file either: the last error logged is kept where the
// parsers' tests read it.
#include <arch/trace_host.h>
#include <korvu/errno.h>
#include <korvu/string.h>

extern "C" {

void trace_stop_on_warning(void) {}

struct host_trace_err host_last_trace_err;

void tracing_log_err(struct trace_array *tr, const char *loc, const char *cmd, const char **errs, u8 type, u16 pos)
{
	strscpy(host_last_trace_err.loc, loc, sizeof(host_last_trace_err.loc));
	strscpy(host_last_trace_err.cmd, cmd, sizeof(host_last_trace_err.cmd));
	host_last_trace_err.msg = errs[type];
	host_last_trace_err.type = type;
	host_last_trace_err.pos = pos;
	host_last_trace_err.count++;
}

int ftrace_mod_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char **modname,
			      const unsigned char **modbuildid, char *sym)
{
	return 0;
}

int ftrace_mod_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			   int *exported)
{
	return -ERANGE;
}

} // extern "C"
