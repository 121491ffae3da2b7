// Priority-inheriting futexes. The word holds the owner's thread id; an
// uncontended lock and unlock are user space's own compare-and-exchange.
// When a locker must block, the kernel attaches a PI state to the futex:
// an rt-mutex held on behalf of the user-space owner, on which the waiters
// block, so that the owner inherits their priority.
//
// Invariants: a PI state exists while a waiter is queued with a reference
// to it; its owner has it on its pi_state_list; while one exists the
// word's FUTEX_WAITERS bit is set. The user word and the kernel state are
// checked against each other on every attach, and a mismatch is -EINVAL.
//
// Lock order: bucket lock, then the rt-mutex wait_lock, then a task's
// pi_lock. A locker never blocks on the rt-mutex with the bucket lock
// held: it enqueues its rt-waiter under the wait_lock, drops the bucket
// lock, and sleeps.
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>

#include "../locking/rtmutex_common.h"
#include "futex.h"

extern "C" {

int refill_pi_state_cache(void)
{
	struct futex_pi_state *pi_state;

	if (likely(current->pi_state_cache))
		return 0;
	pi_state = (struct futex_pi_state *)kzalloc(sizeof(*pi_state), GFP_KERNEL);
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	pi_state->owner = nullptr;
	refcount_set(&pi_state->refcount, 1);
	pi_state->key = FUTEX_KEY_INIT;
	current->pi_state_cache = pi_state;
	return 0;
}

} // extern "C"

static struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *pi_state = current->pi_state_cache;

	WARN_ON(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

/* The state changes owner: off the old owner's list, onto the new one's.
 * Caller holds the rt-mutex wait_lock. */
static void pi_state_update_owner(struct futex_pi_state *pi_state, struct task_struct *new_owner)
{
	struct task_struct *old_owner = pi_state->owner;

	lockdep_assert_held(&pi_state->pi_mutex.wait_lock);
	if (old_owner) {
		raw_spin_lock(&old_owner->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		raw_spin_unlock(&old_owner->pi_lock);
	}
	if (new_owner) {
		raw_spin_lock(&new_owner->pi_lock);
		WARN_ON(!list_empty(&pi_state->list));
		list_add(&pi_state->list, &new_owner->pi_state_list);
		pi_state->owner = new_owner;
		raw_spin_unlock(&new_owner->pi_lock);
	}
}

extern "C" {

void get_pi_state(struct futex_pi_state *pi_state) { WARN_ON_ONCE(!refcount_inc_not_zero(&pi_state->refcount)); }

void put_pi_state(struct futex_pi_state *pi_state)
{
	if (!pi_state)
		return;
	if (!refcount_dec_and_test(&pi_state->refcount))
		return;

	/* Still owned: detach it and release the rt-mutex held for the
	 * owner. */
	if (pi_state->owner) {
		unsigned long flags;

		raw_spin_lock_irqsave(&pi_state->pi_mutex.wait_lock, flags);
		pi_state_update_owner(pi_state, nullptr);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex);
		raw_spin_unlock_irqrestore(&pi_state->pi_mutex.wait_lock, flags);
	}

	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		/* Recycled as the spare: it is reset, not freed. */
		pi_state->owner = nullptr;
		refcount_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

} // extern "C"

/* The word and an existing PI state, checked against each other with the
 * wait_lock held. 0 with a reference stored in *ps, or the error. */
static int attach_to_pi_state(u32 __user *uaddr, u32 uval, struct futex_pi_state *pi_state,
			      struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	u32 uval2;
	int ret;

	/* A waiter without one mixes plain and PI operations on a word. */
	if (unlikely(!pi_state))
		return -EINVAL;

	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);

	/* The word may have changed since it was read. */
	if (futex_get_value_locked(&uval2, uaddr))
		goto out_efault;
	if (uval != uval2)
		goto out_eagain;

	if (uval & FUTEX_OWNER_DIED) {
		/* The exit clean-up detached the owner. */
		if (!pi_state->owner) {
			if (pid)
				goto out_einval;
			goto out_attach;
		}
		/* The word was reset to 0 for an owner-died lock that still
		 * has its old kernel owner: take it over. */
		if (!pid)
			goto out_attach;
	} else {
		if (!pi_state->owner)
			goto out_einval;
	}

	/* The word must name the kernel's owner. */
	if (pid != task_pid_vnr(pi_state->owner))
		goto out_einval;

out_attach:
	get_pi_state(pi_state);
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	*ps = pi_state;
	return 0;

out_einval:
	ret = -EINVAL;
	goto out_error;
out_eagain:
	ret = -EAGAIN;
	goto out_error;
out_efault:
	ret = -EFAULT;
out_error:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

/* The owner is gone or going: -EBUSY to wait for its clean-up, -EFAULT or
 * -EAGAIN if the word moved on, -ESRCH if the owner really is no more. */
static int handle_exit_race(u32 __user *uaddr, u32 uval, struct task_struct *tsk)
{
	u32 uval2;

	if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
		return -EBUSY;
	if (futex_get_value_locked(&uval2, uaddr))
		return -EFAULT;
	if (uval2 != uval)
		return -EAGAIN;
	return -ESRCH;
}

/* A new PI state owned by p, from the current task's spare. Caller holds
 * p->pi_lock. */
static void __attach_to_pi_owner(struct task_struct *p, union futex_key *key, struct futex_pi_state **ps)
{
	struct futex_pi_state *pi_state = alloc_pi_state();

	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	*ps = pi_state;
}

static int attach_to_pi_owner(u32 __user *uaddr, u32 uval, union futex_key *key, struct futex_pi_state **ps,
			      struct task_struct **exiting)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	struct task_struct *p;

	if (!pid)
		return -EAGAIN;
	p = find_get_task_by_vpid(pid);
	if (!p)
		return handle_exit_race(uaddr, uval, nullptr);
	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}

	/* Under pi_lock the exit clean-up cannot run past this point. */
	raw_spin_lock_irq(&p->pi_lock);
	if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
		int ret = handle_exit_race(uaddr, uval, p);

		raw_spin_unlock_irq(&p->pi_lock);
		if (ret == -EBUSY)
			*exiting = p;
		else
			put_task_struct(p);
		return ret;
	}
	__attach_to_pi_owner(p, key, ps);
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	return 0;
}

