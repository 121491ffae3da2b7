/* Simple wait queues: waiters in FIFO order under a raw spinlock, no wake
 * functions, one waiter woken per wake-one call. */
#pragma once

#include <korvu/list.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list;
};

struct swait_queue {
	struct task_struct *task;
	struct list_head task_list;
};

/* The list head must point at itself to count as empty, so a head that is merely zero-filled is
   not a usable empty queue. */
#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) \
	{ .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .task_list = LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)
/* Takes current when the declaration runs, so the record names the task executing it; its
   self-linked node means not queued yet. */
#define DECLARE_SWAITQUEUE(name) \
	struct swait_queue name = { .task = current, .task_list = LIST_HEAD_INIT((name).task_list) }

extern "C" {
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key);
void swake_up_locked(struct swait_queue_head *q, int wake_flags);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void swake_up_all_locked(struct swait_queue_head *q);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
}

/* The argument's own text becomes the name: &x->wq passes "&x->wq". */
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

/* Looks at the list without taking the lock, so the answer can be stale at once. A waker that
   skips its wake-up on false needs a full memory barrier between setting the condition and this
   check, or it can miss a waiter just queuing. */
static inline int swait_active(struct swait_queue_head *wq) { return !list_empty(&wq->task_list); }
