// Resizing and moving mappings. Shrinking unmaps the tail; growing extends
// the region in place when the space after it is free, and otherwise moves
// the whole mapping by transplanting its page tables: entries, or whole
// PTE and PMD tables where both places line up, never the data.
//
// The call runs under mmap_lock for writing (a pure shrink drops it as it
// unmaps). Page-table locks are taken source first, destination nested;
// the write lock keeps two movers from taking them in opposite orders.
// Reverse-map walkers see the old entry or the new one: either the copy
// sits after the source in reverse-map order, or the reverse-map locks are
// held across each move.
#include <arch/pgtable.h>
#include <arch/ptrace.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pgtable.h>
#include <korvu/printk.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/swapops.h>
#include <uapi/korvu/mman.h>

#include "vma.h"
#include <korvu/syscalls.h>

/* A charge the caller must keep, whatever the commit limit says now. */
static void recharge(long pages) { vm_unacct_memory(-pages); }

extern "C" pud_t *get_old_pud(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;

	if (pgd_none_or_clear_bad(pgd))
		return nullptr;
	p4d = p4d_offset(pgd, addr);
	if (p4d_none_or_clear_bad(p4d))
		return nullptr;
	pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	if (pud_leaf(*pud))
		return pud;
	if (!pud_present(*pud) || pud_bad(*pud)) {
		pud_clear_bad(pud);
		return nullptr;
	}
	return pud;
}

extern "C" pud_t *alloc_new_pud(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr)
{
	p4d_t *p4d = p4d_alloc(mm, pgd_offset(mm, addr), addr);

	return p4d ? pud_alloc(mm, p4d, addr) : nullptr;
}

static pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pud_t *pud = get_old_pud(mm, addr);
	pmd_t *pmd;

	if (!pud || pud_leaf(*pud))
		return nullptr;
	pmd = pmd_offset(pud, addr);
	return pmd_none(*pmd) ? nullptr : pmd;
}

static pmd_t *alloc_new_pmd(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr)
{
	pud_t *pud = alloc_new_pud(mm, vma, addr);

	return pud ? pmd_alloc(mm, pud, addr) : nullptr;
}

/* The reverse-map locks, when the copy could be walked past: the file's
 * tree of regions first, then the anonymous record. */
static void take_rmap_locks(struct vm_area_struct *vma)
{
	if (vma->vm_file)
		down_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
	if (vma->anon_vma)
		anon_vma_lock_write(vma->anon_vma);
}

static void drop_rmap_locks(struct vm_area_struct *vma)
{
	if (vma->anon_vma)
		anon_vma_unlock_write(vma->anon_vma);
	if (vma->vm_file)
		up_write(&vma->vm_file->f_mapping->i_mmap_rwsem);
}

/* A moved entry counts as written for soft-dirty tracking. */
static pte_t move_soft_dirty_pte(pte_t pte)
{
	if (pte_present(pte))
		return pte_mksoft_dirty(pte);
	if (is_swap_pte(pte))
		return pte_swp_mksoft_dirty(pte);
	return pte;
}

/* Moves the entries of [old_addr, old_end) one by one; -EAGAIN when a
 * table vanished meanwhile. */
static int move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
		     struct vm_area_struct *new_vma, pmd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long len = old_end - old_addr;
	spinlock_t *old_ptl, *new_ptl;
	pte_t *old_pte, *new_pte;
	bool force_flush = false;
	int err = 0;

	if (need_rmap_locks)
		take_rmap_locks(vma);
	old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
	if (!old_pte) {
		err = -EAGAIN;
		goto out;
	}
	new_pte = pte_offset_map_nolock(mm, new_pmd, new_addr, &new_ptl);
	if (!new_pte) {
		pte_unmap_unlock(old_pte, old_ptl);
		err = -EAGAIN;
		goto out;
	}
	if (new_ptl != old_ptl)
		spin_lock_nested(new_ptl, SINGLE_DEPTH_NESTING);
	for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
		pte_t pte;

		if (pte_none(ptep_get(old_pte)))
			continue;
		pte = ptep_get_and_clear(mm, old_addr, old_pte);
		/* The old translation may be cached anywhere until flushed. */
		if (pte_present(pte))
			force_flush = true;
		set_pte_at(mm, new_addr, new_pte, move_soft_dirty_pte(pte));
	}
	if (force_flush)
		flush_tlb_range(vma, old_end - len, old_end);
	if (new_ptl != old_ptl)
		spin_unlock(new_ptl);
	pte_unmap(new_pte - 1);
	pte_unmap_unlock(old_pte - 1, old_ptl);
