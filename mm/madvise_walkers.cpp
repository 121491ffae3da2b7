// The page walkers of memory advice: per-entry work for the reclaim hints
// (cold and page-out), lazy free, and swap-in of anonymous memory.
//
// Each is only a pmd_entry callback that maps and locks the PTE table
// itself, so the generic walker never descends for them. They run under
// mmap_lock for reading (PGWALK_RDLOCK) and examine entries under the PTE
// table lock; folio locks are only tried while it is held. The lock is
// dropped to split a folio, to read from swap and to reschedule, and the
// table is mapped again afterwards. TLB flushes of entries made old or
// clean go into the caller's mmu_gather.
//
// A huge PMD is freed lazily whole when the range covers it (its folio is
// split for a part); the reclaim hints leave huge PMDs as they are.
#include <korvu/bug.h>
#include <korvu/huge_mm.h>
#include <korvu/mm.h>
#include <korvu/page-flags.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>

#include "madvise.h"

/* How often the reclaim-hint walker looks for a due reschedule. */
constexpr unsigned int MADVISE_RESCHED_BATCH = 32;

/* A folio more than one process probably maps: its first page is mapped
 * more than once. */
static bool folio_likely_mapped_shared(struct folio *folio)
{
	return atomic_read(page_mapcount_atomic(&folio->page)) > 0;
}

/* A huge PMD, or a non-present one (a migration entry): nothing here. */
static bool pmd_is_not_a_table(pmd_t pmd) { return pmd_leaf(pmd) || !pmd_present(pmd); }

/* The run of entries from ptep on that map consecutive pages of the large
 * folio (dirty and soft-dirty may differ), at most up to end; notes whether
 * any of them is young or dirty. */
static int madvise_folio_pte_batch(unsigned long addr, unsigned long end, struct folio *folio, pte_t *ptep,
				   pte_t pte, bool *any_young, bool *any_dirty)
{
	int max_nr = (int)((end - addr) / PAGE_SIZE);
	int nr = folio_pte_batch(folio, addr, ptep, pte, max_nr, FPB_IGNORE_DIRTY | FPB_IGNORE_SOFT_DIRTY,
				 nullptr);

	*any_young = false;
	if (any_dirty)
		*any_dirty = false;
	for (int i = 0; i < nr; i++) {
		pte_t cur = ptep_get(ptep + i);

		*any_young |= pte_young(cur);
		if (any_dirty)
			*any_dirty |= pte_dirty(cur);
	}
	return nr;
}

/* Makes nr entries old (and, with clean, clean too), keeping what the
 * hardware sets meanwhile in the rest of each entry. */
static void clear_young_dirty_ptes(pte_t *ptep, int nr, bool clean)
{
	const pteval_t clear = _PAGE_ACCESSED | (clean ? _PAGE_DIRTY_BITS : 0);

	for (int i = 0; i < nr; i++, ptep++) {
		pteval_t old = READ_ONCE(ptep->pte);

		while (!__atomic_compare_exchange_n(&ptep->pte, &old, old & ~clear, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST))
			;
	}
}

/* A large folio the run maps only in part is split, unless it is filtered
 * out, probably shared or busy; the PTE lock is dropped meanwhile and the
 * table mapped again at addr. After a split *nr becomes 0, so the same
 * address is examined again. False when the table went away. */
static bool split_partly_mapped(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, pte_t **start_pte,
				pte_t **pte, spinlock_t **ptl, struct folio *folio, bool filtered, int *nr)
{
	if (filtered || folio_likely_mapped_shared(folio) || !folio_trylock(folio))
		return true;
	folio_get(folio);
	pte_unmap_unlock(*start_pte, *ptl);
	if (split_folio_to_list(folio, nullptr) == 0)
		*nr = 0;
	folio_unlock(folio);
	folio_put(folio);
	*start_pte = *pte = pte_offset_map_lock(mm, pmd, addr, ptl);
	return *start_pte != nullptr;
}

/* Cold mode deactivates each private folio of the range; page-out mode
 * isolates them and reclaims them at the end of the stretch. */
