// Memory advice: madvise and process_madvise tell the kernel how a range
// of an address space will be used, and do_madvise carries the advice out
// region by region.
//
// Advice that only reads page tables or zaps entries runs under mmap_lock
// for reading, alongside faults and other such advice; advice that changes
// region flags takes it for writing and write-locks each region it
// changes. A visit that must sleep on a file (punching a hole, read-ahead)
// or deliver a userfaultfd event drops the read lock; it then clears the
// previous region so the walk finds its place again from the address
// alone. The per-entry work of the reclaim hints, lazy free and swap-in is
// in madvise_walkers.cpp.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/fadvise.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ptrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/swapops.h>
#include <korvu/syscalls.h>
#include <korvu/tlb.h>
#include <korvu/uio.h>
#include <korvu/xarray.h>
#include <arch/ptrace.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>

#include "madvise.h"
#include "vma.h"

/* fallocate mode that frees the blocks of a range but keeps the size. */
constexpr int PUNCH_HOLE_KEEP_SIZE = 0x03;

/* The size of the huge pages of a hugetlb region: the default 2 MiB
 * pages are the only size such a region can have here. */
static unsigned long vma_huge_page_size(const struct vm_area_struct *vma) { return PMD_SIZE; }

static bool is_vm_hugetlb(const struct vm_area_struct *vma) { return vma->vm_flags & VM_HUGETLB; }

static bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case ADVICE_NORMAL:
	case ADVICE_RANDOM:
	case ADVICE_SEQUENTIAL:
	case ADVICE_WILLNEED:
	case ADVICE_DONTNEED:
	case ADVICE_DONTNEED_LOCKED:
	case ADVICE_FREE:
	case ADVICE_REMOVE:
	case ADVICE_DONTFORK:
	case ADVICE_DOFORK:
	case ADVICE_MERGEABLE:
	case ADVICE_UNMERGEABLE:
	case ADVICE_HUGEPAGE:
	case ADVICE_NOHUGEPAGE:
	case ADVICE_DONTDUMP:
	case ADVICE_DODUMP:
	case ADVICE_WIPEONFORK:
	case ADVICE_KEEPONFORK:
	case ADVICE_COLD:
	case ADVICE_PAGEOUT:
	case ADVICE_POPULATE_READ:
	case ADVICE_POPULATE_WRITE:
	case ADVICE_COLLAPSE:
	case ADVICE_HWPOISON:
	case ADVICE_SOFT_OFFLINE:
		return true;
	default:
		return false;
	}
}

/* Advice that reads or zaps entries: the read side of mmap_lock. */
static bool madvise_need_mmap_write(int behavior)
{
	switch (behavior) {
	case ADVICE_WILLNEED:
	case ADVICE_DONTNEED:
	case ADVICE_DONTNEED_LOCKED:
	case ADVICE_FREE:
	case ADVICE_REMOVE:
	case ADVICE_COLD:
	case ADVICE_PAGEOUT:
	case ADVICE_POPULATE_READ:
	case ADVICE_POPULATE_WRITE:
	case ADVICE_COLLAPSE:
		return false;
	default:
		return true;
	}
}

/* Advice another process may give: hints that lose no data. */
static bool process_madvise_remote_valid(int behavior)
{
	switch (behavior) {
	case ADVICE_WILLNEED:
	case ADVICE_COLD:
	case ADVICE_PAGEOUT:
	case ADVICE_COLLAPSE:
		return true;
	default:
		return false;
	}
}

static loff_t file_offset_of(const struct vm_area_struct *vma, unsigned long addr)
{
	return (loff_t)(addr - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
}

/* Gives [start, end) of vma the flags new_flags, splitting or merging so
 * that the range is one region. Caller holds mmap_lock for writing. */
static int madvise_update_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			      unsigned long end, unsigned long new_flags)
{
	VMA_ITERATOR(vmi, vma->vm_mm, start);

	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	/* The merge finds the next region from the iterator's place: put it
	 * on vma. */
	if (WARN_ON_ONCE(vma_next(&vmi) != vma))
		return -EINVAL;
	vma = vma_modify_flags(&vmi, *prev, vma, start, end, new_flags);
	if (IS_ERR(vma))
		return (int)PTR_ERR(vma);
	*prev = vma;
	vma_start_write(vma);
	vm_flags_reset(vma, new_flags);
	return 0;
}

