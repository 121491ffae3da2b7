/* System-call user dispatch: a thread's own calls turned into SIGSYS, for
 * an emulator in user space. */
#pragma once

#include <korvu/types.h>

struct pt_regs;
struct task_struct;

/* The per-thread configuration; dispatch is on while the thread's
 * SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH is set. */
struct syscall_user_dispatch {
	char __user *selector;
	unsigned long offset;
	unsigned long len;
	bool on_dispatch; /* the current call was diverted; cleared on the way out */
};

extern "C" {
int set_syscall_user_dispatch(unsigned long mode, unsigned long offset, unsigned long len, char __user *selector);
int syscall_user_dispatch_get_config(struct task_struct *task, unsigned long size, void __user *data);
int syscall_user_dispatch_set_config(struct task_struct *task, unsigned long size, void __user *data);
/* True when the call was diverted (or the thread is being killed). */
bool syscall_user_dispatch(struct pt_regs *regs);
}
