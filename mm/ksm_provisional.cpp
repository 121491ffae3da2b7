/* Until KSM: no merging scanner runs: the advice only changes the region
 * flags, and there is nothing to unmerge. */
#include <korvu/compiler.h>
#include <korvu/ksm.h>
#include <korvu/mm.h>
#include <uapi/korvu/mman.h>

extern "C" {

__weak int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		       unsigned long *vm_flags)
{
	constexpr unsigned long incompatible = VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO | VM_DONTEXPAND |
					       VM_HUGETLB | VM_MIXEDMAP | VM_DROPPABLE;

	if (advice == ADVICE_MERGEABLE && !(*vm_flags & (VM_MERGEABLE | incompatible)))
		*vm_flags |= VM_MERGEABLE;
	else if (advice == ADVICE_UNMERGEABLE)
		*vm_flags &= ~VM_MERGEABLE;
	return 0;
}

} // extern "C"
