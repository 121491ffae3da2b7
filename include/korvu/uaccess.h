/* Access to user memory: the generic layer over the architecture's raw
 * copies. A fault in user memory is an ordinary result here, never a crash:
 * block copies return the number of bytes NOT copied, string routines
 * -EFAULT or 0 as each says. */
#pragma once

#include <arch/uaccess.h>
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/types.h>

extern "C" {
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);
long strncpy_from_user(char *dst, const char __user *src, long count);
long strnlen_user(const char __user *str, long count);
int check_zeroed_user(const void __user *from, size_t size);
unsigned long clear_user(void __user *to, unsigned long n);

/* Never sleep to fault pages in; -EFAULT when a page is not present. */
long copy_to_user_nofault(void __user *dst, const void *src, size_t size);
long copy_from_user_nofault(void *dst, const void __user *src, size_t size);
/* The bytes copied with the NUL, count when cut short (the copy then ends
 * in a NUL), 0 for count <= 0, or the user string copy's error. */
long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count);
/* The user string's length with its NUL as strnlen_user gives it; 0 on a
 * fault. */
long strnlen_user_nofault(const void __user *unsafe_addr, long count);

/* Hardened user-copy test that a kernel range lies inside one object. */
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
/* Reports a refused user copy and kills the task. */
[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
			       unsigned long len);
}

/* The count belongs to the task: another processor's section must not
 * fail this task's faults, and the section ends on the task that began it. */
static inline void pagefault_disable(void)
{
	current->pagefault_disabled++;
	barrier();
}

static inline void pagefault_enable(void)
{
	barrier();
	current->pagefault_disabled--;
}

static inline bool pagefault_disabled(void) { return current->pagefault_disabled != 0; }

#define access_ok(addr, size) __access_ok((const void __user *)(addr), (size))

static inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
}

static __always_inline __must_check unsigned long copy_from_user(void *to, const void __user *from,
								 unsigned long n)
{
	check_object_size(to, n, false);
	return _copy_from_user(to, from, n);
}

static __always_inline __must_check unsigned long copy_to_user(void __user *to, const void *from,
							       unsigned long n)
{
	check_object_size(from, n, true);
	return _copy_to_user(to, from, n);
}

/* One value; 0 or -EFAULT. An architecture may provide its own. */
#ifndef get_user
#define get_user(x, ptr)                                                        \
	({                                                                       \
		int __gu_err = 0;                                                \
		__typeof__(*(ptr)) __gu_val = 0;                                 \
		if (!access_ok(ptr, sizeof(*(ptr))) ||                           \
		    copy_from_user(&__gu_val, ptr, sizeof(*(ptr))))              \
			__gu_err = -EFAULT;                                      \
		(x) = __gu_val;                                                  \
		__gu_err;                                                        \
	})

#define put_user(x, ptr)                                                        \
	({                                                                       \
		__typeof__(*(ptr)) __pu_val = (x);                               \
		copy_to_user(ptr, &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0;      \
	})
#endif

/*
 * Copies a structure that user space may pass in an older (smaller) or
 * newer (larger) version: a larger one is accepted only when the part the
 * kernel does not know is all zero (-E2BIG otherwise); a smaller one is
 * padded with zeros.
 */
static inline int copy_struct_from_user(void *dst, size_t ksize, const void __user *src, size_t usize)
{
	size_t size = usize < ksize ? usize : ksize;
	size_t rest = usize > ksize ? usize - ksize : ksize - usize;

	if (usize < ksize) {
		__builtin_memset((char *)dst + size, 0, rest);
	} else if (usize > ksize) {
		int ret = check_zeroed_user((const char __user *)src + size, rest);

		if (ret <= 0)
			return ret ?: -E2BIG;
	}
	if (copy_from_user(dst, src, size))
		return -EFAULT;
	return 0;
}
