// Work queues, before there are worker threads to run them: an item runs
// as soon as it is queued, in the queueing context. The item may free
// itself in its function, so it is not touched afterwards.
#include <korvu/workqueue.h>

struct workqueue_struct {
	const char *name;
};

static struct workqueue_struct system_percpu_workqueue = {"events"};

extern "C" {

struct workqueue_struct *system_percpu_wq = &system_percpu_workqueue;
struct workqueue_struct *system_wq = &system_percpu_workqueue;

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	if (atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)
		return false;

	atomic_long_and(~WORK_STRUCT_PENDING, &work->data);
	work->func(work);
	return true;
}

/* Nothing is ever left queued, so there is nothing to cancel or wait for. */
bool cancel_work_sync(struct work_struct *work) { return false; }
bool flush_work(struct work_struct *work) { return false; }

} // extern "C"
