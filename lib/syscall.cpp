/* Reading the system call another task is blocked in, from the user
 * registers saved at the top of its kernel stack. The task must stay off
 * the processor between two looks at its switch count; if it ran, what
 * was read may be torn and the caller is told to try again. */
#include <arch/syscall.h>
#include <korvu/errno.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>

static void collect_syscall(struct task_struct *target, struct syscall_info *info)
{
	unsigned long args[6] = {};
	struct pt_regs *regs;

	if (!try_get_task_stack(target)) {
		/* The task has exited and freed its stack. */
		memset(info, 0, sizeof(*info));
		info->data.nr = -1;
		return;
	}
	regs = task_pt_regs(target);
	info->sp = regs->sp;
	info->data.instruction_pointer = regs->ip;
	info->data.nr = syscall_get_nr(target, regs);
	if (info->data.nr != -1)
		syscall_get_arguments(target, regs, args);
	for (int i = 0; i < 6; i++)
		info->data.args[i] = args[i];
	put_task_stack(target);
}

extern "C" int task_current_syscall(struct task_struct *target, struct syscall_info *info)
{
	unsigned long ncsw;
	unsigned int state;

	if (target == current) {
		collect_syscall(target, info);
		return 0;
	}
	state = READ_ONCE(target->__state);
	if (unlikely(!state))
		return -EAGAIN;
	ncsw = wait_task_inactive(target, state);
	if (unlikely(!ncsw))
		return -EAGAIN;
	collect_syscall(target, info);
	if (unlikely(wait_task_inactive(target, state) != ncsw))
		return -EAGAIN;
	return 0;
}