/* Starts reading in the swapped-out pages of a shared-memory range. */
static void shmem_swapin_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			       struct address_space *mapping)
{
	XA_STATE(xas, &mapping->i_pages, linear_page_index(vma, start));
	pgoff_t end_index = linear_page_index(vma, end) - 1;
	struct swap_iocb *splug = nullptr;
	void *entry;

	rcu_read_lock();
	xas_for_each(&xas, entry, end_index) {
		unsigned long addr;
		swp_entry_t swap;
		struct folio *folio;

		if (!xa_is_value(entry))
			continue;
		swap.val = xa_to_value(entry);
		if (non_swap_entry(swap))
			continue;
		addr = vma->vm_start + ((xas.xa_index - vma->vm_pgoff) << PAGE_SHIFT);
		/* The read may sleep. */
		xas_pause(&xas);
		rcu_read_unlock();
		folio = read_swap_cache_async(swap, mapping_gfp_mask(mapping), vma, addr, &splug);
		if (folio)
			folio_put(folio);
		rcu_read_lock();
	}
	rcu_read_unlock();
	swap_read_unplug(splug);
}

static int madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			    unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	loff_t offset;

	*prev = vma;
	if (!file) {
		walk_page_range_vma(vma, start, end, &swapin_walk_ops, vma);
		lru_add_drain();
		return 0;
	}
	if (shmem_mapping(file->f_mapping)) {
		shmem_swapin_range(vma, start, end, file->f_mapping);
		lru_add_drain();
		return 0;
	}
	/* Read-ahead sleeps on the file: let go of the address space. */
	*prev = nullptr;
	offset = file_offset_of(vma, start);
	get_file(file);
	mmap_read_unlock(mm);
	vfs_fadvise(file, offset, (loff_t)(end - start), POSIX_FADV_WILLNEED);
	fput(file);
	mmap_read_lock(mm);
	return 0;
}

/* Regions whose pages the reclaim hints may touch. */
static bool can_madv_lru_vma(const struct vm_area_struct *vma)
{
	return !(vma->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB));
}

extern "C" bool can_do_file_pageout(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct mnt_idmap *idmap;

	if (!file)
		return false;
	idmap = mnt_idmap(file->f_path.mnt);
	return inode_owner_or_capable(idmap, file_inode(file)) ||
	       inode_permission(idmap, file_inode(file), MAY_WRITE) == 0;
}

static int madvise_cold_or_pageout(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
				   unsigned long end, bool pageout)
{
	struct mmu_gather tlb;
	struct madvise_walk_private walk_private = {&tlb, pageout};
	int ret;

	*prev = vma;
	if (!can_madv_lru_vma(vma))
		return -EINVAL;
	/* Another owner's shared file pages are not the caller's to push out. */
	if (pageout && !vma_is_anonymous(vma) && !can_do_file_pageout(vma) && (vma->vm_flags & VM_MAYSHARE))
		return 0;
	lru_add_drain();
	tlb_gather_mmu(&tlb, vma->vm_mm);
	tlb_start_vma(&tlb, vma);
	ret = walk_page_range_vma(vma, start, end, &cold_walk_ops, &walk_private);
	tlb_end_vma(&tlb, vma);
	tlb_finish_mmu(&tlb);
	/* Only a fatal signal ends the walk early: the whole call ends. */
	return ret;
}

extern "C" bool madvise_dontneed_free_valid_vma(struct vm_area_struct *vma, unsigned long start,
						unsigned long *end, int behavior)
{
	unsigned long huge;

	if (!is_vm_hugetlb(vma)) {
		unsigned long forbidden = VM_PFNMAP;

		if (behavior != ADVICE_DONTNEED_LOCKED)
			forbidden |= VM_LOCKED;
		return !(vma->vm_flags & forbidden);
	}
	if (behavior == ADVICE_FREE)
		return false;
	huge = vma_huge_page_size(vma);
	if (start & (huge - 1))
		return false;
	/* A partial huge page is never dropped. */
	*end = ALIGN_DOWN(*end, huge);
	return true;
}

