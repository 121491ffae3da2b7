// Tracing on the host: there is no tracing core whose recording a warning
// could stop, and no call site is ever traced, so function tracing keeps
// no freed module init functions and makes no client trampolines.
#include <korvu/errno.h>

extern "C" {

void trace_stop_on_warning(void) {}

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
