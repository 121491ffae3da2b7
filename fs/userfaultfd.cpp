// userfaultfd: a file through which a user-space manager resolves the page
// faults of an address space. A fault on a registered range puts the
// faulting thread to sleep and queues a 32-byte message; the manager reads
// it, fills the memory with a range ioctl, and the ioctl wakes the threads
// whose faults it covers, which then retry.
//
// Queues of a context: fault_pending_wqh holds faults not yet read (newest
// at the head), fault_wqh those read and still asleep; moving a fault from
// one to the other happens under fault_pending_wqh's lock inside a write
// section of refile_seq, so that the fillers' lock-free test never sees
// both empty while it moves. event_wqh holds the non-cooperative events
// (fork, remap, remove, unmap), whose raising thread sleeps until a reader takes
// them.
// Lock order: fd_wqh lock, then fault_pending_wqh lock, then fault_wqh
// lock; a reader takes the event_wqh lock only after dropping the
// fault_pending_wqh lock.
//
// Until huge-page pools and the move ioctl: the handshake offers only the
// features built here.
#include <korvu/anon_inodes.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/hugetlb.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swapops.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/userfaultfd_k.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/userfaultfd.h>

static_assert(sizeof(struct uffd_msg) == 32);
static_assert(sizeof(struct uffdio_api) == 24);
static_assert(sizeof(struct uffdio_register) == 32);
static_assert(sizeof(struct uffdio_copy) == 40);
static_assert(sizeof(struct uffdio_zeropage) == 32);
static_assert(sizeof(struct uffdio_writeprotect) == 24);

/* The handshake is done: features are set. */
#define UFFD_FEATURE_INITIALIZED (1U << 31)
#define UFFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)

/* What this kernel serves of the features. */
#define UFFD_API_FEATURES                                                                                  \
	(UFFD_FEATURE_PAGEFAULT_FLAG_WP | UFFD_FEATURE_EVENT_FORK | UFFD_FEATURE_EVENT_REMAP |              \
	 UFFD_FEATURE_EVENT_REMOVE | UFFD_FEATURE_EVENT_UNMAP |                                             \
	 UFFD_FEATURE_MISSING_HUGETLBFS | UFFD_FEATURE_MISSING_SHMEM | UFFD_FEATURE_MINOR_HUGETLBFS |      \
	 UFFD_FEATURE_SIGBUS | UFFD_FEATURE_THREAD_ID | UFFD_FEATURE_MINOR_SHMEM | UFFD_FEATURE_EXACT_ADDRESS | \
	 UFFD_FEATURE_WP_HUGETLBFS_SHMEM | UFFD_FEATURE_WP_UNPOPULATED | UFFD_FEATURE_POISON |              \
	 UFFD_FEATURE_WP_ASYNC)
#define UFFD_API_IOCTLS ((1ULL << _UFFDIO_REGISTER) | (1ULL << _UFFDIO_UNREGISTER) | (1ULL << _UFFDIO_API))
#define UFFD_API_RANGE_IOCTLS                                                                              \
	((1ULL << _UFFDIO_WAKE) | (1ULL << _UFFDIO_COPY) | (1ULL << _UFFDIO_ZEROPAGE) |                   \
	 (1ULL << _UFFDIO_WRITEPROTECT) | (1ULL << _UFFDIO_CONTINUE) | (1ULL << _UFFDIO_POISON))
/* Huge-TLB areas have no zero-page fill. */
#define UFFD_API_RANGE_IOCTLS_BASIC (UFFD_API_RANGE_IOCTLS & ~(1ULL << _UFFDIO_ZEROPAGE))

extern "C" {
int sysctl_unprivileged_userfaultfd;
}

static struct kmem_cache *userfaultfd_ctx_cachep;

/* A sleeping fault or a raised event, on its thread's stack. */
struct userfaultfd_wait_queue {
	struct uffd_msg msg;
	wait_queue_entry_t wq;
	struct userfaultfd_ctx *ctx;
	bool waken;
};

/* A parent context and the child context one fork made for it. */
struct userfaultfd_fork_ctx {
	struct userfaultfd_ctx *orig;
	struct userfaultfd_ctx *new_;
	struct list_head list;
};

/* The range a wake covers; len 0 means all. */
struct userfaultfd_wake_range {
	unsigned long start;
	unsigned long len;
};

static bool userfaultfd_is_initialized(struct userfaultfd_ctx *ctx)
{
	return READ_ONCE(ctx->features) & UFFD_FEATURE_INITIALIZED;
}

static void userfaultfd_ctx_get(struct userfaultfd_ctx *ctx) { refcount_inc(&ctx->refcount); }

extern "C" {

void userfaultfd_ctx_put(struct userfaultfd_ctx *ctx)
{
	if (refcount_dec_and_test(&ctx->refcount)) {
		mmdrop(ctx->mm);
		kmem_cache_free(userfaultfd_ctx_cachep, ctx);
	}
}

bool userfaultfd_wp_async(struct vm_area_struct *vma)
{
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;

	return ctx && (ctx->features & UFFD_FEATURE_WP_ASYNC);
}

bool userfaultfd_lacks_remap_event(struct vm_area_struct *vma)
{
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;

	return ctx && !(ctx->features & UFFD_FEATURE_EVENT_REMAP);
}

bool userfaultfd_wp_unpopulated(struct vm_area_struct *vma)
{
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;

	return ctx && (ctx->features & UFFD_FEATURE_WP_UNPOPULATED);
}

bool userfaultfd_wp_use_markers(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_UFFD_WP))
		return false;
	return vma->vm_file || (vma_is_anonymous(vma) && userfaultfd_wp_unpopulated(vma));
}

} // extern "C"

static int userfaultfd_wake_function(wait_queue_entry_t *wq, unsigned mode, int wake_flags, void *key)
{
	auto *range = (struct userfaultfd_wake_range *)key;
	struct userfaultfd_wait_queue *uwq = container_of(wq, struct userfaultfd_wait_queue, wq);
	unsigned long address = uwq->msg.arg.pagefault.address;
	int ret;

	if (range->len && (address < range->start || address >= range->start + range->len))
		return 0;
	WRITE_ONCE(uwq->waken, true);
	ret = wake_up_state((struct task_struct *)wq->private_, mode);
	/* A woken fault is off the queue: it need not take the lock again. */
	if (ret)
		list_del_init(&wq->entry);
	return ret;
}

