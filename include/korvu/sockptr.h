/* An option value pointer that may point into user or kernel memory. */
#pragma once

#include <korvu/compiler.h>

/* Tags a pointer with the address space it belongs to, so one set of copy helpers serves both
   kinds of caller. The constructors set is_kernel together with the matching union member, and
   each copy tests that flag to choose between the user-access routines and memcpy. */
typedef struct {
	union {
		void *kernel;
		void __user *user;
	};
	bool is_kernel : 1;
} sockptr_t;

static inline sockptr_t USER_SOCKPTR(void __user *p) { return (sockptr_t){{.user = p}, false}; }
static inline sockptr_t KERNEL_SOCKPTR(void *p) { return (sockptr_t){{.kernel = p}, true}; }
static inline bool sockptr_is_kernel(sockptr_t sockptr) { return sockptr.is_kernel; }
static inline bool sockptr_is_null(sockptr_t sockptr)
{
	return sockptr.is_kernel ? !sockptr.kernel : !sockptr.user;
}


#include <korvu/errno.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

static inline int copy_from_sockptr_offset(void *dst, sockptr_t src, size_t offset, size_t size)
{
	/* copy_from_user returns the number of bytes left uncopied, so even a partial copy becomes
	   -EFAULT, and dst may already be partly overwritten. */
	if (!sockptr_is_kernel(src))
		return copy_from_user(dst, (const char __user *)src.user + offset, size) ? -EFAULT : 0;
	memcpy(dst, (const char *)src.kernel + offset, size);
	return 0;
}
static inline int copy_from_sockptr(void *dst, sockptr_t src, size_t size)
{
	return copy_from_sockptr_offset(dst, src, 0, size);
}
/* Copies ksize bytes when the caller offered at least that many. */
static inline int copy_safe_from_sockptr(void *dst, size_t ksize, sockptr_t optval, unsigned int optlen)
{
	/* With ksize 8, an optlen of 4 fails before dst is touched, while 12 copies the first 8 bytes
	   and ignores the rest. */
	if (optlen < ksize)
		return -EINVAL;
	return copy_from_sockptr(dst, optval, ksize);
}
static inline int copy_to_sockptr_offset(sockptr_t dst, size_t offset, const void *src, size_t size)
{
	if (!sockptr_is_kernel(dst))
		return copy_to_user((char __user *)dst.user + offset, src, size) ? -EFAULT : 0;
	/* The kernel branch has no fault handling, so offset + size must stay within the destination
	   buffer. */
	memcpy((char *)dst.kernel + offset, src, size);
	return 0;
}
static inline int copy_to_sockptr(sockptr_t dst, const void *src, size_t size)
{
	return copy_to_sockptr_offset(dst, 0, src, size);
}
