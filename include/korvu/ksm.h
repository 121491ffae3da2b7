/* Kernel same-page merging: the merge advice of regions, and what prctl
 * asks of it. */
#pragma once

#include <korvu/types.h>

struct mm_struct;
struct vm_area_struct;

extern "C" {
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
/* Every eligible area of mm takes part (or none does). Caller holds
 * mmap_lock for writing. */
int ksm_enable_merge_any(struct mm_struct *mm);
int ksm_disable_merge_any(struct mm_struct *mm);
}
