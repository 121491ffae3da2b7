/* The lock operations of the para-virtual table at their call sites. The
 * slow path of a queued spin lock becomes a direct call at boot patching.
 * Its release and the test whether a processor's virtual processor is
 * preempted become the native instruction on bare hardware (the byte
 * store of 0 at the lock, the clearing of the result); a guest that takes
 * either slot over sets its feature bit first, and those sites become
 * direct calls. These two slots hold callee-save functions, so their
 * sites give up only RAX. */
#pragma once

#include <arch/paravirt_types.h>
#include <arch/spinlock_types.h>

/* The native release stores at the slot's argument itself. */
static_assert(__builtin_offsetof(struct qspinlock, locked) == 0);

static __always_inline void pvop_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	(void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_ops.lock.queued_spin_lock_slowpath, lock, val);
}

static __always_inline void pvop_queued_spin_unlock(struct qspinlock *lock)
{
	(void)PVOP_CALLEE1(PARAVIRT_CALL_SITE("%c[slot]", "movb $0, (%%rdi)", X86_FEATURE_PVUNLOCK),
			   pv_ops.lock.queued_spin_unlock, lock);
}

static __always_inline bool pvop_vcpu_is_preempted(long cpu)
{
	return (u8)PVOP_CALLEE1(PARAVIRT_CALL_SITE("%c[slot]", "xorq %%rax, %%rax", X86_FEATURE_VCPUPREEMPT),
				pv_ops.lock.vcpu_is_preempted, cpu);
}
