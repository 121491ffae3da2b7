// Mutexes and wound/wait mutexes.
//
// The owner word is the owning task's address or'ed with three flags:
//   WAITERS  the wait list is not empty: unlock must wake the first waiter;
//   HANDOFF  the first waiter asks the owner to hand the mutex over on
//            unlock instead of releasing it;
//   PICKUP   the mutex has been handed to the task in the word, which has
//            not taken it yet.
// Transitions: 0 -> task (lock), task -> 0 (unlock), task|WAITERS ->
// WAITERS (unlock, then wake), task|HANDOFF -> next|PICKUP (hand-off,
// WAITERS kept), next|PICKUP -> next (pick-up); the flags are cleared all
// at once when the last waiter leaves.
//
// A contender first spins while the owner runs on a processor (queued on
// the optimistic-spin queue, so that one spinner watches the owner), then
// queues on wait_list and sleeps. A woken first waiter that loses to a
// spinner sets HANDOFF, after which no newcomer can take the mutex before
// it. wait_lock protects the wait list and the hand-off; it is taken with
// interrupts as they are. Pre-emption stays off through the whole slow
// path except while it sleeps, and the tasks to wake are collected under
// wait_lock and woken after it is released.
//
// A wound/wait mutex is a mutex with the context that holds it; its slow
// path is the mutex's with the context's additions (ww_mutex.h).
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>
#include <korvu/ww_mutex.h>
#include <trace/events/lock.h>

#include "locking.h"

extern "C" {

static __always_inline unsigned long owner_word(struct mutex *lock) { return atomic_long_read(&lock->owner); }

static __always_inline bool waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

/* The uncontended cases: one compare-and-exchange each. */
static __always_inline bool mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;

	return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, (long)current);
}

static __always_inline bool mutex_unlock_fast(struct mutex *lock)
{
	long curr = (long)current;

	return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0);
}

/* One attempt, taking over a mutex handed to this task. With handoff (the
 * woken first waiter), an owned mutex gets the hand-off flag instead. */
static bool mutex_trylock_common(struct mutex *lock, bool handoff)
{
	unsigned long curr = (unsigned long)current;
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		unsigned long flags = owner & MUTEX_FLAGS;
		unsigned long task = owner & ~MUTEX_FLAGS;
		long want;

		if (!task) {
			want = (long)(curr | flags);
		} else if (flags & MUTEX_FLAG_PICKUP) {
			if (task != curr)
				return false;
			want = (long)(curr | (flags & ~MUTEX_FLAG_PICKUP));
		} else if (handoff) {
			if (flags & MUTEX_FLAG_HANDOFF)
				return false;
			if (atomic_long_try_cmpxchg_relaxed(&lock->owner, &owner, owner | MUTEX_FLAG_HANDOFF))
				return false;
			continue;
		} else {
			return false;
		}
		if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, want))
			return true;
	}
}

/* Caller holds wait_lock. */
static void mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *before)
{
	list_add_tail(&waiter->list, before);
	if (waiter_is_first(lock, waiter))
		atomic_long_or(MUTEX_FLAG_WAITERS, &lock->owner);
}

/* Caller holds wait_lock. The last waiter clears all three flags. */
static void mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		atomic_long_and(~(long)MUTEX_FLAGS, &lock->owner);
}

/* Passes the mutex to task (or releases it, with no task), keeping only
 * the waiters flag. Caller owns the mutex and holds wait_lock. */
static void mutex_handoff(struct mutex *lock, struct task_struct *task)
{
	long owner = atomic_long_read(&lock->owner);
	long want;

	do {
		want = (owner & MUTEX_FLAG_WAITERS) | (long)task;
		if (task)
			want |= MUTEX_FLAG_PICKUP;
	} while (!atomic_long_try_cmpxchg_release(&lock->owner, &owner, want));
}

/* ---- wound/wait additions ---- */

static __always_inline struct ww_mutex *ww_of(struct mutex *lock) { return container_of(lock, struct ww_mutex, base); }

/* a is younger than b. */
static __always_inline bool ww_ctx_less(struct ww_acquire_ctx *a, struct ww_acquire_ctx *b)
{
	return (long)(a->stamp - b->stamp) > 0;
}

/* Records the context as holder: under wait_lock in the slow path, or
 * lock-free after a fast acquire. */
static __always_inline void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
	ww->ctx = ctx;
	ctx->acquired++;
}

static __always_inline int ww_kill(struct ww_acquire_ctx *ctx) { return ctx->acquired > 0 ? -EDEADLK : 0; }

/* Wait-die: a younger waiter that holds locks must die, so it is woken to
 * notice. True under wait-die (whether or not it woke anyone). */
