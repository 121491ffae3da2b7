// Regions of an address space: lookups in the region tree and the
// per-region write lock.
//
// The tree (mm->mm_mt) stores each region over [vm_start, vm_end - 1];
// mmap_lock orders every change of it. Lock-free readers walk it under
// RCU and confirm what they find with the region lock (vm_lock_seq against
// mm_lock_seq, or the detached mark).
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <uapi/korvu/mman.h>

#include "vma.h"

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

/* A file region leaves its file's tree of mappings. Files have no such
 * tree yet (nothing maps a file), so there is nothing to unlink. */
void unlink_file_vma(struct vm_area_struct *vma) {}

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

/* ---- where new mappings go ---- */

extern "C" {

/* Guard gap below growing-down stacks: 256 pages. */
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;

/* The lowest address a user mapping may take. Provisional home until the
 * security modules own the tunable: their fixed floor. */
unsigned long mmap_min_addr = 65536;

int cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	unsigned long val = simple_strtoul(p, &endptr, 10);

	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

/* The event of a search; a no-op hook until there is a trace framework. */
static void trace_vm_unmapped_area(unsigned long addr, struct vm_unmapped_area_info *info) {}

/* The free length a search needs: the request plus room to align it and
 * to leave its start gap. False when that wraps. */
static bool search_length(const struct vm_unmapped_area_info *info, unsigned long *length)
{
	*length = info->length + info->align_mask + info->start_gap;
	return *length >= info->length;
}

/*
 * Lowest fitting range. The tree search knows nothing of guard gaps, so a
 * candidate too close below a stack, or one whose aligned start falls
 * inside the region before it, moves the search above that region.
 */
static unsigned long unmapped_area(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
	unsigned long length, gap, low_limit;
	struct vm_area_struct *tmp;
	VMA_ITERATOR(vmi, mm, 0);

	if (!search_length(info, &length))
		return -ENOMEM;
	low_limit = max(info->low_limit, mmap_min_addr);
retry:
	mas_reset(&vmi.mas);
	if (low_limit >= info->high_limit ||
	    mas_empty_area(&vmi.mas, low_limit, info->high_limit - 1, length))
		return -ENOMEM;
	gap = vma_iter_addr(&vmi) + info->start_gap;
	gap += (info->align_offset - gap) & info->align_mask;
	tmp = vma_next(&vmi);
	if (tmp && (tmp->vm_flags & VM_STARTGAP_FLAGS)) {
		if (vm_start_gap(tmp) < gap + length - 1) {
			low_limit = tmp->vm_end;
			goto retry;
		}
	} else {
		tmp = vma_prev(&vmi);
		if (tmp && vm_end_gap(tmp) > gap) {
			low_limit = tmp->vm_end;
			goto retry;
		}
	}
	return gap;
}

/* Highest fitting range, with the same corrections from above. */
static unsigned long unmapped_area_topdown(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
	unsigned long length, gap, gap_end, low_limit, high_limit;
	struct vm_area_struct *tmp;
	VMA_ITERATOR(vmi, mm, 0);

	if (!search_length(info, &length))
		return -ENOMEM;
	low_limit = max(info->low_limit, mmap_min_addr);
	high_limit = info->high_limit;
retry:
	mas_reset(&vmi.mas);
	if (low_limit >= high_limit || mas_empty_area_rev(&vmi.mas, low_limit, high_limit - 1, length))
		return -ENOMEM;
	gap_end = vma_iter_end(&vmi);
	gap = gap_end - info->length;
	gap -= (gap - info->align_offset) & info->align_mask;
	tmp = vma_next(&vmi);
	if (tmp && (tmp->vm_flags & VM_STARTGAP_FLAGS)) {
		if (vm_start_gap(tmp) < gap_end) {
			high_limit = vm_start_gap(tmp);
			goto retry;
		}
	} else {
		tmp = vma_prev(&vmi);
		if (tmp && vm_end_gap(tmp) > gap) {
			high_limit = tmp->vm_start;
			goto retry;
		}
	}
	return gap;
}

unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	unsigned long addr;

	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		addr = unmapped_area_topdown(current->mm, info);
	else
		addr = unmapped_area(current->mm, info);
	trace_vm_unmapped_area(addr, info);
	return addr;
}