static int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval)
{
	u32 curval;
	int err;

	err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
	if (unlikely(err))
		return err;
	return curval != uval ? -EAGAIN : 0;
}

extern "C" {

int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb, union futex_key *key,
			 struct futex_pi_state **ps, struct task_struct *task, struct task_struct **exiting,
			 int set_waiters)
{
	u32 uval, newval, vpid = (u32)task_pid_vnr(task);
	struct futex_q *top_waiter;
	int ret;

	if (futex_get_value_locked(&uval, uaddr))
		return -EFAULT;
	if (unlikely((uval & FUTEX_TID_MASK) == vpid))
		return -EDEADLK;

	/* Kernel waiters: their PI state decides. */
	top_waiter = futex_top_waiter(hb, key);
	if (top_waiter)
		return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);

	/* No owner: taken for task, keeping the owner-died bit. */
	if (!(uval & FUTEX_TID_MASK)) {
		newval = uval & FUTEX_OWNER_DIED;
		newval |= vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		ret = lock_pi_update_atomic(uaddr, uval, newval);
		if (ret)
			return ret;
		/* A requeue taking it for a waiter that others will queue
		 * behind: the state exists from the start. */
		if (set_waiters) {
			raw_spin_lock_irq(&task->pi_lock);
			__attach_to_pi_owner(task, key, ps);
			raw_spin_unlock_irq(&task->pi_lock);
		}
		return 1;
	}

	/* Owned: make the owner unlock through the kernel, then attach. */
	newval = uval | FUTEX_WAITERS;
	ret = lock_pi_update_atomic(uaddr, uval, newval);
	if (ret)
		return ret;
	return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

} // extern "C"

/* Makes argowner (the caller, or the rt-mutex's real owner) the owner in
 * the word and the state. Caller holds the bucket lock and the wait_lock;
 * both may be dropped and re-taken to fault the page in. 1 when the caller
 * owns the lock, 0 when it does not, or -EFAULT. */
static int __fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *argowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner, *newowner;
	u32 uval, curval, newval, newtid;
	int err = 0;

	oldowner = pi_state->owner;