static struct uffd_msg userfault_msg(unsigned long address, unsigned long real_address, unsigned int flags,
				     unsigned long reason, unsigned int features)
{
	struct uffd_msg msg = {};

	msg.event = UFFD_EVENT_PAGEFAULT;
	msg.arg.pagefault.address = (features & UFFD_FEATURE_EXACT_ADDRESS) ? real_address : address;
	if (flags & FAULT_FLAG_WRITE)
		msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_WRITE;
	if (reason & VM_UFFD_WP)
		msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_WP;
	if (reason & VM_UFFD_MINOR)
		msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_MINOR;
	if (features & UFFD_FEATURE_THREAD_ID)
		msg.arg.pagefault.feat.ptid = (u32)task_pid_vnr(current);
	return msg;
}

/* Whether the fault at address still has nothing to find: the manager
 * has not filled it (or, for a write-protect fault, not unprotected it). */
static bool userfaultfd_must_wait(struct userfaultfd_ctx *ctx, struct vm_fault *vmf, unsigned long reason)
{
	struct mm_struct *mm = ctx->mm;
	unsigned long address = vmf->address;
	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd, pmdval;
	pte_t *pte, ptent;
	bool ret = true;

	if (!pgd_present(*pgd))
		return true;
	p4d = p4d_offset(pgd, address);
	if (!p4d_present(*p4d))
		return true;
	pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return true;
	pmd = pmd_offset(pud, address);
again:
	pmdval = pmdp_get(pmd);
	if (pmd_none(pmdval))
		return true;
	if (!pmd_present(pmdval))
		return false;
	if (pmd_leaf(pmdval))
		return (reason & VM_UFFD_WP) && !pmd_write(pmdval);
	pte = pte_offset_map(pmd, address);
	if (!pte)
		goto again;
	ptent = ptep_get(pte);
	ret = pte_none_mostly(ptent) || ((reason & VM_UFFD_WP) && !pte_write(ptent));
	pte_unmap(pte);
	return ret;
}

/* The same for a huge-TLB area, at its own page size. Caller holds the
 * area's huge-TLB lock for reading. */
static bool userfaultfd_huge_must_wait(struct vm_fault *vmf, unsigned long reason)
{
	struct vm_area_struct *vma = vmf->vma;
	pte_t *ptep = huge_pte_offset(vma->vm_mm, vmf->address, vma_mmu_pagesize(vma));
	pte_t pte;

	if (!ptep)
		return true;
	pte = ptep_get(ptep);
	return pte_none_mostly(pte) || ((reason & VM_UFFD_WP) && !pte_write(pte));
}

static unsigned int userfaultfd_get_blocking_state(unsigned int flags)
{
	if (flags & FAULT_FLAG_INTERRUPTIBLE)
		return TASK_INTERRUPTIBLE;
	if (flags & FAULT_FLAG_KILLABLE)
		return TASK_KILLABLE;
	return TASK_UNINTERRUPTIBLE;
}

/* Drops the lock the fault runs under. */
static void uffd_release_fault_lock(struct vm_fault *vmf)
{
	if (vmf->flags & FAULT_FLAG_VMA_LOCK)
		vma_end_read(vmf->vma);
	else
		mmap_read_unlock(vmf->vma->vm_mm);
}

extern "C" {

vm_fault_t handle_userfault(struct vm_fault *vmf, unsigned long reason)
{
	struct vm_area_struct *vma = vmf->vma;
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;
	struct userfaultfd_wait_queue uwq;
	unsigned int blocking_state;
	bool must_wait;

	if (current->flags & (PF_EXITING | PF_DUMPCORE))
		return VM_FAULT_SIGBUS;
	if (!ctx)
		return VM_FAULT_SIGBUS;
	BUG_ON(ctx->mm != vma->vm_mm);
	if (ctx->features & UFFD_FEATURE_SIGBUS)
		return VM_FAULT_SIGBUS;
	if (!(vmf->flags & FAULT_FLAG_USER) && (ctx->flags & UFFD_USER_MODE_ONLY))
		return VM_FAULT_SIGBUS;
	/* A fault that cannot be retried cannot wait for the manager. */
	if (!(vmf->flags & FAULT_FLAG_ALLOW_RETRY))
		return VM_FAULT_SIGBUS;
	if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
		return VM_FAULT_RETRY;
	/* Released: the registration is going; the retry finds none. */
	if (READ_ONCE(ctx->released)) {
		uffd_release_fault_lock(vmf);
		return VM_FAULT_RETRY;
	}

	userfaultfd_ctx_get(ctx);
	init_waitqueue_func_entry(&uwq.wq, userfaultfd_wake_function);
	uwq.wq.private_ = current;
	uwq.msg = userfault_msg(vmf->address, vmf->real_address, vmf->flags, reason, ctx->features);
	uwq.ctx = ctx;
	uwq.waken = false;
	blocking_state = userfaultfd_get_blocking_state(vmf->flags);

	/* The huge-TLB lock keeps the huge entry's table from being unshared
	 * while it is looked at. */
	const bool hugetlb = vma->vm_flags & VM_HUGETLB;

	if (hugetlb)
		hugetlb_vma_lock_read(vma);
	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	__add_wait_queue(&ctx->fault_pending_wqh, &uwq.wq);
	/* Queued before the page tables are looked at again: a filler that
	 * changes them afterwards finds this fault to wake. */
	set_current_state(blocking_state);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);

	if (hugetlb) {
		must_wait = userfaultfd_huge_must_wait(vmf, reason);
		hugetlb_vma_unlock_read(vma);
	} else {
		must_wait = userfaultfd_must_wait(ctx, vmf, reason);
	}
	uffd_release_fault_lock(vmf);
	if (likely(must_wait && !READ_ONCE(ctx->released))) {
		wake_up_poll(&ctx->fd_wqh, POLLIN);
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	/* Not woken through the queue (a signal, or no wait at all): take
	 * the entry off whichever queue holds it. */
	if (!list_empty_careful(&uwq.wq.entry)) {
		spin_lock_irq(&ctx->fault_pending_wqh.lock);
		list_del(&uwq.wq.entry);
		spin_unlock_irq(&ctx->fault_pending_wqh.lock);
	}
	userfaultfd_ctx_put(ctx);
	return VM_FAULT_RETRY;
}

void __wake_userfault(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len)
{
	struct userfaultfd_wake_range range = {start, len};

	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	if (waitqueue_active(&ctx->fault_pending_wqh))
		__wake_up_locked_key(&ctx->fault_pending_wqh, TASK_NORMAL, &range);
	if (waitqueue_active(&ctx->fault_wqh))
		__wake_up(&ctx->fault_wqh, TASK_NORMAL, 1, &range);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
}

} // extern "C"

