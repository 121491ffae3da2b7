// The memory side of userfaultfd: filling missing pages of a registered
// range atomically (a copied page, the zero page, a poison marker),
// switching userfaultfd write protection on and off, and attaching regions
// to a context or detaching them.
//
// Locking: a fill holds the destination's mmap_lock for reading and the
// context's map_changing_lock for reading for its whole run, and drops
// both only to copy a source page with faults allowed. Registration
// changes run under mmap_lock held for writing and mark each region they
// change for writing.
//
// Until huge-page pools and shared-memory write-protect markers: anonymous
// regions may be registered in every mode, shared memory for missing and
// minor faults.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/hugetlb.h>
#include <korvu/memcontrol.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/shmem_fs.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>
#include <korvu/uaccess.h>
#include <korvu/userfaultfd_k.h>

#include "hugetlb_internal.h"
#include "vma.h"

extern "C" {

/* The PMD of address in mm, allocating the levels above it; null when
 * memory ran out. */
static pmd_t *mm_alloc_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d = p4d_alloc(mm, pgd, address);
	pud_t *pud;

	if (!p4d)
		return nullptr;
	pud = pud_alloc(mm, p4d, address);
	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, address);
}

} // extern "C"

static enum mfill_atomic_mode uffd_mode(uffd_flags_t flags) { return (enum mfill_atomic_mode)(flags & MFILL_ATOMIC_MODE_MASK); }

extern "C" {

int mfill_atomic_install_pte(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
			     struct page *page, bool newly_allocated, uffd_flags_t flags)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm;
	struct folio *folio = page_folio(page);
	const bool page_in_cache = folio_mapping(folio) != nullptr;
	pte_t entry, *dst_pte;
	spinlock_t *ptl;
	int ret;

	entry = pte_mksoft_dirty(pte_mkdirty(mk_pte(page, dst_vma->vm_page_prot)));
	/* A page of the cache in a private region stays read-only: a write
	 * copies it. */
	if ((dst_vma->vm_flags & VM_WRITE) && !(page_in_cache && !(dst_vma->vm_flags & VM_SHARED)))
		entry = pte_mkwrite(entry, dst_vma);
	if (flags & MFILL_ATOMIC_WP)
		entry = pte_mkuffd_wp(entry);

	dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, dst_addr, &ptl);
	if (!dst_pte)
		return -EAGAIN;
	ret = -EFAULT;
	if (dst_vma->vm_file &&
	    linear_page_index(dst_vma, dst_addr) >=
		    (pgoff_t)DIV_ROUND_UP((u64)i_size_read(file_inode(dst_vma->vm_file)), PAGE_SIZE))
		goto out_unlock;
	ret = -EEXIST;
	/* A write-protect marker set before any page existed gives way. */
	if (!pte_none_mostly(ptep_get(dst_pte)))
		goto out_unlock;
	if (page_in_cache) {
		if (newly_allocated)
			folio_add_lru(folio);
		folio_add_file_rmap_ptes(folio, page, 1, dst_vma);
	} else {
		folio_add_new_anon_rmap(folio, dst_vma, dst_addr, RMAP_EXCLUSIVE);
		folio_add_lru_vma(folio, dst_vma);
	}
	inc_mm_counter(dst_mm, mm_counter(folio));
	set_pte_at(dst_mm, dst_addr, dst_pte, entry);
	ret = 0;
out_unlock:
	pte_unmap_unlock(dst_pte, ptl);
	return ret;
}

} // extern "C"

/* One copied page. -ENOENT keeps the page in *foliop when the source
 * could not be read without faults; the caller copies it unlocked. */
