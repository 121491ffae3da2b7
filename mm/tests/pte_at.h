/* In-kernel tests: the entry that maps a user address now. */
#pragma once

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>

/* The middle-level entry for addr in mm, or NULL where no table reaches
 * that far; looking allocates nothing. Caller holds mmap_lock. */
static inline pmd_t *pmd_at(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;

	if (pgd_none(*pgd))
		return nullptr;
	p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d))
		return nullptr;
	pud = pud_offset(p4d, addr);
	if (pud_none(*pud))
		return nullptr;
	return pmd_offset(pud, addr);
}

/* The entry that maps addr in mm (0 when there is none). */
static inline pte_t entry_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t pte = __pte(0);
	pmd_t *pmd;
	pte_t *ptep;
	spinlock_t *ptl;

	mmap_read_lock(mm);
	pmd = pmd_at(mm, addr);
	if (pmd && !pmd_none(*pmd)) {
		ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
		if (ptep) {
			pte = ptep_get(ptep);
			pte_unmap_unlock(ptep, ptl);
		}
	}
	mmap_read_unlock(mm);
	return pte;
}