/* Wakes the faults of the range, taking the lock only when a queue has
 * entries. The fillers changed the page tables before: the barrier pairs
 * with the fault's queueing before its own look at them. */
static void wake_userfault(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len)
{
	unsigned int seq;
	bool need_wakeup;

	smp_mb();
	do {
		seq = read_seqcount_begin(&ctx->refile_seq);
		need_wakeup = waitqueue_active(&ctx->fault_pending_wqh) || waitqueue_active(&ctx->fault_wqh);
		cond_resched();
	} while (read_seqcount_retry(&ctx->refile_seq, seq));
	if (need_wakeup)
		__wake_userfault(ctx, start, len);
}

/* ---- events ---- */

/* The child context a fork event carries until a reader makes its file. */
static struct userfaultfd_ctx *fork_event_ctx(const struct uffd_msg *msg)
{
	return (struct userfaultfd_ctx *)(unsigned long)msg->arg.reserved.reserved1;
}

static void userfaultfd_event_wait_completion(struct userfaultfd_ctx *ctx, struct userfaultfd_wait_queue *ewq)
{
	struct userfaultfd_ctx *release_new_ctx = nullptr;

	if (WARN_ON_ONCE(current->flags & PF_EXITING))
		goto out;
	ewq->ctx = ctx;
	init_waitqueue_entry(&ewq->wq, current);

	spin_lock_irq(&ctx->event_wqh.lock);
	__add_wait_queue(&ctx->event_wqh, &ewq->wq);
	for (;;) {
		set_current_state(TASK_KILLABLE);
		/* A reader completed it. */
		if (ewq->msg.event == 0)
			break;
		if (READ_ONCE(ctx->released) || fatal_signal_pending(current)) {
			/* Abandoned: a fork's child context goes unreported. */
			__remove_wait_queue(&ctx->event_wqh, &ewq->wq);
			if (ewq->msg.event == UFFD_EVENT_FORK)
				release_new_ctx = fork_event_ctx(&ewq->msg);
			break;
		}
		spin_unlock_irq(&ctx->event_wqh.lock);
		wake_up_poll(&ctx->fd_wqh, POLLIN);
		schedule();
		spin_lock_irq(&ctx->event_wqh.lock);
	}
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&ctx->event_wqh.lock);
	if (release_new_ctx) {
		userfaultfd_release_new(release_new_ctx);
		userfaultfd_ctx_put(release_new_ctx);
	}
out:
	atomic_dec(&ctx->mmap_changing);
	userfaultfd_ctx_put(ctx);
}

/* Caller holds event_wqh's lock. */
static void userfaultfd_event_complete(struct userfaultfd_ctx *ctx, struct userfaultfd_wait_queue *ewq)
{
	ewq->msg.event = 0;
	__wake_up_locked_key(&ctx->event_wqh, TASK_NORMAL, nullptr);
	__remove_wait_queue(&ctx->event_wqh, &ewq->wq);
}

/* Raises mmap_changing so that fills back off until the event is read. */
static void userfaultfd_event_prepare(struct userfaultfd_ctx *ctx)
{
	userfaultfd_ctx_get(ctx);
	down_write(&ctx->map_changing_lock);
	atomic_inc(&ctx->mmap_changing);
	up_write(&ctx->map_changing_lock);
}