/* A new shadow stack keeps a page free below itself. */
static unsigned long stack_guard_placement(vm_flags_t vm_flags)
{
	return (vm_flags & VM_SHADOW_STACK) ? PAGE_SIZE : 0;
}

/*
 * What both placements decide before searching: a length that cannot fit
 * (-ENOMEM), a fixed address (as given), or a page-aligned hint that is
 * free, clear of the guard gap of the region above and inside
 * [mmap_min_addr, mmap_end). True with *addr the answer; false when a
 * search must be made.
 */
static bool fixed_or_hint(struct mm_struct *mm, unsigned long *addr, unsigned long len, unsigned long flags,
			  unsigned long mmap_end)
{
	struct vm_area_struct *vma, *prev;
	unsigned long a;

	if (len > mmap_end - mmap_min_addr) {
		*addr = -ENOMEM;
		return true;
	}
	if (flags & MAP_FIXED)
		return true;
	if (!*addr)
		return false;
	a = PAGE_ALIGN(*addr);
	vma = find_vma_prev(mm, a, &prev);
	if (mmap_end - len >= a && a >= mmap_min_addr && (!vma || a + len <= vm_start_gap(vma)) &&
	    (!prev || a >= vm_end_gap(prev))) {
		*addr = a;
		return true;
	}
	return false;
}

/* The bottom-up base of the legacy layout: a third of the address space. */
static unsigned long legacy_base(unsigned long task_size) { return PAGE_ALIGN(task_size / 3); }

unsigned long generic_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;
	const unsigned long mmap_end = mm->task_size;
	struct vm_unmapped_area_info info = {};

	if (fixed_or_hint(mm, &addr, len, flags, mmap_end))
		return addr;
	info.length = len;
	info.low_limit = mm->mmap_base;
	info.high_limit = mmap_end;
	info.start_gap = stack_guard_placement(vm_flags);
	return vm_unmapped_area(&info);
}

unsigned long generic_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;
	const unsigned long mmap_end = mm->task_size;
	struct vm_unmapped_area_info info = {};

	if (fixed_or_hint(mm, &addr, len, flags, mmap_end))
		return addr;
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->mmap_base;
	info.start_gap = stack_guard_placement(vm_flags);
	addr = vm_unmapped_area(&info);
	/* Nothing below the base: fall back to the legacy layout's range.
	 * Errors are the only results that are not page aligned. */
	if (offset_in_page(addr)) {
		VM_BUG_ON(addr != (unsigned long)-ENOMEM);
		info.flags = 0;
		info.low_limit = legacy_base(mmap_end);
		info.high_limit = mmap_end;
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

/*
 * The address space's default placement. Provisional: the x86 pair of
 * placement functions does not exist yet, so the generic pair serves; it
 * builds the same requests for an address space without 32-bit calls.
 */
unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *filp, unsigned long addr,
					   unsigned long len, unsigned long pgoff, unsigned long flags,
					   vm_flags_t vm_flags)
{
	if (test_bit(MMF_TOPDOWN, &mm->flags))
		return generic_get_unmapped_area_topdown(filp, addr, len, pgoff, flags, vm_flags);
	return generic_get_unmapped_area(filp, addr, len, pgoff, flags, vm_flags);
}

unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *filp, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags)
{
	return mm_get_unmapped_area_vmflags(mm, filp, addr, len, pgoff, flags, 0);
}

/*
 * The address of a new mapping. Files have no placement operations yet
 * and shared anonymous memory no placement of its own, and there are no
 * transparent huge pages to align for, so every request takes the
 * address space's default placement; anonymous mappings have no offset.
 */
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;

	if (len > mm->task_size)
		return -ENOMEM;
	if (!file)
		pgoff = 0;
	addr = mm_get_unmapped_area_vmflags(mm, file, addr, len, pgoff, flags, vm_flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > mm->task_size - len)
		return -ENOMEM;
	if (offset_in_page(addr))
		return -EINVAL;
	return addr;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	return __get_unmapped_area(file, addr, len, pgoff, flags, 0);
}

} // extern "C"
