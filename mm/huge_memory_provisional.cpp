/* Until transparent huge pages: no folio can be split, so a large folio is
 * kept whole (-EBUSY); the advice only changes the region flags. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/huge_mm.h>
#include <korvu/mm.h>
#include <uapi/korvu/mman.h>

extern "C" {

/* Anonymous faults map only small folios: none is ever partly mapped. */
__weak void deferred_split_folio(struct folio *folio, bool partially_mapped) {}

__weak int split_folio_to_list(struct folio *folio, struct list_head *list) { return -EBUSY; }

__weak int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice)
{
	if (advice == ADVICE_HUGEPAGE)
		*vm_flags = (*vm_flags & ~VM_NOHUGEPAGE) | VM_HUGEPAGE;
	else if (advice == ADVICE_NOHUGEPAGE)
		*vm_flags = (*vm_flags & ~VM_HUGEPAGE) | VM_NOHUGEPAGE;
	return 0;
}

} // extern "C"
