// Memory locking: mlock, mlock2, munlock, mlockall and munlockall set the
// locked flags of regions and count their pages in locked_vm against the
// memory-lock limit; the folios behind them are marked mlocked and moved
// to the unevictable list through a per-CPU batch, so that the LRU lock is
// taken once per batch rather than once per page. The reverse-map code
// queues folios on the same batch as they are mapped into and out of
// locked regions. Shared-memory segments lock against per-user counts.
//
// Locking: the system calls hold mmap_lock for writing; the page walk of a
// region runs with the region write-locked. A CPU's batch is guarded by
// its local lock and touched by no other CPU while it is online.
// Processing takes the LRU-vector locks with interrupts off and honours the
// LRU flag: a folio whose flag cannot be cleared belongs to someone else.
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cpumask.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/local_lock.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagevec.h>
#include <korvu/pagewalk.h>
#include <korvu/percpu.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/spinlock.h>
#include <korvu/swap.h>
#include <korvu/syscalls.h>
#include <korvu/user_namespace.h>
#include <korvu/vmstat.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "vma.h"

struct mlock_fbatch {
	local_lock_t lock;
	struct folio_batch fbatch;
};

static DEFINE_PER_CPU(struct mlock_fbatch, mlock_fbatch);

/* The low bits of a batched folio pointer say what to do with it. */
constexpr unsigned long LRU_FOLIO = 0x1; /* mlock a folio that is on a list */
constexpr unsigned long NEW_FOLIO = 0x2; /* mlock a folio on no list yet */
constexpr unsigned long FOLIO_TAGS = LRU_FOLIO | NEW_FOLIO;

static struct folio *tagged(struct folio *folio, unsigned long tag)
{
	return (struct folio *)((unsigned long)folio | tag);
}

/* Counted while the LRU caches are switched off; the reclaim code owns it. */
static bool lru_cache_disabled() { return atomic_read(&lru_disable_count) != 0; }

static void count_mlock_event(enum vm_event_item item, struct folio *folio)
{
	__count_vm_events(item, folio_nr_pages(folio));
}

static void mod_mlock_stat(struct folio *folio, long sign)
{
	mod_zone_page_state(page_zone(&folio->page), NR_MLOCK, sign * folio_nr_pages(folio));
}

/* Marks a folio unevictable, with one lock count if it is mlocked. */
static void folio_cull(struct folio *folio)
{
	folio_set_unevictable(folio);
	folio->mlock_count = folio_test_mlocked(folio) ? 1 : 0;
	count_mlock_event(UNEVICTABLE_PGCULLED, folio);
}

/* Moves an unevictable folio that is evictable again to its normal list.
 * Caller holds the lock of lruvec. */
static void folio_rescue(struct folio *folio, struct lruvec *lruvec)
{
	lruvec_del_folio(lruvec, folio);
	folio_clear_unevictable(folio);
	lruvec_add_folio(lruvec, folio);
	count_mlock_event(UNEVICTABLE_PGRESCUED, folio);
}

/* Caller holds the lock of lruvec when it is not null. */
static struct lruvec *__mlock_folio(struct folio *folio, struct lruvec *lruvec)
{
	/* Isolated by someone else, who finds it mlocked on putback. */
	if (!folio_test_clear_lru(folio))
		return lruvec;
	lruvec = folio_lruvec_relock_irq(folio, lruvec);
	if (unlikely(folio_evictable(folio))) {
		/* Munlocked after it was queued: back to its normal list. */
		if (folio_test_unevictable(folio))
			folio_rescue(folio, lruvec);
	} else if (folio_test_unevictable(folio)) {
		if (folio_test_mlocked(folio))
			folio->mlock_count++;
	} else {
		lruvec_del_folio(lruvec, folio);
		folio_clear_active(folio);
		folio_cull(folio);
		lruvec_add_folio(lruvec, folio);
	}
	folio_set_lru(folio);
	return lruvec;
}

static struct lruvec *__mlock_new_folio(struct folio *folio, struct lruvec *lruvec)
{
	VM_BUG_ON_FOLIO(folio_test_lru(folio), folio);
	lruvec = folio_lruvec_relock_irq(folio, lruvec);
	/* Munlocked already, by a racing unmap: it goes on its normal list. */
	if (!unlikely(folio_evictable(folio)))
		folio_cull(folio);
	lruvec_add_folio(lruvec, folio);
	folio_set_lru(folio);
	return lruvec;
}

