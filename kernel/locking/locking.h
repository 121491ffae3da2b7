/* What the lock implementations share: the running processor's number as
 * the locks see it, its records and the pause of every wait loop
 * (<arch/lock_cpu.h>). */
#pragma once

#include <arch/lock_cpu.h>
#include <arch/processor.h>
#include <arch/qspinlock.h>
#include <korvu/compiler.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

/* A held lock's record says it is a struct mutex, which the task holding
 * it may give back (the test runner does, after a case that returned
 * inside one). Beside the flags of <korvu/lockdep.h>. */
#define LOCKDEP_MUTEX 0x8

#ifdef __cplusplus
/* Spins, pausing between reads, until cond holds for the value read with
 * acquire order; returns that value. */
template <typename T, typename Cond> static __always_inline T cond_load_acquire(T *p, Cond cond)
{
	for (;;) {
		T v = __atomic_load_n(p, __ATOMIC_ACQUIRE);

		if (cond(v))
			return v;
		lock_relax();
	}
}
#endif

/* Whether a sleeping lock's owner is running now, so that spinning on it
 * can pay off. Callers hold the RCU read lock: the owner may release the
 * lock and exit meanwhile, and its record is freed only after a grace
 * period. */
static __always_inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) && !vcpu_is_preempted(task_cpu(owner));
}