retry:
	if (!argowner) {
		/* To the real owner. */
		if (oldowner != current) {
			/* Another task fixed it meanwhile. */
			return 0;
		}
		if (__rt_mutex_futex_trylock(&pi_state->pi_mutex)) {
			/* It was handed to this waiter after all. */
			return 1;
		}
		newowner = rt_mutex_base_owner(&pi_state->pi_mutex);
		/* Between an unlock and the wake-up of the next owner. */
		if (unlikely(!newowner)) {
			err = -EAGAIN;
			goto handle_err;
		}
	} else {
		WARN_ON_ONCE(argowner != current);
		if (oldowner == current)
			return 1;
		newowner = argowner;
	}

	newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;

	err = futex_get_value_locked(&uval, uaddr);
	if (err)
		goto handle_err;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
		if (err)
			goto handle_err;
		if (curval == uval)
			break;
		uval = curval;
	}

	pi_state_update_owner(pi_state, newowner);
	return argowner == current;

handle_err:
	/* Faulting needs the locks dropped; afterwards the state may have
	 * changed. */
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	spin_unlock(q->lock_ptr);

	switch (err) {
	case -EFAULT:
		err = fault_in_user_writeable(uaddr);
		break;
	case -EAGAIN:
		cond_resched();
		err = 0;
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}

	spin_lock(q->lock_ptr);
	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);

	if (pi_state->owner != oldowner)
		return argowner == current;
	if (!err)
		goto retry;

	/* The page cannot be made writable: the word stays wrong, but the
	 * kernel state follows the rt-mutex. */
	pi_state_update_owner(pi_state, rt_mutex_base_owner(&pi_state->pi_mutex));
	return err;
}

static int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *argowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	int ret;

	lockdep_assert_held(q->lock_ptr);
	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	ret = __fixup_pi_state_owner(uaddr, q, argowner);
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

extern "C" {

int fixup_pi_owner(u32 __user *uaddr, struct futex_q *q, int locked)
{
	if (locked) {
		/* Taken, possibly stolen from the owner the unlock chose. */
		if (q->pi_state->owner != current)
			return fixup_pi_state_owner(uaddr, q, current);
		return 1;
	}

	/* Not taken, but the state names this task as owner: give it to the
	 * real owner. */
	if (q->pi_state->owner == current)
		return fixup_pi_state_owner(uaddr, q, nullptr);

	/* This task owns the rt-mutex although the state disagrees. */
	if (WARN_ON_ONCE(rt_mutex_base_owner(&q->pi_state->pi_mutex) == current))
		return fixup_pi_state_owner(uaddr, q, current);
	return 0;
}

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
	struct hrtimer_sleeper timeout, *to;
	struct task_struct *exiting = nullptr;
	struct rt_mutex_waiter rt_waiter;
	struct futex_hash_bucket *hb;
	struct futex_q q = futex_q_init;
	DEFINE_WAKE_Q(wake_q);
	int res, ret;

	if (refill_pi_state_cache())
		return -ENOMEM;

	to = futex_setup_timer(time, &timeout, (int)flags, 0);

retry:
	ret = get_futex_key(uaddr, flags, &q.key, FUTEX_WRITE);
	if (unlikely(ret != 0))
		goto out;

retry_private:
	hb = futex_q_lock(&q);

	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, 0);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			/* Taken at once. */
			ret = 0;
			goto out_unlock_put_key;
		case -EFAULT:
			goto uaddr_faulted;
		case -EBUSY:
		case -EAGAIN:
			/* The owner is exiting, or the word moved: wait for the
			 * clean-up (if any), then try again. */
			futex_q_unlock(hb);
			wait_for_owner_exiting(ret, exiting);
			cond_resched();
			goto retry;
		default:
			goto out_unlock_put_key;
		}
	}

	WARN_ON(!q.pi_state);

	/* Queued with its state: the unlock path finds the waiter. */
	__futex_queue(&q, hb, current);

	if (trylock) {
		ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
		ret = ret ? 0 : -EWOULDBLOCK;
		goto no_block;
	}

	rt_mutex_pre_schedule();
	rt_mutex_init_waiter(&rt_waiter);

	/* Enqueued under the wait_lock before the bucket lock goes, so that
	 * an unlock finds either no futex waiter or one whose rt-waiter is
	 * enqueued; pre-emption stays off until the wake-ups are done. */
	raw_spin_lock_irq(&q.pi_state->pi_mutex.wait_lock);
	spin_unlock(q.lock_ptr);
	ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current, &wake_q);
	preempt_disable();
	raw_spin_unlock_irq(&q.pi_state->pi_mutex.wait_lock);
	wake_up_q(&wake_q);
	preempt_enable();

	if (ret) {
		if (ret == 1)
			ret = 0;
		goto cleanup;
	}

	if (unlikely(to))
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);

	ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);

