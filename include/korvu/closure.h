/* Closures: reference-counted units of asynchronous work with a
 * continuation. The owner takes a reference for every operation it
 * starts; when the count reaches zero the continuation runs (on a work
 * queue, or directly in the context that dropped the last reference), or
 * the destructor runs and the parent is released. A closure holds one
 * reference on its parent while it lives. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/llist.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct closure;
struct closure_syncer;
struct task_struct;

typedef void closure_fn(struct work_struct *ws);

/* remaining: bits 0-25 count references; each flag has a guard bit just
 * above it that shows an overflow or underflow of the flag's arithmetic. */
enum closure_state {
	CLOSURE_BITS_START = (1U << 26),
	CLOSURE_DESTRUCTOR = (1U << 26),
	CLOSURE_WAITING = (1U << 28),
	CLOSURE_RUNNING = (1U << 30),
};
#define CLOSURE_GUARD_MASK ((CLOSURE_DESTRUCTOR | CLOSURE_WAITING | CLOSURE_RUNNING) << 1)
#define CLOSURE_REMAINING_MASK (CLOSURE_BITS_START - 1)
#define CLOSURE_REMAINING_INITIALIZER (1 + CLOSURE_RUNNING)

struct closure {
	union {
		struct {
			struct workqueue_struct *wq; /* NULL: the continuation runs directly */
			struct closure_syncer *s;    /* a task waiting for this closure */
			struct llist_node list;      /* on a wait list */
			closure_fn *fn;              /* continuation or destructor */
		};
		struct work_struct work;
	};
	struct closure *parent;
	atomic_t remaining;
	bool closure_get_happened;
};
static_assert(offsetof(struct closure, wq) == offsetof(struct work_struct, data));
static_assert(offsetof(struct closure, fn) == offsetof(struct work_struct, func));

struct closure_waitlist {
	struct llist_head list;
};

/* Lives on the waiting task's stack. */
struct closure_syncer {
	struct task_struct *task;
	int done;
};

extern "C" {
void closure_sub(struct closure *cl, int v);
void closure_put(struct closure *cl);
bool closure_wait(struct closure_waitlist *waitlist, struct closure *cl);
void __closure_wake_up(struct closure_waitlist *wait_list);
void __closure_sync(struct closure *cl);
int __closure_sync_timeout(struct closure *cl, unsigned long timeout);
void closure_sync_fn(struct work_struct *ws);
void closure_return_sync(struct closure *cl);
}

static inline unsigned int closure_nr_remaining(struct closure *cl)
{
	return (unsigned int)atomic_read(&cl->remaining) & CLOSURE_REMAINING_MASK;
}

static inline void closure_get(struct closure *cl)
{
	cl->closure_get_happened = true;
	atomic_inc(&cl->remaining);
}

/* A running closure with one reference, holding one on its parent. */
static inline void closure_init(struct closure *cl, struct closure *parent)
{
	cl->fn = nullptr;
	cl->parent = parent;
	if (parent)
		closure_get(parent);
	atomic_set(&cl->remaining, CLOSURE_REMAINING_INITIALIZER);
	cl->closure_get_happened = false;
}

static inline void closure_init_stack(struct closure *cl)
{
	__builtin_memset(cl, 0, sizeof(*cl));
	atomic_set(&cl->remaining, CLOSURE_REMAINING_INITIALIZER);
}

static inline void set_closure_fn(struct closure *cl, closure_fn *fn, struct workqueue_struct *wq)
{
	cl->fn = fn;
	cl->wq = wq;
}

/* Ends the running phase: fn runs (on wq, or directly) once every
 * outstanding reference is gone. */
static inline void continue_at(struct closure *cl, closure_fn *fn, struct workqueue_struct *wq)
{
	set_closure_fn(cl, fn, wq);
	closure_sub(cl, CLOSURE_RUNNING + 1);
}

/* Ends the closure: its parent is released once the count reaches zero. */
static inline void closure_return(struct closure *cl) { continue_at(cl, nullptr, nullptr); }

/* Waits until every reference but the caller's running one is gone. */
static inline void closure_sync(struct closure *cl)
{
	if (closure_nr_remaining(cl) != 1)
		__closure_sync(cl);
}

static inline int closure_sync_timeout(struct closure *cl, unsigned long timeout)
{
	return closure_nr_remaining(cl) != 1 ? __closure_sync_timeout(cl, timeout) : 0;
}

static inline void closure_wake_up(struct closure_waitlist *list)
{
	/* Whatever the waker changed is visible before the waiters run. */
	smp_mb();
	__closure_wake_up(list);
}
