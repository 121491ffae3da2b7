/* Deferred work items.
 *
 * Worker threads do not exist yet. Until they do, queueing a work item runs
 * it at once in the queueing context, so a caller must not hold anything
 * the work needs; the interface is the lasting one. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	atomic_long_t data; /* bit 0: pending */
	struct list_head entry;
	work_func_t func;
};

#define WORK_STRUCT_PENDING 1UL

/* Any processor. */
#define WORK_CPU_UNBOUND 0x2000

#define __WORK_INITIALIZER(n, f) {ATOMIC_LONG_INIT(0), LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

#define INIT_WORK(_work, _func)                                  \
	do {                                                     \
		atomic_long_set(&(_work)->data, 0);              \
		INIT_LIST_HEAD(&(_work)->entry);                 \
		(_work)->func = (_func);                         \
	} while (0)

struct workqueue_struct;

extern "C" {
extern struct workqueue_struct *system_percpu_wq;
extern struct workqueue_struct *system_wq;

/* True when the item was not already pending. */
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool cancel_work_sync(struct work_struct *work);
/* Waits until the item is idle; true when it had to wait. */
bool flush_work(struct work_struct *work);
}

static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_percpu_wq, work);
}

/* Provisional, until the worker pools exist (kernel/async_provisional.cpp):
 * every queue is the one inline queue above, and there are no BH pools. */
#define WQ_UNBOUND 0x2
#define WQ_DFL_ACTIVE 256

extern "C" {
__printf(1, 4) struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
bool queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work);
void workqueue_set_min_active(struct workqueue_struct *wq, int min_active);
void workqueue_softirq_action(bool highpri);
void workqueue_softirq_dead(unsigned int cpu);
/* The item the calling worker runs, or NULL outside a worker. */
struct work_struct *current_work(void);
}
