/* The signal set, the in-kernel signal information record, queued signals
 * and handler actions. */
#pragma once

#include <korvu/list.h>
#include <korvu/types.h>
#include <uapi/korvu/siginfo.h>
#include <uapi/korvu/signal.h>

/* Signal N is bit N-1. */
typedef struct {
	unsigned long sig;
} sigset_t;

/* The part of the user record the kernel keeps: the header and the first
 * 32 bytes of the fields, in the same layout. */
typedef struct kernel_siginfo {
	__SIGINFO;
} kernel_siginfo_t;

static_assert(sizeof(kernel_siginfo_t) == 48);
static_assert(offsetof(kernel_siginfo_t, _sifields) == offsetof(siginfo_t, _sifields));

/* Stand-ins for a missing record: sent from user space without
 * information, or sent privately by the kernel. */
#define SINFO_NONE ((struct kernel_siginfo *)0)
#define SINFO_PRIV ((struct kernel_siginfo *)1)

static inline bool siginfo_is_special(const struct kernel_siginfo *info) { return info <= SINFO_PRIV; }

/* A set of pending signals with the records of those whose information was
 * kept (oldest first). A signal may be in the set without a record. */
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

struct ucounts;

/* The record belongs to a POSIX timer: unlinked but never freed by
 * dequeuing or flushing. */
#define SQ_PREALLOC 0x1

/* One queued signal, charged to its receiver's user while it exists. */
struct sigqueue {
	struct list_head list;
	int flags;
	kernel_siginfo_t info;
	struct ucounts *ucounts;
};

/* A kernel thread's signal that only the kernel itself may send. */
#define SIGH_KERNEL_ONLY ((__sighandler_t)3)

/* Set by the kernel only: the action cannot be changed and the signal
 * bypasses a tracer. */
#define SAF_IMMUTABLE 0x00800000

struct k_sigaction {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	__sigrestore_t sa_restorer;
	sigset_t sa_mask;
};

enum siginfo_layout {
	SIL_KILL,
	SIL_TIMER,
	SIL_POLL,
	SIL_FAULT,
	SIL_FAULT_TRAPNO,
	SIL_FAULT_MCEERR,
	SIL_FAULT_BNDERR,
	SIL_FAULT_PKUERR,
	SIL_FAULT_PERF_EVENT,
	SIL_CHLD,
	SIL_RT,
	SIL_SYS,
};
