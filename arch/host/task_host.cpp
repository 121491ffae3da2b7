// Host stand-ins for the task and terminal services that /proc's task
// files read, whose owners (fork, kernel threads, work queues) exist only
// in the image. Each does what its owner does for the records a host test
// builds by hand: a task whose name is its comm, a stack reference that is
// only counted.
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <arch/sections.h>
#include <arch/page_types.h>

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

/* No host task is a worker or a kernel thread with a longer name. */
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk) { __get_task_comm(buf, buf_size, tsk); }
void wq_worker_comm(char *buf, size_t size, struct task_struct *task) { __get_task_comm(buf, size, task); }

/* Host test tasks own their stacks; the last reference frees nothing. */
void put_task_stack(struct task_struct *tsk) { refcount_dec(&tsk->stack_refcount); }

} // extern "C"
