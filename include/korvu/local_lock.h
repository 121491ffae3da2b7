/* Per-CPU local locks: the holder stays on its CPU with pre-emption off.
 * The lock argument is the address of a per-CPU variable's lock; the
 * running processor's copy is taken. The lock disables pre-emption and
 * counts its holders, so that callers can assert they balance their
 * calls. */
#pragma once

#include <korvu/guard.h>
#include <korvu/irqflags.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>

typedef struct {
	int depth;
} local_lock_t;

#define INIT_LOCAL_LOCK(lockname) { 0 }

static inline void local_lock_acquire(local_lock_t *l)
{
	preempt_disable();
	l->depth++;
}

static inline void local_lock_release(local_lock_t *l)
{
	l->depth--;
	preempt_enable();
}

static inline bool local_lock_is_held(const local_lock_t *l) { return l->depth > 0; }

#define local_lock(lock) local_lock_acquire(this_cpu_ptr(lock))
#define local_unlock(lock) local_lock_release(this_cpu_ptr(lock))

#ifdef __cplusplus
/* Guard<local_lock_t> and Guard<local_lock_t, IrqSave>, given the
 * per-CPU variable's lock: the guard holds the running processor's copy,
 * chosen once pre-emption (or interrupts) are off. */
template <> struct LockOps<local_lock_t, Plain> {
	using State = NoLockState;
	static State lock(local_lock_t *&l)
	{
		preempt_disable();
		l = this_cpu_ptr(l);
		local_lock_acquire(l);
		preempt_enable();
		return {};
	}
	static void unlock(local_lock_t *l, State) { local_lock_release(l); }
};
template <> struct LockOps<local_lock_t, IrqSave> {
	using State = unsigned long;
	static State lock(local_lock_t *&l)
	{
		unsigned long flags;

		local_irq_save(flags);
		l = this_cpu_ptr(l);
		local_lock_acquire(l);
		return flags;
	}
	static void unlock(local_lock_t *l, State flags)
	{
		local_lock_release(l);
		local_irq_restore(flags);
	}
};
#endif
/* The same with interrupts off: for data that interrupt handlers touch. */
#define local_lock_irqsave(lock, flags)                      \
	do {                                                 \
		local_irq_save(flags);                       \
		local_lock_acquire(this_cpu_ptr(lock));      \
	} while (0)
#define local_unlock_irqrestore(lock, flags)                 \
	do {                                                 \
		local_lock_release(this_cpu_ptr(lock));      \
		local_irq_restore(flags);                    \
	} while (0)
