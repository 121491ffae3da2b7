/* Atomic operations on a futex word in user memory. The callers hold a
 * futex bucket lock with page faults disabled: a word that is not present
 * or not writable gives -EFAULT through the exception table, and the
 * caller faults it in after dropping its locks. */
#pragma once

#include <arch/uaccess.h>
#include <korvu/errno.h>
#include <korvu/types.h>
#include <korvu/futex_op.h>
#include <uapi/korvu/futex.h>

/* One locked compare-and-exchange: *uval gets the value found (equal to
 * oldval when the exchange happened). 0 or -EFAULT. */
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	if (!user_access_begin(uaddr, sizeof(u32)))
		return -EFAULT;
	asm goto("1: lock cmpxchgl %[newval], %[umem]\n" _ASM_EXTABLE_UA(1b, %l[efault])
		 : "+a"(oldval), [umem] "+m"(*(volatile u32 *)uaddr)
		 : [newval] "r"(newval)
		 : "memory", "cc"
		 : efault);
	user_access_end();
	*uval = oldval;
	return 0;
efault:
	user_access_end();
	return -EFAULT;
}

/* The wake-op step: applies op (FUTEX_OP_SET .. FUTEX_OP_XOR) with oparg
 * to the word atomically and stores the old value in *oval. -ENOSYS for
 * an unknown op (the word untouched), -EFAULT on a fault. */
static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
	u32 old, cur, newval;

	if (op < FUTEX_OP_SET || op > FUTEX_OP_XOR)
		return -ENOSYS;
	if (!user_access_begin(uaddr, sizeof(u32)))
		return -EFAULT;
	unsafe_get_user(old, uaddr, efault);
	for (;;) {
		newval = futex_op_newval(op, old, oparg);
		cur = old;
		asm goto("1: lock cmpxchgl %[newval], %[umem]\n" _ASM_EXTABLE_UA(1b, %l[efault])
			 : "+a"(cur), [umem] "+m"(*(volatile u32 *)uaddr)
			 : [newval] "r"(newval)
			 : "memory", "cc"
			 : efault);
		if (cur == old)
			break;
		old = cur;
	}
	user_access_end();
	*oval = (int)old;
	return 0;
efault:
	user_access_end();
	return -EFAULT;
}
