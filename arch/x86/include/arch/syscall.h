/* The system call a stopped task is in, read from its saved registers:
 * number, arguments and result in the ABI the call came through. */
#pragma once

#include <arch/ptrace.h>
#include <arch/thread_info.h>
#include <korvu/err.h>
#include <korvu/sched.h>
#include <uapi/korvu/seccomp.h>

/* Whether task is in (or was stopped in) a 32-bit call. */
static inline bool task_in_compat_syscall(struct task_struct *task)
{
	return task_thread_info(task)->status & TS_COMPAT;
}

static inline int syscall_get_nr(struct task_struct *task, struct pt_regs *regs) { return (int)regs->orig_ax; }

/* Restores the number to the return register: a call that does not run
 * appears to its signal handler or core dump as it was at entry. */
static inline void syscall_rollback(struct task_struct *task, struct pt_regs *regs) { regs->ax = regs->orig_ax; }

/* The error of the finished call, or 0. A 32-bit call's result, or one a
 * 32-bit tracer wrote, is a 32-bit value. */
static inline long syscall_get_error(struct task_struct *task, struct pt_regs *regs)
{
	unsigned long error = regs->ax;

	if (task_thread_info(task)->status & (TS_COMPAT | TS_REGS_POKED_I386))
		error = (long)(int)error;
	return IS_ERR_VALUE(error) ? (long)error : 0;
}

static inline long syscall_get_return_value(struct task_struct *task, struct pt_regs *regs) { return (long)regs->ax; }

static inline void syscall_set_return_value(struct task_struct *task, struct pt_regs *regs, int error, long val)
{
	regs->ax = error ? (unsigned long)(long)error : (unsigned long)val;
}

static inline void syscall_get_arguments(struct task_struct *task, struct pt_regs *regs, unsigned long *args)
{
	if (task_in_compat_syscall(task)) {
		args[0] = (u32)regs->bx;
		args[1] = (u32)regs->cx;
		args[2] = (u32)regs->dx;
		args[3] = (u32)regs->si;
		args[4] = (u32)regs->di;
		args[5] = (u32)regs->bp;
	} else {
		args[0] = regs->di;
		args[1] = regs->si;
		args[2] = regs->dx;
		args[3] = regs->r10;
		args[4] = regs->r8;
		args[5] = regs->r9;
	}
}

static inline u32 syscall_get_arch(struct task_struct *task)
{
	return task_in_compat_syscall(task) ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
}

static inline unsigned long user_stack_pointer(struct pt_regs *regs) { return regs->sp; }
