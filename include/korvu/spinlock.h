/* Spinning locks.
 *
 * raw_spinlock_t and spinlock_t are the queued lock of <arch/qspinlock.h>
 * with pre-emption (and, for the _bh/_irq/_irqsave forms, soft or hard
 * interrupts) disabled for as long as the lock is held. The entry points
 * are out of line, in the lock text section (kernel/locking/spinlock.cpp),
 * with inline forms of the plain and interrupt-saving lock and unlock;
 * each raises the pre-emption count before it touches the lock and
 * releases the lock before it lowers the count again. rwlock_t comes with
 * <korvu/rwlock.h>, included below. */
#pragma once

#include <arch/qspinlock.h>
#include <korvu/bug.h>
#include <korvu/guard.h>
#include <korvu/irqflags.h>
#include <korvu/lockdep.h>
#include <korvu/preempt.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

/* Out-of-line functions live in one text section, so that an address can be
 * recognised as inside a lock function (in_lock_functions). */
#define __lockfunc __section(".spinlock.text") __attribute__((__noinline__))

extern "C" {
void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

/* 1 when the address lies in the lock text section. */
int in_lock_functions(unsigned long addr);
}

/* The test builds record which locks each processor holds, so that
 * lockdep_is_held() and assert_spin_locked() can tell the holder from
 * anyone else, and check the order in which classes of locks are taken
 * (<korvu/lockdep.h>); the shipped image records nothing. The record lives
 * beside the lock, not in it, so that the lock stays one word in every
 * build. A spin lock's holder cannot leave its processor while it holds
 * the lock (pre-emption is off), so the processor stands for it.
 *
 * A lock's class is its initialisation site: in the test builds the init
 * functions are macros that give each site a key of its own. */
#ifdef CONFIG_DEBUG_SPINLOCK
static __always_inline void __raw_spin_lock_init(raw_spinlock_t *lock, const char *name, struct lock_class_key *key)
{
	*lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(lock);
	lockdep_init_map(lock, name, key);
}
#define raw_spin_lock_init(lock)                                    \
	do {                                                        \
		static struct lock_class_key __key;                 \
		__raw_spin_lock_init((lock), #lock, &__key);        \
	} while (0)
#define spin_lock_init(lock)                                        \
	do {                                                        \
		static struct lock_class_key __key;                 \
		__raw_spin_lock_init(&(lock)->rlock, #lock, &__key); \
	} while (0)
#else
static __always_inline void __raw_spin_lock_init(raw_spinlock_t *lock, const char *name, struct lock_class_key *key)
{
	*lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(lock);
}
static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	*lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(lock);
}
static __always_inline void spin_lock_init(spinlock_t *lock) { raw_spin_lock_init(&lock->rlock); }
#endif

static __always_inline bool raw_spin_is_locked(raw_spinlock_t *lock) { return arch_spin_is_locked(&lock->raw_lock); }
static __always_inline bool raw_spin_is_contended(raw_spinlock_t *lock)
{
	return arch_spin_is_contended(&lock->raw_lock);
}

/* The plain lock and unlock, the most frequent pair, are inline at their
 * call sites (one locked compare-and-exchange, one byte store, and the
 * pre-emption count around them); the other forms call their entry
 * points. */
static __always_inline void raw_spin_lock(raw_spinlock_t *lock)
{
	preempt_disable();
	lock_acquire(lock, 0, 0, _THIS_IP_);
	arch_spin_lock(&lock->raw_lock);
}

static __always_inline void raw_spin_unlock(raw_spinlock_t *lock)
{
	lock_release(lock, 0);
	arch_spin_unlock(&lock->raw_lock);
	preempt_enable();
}

/* A lock of a class whose locks nest in a fixed hierarchy: subclass
 * (below MAX_LOCKDEP_SUBCLASSES) orders it as a class of its own. */
static __always_inline void raw_spin_lock_nested(raw_spinlock_t *lock, unsigned int subclass)
{
	preempt_disable();
	lock_acquire(lock, subclass, 0, _THIS_IP_);
	arch_spin_lock(&lock->raw_lock);
}

/* The interrupt-saving pair, taken around every wake-up and wait, is inline
 * as well; its entry points stay for callers that want a call. */
static __always_inline unsigned long __raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_lock(lock);
	return flags;
}

