// What a crash or warning does to the trace: the "ftrace_dump_on_oops"
// text, which instances a crash dumps and for which processors, and
// "traceoff_on_warning".
#include <korvu/compiler.h>
#include <korvu/init.h>
#include <korvu/string.h>
#include <korvu/trace.h>

#include "trace_internal.h"

// Keeps the oops dump setting as text and interprets it late: the handler only stores the string,
// ftrace_dump_on_oops_enabled compares it with "0", and ftrace_dump_parse splits the text it is
// given at commas and calls back for each instance to dump.
char ftrace_dump_on_oops[100] = "0";

extern "C" {

/* Handler of the parameter: str is what follows its name. */
int set_ftrace_dump_on_oops(char *str)
{
	if (!str || !*str) {
		strscpy(ftrace_dump_on_oops, "1", sizeof(ftrace_dump_on_oops));
		return 1;
	}
	// A list straight after the name implies the plain dump as well: ",foo" is stored as "1,foo".
	if (*str == ',') {
		ftrace_dump_on_oops[0] = '1';
		strscpy(ftrace_dump_on_oops + 1, str, sizeof(ftrace_dump_on_oops) - 1);
		return 1;
	}
	if (*str++ == '=') {
		strscpy(ftrace_dump_on_oops, str, sizeof(ftrace_dump_on_oops));
		return 1;
	}
	return 0;
}

int __disable_trace_on_warning;

static int __init stop_trace_on_warning(char *str)
{
	if (str && (strcmp(str, "=0") == 0 || strcmp(str, "=off") == 0))
		return 1;
	__disable_trace_on_warning = true;
	return 1;
}
__setup("traceoff_on_warning", stop_trace_on_warning);

void disable_trace_on_warning(void)
{
	if (__disable_trace_on_warning)
		trace_stop_on_warning();
}

int ftrace_dump_on_oops_enabled(void) { return strcmp(ftrace_dump_on_oops, "0") != 0; }

static bool is_orig_cpu(const char *mode) { return strcmp(mode, "2") == 0 || strcmp(mode, "orig_cpu") == 0; }

void ftrace_dump_parse(const char *text, void (*dump)(const char *name, bool orig_cpu, void *arg), void *arg)
{
	char buf[100];
	strscpy(buf, text, sizeof(buf));
	char *cursor = buf;
	bool first = true;
	// Only the first token may be a bare mode. "2,foo=orig_cpu,bar" calls dump with (null, true),
	// ("foo", true) and ("bar", false); a first token that is no mode is taken as an instance
	// name.
	for (char *token; (token = strsep(&cursor, ","));) {
		if (first) {
			first = false;
			if (strcmp(token, "0") == 0)
				continue;
			if (strcmp(token, "1") == 0) {
				dump(nullptr, false, arg);
				continue;
			}
			if (is_orig_cpu(token)) {
				dump(nullptr, true, arg);
				continue;
			}
		}
		if (!*token)
			continue;
		char *mode = strchr(token, '=');
		if (mode)
			*mode++ = '\0';
		dump(token, mode && is_orig_cpu(mode), arg);
	}
}

} // extern "C"
