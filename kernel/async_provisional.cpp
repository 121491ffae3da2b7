// Provisional: the few work-queue services that asynchronous calls and
// tasklets use, in the form the inline work queue allows. Every queue
// created is that one queue, so an asynchronous call runs as soon as it is
// queued, in the caller's context; there are no soft-interrupt pools for
// the tasklet handlers to run or hand over; and no task is a work-queue
// worker. This file goes when the worker pools arrive.
#include <korvu/workqueue.h>

extern "C" {

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	return system_percpu_wq;
}

bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

void workqueue_set_min_active(struct workqueue_struct *wq, int min_active) {}
void workqueue_softirq_action(bool highpri) {}
void workqueue_softirq_dead(unsigned int cpu) {}

struct work_struct *current_work(void) { return nullptr; }

} // extern "C"