out:
	if (need_rmap_locks)
		drop_rmap_locks(vma);
	return err;
}

/* Moves a whole PTE table: the old 2 MiB stretch's pointer goes to the new
 * PMD entry. False when it cannot, and the entries move one by one. */
static bool move_normal_pmd(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr,
			    pmd_t *old_pmd, pmd_t *new_pmd, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *old_ptl, *new_ptl;
	bool moved = false;
	pmd_t pmd;

	if (WARN_ON_ONCE(!pmd_none(*new_pmd)))
		return false;
	if (need_rmap_locks)
		take_rmap_locks(vma);
	old_ptl = pmd_lock(mm, old_pmd);
	new_ptl = pmd_lockptr(mm, new_pmd);
	if (new_ptl != old_ptl)
		spin_lock_nested(new_ptl, SINGLE_DEPTH_NESTING);
	pmd = *old_pmd;
	/* Raced with something that made it no table: leave it alone. */
	if (pmd_present(pmd) && !pmd_leaf(pmd)) {
		pmd_clear(old_pmd);
		set_pmd(new_pmd, pmd);
		flush_tlb_range(vma, old_addr, old_addr + PMD_SIZE);
		moved = true;
	}
	if (new_ptl != old_ptl)
		spin_unlock(new_ptl);
	spin_unlock(old_ptl);
	if (need_rmap_locks)
		drop_rmap_locks(vma);
	return moved;
}

/* The same one level up: a whole PMD table for a 1 GiB stretch. */
static bool move_normal_pud(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr,
			    pud_t *old_pud, pud_t *new_pud, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	bool moved = false;
	pud_t pud;

	if (WARN_ON_ONCE(!pud_none(*new_pud)))
		return false;
	if (need_rmap_locks)
		take_rmap_locks(vma);
	spin_lock(&mm->page_table_lock);
	pud = *old_pud;
	if (pud_present(pud) && !pud_leaf(pud)) {
		pud_clear(old_pud);
		set_pud(new_pud, pud);
		flush_tlb_range(vma, old_addr, old_addr + PUD_SIZE);
		moved = true;
	}
	spin_unlock(&mm->page_table_lock);
	if (need_rmap_locks)
		drop_rmap_locks(vma);
	return moved;
}

/* The next step: up to the next size boundary of either address, and no
 * further than old_end. */
static unsigned long get_extent(unsigned long size, unsigned long old_addr, unsigned long old_end,
				unsigned long new_addr)
{
	const unsigned long mask = ~(size - 1);
	unsigned long extent = ((old_addr + size) & mask) - old_addr;

	extent = min(extent, old_end - old_addr);
	return min(extent, ((new_addr + size) & mask) - new_addr);
}

/* Whether addr may move down to its 2 MiB boundary: it starts its region
 * and no other region lies below it up to the boundary (a stack being
 * shifted may move down inside itself). */
static bool can_align_down(struct vm_area_struct *vma, unsigned long addr, bool for_stack)
{
	const unsigned long masked = addr & PMD_MASK;

	if (!for_stack && vma->vm_start != addr)
		return false;
	if (for_stack && masked >= vma->vm_start)
		return true;
	return !find_vma_intersection(vma->vm_mm, masked, vma->vm_start);
}

/* Rounds both addresses down to 2 MiB when that lets whole tables move. */
static void try_realign_addr(unsigned long *old_addr, struct vm_area_struct *old_vma, unsigned long *new_addr,
			     struct vm_area_struct *new_vma, unsigned long len, bool for_stack)
{
	const unsigned long offset = *old_addr & ~PMD_MASK;

	if (!offset || len < PMD_SIZE - offset || offset != (*new_addr & ~PMD_MASK))
		return;
	if (!can_align_down(old_vma, *old_addr, for_stack) || !can_align_down(new_vma, *new_addr, false))
		return;
	*old_addr &= PMD_MASK;
	*new_addr &= PMD_MASK;
}

