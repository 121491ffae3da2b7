// Requeue: moving waiters of one futex to another without waking them,
// and the requeue onto a priority-inheriting futex that condition
// variables use (the waiters of the plain futex become waiters of the PI
// futex's rt-mutex, and the first takes the lock at once if it is free).
//
// A requeue-PI waiter and the requeue meet through the entry's
// requeue_state: the requeue moves it NONE -> IN_PROGRESS and, when done,
// to DONE (now blocked on the rt-mutex) or LOCKED (acquired on the
// waiter's behalf); a failed requeue rewinds IN_PROGRESS -> NONE and
// WAIT -> IGNORE. A waiter that wakes early moves NONE -> IGNORE (the
// requeue leaves it alone) or IN_PROGRESS -> WAIT and spins until the
// requeue has finished with it.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>
#include <korvu/sched/signal.h>

#include "../locking/rtmutex_common.h"
#include "futex.h"

/* Moves q from bucket hb1 to hb2 and gives it key2. Both locks held. */
static inline void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
				 union futex_key *key2)
{
	/* The same bucket: only the key changes. */
	if (likely(&hb1->chain != &hb2->chain)) {
		plist_del(&q->list, &hb1->chain);
		futex_hb_waiters_dec(hb1);
		futex_hb_waiters_inc(hb2);
		plist_add(&q->list, &hb2->chain);
		q->lock_ptr = &hb2->lock;
	}
	q->key = *key2;
}

static inline bool futex_requeue_pi_prepare(struct futex_q *q, struct futex_pi_state *pi_state)
{
	int old, newval;

	/* Set up the PI state only for a waiter that has not woken. */
	old = atomic_read_acquire(&q->requeue_state);
	do {
		if (old == Q_REQUEUE_PI_IGNORE)
			return false;
		/* The proxy trylock left it IN_PROGRESS or WAIT. */
		if (old != Q_REQUEUE_PI_NONE)
			break;
		newval = Q_REQUEUE_PI_IN_PROGRESS;
	} while (!atomic_try_cmpxchg(&q->requeue_state, &old, newval));
	q->pi_state = pi_state;
	return true;
}

static inline void futex_requeue_pi_complete(struct futex_q *q, int locked)
{
	int old, newval;

	old = atomic_read_acquire(&q->requeue_state);
	do {
		if (old == Q_REQUEUE_PI_IGNORE)
			return;
		if (locked >= 0) {
			/* Requeued or acquired. */
			WARN_ON_ONCE(old != Q_REQUEUE_PI_IN_PROGRESS && old != Q_REQUEUE_PI_WAIT);
			newval = Q_REQUEUE_PI_DONE + locked;
		} else if (old == Q_REQUEUE_PI_IN_PROGRESS) {
			/* Failed: rewound. */
			newval = Q_REQUEUE_PI_NONE;
		} else {
			/* Failed while the waiter waits: it goes its way. */
			WARN_ON_ONCE(old != Q_REQUEUE_PI_WAIT);
			newval = Q_REQUEUE_PI_IGNORE;
		}
	} while (!atomic_try_cmpxchg(&q->requeue_state, &old, newval));
}

/* The waiter's side after waking: where the requeue left it. */
static inline int futex_requeue_pi_wakeup_sync(struct futex_q *q)
{
	int old, newval;

	old = atomic_read_acquire(&q->requeue_state);
	do {
		if (old >= Q_REQUEUE_PI_DONE)
			return old;
		if (old == Q_REQUEUE_PI_IN_PROGRESS)
			newval = Q_REQUEUE_PI_WAIT;
		else
			newval = Q_REQUEUE_PI_IGNORE;
	} while (!atomic_try_cmpxchg(&q->requeue_state, &old, newval));

	/* The requeue is working on this waiter: wait until it has finished. */
	if (old == Q_REQUEUE_PI_IN_PROGRESS) {
		while (atomic_read(&q->requeue_state) == Q_REQUEUE_PI_WAIT)
			cpu_relax();
		return atomic_read(&q->requeue_state);
	}
	return newval;
}

