/* The attribute pointer of the bpf system call: user memory, or kernel
 * memory for calls made from inside the kernel (syscall programs, kernel
 * loaders). Copies through it take the user-copy routines or, for kernel
 * memory, fault-tolerant kernel copies. */
#pragma once

#include <korvu/errno.h>
#include <korvu/string.h>
#include <korvu/types.h>
#include <korvu/uaccess.h>

typedef struct {
	union {
		void *kernel;
		void __user *user;
	};
	bool is_kernel : 1;
} bpfptr_t;

static inline bpfptr_t USER_BPFPTR(void __user *p)
{
	bpfptr_t b;

	b.user = p;
	b.is_kernel = false;
	return b;
}

static inline bpfptr_t KERNEL_BPFPTR(void *p)
{
	bpfptr_t b;

	b.kernel = p;
	b.is_kernel = true;
	return b;
}

static inline bpfptr_t make_bpfptr(u64 addr, bool is_kernel)
{
	return is_kernel ? KERNEL_BPFPTR((void *)(unsigned long)addr) : USER_BPFPTR((void __user *)(unsigned long)addr);
}

static inline bool bpfptr_is_null(bpfptr_t p) { return !p.kernel; }

static inline void bpfptr_add(bpfptr_t *p, size_t n) { p->kernel = (char *)p->kernel + n; }

/* 0 or -EFAULT. */
static inline int copy_from_bpfptr_offset(void *dst, bpfptr_t src, size_t offset, size_t size)
{
	if (src.is_kernel)
		return copy_from_kernel_nofault(dst, (const char *)src.kernel + offset, size) ? -EFAULT : 0;
	return copy_from_user(dst, (const char __user *)src.user + offset, size) ? -EFAULT : 0;
}

static inline int copy_from_bpfptr(void *dst, bpfptr_t src, size_t size)
{
	return copy_from_bpfptr_offset(dst, src, 0, size);
}

static inline int copy_to_bpfptr_offset(bpfptr_t dst, size_t offset, const void *src, size_t size)
{
	if (dst.is_kernel)
		return copy_to_kernel_nofault((char *)dst.kernel + offset, src, size) ? -EFAULT : 0;
	return copy_to_user((char __user *)dst.user + offset, src, size) ? -EFAULT : 0;
}

/* The length copied (the string ends with a NUL within count bytes), or a
 * negative error. */
static inline long strncpy_from_bpfptr(char *dst, bpfptr_t src, long count)
{
	if (!src.is_kernel)
		return strncpy_from_user(dst, (const char __user *)src.user, count);
	for (long i = 0; i < count; i++) {
		if (copy_from_kernel_nofault(&dst[i], (const char *)src.kernel + i, 1))
			return -EFAULT;
		if (!dst[i])
			return i;
	}
	return count;
}