static int mfill_atomic_pte_copy(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
				 unsigned long src_addr, uffd_flags_t flags, struct folio **foliop)
{
	struct folio *folio;
	int ret;

	if (!*foliop) {
		long left;
		void *kaddr;

		folio = vma_alloc_folio(GFP_HIGHUSER_MOVABLE, 0, dst_vma, dst_addr);
		if (!folio)
			return -ENOMEM;
		kaddr = kmap_local_folio(folio, 0);
		/* No fault may be taken: this mmap_lock may be the source's
		 * too. */
		left = copy_from_user_nofault(kaddr, (const void __user *)src_addr, PAGE_SIZE);
		kunmap_local(kaddr);
		if (left) {
			*foliop = folio;
			return -ENOENT;
		}
	} else {
		folio = *foliop;
		*foliop = nullptr;
	}
	/* The contents are visible before the entry that maps them. */
	__folio_mark_uptodate(folio);
	ret = -ENOMEM;
	if (mem_cgroup_charge(folio, dst_vma->vm_mm, GFP_KERNEL))
		goto out_release;
	ret = mfill_atomic_install_pte(dst_pmd, dst_vma, dst_addr, &folio->page, true, flags);
	if (ret)
		goto out_release;
	return 0;
out_release:
	folio_put(folio);
	return ret;
}

/* Stores entry where nothing is (not even a marker). */
static int mfill_atomic_pte_special(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
				    pte_t entry)
{
	pte_t *dst_pte;
	spinlock_t *ptl;
	int ret = -EEXIST;

	dst_pte = pte_offset_map_lock(dst_vma->vm_mm, dst_pmd, dst_addr, &ptl);
	if (!dst_pte)
		return -EAGAIN;
	/* The entry was empty: no flush. */
	if (pte_none(ptep_get(dst_pte))) {
		set_pte_at(dst_vma->vm_mm, dst_addr, dst_pte, entry);
		ret = 0;
	}
	pte_unmap_unlock(dst_pte, ptl);
	return ret;
}

/* Maps the page the file's cache already holds at the address. */
static int mfill_atomic_pte_continue(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
				     uffd_flags_t flags)
{
	struct inode *inode = file_inode(dst_vma->vm_file);
	pgoff_t pgoff = linear_page_index(dst_vma, dst_addr);
	struct folio *folio;
	struct page *page;
	int ret;

	ret = shmem_get_folio(inode, pgoff, 0, &folio, SGP_NOALLOC);
	if (ret == -ENOENT)
		return -EFAULT;
	if (ret)
		return ret;
	if (!folio)
		return -EFAULT;
	page = folio_file_page(folio, pgoff);
	ret = -EIO;
	if (PageHWPoison(page))
		goto out_release;
	ret = mfill_atomic_install_pte(dst_pmd, dst_vma, dst_addr, page, false, flags);
	if (ret)
		goto out_release;
	/* The lookup's reference stays with the mapping. */
	folio_unlock(folio);
	return 0;
out_release:
	folio_unlock(folio);
	folio_put(folio);
	return ret;
}

static int mfill_atomic_pte(pmd_t *dst_pmd, struct vm_area_struct *dst_vma, unsigned long dst_addr,
			    unsigned long src_addr, uffd_flags_t flags, struct folio **foliop)
{
	const enum mfill_atomic_mode mode = uffd_mode(flags);

	if (mode == MFILL_ATOMIC_CONTINUE)
		return mfill_atomic_pte_continue(dst_pmd, dst_vma, dst_addr, flags);
	if (mode == MFILL_ATOMIC_POISON)
		return mfill_atomic_pte_special(dst_pmd, dst_vma, dst_addr, make_pte_marker(PTE_MARKER_POISONED));
	/* Shared memory keeps the page in its cache; a private mapping of it
	 * gets an anonymous page as any private region does. */
	if (dst_vma->vm_flags & VM_SHARED)
		return shmem_mfill_atomic_pte(dst_pmd, dst_vma, dst_addr, src_addr, flags, foliop);
	switch (mode) {
	case MFILL_ATOMIC_COPY:
		return mfill_atomic_pte_copy(dst_pmd, dst_vma, dst_addr, src_addr, flags, foliop);
	case MFILL_ATOMIC_ZEROPAGE:
		return mfill_atomic_pte_special(dst_pmd, dst_vma, dst_addr,
						pte_mkspecial(pfn_pte(my_zero_pfn(dst_addr), dst_vma->vm_page_prot)));
	default:
		return -EINVAL;
	}
}

/* The fill loop of a huge-TLB area, one huge page at a time. Entered with
 * mmap_lock and map_changing_lock held for reading; releases both. Bytes
 * filled, or the error when nothing was. */
