/* A flag value and its name, for printing flag words symbolically. */
#pragma once

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};
