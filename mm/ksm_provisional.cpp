/* Until same-page merging: no pages are ever merged, so asking for every
 * area to take part only records the wish in the address space's flags,
 * where prctl reads it back. */
#include <korvu/bitops.h>
#include <korvu/ksm.h>
#include <korvu/mm_types.h>

extern "C" {

int ksm_enable_merge_any(struct mm_struct *mm)
{
	set_bit(MMF_VM_MERGE_ANY, &mm->flags);
	return 0;
}

int ksm_disable_merge_any(struct mm_struct *mm)
{
	clear_bit(MMF_VM_MERGE_ANY, &mm->flags);
	return 0;
}

} // extern "C"
