// Huge entries for device memory and direct-access files: a driver's huge
// fault maps a whole 2 MiB or 1 GiB physical range with one PMD or PUD
// that names frames, not folios. A frame of a device page map carries the
// device-map bit; any other frame the special bit. Nothing is counted,
// referenced or reverse-mapped, and no table is deposited: a split of such
// an entry simply drops it.
//
// Insertions test and store under the entry's lock, so two faults on one
// range install one entry; the later one only refreshes the access bits
// when it wants to write the same frame.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/huge_mm.h>
#include <korvu/memremap.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>

#include "internal.h"

static bool pfn_t_devmap(pfn_t pfn) { return (pfn.val & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP); }

/* A driver that inserts frames marks its region for them; the two kinds
 * exclude each other, and raw frames never sit in a private copy-on-write
 * region, whose pages would have to be copies. */
static void check_insert_vma(struct vm_area_struct *vma, pfn_t pfn)
{
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !pfn_t_devmap(pfn));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
}

static pud_t maybe_pud_mkwrite(pud_t pud, struct vm_area_struct *vma)
{
	return likely(vma->vm_flags & VM_WRITE) ? pud_mkwrite(pud) : pud;
}

static void insert_pfn_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd, pfn_t pfn, pgprot_t prot,
			   bool write)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl = pmd_lock(mm, pmd);
	pmd_t entry = pmdp_get(pmd);

	if (!pmd_none(entry)) {
		/* A read fault leaves any entry as it is; a write upgrades
		 * its own frame. A direct-access read may have mapped the
		 * zero folio first: that one stays, quietly. */
		if (write) {
			if (pmd_pfn(entry) != pfn_t_to_pfn(pfn)) {
				WARN_ON_ONCE(!is_huge_zero_pmd(entry));
			} else {
				entry = maybe_pmd_mkwrite(pmd_mkdirty(pmd_mkyoung(entry)), vma);
				pmdp_set_access_flags(vma, addr, pmd, entry, 1);
			}
		}
		spin_unlock(ptl);
		return;
	}
	entry = pmd_mkhuge(pfn_pmd(pfn_t_to_pfn(pfn), prot));
	entry = pfn_t_devmap(pfn) ? pmd_mkdevmap(entry) : pmd_mkspecial(entry);
	if (write)
		entry = maybe_pmd_mkwrite(pmd_mkdirty(pmd_mkyoung(entry)), vma);
	set_pmd_at(mm, addr, pmd, entry);
	spin_unlock(ptl);
}

static void insert_pfn_pud(struct vm_area_struct *vma, unsigned long addr, pud_t *pud, pfn_t pfn, pgprot_t prot,
			   bool write)
{
	struct mm_struct *mm = vma->vm_mm;
	pud_t entry;

	spin_lock(&mm->page_table_lock);
	entry = *pud;
	if (!pud_none(entry)) {
		/* There is no huge zero entry at this level: any other frame
		 * is a driver's mistake. */
		if (write) {
			if (WARN_ON_ONCE(pud_pfn(entry) != pfn_t_to_pfn(pfn))) {
				spin_unlock(&mm->page_table_lock);
				return;
			}
			entry = maybe_pud_mkwrite(pud_mkdirty(pud_mkyoung(entry)), vma);
			pudp_set_access_flags(vma, addr, pud, entry, 1);
		}
		spin_unlock(&mm->page_table_lock);
		return;
	}
	entry = pud_mkhuge(pfn_pud(pfn_t_to_pfn(pfn), prot));
	entry = pfn_t_devmap(pfn) ? pud_mkdevmap(entry) : pud_mkspecial(entry);
	if (write)
		entry = maybe_pud_mkwrite(pud_mkdirty(pud_mkyoung(entry)), vma);
	set_pud_at(mm, addr, pud, entry);
	spin_unlock(&mm->page_table_lock);
}

/* The aligned start of the fault's block and the protection its frames get;
 * false when the block starts outside the region. */
static bool insert_range_in_vma(struct vm_fault *vmf, pfn_t pfn, unsigned long mask, unsigned long *addr,
				pgprot_t *prot)
{
	struct vm_area_struct *vma = vmf->vma;

	check_insert_vma(vma, pfn);
	*addr = vmf->address & mask;
	if (*addr < vma->vm_start || *addr >= vma->vm_end)
		return false;
	*prot = vma->vm_page_prot;
	track_pfn_insert(vma, prot, pfn);
	return true;
}

extern "C" {

vm_fault_t vmf_insert_pfn_pmd(struct vm_fault *vmf, pfn_t pfn, bool write)
{
	unsigned long addr;
	pgprot_t prot;

	if (!insert_range_in_vma(vmf, pfn, PMD_MASK, &addr, &prot))
		return VM_FAULT_SIGBUS;
	insert_pfn_pmd(vmf->vma, addr, vmf->pmd, pfn, prot, write);
	return VM_FAULT_NOPAGE;
}

vm_fault_t vmf_insert_pfn_pud(struct vm_fault *vmf, pfn_t pfn, bool write)
{
	unsigned long addr;
	pgprot_t prot;

	if (!insert_range_in_vma(vmf, pfn, PUD_MASK, &addr, &prot))
		return VM_FAULT_SIGBUS;
	insert_pfn_pud(vmf->vma, addr, vmf->pud, pfn, prot, write);
	return VM_FAULT_NOPAGE;
}

struct page *follow_devmap_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd, int flags,
			       struct dev_pagemap **pgmap)
{
	pmd_t entry = pmdp_get(pmd);
	unsigned long pfn;
	struct page *page;
	int ret;

	BUG_ON(!spin_is_locked(pmd_lockptr(vma->vm_mm, pmd)));
	if ((flags & FOLL_WRITE) && !pmd_write(entry))
		return nullptr;
	if (!pmd_present(entry) || !pmd_devmap(entry))
		return nullptr;
	if (flags & FOLL_TOUCH)
		touch_pmd(vma, addr, pmd, flags & FOLL_WRITE);
	/* Device pages leave only with a reference the caller manages. */
	if (!(flags & (FOLL_GET | FOLL_PIN)))
		return (struct page *)ERR_PTR(-EEXIST);
	pfn = pmd_pfn(entry) + ((addr & ~PMD_MASK) >> PAGE_SHIFT);
	*pgmap = get_dev_pagemap(pfn, *pgmap);
	if (!*pgmap)
		return (struct page *)ERR_PTR(-EFAULT);
	page = pfn_to_page(pfn);
	ret = try_grab_folio(page_folio(page), 1, flags);
	return ret ? (struct page *)ERR_PTR(ret) : page;
}

} // extern "C"
