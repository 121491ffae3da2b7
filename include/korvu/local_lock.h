/* Per-CPU local locks: the holder stays on its CPU with pre-emption off.
 * The lock argument is the address of a per-CPU variable's lock; the
 * running processor's copy is taken.
 *
 * Until pre-emption exists this is the smallest honest form: the lock
 * disables pre-emption (a compiler barrier today) and counts its holders,
 * so that callers can assert they balance their calls. */
#pragma once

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
