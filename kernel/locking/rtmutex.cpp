// The rt_mutex slow paths and priority inheritance.
//
// Data model: a lock's waiters sit in its waiters tree (under wait_lock),
// sorted by the priority each had when last sorted; every owner keeps the
// top waiter of each lock it owns in its pi_waiters tree (under its
// pi_lock), and its effective priority follows the top of that tree. A task
// blocked on a lock points at its waiter record (pi_blocked_on, under its
// pi_lock).
//
// Lock order: wait_lock, then a task's pi_lock. The chain walk, which
// must go from a task to the lock it waits for, holds the task's pi_lock
// and only try-locks wait_lock, backing off on failure; it holds at most
// two locks and one task reference at a time, and re-checks at every step
// what it saw at the previous one.
#include "rtmutex_common.h"
#include "locking.h"

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <trace/events/lock.h>

extern "C" {
int max_lock_depth = 1024;
}

namespace {

struct rt_waiter_node task_waiter_node(struct task_struct *task);

/* The most urgent top waiter among the locks task owns. pi_lock held. */
struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *p)
{
	return rb_entry(p->pi_waiters.rb_leftmost, struct rt_mutex_waiter, pi_tree.entry);
}

bool task_has_pi_waiters(struct task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters.rb_root); }

struct rt_mutex_waiter *task_pi_blocked_on(struct task_struct *p) { return p->pi_blocked_on; }

/* The lock p waits for, or NULL. p's pi_lock held. */
struct rt_mutex_base *blocked_lock(struct task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

/* Takes the waiter's priority from its task. The task's pi_lock and the
 * lock's wait_lock held: the waiters tree is sorted by it. */
void waiter_update_prio(struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	struct rt_waiter_node n = task_waiter_node(task);

	waiter->tree.prio = n.prio;
	waiter->tree.deadline = n.deadline;
}

/* Copies the sorted priority for the owner's tree. Owner's pi_lock held. */
void waiter_clone_prio(struct rt_mutex_waiter *waiter)
{
	waiter->pi_tree.prio = waiter->tree.prio;
	waiter->pi_tree.deadline = waiter->tree.deadline;
}

/* The node task would wait with now. */
struct rt_waiter_node task_waiter_node(struct task_struct *task)
{
	struct rt_waiter_node n = {};

	n.prio = rt_waiter_prio_of(task);
	n.deadline = task->dl.deadline;
	return n;
}

/* Whether waiter is sorted by its task's current priority already. */
bool waiter_prio_current(struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	struct rt_waiter_node n = task_waiter_node(task);

	return rt_waiter_node_equal(&waiter->tree, &n);
}

bool tree_less(struct rb_node *a, const struct rb_node *b)
{
	return rt_waiter_node_less(rb_entry(a, struct rt_waiter_node, entry),
				   rb_entry(b, struct rt_waiter_node, entry));
}

/* A waiter into or out of one of its two trees, by its node there. */
template <struct rt_waiter_node rt_mutex_waiter::*Node>
void waiter_tree_add(struct rb_root_cached *root, struct rt_mutex_waiter *waiter)
{
	rb_add_cached(&(waiter->*Node).entry, root, tree_less);
}

template <struct rt_waiter_node rt_mutex_waiter::*Node>
void waiter_tree_del(struct rb_root_cached *root, struct rt_mutex_waiter *waiter)
{
	struct rb_node *entry = &(waiter->*Node).entry;

	if (RB_EMPTY_NODE(entry))
		return;
	rb_erase_cached(entry, root);
	RB_CLEAR_NODE(entry);
}

void rt_mutex_enqueue(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_add<&rt_mutex_waiter::tree>(&lock->waiters, waiter);
}

void rt_mutex_dequeue(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_del<&rt_mutex_waiter::tree>(&lock->waiters, waiter);
}

void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_add<&rt_mutex_waiter::pi_tree>(&task->pi_waiters, waiter);
}

void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_del<&rt_mutex_waiter::pi_tree>(&task->pi_waiters, waiter);
}

/* Sets p's effective priority from its top inheritance waiter. p's
 * pi_lock held. */
void rt_mutex_adjust_prio(struct task_struct *p)
{
	struct task_struct *pi_task = task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr;

	rt_mutex_setprio(p, pi_task);
}

unsigned long owner_word(struct rt_mutex_base *lock) { return (unsigned long)READ_ONCE(lock->owner); }

