// Read-write semaphores.
//
// count: bit 0 a writer holds the lock, bit 1 the wait list is not empty,
// bit 2 hand-off (the first waiter has claimed the next acquisition: no
// stealing), bits 8-62 the readers (active or granted, 0x100 each), bit 63
// reader overflow. owner: the writer task, or the last reader with the
// reader-owned flag (a hint that stays after the reader leaves), plus the
// non-spinnable flag that stops writers from spinning.
//
// Readers that find the lock free take it with one add; a reader that
// finds waiters may still steal it unless readers probably own it or a
// writer or a hand-off is in the way. A writer spins on a running writer
// owner, and for a bounded time on readers, before it queues. Wake-ups are
// phase-fair: a first waiter that is a writer is woken alone; if it is a
// reader, every queued reader (up to 256) is granted the lock at once,
// counted in count before any of them is woken. A waiter whose time out
// has passed (at once for a real-time writer) sets the hand-off bit and
// then gets the lock next.
//
// wait_lock protects the wait list and is taken with interrupts off;
// pre-emption is off around every operation on count and owner; the tasks
// to wake are collected under wait_lock and woken after it is released.
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/spinlock.h>
#include <trace/events/lock.h>

#include "locking.h"

#define RWSEM_WRITER_LOCKED (1L << 0)
#define RWSEM_FLAG_WAITERS (1L << 1)
#define RWSEM_FLAG_HANDOFF (1L << 2)
#define RWSEM_FLAG_READFAIL (1L << 63)
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1L << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

#define RWSEM_READER_OWNED (1UL << 0)
#define RWSEM_NONSPINNABLE (1UL << 1)
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

/* Readers granted by one wake-up at the most. */
#define MAX_READERS_WAKEUP 0x100
/* A waiter may claim the hand-off once jiffies is past queuing plus this. */
#define RWSEM_WAIT_TIMEOUT 1

enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE, RWSEM_WAITING_FOR_READ };

enum rwsem_wake_type {
	RWSEM_WAKE_ANY,	       /* the first waiter, whatever it is */
	RWSEM_WAKE_READERS,    /* readers only */
	RWSEM_WAKE_READ_OWNED, /* readers own the lock: grant without a first grant */
};

enum owner_state {
	OWNER_NULL = 1 << 0,
	OWNER_WRITER = 1 << 1,
	OWNER_READER = 1 << 2,
	OWNER_NONSPINNABLE = 1 << 3,
};
#define OWNER_SPINNABLE (OWNER_NULL | OWNER_WRITER | OWNER_READER)

struct rwsem_waiter {
	struct list_head list;
	/* The waiting task; NULL once a reader has been granted the lock. */
	struct task_struct *task;
	enum rwsem_waiter_type type;
	unsigned long timeout;
	bool handoff_set;
};

extern "C" {

/* ---- owner ---- */

static __always_inline void rwsem_set_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, (long)current); }
static __always_inline void rwsem_clear_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, 0); }

/* The reader-owned owner word for task, keeping non-spinnable. */
static __always_inline void rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *task)
{
	long keep = atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE;

	atomic_long_set(&sem->owner, (long)task | RWSEM_READER_OWNED | keep);
}

static __always_inline bool rwsem_test_oflags(struct rw_semaphore *sem, long flags)
{
	return atomic_long_read(&sem->owner) & flags;
}

/* Only while readers own the lock: a writer owner is always spinnable. */
static void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);

	do {
		if (!(owner & RWSEM_READER_OWNED) || (owner & RWSEM_NONSPINNABLE))
			return;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE));
}

static __always_inline void rwsem_clear_nonspinnable(struct rw_semaphore *sem)
{
	if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
		atomic_long_and(~(long)RWSEM_NONSPINNABLE, &sem->owner);
}