static long mfill_atomic_hugetlb(struct userfaultfd_ctx *ctx, struct vm_area_struct *dst_vma, unsigned long dst_start,
				 unsigned long src_start, unsigned long len, uffd_flags_t flags)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm;
	const unsigned long vma_hpagesize = vma_kernel_pagesize(dst_vma);
	unsigned long src_addr = src_start, dst_addr = dst_start;
	struct folio *folio = nullptr;
	struct hstate *h;
	long copied = 0;
	long err;

	err = -EINVAL;
	if (uffd_mode(flags) == MFILL_ATOMIC_ZEROPAGE)
		goto out_unlock;
	if ((dst_start | len) & (vma_hpagesize - 1))
		goto out_unlock;
	h = hstate_vma(dst_vma);

	while (src_addr < src_start + len) {
		struct address_space *mapping = dst_vma->vm_file->f_mapping;
		struct mutex *fault_mutex = hugetlb_fault_mutex(mapping, vma_hugecache_offset(h, dst_vma, dst_addr));
		pte_t *dst_pte;

		/* The fault mutex and the area's lock keep faults, truncation
		 * and table unsharing away from this huge page. */
		mutex_lock(fault_mutex);
		hugetlb_vma_lock_read(dst_vma);
		err = -ENOMEM;
		dst_pte = huge_pte_alloc(dst_mm, dst_vma, dst_addr, vma_hpagesize);
		if (!dst_pte) {
			hugetlb_vma_unlock_read(dst_vma);
			mutex_unlock(fault_mutex);
			break;
		}
		if (uffd_mode(flags) != MFILL_ATOMIC_CONTINUE && !pte_none_mostly(ptep_get(dst_pte))) {
			err = -EEXIST;
			hugetlb_vma_unlock_read(dst_vma);
			mutex_unlock(fault_mutex);
			break;
		}
		err = hugetlb_mfill_atomic_pte(dst_pte, dst_vma, dst_addr, src_addr, (unsigned int)flags, &folio);
		hugetlb_vma_unlock_read(dst_vma);
		mutex_unlock(fault_mutex);
		cond_resched();

		if (err == -ENOENT) {
			/* The source faults: copy it with nothing held, then
			 * find the area again. */
			up_read(&ctx->map_changing_lock);
			mmap_read_unlock(dst_mm);
			if (copy_folio_from_user(folio, (const void __user *)src_addr, true)) {
				err = -EFAULT;
				goto out;
			}
			mmap_read_lock(dst_mm);
			err = -ENOENT;
			dst_vma = vma_lookup(dst_mm, dst_start);
			if (!dst_vma || dst_start + len > dst_vma->vm_end || !dst_vma->vm_userfaultfd_ctx.ctx)
				goto out_unlock_mm;
			if (!is_vm_hugetlb_page(dst_vma))
				goto out_unlock_mm;
			err = -EINVAL;
			if (vma_kernel_pagesize(dst_vma) != vma_hpagesize)
				goto out_unlock_mm;
			down_read(&ctx->map_changing_lock);
			err = -EAGAIN;
			if (atomic_read(&ctx->mmap_changing))
				goto out_unlock;
			continue;
		}
		if (err)
			break;
		dst_addr += vma_hpagesize;
		src_addr += vma_hpagesize;
		copied += (long)vma_hpagesize;
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
out_unlock:
	up_read(&ctx->map_changing_lock);
out_unlock_mm:
	mmap_read_unlock(dst_mm);
out:
	if (folio)
		folio_put(folio);
	return copied ? copied : err;
}

/* The fill loop of all four operations: bytes filled, or the error when
 * nothing was. */