static int madvise_cold_or_pageout_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end,
					     struct mm_walk *walk)
{
	struct madvise_walk_private *priv = (struct madvise_walk_private *)walk->private_;
	struct mmu_gather *tlb = priv->tlb;
	const bool pageout = priv->pageout;
	struct vm_area_struct *vma = walk->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned int batch_count = 0;
	pte_t *start_pte, *pte;
	bool anon_only;
	spinlock_t *ptl;
	LIST_HEAD(folio_list);
	int nr;

	if (fatal_signal_pending(current))
		return -EINTR;
	anon_only = pageout && !vma_is_anonymous(vma) && !can_do_file_pageout(vma);
	if (pmd_is_not_a_table(pmdp_get(pmd)))
		return 0;
restart:
	start_pte = pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!start_pte)
		return 0;
	for (; addr < end; pte += nr, addr += (unsigned long)nr * PAGE_SIZE) {
		pte_t ptent = ptep_get(pte);
		struct folio *folio;

		nr = 1;
		if (++batch_count == MADVISE_RESCHED_BATCH) {
			batch_count = 0;
			if (need_resched()) {
				pte_unmap_unlock(start_pte, ptl);
				cond_resched();
				goto restart;
			}
		}
		if (pte_none(ptent) || !pte_present(ptent))
			continue;
		folio = vm_normal_folio(vma, addr, ptent);
		if (!folio || is_zone_device_page(&folio->page))
			continue;
		if (folio_test_large(folio)) {
			bool any_young;

			nr = madvise_folio_pte_batch(addr, end, folio, pte, ptent, &any_young, nullptr);
			if (any_young)
				ptent = pte_mkyoung(ptent);
			if (nr < folio_nr_pages(folio)) {
				if (!split_partly_mapped(mm, pmd, addr, &start_pte, &pte, &ptl, folio,
							 anon_only && !folio_test_anon(folio), &nr))
					break;
				continue;
			}
		}
		/* Leave folios other mappings share, and those on no LRU list. */
		if (!folio_test_lru(folio) || folio_mapcount(folio) != folio_nr_pages(folio))
			continue;
		if (anon_only && !folio_test_anon(folio))
			continue;
		if (!pageout && pte_young(ptent)) {
			clear_young_dirty_ptes(pte, nr, false);
			tlb_remove_tlb_entries(tlb, pte, (unsigned int)nr, addr);
		}
		folio_clear_referenced(folio);
		if (folio_test_active(folio))
			folio_set_workingset(folio);
		if (!pageout) {
			folio_deactivate(folio);
		} else if (folio_isolate_lru(folio)) {
			if (test_bit(PG_unevictable, &folio->flags))
				folio_putback_lru(folio);
			else
				list_add(&folio->lru, &folio_list);
		}
	}
	if (start_pte)
		pte_unmap_unlock(start_pte, ptl);
	if (pageout)
		reclaim_pages(&folio_list);
	cond_resched();
	return 0;
}

/* How many entries from ptep on continue the swap entry of the first, at
 * most max_nr. */
static int swap_pte_batch(pte_t *ptep, int max_nr, swp_entry_t entry)
{
	int nr = 1;

	for (; nr < max_nr; nr++) {
		pte_t cur = ptep_get(ptep + nr);
		swp_entry_t next;

		if (!is_swap_pte(cur))
			break;
		next = pte_to_swp_entry(cur);
		if (swp_type(next) != swp_type(entry) || swp_offset(next) != swp_offset(entry) + nr)
			break;
	}
	return nr;
}

/* Lazy free of one stretch: swap copies are dropped, clean private pages
 * marked freeable, so reclaim may discard them without writing. */