static __always_inline struct task_struct *rwsem_owner_flags(struct rw_semaphore *sem, unsigned long *flags)
{
	unsigned long owner = atomic_long_read(&sem->owner);

	*flags = owner & RWSEM_OWNER_FLAGS_MASK;
	return (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

static __always_inline enum owner_state rwsem_owner_state(struct task_struct *owner, unsigned long flags)
{
	if (flags & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (flags & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner ? OWNER_WRITER : OWNER_NULL;
}

static __always_inline bool rt_or_dl_task(struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

/* ---- fast paths ---- */

static __always_inline bool rwsem_read_trylock(struct rw_semaphore *sem, long *cntp)
{
	*cntp = __atomic_add_fetch(&sem->count.counter, RWSEM_READER_BIAS, __ATOMIC_ACQUIRE);
	if (WARN_ON_ONCE(*cntp < 0))
		rwsem_set_nonspinnable(sem);
	if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem, current);
		return true;
	}
	return false;
}

static __always_inline bool rwsem_write_trylock(struct rw_semaphore *sem)
{
	long zero = RWSEM_UNLOCKED_VALUE;

	if (atomic_long_try_cmpxchg_acquire(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return true;
	}
	return false;
}

/* ---- the wait list (wait_lock held) ---- */

static __always_inline struct rwsem_waiter *rwsem_first_waiter(struct rw_semaphore *sem)
{
	return list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
}

/* False when the list became empty (the waiters and hand-off bits are then
 * cleared). */
static bool rwsem_del_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	list_del(&waiter->list);
	if (likely(!list_empty(&sem->wait_list)))
		return true;
	atomic_long_and(~(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS), &sem->count);
	return false;
}

/* Grants the lock to waiting readers or picks the writer to wake; see the
 * top of this file. The list is not empty. */
static void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type, struct wake_q_head *wake_q)
{
	struct rwsem_waiter *waiter = rwsem_first_waiter(sem), *tmp;
	long oldcount, woken = 0, adjustment = 0;
	LIST_HEAD(wlist);

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		/* The writer competes for the lock when it runs: nothing is
		 * granted to it here. */
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	/* An overflowing reader count admits no more readers. */
	if (atomic_long_read(&sem->count) < 0)
		return;

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		/* A first grant keeps a writer from slipping in while the
		 * readers are counted. */
		adjustment = RWSEM_READER_BIAS;
		oldcount = atomic_long_fetch_add(adjustment, &sem->count);
		if (unlikely(oldcount & RWSEM_WRITER_MASK)) {
			/* A writer stole it: a reader waiting past its time out
			 * claims the next acquisition. */
			if (time_after(jiffies, waiter->timeout)) {
				if (!(oldcount & RWSEM_FLAG_HANDOFF))
					adjustment -= RWSEM_FLAG_HANDOFF;
				waiter->handoff_set = true;
			}
			atomic_long_add(-adjustment, &sem->count);
			return;
		}
		rwsem_set_reader_owned(sem, waiter->task);
	}

	/* Every queued reader, in order, writers keeping their places. */
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		list_move_tail(&waiter->list, &wlist);
		if (++woken >= MAX_READERS_WAKEUP)
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	oldcount = atomic_long_read(&sem->count);
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken && (oldcount & RWSEM_FLAG_HANDOFF)) {
		adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	/* Clearing task lets the reader go: it may return and its waiter
	 * record vanish at once, so the task reference is taken first. */
	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *task = waiter->task;

		get_task_struct(task);
		smp_store_release(&waiter->task, nullptr);
		wake_q_add_safe(wake_q, task);
	}
}

/* After a waiter joined: wake whom the current count lets in. */
static void rwsem_cond_wake_waiter(struct rw_semaphore *sem, long count, struct wake_q_head *wake_q)
{
	enum rwsem_wake_type wake_type;

	if (count & RWSEM_WRITER_MASK)
		return;
	if (count & RWSEM_READER_MASK) {
		wake_type = RWSEM_WAKE_READERS;
	} else {
		wake_type = RWSEM_WAKE_ANY;
		rwsem_clear_nonspinnable(sem);
	}
	rwsem_mark_wake(sem, wake_type, wake_q);
}

/* An interrupted waiter leaves; a first waiter that leaves passes the turn
 * on. Called with wait_lock held, returns with it released. */
static void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter, struct wake_q_head *wake_q)
{
	bool first = rwsem_first_waiter(sem) == waiter;

	wake_q_init(wake_q);
	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(wake_q);
}

static void rwsem_wake_type(struct rw_semaphore *sem, enum rwsem_wake_type wake_type)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, wake_type, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