extern "C" {

bool userfaultfd_remove(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;
	struct userfaultfd_wait_queue ewq;

	if (!ctx || !(ctx->features & UFFD_FEATURE_EVENT_REMOVE))
		return true;
	userfaultfd_event_prepare(ctx);
	mmap_read_unlock(mm);

	memset(&ewq.msg, 0, sizeof(ewq.msg));
	ewq.msg.event = UFFD_EVENT_REMOVE;
	ewq.msg.arg.remove.start = start;
	ewq.msg.arg.remove.end = end;
	userfaultfd_event_wait_completion(ctx, &ewq);
	return false;
}

void mremap_userfaultfd_prep(struct vm_area_struct *vma, struct vm_userfaultfd_ctx *vm_ctx)
{
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;

	if (!ctx)
		return;
	/* A manager that follows remaps keeps the range where it went;
	 * others stop hearing of it. */
	if ((ctx->features & UFFD_FEATURE_EVENT_REMAP) && vm_ctx) {
		vm_ctx->ctx = ctx;
		userfaultfd_event_prepare(ctx);
	} else {
		userfaultfd_reset_ctx(vma);
	}
}

void mremap_userfaultfd_complete(struct vm_userfaultfd_ctx *vm_ctx, unsigned long from, unsigned long to,
				 unsigned long len)
{
	struct userfaultfd_ctx *ctx = vm_ctx->ctx;
	struct userfaultfd_wait_queue ewq;

	if (!ctx)
		return;
	/* The move failed (to is an error): nothing to tell, and the fills
	 * blocked for it may go on. */
	if (to & ~PAGE_MASK) {
		atomic_dec(&ctx->mmap_changing);
		userfaultfd_ctx_put(ctx);
		return;
	}
	memset(&ewq.msg, 0, sizeof(ewq.msg));
	ewq.msg.event = UFFD_EVENT_REMAP;
	ewq.msg.arg.remap.from = from;
	ewq.msg.arg.remap.to = to;
	ewq.msg.arg.remap.len = len;
	userfaultfd_event_wait_completion(ctx, &ewq);
}

int userfaultfd_unmap_prep(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			   struct list_head *unmaps)
{
	struct userfaultfd_ctx *ctx = vma->vm_userfaultfd_ctx.ctx;
	struct userfaultfd_unmap_ctx *unmap_ctx;

	if (!ctx || !(ctx->features & UFFD_FEATURE_EVENT_UNMAP))
		return 0;
	/* Several areas of one range and one manager: one event. */
	list_for_each_entry(unmap_ctx, unmaps, list)
	{
		if (unmap_ctx->ctx == ctx && unmap_ctx->start == start && unmap_ctx->end == end)
			return 0;
	}
	unmap_ctx = (struct userfaultfd_unmap_ctx *)kzalloc(sizeof(*unmap_ctx), GFP_KERNEL);
	if (!unmap_ctx)
		return -ENOMEM;
	userfaultfd_event_prepare(ctx);
	unmap_ctx->ctx = ctx;
	unmap_ctx->start = start;
	unmap_ctx->end = end;
	list_add_tail(&unmap_ctx->list, unmaps);
	return 0;
}

void userfaultfd_unmap_complete(struct mm_struct *mm, struct list_head *uf)
{
	struct userfaultfd_unmap_ctx *ctx, *n;
	struct userfaultfd_wait_queue ewq;

	list_for_each_entry_safe(ctx, n, uf, list)
	{
		memset(&ewq.msg, 0, sizeof(ewq.msg));
		ewq.msg.event = UFFD_EVENT_UNMAP;
		ewq.msg.arg.remove.start = ctx->start;
		ewq.msg.arg.remove.end = ctx->end;
		userfaultfd_event_wait_completion(ctx->ctx, &ewq);
		list_del(&ctx->list);
		kfree(ctx);
	}
}

/* A fresh context of mm with one reference; the caller holds mm. */
static struct userfaultfd_ctx *userfaultfd_ctx_alloc(unsigned int flags, unsigned int features,
						     struct mm_struct *mm)
{
	auto *ctx = (struct userfaultfd_ctx *)kmem_cache_alloc(userfaultfd_ctx_cachep, GFP_KERNEL);

	if (!ctx)
		return nullptr;
	refcount_set(&ctx->refcount, 1);
	ctx->flags = flags;
	ctx->features = features;
	ctx->released = false;
	init_rwsem(&ctx->map_changing_lock);
	atomic_set(&ctx->mmap_changing, 0);
	ctx->mm = mm;
	return ctx;
}

/* A descriptor for ctx's file of kind fops, with the context's fcntl
 * flags; the file takes over the caller's reference. */
static int userfaultfd_install(struct userfaultfd_ctx *ctx, const struct file_operations *fops)
{
	unsigned int flags = ctx->flags & UFFD_SHARED_FCNTL_FLAGS;
	struct file *file;
	int fd;

	fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;
	/* A fresh inode, so that security modules can refuse the file. */
	file = anon_inode_create_getfile("[userfaultfd]", fops, ctx, (int)(O_RDONLY | flags), nullptr);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	file->f_mode |= FM_NOWAIT;
	fd_install((unsigned int)fd, file);
	return fd;
}

int dup_userfaultfd(struct vm_area_struct *vma, struct list_head *fcs)
{
	struct userfaultfd_ctx *ctx = nullptr, *octx = vma->vm_userfaultfd_ctx.ctx;
	struct userfaultfd_fork_ctx *fctx;

	if (!octx)
		return 0;
	/* Without the fork event the child's copy is an ordinary region. */
	if (!(octx->features & UFFD_FEATURE_EVENT_FORK) || !fcs) {
		userfaultfd_reset_ctx(vma);
		return 0;
	}
	/* One child context per parent context and fork. */
	list_for_each_entry(fctx, fcs, list) {
		if (fctx->orig == octx) {
			ctx = fctx->new_;
			break;
		}
	}
	if (!ctx) {
		fctx = (struct userfaultfd_fork_ctx *)kmalloc(sizeof(*fctx), GFP_KERNEL);
		if (!fctx)
			return -ENOMEM;
		ctx = userfaultfd_ctx_alloc(octx->flags, octx->features, vma->vm_mm);
		if (!ctx) {
			kfree(fctx);
			return -ENOMEM;
		}
		mmgrab(ctx->mm);
		userfaultfd_event_prepare(octx);
		fctx->orig = octx;
		fctx->new_ = ctx;
		list_add_tail(&fctx->list, fcs);
	}
	vma->vm_userfaultfd_ctx.ctx = ctx;
	return 0;
}

void dup_userfaultfd_complete(struct list_head *fcs)
{
	struct userfaultfd_fork_ctx *fctx, *n;

	list_for_each_entry_safe(fctx, n, fcs, list) {
		struct userfaultfd_wait_queue ewq;

		memset(&ewq.msg, 0, sizeof(ewq.msg));
		ewq.msg.event = UFFD_EVENT_FORK;
		ewq.msg.arg.reserved.reserved1 = (unsigned long)fctx->new_;
		userfaultfd_event_wait_completion(fctx->orig, &ewq);
		list_del(&fctx->list);
		kfree(fctx);
	}
}

void dup_userfaultfd_fail(struct list_head *fcs)
{
	struct userfaultfd_fork_ctx *fctx, *n;

	list_for_each_entry_safe(fctx, n, fcs, list) {
		atomic_dec(&fctx->orig->mmap_changing);
		userfaultfd_ctx_put(fctx->orig);
		userfaultfd_ctx_put(fctx->new_);
		list_del(&fctx->list);
		kfree(fctx);
	}
}

} // extern "C"

/* ---- the file ---- */

static int userfaultfd_release(struct inode *inode, struct file *file)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;
	struct userfaultfd_wake_range range = {0, 0};

	WRITE_ONCE(ctx->released, true);
	userfaultfd_release_all(ctx->mm, ctx);

	/* Every sleeping fault retries, now without a registration. */
	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	__wake_up_locked_key(&ctx->fault_pending_wqh, TASK_NORMAL, &range);
	__wake_up(&ctx->fault_wqh, TASK_NORMAL, 1, &range);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
	wake_up_all(&ctx->event_wqh);
	wake_up_poll(&ctx->fd_wqh, POLLHUP);
	userfaultfd_ctx_put(ctx);
	return 0;
}