static int madvise_free_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct mmu_gather *tlb = (struct mmu_gather *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	struct mm_struct *mm = tlb->mm;
	pte_t *start_pte, *pte;
	spinlock_t *ptl;
	int nr_swap = 0;
	int nr;

	if (pmd_trans_huge(pmdp_get(pmd)) && madvise_free_huge_pmd(tlb, walk->vma, pmd, addr, end))
		return 0;
	if (pmd_is_not_a_table(pmdp_get(pmd)))
		return 0;
	start_pte = pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!start_pte)
		return 0;
	for (; addr != end; pte += nr, addr += (unsigned long)nr * PAGE_SIZE) {
		pte_t ptent = ptep_get(pte);
		bool any_young = false, any_dirty = false;
		struct folio *folio;

		nr = 1;
		if (pte_none(ptent))
			continue;
		if (!pte_present(ptent)) {
			swp_entry_t entry = pte_to_swp_entry(ptent);

			if (!non_swap_entry(entry)) {
				int max_nr = (int)((end - addr) / PAGE_SIZE);

				nr = swap_pte_batch(pte, max_nr, entry);
				nr_swap -= nr;
				free_swap_and_cache_nr(entry, nr);
				for (int i = 0; i < nr; i++)
					pte_clear(mm, addr + (unsigned long)i * PAGE_SIZE, pte + i);
			} else if (is_hwpoison_entry(entry) || is_poisoned_swp_entry(entry)) {
				pte_clear(mm, addr, pte);
			}
			continue;
		}
		folio = vm_normal_folio(vma, addr, ptent);
		if (!folio || is_zone_device_page(&folio->page))
			continue;
		if (folio_test_large(folio)) {
			nr = madvise_folio_pte_batch(addr, end, folio, pte, ptent, &any_young, &any_dirty);
			if (nr < folio_nr_pages(folio)) {
				if (!split_partly_mapped(mm, pmd, addr, &start_pte, &pte, &ptl, folio, false, &nr))
					break;
				continue;
			}
		} else {
			any_young = pte_young(ptent);
			any_dirty = pte_dirty(ptent);
		}
		if (folio_test_swapcache(folio) || folio_test_dirty(folio)) {
			if (!folio_trylock(folio))
				continue;
			/* Shared with another mapping: its data still matters. */
			if (folio_mapcount(folio) != folio_nr_pages(folio)) {
				folio_unlock(folio);
				continue;
			}
			if (folio_test_swapcache(folio) && !folio_free_swap(folio)) {
				folio_unlock(folio);
				continue;
			}
			folio_clear_dirty(folio);
			folio_unlock(folio);
		}
		/* A later store dirties the entry again and keeps the page. */
		if (any_young || any_dirty) {
			clear_young_dirty_ptes(pte, nr, true);
			tlb_remove_tlb_entries(tlb, pte, (unsigned int)nr, addr);
		}
		folio_mark_lazyfree(folio);
	}
	if (nr_swap)
		add_mm_counter(mm, MM_SWAPENTS, nr_swap);
	if (start_pte)
		pte_unmap_unlock(start_pte, ptl);
	cond_resched();
	return 0;
}

/* Starts reading back every swapped-out page of the stretch. */
static int swapin_walk_pmd_entry(pmd_t *pmd, unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)walk->private_;
	struct swap_iocb *splug = nullptr;
	pte_t *ptep = nullptr;
	spinlock_t *ptl;

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		struct folio *folio;
		swp_entry_t entry;
		pte_t pte;

		if (!ptep) {
			ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
			if (!ptep)
				break;
		} else {
			ptep++;
		}
		pte = ptep_get(ptep);
		if (!is_swap_pte(pte))
			continue;
		entry = pte_to_swp_entry(pte);
		/* Poison, migration entries and markers hold nothing to read. */
		if (non_swap_entry(entry))
			continue;
		pte_unmap_unlock(ptep, ptl);
		ptep = nullptr;
		folio = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, vma, addr, &splug);
		if (folio)
			folio_put(folio);
	}
	if (ptep)
		pte_unmap_unlock(ptep, ptl);
	swap_read_unplug(splug);
	cond_resched();
	return 0;
}

extern "C" {

const struct mm_walk_ops cold_walk_ops = {
	.pmd_entry = madvise_cold_or_pageout_pte_range,
	.walk_lock = PGWALK_RDLOCK,
};

const struct mm_walk_ops madvise_free_walk_ops = {
	.pmd_entry = madvise_free_pte_range,
	.walk_lock = PGWALK_RDLOCK,
};

const struct mm_walk_ops swapin_walk_ops = {
	.pmd_entry = swapin_walk_pmd_entry,
	.walk_lock = PGWALK_RDLOCK,
};

} // extern "C"
