/* Until KSM: no merging scanner runs: the advice only changes the region
 * flags, asking for every area to take part only records the wish in the
 * address space's flags (where prctl reads it back), and there is nothing
 * to unmerge. */
#include <korvu/bitops.h>
#include <korvu/compiler.h>
#include <korvu/ksm.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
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

__weak int ksm_enable_merge_any(struct mm_struct *mm)
{
	set_bit(MMF_VM_MERGE_ANY, &mm->flags);
	return 0;
}

__weak int ksm_disable_merge_any(struct mm_struct *mm)
{
	clear_bit(MMF_VM_MERGE_ANY, &mm->flags);
	return 0;
}

} // extern "C"
