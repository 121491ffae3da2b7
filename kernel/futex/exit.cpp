// What a thread's futexes need when it exits or executes a new program:
// the robust list it registered is walked, each futex the thread still
// owns is marked FUTEX_OWNER_DIED and one waiter woken, and the
// priority-inheriting futexes it owns in the kernel's view are released.
//
// The list lives in user memory and is the program's to damage: every
// read may fault, the list may loop, and a corrupt entry may point
// anywhere. The walk stops at the first fault and after ROBUST_LIST_LIMIT
// entries, and never reports an error.
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/futex.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/mutex.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>

#include "../locking/rtmutex_common.h"
#include "futex.h"

extern "C" {

int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, bool pi, bool pending_op)
{
	u32 uval, nval, mval;
	pid_t owner;
	int err;

	/* Futex words are 32-bit aligned. */
	if ((((unsigned long)uaddr) % sizeof(*uaddr)) != 0)
		return -1;

retry:
	if (get_user(uval, uaddr))
		return -1;

	owner = (pid_t)(uval & FUTEX_TID_MASK);

	if (owner != task_pid_vnr(curr)) {
		/* A pending lock the thread was taking or releasing when it
		 * died: free (owner 0), or nobody marked as waiting. A waiter
		 * woken for it may have lost that wake-up with the thread:
		 * wake one again, leaving the word as it is. */
		if (pending_op && !pi && (!owner || !(uval & FUTEX_WAITERS)))
			futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}

	/* Still the exiting thread's: the thread id goes, the owner-died bit
	 * comes, the waiters bit stays. */
	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;

	err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
	if (err) {
		switch (err) {
		case -EFAULT:
			if (fault_in_user_writeable(uaddr))
				return -1;
			goto retry;
		case -EAGAIN:
			cond_resched();
			goto retry;
		default:
			WARN_ON_ONCE(1);
			return err;
		}
	}
	if (nval != uval)
		goto retry;

	/* PI waiters are woken by the release of the PI states. */
	if (!pi && (uval & FUTEX_WAITERS))
		futex_wake(uaddr, FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

} // extern "C"

/* The two layouts of a robust list: 8-byte links and offset, or the
 * 32-bit program's 4-byte ones with the futex address computed modulo
 * 2^32. The head is three words: the first link, the offset to the futex
 * word, the pending entry; each entry starts with its link. */
struct robust_native {
	typedef unsigned long word;
	typedef long offset;
	static void __user *ptr(word w) { return (void __user *)w; }
	static u32 __user *futex(word entry, offset off) { return (u32 __user *)(entry + (unsigned long)off); }
};

struct robust_compat {
	typedef compat_uptr_t word;
	typedef s32 offset;
	static void __user *ptr(word w) { return compat_ptr(w); }
	static u32 __user *futex(word entry, offset off) { return (u32 __user *)compat_ptr(entry + (u32)off); }
};

/* One link: the entry it points to and its PI bit. */
template <class L> static int fetch_robust_entry(void __user *link, typename L::word *entry, unsigned int *pi)
{
	typename L::word v;

	if (get_user(v, (typename L::word __user *)link))
		return -EFAULT;
	*entry = v & ~(typename L::word)1;
	*pi = (unsigned int)(v & 1);
	return 0;
}

template <class L> static void walk_robust_list(struct task_struct *curr, typename L::word __user *head)
{
	typename L::word entry, next_entry, pending, self = (typename L::word)(unsigned long)head;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
	typename L::offset futex_offset;
	int rc;

	if (fetch_robust_entry<L>(&head[0], &entry, &pi))
		return;
	if (get_user(futex_offset, (typename L::offset __user *)&head[1]))
		return;
	if (fetch_robust_entry<L>(&head[2], &pending, &pip))
		return;

	while (entry != self) {
		/* The next link first: the death may change this entry. */
		rc = fetch_robust_entry<L>(L::ptr(entry), &next_entry, &next_pi);
		/* The pending entry is handled once, below. */
		if (entry != pending && handle_futex_death(L::futex(entry, futex_offset), curr, pi, false))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		/* A list that long is a loop or a damaged list. */
		if (!--limit)
			break;
		cond_resched();
	}

	if (pending)
		handle_futex_death(L::futex(pending, futex_offset), curr, pip, true);
}

extern "C" {

void exit_robust_list(struct task_struct *curr)
{
	walk_robust_list<robust_native>(curr, (unsigned long __user *)curr->robust_list);
}

void compat_exit_robust_list(struct task_struct *curr)
{
	walk_robust_list<robust_compat>(curr, (compat_uptr_t __user *)curr->compat_robust_list);
}

void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *next, *head = &curr->pi_state_list;
	struct futex_pi_state *pi_state;
	union futex_key key = FUTEX_KEY_INIT;

	/* Each state is taken off under its bucket lock, its wait_lock and the
	 * exiting thread's pi_lock, and its rt-mutex handed to the top waiter,
	 * who fixes the word (owner died) itself. */
	raw_spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		struct futex_hash_bucket *hb;

		next = head->next;
		pi_state = list_entry(next, struct futex_pi_state, list);
		key = pi_state->key;
		hb = futex_hash(&key);

		/* Being freed by its last put: let that finish. */
		if (!refcount_inc_not_zero(&pi_state->refcount)) {
			raw_spin_unlock_irq(&curr->pi_lock);
			cpu_relax();
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}
		raw_spin_unlock_irq(&curr->pi_lock);

		spin_lock(&hb->lock);
		raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
		raw_spin_lock(&curr->pi_lock);
		/* Changed while unlocked: start over. */
		if (head->next != next) {
			raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
			spin_unlock(&hb->lock);
			put_pi_state(pi_state);
			continue;
		}

		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;

		raw_spin_unlock(&curr->pi_lock);
		raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
		spin_unlock(&hb->lock);

		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);

		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}

} // extern "C"

static void futex_cleanup(struct task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

/* PI lockers that find the task EXITING wait on futex_exit_mutex, which
 * the clean-up holds throughout. */
static void futex_cleanup_begin(struct task_struct *tsk)
{
	mutex_lock(&tsk->futex_exit_mutex);
	raw_spin_lock_irq(&tsk->pi_lock);
	tsk->futex_state = FUTEX_STATE_EXITING;
	raw_spin_unlock_irq(&tsk->pi_lock);
}

static void futex_cleanup_end(struct task_struct *tsk, int state)
{
	tsk->futex_state = (unsigned int)state;
	mutex_unlock(&tsk->futex_exit_mutex);
}

extern "C" {

void futex_exit_recursive(struct task_struct *tsk)
{
	/* The clean-up faulted: its mutex is released, the state final. */
	if (tsk->futex_state == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
	tsk->futex_state = FUTEX_STATE_DEAD;
}

void futex_exec_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	/* The new program starts over with nothing held. */
	futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_release(struct task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

} // extern "C"
