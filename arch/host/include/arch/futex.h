/* Host build: the futex word operations on the test's "user" memory,
 * faulting where the test's fault window says (arch/uaccess.h). */
#pragma once

#include <arch/uaccess.h>
#include <korvu/errno.h>
#include <korvu/types.h>
#include <korvu/futex_op.h>
#include <uapi/korvu/futex.h>

/* Both operations return -EFAULT for a word that fails the range check or lies in the fault
   window, before touching it. Otherwise they work on it directly with compiler atomics and hand
   back its earlier value through a pointer that is written only on success. */
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	if (!__access_ok(uaddr, sizeof(u32)) || host_user_access_faults(uaddr, sizeof(u32)))
		return -EFAULT;
	/* A failed compare loads the current word into oldval, so *uval gets the earlier value either
	   way, and a mismatch still returns 0. */
	__atomic_compare_exchange_n((u32 *)uaddr, &oldval, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	*uval = oldval;
	return 0;
}

static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
	u32 old, newval;

	if (op < FUTEX_OP_SET || op > FUTEX_OP_XOR)
		return -ENOSYS;
	if (!__access_ok(uaddr, sizeof(u32)) || host_user_access_faults(uaddr, sizeof(u32)))
		return -EFAULT;
	old = __atomic_load_n((u32 *)uaddr, __ATOMIC_RELAXED);
	do {
		/* A failed exchange refreshes old, so the new value must be computed again on each pass. */
		newval = futex_op_newval(op, old, oparg);
	} while (!__atomic_compare_exchange_n((u32 *)uaddr, &old, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	*oval = (int)old;
	return 0;
}
