/* Host build: there is no para-virtual table. The slow path is the native
 * one, releasing a lock is the release store of its locked byte, and no
 * processor is ever preempted. */
#pragma once

#include <arch/spinlock_types.h>
#include <korvu/barrier.h>

extern "C" void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);

static __always_inline void pvop_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	native_queued_spin_lock_slowpath(lock, val);
}

static __always_inline void pvop_queued_spin_unlock(struct qspinlock *lock) { smp_store_release(&lock->locked, 0); }

static __always_inline bool pvop_vcpu_is_preempted(long cpu) { return false; }