/* The waiter got the PI futex from the requeue: it leaves for the second
 * bucket's lock and wakes. Both bucket locks held. */
static inline void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb)
{
	q->key = *key;
	__futex_unqueue(q);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	futex_requeue_pi_complete(q, 1);
	wake_up_state(q->task, TASK_NORMAL);
}

/* Takes the PI futex for the top waiter of key1 if it is free. 1 when
 * taken, 0 when the state was set up (stored in *ps), or the error.
 * Both bucket locks held. */
static int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1,
				      struct futex_hash_bucket *hb2, union futex_key *key1, union futex_key *key2,
				      struct futex_pi_state **ps, struct task_struct **exiting, int set_waiters)
{
	struct futex_q *top_waiter;
	u32 curval;
	int ret;

	if (futex_get_value_locked(&curval, pifutex))
		return -EFAULT;

	top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;

	/* Only a waiter of the requeue-PI kind that expects this futex. */
	if (!top_waiter->rt_waiter || top_waiter->pi_state)
		return -EINVAL;
	if (!futex_match(top_waiter->requeue_pi_key, key2))
		return -EINVAL;

	if (!futex_requeue_pi_prepare(top_waiter, nullptr)) {
		/* It woke early: off the first chain, and retry. */
		plist_del(&top_waiter->list, &hb1->chain);
		futex_hb_waiters_dec(hb1);
		return -EAGAIN;
	}

	ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, exiting, set_waiters);
	if (ret == 1) {
		requeue_pi_wake_futex(top_waiter, key2, hb2);
	} else if (ret < 0) {
		futex_requeue_pi_complete(top_waiter, ret);
	} else {
		/* A state is attached; the waiter stays IN_PROGRESS. */
		WARN_ON_ONCE(!*ps);
	}
	return ret;
}

