/* Spinning locks.
 *
 * A test-and-set lock that spins on reads while it is held. Holding one
 * counts as a pre-emption-disabled section; soft interrupts do not exist
 * yet, so the _bh variants are the plain ones; the _irq and _irqsave
 * variants mask interrupts on this processor. */
#pragma once

#include <korvu/bug.h>
#include <korvu/irqflags.h>
#include <korvu/preempt.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

/* The value a held lock's word carries. The builds that check lock
 * ownership (host and test image) store the holder's token there, so that
 * lockdep_assert_held() and assert_spin_locked() can tell the holder from
 * anyone else; the word stays one int, which lockref relies on. */
#ifdef CONFIG_DEBUG_SPINLOCK
extern "C" int spin_debug_owner(void);
#else
static __always_inline int spin_debug_owner(void) { return 1; }
#endif

static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock) { lock->locked = 0; }
static __always_inline void spin_lock_init(spinlock_t *lock) { raw_spin_lock_init(&lock->rlock); }

static __always_inline bool arch_spin_trylock(raw_spinlock_t *lock)
{
	int unlocked = 0;

	return __atomic_compare_exchange_n(&lock->locked, &unlocked, spin_debug_owner(), false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

static __always_inline void arch_spin_lock(raw_spinlock_t *lock)
{
	while (!arch_spin_trylock(lock)) {
		while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
			__builtin_ia32_pause();
	}
}

static __always_inline void arch_spin_unlock(raw_spinlock_t *lock)
{
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

static __always_inline bool raw_spin_is_locked(raw_spinlock_t *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0;
}

static __always_inline void raw_spin_lock(raw_spinlock_t *lock)
{
	preempt_disable();
	arch_spin_lock(lock);
}

static __always_inline bool raw_spin_trylock(raw_spinlock_t *lock)
{
	preempt_disable();
	if (arch_spin_trylock(lock)) {
			return true;
	}
	preempt_enable();
	return false;
}

static __always_inline void raw_spin_unlock(raw_spinlock_t *lock)
{
	arch_spin_unlock(lock);
	preempt_enable();
}

static __always_inline void raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	raw_spin_lock(lock);
}

static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	raw_spin_unlock(lock);
	local_irq_enable();
}

static __always_inline unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_lock(lock);
	return flags;
}

static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	raw_spin_unlock(lock);
	local_irq_restore(flags);
}

#define raw_spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))

static __always_inline void spin_lock(spinlock_t *lock) { raw_spin_lock(&lock->rlock); }
static __always_inline bool spin_trylock(spinlock_t *lock) { return raw_spin_trylock(&lock->rlock); }
static __always_inline void spin_unlock(spinlock_t *lock) { raw_spin_unlock(&lock->rlock); }
static __always_inline void spin_lock_bh(spinlock_t *lock) { raw_spin_lock(&lock->rlock); }
static __always_inline void spin_unlock_bh(spinlock_t *lock) { raw_spin_unlock(&lock->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *lock) { raw_spin_lock_irq(&lock->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *lock) { raw_spin_unlock_irq(&lock->rlock); }
static __always_inline bool spin_is_locked(spinlock_t *lock) { return raw_spin_is_locked(&lock->rlock); }

#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(&(lock)->rlock))

static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

/* Whether the caller holds the lock. Every lock type has an overload of
 * lockdep_is_held(); without ownership records any holder counts. */
static __always_inline bool lockdep_is_held(raw_spinlock_t *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) == spin_debug_owner();
}
static __always_inline bool lockdep_is_held(spinlock_t *lock) { return lockdep_is_held(&lock->rlock); }

/* The caller's locking promises ("caller holds the lock"), checked in the
 * builds that check lock ownership and compiled away (still type-checked)
 * in the shipped image. */
#ifdef CONFIG_DEBUG_SPINLOCK
#define assert_spin_locked(lock) BUG_ON(!lockdep_is_held(lock))
#define lockdep_assert_held(lock) WARN_ON(!lockdep_is_held(lock))
#else
#define assert_spin_locked(lock) ((void)sizeof(lockdep_is_held(lock)))
#define lockdep_assert_held(lock) ((void)sizeof(lockdep_is_held(lock)))
#endif

#ifdef __cplusplus
/* Scope guards: the lock is released on every way out of the scope. The
 * type names the interrupt policy. */
class SpinLockGuard {
public:
	explicit SpinLockGuard(spinlock_t *lock) : lock_(lock) { spin_lock(lock_); }
	~SpinLockGuard() { spin_unlock(lock_); }
	SpinLockGuard(const SpinLockGuard &) = delete;
	SpinLockGuard &operator=(const SpinLockGuard &) = delete;

private:
	spinlock_t *lock_;
};

class SpinLockIrqSave {
public:
	explicit SpinLockIrqSave(spinlock_t *lock) : lock_(lock) { spin_lock_irqsave(lock_, flags_); }
	~SpinLockIrqSave() { spin_unlock_irqrestore(lock_, flags_); }
	SpinLockIrqSave(const SpinLockIrqSave &) = delete;
	SpinLockIrqSave &operator=(const SpinLockIrqSave &) = delete;

private:
	spinlock_t *lock_;
	unsigned long flags_;
};

class RawSpinLockIrqSave {
public:
	explicit RawSpinLockIrqSave(raw_spinlock_t *lock) : lock_(lock) { raw_spin_lock_irqsave(lock_, flags_); }
	~RawSpinLockIrqSave() { raw_spin_unlock_irqrestore(lock_, flags_); }
	RawSpinLockIrqSave(const RawSpinLockIrqSave &) = delete;
	RawSpinLockIrqSave &operator=(const RawSpinLockIrqSave &) = delete;

private:
	raw_spinlock_t *lock_;
	unsigned long flags_;
};
#endif

/* Decrement an atomic count, taking the lock only when it may reach zero;
 * 1 with the lock held when it did. */
extern "C" {
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags);
int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock);
int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags);
}

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) \
	_atomic_dec_and_lock_irqsave(atomic, lock, &(flags))
#define atomic_dec_and_raw_lock(atomic, lock) _atomic_dec_and_raw_lock(atomic, lock)
#define atomic_dec_and_raw_lock_irqsave(atomic, lock, flags) \
	_atomic_dec_and_raw_lock_irqsave(atomic, lock, &(flags))