/* Lazy free: clean anonymous pages may be dropped by reclaim instead of
 * being written to swap; a store before that keeps them. */
static int madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mmu_notifier_range range;
	struct mmu_gather tlb;
	unsigned long start, end;

	if (!vma_is_anonymous(vma))
		return -EINVAL;
	start = max(vma->vm_start, start_addr);
	end = min(vma->vm_end, end_addr);
	if (start >= end)
		return -EINVAL;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, start, end);
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(&range);
	tlb_start_vma(&tlb, vma);
	walk_page_range_vma(vma, start, end, &madvise_free_walk_ops, &tlb);
	tlb_end_vma(&tlb, vma);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
	return 0;
}

static int madvise_dontneed_free(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
				 unsigned long end, int behavior)
{
	struct mm_struct *mm = vma->vm_mm;

	*prev = vma;
	if (!madvise_dontneed_free_valid_vma(vma, start, &end, behavior))
		return -EINVAL;
	if (start == end)
		return 0;
	if (!userfaultfd_remove(vma, start, end)) {
		/* The handler ran without the lock: the region may be gone or
		 * changed. */
		*prev = nullptr;
		mmap_read_lock(mm);
		vma = vma_lookup(mm, start);
		if (!vma)
			return -ENOMEM;
		if (!madvise_dontneed_free_valid_vma(vma, start, &end, behavior))
			return -EINVAL;
		if (end > vma->vm_end)
			end = vma->vm_end;
		if (start >= end)
			return 0;
	}
	if (behavior == ADVICE_FREE)
		return madvise_free_single_vma(vma, start, end);
	zap_page_range_single(vma, start, end - start, nullptr);
	return 0;
}

/* Punches a hole in the shared file behind the range. */
static int madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			  unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	loff_t offset;
	int error;

	*prev = nullptr;
	if (vma->vm_flags & VM_LOCKED)
		return -EINVAL;
	if (!file || !file->f_mapping || !file->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != (VM_SHARED | VM_MAYWRITE))
		return -EACCES;
	offset = file_offset_of(vma, start);
	/* The file stays alive while the lock is dropped. */
	get_file(file);
	if (userfaultfd_remove(vma, start, end))
		mmap_read_unlock(mm);
	error = vfs_fallocate(file, PUNCH_HOLE_KEEP_SIZE, offset, (loff_t)(end - start));
	fput(file);
	mmap_read_lock(mm);
	return error;
}