static long mfill_atomic(struct userfaultfd_ctx *ctx, unsigned long dst_start, unsigned long src_start,
			 unsigned long len, uffd_flags_t flags)
{
	struct mm_struct *dst_mm = ctx->mm;
	unsigned long src_addr = src_start, dst_addr = dst_start;
	struct vm_area_struct *dst_vma;
	struct folio *folio = nullptr;
	long copied = 0;
	long err;

	BUG_ON(dst_start & ~PAGE_MASK);
	BUG_ON(len & ~PAGE_MASK);
	BUG_ON(dst_start + len <= dst_start);
retry:
	mmap_read_lock(dst_mm);
	err = -ENOENT;
	dst_vma = vma_lookup(dst_mm, dst_start);
	if (!dst_vma || dst_start + len > dst_vma->vm_end || !dst_vma->vm_userfaultfd_ctx.ctx)
		goto out_unlock_mm;
	if (!(dst_vma->vm_flags & VM_SHARED) && anon_vma_prepare(dst_vma)) {
		err = -ENOMEM;
		goto out_unlock_mm;
	}
	down_read(&ctx->map_changing_lock);
	err = -EAGAIN;
	if (atomic_read(&ctx->mmap_changing))
		goto out_unlock;

	err = -EINVAL;
	if (WARN_ON_ONCE(vma_is_anonymous(dst_vma) && (dst_vma->vm_flags & VM_SHARED)))
		goto out_unlock;
	if ((flags & MFILL_ATOMIC_WP) && !(dst_vma->vm_flags & VM_UFFD_WP))
		goto out_unlock;
	if (is_vm_hugetlb_page(dst_vma))
		return mfill_atomic_hugetlb(ctx, dst_vma, dst_start, src_start, len, flags);
	if (!vma_is_anonymous(dst_vma) && !vma_is_shmem(dst_vma))
		goto out_unlock;
	if (uffd_mode(flags) == MFILL_ATOMIC_CONTINUE && !vma_is_shmem(dst_vma))
		goto out_unlock;

	while (src_addr < src_start + len) {
		pmd_t *dst_pmd = mm_alloc_pmd(dst_mm, dst_addr);
		pmd_t pmdval;

		err = -ENOMEM;
		if (!dst_pmd)
			break;
		if (pmd_none(pmdp_get(dst_pmd)) && __pte_alloc(dst_mm, dst_pmd))
			break;
		pmdval = pmdp_get(dst_pmd);
		/* A huge mapping is never overwritten. */
		err = -EEXIST;
		if (!pmd_present(pmdval) || pmd_leaf(pmdval))
			break;
		err = -EFAULT;
		if (pmd_bad(pmdval))
			break;

		err = mfill_atomic_pte(dst_pmd, dst_vma, dst_addr, src_addr, flags, &folio);
		cond_resched();

		if (err == -ENOENT) {
			void *kaddr;

			up_read(&ctx->map_changing_lock);
			mmap_read_unlock(dst_mm);
			kaddr = kmap_local_folio(folio, 0);
			err = copy_from_user(kaddr, (const void __user *)src_addr, PAGE_SIZE) ? -EFAULT : 0;
			kunmap_local(kaddr);
			if (err)
				goto out;
			goto retry;
		}
		if (!err) {
			dst_addr += PAGE_SIZE;
			src_addr += PAGE_SIZE;
			copied += PAGE_SIZE;
			if (fatal_signal_pending(current))
				err = -EINTR;
		}
		if (err)
			break;
	}
out_unlock:
	up_read(&ctx->map_changing_lock);
out_unlock_mm:
	mmap_read_unlock(dst_mm);
out:
	if (folio)
		folio_put(folio);
	return copied ? copied : err;
}