/* After a release that left waiters and no lock holder. */
static noinline void rwsem_wake(struct rw_semaphore *sem) { rwsem_wake_type(sem, RWSEM_WAKE_ANY); }

/* After a downgrade: the queued readers join the downgrading one. */
static noinline void rwsem_downgrade_wake(struct rw_semaphore *sem) { rwsem_wake_type(sem, RWSEM_WAKE_READ_OWNED); }

/* A queued writer's attempt (wait_lock held): takes the lock, or sets the
 * hand-off bit once this waiter may claim it. */
static bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	struct rwsem_waiter *first = rwsem_first_waiter(sem);
	long count = atomic_long_read(&sem->count), want;

	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;

		/* A hand-off claimed by the first waiter is the first's. */
		if (has_handoff && first->handoff_set && waiter != first)
			return false;
		want = count;
		if (count & RWSEM_LOCK_MASK) {
			if (has_handoff || (!rt_or_dl_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
				return false;
			want |= RWSEM_FLAG_HANDOFF;
		} else {
			want |= RWSEM_WRITER_LOCKED;
			want &= ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				want &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, want));

	/* Only the first waiter spins for a hand-off. */
	if (want & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}
	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

/* ---- optimistic spinning of writers ---- */

static bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count | RWSEM_WRITER_LOCKED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

static bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *owner;
	unsigned long flags;

	bool ret;

	if (need_resched())
		return false;
	rcu_read_lock();
	owner = rwsem_owner_flags(sem, &flags);
	ret = !(flags & RWSEM_NONSPINNABLE) && ((flags & RWSEM_READER_OWNED) || !owner || owner_on_cpu(owner));
	rcu_read_unlock();
	return ret;
}

/* Spins while a running writer owns the lock; returns the owner state to
 * go on with. */
static enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem)
{
	struct task_struct *owner, *now;
	unsigned long flags, now_flags;
	enum owner_state state;

	owner = rwsem_owner_flags(sem, &flags);
	state = rwsem_owner_state(owner, flags);
	if (state != OWNER_WRITER)
		return state;
	rcu_read_lock();
	for (;;) {
		now = rwsem_owner_flags(sem, &now_flags);
		if (now != owner || now_flags != flags) {
			state = rwsem_owner_state(now, now_flags);
			break;
		}
		if (need_resched() || !owner_on_cpu(owner)) {
			state = OWNER_NONSPINNABLE;
			break;
		}
		lock_relax();
	}
	rcu_read_unlock();
	return state;
}

/* How long a writer spins on readers: 10 µs plus 0.5 µs a reader, at most
 * 25 µs. */
static u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	int readers = count >> RWSEM_READER_SHIFT;

	if (readers > 30)
		readers = 30;
	return local_clock() + (u64)(20 + readers) * 500;
}

static bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	enum owner_state prev_state = OWNER_NULL;
	bool taken = false;
	u64 rspin_threshold = 0;
	int loop = 0;

	if (!osq_lock(&sem->osq))
		return false;
	for (;;) {
		enum owner_state state = rwsem_spin_on_owner(sem);

		if (!(state & OWNER_SPINNABLE))
			break;
		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;
		if (state == OWNER_READER) {
			if (prev_state != OWNER_READER) {
				if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && local_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}
		/* Without a running writer to wait for, a task that should
		 * reschedule stops; so does a real-time one, which could
		 * otherwise spin forever on a holder it keeps off its own
		 * processor. */
		if (state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (rt_or_dl_task(current) && prev_state != OWNER_WRITER)
				break;
		}
		prev_state = state;
		lock_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

/* ---- slow paths ---- */

static __always_inline void rwsem_waiter_init(struct rwsem_waiter *waiter, enum rwsem_waiter_type type)
{
	waiter->task = current;
	waiter->type = type;
	waiter->timeout = jiffies + RWSEM_WAIT_TIMEOUT;
	waiter->handoff_set = false;
}

/* Entered with this reader's bias in count and pre-emption off. */
static int __sched rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, unsigned int state)
{
	long adjustment = -RWSEM_READER_BIAS;
	long rcnt = count >> RWSEM_READER_SHIFT;
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	/* Stealing from a stream of readers would starve a queued writer. */
	if (rwsem_test_oflags(sem, RWSEM_READER_OWNED) && rcnt > 1 && !(count & RWSEM_WRITER_LOCKED))
		goto queue;

	if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		rwsem_set_reader_owned(sem, current);
		/* The first reader in lets the queued readers in too. */
		if (rcnt == 1 && (count & RWSEM_FLAG_WAITERS)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
		}
		return 0;
	}

queue:
	rwsem_waiter_init(&waiter, RWSEM_WAITING_FOR_READ);
	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		/* Nobody queued and no writer: the bias already in count is
		 * this reader's lock. */
		if (!(atomic_long_read(&sem->count) & RWSEM_WRITER_MASK)) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem, current);
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->wait_list);
	count = atomic_long_add_return(adjustment, &sem->count);
	rwsem_cond_wake_waiter(sem, count, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);

	trace_contention_begin(sem, LCB_F_READ);
	for (;;) {
		set_current_state(state);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (signal_pending_state(state, current)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task) {
				rwsem_del_wake_waiter(sem, &waiter, &wake_q);
				__set_current_state(TASK_RUNNING);
				trace_contention_end(sem, -EINTR);
				return -EINTR;
			}
			/* Granted meanwhile: the grant stands. */
			raw_spin_unlock_irq(&sem->wait_lock);
			break;
		}
		schedule_preempt_disabled();
	}
	__set_current_state(TASK_RUNNING);
	trace_contention_end(sem, 0);
	return 0;
}

