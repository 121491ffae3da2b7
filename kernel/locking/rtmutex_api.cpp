// The rt_mutex interface: locking for oneself with the one-exchange fast
// paths, and locking on another task's behalf for the priority-inheriting
// futexes (the proxy calls), which block a task on a lock before it runs
// and let it finish or abandon the wait itself.
#include "rtmutex_common.h"

#include <korvu/kernel.h>

extern "C" {

void rt_mutex_base_init(struct rt_mutex_base *rtb)
{
	raw_spin_lock_init(&rtb->wait_lock);
	rtb->waiters = RB_ROOT_CACHED;
	rtb->owner = nullptr;
}

void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key)
{
	rt_mutex_base_init(&lock->rtmutex);
}

} // extern "C"

namespace {

int rt_mutex_lock_state(struct rt_mutex *lock, unsigned int state)
{
	might_sleep();
	if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, nullptr, current)))
		return 0;
	return rt_mutex_slowlock(&lock->rtmutex, state);
}

} // namespace

extern "C" {

void rt_mutex_lock(struct rt_mutex *lock) { rt_mutex_lock_state(lock, TASK_UNINTERRUPTIBLE); }

int rt_mutex_lock_interruptible(struct rt_mutex *lock) { return rt_mutex_lock_state(lock, TASK_INTERRUPTIBLE); }

int rt_mutex_lock_killable(struct rt_mutex *lock) { return rt_mutex_lock_state(lock, TASK_KILLABLE); }

int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg_acquire(&lock->rtmutex, nullptr, current)))
		return 1;
	return rt_mutex_slowtrylock(&lock->rtmutex);
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(rt_mutex_cmpxchg_release(&lock->rtmutex, current, nullptr)))
		return;
	rt_mutex_slowunlock(&lock->rtmutex);
}

/* --- On another task's behalf --- */

int rt_mutex_futex_trylock(struct rt_mutex_base *lock) { return rt_mutex_slowtrylock(lock); }

int __rt_mutex_futex_trylock(struct rt_mutex_base *lock) { return try_to_take_rt_mutex(lock, current, nullptr); }

bool __rt_mutex_futex_unlock(struct rt_mutex_base *lock, struct wake_q_head *wqh)
{
	lockdep_assert_held(&lock->wait_lock);
	if (!rt_mutex_has_waiters(lock)) {
		lock->owner = nullptr;
		return false;
	}
	mark_wakeup_next_waiter(wqh, lock);
	return true;
}

void rt_mutex_futex_unlock(struct rt_mutex_base *lock)
{
	DEFINE_WAKE_Q(wqh);
	unsigned long flags;
	bool postunlock;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	postunlock = __rt_mutex_futex_unlock(lock, &wqh);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wqh);
}

void rt_mutex_init_proxy_locked(struct rt_mutex_base *lock, struct task_struct *proxy_owner)
{
	rt_mutex_base_init(lock);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex_base *lock)
{
	rt_mutex_clear_owner(lock);
}

int __rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
				struct task_struct *task, struct wake_q_head *wqh)
{
	int ret;

	lockdep_assert_held(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, task, nullptr))
		return 1;

	RB_CLEAR_NODE(&waiter->tree.entry);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
	waiter->wake_state = TASK_NORMAL;
	waiter->ww_ctx = nullptr;
	ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK, wqh);
	/* Released during the walk: the waiter finds that out itself. */
	if (ret && !rt_mutex_base_owner(lock))
		ret = 0;
	return ret;
}

int rt_mutex_start_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter,
			      struct task_struct *task)
{
	DEFINE_WAKE_Q(wqh);
	int ret;

	raw_spin_lock_irq(&lock->wait_lock);
	ret = __rt_mutex_start_proxy_lock(lock, waiter, task, &wqh);
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	preempt_disable();
	raw_spin_unlock_irq(&lock->wait_lock);
	wake_up_q(&wqh);
	preempt_enable();
	return ret;
}

int rt_mutex_wait_proxy_lock(struct rt_mutex_base *lock, struct hrtimer_sleeper *to,
			     struct rt_mutex_waiter *waiter)
{
	int ret;

	raw_spin_lock_irq(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	ret = rt_mutex_slowlock_block(lock, TASK_INTERRUPTIBLE, to, waiter, nullptr);
	/* Without the lock, this may have been the last waiter. */
	fixup_rt_mutex_waiters(lock, true);
	raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

bool rt_mutex_cleanup_proxy_lock(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	bool cleanup = false;

	raw_spin_lock_irq(&lock->wait_lock);
	/* It may have been handed the lock after all. */
	try_to_take_rt_mutex(lock, current, waiter);
	if (rt_mutex_base_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_rt_mutex_waiters(lock, false);
	raw_spin_unlock_irq(&lock->wait_lock);
	return cleanup;
}

} // extern "C"
