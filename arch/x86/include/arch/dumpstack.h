/* Stack dumps and oops reports: what the trap handlers and the reports of
 * warnings and panics call. */
#pragma once

#include <arch/ptrace.h>
#include <arch/stacktrace.h>

struct task_struct;

/* How much of a register frame __show_regs prints. */
enum show_regs_mode {
	SHOW_REGS_SHORT, /* the general registers */
	SHOW_REGS_USER,	 /* and the user segment bases */
	SHOW_REGS_ALL,	 /* and segments, control and debug registers */
};

extern "C" {
void __show_regs(struct pt_regs *regs, int mode, const char *log_lvl);
void show_regs(struct pt_regs *regs);
void show_ip(struct pt_regs *regs, const char *loglvl);
void show_iret_regs(struct pt_regs *regs, const char *log_lvl);
void show_opcodes(struct pt_regs *regs, const char *loglvl);
void show_regs_if_on_stack(struct stack_info *info, struct pt_regs *regs, bool partial, const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl);
void show_stack_regs(struct pt_regs *regs);
void __show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			  const char *log_lvl);

/* Copies kernel code bytes for the "Code:" line; false when they cannot be
 * read. */
bool dumpstack_copy_code(void *dst, unsigned long src, size_t size);
}
