// Entries of user mappings that drivers and special files make, and the
// rule that turns any present entry back into a page record.
//
// Entries of raw frames and of the zero page carry the special bit: the
// rest of the memory code must not take references on, count or reverse-
// map such a frame as a normal page, and vm_normal_page is where every
// walker of user tables learns that.
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>

#include "internal.h"

static inline bool pmd_special(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_SPECIAL; }
/* The huge zero page comes with the huge-page code; no entry maps it yet. */
static inline bool is_huge_zero_pfn(unsigned long pfn) { return false; }

extern "C" {

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (likely(!pte_special(pte))) {
		if (unlikely(pfn > highest_memmap_pfn)) {
			print_bad_pte(vma, addr, pte, nullptr);
			return nullptr;
		}
		return pfn_to_page(pfn);
	}
	if (vma->vm_ops && vma->vm_ops->find_special_page)
		return vma->vm_ops->find_special_page(vma, addr);
	/* The expected special entries have no page to hand out. */
	if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
		return nullptr;
	if (is_zero_pfn(pfn) || pte_devmap(pte))
		return nullptr;
	print_bad_pte(vma, addr, pte, nullptr);
	return nullptr;
}

struct folio *vm_normal_folio(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	struct page *page = vm_normal_page(vma, addr, pte);

	return page ? page_folio(page) : nullptr;
}

struct page *vm_normal_page_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	unsigned long pfn = pmd_pfn(pmd);

	if (unlikely(pmd_special(pmd)))
		return nullptr;
	if (unlikely(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
		if (vma->vm_flags & VM_MIXEDMAP)
			return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
		/* The remapped frame itself, or a private copy of it. */
		if (pfn == vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT) || !is_cow_mapping(vma->vm_flags))
			return nullptr;
	}
	if (pmd_devmap(pmd) || is_huge_zero_pfn(pfn) || unlikely(pfn > highest_memmap_pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

struct folio *vm_normal_folio_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	struct page *page = vm_normal_page_pmd(vma, addr, pmd);

	return page ? page_folio(page) : nullptr;
}

} // extern "C"
