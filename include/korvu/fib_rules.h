/* Policy-routing rules: what a rule lookup carries through the rules. */
#pragma once

#include <korvu/types.h>

struct fib_rule;

/* The state of one lookup through a family's rules. */
struct fib_lookup_arg {
	void *lookup_ptr;
	const void *lookup_data;
	void *result;
	struct fib_rule *rule;
	/* The table a master device's selector chose. */
	u32 table;
	int flags;
};