extern "C" unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
					  struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
					  bool need_rmap_locks, bool for_stack)
{
	const unsigned long orig_old_addr = old_addr, old_end = old_addr + len;
	struct mmu_notifier_range range;
	unsigned long extent;

	if (!len)
		return 0;
	if (vma->vm_flags & VM_HUGETLB)
		return move_hugetlb_page_tables(vma, new_vma, old_addr, new_addr, len);
	try_realign_addr(&old_addr, vma, &new_addr, new_vma, len, for_stack);

	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma->vm_mm, old_addr, old_end);
	mmu_notifier_invalidate_range_start(&range);
	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		pud_t *old_pud, *new_pud;
		pmd_t *old_pmd, *new_pmd;

		cond_resched();
		extent = get_extent(PUD_SIZE, old_addr, old_end, new_addr);
		old_pud = get_old_pud(vma->vm_mm, old_addr);
		if (!old_pud)
			continue;
		new_pud = alloc_new_pud(vma->vm_mm, vma, new_addr);
		if (!new_pud)
			break;
		if (WARN_ON_ONCE(pud_leaf(*old_pud)))
			break;
		if (extent == PUD_SIZE && move_normal_pud(vma, old_addr, new_addr, old_pud, new_pud, need_rmap_locks))
			continue;

		extent = get_extent(PMD_SIZE, old_addr, old_end, new_addr);
		old_pmd = get_old_pmd(vma->vm_mm, old_addr);
		if (!old_pmd)
			continue;
		new_pmd = alloc_new_pmd(vma->vm_mm, vma, new_addr);
		if (!new_pmd)
			break;
again:
		if (is_swap_pmd(*old_pmd) || pmd_trans_huge(*old_pmd) || pmd_devmap(*old_pmd)) {
			if (extent == HPAGE_PMD_SIZE && move_huge_pmd(vma, old_addr, new_addr, old_pmd, new_pmd))
				continue;
			split_huge_pmd(vma, old_pmd, old_addr);
		}
		if (WARN_ON_ONCE(pmd_leaf(*old_pmd) || !pmd_present(*old_pmd)))
			break;
		if (extent == PMD_SIZE && move_normal_pmd(vma, old_addr, new_addr, old_pmd, new_pmd, need_rmap_locks))
			continue;
		if (pmd_none(*old_pmd))
			continue;
		if (pte_alloc(new_vma->vm_mm, new_pmd))
			break;
		if (move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks) < 0)
			goto again;
	}
	mmu_notifier_invalidate_range_end(&range);
	/* Realignment may have started below the caller's address. */
	return old_addr < orig_old_addr ? 0 : min(old_addr, old_end) - orig_old_addr;
}