/* The oldest entry of a queue, or none. Caller holds its lock. */
static struct userfaultfd_wait_queue *find_oldest(wait_queue_head_t *wqh)
{
	if (!waitqueue_active(wqh))
		return nullptr;
	return container_of(wqh->head.prev, struct userfaultfd_wait_queue, wq.entry);
}

static __poll_t userfaultfd_poll(struct file *file, poll_table *wait)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;

	poll_wait(file, &ctx->fd_wqh, wait);
	if (!userfaultfd_is_initialized(ctx))
		return POLLERR;
	/* A blocking file cannot promise that a read will not block. */
	if (!(file->f_flags & O_NONBLOCK))
		return POLLERR;
	/* Pairs with the fault's queueing before its wake-up of fd_wqh. */
	smp_mb();
	if (waitqueue_active(&ctx->fault_pending_wqh) || waitqueue_active(&ctx->event_wqh))
		return POLLIN;
	return 0;
}

/* Gives the child context of a fork its file, of the parent's kind
 * (fops); the message carries its descriptor instead of the context. */
static int resolve_userfault_fork(struct userfaultfd_ctx *new_ctx, struct uffd_msg *msg,
				  const struct file_operations *fops)
{
	int fd = userfaultfd_install(new_ctx, fops);

	if (fd < 0)
		return fd;
	memset(&msg->arg, 0, sizeof(msg->arg));
	msg->arg.fork.ufd = (uint32_t)fd;
	return 0;
}

/* One message: the oldest fault not yet read, else the oldest event. */
static ssize_t userfaultfd_ctx_read(struct file *file, struct userfaultfd_ctx *ctx, bool no_wait, struct uffd_msg *msg)
{
	DECLARE_WAITQUEUE(wait, current);
	struct userfaultfd_ctx *fork_nctx = nullptr;
	struct userfaultfd_wait_queue *uwq;
	LIST_HEAD(fork_event);
	ssize_t ret;

	spin_lock_irq(&ctx->fd_wqh.lock);
	__add_wait_queue(&ctx->fd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&ctx->fault_pending_wqh.lock);
		uwq = find_oldest(&ctx->fault_pending_wqh);
		if (uwq) {
			/* Moved, never left self-linked: the fault's own
			 * unlink and the fillers' test both see it queued. */
			write_seqcount_begin(&ctx->refile_seq);
			list_del(&uwq->wq.entry);
			add_wait_queue(&ctx->fault_wqh, &uwq->wq);
			write_seqcount_end(&ctx->refile_seq);
			*msg = uwq->msg;
			spin_unlock(&ctx->fault_pending_wqh.lock);
			ret = 0;
			break;
		}
		spin_unlock(&ctx->fault_pending_wqh.lock);

		spin_lock(&ctx->event_wqh.lock);
		uwq = find_oldest(&ctx->event_wqh);
		if (uwq && uwq->msg.event) {
			*msg = uwq->msg;
			if (uwq->msg.event == UFFD_EVENT_FORK) {
				/* Completed once the child's file exists. */
				fork_nctx = fork_event_ctx(&uwq->msg);
				list_move(&uwq->wq.entry, &fork_event);
				userfaultfd_ctx_get(fork_nctx);
			} else {
				userfaultfd_event_complete(ctx, uwq);
			}
			spin_unlock(&ctx->event_wqh.lock);
			ret = 0;
			break;
		}
		spin_unlock(&ctx->event_wqh.lock);

		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (no_wait) {
			ret = -EAGAIN;
			break;
		}
		spin_unlock_irq(&ctx->fd_wqh.lock);
		schedule();
		spin_lock_irq(&ctx->fd_wqh.lock);
	}
	__remove_wait_queue(&ctx->fd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&ctx->fd_wqh.lock);

	if (!ret && msg->event == UFFD_EVENT_FORK) {
		ret = resolve_userfault_fork(fork_nctx, msg, file->f_op);
		spin_lock_irq(&ctx->event_wqh.lock);
		if (!list_empty(&fork_event)) {
			/* The forking thread still waits: its event goes back,
			 * completed if the file was made. */
			userfaultfd_ctx_put(fork_nctx);
			uwq = list_first_entry(&fork_event, struct userfaultfd_wait_queue, wq.entry);
			list_del(&uwq->wq.entry);
			__add_wait_queue(&ctx->event_wqh, &uwq->wq);
			if (likely(!ret))
				userfaultfd_event_complete(ctx, uwq);
		} else if (ret) {
			/* The forking thread gave up and released the child. */
			userfaultfd_ctx_put(fork_nctx);
		}
		spin_unlock_irq(&ctx->event_wqh.lock);
	}
	return ret;
}

static ssize_t userfaultfd_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;
	bool no_wait = (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_F_NOWAIT);
	ssize_t ret = 0, copied = 0;
	struct uffd_msg msg;

	if (!userfaultfd_is_initialized(ctx))
		return -EINVAL;
	if (iov_iter_count(to) < sizeof(msg))
		return -EINVAL;
	while (iov_iter_count(to) >= sizeof(msg)) {
		ret = userfaultfd_ctx_read(file, ctx, no_wait, &msg);
		if (ret < 0)
			break;
		if (copy_to_iter(&msg, sizeof(msg), to) != sizeof(msg)) {
			ret = -EFAULT;
			break;
		}
		copied += sizeof(msg);
		/* Only the first message may be waited for. */
		no_wait = true;
	}
	return copied ? copied : ret;
}

static void userfaultfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)f->private_data;
	unsigned long pending = 0, total = 0;
	wait_queue_entry_t *wq;

	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	list_for_each_entry(wq, &ctx->fault_pending_wqh.head, entry) {
		pending++;
		total++;
	}
	list_for_each_entry(wq, &ctx->fault_wqh.head, entry)
		total++;
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
	seq_printf(m, "pending:\t%lu\ntotal:\t%lu\nAPI:\t%Lx:%x:%Lx\n", pending, total, UFFD_API,
		   ctx->features, (unsigned long long)(UFFD_API_IOCTLS | UFFD_API_RANGE_IOCTLS));
}

/* ---- ranges and ioctls ---- */

