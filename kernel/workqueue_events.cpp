/* The work-queue trace events: tracepoints, records and printers. */
#include <korvu/workqueue.h>
#include <trace/events/workqueue.h>

#include "workqueue_internal.h"

extern "C" {

const char *workqueue_trace_name(struct pool_workqueue *pwq) { return pwq->wq->name; }

int workqueue_trace_cpu(struct pool_workqueue *pwq) { return pwq->pool->cpu; }

} // extern "C"

#include <korvu/trace_event_emit.h>
#include <trace/events/workqueue.h>