static struct lruvec *__munlock_folio(struct folio *folio, struct lruvec *lruvec)
{
	const bool isolated = folio_test_clear_lru(folio);

	if (isolated) {
		lruvec = folio_lruvec_relock_irq(folio, lruvec);
		if (folio_test_unevictable(folio)) {
			/* Other locked mappings keep it where it is. */
			if (folio->mlock_count)
				folio->mlock_count--;
			if (folio->mlock_count)
				goto out;
		}
	}
	if (folio_test_clear_mlocked(folio)) {
		mod_mlock_stat(folio, -1);
		if (isolated || !folio_test_unevictable(folio))
			count_mlock_event(UNEVICTABLE_PGMUNLOCKED, folio);
		else
			count_mlock_event(UNEVICTABLE_PGSTRANDED, folio);
	}
	if (isolated && folio_test_unevictable(folio) && folio_evictable(folio))
		folio_rescue(folio, lruvec);
out:
	if (isolated)
		folio_set_lru(folio);
	return lruvec;
}

/* Processes a batch, keeping one LRU-vector lock across consecutive folios
 * of the same vector, then drops the batch's references: without draining,
 * as the drain would process this very batch again. */
static void mlock_folio_batch(struct folio_batch *fbatch)
{
	struct lruvec *lruvec = nullptr;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		const unsigned long tag = (unsigned long)fbatch->folios[i] & FOLIO_TAGS;
		struct folio *folio = (struct folio *)((unsigned long)fbatch->folios[i] & ~FOLIO_TAGS);

		fbatch->folios[i] = folio;
		if (tag & LRU_FOLIO)
			lruvec = __mlock_folio(folio, lruvec);
		else if (tag & NEW_FOLIO)
			lruvec = __mlock_new_folio(folio, lruvec);
		else
			lruvec = __munlock_folio(folio, lruvec);
	}
	unlock_page_lruvec_irq(lruvec);
	folios_put(fbatch);
}

/* Queues a folio with a reference on this CPU's batch and processes the
 * batch when it is full, the folio is large, or the caches are off. */
static void mlock_batch_add(struct folio *folio, unsigned long tag)
{
	struct folio_batch *fbatch;

	local_lock(&mlock_fbatch.lock);
	fbatch = this_cpu_ptr(&mlock_fbatch.fbatch);
	/* A new folio is nobody else's yet; one already mapped counts only
	 * on its first mlock. */
	if (tag == NEW_FOLIO || (tag == LRU_FOLIO && !folio_test_set_mlocked(folio))) {
		folio_set_mlocked(folio);
		mod_mlock_stat(folio, 1);
		count_mlock_event(UNEVICTABLE_PGMLOCKED, folio);
	}
	folio_get(folio);
	if (!folio_batch_add(fbatch, tagged(folio, tag)) || folio_test_large(folio) || lru_cache_disabled())
		mlock_folio_batch(fbatch);
	local_unlock(&mlock_fbatch.lock);
}