/* The new flags of the flag advice over [start, end) of vma, or -EINVAL. */
static int madvise_new_flags(struct vm_area_struct *vma, unsigned long start, unsigned long end, int behavior,
			     unsigned long *flags)
{
	unsigned long f = *flags;

	switch (behavior) {
	case ADVICE_NORMAL:
		f &= ~(VM_SEQ_READ | VM_RAND_READ);
		break;
	case ADVICE_SEQUENTIAL:
		f = (f & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case ADVICE_RANDOM:
		f = (f & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case ADVICE_DONTFORK:
		f |= VM_DONTCOPY;
		break;
	case ADVICE_DOFORK:
		if (f & VM_IO)
			return -EINVAL;
		f &= ~VM_DONTCOPY;
		break;
	case ADVICE_WIPEONFORK:
		/* Only private anonymous memory can start a child empty. */
		if (vma->vm_file || (f & VM_SHARED))
			return -EINVAL;
		f |= VM_WIPEONFORK;
		break;
	case ADVICE_KEEPONFORK:
		if (f & VM_DROPPABLE)
			return -EINVAL;
		f &= ~VM_WIPEONFORK;
		break;
	case ADVICE_DONTDUMP:
		f |= VM_DONTDUMP;
		break;
	case ADVICE_DODUMP:
		if ((!is_vm_hugetlb(vma) && (f & VM_SPECIAL)) || (f & VM_DROPPABLE))
			return -EINVAL;
		f &= ~VM_DONTDUMP;
		break;
	case ADVICE_MERGEABLE:
	case ADVICE_UNMERGEABLE:
		return ksm_madvise(vma, start, end, behavior, flags);
	case ADVICE_HUGEPAGE:
	case ADVICE_NOHUGEPAGE:
		return hugepage_madvise(vma, flags, behavior);
	}
	*flags = f;
	return 0;
}

/* One visit: [start, end) lies within vma. */
static int madvise_vma_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
				unsigned long end, int behavior)
{
	unsigned long new_flags = vma->vm_flags;
	int error;

	if (!can_modify_vma_madv(vma, behavior))
		return -EPERM;
	switch (behavior) {
	case ADVICE_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case ADVICE_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case ADVICE_COLD:
		return madvise_cold_or_pageout(vma, prev, start, end, false);
	case ADVICE_PAGEOUT:
		return madvise_cold_or_pageout(vma, prev, start, end, true);
	case ADVICE_FREE:
	case ADVICE_DONTNEED:
	case ADVICE_DONTNEED_LOCKED:
		return madvise_dontneed_free(vma, prev, start, end, behavior);
	case ADVICE_COLLAPSE:
		return madvise_collapse(vma, prev, start, end);
	}
	error = madvise_new_flags(vma, start, end, behavior, &new_flags);
	if (!error)
		error = madvise_update_vma(vma, prev, start, end, new_flags);
	/* A failed split or merge is worth retrying, not a missing range. */
	return error == -ENOMEM ? -EAGAIN : error;
}

/* Visits every region of [start, end); gaps are skipped and reported as
 * -ENOMEM once the mapped parts have been advised. */
static int madvise_walk_vmas(struct mm_struct *mm, unsigned long start, unsigned long end, int behavior)
{
	struct vm_area_struct *vma, *prev;
	int unmapped_error = 0;

	vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;
	for (;;) {
		unsigned long tmp;
		int error;

		if (!vma)
			return -ENOMEM;
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				break;
		}
		tmp = min(vma->vm_end, end);
		error = madvise_vma_behavior(vma, &prev, start, tmp, behavior);
		if (error)
			return error;
		start = tmp;
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		if (start >= end)
			break;
		/* Without a previous region the lock was dropped: the old
		 * regions may be gone, only the address is known. */
		vma = find_vma(mm, prev ? prev->vm_end : start);
	}
	return unmapped_error;
}

/* Faults the range in, readable or writable. Caller holds mmap_lock for
 * reading; it is held again on return. */
static int madvise_populate(struct mm_struct *mm, unsigned long start, unsigned long end, int behavior)
{
	const bool write = behavior == ADVICE_POPULATE_WRITE;
	int locked = 1;

	while (start < end) {
		long pages = faultin_page_range(mm, start, end, write, &locked);

		if (!locked) {
			mmap_read_lock(mm);
			locked = 1;
		}
		if (pages < 0) {
			switch (pages) {
			case -EINTR:
			case -EINVAL:
			case -EHWPOISON:
			case -EFAULT:
			case -ENOMEM:
				return (int)pages;
			default:
				pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", pages);
				return -ENOMEM;
			}
		}
		start += (unsigned long)pages * PAGE_SIZE;
	}
	return 0;
}

/* Memory-error injection on each page of [start, end), for testing the
 * error handling. Takes no lock: the pages are pinned one by one. */
static int madvise_inject_error(int behavior, unsigned long start, unsigned long end)
{
	unsigned long size;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	for (; start < end; start += size) {
		struct page *page;
		unsigned long pfn;
		int ret;

		ret = get_user_pages_fast(start, 1, 0, &page);
		if (ret != 1)
			return ret;
		pfn = page_to_pfn(page);
		size = folio_size(page_folio(page));
		/* The pin passes to the handler. */
		if (behavior == ADVICE_SOFT_OFFLINE) {
			pr_info("Soft offlining pfn %#lx at process virtual address %#lx\n", pfn, start);
			ret = soft_offline_page(pfn, MF_COUNT_INCREASED);
		} else {
			pr_info("Injecting memory failure for pfn %#lx at process virtual address %#lx\n", pfn, start);
			ret = memory_failure(pfn, MF_COUNT_INCREASED | MF_ACTION_REQUIRED | MF_SW_SIMULATED);
			if (ret == -EOPNOTSUPP)
				ret = 0;
		}
		if (ret)
			return ret;
	}
	return 0;
}

