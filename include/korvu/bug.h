/* BUG and WARN: fatal and non-fatal reports of broken invariants. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/stdarg.h>

struct pt_regs;

struct warn_args {
	const char *fmt;
	va_list args;
};

#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19

#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

extern "C" {
extern unsigned long tainted_mask;

__printf(1, 2) void __warn_printk(const char *fmt, ...);
/* The cut line alone, for warnings without a message. */
void __warn_cut_here(void);
void __warn(const char *file, int line, void *caller, unsigned int taint, struct pt_regs *regs,
	    struct warn_args *args);
void add_taint(unsigned int flag, int lockdep_ok);
unsigned long get_taint(void);

/* Reports a failed BUG() at file:line and stops the current context. */
__noreturn __cold void __bug_fail(const char *file, int line);
}

#define BUG() __bug_fail(__FILE__, __LINE__)
#define BUG_ON(cond)                \
	do {                        \
		if (unlikely(cond)) \
			BUG();      \
	} while (0)

#define __WARN_FLAGS(taint) \
	__warn(__FILE__, __LINE__, __builtin_return_address(0), taint, nullptr, nullptr)

#define WARN_ON(condition)                          \
	({                                          \
		bool __ret_warn_on = !!(condition); \
		if (unlikely(__ret_warn_on)) {      \
			__warn_cut_here();          \
			__WARN_FLAGS(TAINT_WARN);   \
		}                                   \
		unlikely(__ret_warn_on);            \
	})

#define WARN(condition, fmt...)                     \
	({                                          \
		bool __ret_warn_on = !!(condition); \
		if (unlikely(__ret_warn_on)) {      \
			__warn_printk(fmt);         \
			__WARN_FLAGS(TAINT_WARN);   \
		}                                   \
		unlikely(__ret_warn_on);            \
	})

/* Once-only flags live together so that they can all be re-armed at once. */
#define __ONCE_FLAG static bool __section(".data..once") __warned

#define WARN_ON_ONCE(condition)                             \
	({                                                  \
		__ONCE_FLAG;                                \
		bool __ret_warn_once = !!(condition);       \
		if (unlikely(__ret_warn_once && !__warned)) { \
			__warned = true;                    \
			WARN_ON(1);                         \
		}                                           \
		unlikely(__ret_warn_once);                  \
	})

#define WARN_ONCE(condition, fmt...)                        \
	({                                                  \
		__ONCE_FLAG;                                \
		bool __ret_warn_once = !!(condition);       \
		if (unlikely(__ret_warn_once && !__warned)) { \
			__warned = true;                    \
			WARN(1, fmt);                       \
		}                                           \
		unlikely(__ret_warn_once);                  \
	})