extern "C" {

void mlock_folio(struct folio *folio) { mlock_batch_add(folio, LRU_FOLIO); }

void mlock_new_folio(struct folio *folio) { mlock_batch_add(folio, NEW_FOLIO); }

/* Whether other locked mappings remain is for processing to find out, so
 * the mlocked flag is cleared there. */
void munlock_folio(struct folio *folio) { mlock_batch_add(folio, 0); }

void mlock_drain_local(void)
{
	struct folio_batch *fbatch;

	local_lock(&mlock_fbatch.lock);
	fbatch = this_cpu_ptr(&mlock_fbatch.fbatch);
	if (folio_batch_count(fbatch))
		mlock_folio_batch(fbatch);
	local_unlock(&mlock_fbatch.lock);
}

/* For a CPU that is gone: nothing else can touch its batch. */
void mlock_drain_remote(int cpu)
{
	struct folio_batch *fbatch;

	WARN_ON_ONCE(cpu_online(cpu));
	fbatch = &per_cpu(mlock_fbatch, cpu).fbatch;
	if (folio_batch_count(fbatch))
		mlock_folio_batch(fbatch);
}

bool need_mlock_drain(int cpu) { return folio_batch_count(&per_cpu(mlock_fbatch, cpu).fbatch) != 0; }

bool can_do_mlock(void) { return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

} // extern "C"

/* ---- walking a region's pages ---- */

/* How many entries from pte on map consecutive pages of folio, within
 * [addr, end). */
static unsigned int folio_mlock_step(struct folio *folio, pte_t *pte, unsigned long addr, unsigned long end)
{
	if (!folio_test_large(folio))
		return 1;
	const unsigned long left_in_folio = folio_pfn(folio) + folio_nr_pages(folio) - pte_pfn(ptep_get(pte));
	const unsigned long count = min(left_in_folio, (end - addr) >> PAGE_SHIFT);

	return (unsigned int)folio_pte_batch(folio, addr, pte, ptep_get(pte), (int)count,
					     FPB_IGNORE_DIRTY | FPB_IGNORE_SOFT_DIRTY, nullptr);
}

/* A large folio is mlocked only when all of it is mapped inside the part
 * of the region being walked; unlocking always acts, so that nothing stays
 * mlocked behind a region that no longer locks. */
static bool allow_mlock_munlock(struct folio *folio, struct vm_area_struct *vma, unsigned long start,
				unsigned long end, unsigned int step)
{
	if (!(vma->vm_flags & VM_LOCKED) || !folio_test_large(folio))
		return true;
	const unsigned long folio_start =
		vma->vm_start + ((folio->index - vma->vm_pgoff) << PAGE_SHIFT);
	const unsigned long folio_end = folio_start + folio_size(folio);

	if (folio_start < max(start, vma->vm_start) || folio_end > min(end, vma->vm_end))
		return false;
	return step == folio_nr_pages(folio);
}

static void mlock_or_munlock(struct folio *folio, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_LOCKED)
		mlock_folio(folio);
	else
		munlock_folio(folio);
}

static int mlock_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const unsigned long start = addr;
	spinlock_t *ptl;
	pte_t *start_pte, *pte;
	pmd_t pmdval = pmdp_get_lockless(pmd);

	if (pmd_trans_huge(pmdval) || pmd_devmap(pmdval)) {
		ptl = pmd_lock(walk->mm, pmd);
		pmdval = pmdp_get(pmd);
		if (pmd_trans_huge(pmdval) || pmd_devmap(pmdval)) {
			if (pmd_present(pmdval)) {
				struct folio *folio = vm_normal_folio_pmd(vma, addr, pmdval);

				if (folio && !is_zone_device_page(&folio->page))
					mlock_or_munlock(folio, vma);
			}
			spin_unlock(ptl);
			cond_resched();
			return 0;
		}
		spin_unlock(ptl);
	}

	start_pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!start_pte) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	for (pte = start_pte; addr != end; pte++, addr += PAGE_SIZE) {
		const pte_t ptent = ptep_get(pte);
		struct folio *folio;
		unsigned int step;

		if (!pte_present(ptent))
			continue;
		folio = vm_normal_folio(vma, addr, ptent);
		if (!folio || is_zone_device_page(&folio->page))
			continue;
		step = folio_mlock_step(folio, pte, addr, end);
		if (allow_mlock_munlock(folio, vma, start, end, step))
			mlock_or_munlock(folio, vma);
		pte += step - 1;
		addr += (unsigned long)(step - 1) << PAGE_SHIFT;
	}
	pte_unmap_unlock(start_pte, ptl);
	cond_resched();
	return 0;
}

static const struct mm_walk_ops mlock_walk_ops = {
	.pmd_entry = mlock_pte_range,
	.walk_lock = PGWALK_WRLOCK_VERIFY,
};

/* Marks or unmarks the folios of [start, end) after the region's flags
 * changed between locking and not locking. Caller holds mmap_lock for
 * writing. */
static void mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				  vm_flags_t newflags)
{
	/* VM_IO never goes with VM_LOCKED: while it is set, the reverse-map
	 * code leaves the folios of this region to the walk, so that a fault
	 * racing with it does not count a folio twice. */
	if (newflags & VM_LOCKED)
		newflags |= VM_IO;
	vma_start_write(vma);
	vm_flags_reset_once(vma, newflags);
	lru_add_drain();
	walk_page_range(vma->vm_mm, start, end, &mlock_walk_ops, nullptr);
	lru_add_drain();
	if (newflags & VM_IO) {
		newflags &= ~VM_IO;
		vm_flags_reset_once(vma, newflags);
	}
}

/* Regions whose pages can never be locked: they keep their flags and are
 * never counted in locked_vm. There is no gate region and no secret-memory
 * file on this system. */
static bool vma_never_locks(struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VM_SPECIAL | VM_DROPPABLE | VM_HUGETLB))
		return true;
	return vma->vm_file && (file_inode(vma->vm_file)->i_flags & S_DAX);
}