static bool ww_die(struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx, struct wake_q_head *wake_q)
{
	if (!ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && ww_ctx_less(waiter->ww_ctx, ctx))
		wake_q_add(wake_q, waiter->task);
	return true;
}

/* Wound-wait: the waiter's context ctx wounds the younger holder context
 * hold_ctx, and wakes the holder so that it notices. True if it wounded. */
static bool ww_wound(struct mutex *lock, struct ww_acquire_ctx *ctx, struct ww_acquire_ctx *hold_ctx,
	      struct wake_q_head *wake_q)
{
	struct task_struct *owner = __mutex_owner(lock);

	if (!hold_ctx || !owner)
		return false;
	if (ctx->acquired > 0 && ww_ctx_less(hold_ctx, ctx)) {
		hold_ctx->wounded = 1;
		if (owner != current)
			wake_q_add(wake_q, owner);
		return true;
	}
	return false;
}

/* After ctx acquired the lock: the first waiter with a context may have
 * to die (wait-die) or may wound ctx (wound-wait). Caller holds wait_lock
 * and is not on the list. */
static void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ctx, struct wake_q_head *wake_q)
{
	struct mutex_waiter *cur;

	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ww_die(cur, ctx, wake_q) || ww_wound(lock, cur->ww_ctx, ctx, wake_q))
			break;
	}
}

/* After an acquire outside wait_lock. */
static void ww_set_context_fastpath(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
	DEFINE_WAKE_Q(wake_q);

	ww_mutex_lock_acquired(ww, ctx);
	/* Pairs with the barrier before wounding in ww_add_waiter: either a
	 * waiter sees the new ctx, or this sees its waiters flag. */
	smp_mb();
	if (likely(!(owner_word(&ww->base) & MUTEX_FLAG_WAITERS)))
		return;
	raw_spin_lock(&ww->base.wait_lock);
	__ww_mutex_check_waiters(&ww->base, ctx, &wake_q);
	raw_spin_unlock(&ww->base.wait_lock);
	wake_up_q(&wake_q);
}

/* Queues a waiter with a context in stamp order among the other contexts
 * (oldest first; waiters without a context keep their places). Under
 * wait-die a younger context that holds locks fails at once. Caller holds
 * wait_lock. */
static int ww_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx,
		  struct wake_q_head *wake_q)
{
	struct mutex_waiter *cur, *pos = nullptr;

	list_for_each_entry_reverse(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ww_ctx_less(ctx, cur->ww_ctx)) {
			if (ctx->is_wait_die) {
				int ret = ww_kill(ctx);

				if (ret)
					return ret;
			}
			break;
		}
		pos = cur;
		ww_die(cur, ctx, wake_q);
	}
	mutex_add_waiter(lock, waiter, pos ? &pos->list : &lock->wait_list);
	if (!ctx->is_wait_die) {
		smp_mb();
		ww_wound(lock, ctx, READ_ONCE(ww_of(lock)->ctx), wake_q);
	}
	return 0;
}

/* Whether a waiting context must back off now. Caller holds wait_lock. */
static int ww_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx)
{
	struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww_of(lock)->ctx);
	struct mutex_waiter *cur;

	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die)
		return ctx->wounded ? ww_kill(ctx) : 0;
	if (hold_ctx && ww_ctx_less(ctx, hold_ctx))
		return ww_kill(ctx);
	/* A waiter ahead with a context is older: die. */
	for (cur = list_prev_entry(waiter, list); !list_entry_is_head(cur, &lock->wait_list, list);
	     cur = list_prev_entry(cur, list))
		if (cur->ww_ctx)
			return ww_kill(ctx);
	return 0;
}

/* Extra reasons for a context to stop spinning on the owner. */
static bool ww_stop_spinning(struct mutex *lock, struct ww_acquire_ctx *ctx, struct mutex_waiter *waiter)
{
	if (ctx->acquired > 0 && READ_ONCE(ww_of(lock)->ctx))
		return true;
	if (!waiter && (owner_word(lock) & MUTEX_FLAG_WAITERS))
		return true;
	return waiter && !waiter_is_first(lock, waiter);
}

/* ---- spinning ---- */

/* Spins while owner holds the lock and runs: true once the owner changed
 * (to another task or to none), false when spinning should stop. */
static bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner, struct ww_acquire_ctx *ctx,
			 struct mutex_waiter *waiter)
{
	bool ret = true;

	rcu_read_lock();
	while (__mutex_owner(lock) == owner) {
		if (!owner_on_cpu(owner) || need_resched() || (ctx && ww_stop_spinning(lock, ctx, waiter))) {
			ret = false;
			break;
		}
		lock_relax();
	}
	rcu_read_unlock();
	return ret;
}

