/* Host build: "user memory" is ordinary memory of the test program.
 *
 * Tests can declare a window of addresses where every user access faults
 * (host/user_memory.h); the raw routines then stop at the window exactly as
 * the image's fault fix-ups stop at an unmapped page, so the generic layer's
 * handling of short copies can be tested here. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/types.h>

#define TASK_SIZE_MAX ((1UL << 47) - 4096)

extern "C" {
/* The start of the highest user page, which is never mapped, as in the
 * image. */
extern unsigned long USER_PTR_MAX;

/* [host_user_fault_start, host_user_fault_end) faults; empty by default. */
extern unsigned long host_user_fault_start, host_user_fault_end;

/* Kernel memory is ordinary memory the test set up: plain copies. */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
}

static inline bool host_user_faults(const volatile void *p)
{
	unsigned long a = (unsigned long)p;

	return a >= host_user_fault_start && a < host_user_fault_end;
}

static __always_inline bool valid_user_address(const void __user *p)
{
	return (unsigned long)p <= USER_PTR_MAX;
}

static __always_inline bool __access_ok(const void __user *p, unsigned long size)
{
	unsigned long a = (unsigned long)p;

	return a <= USER_PTR_MAX && size <= USER_PTR_MAX - a;
}

static __always_inline const void __user *mask_user_address(const void __user *p)
{
	unsigned long a = (unsigned long)p;

	return (const void __user *)(a > USER_PTR_MAX ? USER_PTR_MAX : a);
}

static __always_inline bool user_access_begin(const void __user *p, size_t len) { return true; }
static __always_inline void user_access_end(void) {}
static __always_inline bool user_read_access_begin(const void __user *p, size_t len) { return true; }
static __always_inline void user_read_access_end(void) {}

/* A multi-byte access faults when any of its bytes would. The page at
 * USER_PTR_MAX, where masked addresses point, is the unmapped guard page. */
static inline bool host_user_access_faults(const volatile void *p, size_t n)
{
	const volatile char *c = (const volatile char *)p;

	for (size_t i = 0; i < n; i++) {
		if (host_user_faults(c + i) || (unsigned long)(c + i) >= USER_PTR_MAX)
			return true;
	}
	return false;
}

#define unsafe_get_user(x, ptr, label)                                          \
	do {                                                                     \
		if (host_user_access_faults((ptr), sizeof(*(ptr))))              \
			goto label;                                              \
		(x) = *(const volatile __typeof__(*(ptr)) *)(ptr);               \
	} while (0)
#define unsafe_put_user(x, ptr, label)                                          \
	do {                                                                     \
		if (host_user_access_faults((ptr), sizeof(*(ptr))))              \
			goto label;                                              \
		*(volatile __typeof__(*(ptr)) *)(ptr) = (x);                     \
	} while (0)

static inline unsigned long raw_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	const char *s = (const char *)from;
	char *d = (char *)to;

	for (; n; n--) {
		if (host_user_access_faults(s, 1))
			break;
		*d++ = *s++;
	}
	return n;
}

static inline unsigned long raw_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	const char *s = (const char *)from;
	char *d = (char *)to;

	for (; n; n--) {
		if (host_user_access_faults(d, 1))
			break;
		*d++ = *s++;
	}
	return n;
}

static inline unsigned long __clear_user(void __user *to, unsigned long n)
{
	char *d = (char *)to;

	for (; n; n--) {
		if (host_user_access_faults(d, 1))
			break;
		*d++ = 0;
	}
	return n;
}

static inline unsigned long copy_mc_to_kernel(void *dst, const void *src, size_t size)
{
	__builtin_memcpy(dst, src, size);
	return 0;
}

static inline unsigned long copy_mc_to_user(void __user *dst, const void *src, size_t size)
{
	return raw_copy_to_user(dst, src, size);
}

/* Host copies never meet a machine check: there is no fragile copy to
 * switch to. */
static inline void enable_copy_mc_fragile(void) {}

static inline int copy_to_nontemporal(void *dst, const void __user *src, size_t size)
{
	return (int)raw_copy_from_user(dst, src, size);
}

static inline unsigned long copy_user_flushcache(void *dst, const void __user *src, size_t size)
{
	return raw_copy_from_user(dst, src, size);
}

static inline void __memcpy_flushcache(void *dst, const void *src, size_t size)
{
	__builtin_memcpy(dst, src, size);
}