static int validate_unaligned_range(struct mm_struct *mm, u64 start, u64 len)
{
	u64 task_size = mm->task_size;

	if (len & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return -EINVAL;
	if (start >= task_size)
		return -EINVAL;
	if (len > task_size - start)
		return -EINVAL;
	if (start + len <= start)
		return -EINVAL;
	return 0;
}

static int validate_range(struct mm_struct *mm, u64 start, u64 len)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	return validate_unaligned_range(mm, start, len);
}

/* Runs check on every region overlapping [start, end) in order, stopping
 * at its first error; *first is the first region. None at all: -EINVAL.
 * Caller holds mmap_lock for writing. */
template <typename Check>
static int check_areas(struct mm_struct *mm, unsigned long start, unsigned long end, struct vm_area_struct **first,
		       Check check)
{
	struct vm_area_struct *cur;
	VMA_ITERATOR(vmi, mm, start);

	*first = vma_find(&vmi, end);
	if (!*first)
		return -EINVAL;
	for (cur = *first; cur && cur->vm_start < end; cur = vma_next(&vmi)) {
		int ret;

		cond_resched();
		ret = check(cur);
		if (ret)
			return ret;
	}
	return 0;
}

static int userfaultfd_register(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct mm_struct *mm = ctx->mm;
	struct uffdio_register __user *user_uffdio_register = (struct uffdio_register __user *)arg;
	struct uffdio_register uffdio_register;
	const bool wp_async = ctx->features & UFFD_FEATURE_WP_ASYNC;
	struct vm_area_struct *vma;
	unsigned long vm_flags = 0, start, end;
	bool any_hugetlb = false;
	int ret;

	if (copy_from_user(&uffdio_register, user_uffdio_register,
			   sizeof(uffdio_register) - sizeof(uffdio_register.ioctls)))
		return -EFAULT;
	if (!uffdio_register.mode ||
	    (uffdio_register.mode & ~(u64)(UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP |
					    UFFDIO_REGISTER_MODE_MINOR)))
		return -EINVAL;
	if (uffdio_register.mode & UFFDIO_REGISTER_MODE_MISSING)
		vm_flags |= VM_UFFD_MISSING;
	if (uffdio_register.mode & UFFDIO_REGISTER_MODE_WP)
		vm_flags |= VM_UFFD_WP;
	if (uffdio_register.mode & UFFDIO_REGISTER_MODE_MINOR)
		vm_flags |= VM_UFFD_MINOR;
	ret = validate_range(mm, uffdio_register.range.start, uffdio_register.range.len);
	if (ret)
		return ret;
	start = uffdio_register.range.start;
	end = start + uffdio_register.range.len;

	if (!mmget_not_zero(mm))
		return -ENOMEM;
	mmap_write_lock(mm);
	ret = check_areas(mm, start, end, &vma, [&](struct vm_area_struct *cur) {
		if (!vma_can_userfault(cur, vm_flags, wp_async))
			return -EINVAL;
		/* A huge-TLB area is registered in whole huge pages. */
		if (cur->vm_flags & VM_HUGETLB) {
			const unsigned long mask = vma_kernel_pagesize(cur) - 1;

			if ((cur == vma && (start & mask)) || (end <= cur->vm_end && (end & mask)))
				return -EINVAL;
			any_hugetlb = true;
		}
		/* Filling a region is writing to it. */
		if (!(cur->vm_flags & VM_MAYWRITE))
			return -EPERM;
		if (cur->vm_userfaultfd_ctx.ctx && cur->vm_userfaultfd_ctx.ctx != ctx)
			return -EBUSY;
		return 0;
	});
	if (ret)
		goto out_unlock;
	ret = userfaultfd_register_range(ctx, vma, vm_flags, start, end, wp_async);
out_unlock:
	mmap_write_unlock(mm);
	mmput(mm);
	if (!ret) {
		u64 ioctls_out = any_hugetlb ? UFFD_API_RANGE_IOCTLS_BASIC : UFFD_API_RANGE_IOCTLS;

		if (!(uffdio_register.mode & UFFDIO_REGISTER_MODE_WP))
			ioctls_out &= ~(1ULL << _UFFDIO_WRITEPROTECT);
		if (!(uffdio_register.mode & UFFDIO_REGISTER_MODE_MINOR))
			ioctls_out &= ~(1ULL << _UFFDIO_CONTINUE);
		if (put_user(ioctls_out, &user_uffdio_register->ioctls))
			ret = -EFAULT;
	}
	return ret;
}

static int userfaultfd_unregister(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct mm_struct *mm = ctx->mm;
	struct uffdio_range uffdio_unregister;
	struct vm_area_struct *vma, *prev;
	unsigned long start, end;
	int ret;

	if (copy_from_user(&uffdio_unregister, (const void __user *)arg, sizeof(uffdio_unregister)))
		return -EFAULT;
	ret = validate_range(mm, uffdio_unregister.start, uffdio_unregister.len);
	if (ret)
		return ret;
	start = uffdio_unregister.start;
	end = start + uffdio_unregister.len;

	if (!mmget_not_zero(mm))
		return -ENOMEM;
	mmap_write_lock(mm);
	ret = check_areas(mm, start, end, &vma, [&](struct vm_area_struct *cur) {
		BUG_ON(!!cur->vm_userfaultfd_ctx.ctx ^ !!(cur->vm_flags & VM_UFFD_FLAGS));
		if (cur == vma && (cur->vm_flags & VM_HUGETLB) && (start & (vma_kernel_pagesize(cur) - 1)))
			return -EINVAL;
		if (!vma_can_userfault(cur, cur->vm_flags, userfaultfd_wp_async(cur)))
			return -EINVAL;
		if (cur->vm_userfaultfd_ctx.ctx && cur->vm_userfaultfd_ctx.ctx != ctx)
			return -EINVAL;
		return 0;
	});
	if (ret)
		goto out_unlock;
	{
		VMA_ITERATOR(vmi, mm, start);

		prev = vma_prev(&vmi);
		if (vma->vm_start < start)
			prev = vma;
		ret = 0;
		for_each_vma_range(vmi, vma, end) {
			unsigned long vma_start, vma_end;

			cond_resched();
			if (!vma->vm_userfaultfd_ctx.ctx)
				goto skip;
			vma_start = max(vma->vm_start, start);
			vma_end = min(end, vma->vm_end);
			/* No thread may stay asleep in what stops being
			 * reported. */
			if (userfaultfd_missing(vma))
				wake_userfault(vma->vm_userfaultfd_ctx.ctx, vma_start, vma_end - vma_start);
			vma = userfaultfd_clear_vma(&vmi, prev, vma, vma_start, vma_end);
			if (IS_ERR(vma)) {
				ret = (int)PTR_ERR(vma);
				break;
			}
skip:
			prev = vma;
			start = vma->vm_end;
		}
	}
out_unlock:
	mmap_write_unlock(mm);
	mmput(mm);
	return ret;
}

