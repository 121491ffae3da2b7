/* Creating tasks: the arguments of a clone. */
#pragma once

#include <korvu/rwlock.h>
#include <korvu/sched.h>

struct kernel_clone_args {
	u64 flags;
	int *pidfd;
	int *child_tid;
	int *parent_tid;
	const char *name;
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 idle : 1;
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
	int (*fn)(void *);
	void *fn_arg;
};

extern "C" {
/* Guards the task list and parentage. */
extern rwlock_t tasklist_lock;
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg);
void exit_thread(struct task_struct *tsk);
void sched_cgroup_fork(struct task_struct *p);
}

#define for_each_process_thread(p) list_for_each_entry(p, &init_task.tasks, tasks)