/* Spinning makes sense while the mutex is free or its owner runs. */
static bool mutex_can_spin_on_owner(struct mutex *lock)
{
	struct task_struct *owner;
	bool ret;

	if (need_resched())
		return false;
	rcu_read_lock();
	owner = __mutex_owner(lock);
	ret = !owner || owner_on_cpu(owner);
	rcu_read_unlock();
	return ret;
}

/* Spins for the mutex, as a queued spinner or (with waiter) as the woken
 * first waiter. True when it took the mutex. */
static bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ctx, struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock) || !osq_lock(&lock->osq))
			goto fail;
	}
	for (;;) {
		struct task_struct *owner;

		if (mutex_trylock_common(lock, false)) {
			if (!waiter)
				osq_unlock(&lock->osq);
			return true;
		}
		owner = __mutex_owner(lock);
		if (owner && !mutex_spin_on_owner(lock, owner, ctx, waiter))
			break;
		lock_relax();
	}
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	/* Spinning stopped because this task should reschedule: do it now
	 * rather than after queuing. */
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

/* ---- the slow path ---- */

static int __sched __mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ctx)
{
	DEFINE_WAKE_Q(wake_q);
	struct mutex_waiter waiter;
	struct ww_mutex *ww = ctx ? ww_of(lock) : nullptr;
	int ret;

	if (ctx) {
		if (unlikely(ctx == READ_ONCE(ww->ctx)))
			return -EALREADY;
		/* A context that holds nothing starts afresh. */
		if (ctx->acquired == 0)
			ctx->wounded = 0;
	}

	might_resched();
	preempt_disable();
	trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
	if (mutex_trylock_common(lock, false) || mutex_optimistic_spin(lock, ctx, nullptr)) {
		trace_contention_end(lock, 0);
		if (ctx)
			ww_set_context_fastpath(ww, ctx);
		preempt_enable();
		return 0;
	}

	raw_spin_lock(&lock->wait_lock);
	if (mutex_trylock_common(lock, false)) {
		if (ctx)
			__ww_mutex_check_waiters(lock, ctx, &wake_q);
		goto skip_wait;
	}

	waiter.task = current;
	waiter.ww_ctx = ctx;
	if (!ctx) {
		mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = ww_add_waiter(lock, &waiter, ctx, &wake_q);
		if (ret)
			goto err_early_kill;
	}

	set_current_state(state);
	trace_contention_begin(lock, LCB_F_MUTEX);
	for (;;) {
		bool first;

		if (mutex_trylock_common(lock, false))
			goto acquired;
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}
		if (ctx) {
			ret = ww_check_kill(lock, &waiter, ctx);
			if (ret)
				goto err;
		}
		raw_spin_unlock(&lock->wait_lock);
		wake_up_q(&wake_q);
		wake_q_init(&wake_q);
		schedule_preempt_disabled();

		first = waiter_is_first(lock, &waiter);
		set_current_state(state);
		/* The first waiter asks for the hand-off if it loses again. */
		if (mutex_trylock_common(lock, first))
			break;
		if (first) {
			trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
			if (mutex_optimistic_spin(lock, ctx, &waiter))
				break;
			trace_contention_begin(lock, LCB_F_MUTEX);
		}
		raw_spin_lock(&lock->wait_lock);
	}
	raw_spin_lock(&lock->wait_lock);
acquired:
	__set_current_state(TASK_RUNNING);
	/* Under wound-wait a waiter that took the lock out of turn checks
	 * whom it must wound. */
	if (ctx && !ctx->is_wait_die && !waiter_is_first(lock, &waiter))
		__ww_mutex_check_waiters(lock, ctx, &wake_q);
	mutex_remove_waiter(lock, &waiter);
skip_wait:
	trace_contention_end(lock, 0);
	if (ctx)
		ww_mutex_lock_acquired(ww, ctx);
	raw_spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
	preempt_enable();
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	mutex_remove_waiter(lock, &waiter);
err_early_kill:
	trace_contention_end(lock, ret);
	raw_spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
	preempt_enable();
	return ret;
}

static void __sched __mutex_unlock_slowpath(struct mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	struct task_struct *next = nullptr;
	long owner = atomic_long_read(&lock->owner);

	/* Release at once unless a hand-off was asked for; with waiters,
	 * wake the first. */
	while (!(owner & MUTEX_FLAG_HANDOFF)) {
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, owner & MUTEX_FLAGS)) {
			if (!(owner & MUTEX_FLAG_WAITERS))
				return;
			break;
		}
	}

	raw_spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		next = list_first_entry(&lock->wait_list, struct mutex_waiter, list)->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & MUTEX_FLAG_HANDOFF)
		mutex_handoff(lock, next);
	preempt_disable();
	raw_spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
	preempt_enable();
}

