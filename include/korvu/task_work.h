/* Callbacks attached to a task that the task itself runs in process
 * context: on its way back to user mode, when it handles signals, or when
 * it exits. */
#pragma once

#include <korvu/rcupdate.h>
#include <korvu/sched.h>

struct irq_work;

/* How adding tells the task (low byte of the mode; bits 8-15 are flags). */
enum task_work_notify_mode {
	TWA_NONE = 0,
	TWA_RESUME,
	TWA_SIGNAL,
	TWA_SIGNAL_NO_IPI,
	TWA_NMI_CURRENT,
	TWA_FLAGS = 0xff00,
};

static inline void init_task_work(struct callback_head *twork, void (*func)(struct callback_head *))
{
	twork->func = func;
}

static inline bool task_work_pending(struct task_struct *task) { return READ_ONCE(task->task_works); }

extern "C" {
/* 0; -ESRCH once the task has run its last list; -EINVAL for
 * TWA_NMI_CURRENT on a task other than the current one. */
int task_work_add(struct task_struct *task, struct callback_head *twork, enum task_work_notify_mode mode);
struct callback_head *task_work_cancel_match(struct task_struct *task,
					     bool (*match)(struct callback_head *, void *data), void *data);
struct callback_head *task_work_cancel_func(struct task_struct *task, void (*func)(struct callback_head *));
bool task_work_cancel(struct task_struct *task, struct callback_head *cb);
/* Runs the current task's items, newest first, until none is left. */
void task_work_run(void);
void task_work_set_notify_irq(struct irq_work *entry);
/* The exiting task's last run (task is current): afterwards nothing can
 * be added. */
void exit_task_work(struct task_struct *task);
}
