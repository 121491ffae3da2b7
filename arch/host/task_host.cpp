// Host stand-ins for the task and terminal services that /proc's task
// files and the signal code reach, whose owners (fork, kernel threads,
// work queues, core dumps, helper programs) exist only in the image. Each does what its
// owner does for the records a host test builds by hand: a task whose
// name is its comm, a stack reference that is only counted, nothing to
// dump or walk.
#include <korvu/coredump.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/signal_types.h>
#include <korvu/stacktrace.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <arch/sections.h>
#include <arch/page_types.h>

#include "../../kernel/umh_internal.h"

extern "C" {

/* The initial task's stack, which head_64.S lays out in the image. */
unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)];

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	task_lock(tsk);
	strscpy(buf, tsk->comm, buf_size);
	task_unlock(tsk);
	return buf;
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	task_lock(tsk);
	strscpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

/* Host test tasks never sleep in the scheduler: no wait address. */
unsigned long get_wchan(struct task_struct *p) { return 0; }

/* Host tests start no programs: a helper request ends as if its program
 * were missing. */
void call_usermodehelper_exec_work(struct work_struct *work)
{
	struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);

	sub_info->retval = -ENOENT;
	umh_complete(sub_info);
}

/* Host test tasks run on host threads: no kernel stack to walk. */
unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store, unsigned int size,
				  unsigned int skipnr)
{
	return 0;
}

/* Host test tasks have no user memory to dump. */
void do_coredump(const kernel_siginfo_t *siginfo) {}

/* No host task is a worker or a kernel thread with a longer name. */
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk) { __get_task_comm(buf, buf_size, tsk); }
void wq_worker_comm(char *buf, size_t size, struct task_struct *task) { __get_task_comm(buf, size, task); }

/* Host test tasks own their stacks; the last reference frees nothing. */
void put_task_stack(struct task_struct *tsk) { refcount_dec(&tsk->stack_refcount); }

} // extern "C"
