/* Reader-writer spinning locks (include <korvu/spinlock.h>, which brings
 * this in).
 *
 * Many readers or one writer, never sleeping. The counter word takes
 * readers with one atomic add and a writer with one compare-and-exchange;
 * contenders queue on the lock's queued spin lock, so that a waiting
 * writer holds new task-context readers back. Readers in interrupt context
 * pass a waiting writer (but not a holding one), so that an interrupt
 * handler's read lock never waits for a writer its own processor keeps
 * from finishing. */
#pragma once

#include <korvu/guard.h>
#include <korvu/spinlock.h>

extern "C" {
void queued_read_lock_slowpath(struct qrwlock *lock);
void queued_write_lock_slowpath(struct qrwlock *lock);

void _raw_read_lock(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
int _raw_read_trylock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_read_unlock_bh(rwlock_t *lock);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void _raw_write_lock(rwlock_t *lock);
void _raw_write_lock_nested(rwlock_t *lock, int subclass);
void _raw_write_lock_bh(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
int _raw_write_trylock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
void _raw_write_unlock_bh(rwlock_t *lock);
void _raw_write_unlock_irq(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
}

/* The fast paths of the counter word. */
static __always_inline bool queued_read_trylock(struct qrwlock *lock)
{
	int cnts = atomic_read(&lock->cnts);

	if (likely(!(cnts & _QW_WMASK))) {
		cnts = __atomic_add_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_ACQUIRE);
		if (likely(!(cnts & _QW_WMASK)))
			return true;
		atomic_sub(_QR_BIAS, &lock->cnts);
	}
	return false;
}

static __always_inline bool queued_write_trylock(struct qrwlock *lock)
{
	int cnts = atomic_read(&lock->cnts);

	if (unlikely(cnts))
		return false;
	return likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));
}

static __always_inline void queued_read_lock(struct qrwlock *lock)
{
	int cnts = __atomic_add_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_ACQUIRE);

	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

static __always_inline void queued_write_lock(struct qrwlock *lock)
{
	int cnts = 0;

	if (likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED)))
		return;
	queued_write_lock_slowpath(lock);
}

static __always_inline void queued_read_unlock(struct qrwlock *lock)
{
	__atomic_fetch_sub(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELEASE);
}

static __always_inline void queued_write_unlock(struct qrwlock *lock) { smp_store_release(&lock->wlocked, 0); }

static __always_inline bool queued_rwlock_is_contended(struct qrwlock *lock)
{
	return arch_spin_is_locked(&lock->wait_lock);
}

#ifdef CONFIG_DEBUG_SPINLOCK
#define rwlock_init(lock)                                                  \
	do {                                                               \
		static struct lock_class_key __key;                        \
		*(lock) = (rwlock_t)__RW_LOCK_UNLOCKED(lock);               \
		lockdep_init_map((lock), #lock, &__key);                   \
	} while (0)
#else
static __always_inline void rwlock_init(rwlock_t *lock) { *lock = (rwlock_t)__RW_LOCK_UNLOCKED(lock); }
#endif

static __always_inline void read_lock(rwlock_t *lock) { _raw_read_lock(lock); }
static __always_inline void read_lock_bh(rwlock_t *lock) { _raw_read_lock_bh(lock); }
static __always_inline void read_lock_irq(rwlock_t *lock) { _raw_read_lock_irq(lock); }
static __always_inline bool read_trylock(rwlock_t *lock) { return _raw_read_trylock(lock); }
static __always_inline void read_unlock(rwlock_t *lock) { _raw_read_unlock(lock); }
static __always_inline void read_unlock_bh(rwlock_t *lock) { _raw_read_unlock_bh(lock); }
static __always_inline void read_unlock_irq(rwlock_t *lock) { _raw_read_unlock_irq(lock); }
static __always_inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_raw_read_unlock_irqrestore(lock, flags);
}
#define read_lock_irqsave(lock, flags) ((flags) = _raw_read_lock_irqsave(lock))

static __always_inline void write_lock(rwlock_t *lock) { _raw_write_lock(lock); }
static __always_inline void write_lock_bh(rwlock_t *lock) { _raw_write_lock_bh(lock); }
static __always_inline void write_lock_irq(rwlock_t *lock) { _raw_write_lock_irq(lock); }
static __always_inline bool write_trylock(rwlock_t *lock) { return _raw_write_trylock(lock); }
static __always_inline void write_unlock(rwlock_t *lock) { _raw_write_unlock(lock); }
static __always_inline void write_unlock_bh(rwlock_t *lock) { _raw_write_unlock_bh(lock); }
static __always_inline void write_unlock_irq(rwlock_t *lock) { _raw_write_unlock_irq(lock); }
static __always_inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	_raw_write_unlock_irqrestore(lock, flags);
}
#define write_lock_irqsave(lock, flags) ((flags) = _raw_write_lock_irqsave(lock))
#define write_lock_nested(lock, subclass) _raw_write_lock_nested(lock, subclass)

static __always_inline bool rwlock_is_contended(rwlock_t *lock)
{
	return queued_rwlock_is_contended(&lock->raw_lock);
}

/* Held by the caller for reading or writing (test builds only; readers
 * are recorded too). */
static __always_inline bool lockdep_is_held(rwlock_t *lock)
{
	return atomic_read(&lock->raw_lock.cnts) != 0 && lock_is_listed(lock, 0);
}

#ifdef __cplusplus
/* Guard<rwlock_t, Read or Write, ...>: each side with the four interrupt
 * policies. */
DEFINE_LOCK_OPS(read_lock, read_unlock, rwlock_t, Read, Plain);
DEFINE_LOCK_OPS(read_lock_irq, read_unlock_irq, rwlock_t, Read, Irq);
DEFINE_LOCK_OPS_SAVED(read_lock_irqsave, read_unlock_irqrestore, rwlock_t, Read, IrqSave);
DEFINE_LOCK_OPS(read_lock_bh, read_unlock_bh, rwlock_t, Read, Bh);
DEFINE_LOCK_OPS(write_lock, write_unlock, rwlock_t, Write, Plain);
DEFINE_LOCK_OPS(write_lock_irq, write_unlock_irq, rwlock_t, Write, Irq);
DEFINE_LOCK_OPS_SAVED(write_lock_irqsave, write_unlock_irqrestore, rwlock_t, Write, IrqSave);
DEFINE_LOCK_OPS(write_lock_bh, write_unlock_bh, rwlock_t, Write, Bh);
#endif
