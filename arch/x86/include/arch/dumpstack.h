/* Stack dumps and oops reports: what the trap handlers and the reports of
 * warnings and panics call. The oops bracketing, die and the register and
 * stack printers are declared with the trap handlers (<arch/traps.h>). */
#pragma once

#include <arch/ptrace.h>
#include <arch/stacktrace.h>
#include <arch/traps.h>

struct task_struct;

/* How much of a register frame __show_regs prints. */
enum show_regs_mode {
	SHOW_REGS_SHORT, /* the general registers */
	SHOW_REGS_USER,	 /* and the user segment bases */
	SHOW_REGS_ALL,	 /* and segments, control and debug registers */
};

extern "C" {
void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, bool partial, const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void __show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			  const char *log_lvl);
}