static int userfaultfd_wake(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_range uffdio_wake;
	int ret;

	if (copy_from_user(&uffdio_wake, (const void __user *)arg, sizeof(uffdio_wake)))
		return -EFAULT;
	ret = validate_range(ctx->mm, uffdio_wake.start, uffdio_wake.len);
	if (ret)
		return ret;
	wake_userfault(ctx, uffdio_wake.start, uffdio_wake.len);
	return 0;
}

/* The tail of every filling ioctl: the result goes to the output field,
 * the threads of what was done are woken, and a short run asks the caller
 * to go on. */
static int mfill_finish(struct userfaultfd_ctx *ctx, long ret, int64_t __user *out, unsigned long start,
			unsigned long len, bool dontwake)
{
	if (put_user((int64_t)ret, out))
		return -EFAULT;
	if (ret < 0)
		return (int)ret;
	if (!dontwake)
		wake_userfault(ctx, start, (unsigned long)ret);
	return (unsigned long)ret == len ? 0 : -EAGAIN;
}

/* -EAGAIN in the output field while an event is being delivered. */
static int mfill_changing(struct userfaultfd_ctx *ctx, int64_t __user *out)
{
	if (!atomic_read(&ctx->mmap_changing))
		return 0;
	return put_user((int64_t)-EAGAIN, out) ? -EFAULT : -EAGAIN;
}

static int userfaultfd_copy(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_copy __user *user_uffdio_copy = (struct uffdio_copy __user *)arg;
	struct uffdio_copy uffdio_copy;
	uffd_flags_t flags = 0;
	long ret;

	ret = mfill_changing(ctx, &user_uffdio_copy->copy);
	if (ret)
		return (int)ret;
	if (copy_from_user(&uffdio_copy, user_uffdio_copy, sizeof(uffdio_copy) - sizeof(uffdio_copy.copy)))
		return -EFAULT;
	ret = validate_unaligned_range(ctx->mm, uffdio_copy.src, uffdio_copy.len);
	if (ret)
		return (int)ret;
	ret = validate_range(ctx->mm, uffdio_copy.dst, uffdio_copy.len);
	if (ret)
		return (int)ret;
	if (uffdio_copy.mode & ~(u64)(UFFDIO_COPY_MODE_DONTWAKE | UFFDIO_COPY_MODE_WP))
		return -EINVAL;
	if (uffdio_copy.mode & UFFDIO_COPY_MODE_WP)
		flags |= MFILL_ATOMIC_WP;
	if (!mmget_not_zero(ctx->mm))
		return -ESRCH;
	ret = mfill_atomic_copy(ctx, uffdio_copy.dst, uffdio_copy.src, uffdio_copy.len, flags);
	mmput(ctx->mm);
	return mfill_finish(ctx, ret, &user_uffdio_copy->copy, uffdio_copy.dst, uffdio_copy.len,
			    uffdio_copy.mode & UFFDIO_COPY_MODE_DONTWAKE);
}

/* Zero page, continue and poison: a range, a mode and an output field at
 * the same places. */
struct uffdio_range_op {
	struct uffdio_range range;
	uint64_t mode;
	int64_t result;
};
static_assert(sizeof(struct uffdio_range_op) == sizeof(struct uffdio_zeropage));
static_assert(offsetof(struct uffdio_continue, mapped) == offsetof(struct uffdio_range_op, result));
static_assert(offsetof(struct uffdio_poison, updated) == offsetof(struct uffdio_range_op, result));

static int userfaultfd_range_op(struct userfaultfd_ctx *ctx, unsigned long arg, unsigned int cmd)
{
	auto *user_op = (struct uffdio_range_op __user *)arg;
	struct uffdio_range_op op;
	u64 allowed, dontwake = 1;
	uffd_flags_t flags = 0;
	long ret;

	ret = mfill_changing(ctx, &user_op->result);
	if (ret)
		return (int)ret;
	if (copy_from_user(&op, user_op, sizeof(op) - sizeof(op.result)))
		return -EFAULT;
	ret = validate_range(ctx->mm, op.range.start, op.range.len);
	if (ret)
		return (int)ret;
	allowed = cmd == UFFDIO_CONTINUE ? (u64)(UFFDIO_CONTINUE_MODE_DONTWAKE | UFFDIO_CONTINUE_MODE_WP) : dontwake;
	if (op.mode & ~allowed)
		return -EINVAL;
	if (cmd == UFFDIO_CONTINUE && (op.mode & UFFDIO_CONTINUE_MODE_WP))
		flags |= MFILL_ATOMIC_WP;
	if (!mmget_not_zero(ctx->mm))
		return -ESRCH;
	if (cmd == UFFDIO_ZEROPAGE)
		ret = mfill_atomic_zeropage(ctx, op.range.start, op.range.len);
	else if (cmd == UFFDIO_CONTINUE)
		ret = mfill_atomic_continue(ctx, op.range.start, op.range.len, flags);
	else
		ret = mfill_atomic_poison(ctx, op.range.start, op.range.len, 0);
	mmput(ctx->mm);
	return mfill_finish(ctx, ret, &user_op->result, op.range.start, op.range.len, op.mode & dontwake);
}

