/* What the lock implementations share: the running processor's number as
 * the locks see it, and the pause of every wait loop. */
#pragma once

#include <arch/processor.h>
#include <arch/qspinlock.h>
#include <korvu/compiler.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

#ifdef __KORVU_HOST__
/* Host programs: each thread is a processor, numbered by a slot below
 * LOCK_HOST_CPUS that it holds while it lives; a test may replace the
 * pause of every wait loop (to run simulated processors in lock step). */
#define LOCK_HOST_CPUS 1024

extern "C" {
int lock_host_cpu(void);
extern void (*lock_host_relax)(void);
}

static __always_inline int lock_cpu(void) { return lock_host_cpu(); }
#else
static __always_inline int lock_cpu(void) { return smp_processor_id(); }
#endif

static __always_inline void lock_relax(void)
{
#ifdef __KORVU_HOST__
	void (*hook)(void) = READ_ONCE(lock_host_relax);

	if (hook) {
		hook();
		return;
	}
#endif
	cpu_relax();
}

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
