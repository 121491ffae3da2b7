/* Sleeping locks with priority inheritance. A task that blocks on an
 * rt_mutex lends its priority (and deadline) to the owner and, through
 * owners that are blocked themselves, along the whole chain, so that every
 * owner runs at least as urgently as its most urgent waiter. Waiters are
 * served by priority, equal ones in arrival order.
 *
 * The owner word holds the owning task with bit 0 set while there are
 * waiters (or a hand-over is in progress): any set bit sends the lock and
 * unlock fast paths, a single compare-and-exchange each, into the slow
 * paths under wait_lock. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/rbtree.h>
#include <korvu/sched.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct hrtimer_sleeper;
struct ww_acquire_ctx;
struct lock_class_key;

#define RT_MUTEX_HAS_WAITERS 1UL

struct rt_mutex_base {
	/* Guards waiters and the owner word's slow-path transitions; always
	 * taken with interrupts off, and before any task's pi_lock. */
	raw_spinlock_t wait_lock;
	struct rb_root_cached waiters;
	struct task_struct *owner;
};

struct rt_mutex {
	struct rt_mutex_base rtmutex;
};

/* A waiter's place in one tree, with the priority it is sorted by. */
struct rt_waiter_node {
	struct rb_node entry;
	int prio;
	u64 deadline;
};

/* A blocked task's record, on its stack (or the futex code's). tree sorts
 * it among the lock's waiters under wait_lock; pi_tree among its owner's
 * top waiters under the owner's pi_lock, with its own copy of the
 * priority, so that each tree is only ever re-sorted under its own lock. */
struct rt_mutex_waiter {
	struct rt_waiter_node tree;
	struct rt_waiter_node pi_tree;
	struct task_struct *task;
	struct rt_mutex_base *lock;
	unsigned int wake_state;
	struct ww_acquire_ctx *ww_ctx;
};

static inline void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree.entry);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->wake_state = TASK_NORMAL;
	waiter->ww_ctx = nullptr;
}

/* How far a chain walk goes: only while it changes priorities, or the whole
 * chain to find a deadlock. */
enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK,
	RT_MUTEX_FULL_CHAINWALK,
};

#define __RT_MUTEX_BASE_INITIALIZER(name)                                  \
	{                                                                  \
		.wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock),     \
		.waiters = RB_ROOT_CACHED, .owner = nullptr,               \
	}
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = { .rtmutex = __RT_MUTEX_BASE_INITIALIZER(name.rtmutex) }

static inline struct task_struct *rt_mutex_base_owner(struct rt_mutex_base *lock)
{
	unsigned long owner = (unsigned long)READ_ONCE(lock->owner);

	return (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_base_is_locked(struct rt_mutex_base *lock) { return READ_ONCE(lock->owner) != nullptr; }

#define rt_mutex_init(mutex) __rt_mutex_init(mutex, #mutex, nullptr)

extern "C" {
/* The longest chain one walk follows; the sysctl max_lock_depth. */
extern int max_lock_depth;

void rt_mutex_base_init(struct rt_mutex_base *rtb);
void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key);
void rt_mutex_lock(struct rt_mutex *lock);
int rt_mutex_lock_interruptible(struct rt_mutex *lock);
int rt_mutex_lock_killable(struct rt_mutex *lock);
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

/* The scheduler's call after a task's priority changed: re-sorts the task
 * where it waits and walks its chain. */
void rt_mutex_adjust_pi(struct task_struct *task);
/* Wakes what an unlock handed over to, and ends its pre-emption-off
 * section. */
void rt_mutex_postunlock(struct wake_q_head *wqh);

/* The interface of the priority-inheriting futexes: locking on a task's
 * behalf. */
int rt_mutex_futex_trylock(struct rt_mutex_base *l);
int __rt_mutex_futex_trylock(struct rt_mutex_base *l);
bool __rt_mutex_futex_unlock(struct rt_mutex_base *lock, struct wake_q_head *wqh);
void rt_mutex_futex_unlock(struct rt_mutex_base *lock);
void rt_mutex_init_proxy_locked(struct rt_mutex_base *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex_base *lock);
int __rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
				struct task_struct *task, struct wake_q_head *wqh);
int rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
			      struct task_struct *task);
int rt_mutex_wait_proxy_lock(struct rt_mutex_base *lock, struct hrtimer_sleeper *to,
			     struct rt_mutex_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter);
}