static __always_inline void __raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	lock_release(lock, 0);
	arch_spin_unlock(&lock->raw_lock);
	local_irq_restore(flags);
	preempt_enable();
}

static __always_inline void raw_spin_lock_bh(raw_spinlock_t *lock) { _raw_spin_lock_bh(lock); }
static __always_inline void raw_spin_lock_irq(raw_spinlock_t *lock) { _raw_spin_lock_irq(lock); }
static __always_inline bool raw_spin_trylock(raw_spinlock_t *lock) { return _raw_spin_trylock(lock); }
static __always_inline bool raw_spin_trylock_bh(raw_spinlock_t *lock) { return _raw_spin_trylock_bh(lock); }
static __always_inline void raw_spin_unlock_bh(raw_spinlock_t *lock) { _raw_spin_unlock_bh(lock); }
static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock) { _raw_spin_unlock_irq(lock); }
static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	__raw_spin_unlock_irqrestore(lock, flags);
}
#define raw_spin_lock_irqsave(lock, flags) ((flags) = __raw_spin_lock_irqsave(lock))

static __always_inline void spin_lock(spinlock_t *lock) { raw_spin_lock(&lock->rlock); }
static __always_inline void spin_lock_bh(spinlock_t *lock) { _raw_spin_lock_bh(&lock->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *lock) { _raw_spin_lock_irq(&lock->rlock); }
static __always_inline bool spin_trylock(spinlock_t *lock) { return _raw_spin_trylock(&lock->rlock); }
static __always_inline bool spin_trylock_bh(spinlock_t *lock) { return _raw_spin_trylock_bh(&lock->rlock); }
static __always_inline void spin_unlock(spinlock_t *lock) { raw_spin_unlock(&lock->rlock); }
static __always_inline void spin_unlock_bh(spinlock_t *lock) { _raw_spin_unlock_bh(&lock->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *lock) { _raw_spin_unlock_irq(&lock->rlock); }
static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	__raw_spin_unlock_irqrestore(&lock->rlock, flags);
}
static __always_inline bool spin_is_locked(spinlock_t *lock) { return raw_spin_is_locked(&lock->rlock); }
static __always_inline bool spin_is_contended(spinlock_t *lock) { return raw_spin_is_contended(&lock->rlock); }
#define spin_lock_irqsave(lock, flags) ((flags) = __raw_spin_lock_irqsave(&(lock)->rlock))
static __always_inline void spin_lock_nested(spinlock_t *lock, unsigned int subclass)
{
	raw_spin_lock_nested(&lock->rlock, subclass);
}

/* Whether the caller holds the lock. Every lock type has an overload of
 * lockdep_is_held(); only the test builds can answer it (the shipped image
 * compiles the assertions below away unevaluated). */
static __always_inline bool lockdep_is_held(raw_spinlock_t *lock)
{
	return raw_spin_is_locked(lock) && lock_is_listed(lock, 0);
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

#include <korvu/rwlock.h>

#ifdef __cplusplus
/* Guard<raw_spinlock_t, ...> and Guard<spinlock_t, ...>: Plain, Irq,
 * IrqSave, Bh. */
DEFINE_LOCK_OPS(raw_spin_lock, raw_spin_unlock, raw_spinlock_t, Plain);
DEFINE_LOCK_OPS(raw_spin_lock_irq, raw_spin_unlock_irq, raw_spinlock_t, Irq);
DEFINE_LOCK_OPS_SAVED(raw_spin_lock_irqsave, raw_spin_unlock_irqrestore, raw_spinlock_t, IrqSave);
DEFINE_LOCK_OPS(raw_spin_lock_bh, raw_spin_unlock_bh, raw_spinlock_t, Bh);
DEFINE_LOCK_OPS(spin_lock, spin_unlock, spinlock_t, Plain);
DEFINE_LOCK_OPS(spin_lock_irq, spin_unlock_irq, spinlock_t, Irq);
DEFINE_LOCK_OPS_SAVED(spin_lock_irqsave, spin_unlock_irqrestore, spinlock_t, IrqSave);
DEFINE_LOCK_OPS(spin_lock_bh, spin_unlock_bh, spinlock_t, Bh);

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