static int __sched __mutex_lock(struct mutex *lock, unsigned int state)
{
	return __mutex_lock_common(lock, state, nullptr);
}

static int __sched __ww_mutex_lock(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ctx)
{
	return __mutex_lock_common(lock, state, ctx);
}

/* The slow paths of the entry points, out of their fast paths' way. */
static noinline void __sched __mutex_lock_slowpath(struct mutex *lock) { __mutex_lock(lock, TASK_UNINTERRUPTIBLE); }

static noinline int __sched __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return __mutex_lock(lock, TASK_INTERRUPTIBLE);
}

static noinline int __sched __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return __mutex_lock(lock, TASK_KILLABLE);
}

static noinline int __sched __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __ww_mutex_lock(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

static noinline int __sched __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return __ww_mutex_lock(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

/* The fast path of the wound/wait entries: a free lock is recorded as
 * the context's at once. */
static __always_inline bool ww_mutex_lock_fast(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (!mutex_trylock_fast(&lock->base))
		return false;
	if (ctx)
		ww_set_context_fastpath(lock, ctx);
	return true;
}

} // extern "C"

bool lockdep_is_held(struct mutex *lock) { return __mutex_owner(lock) == current; }

extern "C" {

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	lockdep_init_map(lock, name, key);
	atomic_long_set(&lock->owner, 0);
	raw_spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

/* The lock order is checked before any wait, so that a deadlock is
 * reported before it happens; a wait given up takes the record back. */
static __always_inline void mutex_lock_classed(struct mutex *lock, unsigned int subclass, unsigned long ip)
{
	might_sleep();
	lock_acquire(lock, subclass, LOCKDEP_SLEEP | LOCKDEP_MUTEX, ip);
	if (!mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

static __always_inline int mutex_lock_interruptible_classed(struct mutex *lock, unsigned int subclass,
							     unsigned long ip)
{
	int ret = 0;

	might_sleep();
	lock_acquire(lock, subclass, LOCKDEP_SLEEP | LOCKDEP_MUTEX, ip);
	if (!mutex_trylock_fast(lock))
		ret = __mutex_lock_interruptible_slowpath(lock);
	if (ret)
		lock_release(lock, LOCKDEP_SLEEP);
	return ret;
}

void __sched mutex_lock(struct mutex *lock) { mutex_lock_classed(lock, 0, _RET_IP_); }

int __sched mutex_lock_interruptible(struct mutex *lock)
{
	return mutex_lock_interruptible_classed(lock, 0, _RET_IP_);
}

#ifdef CONFIG_DEBUG_SPINLOCK
void __sched _mutex_lock_nested(struct mutex *lock, unsigned int subclass)
{
	mutex_lock_classed(lock, subclass, _RET_IP_);
}

int __sched _mutex_lock_interruptible_nested(struct mutex *lock, unsigned int subclass)
{
	return mutex_lock_interruptible_classed(lock, subclass, _RET_IP_);
}
#endif

int __sched mutex_lock_killable(struct mutex *lock)
{
	int ret = 0;

	might_sleep();
	lock_acquire(lock, 0, LOCKDEP_SLEEP | LOCKDEP_MUTEX, _RET_IP_);
	if (!mutex_trylock_fast(lock))
		ret = __mutex_lock_killable_slowpath(lock);
	if (ret)
		lock_release(lock, LOCKDEP_SLEEP);
	return ret;
}

void __sched mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();

	mutex_lock(lock);
	io_schedule_finish(token);
}

int __sched mutex_trylock(struct mutex *lock)
{
	if (!mutex_trylock_common(lock, false))
		return 0;
	lock_acquire(lock, 0, LOCKDEP_SLEEP | LOCKDEP_TRY | LOCKDEP_MUTEX, _RET_IP_);
	return 1;
}

void __sched mutex_unlock(struct mutex *lock)
{
	lock_release(lock, LOCKDEP_SLEEP);
	if (!mutex_unlock_fast(lock))
		__mutex_unlock_slowpath(lock);
}

/* Decrements the count, taking the mutex only for the step to 0: 1 with
 * the mutex held when the count reached 0, else 0 without it. */
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

int __sched ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	might_sleep();
	if (ww_mutex_lock_fast(lock, ctx))
		return 0;
	return __ww_mutex_lock_slowpath(lock, ctx);
}

int __sched ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	might_sleep();
	if (ww_mutex_lock_fast(lock, ctx))
		return 0;
	return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

int __sched ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (!mutex_trylock_common(&lock->base, false))
		return 0;
	ww_set_context_fastpath(lock, ctx);
	return 1;
}

void __sched ww_mutex_unlock(struct ww_mutex *lock)
{
	struct ww_acquire_ctx *ctx = lock->ctx;

	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}

} // extern "C"