extern "C" {

long mfill_atomic_copy(struct userfaultfd_ctx *ctx, unsigned long dst_start, unsigned long src_start,
		       unsigned long len, uffd_flags_t flags)
{
	return mfill_atomic(ctx, dst_start, src_start, len, (flags & ~MFILL_ATOMIC_MODE_MASK) | MFILL_ATOMIC_COPY);
}

long mfill_atomic_zeropage(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len)
{
	return mfill_atomic(ctx, start, start, len, MFILL_ATOMIC_ZEROPAGE);
}

long mfill_atomic_continue(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len, uffd_flags_t flags)
{
	return mfill_atomic(ctx, start, start, len, (flags & ~MFILL_ATOMIC_MODE_MASK) | MFILL_ATOMIC_CONTINUE);
}

long mfill_atomic_poison(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len, uffd_flags_t flags)
{
	return mfill_atomic(ctx, start, start, len, (flags & ~MFILL_ATOMIC_MODE_MASK) | MFILL_ATOMIC_POISON);
}

long uffd_wp_range(struct vm_area_struct *vma, unsigned long start, unsigned long len, bool enable_wp)
{
	unsigned long cp_flags = enable_wp ? CP_UFFD_WP : CP_UFFD_WP_RESOLVE;
	struct mmu_gather tlb;
	long ret;

	/* Entries freed of protection may become writable at once where no
	 * write fault is wanted. */
	if (!enable_wp && vma_wants_manual_pte_write_upgrade(vma))
		cp_flags |= CP_TRY_CHANGE_WRITABLE;
	tlb_gather_mmu(&tlb, vma->vm_mm);
	ret = change_protection(&tlb, vma, start, start + len, cp_flags);
	tlb_finish_mmu(&tlb);
	return ret;
}

int mwriteprotect_range(struct userfaultfd_ctx *ctx, unsigned long start, unsigned long len, bool enable_wp)
{
	struct mm_struct *dst_mm = ctx->mm;
	unsigned long end = start + len;
	struct vm_area_struct *dst_vma;
	int err = -ENOENT;
	VMA_ITERATOR(vmi, dst_mm, start);

	BUG_ON(start & ~PAGE_MASK);
	BUG_ON(len & ~PAGE_MASK);
	BUG_ON(start + len <= start);

	mmap_read_lock(dst_mm);
	down_read(&ctx->map_changing_lock);
	if (atomic_read(&ctx->mmap_changing)) {
		err = -EAGAIN;
		goto out_unlock;
	}
	for_each_vma_range(vmi, dst_vma, end) {
		unsigned long _start, _end;
		long changed;

		if (!userfaultfd_wp(dst_vma)) {
			err = -ENOENT;
			break;
		}
		if (is_vm_hugetlb_page(dst_vma)) {
			const unsigned long mask = vma_kernel_pagesize(dst_vma) - 1;

			if ((start | len) & mask) {
				err = -EINVAL;
				break;
			}
		}
		_start = max(dst_vma->vm_start, start);
		_end = min(dst_vma->vm_end, end);
		changed = uffd_wp_range(dst_vma, _start, _end - _start, enable_wp);
		if (changed < 0) {
			err = (int)changed;
			break;
		}
		err = 0;
	}
out_unlock:
	up_read(&ctx->map_changing_lock);
	mmap_read_unlock(dst_mm);
	return err;
}

bool vma_can_userfault(struct vm_area_struct *vma, unsigned long vm_flags, bool wp_async)
{
	vm_flags &= VM_UFFD_FLAGS;
	if (vma->vm_flags & (VM_DROPPABLE | VM_PFNMAP | VM_IO | VM_MIXEDMAP))
		return false;
	/* Every huge-TLB area is marked not to grow; that says nothing of its
	 * pages, which the fills serve. */
	if ((vma->vm_flags & VM_DONTEXPAND) && !is_vm_hugetlb_page(vma))
		return false;
	/* Minor faults are of pages a file's cache already holds. */
	if ((vm_flags & VM_UFFD_MINOR) && !is_vm_hugetlb_page(vma) && !vma_is_shmem(vma))
		return false;
	if (wp_async && vm_flags == VM_UFFD_WP)
		return true;
	return vma_is_anonymous(vma) || is_vm_hugetlb_page(vma) || vma_is_shmem(vma);
}

void userfaultfd_set_ctx(struct vm_area_struct *vma, struct userfaultfd_ctx *ctx, unsigned long flags)
{
	const bool uffd_wp_changed = (vma->vm_flags ^ flags) & VM_UFFD_WP;

	vma_start_write(vma);
	vma->vm_userfaultfd_ctx.ctx = ctx;
	vm_flags_reset(vma, (vma->vm_flags & ~VM_UFFD_FLAGS) | flags);
	/* Shared regions need write notification while write-protected. */
	if (uffd_wp_changed && (vma->vm_flags & VM_SHARED))
		vma_set_page_prot(vma);
}

void userfaultfd_reset_ctx(struct vm_area_struct *vma) { userfaultfd_set_ctx(vma, nullptr, 0); }

int userfaultfd_register_range(struct userfaultfd_ctx *ctx, struct vm_area_struct *vma, unsigned long vm_flags,
			       unsigned long start, unsigned long end, bool wp_async)
{
	struct vm_userfaultfd_ctx new_ctx = {ctx};
	struct vm_area_struct *prev;
	VMA_ITERATOR(vmi, ctx->mm, start);

	prev = vma_prev(&vmi);
	if (vma->vm_start < start)
		prev = vma;
	for_each_vma_range(vmi, vma, end) {
		unsigned long vma_start, vma_end, new_flags;

		cond_resched();
		BUG_ON(!vma_can_userfault(vma, vm_flags, wp_async));
		BUG_ON(vma->vm_userfaultfd_ctx.ctx && vma->vm_userfaultfd_ctx.ctx != ctx);
		WARN_ON_ONCE(!(vma->vm_flags & VM_MAYWRITE));

		if (vma->vm_userfaultfd_ctx.ctx == ctx && (vma->vm_flags & vm_flags) == vm_flags)
			goto skip;
		vma_start = max(vma->vm_start, start);
		vma_end = min(end, vma->vm_end);
		new_flags = (vma->vm_flags & ~VM_UFFD_FLAGS) | vm_flags;
		vma = vma_modify_flags_uffd(&vmi, prev, vma, vma_start, vma_end, new_flags, new_ctx, false);
		if (IS_ERR(vma))
			return (int)PTR_ERR(vma);
		/* A merge may have kept the old registration. */
		userfaultfd_set_ctx(vma, ctx, vm_flags);
		/* Write-protect and minor faults are tracked per process: no
		 * page table may stay shared with another one. */
		if ((vma->vm_flags & VM_HUGETLB) && (vm_flags & (VM_UFFD_WP | VM_UFFD_MINOR)))
			hugetlb_unshare_all_pmds(vma);
skip:
		prev = vma;
		start = vma->vm_end;
	}
	return 0;
}

struct vm_area_struct *userfaultfd_clear_vma(struct vma_iterator *vmi, struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct vm_area_struct *ret;
	bool give_up_on_oom = start == vma->vm_start && end == vma->vm_end;

	if (userfaultfd_wp(vma))
		uffd_wp_range(vma, start, end - start, false);
	ret = vma_modify_flags_uffd(vmi, prev, vma, start, end, vma->vm_flags & ~VM_UFFD_FLAGS,
				    (struct vm_userfaultfd_ctx){}, give_up_on_oom);
	if (!IS_ERR(ret))
		userfaultfd_reset_ctx(ret);
	return ret;
}

void userfaultfd_release_new(struct userfaultfd_ctx *ctx)
{
	struct mm_struct *mm = ctx->mm;
	struct vm_area_struct *vma;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_write_lock(mm);
	for_each_vma(vmi, vma)
		if (vma->vm_userfaultfd_ctx.ctx == ctx)
			userfaultfd_reset_ctx(vma);
	mmap_write_unlock(mm);
}

void userfaultfd_release_all(struct mm_struct *mm, struct userfaultfd_ctx *ctx)
{
	struct vm_area_struct *vma, *prev = nullptr;
	VMA_ITERATOR(vmi, mm, 0);

	if (!mmget_not_zero(mm))
		return;
	mmap_write_lock(mm);
	for_each_vma(vmi, vma) {
		cond_resched();
		BUG_ON(!!vma->vm_userfaultfd_ctx.ctx ^ !!(vma->vm_flags & VM_UFFD_FLAGS));
		if (vma->vm_userfaultfd_ctx.ctx != ctx) {
			prev = vma;
			continue;
		}
		vma = userfaultfd_clear_vma(&vmi, prev, vma, vma->vm_start, vma->vm_end);
		prev = vma;
	}
	mmap_write_unlock(mm);
	mmput(mm);
}

void double_pt_lock(spinlock_t *ptl1, spinlock_t *ptl2)
{
	if (ptl1 > ptl2) {
		spinlock_t *lower = ptl2;

		ptl2 = ptl1;
		ptl1 = lower;
	}
	spin_lock(ptl1);
	if (ptl1 != ptl2)
		spin_lock_nested(ptl2, SINGLE_DEPTH_NESTING);
}

void double_pt_unlock(spinlock_t *ptl1, spinlock_t *ptl2)
{
	spin_unlock(ptl1);
	if (ptl1 != ptl2)
		spin_unlock(ptl2);
}

} // extern "C"