extern "C" {

int futex_requeue(u32 __user *uaddr1, unsigned int flags1, u32 __user *uaddr2, unsigned int flags2, int nr_wake,
		  int nr_requeue, u32 *cmpval, int requeue_pi)
{
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	int task_count = 0, ret;
	struct futex_pi_state *pi_state = nullptr;
	struct futex_hash_bucket *hb1, *hb2;
	struct futex_q *q, *next;
	DEFINE_WAKE_Q(wake_q);

	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;

	if (requeue_pi) {
		if (uaddr1 == uaddr2)
			return -EINVAL;
		/* Exactly one waiter may take the lock at once. */
		if (nr_wake != 1)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
	}

retry:
	ret = get_futex_key(uaddr1, flags1, &key1, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
	ret = get_futex_key(uaddr2, flags2, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;

	/* Requeueing onto the same futex is not requeueing. */
	if (requeue_pi && futex_match(&key1, &key2))
		return -EINVAL;

	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);

retry_private:
	/* Counted for the whole operation, so that a waker of the target
	 * takes the lock meanwhile. */
	futex_hb_waiters_inc(hb2);
	double_lock_hb(hb1, hb2);

	if (likely(cmpval != nullptr)) {
		u32 curval;

		ret = futex_get_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			ret = get_user(curval, uaddr1) ? -EFAULT : 0;
			if (ret)
				return ret;
			if (!(flags1 & FLAGS_SHARED))
				goto retry_private;
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi) {
		struct task_struct *exiting = nullptr;

		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue);
		switch (ret) {
		case 0:
			/* Nobody taken; requeue with the state, if any. */
			break;
		case 1:
			/* The top waiter took the lock: one task done. */
			task_count++;
			ret = 0;
			break;
		case -EFAULT:
			double_unlock_hb(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			return ret;
		case -EBUSY:
		case -EAGAIN:
			/* The owner is exiting, or the word or the top waiter
			 * moved: wait and try again. */
			double_unlock_hb(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			wait_for_owner_exiting(ret, exiting);
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	plist_for_each_entry_safe(q, next, &hb1->chain, list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!futex_match(&q->key, &key1))
			continue;

		/* Plain and requeue-PI waiters never mix. */
		if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
			ret = -EINVAL;
			break;
		}

		if (!requeue_pi) {
			if (++task_count <= nr_wake)
				q->wake(&wake_q, q);
			else
				requeue_futex(q, hb1, hb2, &key2);
			continue;
		}

		/* The waiter must expect the target futex. */
		if (!futex_match(q->requeue_pi_key, &key2)) {
			ret = -EINVAL;
			break;
		}

		/* A reference for the waiter's entry. */
		get_pi_state(pi_state);

		if (!futex_requeue_pi_prepare(q, pi_state)) {
			/* Woke early: left alone. */
			put_pi_state(pi_state);
			continue;
		}

		ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task);
		if (ret == 1) {
			/* Acquired for it. */
			requeue_pi_wake_futex(q, &key2, hb2);
			task_count++;
		} else if (ret) {
			/* A deadlock: the waiter keeps its futex. */
			q->pi_state = nullptr;
			put_pi_state(pi_state);
			futex_requeue_pi_complete(q, ret);
			break;
		} else {
			requeue_futex(q, hb1, hb2, &key2);
			futex_requeue_pi_complete(q, 0);
			task_count++;
		}
	}

	/* The reference of the proxy trylock. */
	put_pi_state(pi_state);

out_unlock:
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	futex_hb_waiters_dec(hb2);
	return ret ? ret : task_count;
}

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2)
{
	struct hrtimer_sleeper timeout, *to;
	struct rt_mutex_waiter rt_waiter;
	struct futex_hash_bucket *hb;
	union futex_key key2 = FUTEX_KEY_INIT;
	struct futex_q q = futex_q_init;
	struct rt_mutex_base *pi_mutex;
	int res, ret;

	if (uaddr == uaddr2)
		return -EINVAL;
	if (!bitset)
		return -EINVAL;

	to = futex_setup_timer(abs_time, &timeout, (int)flags, current->timer_slack_ns);

	/* The record a requeue enqueues onto the rt-mutex for this waiter. */
	rt_mutex_init_waiter(&rt_waiter);

	ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
	if (unlikely(ret != 0))
		goto out;

	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out;

	/* The two words must be different futexes. */
	if (futex_match(&q.key, &key2)) {
		futex_q_unlock(hb);
		ret = -EINVAL;
		goto out;
	}

	futex_wait_queue(hb, &q, to);

	switch (futex_requeue_pi_wakeup_sync(&q)) {
	case Q_REQUEUE_PI_IGNORE:
		/* Woken early, still a waiter of the first futex. */
		spin_lock(&hb->lock);
		if (!plist_node_empty(&q.list))
			__futex_unqueue(&q);
		spin_unlock(&hb->lock);
		if (to && !to->task)
			ret = -ETIMEDOUT;
		else if (signal_pending(current))
			ret = -ERESTARTNOINTR;
		else
			ret = -EAGAIN;
		break;

	case Q_REQUEUE_PI_LOCKED:
		/* The requeue took the lock for this waiter. */
		if (q.pi_state && q.pi_state->owner != current) {
			spin_lock(q.lock_ptr);
			ret = fixup_pi_owner(uaddr2, &q, 1);
			/* The reference the requeue handed over. */
			put_pi_state(q.pi_state);
			spin_unlock(q.lock_ptr);
			ret = ret < 0 ? ret : 0;
		} else {
			ret = 0;
		}
		break;

	case Q_REQUEUE_PI_DONE:
		/* Requeued: now a waiter of the PI futex's rt-mutex. */
		pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);

		/* Gave up, but the lock may have been handed over meanwhile. */
		if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
			ret = 0;

		spin_lock(q.lock_ptr);
		res = fixup_pi_owner(uaddr2, &q, !ret);
		if (res)
			ret = (res < 0) ? res : 0;
		futex_unqueue_pi(&q);
		spin_unlock(q.lock_ptr);

		/* The signal interrupted the wait for the lock: the caller
		 * retakes the condition from the start. */
		if (ret == -EINTR)
			ret = -EAGAIN;
		break;

	default:
		BUG();
	}

out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

} // extern "C"
