/* Kernel same-page merging: the merge advice of regions. */
#pragma once

#include <korvu/types.h>

struct vm_area_struct;

extern "C" {
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
}
