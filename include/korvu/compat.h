/* 32-bit compatibility system calls. */
#pragma once

#include <korvu/types.h>

typedef u32 compat_uptr_t;
typedef u32 compat_size_t;
typedef s32 compat_ssize_t;

struct compat_iovec {
	compat_uptr_t iov_base;
	compat_size_t iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8);

static inline void __user *compat_ptr(compat_uptr_t uptr) { return (void __user *)(unsigned long)uptr; }

/* Whether the current system call is a 32-bit one. Until the 32-bit
 * system-call entry: none is. */
static inline bool in_compat_syscall(void) { return false; }
