/* Raw user-memory access for the x86 image.
 *
 * Provisional: until exception entry and the exception-table fix-ups
 * exist, these are plain copies with no fault handling, and the user-access
 * sections do nothing (supervisor-mode access prevention is not enabled).
 * The real routines, with a fix-up behind every user load and store,
 * replace this header. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

/* The highest address a user pointer may reach: one guard page below the
 * top of the 47-bit lower half. */
#define TASK_SIZE_MAX ((1UL << 47) - 4096)
#define USER_PTR_MAX (TASK_SIZE_MAX - 1)

static __always_inline bool valid_user_address(const void __user *p)
{
	return (unsigned long)p <= USER_PTR_MAX;
}

/* A range is valid when its end neither wraps nor passes USER_PTR_MAX. */
static __always_inline bool __access_ok(const void __user *p, unsigned long size)
{
	unsigned long a = (unsigned long)p;

	return size <= USER_PTR_MAX + 1 && a <= USER_PTR_MAX + 1 - size;
}

/* Kernel addresses become USER_PTR_MAX, which is never mapped, so the
 * access faults instead of reaching kernel memory. */
static __always_inline const void __user *mask_user_address(const void __user *p)
{
	unsigned long a = (unsigned long)p;

	return (const void __user *)(a > USER_PTR_MAX ? USER_PTR_MAX : a);
}

static __always_inline bool user_access_begin(const void __user *p, size_t len) { return true; }
static __always_inline void user_access_end(void) {}
static __always_inline bool user_read_access_begin(const void __user *p, size_t len) { return true; }
static __always_inline void user_read_access_end(void) {}

/* One load or store in a user-access section; a fault jumps to label. */
#define unsafe_get_user(x, ptr, label)                                          \
	do {                                                                     \
		if (0)                                                           \
			goto label;                                              \
		(x) = *(const volatile __typeof__(*(ptr)) *)(ptr);               \
	} while (0)
#define unsafe_put_user(x, ptr, label)                                          \
	do {                                                                     \
		if (0)                                                           \
			goto label;                                              \
		*(volatile __typeof__(*(ptr)) *)(ptr) = (x);                     \
	} while (0)

/* Block moves; the result is the number of bytes NOT moved. */
static __always_inline unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	__builtin_memcpy(to, (const void *)from, n);
	return 0;
}

static __always_inline unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	__builtin_memcpy((void *)to, from, n);
	return 0;
}

static __always_inline unsigned long __clear_user(void __user *to, unsigned long n)
{
	__builtin_memset((void *)to, 0, n);
	return 0;
}

/* Copies that survive a machine check on the source, and copies that
 * bypass or write back the caches; each returns the bytes not copied. */
static __always_inline unsigned long copy_mc_to_kernel(void *dst, const void *src, size_t size)
{
	__builtin_memcpy(dst, src, size);
	return 0;
}

static __always_inline unsigned long copy_mc_to_user(void __user *dst, const void *src, size_t size)
{
	return raw_copy_to_user(dst, src, size);
}

static __always_inline int copy_to_nontemporal(void *dst, const void __user *src, size_t size)
{
	return (int)raw_copy_from_user(dst, src, size);
}

static __always_inline unsigned long copy_user_flushcache(void *dst, const void __user *src, size_t size)
{
	return raw_copy_from_user(dst, src, size);
}

static __always_inline void __memcpy_flushcache(void *dst, const void *src, size_t size)
{
	__builtin_memcpy(dst, src, size);
}
