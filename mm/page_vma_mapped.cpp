// The walk over the page-table entries of one region that map a range of
// page frames, with the right page-table lock held at each entry returned.
//
// A walk record is fresh (pmd, pte, ptl null), positioned on a PTE (pte
// set, the PTE table mapped inside an RCU section, usually ptl held) or on
// a PMD (pmd set, pte null, ptl held). Each call continues from where the
// last stopped; false always leaves no lock held and no table mapped. A
// vanished page table restarts the descent at the same address; an entry
// that changed under the lockless read is re-read under its lock.
//
// Until huge-page files: no region is a hugetlb region, so only PTE and
// transparent PMD entries are looked at.
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/swapops.h>

static void not_found(struct page_vma_mapped_walk *pvmw)
{
	page_vma_mapped_walk_done(pvmw);
	pvmw->pte = nullptr;
	pvmw->ptl = nullptr;
}

/* An empty entry, apart from the hardware's accessed and dirty marks. */
static bool pte_none_ad(pte_t pte) { return pte_none(pte_mkclean(pte_mkold(pte))); }

/* The frame an entry stands for, or false when it does not match the
 * walk's kind at all. */
static bool entry_pfn(const struct page_vma_mapped_walk *pvmw, pte_t ptent, unsigned long *pfn)
{
	if (pvmw->flags & PVMW_MIGRATION) {
		swp_entry_t entry;

		if (!is_swap_pte(ptent))
			return false;
		entry = pte_to_swp_entry(ptent);
		if (!is_migration_entry(entry))
			return false;
		*pfn = swp_offset_pfn(entry);
		return true;
	}
	if (!pte_present(ptent))
		return false;
	*pfn = pte_pfn(ptent);
	return true;
}

static bool pfn_overlaps(const struct page_vma_mapped_walk *pvmw, unsigned long pfn, unsigned long nr)
{
	return pfn + nr - 1 >= pvmw->pfn && pfn <= pvmw->pfn + pvmw->nr_pages - 1;
}

extern "C" bool check_pte(struct page_vma_mapped_walk *pvmw, unsigned long pte_nr)
{
	unsigned long pfn;

	if (!entry_pfn(pvmw, ptep_get(pvmw->pte), &pfn))
		return false;
	return pfn_overlaps(pvmw, pfn, pte_nr);
}

/* Maps the PTE table at pvmw->address; false when the table is gone. */
static bool map_pte(struct page_vma_mapped_walk *pvmw, spinlock_t **ptlp)
{
	pte_t ptent;

	if (pvmw->flags & PVMW_SYNC) {
		pvmw->pte = pte_offset_map_lock(pvmw->vma->vm_mm, pvmw->pmd, pvmw->address, &pvmw->ptl);
		return pvmw->pte != nullptr;
	}

	pvmw->pte = pte_offset_map_nolock(pvmw->vma->vm_mm, pvmw->pmd, pvmw->address, ptlp);
	if (!pvmw->pte)
		return false;

	ptent = ptep_get(pvmw->pte);
	if (pvmw->flags & PVMW_MIGRATION) {
		if (!is_swap_pte(ptent))
			return true;
	} else if (!pte_present(ptent)) {
		return true;
	}
	pvmw->ptl = *ptlp;
	spin_lock(pvmw->ptl);
	return true;
}

static void step_forward(struct page_vma_mapped_walk *pvmw, unsigned long size)
{
	pvmw->address = (pvmw->address + size) & ~(size - 1);
	if (!pvmw->address)
		pvmw->address = ULONG_MAX;
}

/* Whether a 2 MiB huge page could be mapped here in this region. */
static bool thp_vma_suitable(const struct vm_area_struct *vma, unsigned long address)
{
	unsigned long haddr = address & PMD_MASK;

	if (!vma_is_anonymous(vma) &&
	    ((vma->vm_start >> PAGE_SHIFT) - vma->vm_pgoff) % (PMD_SIZE >> PAGE_SHIFT) != 0)
		return false;
	return haddr >= vma->vm_start && haddr + PMD_SIZE <= vma->vm_end;
}