static int userfaultfd_writeprotect(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_writeprotect uffdio_wp;
	bool mode_wp, mode_dontwake;
	int ret;

	if (atomic_read(&ctx->mmap_changing))
		return -EAGAIN;
	if (copy_from_user(&uffdio_wp, (const void __user *)arg, sizeof(uffdio_wp)))
		return -EFAULT;
	ret = validate_range(ctx->mm, uffdio_wp.range.start, uffdio_wp.range.len);
	if (ret)
		return ret;
	if (uffdio_wp.mode & ~(u64)(UFFDIO_WRITEPROTECT_MODE_DONTWAKE | UFFDIO_WRITEPROTECT_MODE_WP))
		return -EINVAL;
	mode_wp = uffdio_wp.mode & UFFDIO_WRITEPROTECT_MODE_WP;
	mode_dontwake = uffdio_wp.mode & UFFDIO_WRITEPROTECT_MODE_DONTWAKE;
	if (mode_wp && mode_dontwake)
		return -EINVAL;
	if (!mmget_not_zero(ctx->mm))
		return -ESRCH;
	ret = mwriteprotect_range(ctx, uffdio_wp.range.start, uffdio_wp.range.len, mode_wp);
	mmput(ctx->mm);
	if (ret)
		return ret;
	if (!mode_wp && !mode_dontwake)
		wake_userfault(ctx, uffdio_wp.range.start, uffdio_wp.range.len);
	return 0;
}

static int userfaultfd_api(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_api __user *buf = (struct uffdio_api __user *)arg;
	struct uffdio_api uffdio_api;
	unsigned int ctx_features;
	u64 features;
	int ret;

	if (copy_from_user(&uffdio_api, buf, sizeof(uffdio_api)))
		return -EFAULT;
	features = uffdio_api.features;
	ret = -EINVAL;
	if (uffdio_api.api != UFFD_API)
		goto err_out;
	ret = -EPERM;
	if ((features & UFFD_FEATURE_EVENT_FORK) && !capable(CAP_SYS_PTRACE))
		goto err_out;
	if (features & UFFD_FEATURE_WP_ASYNC)
		features |= UFFD_FEATURE_WP_UNPOPULATED;
	ret = -EINVAL;
	if (features & ~(u64)UFFD_API_FEATURES)
		goto err_out;
	uffdio_api.features = UFFD_API_FEATURES;
	uffdio_api.ioctls = UFFD_API_IOCTLS;
	if (copy_to_user(buf, &uffdio_api, sizeof(uffdio_api)))
		return -EFAULT;
	/* Only the first handshake counts. */
	ctx_features = (unsigned int)features | UFFD_FEATURE_INITIALIZED;
	ret = -EINVAL;
	if (cmpxchg(&ctx->features, 0U, ctx_features) != 0)
		goto err_out;
	return 0;
err_out:
	memset(&uffdio_api, 0, sizeof(uffdio_api));
	if (copy_to_user(buf, &uffdio_api, sizeof(uffdio_api)))
		ret = -EFAULT;
	return ret;
}

static long userfaultfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct userfaultfd_ctx *ctx = (struct userfaultfd_ctx *)file->private_data;

	if (cmd != UFFDIO_API && !userfaultfd_is_initialized(ctx))
		return -EINVAL;
	switch (cmd) {
	case UFFDIO_API:
		return userfaultfd_api(ctx, arg);
	case UFFDIO_REGISTER:
		return userfaultfd_register(ctx, arg);
	case UFFDIO_UNREGISTER:
		return userfaultfd_unregister(ctx, arg);
	case UFFDIO_WAKE:
		return userfaultfd_wake(ctx, arg);
	case UFFDIO_COPY:
		return userfaultfd_copy(ctx, arg);
	case UFFDIO_ZEROPAGE:
	case UFFDIO_CONTINUE:
	case UFFDIO_POISON:
		return userfaultfd_range_op(ctx, arg, cmd);
	case UFFDIO_WRITEPROTECT:
		return userfaultfd_writeprotect(ctx, arg);
	}
	return -EINVAL;
}

static const struct file_operations userfaultfd_fops = {
	.llseek = noop_llseek,
	.read_iter = userfaultfd_read_iter,
	.poll = userfaultfd_poll,
	.unlocked_ioctl = userfaultfd_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.release = userfaultfd_release,
	.show_fdinfo = userfaultfd_show_fdinfo,
};

static void init_once_userfaultfd_ctx(void *mem)
{
	auto *ctx = (struct userfaultfd_ctx *)mem;

	init_waitqueue_head(&ctx->fault_pending_wqh);
	init_waitqueue_head(&ctx->fault_wqh);
	init_waitqueue_head(&ctx->event_wqh);
	init_waitqueue_head(&ctx->fd_wqh);
	seqcount_init(&ctx->refile_seq);
}

extern "C" {

long new_userfaultfd(int flags)
{
	struct userfaultfd_ctx *ctx;
	int fd;

	if (flags & ~(UFFD_SHARED_FCNTL_FLAGS | UFFD_USER_MODE_ONLY))
		return -EINVAL;
	ctx = userfaultfd_ctx_alloc((unsigned int)flags, 0, current->mm);
	if (!ctx)
		return -ENOMEM;
	/* Held before the descriptor exists: its release drops it. */
	mmgrab(ctx->mm);
	fd = userfaultfd_install(ctx, &userfaultfd_fops);
	if (fd < 0) {
		mmdrop(ctx->mm);
		kmem_cache_free(userfaultfd_ctx_cachep, ctx);
	}
	return fd;
}

} // extern "C"

/* Kernel-mode faults may be handled only by those allowed to: the sysctl
 * opens it to everyone, the ptrace right to its holder. */
static bool userfaultfd_syscall_allowed(int flags)
{
	if (flags & UFFD_USER_MODE_ONLY)
		return true;
	if (READ_ONCE(sysctl_unprivileged_userfaultfd))
		return true;
	return capable(CAP_SYS_PTRACE);
}

SYSCALL_DEFINE1(userfaultfd, int, flags)
{
	if (!userfaultfd_syscall_allowed(flags))
		return -EPERM;
	return new_userfaultfd(flags);
}

static const struct ctl_table vm_userfaultfd_table[] = {
	{
		.procname = "unprivileged_userfaultfd",
		.data = &sysctl_unprivileged_userfaultfd,
		.maxlen = sizeof(sysctl_unprivileged_userfaultfd),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

extern "C" {

void __init userfaultfd_ctx_cache_init(void)
{
	userfaultfd_ctx_cachep = kmem_cache_create("userfaultfd_ctx_cache", sizeof(struct userfaultfd_ctx), 0,
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC, init_once_userfaultfd_ctx);
	register_sysctl_init("vm", vm_userfaultfd_table);
}

} // extern "C"
