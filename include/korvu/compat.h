/* 32-bit compatibility system calls. */
#pragma once

#include <korvu/sched.h>
#include <korvu/types.h>

typedef u32 compat_uptr_t;
typedef u32 compat_size_t;
typedef s32 compat_ssize_t;
typedef u32 compat_ulong_t;

struct compat_iovec {
	compat_uptr_t iov_base;
	compat_size_t iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8);

static inline void __user *compat_ptr(compat_uptr_t uptr) { return (void __user *)(unsigned long)uptr; }

/* Whether the current system call is a 32-bit one: the 32-bit entry marks
 * the task for the length of the call. */
static inline bool in_compat_syscall(void) { return current->thread_info.status & TS_COMPAT; }