extern "C" int mlock_fixup(struct vma_iterator *vmi, struct vm_area_struct *vma, struct vm_area_struct **prev,
			   unsigned long start, unsigned long end, vm_flags_t newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	const vm_flags_t oldflags = vma->vm_flags;
	long nr_pages;

	if (newflags == oldflags || vma_never_locks(vma)) {
		*prev = vma;
		return 0;
	}
	vma = vma_modify_flags(vmi, *prev, vma, start, end, newflags);
	if (IS_ERR(vma))
		return (int)PTR_ERR(vma);

	nr_pages = (long)((end - start) >> PAGE_SHIFT);
	if (!(newflags & VM_LOCKED))
		nr_pages = -nr_pages;
	else if (oldflags & VM_LOCKED)
		nr_pages = 0;
	mm->locked_vm += nr_pages;

	/* Locked before and after (only the on-fault bit changes): the pages
	 * are mlocked already and must not be counted twice. */
	if ((newflags & VM_LOCKED) && (oldflags & VM_LOCKED)) {
		vma_start_write(vma);
		vm_flags_reset_once(vma, newflags);
	} else {
		mlock_vma_pages_range(vma, start, end, newflags);
	}
	*prev = vma;
	return 0;
}

/* ---- the system calls ---- */

/* Gives [start, start + len) the locked flags in flags (none to unlock).
 * Caller holds mmap_lock for writing. */
static int apply_vma_lock_flags(unsigned long start, size_t len, vm_flags_t flags)
{
	const unsigned long end = start + len;
	struct vm_area_struct *vma, *prev;
	unsigned long nstart, tmp;
	VMA_ITERATOR(vmi, current->mm, start);

	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vma = vma_find(&vmi, end);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	prev = vma_prev(&vmi);
	if (start > vma->vm_start)
		prev = vma;
	vma_iter_set(&vmi, start);

	nstart = start;
	tmp = vma->vm_start;
	for_each_vma_range(vmi, vma, end) {
		vm_flags_t newflags;
		int error;

		if (vma->vm_start != tmp)
			return -ENOMEM;
		newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | flags;
		tmp = min(vma->vm_end, end);
		error = mlock_fixup(&vmi, vma, &prev, nstart, tmp, newflags);
		if (error)
			return error;
		/* Go on after the region now covering the step; it may have
		 * merged with its neighbours. */
		tmp = prev->vm_end;
		nstart = tmp;
		if (tmp >= end)
			break;
		vma_iter_set(&vmi, tmp);
	}
	return tmp < end ? -ENOMEM : 0;
}

/* Pages of [start, start + len) already in locked regions: locking them
 * again needs no headroom. A range that wraps counts to the top. Caller
 * holds mmap_lock. */
static unsigned long count_mm_mlocked_page_nr(struct mm_struct *mm, unsigned long start, size_t len)
{
	const unsigned long end = ULONG_MAX - len < start ? ULONG_MAX : start + len;
	struct vm_area_struct *vma;
	unsigned long count = 0;
	VMA_ITERATOR(vmi, mm, start);

	for_each_vma_range(vmi, vma, end) {
		if (!(vma->vm_flags & VM_LOCKED))
			continue;
		count += min(end, vma->vm_end) - max(start, vma->vm_start);
	}
	return count >> PAGE_SHIFT;
}

/* What a failed population means to a caller of mlock. */
static int mlock_posix_error(int error)
{
	if (error == -EFAULT)
		return -ENOMEM;
	if (error == -ENOMEM)
		return -EAGAIN;
	return error;
}

static int do_mlock(unsigned long start, size_t len, vm_flags_t flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long locked, lock_limit;
	int error = -ENOMEM;

	if (!can_do_mlock())
		return -EPERM;
	len = PAGE_ALIGN(len + offset_in_page(start));
	start &= PAGE_MASK;
	lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	if (locked > lock_limit && !capable(CAP_IPC_LOCK))
		locked -= count_mm_mlocked_page_nr(mm, start, len);
	if (locked <= lock_limit || capable(CAP_IPC_LOCK))
		error = apply_vma_lock_flags(start, len, flags);
	mmap_write_unlock(mm);
	if (error)
		return error;
	error = __mm_populate(start, len, 0);
	return error ? mlock_posix_error(error) : 0;
}

/* Gives every region the locked flags of mlockall's flags, and def_flags
 * those of later regions. Caller holds mmap_lock for writing. */
