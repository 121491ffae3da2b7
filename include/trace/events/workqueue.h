/* Work-queue trace events (trace system "workqueue"): an item as it is
 * put on a pool-workqueue, as it becomes active, and as its function
 * starts and ends. Defined in kernel/workqueue_events.cpp. */
#if !defined(TRACE_EVENTS_WORKQUEUE_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_WORKQUEUE_H

#include <korvu/trace_event_define.h>
#include <korvu/workqueue.h>

struct pool_workqueue;

/* workqueue: the queue's name, never longer than its 32-byte field;
 * req_cpu: the CPU the caller asked for (8192 for none); cpu: the pool's
 * CPU, negative for an unbound pool. */
#define WORKQUEUE_QUEUE_WORK_FIELDS(F, A, S) \
	F(void *, work)                      \
	F(void *, function)                  \
	S(workqueue, workqueue_trace_name(pwq)) \
	F(int, req_cpu)                      \
	F(int, cpu)

TRACE_EVENT_SINGLE("workqueue", workqueue_queue_work,
		   TP_PROTO(int req_cpu, struct pool_workqueue *pwq, struct work_struct *work),
		   TP_ARGS(req_cpu, pwq, work), WORKQUEUE_QUEUE_WORK_FIELDS,
		   TP_ASSIGN(__entry->work = work; __entry->function = (void *)work->func;
			     __entry->req_cpu = req_cpu; __entry->cpu = workqueue_trace_cpu(pwq);),
		   TP_PRINT("work struct=%p function=%ps workqueue=%s req_cpu=%d cpu=%d", REC->work, REC->function,
			    __get_str(workqueue), REC->req_cpu, REC->cpu))

#define WORKQUEUE_WORK_FIELDS(F, A, S) \
	F(void *, work)                \
	F(void *, function)

TRACE_EVENT_SINGLE("workqueue", workqueue_activate_work, TP_PROTO(struct work_struct *work), TP_ARGS(work),
		   WORKQUEUE_WORK_FIELDS, TP_ASSIGN(__entry->work = work; __entry->function = (void *)work->func;),
		   TP_PRINT("work struct %p function=%ps ", REC->work, REC->function))

TRACE_EVENT_SINGLE("workqueue", workqueue_execute_start, TP_PROTO(struct work_struct *work), TP_ARGS(work),
		   WORKQUEUE_WORK_FIELDS, TP_ASSIGN(__entry->work = work; __entry->function = (void *)work->func;),
		   TP_PRINT("work struct %p: function %ps", REC->work, REC->function))

/* Only the item's address is kept: its function may have freed it. */
TRACE_EVENT_SINGLE("workqueue", workqueue_execute_end, TP_PROTO(struct work_struct *work, work_func_t function),
		   TP_ARGS(work, function), WORKQUEUE_WORK_FIELDS,
		   TP_ASSIGN(__entry->work = work; __entry->function = (void *)function;),
		   TP_PRINT("work struct %p: function %ps", REC->work, REC->function))

#endif

#ifndef TRACE_EVENTS_WORKQUEUE_HELPERS_H
#define TRACE_EVENTS_WORKQUEUE_HELPERS_H
extern "C" {
/* The queue's name and the pool's CPU of a pool-workqueue, for the
 * queueing record. */
const char *workqueue_trace_name(struct pool_workqueue *pwq);
int workqueue_trace_cpu(struct pool_workqueue *pwq);
}
#endif
