/* Until the worker pool: a task's blocking ring work runs in the task
 * itself, in submission order, as task work (when it next returns to
 * user mode or waits on a ring), one item after the other and each with
 * the linked requests its free callback hands on. Nothing runs
 * concurrently, there are no "iou-wrk-" threads and no bound, unbound or
 * hashed classes; work still queued when the task drops its pool is
 * cancelled. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/task_work.h>

#include "io_uring.h"

struct io_wq {
	struct task_struct *task;
	spinlock_t lock; /* guards the queue */
	struct io_wq_work_node *first;
	struct io_wq_work_node *last;
	bool queued; /* run is queued as task work */
	bool exiting;
	struct callback_head run;
};

static struct io_wq_work *io_wq_dequeue(struct io_wq *wq)
{
	struct io_wq_work_node *node;

	spin_lock(&wq->lock);
	node = wq->first;
	if (node) {
		wq->first = node->next;
		if (!wq->first)
			wq->last = nullptr;
	} else {
		wq->queued = false;
	}
	spin_unlock(&wq->lock);
	return node ? container_of(node, struct io_wq_work, list) : nullptr;
}

static void io_wq_run_work(struct io_wq_work *work)
{
	do {
		io_wq_submit_work(work);
		work = io_wq_free_work(work);
	} while (work);
}

static void io_wq_run(struct callback_head *cb)
{
	struct io_wq *wq = container_of(cb, struct io_wq, run);
	struct io_wq_work *work;

	while ((work = io_wq_dequeue(wq)))
		io_wq_run_work(work);
}

extern "C" {

__weak struct io_wq *io_wq_create(struct task_struct *task)
{
	struct io_wq *wq = (struct io_wq *)kzalloc(sizeof(*wq), GFP_KERNEL);

	if (!wq)
		return (struct io_wq *)ERR_PTR(-ENOMEM);
	wq->task = task;
	spin_lock_init(&wq->lock);
	init_task_work(&wq->run, io_wq_run);
	return wq;
}

__weak void io_wq_enqueue(struct io_wq *wq, struct io_wq_work *work)
{
	bool kick;

	work->list.next = nullptr;
	spin_lock(&wq->lock);
	if (wq->exiting)
		atomic_or(IO_WQ_WORK_CANCEL, &work->flags);
	if (wq->last)
		wq->last->next = &work->list;
	else
		wq->first = &work->list;
	wq->last = &work->list;
	kick = !wq->queued;
	wq->queued = true;
	spin_unlock(&wq->lock);
	if (kick && task_work_add(wq->task, &wq->run, TWA_SIGNAL)) {
		/* The task runs no more task work: the work is cancelled. */
		struct io_wq_work *w;

		while ((w = io_wq_dequeue(wq))) {
			atomic_or(IO_WQ_WORK_CANCEL, &w->flags);
			io_wq_run_work(w);
		}
	}
}

__weak void io_wq_put_and_exit(struct io_wq *wq)
{
	struct io_wq_work *work;

	spin_lock(&wq->lock);
	wq->exiting = true;
	spin_unlock(&wq->lock);
	/* A queued run still holds the record: take it back first. */
	if (task_work_cancel(wq->task, &wq->run)) {
		spin_lock(&wq->lock);
		wq->queued = false;
		spin_unlock(&wq->lock);
	}
	while ((work = io_wq_dequeue(wq))) {
		atomic_or(IO_WQ_WORK_CANCEL, &work->flags);
		io_wq_run_work(work);
	}
	kfree(wq);
}

} // extern "C"
