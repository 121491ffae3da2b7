/* A BUG or WARN site: the trapping instruction at local label 1, with its
 * entry in the bug table (include/korvu/bug.h). */
#pragma once

#define _BUG_FLAGS(ins, flags) \
	asm volatile("1:\t" ins "\n" __BUG_ENTRY : : __BUG_ENTRY_ARGS(flags))

#define BUG()                              \
	do {                               \
		_BUG_FLAGS("ud2", 0);      \
		__builtin_unreachable();   \
	} while (0)
#define __WARN_FLAGS(flags) _BUG_FLAGS("ud2", BUGFLAG_WARNING | (flags))