static void apply_mlockall_flags(int flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev = nullptr;
	vm_flags_t to_add = 0;
	VMA_ITERATOR(vmi, mm, 0);

	mm->def_flags &= ~VM_LOCKED_MASK;
	if (flags & MCL_FUTURE) {
		mm->def_flags |= VM_LOCKED;
		if (flags & MCL_WHEN_FAULTED)
			mm->def_flags |= VM_LOCKONFAULT;
		if (!(flags & MCL_CURRENT))
			return;
	}
	if (flags & MCL_CURRENT) {
		to_add |= VM_LOCKED;
		if (flags & MCL_WHEN_FAULTED)
			to_add |= VM_LOCKONFAULT;
	}
	for_each_vma(vmi, vma) {
		const vm_flags_t newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | to_add;

		/* A region that cannot be split stays as it is; the next one
		 * follows it. */
		if (mlock_fixup(&vmi, vma, &prev, vma->vm_start, vma->vm_end, newflags))
			prev = vma;
		vma_iter_set(&vmi, prev->vm_end);
		cond_resched();
	}
}

extern "C" {

long __x64_sys_mlock(const struct pt_regs *regs) { return do_mlock(regs->di, regs->si, VM_LOCKED); }

long __x64_sys_mlock2(const struct pt_regs *regs)
{
	const unsigned long flags = regs->dx;

	if (flags & ~(unsigned long)MLOCK_WHEN_FAULTED)
		return -EINVAL;
	return do_mlock(regs->di, regs->si, VM_LOCKED | ((flags & MLOCK_WHEN_FAULTED) ? VM_LOCKONFAULT : 0));
}

long __x64_sys_munlock(const struct pt_regs *regs)
{
	unsigned long start = regs->di;
	size_t len = regs->si;
	int ret;

	len = PAGE_ALIGN(len + offset_in_page(start));
	start &= PAGE_MASK;
	if (mmap_write_lock_killable(current->mm))
		return -EINTR;
	ret = apply_vma_lock_flags(start, len, 0);
	mmap_write_unlock(current->mm);
	return ret;
}

long __x64_sys_mlockall(const struct pt_regs *regs)
{
	const unsigned long flags = regs->di;
	struct mm_struct *mm = current->mm;
	unsigned long lock_limit;
	int ret = -ENOMEM;

	if (!flags || (flags & ~(unsigned long)(MCL_CURRENT | MCL_FUTURE | MCL_WHEN_FAULTED)) ||
	    flags == MCL_WHEN_FAULTED)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK)) {
		apply_mlockall_flags((int)flags);
		ret = 0;
	}
	mmap_write_unlock(mm);
	if (!ret && (flags & MCL_CURRENT))
		mm_populate(0, mm->task_size);
	return ret;
}

long __x64_sys_munlockall(const struct pt_regs *regs)
{
	if (mmap_write_lock_killable(current->mm))
		return -EINTR;
	apply_mlockall_flags(0);
	mmap_write_unlock(current->mm);
	return 0;
}

} // extern "C"

/* ---- shared-memory locking ---- */

/* Guards the per-user shared-memory lock counts. */
static DEFINE_SPINLOCK(shmlock_user_lock);

extern "C" bool user_shm_lock(size_t size, struct ucounts *ucounts)
{
	const long locked = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
	bool allowed = false;
	long memlock;

	if (lock_limit != RLIM_INFINITY)
		lock_limit >>= PAGE_SHIFT;
	spin_lock(&shmlock_user_lock);
	memlock = inc_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
	if ((memlock == LONG_MAX || (unsigned long)memlock > lock_limit) && !capable(CAP_IPC_LOCK)) {
		dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
		goto out;
	}
	if (!get_ucounts(ucounts)) {
		dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, locked);
		goto out;
	}
	allowed = true;
out:
	spin_unlock(&shmlock_user_lock);
	return allowed;
}

extern "C" void user_shm_unlock(size_t size, struct ucounts *ucounts)
{
	spin_lock(&shmlock_user_lock);
	dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_MEMLOCK, (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
	spin_unlock(&shmlock_user_lock);
	put_ucounts(ucounts);
}

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(mlock)
SYSCALL_IA32_AS_X64(mlock2)
SYSCALL_IA32_AS_X64(munlock)
SYSCALL_IA32_AS_X64(mlockall)
SYSCALL_IA32_AS_X64(munlockall)
