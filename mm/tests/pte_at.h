/* In-kernel tests: the entry that maps a user address now. */
#pragma once

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>

/* The entry that maps addr in mm (0 when there is none). */
static inline pte_t entry_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t pte = __pte(0);
	pmd_t *pmd;
	pte_t *ptep;
	spinlock_t *ptl;

	mmap_read_lock(mm);
	pmd = walk_to_pmd(mm, addr);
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