extern "C" int do_madvise(struct mm_struct *mm, unsigned long start, size_t len_in, int behavior)
{
	unsigned long end;
	size_t len;
	bool write;
	int error;

	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	if (!PAGE_ALIGNED(start))
		return -EINVAL;
	len = PAGE_ALIGN(len_in);
	if (len_in && !len)
		return -EINVAL;
	end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	if (behavior == ADVICE_HWPOISON || behavior == ADVICE_SOFT_OFFLINE)
		return madvise_inject_error(behavior, start, start + len_in);

	write = madvise_need_mmap_write(behavior);
	if (write) {
		if (mmap_write_lock_killable(mm))
			return -EINTR;
	} else {
		mmap_read_lock(mm);
	}
	if (behavior == ADVICE_POPULATE_READ || behavior == ADVICE_POPULATE_WRITE)
		error = madvise_populate(mm, start, end, behavior);
	else
		error = madvise_walk_vmas(mm, start, end, behavior);
	if (write)
		mmap_write_unlock(mm);
	else
		mmap_read_unlock(mm);
	return error;
}

/* Advises each range of iter in order; the bytes of the ranges done, or
 * the error when none was. */
extern "C" ssize_t vector_madvise(struct mm_struct *mm, struct iov_iter *iter, int behavior)
{
	const size_t total = iov_iter_count(iter);
	ssize_t ret = 0;

	/* Whole ranges are consumed at a time, so each step starts at the
	 * beginning of one (empty ranges are stepped over by the advance). */
	while (iov_iter_count(iter)) {
		const struct iovec *iov = iter_iov(iter);

		ret = do_madvise(mm, (unsigned long)iov->iov_base, iov->iov_len, behavior);
		if (ret < 0)
			break;
		iov_iter_advance(iter, iov->iov_len);
	}
	return total != iov_iter_count(iter) ? (ssize_t)(total - iov_iter_count(iter)) : ret;
}

/* ---- the calls ---- */

/* madvise(start, length, advice). */
extern "C" long __x64_sys_madvise(const struct pt_regs *regs)
{
	return do_madvise(current->mm, regs->di, regs->si, (int)regs->dx);
}

static ssize_t process_madvise(int pidfd, const struct iovec __user *vec, unsigned long vlen, int behavior,
			       unsigned int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct task_struct *task;
	struct mm_struct *mm;
	struct iov_iter iter;
	unsigned int f_flags;
	ssize_t ret;

	if (flags)
		return -EINVAL;
	ret = import_iovec(ITER_DEST, vec, (unsigned)vlen, ARRAY_SIZE(iovstack), &iov, &iter);
	if (ret < 0)
		return ret;
	task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task)) {
		ret = PTR_ERR(task);
		goto free_iov;
	}
	if (!process_madvise_remote_valid(behavior)) {
		ret = -EINVAL;
		goto release_task;
	}
	mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
	if (IS_ERR(mm)) {
		ret = PTR_ERR(mm);
		goto release_task;
	}
	/* Hints to another process affect its performance: a priority
	 * matter. */
	if (mm != current->mm && !capable(CAP_SYS_NICE)) {
		ret = -EPERM;
		goto release_mm;
	}
	ret = vector_madvise(mm, &iter, behavior);
release_mm:
	mmput(mm);
release_task:
	put_task_struct(task);
free_iov:
	kfree(iov);
	return ret;
}

/* process_madvise(pidfd, vec, vlen, advice, flags). */
extern "C" long __x64_sys_process_madvise(const struct pt_regs *regs)
{
	return process_madvise((int)regs->di, (const struct iovec __user *)regs->si, regs->dx, (int)regs->r10,
			       (unsigned int)regs->r8);
}

/* 32-bit callers pass the same integers and pointers; the vector import
 * reads 32-bit records for them. */
SYSCALL_IA32_AS_X64(madvise)
SYSCALL_IA32_AS_X64(process_madvise)