extern "C" unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
				  unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags,
				  struct vm_userfaultfd_ctx *uf, struct list_head *uf_unmap)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long vm_flags = vma->vm_flags;
	long to_account = (long)(new_len - old_len) >> PAGE_SHIFT;
	bool need_rmap_locks, piece_before = false, piece_after = false;
	unsigned long moved_len, hiwater_vm, new_pgoff;
	struct vm_area_struct *new_vma;
	struct vma_iterator vmi;
	int err = 0;

	if (mm->map_count >= sysctl_max_map_count - 3)
		return -ENOMEM;
	if (flags & REMAP_DONT_UNMAP)
		to_account = (long)(new_len >> PAGE_SHIFT);
	if (vma->vm_ops && vma->vm_ops->may_split) {
		if (vma->vm_start != old_addr)
			err = vma->vm_ops->may_split(vma, old_addr);
		if (!err && vma->vm_end != old_addr + old_len)
			err = vma->vm_ops->may_split(vma, old_addr + old_len);
		if (err)
			return err;
	}
	/* A private hugetlb region's reservations belong to the region as a
	 * whole: it moves whole or not at all. */
	if ((vm_flags & (VM_HUGETLB | VM_MAYSHARE)) == VM_HUGETLB &&
	    (vma->vm_start != old_addr || vma->vm_end != old_addr + old_len || new_len != old_len))
		return -EINVAL;
	if ((vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, to_account, 0))
		return -ENOMEM;

	vma_start_write(vma);
	new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma) {
		if (vm_flags & VM_ACCOUNT)
			vm_unacct_memory(to_account);
		return -ENOMEM;
	}
	moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks, false);
	if (moved_len < old_len)
		err = -ENOMEM;
	else if (vma->vm_ops && vma->vm_ops->mremap)
		err = vma->vm_ops->mremap(new_vma);
	if (err) {
		/* Put back what moved; from here on the new range is what goes. */
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true, false);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)err;
	} else {
		mremap_userfaultfd_prep(new_vma, uf);
		/* The reservations went with the new region. */
		if (vm_flags & VM_HUGETLB)
			clear_vma_resv_huge_pages(vma);
	}

	/* The old range's charge moves with it: hide VM_ACCOUNT from the
	 * unmap so it is not given back, and restore it on what remains. */
	if (!(flags & REMAP_DONT_UNMAP) && (vm_flags & VM_ACCOUNT)) {
		vm_flags_clear(vma, VM_ACCOUNT);
		piece_before = old_addr > vma->vm_start;
		piece_after = old_addr + old_len < vma->vm_end;
	}
	hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));

	if (!err && (flags & REMAP_DONT_UNMAP)) {
		/* The old range stays mapped, empty and unlocked. */
		vm_flags_clear(vma, VM_LOCKED_MASK);
		if (new_vma != vma && vma->vm_start == old_addr && vma->vm_end == old_addr + old_len)
			unlink_anon_vmas(vma);
		return new_addr;
	}

	vma_iter_init(&vmi, mm, old_addr);
	if (do_vmi_munmap(&vmi, mm, old_addr, old_len, uf_unmap, false) < 0) {
		/* The old range stays: so does its charge. */
		if (vm_flags & VM_ACCOUNT)
			recharge((long)(old_len >> PAGE_SHIFT));
		piece_before = piece_after = false;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	mm->hiwater_vm = hiwater_vm;
	if (piece_before) {
		struct vm_area_struct *before = vma_lookup(mm, old_addr - 1);

		if (before)
			vm_flags_set(before, VM_ACCOUNT);
	}
	if (piece_after) {
		struct vm_area_struct *after = vma_lookup(mm, old_addr + old_len);

		if (after)
			vm_flags_set(after, VM_ACCOUNT);
	}
	return new_addr;
}

extern "C" struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
						unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = vma_lookup(mm, addr);
	unsigned long pgoff;

	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	/* Old length 0 asks for a second mapping of the same pages, which
	 * only shared memory has. */
	if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
			     current->comm, task_pid_nr(current));
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	}
	if ((flags & REMAP_DONT_UNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (old_len > vma->vm_end - addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (new_len == old_len)
		return vma;
	pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (!mlock_future_ok(mm, vma->vm_flags, new_len - old_len))
		return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	return vma;
}

/* The placement of a moved mapping: fixed when asked, shared placement
 * for shared memory, the region's own file offset. */
static unsigned long remap_placement(struct vm_area_struct *vma, unsigned long addr, unsigned long new_addr,
				     unsigned long new_len, unsigned long flags)
{
	unsigned long map_flags = 0;

	if (flags & REMAP_FIXED)
		map_flags |= MAP_FIXED;
	if (vma->vm_flags & VM_MAYSHARE)
		map_flags |= MAP_SHARED;
	return get_unmapped_area(vma->vm_file, new_addr, new_len,
				 vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
}

/* Moves [addr, addr + old_len) to new_addr (REMAP_FIXED) or keeps the old
 * range mapped and empty (REMAP_DONT_UNMAP). */
static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			       unsigned long new_len, bool *locked, unsigned long flags, struct vm_userfaultfd_ctx *uf,
			       struct list_head *uf_unmap)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret;

	if (offset_in_page(new_addr))
		return -EINVAL;
	if (new_len > mm->task_size || new_addr > mm->task_size - new_len)
		return -EINVAL;
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return -EINVAL;
	/* Both ends may split in three before anything can be undone. */
	if (mm->map_count + 2 >= sysctl_max_map_count - 3)
		return -ENOMEM;
	if (flags & REMAP_FIXED) {
		int err = do_munmap(mm, new_addr, new_len, uf_unmap);

		if (err)
			return err;
	}
	if (old_len > new_len) {
		int err = do_munmap(mm, addr + new_len, old_len - new_len, uf_unmap);

		if (err)
			return err;
		old_len = new_len;
	}
	vma = vma_to_resize(addr, old_len, new_len, flags);
	if (IS_ERR(vma))
		return PTR_ERR(vma);
	if ((flags & REMAP_DONT_UNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
		return -ENOMEM;
	ret = remap_placement(vma, addr, new_addr, new_len, flags);
	if (IS_ERR_VALUE(ret))
		return ret;
	if (!(flags & REMAP_FIXED))
		new_addr = ret;
	return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags, uf, uf_unmap);
}

/* Whether vma can grow by delta bytes where it is. */
static bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	const unsigned long end = vma->vm_end + delta;

	if (end < vma->vm_end)
		return false;
	if (find_vma_intersection(vma->vm_mm, vma->vm_end, end))
		return false;
	return !offset_in_page(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED));
}

