// Waiting on and waking plain futexes: wait with a wake mask and an
// optional absolute time-out, wake of up to n waiters, the wake-op that
// changes a second word and wakes conditionally on it, and the wait on up
// to 128 words at once.
//
// The hand-over between waker and waiter: a waker takes a reference on
// the waiter's task, removes the entry from the chain and then stores NULL
// into its lock_ptr with release ordering; from that store on the entry
// (on the waiter's stack) may vanish. The task is woken only after the
// bucket lock is dropped. A waiter that wakes for its own reason (signal,
// time-out) and still finds its entry queued removes it itself.
#include <korvu/errno.h>
#include <korvu/freezer.h>
#include <korvu/hrtimer.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/restart_block.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/uaccess.h>
#include <arch/futex.h>

#include "futex.h"

extern "C" {

bool __futex_wake_mark(struct futex_q *q)
{
	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return false;
	__futex_unqueue(q);
	/* The entry belongs to the waiter again from here on. */
	smp_store_release(&q->lock_ptr, (spinlock_t *)nullptr);
	return true;
}

void futex_wake_mark(struct wake_q_head *wake_q, struct futex_q *q)
{
	struct task_struct *p = q->task;

	get_task_struct(p);
	if (!__futex_wake_mark(q)) {
		put_task_struct(p);
		return;
	}
	wake_q_add_safe(wake_q, p);
}

} // extern "C"

/* The wake of futex_wake once the bucket may hold waiters: apart, so
 * that a wake nobody waits for sets up no wake queue. */
static noinline int futex_wake_queued(struct futex_hash_bucket *hb, union futex_key *keyp,
							int nr_wake, u32 bitset)
{
	union futex_key key = *keyp;
	struct futex_q *q, *next;
	DEFINE_WAKE_Q(wake_q);
	int ret = 0;

	spin_lock(&hb->lock);
	plist_for_each_entry_safe(q, next, &hb->chain, list) {
		if (!futex_match(&q->key, &key))
			continue;
		if (q->pi_state || q->rt_waiter) {
			ret = -EINVAL;
			break;
		}
		if (!(q->bitset & bitset))
			continue;
		q->wake(&wake_q, q);
		if (++ret >= nr_wake)
			break;
	}
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
	return ret;
}

extern "C" {

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	struct futex_hash_bucket *hb;
	union futex_key key = FUTEX_KEY_INIT;
	int ret;

	if (!bitset)
		return -EINVAL;
	ret = get_futex_key(uaddr, flags, &key, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
	if ((flags & FLAGS_STRICT) && !nr_wake)
		return 0;

	hb = futex_hash(&key);
	/* Nobody queued or on the way: no lock to take. */
	if (!futex_hb_waiters_pending(hb))
		return 0;
	return futex_wake_queued(hb, &key, nr_wake, bitset);
}

} // extern "C"

/* The wake-op step on uaddr: the operation applied atomically, then the
 * comparison of the old value. 1/0 for the comparison, -ENOSYS for an
 * invalid op or comparison, -EFAULT on a fault. */
static int futex_atomic_op_inuser(unsigned int encoded_op, u32 __user *uaddr)
{
	unsigned int op = (encoded_op & 0x70000000) >> 28;
	unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = (int)(encoded_op << 8) >> 20; /* sign-extended bits 12-23 */
	int cmparg = (int)(encoded_op << 20) >> 20;
	int oldval, ret;

	if (encoded_op & ((unsigned int)FUTEX_OP_OPARG_SHIFT << 28)) {
		if (oparg < 0 || oparg > 31) {
			static DEFINE_RATELIMIT_STATE(shift_rs, 5 * HZ, 10);

			if (__ratelimit(&shift_rs))
				pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n", current->comm,
					oparg);
			oparg &= 31;
		}
		oparg = 1 << oparg;
	}

	pagefault_disable();
	ret = arch_futex_atomic_op_inuser((int)op, (u32)oparg, &oldval, uaddr);
	pagefault_enable();
	if (ret)
		return ret;

	switch (cmp) {
	case FUTEX_OP_CMP_EQ: return oldval == cmparg;
	case FUTEX_OP_CMP_NE: return oldval != cmparg;
	case FUTEX_OP_CMP_LT: return oldval < cmparg;
	case FUTEX_OP_CMP_GE: return oldval >= cmparg;
	case FUTEX_OP_CMP_LE: return oldval <= cmparg;
	case FUTEX_OP_CMP_GT: return oldval > cmparg;
	default: return -ENOSYS;
	}
}

