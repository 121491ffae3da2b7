// Regions of an address space: lookups in the region tree and the
// per-region write lock.
//
// The tree (mm->mm_mt) stores each region over [vm_start, vm_end - 1];
// mmap_lock orders every change of it. Lock-free readers walk it under
// RCU and confirm what they find with the region lock (vm_lock_seq against
// mm_lock_seq, or the detached mark).
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>

extern "C" {

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	unsigned long index = addr;

	mmap_assert_locked(mm);
	return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, ULONG_MAX);
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr, unsigned long end_addr)
{
	unsigned long index = start_addr;

	mmap_assert_locked(mm);
	if (end_addr <= start_addr)
		return nullptr;
	return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, end_addr - 1);
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma;
	MA_STATE(mas, &mm->mm_mt, addr, addr);

	vma = (struct vm_area_struct *)mas_walk(&mas);
	*pprev = (struct vm_area_struct *)mas_prev(&mas, 0);
	if (!vma)
		vma = (struct vm_area_struct *)mas_next(&mas, ULONG_MAX);
	return vma;
}

/* Waits out readers that locked the region without mmap_lock, then marks
 * it write-locked for the rest of this mmap_lock write hold. */
void __vma_start_write(struct vm_area_struct *vma, unsigned int mm_lock_seq)
{
	WARN_ON_ONCE(!mmap_lock_is_write_locked(vma->vm_mm));
	down_write(&vma->vm_lock->lock);
	WRITE_ONCE(vma->vm_lock_seq, mm_lock_seq);
	up_write(&vma->vm_lock->lock);
}

/*
 * Tears down the mappings of an address space whose last user is gone.
 * Provisional until unmapping exists: nothing can map a region yet, so
 * there is only the empty tree to release.
 */
void exit_mmap(struct mm_struct *mm)
{
	mmap_write_lock(mm);
	WARN_ON_ONCE(mm->map_count);
	__mt_destroy(&mm->mm_mt);
	mmap_write_unlock(mm);
}

} // extern "C"
