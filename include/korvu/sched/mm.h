/* What the scheduler keeps per address space: the concurrency IDs of its
 * threads and its membarrier registrations, with the hooks that fork,
 * exec, exit and address-space adoption call. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/mm_types.h>
#include <korvu/sched.h>

struct rq;

/* Scoped allocation constraints: inside a scope the task's allocations
 * lose the rights the scope names (current_gfp_context). Each save returns
 * the old state of its flag for the matching restore. */
static inline unsigned int memalloc_flags_save(unsigned int flags)
{
	unsigned int oldflags = ~current->flags & flags;

	current->flags |= flags;
	return oldflags;
}
static inline void memalloc_flags_restore(unsigned int flags) { current->flags &= ~flags; }
static inline unsigned int memalloc_noio_save(void) { return memalloc_flags_save(PF_MEMALLOC_NOIO); }
static inline void memalloc_noio_restore(unsigned int flags) { memalloc_flags_restore(flags); }
static inline unsigned int memalloc_nofs_save(void) { return memalloc_flags_save(PF_MEMALLOC_NOFS); }
static inline void memalloc_nofs_restore(unsigned int flags) { memalloc_flags_restore(flags); }
/* Reclaiming: nested allocations use the reserves and never reclaim. */
static inline unsigned int memalloc_noreclaim_save(void) { return memalloc_flags_save(PF_MEMALLOC); }
static inline void memalloc_noreclaim_restore(unsigned int flags) { memalloc_flags_restore(flags); }
static inline unsigned int memalloc_pin_save(void) { return memalloc_flags_save(PF_MEMALLOC_PIN); }
static inline void memalloc_pin_restore(unsigned int flags) { memalloc_flags_restore(flags); }

/* The request flags with the task's scope applied: no I/O takes file
 * systems with it, and a pinning scope keeps out of the movable zone. */
static inline gfp_t current_gfp_context(gfp_t flags)
{
	unsigned int pflags = READ_ONCE(current->flags);

	if (unlikely(pflags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS | PF_MEMALLOC_PIN))) {
		if (pflags & PF_MEMALLOC_NOIO)
			flags &= ~(__GFP_IO | __GFP_FS);
		else if (pflags & PF_MEMALLOC_NOFS)
			flags &= ~__GFP_FS;
		if (pflags & PF_MEMALLOC_PIN)
			flags &= ~__GFP_MOVABLE;
	}
	return flags;
}

/* A slot's cid while unset; the bit that marks an ID a remote reclaimer
 * wants back. */
#define MM_CID_UNSET (-1)
#define MM_CID_LAZY_PUT (1U << 31)

/* Membarrier registration bits of mm_struct.membarrier_state. */
enum {
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_READY = (1U << 0),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED = (1U << 1),
	MEMBARRIER_STATE_GLOBAL_EXPEDITED_READY = (1U << 2),
	MEMBARRIER_STATE_GLOBAL_EXPEDITED = (1U << 3),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE_READY = (1U << 4),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE = (1U << 5),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ_READY = (1U << 6),
	MEMBARRIER_STATE_PRIVATE_EXPEDITED_RSEQ = (1U << 7),
};

extern "C" {

/* --- Concurrency IDs (kernel/sched/core_mm_cid.cpp) --- */

/* A new address space: every slot unset, no ID taken. Returns -ENOMEM
 * when the slots cannot be allocated. */
int mm_alloc_cid(struct mm_struct *mm);
void mm_destroy_cid(struct mm_struct *mm);
/* Resets the slots and the mask of an address space no thread runs in yet
 * (exec installs it). */
void mm_init_cid(struct mm_struct *mm);

/* The ID of mm on rq's CPU. rq locked, interrupts off. */
int mm_cid_get(struct rq *rq, struct mm_struct *mm);
/* The context switch's part: prev gives its ID back lazily, next takes
 * one. rq locked. */
void mm_cid_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void sched_mm_cid_migrate_from(struct task_struct *t);
void sched_mm_cid_migrate_to(struct rq *dst_rq, struct task_struct *t);
void init_sched_mm_cid(struct task_struct *t);
void sched_mm_cid_fork(struct task_struct *t);
void sched_mm_cid_exit_signals(struct task_struct *t);
void sched_mm_cid_before_execve(struct task_struct *t);
void sched_mm_cid_after_execve(struct task_struct *t);
void task_tick_mm_cid(struct rq *rq, struct task_struct *curr);
void task_mm_cid_work(struct callback_head *work);
void sched_mm_cid_remote_clear(struct mm_struct *mm, struct mm_cid *pcpu_cid, int cpu);

/* --- Membarrier (kernel/sched/membarrier.cpp) --- */

void membarrier_exec_mmap(struct mm_struct *mm);
void membarrier_update_current_mm(struct mm_struct *next_mm);
long __do_sys_membarrier(int cmd, unsigned int flags, int cpu_id);

} // extern "C"