/* Wakes up to nr waiters of key on hb (no mask), counting them; a PI or
 * requeue-PI waiter there is -EINVAL. Caller holds hb's lock. */
static int wake_op_chain(struct futex_hash_bucket *hb, union futex_key *key, int nr, struct wake_q_head *wake_q)
{
	struct futex_q *q, *next;
	int woken = 0;

	plist_for_each_entry_safe(q, next, &hb->chain, list) {
		if (!futex_match(&q->key, key))
			continue;
		if (q->pi_state || q->rt_waiter)
			return -EINVAL;
		q->wake(wake_q, q);
		if (++woken >= nr)
			break;
	}
	return woken;
}

extern "C" {

int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op)
{
	union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	struct futex_hash_bucket *hb1, *hb2;
	DEFINE_WAKE_Q(wake_q);
	int ret, op_ret;

retry:
	ret = get_futex_key(uaddr1, flags, &key1, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;
	ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
	if (unlikely(ret != 0))
		return ret;
	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);

retry_private:
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser((unsigned int)op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT)
			return op_ret;
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			return ret;
		cond_resched();
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}

	ret = wake_op_chain(hb1, &key1, nr_wake, &wake_q);
	if (ret >= 0 && op_ret > 0) {
		op_ret = wake_op_chain(hb2, &key2, nr_wake2, &wake_q);
		ret = op_ret < 0 ? op_ret : ret + op_ret;
	}

	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	return ret;
}

void futex_wait_queue(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout)
{
	/* The state is set before queueing, so that a wake-up between the
	 * unlock and the schedule() is not lost. */
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	futex_queue(q, hb, current);

	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);

	/* Already woken (lock_ptr cleared) or already timed out: no sleep. */
	if (likely(!plist_node_empty(&q->list)) && (!timeout || READ_ONCE(timeout->task)))
		schedule();
	__set_current_state(TASK_RUNNING);
}

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
		     struct futex_hash_bucket **hb)
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags, &q->key, FUTEX_READ);
	if (unlikely(ret != 0))
		return ret;

retry_private:
	*hb = futex_q_lock(q);
	ret = futex_get_value_locked(&uval, uaddr);
	if (ret) {
		futex_q_unlock(*hb);
		ret = get_user(uval, uaddr) ? -EFAULT : 0;
		if (ret)
			return ret;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}
	if (uval != val) {
		futex_q_unlock(*hb);
		ret = -EAGAIN;
	}
	return ret;
}

int __futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, struct hrtimer_sleeper *to, u32 bitset)
{
	struct futex_q q = futex_q_init;
	struct futex_hash_bucket *hb;
	int ret;

	if (!bitset)
		return -EINVAL;
	q.bitset = bitset;

retry:
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		return ret;
	futex_wait_queue(hb, &q, to);

	/* Dequeued by a waker: woken, whatever else happened meanwhile. */
	if (!futex_unqueue(&q))
		return 0;
	if (to && !to->task)
		return -ETIMEDOUT;
	/* A spurious wake-up: wait again. */
	if (!signal_pending(current))
		goto retry;
	return -ERESTARTSYS;
}

int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	struct hrtimer_sleeper timeout, *to;
	struct restart_block *restart;
	int ret;

	to = futex_setup_timer(abs_time, &timeout, (int)flags, current->timer_slack_ns);
	ret = __futex_wait(uaddr, flags, val, to, bitset);

	if (to)
		hrtimer_cancel(&to->timer);
	if (ret != -ERESTARTSYS || !abs_time)
		return ret;

	/* A timed wait resumes with the same absolute expiry. */
	restart = &current->restart_block;
	restart->futex.uaddr = uaddr;
	restart->futex.val = val;
	restart->futex.time = (u64)*abs_time;
	restart->futex.bitset = bitset;
	restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
	restart->fn = futex_wait_restart;
	return -ERESTART_RESTARTBLOCK;
}

