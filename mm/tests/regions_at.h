/* In-kernel tests: the regions of an address space from an address on, as
 * page ranges from that address with the flags a test looks at. */
#pragma once

#include <arch/page.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>

struct region {
	unsigned long start, end, flags;
};

/* Fills out with up to max regions from base on, flags cut to mask;
 * returns how many regions there are. */
static inline int regions_from(struct mm_struct *mm, unsigned long base, vm_flags_t mask, struct region *out,
			       int max)
{
	struct vm_area_struct *vma;
	VMA_ITERATOR(vmi, mm, base);
	int n = 0;

	mmap_read_lock(mm);
	for_each_vma(vmi, vma) {
		if (n < max)
			out[n] = {(vma->vm_start - base) / PAGE_SIZE, (vma->vm_end - base) / PAGE_SIZE,
				  vma->vm_flags & mask};
		n++;
	}
	mmap_read_unlock(mm);
	return n;
}
