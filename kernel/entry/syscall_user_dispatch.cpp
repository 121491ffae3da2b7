// System-call user dispatch: a thread asks for its own system calls to be
// turned into SIGSYS, so that a handler in user space can emulate them.
// One user byte, the selector, switches the diversion on (1) and off (0)
// cheaply from user space; calls from one address range (where the
// emulator and its signal return live) always run.
//
// The configuration belongs to the thread and is changed only by the
// thread itself (prctl) or by its tracer while it is stopped.
#include <arch/ptrace.h>
#include <arch/syscall.h>
#include <arch/vdso.h>
#include <korvu/errno.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/syscall_user_dispatch.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/prctl.h>

/* The code of a diverted call's SIGSYS. */
#define SYS_USER_DISPATCH 2

static void trigger_sigsys(struct pt_regs *regs)
{
	kernel_siginfo_t info;

	clear_siginfo(&info);
	info.si_signo = SIGSYS;
	info.si_code = SYS_USER_DISPATCH;
	info.si_call_addr = (void __user *)instruction_pointer(regs);
	info.si_errno = 0;
	info.si_arch = syscall_get_arch(current);
	info.si_syscall = syscall_get_nr(current, regs);
	force_sig_info(&info);
}

extern "C" bool syscall_user_dispatch(struct pt_regs *regs)
{
	struct syscall_user_dispatch *sd = &current->syscall_dispatch;
	char state;

	if (likely(instruction_pointer(regs) - sd->offset < sd->len))
		return false;
	/* Returning from the dispatch signal's handler must always work. */
	if (unlikely(arch_syscall_is_vdso_sigreturn(regs)))
		return false;

	if (likely(sd->selector)) {
		/* A checked read: the selector may have been unmapped since. */
		if (unlikely(get_user(state, sd->selector))) {
			force_exit_sig(SIGSEGV);
			return true;
		}
		if (likely(state == SYSCALL_DISPATCH_FILTER_ALLOW))
			return false;
		if (state != SYSCALL_DISPATCH_FILTER_BLOCK) {
			force_exit_sig(SIGSYS);
			return true;
		}
	}

	sd->on_dispatch = true;
	/* The handler sees the registers as they were at entry. */
	syscall_rollback(current, regs);
	trigger_sigsys(regs);
	return true;
}

static int task_set_syscall_user_dispatch(struct task_struct *task, unsigned long mode, unsigned long offset,
					  unsigned long len, char __user *selector)
{
	switch (mode) {
	case PR_SYS_DISPATCH_OFF:
		if (offset || len || selector)
			return -EINVAL;
		break;
	case PR_SYS_DISPATCH_ON:
		/* An empty or wrapping range would exempt nothing or too much. */
		if (offset && offset + len <= offset)
			return -EINVAL;
		if (selector && !access_ok(selector, sizeof(*selector)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}

	task->syscall_dispatch.selector = selector;
	task->syscall_dispatch.offset = offset;
	task->syscall_dispatch.len = len;
	task->syscall_dispatch.on_dispatch = false;
	if (mode == PR_SYS_DISPATCH_ON)
		set_task_syscall_work(task, SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH);
	else
		clear_task_syscall_work(task, SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH);
	return 0;
}

extern "C" {

int set_syscall_user_dispatch(unsigned long mode, unsigned long offset, unsigned long len, char __user *selector)
{
	return task_set_syscall_user_dispatch(current, mode, offset, len, selector);
}

int syscall_user_dispatch_get_config(struct task_struct *task, unsigned long size, void __user *data)
{
	struct syscall_user_dispatch *sd = &task->syscall_dispatch;
	struct ptrace_sud_config cfg;

	if (size != sizeof(cfg))
		return -EINVAL;
	cfg.mode = test_task_syscall_work(task, SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH) ? PR_SYS_DISPATCH_ON
											: PR_SYS_DISPATCH_OFF;
	cfg.offset = sd->offset;
	cfg.len = sd->len;
	cfg.selector = (u64)(uintptr_t)sd->selector;
	if (copy_to_user(data, &cfg, sizeof(cfg)))
		return -EFAULT;
	return 0;
}

int syscall_user_dispatch_set_config(struct task_struct *task, unsigned long size, void __user *data)
{
	struct ptrace_sud_config cfg;

	if (size != sizeof(cfg))
		return -EINVAL;
	if (copy_from_user(&cfg, data, sizeof(cfg)))
		return -EFAULT;
	return task_set_syscall_user_dispatch(task, cfg.mode, cfg.offset, cfg.len,
					      (char __user *)(uintptr_t)cfg.selector);
}

} // extern "C"
