/* The x86 part of an address space record. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/mutex.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct ldt_struct;
struct vdso_image;

typedef struct {
	/* Identity for the PCID slots; never reused. */
	u64 ctx_id;
	/* Generation of the page tables: every flush request bumps it. */
	atomic64_t tlb_gen;
	/* Earliest time (jiffies) a remote flush may also trim CPUs that
	 * no longer run this address space. */
	unsigned long next_trim_cpumask;
	struct rw_semaphore ldt_usr_sem;
	struct ldt_struct *ldt;
	/* MM_CONTEXT_UPROBE_IA32, MM_CONTEXT_HAS_VSYSCALL. */
	unsigned long flags;
	struct mutex lock;
	void __user *vdso;
	const struct vdso_image *vdso_image;
	/* Non-zero while user-mode counter reading is allowed. */
	atomic_t perf_rdpmc_allowed;
	u16 pkey_allocation_map;
	s16 execute_only_pkey;
} mm_context_t;

/* The address space runs 32-bit code. */
#define MM_CONTEXT_UPROBE_IA32 (1UL << 0)
/* A 64-bit address space: the vsyscall page shows in its maps. */
#define MM_CONTEXT_HAS_VSYSCALL (1UL << 1)
