/* 32-bit compatibility system calls. */
#pragma once

#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/types.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sigevent.h>

struct pt_regs;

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

/* A 32-bit program's signal event: the value is a 32-bit integer (or
 * pointer) and the union starts with the notification thread. */
struct compat_sigevent {
	compat_sigval_t sigev_value;
	s32 sigev_signo;
	s32 sigev_notify;
	union {
		s32 _pad[13];
		s32 _tid;
		struct {
			compat_uptr_t _function;
			compat_uptr_t _attribute;
		} _sigev_thread;
	} _sigev_un;
};
static_assert(sizeof(struct compat_sigevent) == 64);

struct compat_rusage {
	struct {
		s32 tv_sec, tv_usec;
	} ru_utime, ru_stime;
	s32 ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock,
		ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct compat_rusage) == 72);

extern "C" {
/* Bitmaps as arrays of 32-bit words, (bits + 31) / 32 of them. */
long compat_get_bitmap(unsigned long *mask, const compat_ulong_t __user *umask, unsigned long bitmap_size);
long compat_put_bitmap(compat_ulong_t __user *umask, unsigned long *mask, unsigned long bitmap_size);
int get_compat_sigevent(struct sigevent *event, const struct compat_sigevent __user *u_event);
int put_compat_rusage(const struct rusage *r, struct compat_rusage __user *ru);

/* The 32-bit entries whose argument layouts differ from the 64-bit calls:
 * sigprocmask with one-word sets, and the affinity calls with masks of
 * 32-bit words (those two sit with the scheduler's calls). Arguments
 * come from bx, cx and dx. */
long __ia32_compat_sys_sigprocmask(const struct pt_regs *regs);
long __ia32_compat_sys_sched_getaffinity(const struct pt_regs *regs);
long __ia32_compat_sys_sched_setaffinity(const struct pt_regs *regs);

/* The signal calls' 32-bit entries (kernel/signal_calls.cpp): 32-bit
 * action, set, stack and signal-information records. */
long __ia32_compat_sys_rt_sigaction(const struct pt_regs *regs);
long __ia32_compat_sys_sigaction(const struct pt_regs *regs);
long __ia32_compat_sys_rt_sigprocmask(const struct pt_regs *regs);
long __ia32_compat_sys_rt_sigpending(const struct pt_regs *regs);
long __ia32_compat_sys_sigpending(const struct pt_regs *regs);
long __ia32_compat_sys_rt_sigsuspend(const struct pt_regs *regs);
long __ia32_sys_sigsuspend(const struct pt_regs *regs);
long __ia32_compat_sys_sigaltstack(const struct pt_regs *regs);
long __ia32_compat_sys_rt_sigqueueinfo(const struct pt_regs *regs);
long __ia32_compat_sys_rt_tgsigqueueinfo(const struct pt_regs *regs);
long __ia32_sys_signal(const struct pt_regs *regs);
long __ia32_sys_sgetmask(const struct pt_regs *regs);
long __ia32_sys_ssetmask(const struct pt_regs *regs);
}

/* Whether the current system call is a 32-bit one: the 32-bit entry marks
 * the task for the length of the call. */
static inline bool in_compat_syscall(void) { return current->thread_info.status & TS_COMPAT; }
