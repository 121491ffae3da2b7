/* The per-task flag word of the low-level code.
 *
 * Provisional: only what the FPU code uses, until the scheduler's task
 * record brings the whole of it. */
#pragma once

#include <korvu/types.h>

struct thread_info {
	unsigned long flags; /* TF_* bits, changed with atomic bit operations */
	u32 status;	     /* TS_* bits */
};

/* The CPU's FPU registers do not hold this task's state: load them before
 * user mode. */
#define TF_FPU_RELOAD 14

/* Running a 32-bit system call. */
#define TS_COMPAT 0x0002
