// The "ftrace_dump_on_oops" text: which instances a crash dumps, and for
// which processors.
#include <korvu/string.h>

#include "trace_internal.h"

char ftrace_dump_on_oops[100] = "0";

extern "C" {

/* Handler of the parameter: str is what follows its name. */
int set_ftrace_dump_on_oops(char *str)
{
	if (!str || !*str) {
		strscpy(ftrace_dump_on_oops, "1", sizeof(ftrace_dump_on_oops));
		return 1;
	}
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

int ftrace_dump_on_oops_enabled(void) { return strcmp(ftrace_dump_on_oops, "0") != 0; }

static bool is_orig_cpu(const char *mode) { return strcmp(mode, "2") == 0 || strcmp(mode, "orig_cpu") == 0; }

void ftrace_dump_parse(const char *text, void (*dump)(const char *name, bool orig_cpu, void *arg), void *arg)
{
	char buf[100];
	strscpy(buf, text, sizeof(buf));
	char *cursor = buf;
	bool first = true;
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
