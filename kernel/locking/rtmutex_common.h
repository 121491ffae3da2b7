/* The rt_mutex slow paths shared by the lock's own interface and the
 * futex (proxy) interface. Every function says which locks it expects. */
#pragma once

#include <korvu/rtmutex.h>
#include <korvu/sched.h>

/* A waiter's stand-in priority for every fair task: they are all equal. */
static inline int rt_waiter_prio_of(const struct task_struct *task)
{
	return task->prio < MAX_RT_PRIO ? task->prio : DEFAULT_PRIO;
}

/* Lock order before node: more urgent first, an earlier deadline first
 * between deadline waiters of one level, arrival order otherwise. */
static inline bool rt_waiter_node_less(const struct rt_waiter_node *a, const struct rt_waiter_node *b)
{
	if (a->prio != b->prio)
		return a->prio < b->prio;
	if (a->prio < 0)
		return (s64)(a->deadline - b->deadline) < 0;
	return false;
}

static inline bool rt_waiter_node_equal(const struct rt_waiter_node *a, const struct rt_waiter_node *b)
{
	if (a->prio != b->prio)
		return false;
	return a->prio >= 0 || a->deadline == b->deadline;
}

static inline bool rt_mutex_has_waiters(struct rt_mutex_base *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters.rb_root);
}

/* The lock's most urgent waiter, or NULL. wait_lock held. */
struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex_base *lock);

/* The slow paths: all with wait_lock held (interrupts off) unless said. */
int try_to_take_rt_mutex(struct rt_mutex_base *lock, struct task_struct *task, struct rt_mutex_waiter *waiter);
int task_blocks_on_rt_mutex(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
			    enum rtmutex_chainwalk chwalk, struct wake_q_head *wake_q);
void remove_waiter(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter);
int rt_mutex_slowlock_block(struct rt_mutex_base *lock, unsigned int state, struct hrtimer_sleeper *timeout,
			    struct rt_mutex_waiter *waiter, struct wake_q_head *wake_q);
/* Hands the lock to its top waiter, queueing its task on wqh; the caller
 * drops wait_lock and calls rt_mutex_postunlock. */
void mark_wakeup_next_waiter(struct wake_q_head *wqh, struct rt_mutex_base *lock);
/* Clears the has-waiters bit when no waiter is left; with acquire, by an
 * exchange that orders the critical section after it. */
void fixup_rt_mutex_waiters(struct rt_mutex_base *lock, bool acquire_lock);
void rt_mutex_set_owner(struct rt_mutex_base *lock, struct task_struct *owner);
void rt_mutex_clear_owner(struct rt_mutex_base *lock);
bool rt_mutex_cmpxchg_acquire(struct rt_mutex_base *lock, struct task_struct *old, struct task_struct *n);
bool rt_mutex_cmpxchg_release(struct rt_mutex_base *lock, struct task_struct *old, struct task_struct *n);
/* The whole slow lock of one task for itself: 0 or the error. No lock
 * held on entry. */
int rt_mutex_slowlock(struct rt_mutex_base *lock, unsigned int state);
void rt_mutex_slowunlock(struct rt_mutex_base *lock);
int rt_mutex_slowtrylock(struct rt_mutex_base *lock);