cleanup:
	/* Gave up, but the lock may have been handed over meanwhile. */
	if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
		ret = 0;

	spin_lock(q.lock_ptr);
	rt_mutex_post_schedule();

no_block:
	res = fixup_pi_owner(uaddr, &q, !ret);
	if (res)
		ret = (res < 0) ? res : 0;
	futex_unqueue_pi(&q);
	spin_unlock(q.lock_ptr);
	goto out;

out_unlock_put_key:
	futex_q_unlock(hb);

out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
	futex_q_unlock(hb);
	ret = fault_in_user_writeable(uaddr);
	if (ret)
		goto out;
	if (!(flags & FLAGS_SHARED))
		goto retry_private;
	goto retry;
}

} // extern "C"

/* Hands the lock to the rt-mutex's top waiter: its tid in the word, then
 * the state and the rt-mutex. Caller holds the wait_lock (released here)
 * and a state reference; the bucket lock was dropped. */
static int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_pi_state *pi_state,
			 struct rt_mutex_waiter *top_waiter)
{
	struct task_struct *new_owner;
	bool postunlock = false;
	DEFINE_WAKE_Q(wqh);
	u32 curval, newval;
	int ret = 0;

	new_owner = top_waiter->task;
	newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);

	if (unlikely(futex_cmpxchg_value_locked(&curval, uaddr, uval, newval))) {
		ret = -EFAULT;
	} else if (curval != uval) {
		/* A change of the waiters or owner-died bit only is worth a
		 * retry; anything else is a damaged word. */
		if ((FUTEX_TID_MASK & curval) == uval)
			ret = -EAGAIN;
		else
			ret = -EINVAL;
	}

	if (!ret) {
		pi_state_update_owner(pi_state, new_owner);
		postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wqh);
	}

	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	if (postunlock)
		rt_mutex_postunlock(&wqh);
	return ret;
}

extern "C" {

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	u32 curval, uval, vpid = (u32)task_pid_vnr(current);
	union futex_key key = FUTEX_KEY_INIT;
	struct futex_hash_bucket *hb;
	struct futex_q *top_waiter;
	int ret;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	/* Only the owner unlocks. */
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;

	ret = get_futex_key(uaddr, flags, &key, FUTEX_WRITE);
	if (ret)
		return ret;

	hb = futex_hash(&key);
	spin_lock(&hb->lock);

retry_hb:
	top_waiter = futex_top_waiter(hb, &key);
	if (top_waiter) {
		struct futex_pi_state *pi_state = top_waiter->pi_state;
		struct rt_mutex_waiter *rt_waiter;

		ret = -EINVAL;
		if (!pi_state)
			goto out_unlock;
		if (pi_state->owner != current)
			goto out_unlock;

		raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);

		/* A futex waiter whose rt-waiter already left (time-out,
		 * signal): drop its stale entry and look again. */
		rt_waiter = rt_mutex_top_waiter(&pi_state->pi_mutex);
		if (!rt_waiter) {
			__futex_unqueue(top_waiter);
			raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
			goto retry_hb;
		}

		get_pi_state(pi_state);
		spin_unlock(&hb->lock);

		ret = wake_futex_pi(uaddr, uval, pi_state, rt_waiter);
		put_pi_state(pi_state);

		if (!ret)
			return ret;
		if (ret == -EFAULT)
			goto pi_faulted;
		if (ret == -EAGAIN)
			goto pi_retry;
		return ret;
	}

	/* No kernel waiter: the word becomes 0, waiters and owner-died bits
	 * included. */
	if ((ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, 0))) {
		spin_unlock(&hb->lock);
		goto pi_faulted;
	}
	ret = (curval == uval) ? 0 : -EAGAIN;

out_unlock:
	spin_unlock(&hb->lock);
	return ret;

pi_retry:
	cond_resched();
	goto retry;

pi_faulted:
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

} // extern "C"