long futex_wait_restart(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;

	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = (ktime_t)restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return (long)futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

int futex_parse_waitv(struct futex_vector *futexv, struct futex_waitv __user *uwaitv, unsigned int nr_futexes,
		      futex_wake_fn *wake, void *wake_data)
{
	struct futex_waitv aux;
	unsigned int i;

	for (i = 0; i < nr_futexes; i++) {
		unsigned int flags;

		if (copy_from_user(&aux, &uwaitv[i], sizeof(aux)))
			return -EFAULT;
		if ((aux.flags & ~FUTEX2_VALID_MASK) || aux.__reserved)
			return -EINVAL;
		flags = futex2_to_flags(aux.flags);
		if (!futex_flags_valid(flags))
			return -EINVAL;
		if (!futex_validate_input(flags, aux.val))
			return -EINVAL;

		futexv[i].w.flags = flags;
		futexv[i].w.val = aux.val;
		futexv[i].w.uaddr = aux.uaddr;
		futexv[i].q = futex_q_init;
		futexv[i].q.wake = wake;
		futexv[i].q.wake_data = wake_data;
	}
	return 0;
}

int futex_unqueue_multiple(struct futex_vector *v, int count)
{
	int ret = -1, i;

	for (i = 0; i < count; i++) {
		if (!futex_unqueue(&v[i].q))
			ret = i;
	}
	return ret;
}

int futex_wait_multiple_setup(struct futex_vector *vs, int count, int *woken)
{
	struct futex_hash_bucket *hb;
	bool retry = false;
	int ret, i;
	u32 uval;

	/* Keys first: no bucket lock may be held while a page is looked up. */
retry:
	for (i = 0; i < count; i++) {
		if (!(vs[i].w.flags & FLAGS_SHARED) && retry)
			continue;
		ret = get_futex_key(futex_uaddr(vs[i].w.uaddr), vs[i].w.flags, &vs[i].q.key, FUTEX_READ);
		if (unlikely(ret))
			return ret;
	}

	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);

	for (i = 0; i < count; i++) {
		u32 __user *uaddr = futex_uaddr(vs[i].w.uaddr);
		struct futex_q *q = &vs[i].q;
		u32 val = (u32)vs[i].w.val;

		hb = futex_q_lock(q);
		ret = futex_get_value_locked(&uval, uaddr);
		if (!ret && uval == val) {
			/* The state is already set: queue, unlock, go on. */
			futex_queue(q, hb, current);
			continue;
		}
		futex_q_unlock(hb);
		__set_current_state(TASK_RUNNING);

		/* Something queued already was woken: that is the answer. */
		*woken = futex_unqueue_multiple(vs, i);
		if (*woken >= 0)
			return 1;
		if (ret) {
			if (get_user(uval, uaddr))
				return -EFAULT;
			retry = true;
			goto retry;
		}
		if (uval != val)
			return -EAGAIN;
	}
	return 0;
}

int futex_wait_multiple(struct futex_vector *vs, unsigned int count, struct hrtimer_sleeper *to)
{
	int ret, woken = -1;

	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);

	for (;;) {
		unsigned int i;

		ret = futex_wait_multiple_setup(vs, (int)count, &woken);
		if (ret) {
			if (ret > 0)
				ret = woken;
			return ret;
		}

		/* Sleep unless one of the words was woken already or the
		 * timer fired. */
		if (!to || to->task) {
			for (i = 0; i < count; i++) {
				if (!READ_ONCE(vs[i].q.lock_ptr))
					break;
			}
			if (i == count)
				schedule();
		}
		__set_current_state(TASK_RUNNING);

		ret = futex_unqueue_multiple(vs, (int)count);
		if (ret >= 0)
			return ret;
		if (to && !to->task)
			return -ETIMEDOUT;
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}

} // extern "C"
