/* Panic, taints and oops bracketing. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>

struct pt_regs;
struct atomic_notifier_head;

/* Taint flags: events that make the kernel less trustworthy; set for the
 * rest of its life. */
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
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

/* Whether lock debugging stays trustworthy after a taint. */
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

/* What "panic_print" asks panic to show. */
#define PANIC_PRINT_TASK_INFO 0x00000001
#define PANIC_PRINT_MEM_INFO 0x00000002
#define PANIC_PRINT_TIMER_INFO 0x00000004
#define PANIC_PRINT_FTRACE_INFO 0x00000010
#define PANIC_PRINT_ALL_PRINTK_MSG 0x00000020
#define PANIC_PRINT_ALL_CPU_BT 0x00000040
#define PANIC_PRINT_BLOCKED_TASKS 0x00000080

struct taint_flag {
	char c_true;  /* shown when set */
	char c_false; /* shown when clear */
	bool module;  /* also recorded per module */
	const char *desc;
};

extern "C" {
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];
extern unsigned long tainted_mask;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;

extern atomic_t panic_cpu;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern atomic_t warn_count;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern unsigned long panic_print;
extern int sysctl_oops_all_cpu_backtrace;
extern bool panic_triggering_all_cpu_backtrace;
extern long (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;
/* Non-zero while an oops is being reported (consoles break their locks). */
extern int oops_in_progress;

__noreturn __printf(1, 2) __cold void panic(const char *fmt, ...);
void nmi_panic(struct pt_regs *regs, const char *msg);
bool panic_try_start(void);
void panic_reset(void);
bool panic_in_progress(void);
bool panic_on_this_cpu(void);
bool panic_on_other_cpu(void);
__noreturn void panic_smp_self_stop(void);

void add_taint(unsigned int flag, int lockdep_ok);
bool test_taint(unsigned int flag);
unsigned long get_taint(void);
const char *print_tainted(void);
const char *print_tainted_verbose(void);

void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);
void print_oops_end_marker(void);
/* Re-arms every once-only warning (the "clear_warn_once" file's setter). */
int clear_warn_once_set(void *data, u64 val);
/* Creates the debugfs file "clear_warn_once". */
int register_warn_debugfs(void);
/* Panics when warnings are to be fatal ("panic_on_warn", "warn_limit"). */
void check_panic_on_warn(const char *origin);
/* Handlers of "oops=" and "panic_on_taint=". */
int oops_setup(char *s);
int panic_on_taint_setup(char *s);

/* Lets console drivers break their locks while an oops is printed. */
void bust_spinlocks(int yes);
/* Lock debugging: 1 while its reports can be trusted. */
extern int debug_locks;
int debug_locks_off(void);
/* Busy-waits ms milliseconds by the calibrated delay, touching the
 * watchdogs: for the panic and oops paths, which cannot sleep. */
void panic_delay_ms(unsigned int ms);
}

/* Where the compiler's stack-protector check lands: a panic. */
extern "C" {
__noreturn void __stack_chk_fail(void);
}
