/* A BUG or WARN site in host programs, which cannot trap: the code jumps
 * over the ud2, whose table entry is laid down as in the image, and hands
 * its address to report_bug itself; a BUG then panics
 * (arch/host/host_platform.cpp). */
#pragma once

#include <korvu/compiler.h>

extern "C" __noreturn __cold void __bug_die_host(void);

#define __BUG_SITE(flags)                                                         \
	({                                                                        \
		unsigned long __bug_addr;                                         \
		asm volatile("jmp 3f\n"                                           \
			     "1:\tud2\n" __BUG_ENTRY "3:\tlea 1b(%%rip), %[bug_addr]" \
			     : [bug_addr] "=r"(__bug_addr)                        \
			     : __BUG_ENTRY_ARGS(flags));                          \
		report_bug(__bug_addr, nullptr);                                  \
	})
#define BUG()                          \
	do {                           \
		__BUG_SITE(0);         \
		__bug_die_host();      \
	} while (0)
#define __WARN_FLAGS(flags) ((void)__BUG_SITE(BUGFLAG_WARNING | (flags)))
