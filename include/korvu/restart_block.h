/* The record a system call leaves behind when it returns
 * -ERESTART_RESTARTBLOCK: restart_syscall calls fn on it to resume the call
 * where it stopped. One per task; the member in use belongs to the call
 * that installed fn. */
#pragma once

#include <korvu/types.h>

struct pollfd;

/* What the nanosleep member's rmtp points to. */
enum timespec_type {
	TT_NONE = 0,   /* no remaining-time pointer */
	TT_NATIVE = 1, /* a 64-bit __kernel_timespec */
	TT_COMPAT = 2, /* a 32-bit old_timespec32 */
};

struct restart_block {
	/* Bit 1 (TS_COMPAT's value): the call came from a 32-bit task. */
	unsigned long arch_data;
	long (*fn)(struct restart_block *);
	union {
		struct {
			u32 __user *uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
			u32 __user *uaddr2;
		} futex;
		struct {
			int clockid;
			int type;
			union {
				void __user *rmtp;
				void __user *compat_rmtp;
			};
			u64 expires;
		} nanosleep;
		struct {
			struct pollfd __user *ufds;
			int nfds;
			int has_timeout;
			unsigned long tv_sec;
			unsigned long tv_nsec;
		} poll;
	};
};

extern "C" {
/* Installed when no restart is possible: restart_syscall gives -EINTR. */
long do_no_restart_syscall(struct restart_block *parm);
}
