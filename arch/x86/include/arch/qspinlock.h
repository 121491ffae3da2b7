/* The queued spin lock's fast paths: an uncontended acquire is one
 * compare-and-exchange of the word, a release one byte store. Contenders
 * go to the slow path with the word they saw. */
#pragma once

#include <arch/paravirt_spinlock.h>
#include <arch/spinlock_types.h>
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/compiler.h>

struct pv_node;

extern "C" {
void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);

/* The para-virtual lock a hypervisor guest installs: waiters halt after a
 * bounded spin and the unlock kicks a halted queue head. */
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);
void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);
/* Sizes the table of halted queue heads; called before the slow path is
 * installed. */
void __pv_init_lock_hash(void);
/* Records a halted queue head; returns its slot's lock field. */
struct qspinlock **pv_hash(struct qspinlock *lock, struct pv_node *node);
/* Callee-save entries of the para-virtual table. */
void __raw_callee_save___pv_queued_spin_unlock(struct qspinlock *lock);
void __raw_callee_save___pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked);
/* "nopvspin": the guest keeps the native lock. */
extern bool nopvspin;
}

/* The slow path through the para-virtual table: a direct call to the
 * native one on bare hardware. */
static __always_inline void queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	pvop_queued_spin_lock_slowpath(lock, val);
}

/* Whether that processor's virtual processor is not running: never, on
 * bare hardware, whose sites hold the native answer inline. */
static __always_inline bool vcpu_is_preempted(long cpu) { return pvop_vcpu_is_preempted(cpu); }

static __always_inline int queued_spin_is_locked(struct qspinlock *lock) { return atomic_read(&lock->val); }

/* Takes the lock by value: whether a copy of the word shows it free. */
static __always_inline bool queued_spin_value_unlocked(struct qspinlock lock) { return !lock.val.counter; }

/* Anyone besides the owner: a pending waiter or a queue. */
static __always_inline bool queued_spin_is_contended(struct qspinlock *lock)
{
	return atomic_read(&lock->val) & ~_Q_LOCKED_MASK;
}

static __always_inline bool queued_spin_trylock(struct qspinlock *lock)
{
	int val = atomic_read(&lock->val);

	if (unlikely(val))
		return false;
	return likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL));
}

static __always_inline void queued_spin_lock(struct qspinlock *lock)
{
	int val = 0;

	if (likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL)))
		return;
	queued_spin_lock_slowpath(lock, val);
}

/* The release store of the locked byte, through the para-virtual table. */
static __always_inline void queued_spin_unlock(struct qspinlock *lock) { pvop_queued_spin_unlock(lock); }

#define arch_spin_is_locked(l) queued_spin_is_locked(l)
#define arch_spin_is_contended(l) queued_spin_is_contended(l)
#define arch_spin_value_unlocked(l) queued_spin_value_unlocked(l)
#define arch_spin_lock(l) queued_spin_lock(l)
#define arch_spin_trylock(l) queued_spin_trylock(l)
#define arch_spin_unlock(l) queued_spin_unlock(l)
