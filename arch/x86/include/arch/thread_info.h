/* The per-task flag word and status of the low-level code. It is the first
 * member of every task record, so that the entry code and the scheduler
 * reach it from the task pointer alone. */
#pragma once

#include <korvu/types.h>

struct thread_info {
	unsigned long flags;	    /* TF_* bits, changed with atomic bit operations */
	unsigned long syscall_work; /* system-call entry work bits */
	u32 status;		    /* TS_* bits, changed by the task itself only */
	u32 cpu;		    /* the processor the task runs or last ran on */
};

#define INIT_THREAD_INFO(tsk) { .flags = 0 }

/* Thread flags (bit numbers). The generic code spells some of them TI_*
 * and TIF_*: those names, below, are the same bits of the same word. */
#define TF_NOTIFY_RESUME 1	  /* work to do on the way back to user mode */
#define TF_SIGPENDING 2		  /* a signal is pending */
#define TF_RESCHED 3		  /* the task must be rescheduled */
#define TF_SINGLESTEP 4		  /* single-stepping was asked for */
#define TF_SSBD 5		  /* speculative store bypass disabled */
#define TF_SPEC_IB 9		  /* indirect-branch speculation restricted */
#define TF_SPEC_L1D_FLUSH 10	  /* flush the L1 data cache when switched in */
#define TF_USER_RETURN_NOTIFY 11  /* user-return notifiers on this CPU */
#define TF_UPROBE 12		  /* breakpoint work for a user probe */
#define TF_PATCH_PENDING 13	  /* a live-patch state change is pending */
#define TF_FPU_RELOAD 14	  /* load the FPU registers before user mode */
#define TF_NO_CPUID 15		  /* CPUID faults in user mode */
#define TF_NO_TSC 16		  /* RDTSC faults in user mode */
#define TF_NOTIFY_SIGNAL 17	  /* interrupt interruptible waits as a signal would */
#define TF_MEMDIE 20		  /* an out-of-memory victim: may use the reserves */
#define TF_POLLING 21		  /* the idle task polls TF_RESCHED */
#define TF_IO_BITMAP 22		  /* I/O bitmap or emulated IOPL 3 */
#define TF_SPEC_FORCE_UPDATE 23	  /* recompute the speculation flags */
#define TF_FORCED_TF 24		  /* the kernel set the trap flag itself */
#define TF_BLOCKSTEP 25		  /* single-step on branches */
#define TF_ADDR32 29		  /* 32-bit address space */

#define TI_NOTIFY_RESUME TF_NOTIFY_RESUME
#define TI_SIGPENDING TF_SIGPENDING
#define TI_NEED_RESCHED TF_RESCHED
#define TI_NOTIFY_SIGNAL TF_NOTIFY_SIGNAL
#define TIF_NOTIFY_RESUME TF_NOTIFY_RESUME
#define TIF_SIGPENDING TF_SIGPENDING
#define TIF_NEED_RESCHED TF_RESCHED
#define TIF_NOTIFY_SIGNAL TF_NOTIFY_SIGNAL
#define TIF_SINGLESTEP TF_SINGLESTEP
#define TIF_MEMDIE TF_MEMDIE

#define _TF_NOTIFY_RESUME (1UL << TF_NOTIFY_RESUME)
#define _TF_SIGPENDING (1UL << TF_SIGPENDING)
#define _TF_RESCHED (1UL << TF_RESCHED)
#define _TF_UPROBE (1UL << TF_UPROBE)
#define _TF_PATCH_PENDING (1UL << TF_PATCH_PENDING)
#define _TF_FPU_RELOAD (1UL << TF_FPU_RELOAD)
#define _TF_NOTIFY_SIGNAL (1UL << TF_NOTIFY_SIGNAL)
#define _TF_SSBD (1UL << TF_SSBD)
#define _TF_SPEC_IB (1UL << TF_SPEC_IB)
#define _TF_USER_RETURN_NOTIFY (1UL << TF_USER_RETURN_NOTIFY)
#define _TF_NO_CPUID (1UL << TF_NO_CPUID)
#define _TF_NO_TSC (1UL << TF_NO_TSC)
#define _TF_IO_BITMAP (1UL << TF_IO_BITMAP)
#define _TF_SPEC_FORCE_UPDATE (1UL << TF_SPEC_FORCE_UPDATE)
#define _TF_BLOCKSTEP (1UL << TF_BLOCKSTEP)

/* The flags of the next and the previous task that send the switch to
 * __switch_to_xtra. */
#define _TF_WORK_CTXSW (_TF_SSBD | _TF_SPEC_IB | _TF_NO_CPUID | _TF_NO_TSC | _TF_SPEC_FORCE_UPDATE | _TF_BLOCKSTEP)
#define _TF_WORK_CTXSW_PREV (_TF_WORK_CTXSW | _TF_USER_RETURN_NOTIFY | _TF_IO_BITMAP)
static_assert(_TF_WORK_CTXSW == 0x2818220);
static_assert(_TF_WORK_CTXSW_PREV == 0x2c18a20);

/* The work that holds a task back on its way to user mode, and the part
 * of it that also holds a virtual CPU back from entering its guest. */
#define EXIT_TO_USER_MODE_WORK                                                                       \
	(_TF_SIGPENDING | _TF_NOTIFY_RESUME | _TF_UPROBE | _TF_RESCHED | _TF_PATCH_PENDING | _TF_NOTIFY_SIGNAL)
#define XFER_TO_GUEST_MODE_WORK (_TF_RESCHED | _TF_SIGPENDING | _TF_NOTIFY_SIGNAL | _TF_NOTIFY_RESUME)
static_assert(EXIT_TO_USER_MODE_WORK == 0x2300e);
static_assert(XFER_TO_GUEST_MODE_WORK == 0x2000e);

/* Thread status bits. */
#define TS_COMPAT 0x0002 /* running a 32-bit system call */
#define TS_IN_COMPAT TS_COMPAT
#define TS_REGS_POKED_I386 0x0004 /* a tracer wrote 32-bit registers */

#define TF_NEED_RESCHED TF_RESCHED