extern "C" unsigned long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
				    unsigned long flags, unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret = -EINVAL;
	struct vm_userfaultfd_ctx uf = {};
	LIST_HEAD(uf_unmap);
	bool locked = false;

	if (flags & ~(REMAP_FIXED | REMAP_MAY_MOVE | REMAP_DONT_UNMAP))
		return ret;
	if ((flags & REMAP_FIXED) && !(flags & REMAP_MAY_MOVE))
		return ret;
	if ((flags & REMAP_DONT_UNMAP) && (!(flags & REMAP_MAY_MOVE) || old_len != new_len))
		return ret;
	if (offset_in_page(addr))
		return ret;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return ret;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	vma = vma_lookup(mm, addr);
	if (!vma) {
		ret = -EFAULT;
		goto out;
	}
	if (vma->vm_flags & VM_SEALED) {
		ret = -EPERM;
		goto out;
	}
	/* Nothing creates hugetlb regions, so no huge-page rounding is due. */
	if (flags & (REMAP_FIXED | REMAP_DONT_UNMAP)) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags, &uf, &uf_unmap);
		goto out;
	}

	if (old_len >= new_len) {
		VMA_ITERATOR(vmi, mm, addr + new_len);
		int err;

		if (old_len == new_len) {
			ret = addr;
			goto out;
		}
		/* A successful unmap gives the lock up itself. */
		err = do_vmi_munmap(&vmi, mm, addr + new_len, old_len - new_len, &uf_unmap, true);
		if (err) {
			ret = err;
		} else {
			userfaultfd_unmap_complete(mm, &uf_unmap);
			return addr;
		}
		goto out;
	}

	vma = vma_to_resize(addr, old_len, new_len, flags);
	if (IS_ERR(vma)) {
		ret = PTR_ERR(vma);
		goto out;
	}
	if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
		const long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
		VMA_ITERATOR(vmi, mm, vma->vm_end);
		long charged = 0;

		if (vma->vm_flags & VM_ACCOUNT) {
			if (__vm_enough_memory(mm, pages, 0)) {
				ret = -ENOMEM;
				goto out;
			}
			charged = pages;
		}
		vma = vma_merge_extend(&vmi, vma, new_len - old_len);
		if (!vma) {
			vm_unacct_memory(charged);
			ret = -ENOMEM;
			goto out;
		}
		vm_stat_account(mm, vma->vm_flags, pages);
		if (vma->vm_flags & VM_LOCKED) {
			mm->locked_vm += pages;
			locked = true;
			new_addr = addr;
		}
		ret = addr;
		goto out;
	}

	ret = -ENOMEM;
	if (flags & REMAP_MAY_MOVE) {
		new_addr = remap_placement(vma, addr, 0, new_len, 0);
		if (IS_ERR_VALUE(new_addr)) {
			ret = new_addr;
			goto out;
		}
		ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked, flags, &uf, &uf_unmap);
	}
out:
	if (offset_in_page(ret))
		locked = false;
	mmap_write_unlock(mm);
	if (locked && new_len > old_len)
		mm_populate(new_addr + old_len, new_len - old_len);
	mremap_userfaultfd_complete(&uf, addr, ret, old_len);
	userfaultfd_unmap_complete(mm, &uf_unmap);
	return ret;
}

/* mremap(addr, old_len, new_len, flags, new_addr). */
extern "C" long __x64_sys_mremap(const struct pt_regs *regs)
{
	return (long)sys_mremap(regs->di, regs->si, regs->dx, regs->r10, regs->r8);
}

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(mremap)