/* Entered with pre-emption off. */
static int __sched rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state)
{
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return 0;

	rwsem_waiter_init(&waiter, RWSEM_WAITING_FOR_WRITE);
	raw_spin_lock_irq(&sem->wait_lock);
	list_add_tail(&waiter.list, &sem->wait_list);
	if (rwsem_first_waiter(sem) != &waiter) {
		/* Readers ahead may be let in by the lock as it is now. */
		rwsem_cond_wake_waiter(sem, atomic_long_read(&sem->count), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			wake_q_init(&wake_q);
			raw_spin_lock_irq(&sem->wait_lock);
		}
	} else {
		atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
	}

	set_current_state(state);
	trace_contention_begin(sem, LCB_F_WRITE);
	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		if (signal_pending_state(state, current)) {
			__set_current_state(TASK_RUNNING);
			raw_spin_lock_irq(&sem->wait_lock);
			rwsem_del_wake_waiter(sem, &waiter, &wake_q);
			trace_contention_end(sem, -EINTR);
			return -EINTR;
		}
		/* The hand-off is this waiter's: a writer owner about to
		 * release is worth spinning on rather than sleeping. */
		if (!waiter.handoff_set || rwsem_spin_on_owner(sem) != OWNER_NULL) {
			schedule_preempt_disabled();
			set_current_state(state);
		}
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&sem->wait_lock);
	trace_contention_end(sem, 0);
	return 0;
}

static __always_inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	long count;
	int ret = 0;

	preempt_disable();
	if (!rwsem_read_trylock(sem, &count))
		ret = rwsem_down_read_slowpath(sem, count, state);
	preempt_enable();
	return ret;
}

static __always_inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
	int ret = 0;

	preempt_disable();
	if (!rwsem_write_trylock(sem))
		ret = rwsem_down_write_slowpath(sem, state);
	preempt_enable();
	return ret;
}

} // extern "C"

bool lockdep_is_held(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	if (count & RWSEM_WRITER_LOCKED)
		return (atomic_long_read(&sem->owner) & ~(long)RWSEM_OWNER_FLAGS_MASK) == (long)current;
	return count & RWSEM_READER_MASK;
}