/* Sets the has-waiters bit, so that no fast path succeeds meanwhile. */
void mark_rt_mutex_waiters(struct rt_mutex_base *lock)
{
	unsigned long owner = owner_word(lock);

	while (!(owner & RT_MUTEX_HAS_WAITERS) &&
	       !__atomic_compare_exchange_n((unsigned long *)&lock->owner, &owner, owner | RT_MUTEX_HAS_WAITERS,
					    false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}

/* Drops wait_lock and releases a lock that has no waiters, unless one
 * arrived meanwhile (the exchange then fails and the caller retries). */
bool unlock_rt_mutex_safe(struct rt_mutex_base *lock, unsigned long flags)
{
	struct task_struct *owner = rt_mutex_base_owner(lock);

	WRITE_ONCE(lock->owner, owner);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return rt_mutex_cmpxchg_release(lock, owner, nullptr);
}

/* Wakes what was queued under wait_lock; pre-emption stays off across the
 * drop, so that the woken task cannot pre-empt the waker before it is
 * done. */
void rt_mutex_wake_up_q(struct wake_q_head *wqh)
{
	if (!wake_q_empty(wqh)) {
		wake_up_q(wqh);
		wake_q_init(wqh);
	}
}

/* The depth limit reported last, so that one setting warns once. */
int prev_max_lock_depth;

/*
 * Walks from task along the chain of locks and owners it waits behind,
 * re-sorting each waiter by its task's priority and passing the change on
 * to each owner; in full mode it follows the whole chain to find a cycle.
 * Holds a reference on task on entry and drops it on every exit.
 * orig_lock: the lock the walk started from (NULL from a priority change);
 * next_lock: the lock task was seen blocked on; orig_waiter: the waiter
 * that started the walk; top_task: the task whose priority started it.
 */
int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
			       struct rt_mutex_base *orig_lock, struct rt_mutex_base *next_lock,
			       struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
	struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
	struct rt_mutex_waiter *prerequeue_top_waiter;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	int ret = 0, depth = 0;
	struct rt_mutex_base *lock;
	bool requeue = true;

again:
	if (++depth > max_lock_depth) {
		if (prev_max_lock_depth != max_lock_depth) {
			prev_max_lock_depth = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, task_pid_nr(top_task));
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	raw_spin_lock_irq(&task->pi_lock);
	waiter = task_pi_blocked_on(task);
	/* Woken, or the lock the walk started from was released meanwhile:
	 * the chain is gone. */
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_base_owner(orig_lock))
		goto out_unlock_pi;
	/* Blocked somewhere else now: whoever moved it walks that chain. */
	if (next_lock != waiter->lock)
		goto out_unlock_pi;

	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		/* The change does not reach past this owner, unless the walk
		 * looks for a cycle. */
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}

	if (waiter_prio_current(waiter, task)) {
		if (!detect_deadlock)
			goto out_unlock_pi;
		requeue = false;
	}

	lock = waiter->lock;
	/* The reverse of the lock order: try, and back off. */
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irq(&task->pi_lock);
		lock_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_base_owner(lock) == top_task) {
		ret = -EDEADLK;
		raw_spin_unlock(&lock->wait_lock);
		goto out_unlock_pi;
	}

	if (!requeue) {
		/* Deadlock detection only: follow the chain unchanged. */
		raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);
		if (!rt_mutex_base_owner(lock)) {
			raw_spin_unlock_irq(&lock->wait_lock);
			return 0;
		}
		task = get_task_struct(rt_mutex_base_owner(lock));
		raw_spin_lock(&task->pi_lock);
		goto next_owner;
	}

	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter_update_prio(waiter, task);
	rt_mutex_enqueue(lock, waiter);

	raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_base_owner(lock)) {
		/* A hand-over is in progress: the new top waiter must get a
		 * chance to take the lock. */
		top_waiter = rt_mutex_top_waiter(lock);
		if (prerequeue_top_waiter != top_waiter)
			wake_up_state(top_waiter->task, top_waiter->wake_state);
		raw_spin_unlock_irq(&lock->wait_lock);
		return 0;
	}

	task = get_task_struct(rt_mutex_base_owner(lock));
	raw_spin_lock(&task->pi_lock);

	if (waiter == rt_mutex_top_waiter(lock)) {
		/* The walk's waiter became (or stays) the lock's top: it stands
		 * for the lock in the owner's tree. */
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		waiter_clone_prio(waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		/* The walk's waiter lost the top: the new top stands for the lock. */
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		waiter_clone_prio(waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	}

next_owner:
	next_lock = blocked_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock(&task->pi_lock);
	raw_spin_unlock_irq(&lock->wait_lock);

	if (!next_lock)
		goto out_put_task;
	/* Past a waiter that is not the top one, nothing changes further on
	 * (requeueing is off only while looking for a cycle). */
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irq(&task->pi_lock);
out_put_task:
	put_task_struct(task);
	return ret;
}

/* Whether waiter's task should stop spinning on owner and sleep. */
bool rtmutex_spin_on_owner(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter, struct task_struct *owner)
{
	bool res = true;

	rcu_read_lock();
	for (;;) {
		if (owner != rt_mutex_base_owner(lock))
			break;
		if (!owner_on_cpu(owner) || need_resched() || !rt_mutex_has_waiters(lock) ||
		    rt_mutex_top_waiter(lock) != waiter) {
			res = false;
			break;
		}
		lock_relax();
	}
	rcu_read_unlock();
	return res;
}

/* Parks a task whose lock would close a cycle: it can never be granted,
 * and returning would let the caller run without the lock. */
[[noreturn]] void rt_mutex_handle_deadlock(struct rt_mutex_base *lock)
{
	WARN(1, "rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		rt_mutex_schedule();
	}
}

} // namespace

struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex_base *lock)
{
	struct rb_node *leftmost = rb_first_cached(&lock->waiters);
	struct rt_mutex_waiter *w;

	if (!leftmost)
		return nullptr;
	w = rb_entry(leftmost, struct rt_mutex_waiter, tree.entry);
	BUG_ON(w->lock != lock);
	return w;
}

void rt_mutex_set_owner(struct rt_mutex_base *lock, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner;

	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	__atomic_exchange_n((unsigned long *)&lock->owner, val, __ATOMIC_ACQUIRE);
}

void rt_mutex_clear_owner(struct rt_mutex_base *lock)
{
	WRITE_ONCE(lock->owner, (struct task_struct *)(rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0));
}

void fixup_rt_mutex_waiters(struct rt_mutex_base *lock, bool acquire_lock)
{
	unsigned long owner = owner_word(lock);

	if (rt_mutex_has_waiters(lock) || !(owner & RT_MUTEX_HAS_WAITERS))
		return;
	if (acquire_lock)
		__atomic_exchange_n((unsigned long *)&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_ACQUIRE);
	else
		WRITE_ONCE(lock->owner, (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS));
}

bool rt_mutex_cmpxchg_acquire(struct rt_mutex_base *lock, struct task_struct *old, struct task_struct *n)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, n, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

bool rt_mutex_cmpxchg_release(struct rt_mutex_base *lock, struct task_struct *old, struct task_struct *n)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, n, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

int try_to_take_rt_mutex(struct rt_mutex_base *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&lock->wait_lock);

	mark_rt_mutex_waiters(lock);
	if (rt_mutex_base_owner(lock))
		return 0;

	if (waiter) {
		struct rt_mutex_waiter *top_waiter = rt_mutex_top_waiter(lock);

		/* Only the top waiter, or one more urgent than it, may take
		 * the lock; never one merely equal. */
		if (waiter != top_waiter) {
			if (!top_waiter || !rt_waiter_node_less(&waiter->tree, &top_waiter->tree))
				return 0;
		}
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		struct rt_mutex_waiter *top = rt_mutex_top_waiter(lock);
		struct rt_waiter_node mine = task_waiter_node(task);

		if (!rt_waiter_node_less(&mine, &top->tree))
			return 0;
	} else {
		goto takeit;
	}

	raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock(&task->pi_lock);

takeit:
	rt_mutex_set_owner(lock, task);
	return 1;
}

int task_blocks_on_rt_mutex(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
			    enum rtmutex_chainwalk chwalk, struct wake_q_head *wake_q)
{
	struct task_struct *owner = rt_mutex_base_owner(lock);
	struct rt_mutex_waiter *top_waiter = waiter;
	struct rt_mutex_base *next_lock;
	int chain_walk = 0, res;

	lockdep_assert_held(&lock->wait_lock);

	/* Blocking on a lock the task owns can never end. */
	if (owner == task)
		return -EDEADLK;

	raw_spin_lock(&task->pi_lock);
	waiter->task = task;
	waiter->lock = lock;
	waiter_update_prio(waiter, task);
	waiter_clone_prio(waiter);
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock(&task->pi_lock);

	if (!owner)
		return 0;

	raw_spin_lock(&owner->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = 1;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = 1;
	}
	next_lock = blocked_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!chain_walk || !next_lock)
		return 0;

	/* The walk takes the locks in the other order: drop the ones held. */
	get_task_struct(owner);
	preempt_disable();
	raw_spin_unlock_irq(&lock->wait_lock);
	if (wake_q)
		rt_mutex_wake_up_q(wake_q);
	preempt_enable();
	res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock_irq(&lock->wait_lock);
	return res;
}

