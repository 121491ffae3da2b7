/* Tasks.
 *
 * Provisional: there is one task, the boot task, and its record holds only
 * its credentials and name; the scheduler's record and the per-CPU current
 * task replace this. */
#pragma once

#include <arch/page_types.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/thread_info.h>
#include <korvu/bitops.h>
#include <korvu/cred.h>

#define TASK_COMM_LEN 16

struct task_struct {
	/* First: the low-level code reaches the flags at offset 0. */
	struct thread_info thread_info;
	void *stack;
	struct task_struct *group_leader;
	const struct cred *real_cred;
	const struct cred *cred;
	char comm[TASK_COMM_LEN];
	unsigned int flags;
	/* The architecture's context; variably sized, so it stays last. */
	struct thread_struct thread;
};

/* Task flags. */
#define PF_USER_WORKER 0x00004000 /* a kernel thread cloned from a user thread */
#define PF_KTHREAD 0x00200000	  /* a kernel thread */
#define PF_RANDOMIZE 0x00400000 /* randomise the address-space layout */

#define CLONE_THREAD 0x00010000

extern "C" {
extern struct task_struct init_task;
}

static inline struct task_struct *get_current(void) { return &init_task; }
#define current get_current()

static __always_inline struct thread_info *task_thread_info(struct task_struct *task)
{
	return &task->thread_info;
}

static __always_inline void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	set_bit(flag, &tsk->thread_info.flags);
}
static __always_inline void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	clear_bit(flag, &tsk->thread_info.flags);
}
static __always_inline bool test_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return test_bit(flag, &tsk->thread_info.flags);
}

#define set_thread_flag(flag) set_tsk_thread_flag(current, flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(current, flag)
#define test_thread_flag(flag) test_tsk_thread_flag(current, flag)

/* The user registers at the top of a task's stack. */
#define task_pt_regs(task) ((struct pt_regs *)((unsigned long)(task)->stack + THREAD_SIZE) - 1)