extern "C" {

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	lockdep_init_map(sem, name, key);
	atomic_long_set(&sem->count, RWSEM_UNLOCKED_VALUE);
	atomic_long_set(&sem->owner, 0);
	osq_lock_init(&sem->osq);
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

/* The lock order is checked before any wait; a wait given up takes the
 * record back. */
static __always_inline int down_read_classed(struct rw_semaphore *sem, unsigned int state, unsigned int subclass,
					     unsigned long ip)
{
	int ret;

	might_sleep();
	lock_acquire(sem, subclass, LOCKDEP_SLEEP | LOCKDEP_READ, ip);
	ret = __down_read_common(sem, state);
	if (ret)
		lock_release(sem, LOCKDEP_SLEEP | LOCKDEP_READ);
	return ret;
}

static __always_inline int down_write_classed(struct rw_semaphore *sem, unsigned int state, unsigned int subclass,
					      unsigned long ip)
{
	int ret;

	might_sleep();
	lock_acquire(sem, subclass, LOCKDEP_SLEEP, ip);
	ret = __down_write_common(sem, state);
	if (ret)
		lock_release(sem, LOCKDEP_SLEEP);
	return ret;
}

void __sched down_read(struct rw_semaphore *sem) { down_read_classed(sem, TASK_UNINTERRUPTIBLE, 0, _RET_IP_); }

int __sched down_read_interruptible(struct rw_semaphore *sem)
{
	return down_read_classed(sem, TASK_INTERRUPTIBLE, 0, _RET_IP_);
}

int __sched down_read_killable(struct rw_semaphore *sem) { return down_read_classed(sem, TASK_KILLABLE, 0, _RET_IP_); }

#ifdef CONFIG_DEBUG_SPINLOCK
void __sched _down_read_nested(struct rw_semaphore *sem, unsigned int subclass)
{
	down_read_classed(sem, TASK_UNINTERRUPTIBLE, subclass, _RET_IP_);
}

void __sched _down_write_nested(struct rw_semaphore *sem, unsigned int subclass)
{
	down_write_classed(sem, TASK_UNINTERRUPTIBLE, subclass, _RET_IP_);
}
#endif

int down_read_trylock(struct rw_semaphore *sem)
{
	long count;
	int ret = 0;

	preempt_disable();
	count = atomic_long_read(&sem->count);
	while (!(count & RWSEM_READ_FAILED_MASK)) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem, current);
			ret = 1;
			break;
		}
	}
	preempt_enable();
	if (ret)
		lock_acquire(sem, 0, LOCKDEP_SLEEP | LOCKDEP_READ | LOCKDEP_TRY, _RET_IP_);
	return ret;
}

void __sched down_write(struct rw_semaphore *sem) { down_write_classed(sem, TASK_UNINTERRUPTIBLE, 0, _RET_IP_); }

int __sched down_write_killable(struct rw_semaphore *sem) { return down_write_classed(sem, TASK_KILLABLE, 0, _RET_IP_); }

int down_write_trylock(struct rw_semaphore *sem)
{
	int ret;

	preempt_disable();
	ret = rwsem_write_trylock(sem);
	preempt_enable();
	if (ret)
		lock_acquire(sem, 0, LOCKDEP_SLEEP | LOCKDEP_TRY, _RET_IP_);
	return ret;
}

void up_read(struct rw_semaphore *sem)
{
	long count;

	lock_release(sem, LOCKDEP_SLEEP | LOCKDEP_READ);
	preempt_disable();
	count = __atomic_add_fetch(&sem->count.counter, -RWSEM_READER_BIAS, __ATOMIC_RELEASE);
	/* The last reader out, with waiters and no writer in. */
	if (unlikely((count & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
		rwsem_clear_nonspinnable(sem);
		rwsem_wake(sem);
	}
	preempt_enable();
}

void up_write(struct rw_semaphore *sem)
{
	long count;

	lock_release(sem, LOCKDEP_SLEEP);
	preempt_disable();
	rwsem_clear_owner(sem);
	count = __atomic_fetch_add(&sem->count.counter, -RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
	if (unlikely(count & RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
	preempt_enable();
}

/* The writer becomes a reader without letting a writer in between;
 * queued readers come in with it. */
void downgrade_write(struct rw_semaphore *sem)
{
	long count;

	/* Still held, now for reading: nothing to order. */
	lock_release(sem, LOCKDEP_SLEEP);
	lock_acquire(sem, 0, LOCKDEP_SLEEP | LOCKDEP_READ | LOCKDEP_TRY, _RET_IP_);
	preempt_disable();
	count = __atomic_fetch_add(&sem->count.counter, -RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS, __ATOMIC_RELEASE);
	rwsem_set_reader_owned(sem, current);
	if (count & RWSEM_FLAG_WAITERS)
		rwsem_downgrade_wake(sem);
	preempt_enable();
}

} // extern "C"