void mark_wakeup_next_waiter(struct wake_q_head *wqh, struct rt_mutex_base *lock)
{
	struct rt_mutex_waiter *waiter;

	lockdep_assert_held(&lock->wait_lock);
	raw_spin_lock(&current->pi_lock);
	waiter = rt_mutex_top_waiter(lock);
	/* Drop the boost the waiter gave before it can run, so that the
	 * releasing task does not keep running boosted in its place. */
	rt_mutex_dequeue_pi(current, waiter);
	rt_mutex_adjust_prio(current);
	/* No owner, but waiters: no fast path takes it, and only a waiter
	 * more urgent than this one can steal it. */
	lock->owner = (struct task_struct *)RT_MUTEX_HAS_WAITERS;
	/* Pre-emption stays off until rt_mutex_postunlock has woken it. */
	preempt_disable();
	wake_q_add(wqh, waiter->task);
	raw_spin_unlock(&current->pi_lock);
}

void remove_waiter(struct rt_mutex_base *lock, struct rt_mutex_waiter *waiter)
{
	bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_base_owner(lock);
	struct task_struct *task = waiter->task;
	struct rt_mutex_base *next_lock;

	lockdep_assert_held(&lock->wait_lock);

	raw_spin_lock(&task->pi_lock);
	rt_mutex_dequeue(lock, waiter);
	task->pi_blocked_on = nullptr;
	raw_spin_unlock(&task->pi_lock);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock(&owner->pi_lock);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio(owner);
	next_lock = blocked_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, task);
	raw_spin_lock_irq(&lock->wait_lock);
}

int rt_mutex_slowlock_block(struct rt_mutex_base *lock, unsigned int state, struct hrtimer_sleeper *timeout,
			    struct rt_mutex_waiter *waiter, struct wake_q_head *wake_q)
{
	struct task_struct *owner;
	int ret = 0;

	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			break;
		if (timeout && !timeout->task) {
			ret = -ETIMEDOUT;
			break;
		}
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			break;
		}

		owner = waiter == rt_mutex_top_waiter(lock) ? rt_mutex_base_owner(lock) : nullptr;
		preempt_disable();
		raw_spin_unlock_irq(&lock->wait_lock);
		if (wake_q)
			rt_mutex_wake_up_q(wake_q);
		preempt_enable();

		/* The top waiter spins while the owner runs: it is likely to
		 * release soon, and a sleep would cost more. */
		if (!owner || !rtmutex_spin_on_owner(lock, waiter, owner))
			rt_mutex_schedule();

		raw_spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

int rt_mutex_slowlock(struct rt_mutex_base *lock, unsigned int state)
{
	struct rt_mutex_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;
	int ret;

	rt_mutex_pre_schedule();
	raw_spin_lock_irqsave(&lock->wait_lock, flags);

	if (try_to_take_rt_mutex(lock, current, nullptr)) {
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		rt_mutex_post_schedule();
		return 0;
	}

	rt_mutex_init_waiter(&waiter);

	set_current_state(state);
	trace_contention_begin(lock, LCB_F_RT);
	ret = task_blocks_on_rt_mutex(lock, &waiter, current, RT_MUTEX_MIN_CHAINWALK, &wake_q);
	if (likely(!ret))
		ret = rt_mutex_slowlock_block(lock, state, nullptr, &waiter, &wake_q);

	if (unlikely(ret)) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, &waiter);
		if (ret == -EDEADLK) {
			raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			rt_mutex_handle_deadlock(lock);
		}
	}

	fixup_rt_mutex_waiters(lock, true);
	trace_contention_end(lock, ret);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	rt_mutex_wake_up_q(&wake_q);
	rt_mutex_post_schedule();
	return ret;
}

void rt_mutex_slowunlock(struct rt_mutex_base *lock)
{
	DEFINE_WAKE_Q(wqh);
	unsigned long flags;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	while (!rt_mutex_has_waiters(lock)) {
		if (unlock_rt_mutex_safe(lock, flags))
			return;
		/* A waiter came between the drop and the exchange. */
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
	}
	mark_wakeup_next_waiter(&wqh, lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	rt_mutex_postunlock(&wqh);
}

int rt_mutex_slowtrylock(struct rt_mutex_base *lock)
{
	unsigned long flags;
	int ret;

	/* Nothing to try while someone owns it. */
	if (rt_mutex_base_owner(lock))
		return 0;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_rt_mutex_waiters(lock, true);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

extern "C" {

void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex_waiter *waiter;
	struct rt_mutex_base *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	if (!waiter || waiter_prio_current(waiter, task)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	next_lock = waiter->lock;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	get_task_struct(task);
	rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

void rt_mutex_postunlock(struct wake_q_head *wqh)
{
	wake_up_q(wqh);
	preempt_enable();
}

} // extern "C"