extern "C" bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw)
{
	struct vm_area_struct *vma = pvmw->vma;
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl = nullptr;
	unsigned long end;
	pgd_t *pgd;
	p4d_t *p4d;
	pud_t *pud;
	pmd_t pmde;
	pte_t ptent;
	bool candidate;

	/* A PMD mapping is the only mapping there can be. */
	if (pvmw->pmd && !pvmw->pte) {
		not_found(pvmw);
		return false;
	}

	end = vma_address_end(pvmw);
	if (pvmw->pte)
		goto next_pte;
restart:
	do {
		pgd = pgd_offset(mm, pvmw->address);
		if (!pgd_present(*pgd)) {
			step_forward(pvmw, PGDIR_SIZE);
			continue;
		}
		p4d = p4d_offset(pgd, pvmw->address);
		if (!p4d_present(*p4d)) {
			step_forward(pvmw, P4D_SIZE);
			continue;
		}
		pud = pud_offset(p4d, pvmw->address);
		if (!pud_present(*pud)) {
			step_forward(pvmw, PUD_SIZE);
			continue;
		}

		pvmw->pmd = pmd_offset(pud, pvmw->address);
		/* Read once: no re-read between the tests below. */
		pmde = pmdp_get(pvmw->pmd);

		if (pmd_trans_huge(pmde) || is_pmd_migration_entry(pmde) || (pmd_present(pmde) && pmd_devmap(pmde))) {
			pvmw->ptl = pmd_lock(mm, pvmw->pmd);
			pmde = pmdp_get(pvmw->pmd);
			if (!pmd_present(pmde)) {
				if (!(pvmw->flags & PVMW_MIGRATION) || !is_pmd_migration_entry(pmde) ||
				    !pfn_overlaps(pvmw, swp_offset_pfn(pmd_to_swp_entry(pmde)), HPAGE_PMD_NR)) {
					not_found(pvmw);
					return false;
				}
				return true;
			}
			if (pmd_trans_huge(pmde) || pmd_devmap(pmde)) {
				if ((pvmw->flags & PVMW_MIGRATION) || !pfn_overlaps(pvmw, pmd_pfn(pmde), HPAGE_PMD_NR)) {
					not_found(pvmw);
					return false;
				}
				return true;
			}
			/* Split meanwhile: go on at the PTE level. */
			spin_unlock(pvmw->ptl);
			pvmw->ptl = nullptr;
		} else if (!pmd_present(pmde)) {
			/* Let a racing zap of a huge PMD that has cleared the entry
			 * but not yet the counts finish first. */
			if ((pvmw->flags & PVMW_SYNC) && thp_vma_suitable(vma, pvmw->address) &&
			    pvmw->nr_pages >= HPAGE_PMD_NR) {
				spinlock_t *pl = pmd_lock(mm, pvmw->pmd);

				spin_unlock(pl);
			}
			step_forward(pvmw, PMD_SIZE);
			continue;
		}
		/* The table went away meanwhile: descend again. */
		if (!map_pte(pvmw, &ptl))
			goto restart;
		goto this_pte;
next_pte:
		do {
			pvmw->address += PAGE_SIZE;
			if (pvmw->address >= end) {
				not_found(pvmw);
				return false;
			}
			/* A new PTE table: descend again. */
			if ((pvmw->address & (PMD_SIZE - 1)) == 0) {
				if (pvmw->ptl) {
					spin_unlock(pvmw->ptl);
					pvmw->ptl = nullptr;
				}
				pte_unmap(pvmw->pte);
				pvmw->pte = nullptr;
				goto restart;
			}
			pvmw->pte++;
		} while (pte_none_ad(ptep_get(pvmw->pte)));
this_pte:
		/* Without PVMW_SYNC the lock is taken only at a candidate. */
		if (!pvmw->ptl) {
			ptent = ptep_get(pvmw->pte);
			candidate = (pvmw->flags & PVMW_MIGRATION) ? is_swap_pte(ptent) : pte_present(ptent);
			if (!candidate)
				goto next_pte;
			if (!ptl)
				ptl = ptep_lockptr(mm, pvmw->pte);
			pvmw->ptl = ptl;
			spin_lock(pvmw->ptl);
		}
		if (check_pte(pvmw, 1))
			return true;
		goto next_pte;
	} while (pvmw->address < end);

	return false;
}

extern "C" {

/* The address of a page offset in a region, for a range of nr_pages
 * pages: the region's start when the range straddles it, -EFAULT when it
 * lies outside. */
unsigned long vma_address(const struct vm_area_struct *vma, pgoff_t pgoff, unsigned long nr_pages)
{
	unsigned long address;

	if (pgoff >= vma->vm_pgoff) {
		address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (address < vma->vm_start || address >= vma->vm_end)
			address = -EFAULT;
	} else if (pgoff + nr_pages - 1 >= vma->vm_pgoff) {
		address = vma->vm_start;
	} else {
		address = -EFAULT;
	}
	return address;
}

unsigned long page_mapped_in_vma(const struct page *page, struct vm_area_struct *vma)
{
	const struct folio *folio = page_folio(page);
	pgoff_t pgoff = folio->index + (pgoff_t)(page - &folio->page);
	DEFINE_PFN_VMA_WALK(pvmw, page_to_pfn(page), 1, pgoff, vma, PVMW_SYNC);

	if (pgoff < vma->vm_pgoff)
		return -EFAULT;
	pvmw.address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
	if (pvmw.address < vma->vm_start || pvmw.address >= vma->vm_end)
		return -EFAULT;
	if (!page_vma_mapped_walk(&pvmw))
		return -EFAULT;
	page_vma_mapped_walk_done(&pvmw);
	return pvmw.address;
}

unsigned long page_address_in_vma(const struct folio *folio, const struct page *page,
				  const struct vm_area_struct *vma)
{
	if (folio_test_anon(folio)) {
		struct anon_vma *page_anon_vma = folio_anon_vma(folio);

		/* A merged folio has no anon_vma of its own. */
		if (!vma->anon_vma || !page_anon_vma || vma->anon_vma->root != page_anon_vma->root)
			return -EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != folio->mapping) {
		return -EFAULT;
	}
	pgoff_t pgoff = folio->index + (pgoff_t)(page - &folio->page);

	if (pgoff < vma->vm_pgoff)
		return -EFAULT;
	unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);

	if (address < vma->vm_start || address >= vma->vm_end)
		return -EFAULT;
	return address;
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d;
	pud_t *pud;

	if (!pgd_present(*pgd))
		return nullptr;
	p4d = p4d_offset(pgd, address);
	if (!p4d_present(*p4d))
		return nullptr;
	pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

} // extern "C"
