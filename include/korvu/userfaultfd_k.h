/* userfaultfd inside the kernel: the context a registered region points
 * to, the fault entry of the fault handlers, the memory-side operations
 * behind the file's ioctls, and the events the memory code reports. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/refcount.h>
#include <korvu/rwsem.h>
#include <korvu/seqlock.h>
#include <korvu/types.h>
#include <korvu/wait.h>

struct list_head;
struct mm_struct;
struct vm_area_struct;
struct vma_iterator;

/* The context of one userfaultfd file. */
struct userfaultfd_ctx {
	/* Faults not yet read; its lock also guards fault_wqh changes and
	 * the refile of a read fault. */
	wait_queue_head_t fault_pending_wqh;
	/* Faults read, still waiting to be woken. */
	wait_queue_head_t fault_wqh;
	/* Readers and pollers of the file. */
	wait_queue_head_t fd_wqh;
	/* Events not yet read, and read but not completed. */
	wait_queue_head_t event_wqh;
	/* Bumped while a fault moves from the pending to the read queue. */
	seqcount_t refile_seq;
	refcount_t refcount;
	unsigned int flags;
	unsigned int features;
	bool released;
	/* Held for writing while mmap_changing is raised by an event. */
	struct rw_semaphore map_changing_lock;
	/* Non-cooperative events in flight: fills refuse to run meanwhile. */
	atomic_t mmap_changing;
	struct mm_struct *mm;
};

/* Fill modes and the write-protect flag of the fill operations. */
typedef unsigned int uffd_flags_t;
enum mfill_atomic_mode {
	MFILL_ATOMIC_COPY = 0,
	MFILL_ATOMIC_ZEROPAGE = 1,
	MFILL_ATOMIC_CONTINUE = 2,
	MFILL_ATOMIC_POISON = 3,
};
#define MFILL_ATOMIC_MODE_MASK 3U
#define MFILL_ATOMIC_WP (1U << 2)

static inline bool userfaultfd_missing(const struct vm_area_struct *vma) { return vma->vm_flags & VM_UFFD_MISSING; }
static inline bool userfaultfd_wp(const struct vm_area_struct *vma) { return vma->vm_flags & VM_UFFD_WP; }
static inline bool userfaultfd_minor(const struct vm_area_struct *vma) { return vma->vm_flags & VM_UFFD_MINOR; }
static inline bool userfaultfd_armed(const struct vm_area_struct *vma) { return vma->vm_flags & VM_UFFD_FLAGS; }

extern "C" {
extern int sysctl_unprivileged_userfaultfd;

/* Called by the fault handlers for a fault on a registered region;
 * reason is VM_UFFD_MISSING, VM_UFFD_WP or VM_UFFD_MINOR. */
vm_fault_t handle_userfault(struct vm_fault *vmf, unsigned long reason);
long new_userfaultfd(int flags);
/* Start-up: /dev/userfaultfd, then the context cache and the vm sysctl. */
int userfaultfd_init(void);
void userfaultfd_ctx_cache_init(void);
void userfaultfd_ctx_put(struct userfaultfd_ctx *ctx);
/* Wakes the faults of [start, start + len) (len 0: all). */
void __wake_userfault(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len);
bool userfaultfd_wp_async(struct vm_area_struct *vma);
bool userfaultfd_wp_unpopulated(struct vm_area_struct *vma);
/* Whether the region has a userfaultfd that is not told of moves: its
 * write protection does not follow the pages to their new place. */
bool userfaultfd_lacks_remap_event(struct vm_area_struct *vma);
/* Whether the region's write protection lives in empty entries too (as
 * markers): file regions, and anonymous ones protected unpopulated. */
bool userfaultfd_wp_use_markers(struct vm_area_struct *vma);

/* The remove event of a range: false when the lock was dropped to
 * deliver it. */
bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end);
/* A child region of a fork: it joins the child context of its parent's
 * context when that follows forks, else its registration goes. */
int dup_userfaultfd(struct vm_area_struct *vma, struct list_head *fcs);
/* After the fork (the address-space locks released): the fork events are
 * sent, or on failure taken back. */
void dup_userfaultfd_complete(struct list_head *fcs);
void dup_userfaultfd_fail(struct list_head *fcs);
/* A range moved by mremap: the slot receives the context when it follows
 * remaps, else the moved region's registration goes. */
struct vm_userfaultfd_ctx;
void mremap_userfaultfd_prep(struct vm_area_struct *vma, struct vm_userfaultfd_ctx *vm_ctx);
/* After mremap (mmap_lock released): the remap event, when the slot holds
 * a context. */
void mremap_userfaultfd_complete(struct vm_userfaultfd_ctx *vm_ctx, unsigned long from, unsigned long to,
				 unsigned long len);

/* An unmapping of [start, end) in vma: a record on the caller's list
 * when the area's manager hears unmaps (0 or -ENOMEM). After the
 * unmapping, with mmap_lock released, complete sends the events in the
 * list's order, each waiting for its reader, and empties the list. */
struct userfaultfd_unmap_ctx {
	struct userfaultfd_ctx *ctx;
	unsigned long start;
	unsigned long end;
	struct list_head list;
};
int userfaultfd_unmap_prep(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			   struct list_head *unmaps);
void userfaultfd_unmap_complete(struct mm_struct *mm, struct list_head *uf);

/* The memory side (mm/userfaultfd.cpp). */
long mfill_atomic_copy(struct userfaultfd_ctx *ctx, unsigned long dst_start, unsigned long src_start,
		       unsigned long len, uffd_flags_t flags);
long mfill_atomic_zeropage(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len);
long mfill_atomic_continue(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len, uffd_flags_t flags);
long mfill_atomic_poison(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len, uffd_flags_t flags);
int mfill_atomic_install_pte(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
			     struct page *page, bool newly_allocated, uffd_flags_t flags);
/* The shared-memory form of the copy and zero-page fills (mm/shmem_folio.cpp). */
int shmem_mfill_atomic_pte(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
			   unsigned long src_addr, uffd_flags_t flags, struct folio **foliop);
/* Two page-table locks, the one at the lower address first; one lock
 * taken once. Unlocking releases ptl1, then ptl2 unless it is the same. */
void double_pt_lock(spinlock_t *ptl1, spinlock_t *ptl2);
void double_pt_unlock(spinlock_t *ptl1, spinlock_t *ptl2);
int mwriteprotect_range(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len, bool enable_wp);
long uffd_wp_range(struct vm_area_struct *vma, unsigned long start, unsigned long len, bool enable_wp);
int userfaultfd_register_range(struct userfaultfd_ctx *ctx, struct vm_area_struct *vma, unsigned long vm_flags,
			       unsigned long start, unsigned long end, bool wp_async);
struct vm_area_struct *userfaultfd_clear_vma(struct vma_iterator *vmi, struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start, unsigned long end);
void userfaultfd_set_ctx(struct vm_area_struct *vma, struct userfaultfd_ctx *ctx, unsigned long flags);
void userfaultfd_reset_ctx(struct vm_area_struct *vma);
void userfaultfd_release_new(struct userfaultfd_ctx *ctx);
void userfaultfd_release_all(struct mm_struct *mm, struct userfaultfd_ctx *ctx);
/* Whether vma may be registered for vm_flags. */
bool vma_can_userfault(struct vm_area_struct *vma, unsigned long vm_flags, bool wp_async);

struct pt_regs;
long __ia32_sys_userfaultfd(const struct pt_regs *regs);
}
