// Bringing every page of an area being switched off back into memory:
// each address space that ever swapped is on one list, its page tables are
// walked for entries of the area, and whatever is left in the swap cache
// is dropped. tmpfs files bring their own pages back first.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/shmem_fs.h>
#include <korvu/swap.h>
#include <korvu/swap_slots.h>
#include <korvu/swapops.h>
#include <korvu/writeback.h>

extern "C" {

// Empties a swap area by mapping its pages back into the processes that hold entries for them.
// try_to_unuse has tmpfs go first, then walks the mm list, descending through the page table
// levels to unuse_pte_range, which reads each page in and lets unuse_pte swap the entry for a
// mapping. Slots held by the swap cache alone are freed after that, and the rounds repeat until
// inuse_pages is 0, a signal arrives or a step fails. mmlist_lock guards the list, which starts at
// init_mm.
DEFINE_SPINLOCK(mmlist_lock);

void mmlist_add(struct mm_struct *mm, struct mm_struct *after)
{
	// Tested without the lock for the common case of an mm already listed, then again under it, as
	// two callers may get this far together.
	if (likely(!list_empty(&mm->mmlist)))
		return;
	Guard<spinlock_t> g(&mmlist_lock);
	if (list_empty(&mm->mmlist))
		list_add(&mm->mmlist, &after->mmlist);
}

void mmlist_del(struct mm_struct *mm)
{
	if (list_empty(&mm->mmlist))
		return;
	Guard<spinlock_t> g(&mmlist_lock);
	// Reinitialised rather than just unlinked, so list_empty holds again and a second call does
	// nothing.
	list_del_init(&mm->mmlist);
}

/* Puts one swap entry's page back, if the entry is still there. */
static void unuse_pte(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry,
		     struct folio *folio)
{
	struct page *page = folio_file_page(folio, swp_offset(entry));
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	pte_t old_pte;

	if (unlikely(!pte))
		return;
	old_pte = ptep_get(pte);
	// The entry was read without the lock and may have been faulted in or dropped since; the
	// second comparison ignores the flag bits kept beside it.
	if (unlikely(!pte_same(old_pte, swp_entry_to_pte(entry)) &&
		     !pte_same(pte_swp_clear_flags(old_pte), swp_entry_to_pte(entry))))
		goto out;

	if (unlikely(PageHWPoison(page) || !folio_test_uptodate(folio))) {
		/* The data is lost: the process learns it only if it looks. */
		dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
		const pte_t bad = PageHWPoison(page) ? swp_entry_to_pte(make_hwpoison_entry(page_to_pfn(page)))
						     : make_pte_marker(PTE_MARKER_POISONED);
		set_pte_at(vma->vm_mm, addr, pte, bad);
		swap_free_nr(entry, 1);
		goto out;
	}

	dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
	inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
	// The new mapping owns this reference; the caller drops its own.
	folio_get(folio);
	{
		rmap_t rmap_flags = pte_swp_exclusive(old_pte) ? RMAP_EXCLUSIVE : RMAP_NONE;
		// A folio fresh from swap is not anonymous yet and needs its first rmap set up.
		if (!folio_test_anon(folio))
			folio_add_new_anon_rmap(folio, vma, addr, rmap_flags);
		else
			folio_add_anon_rmap_ptes(folio, page, 1, vma, addr, rmap_flags);
	}
	{
		// Mapped old, since swapoff and not the process touched it. The soft-dirty and uffd
		// write-protect marks carry over from the swap entry.
		pte_t new_pte = pte_mkold(mk_pte(page, vma->vm_page_prot));
		if (pte_swp_soft_dirty(old_pte))
			new_pte = pte_mksoft_dirty(new_pte);
		if (pte_swp_uffd_wp(old_pte))
			new_pte = pte_mkuffd_wp(new_pte);
		set_pte_at(vma->vm_mm, addr, pte, new_pte);
	}
	// Gives up the slot use that this page table entry stood for.
	swap_free_nr(entry, 1);
out:
	pte_unmap_unlock(pte, ptl);
}

int unuse_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end, unsigned int type)
{
	pte_t *pte = nullptr;
	struct swap_info_struct *si = swap_info[type];

	// pte is null after each entry that was handled, and the table is then mapped afresh at the
	// current address.
	for (; addr != end; addr += PAGE_SIZE, pte = pte ? pte + 1 : nullptr) {
		if (!pte) {
			pte = pte_offset_map(pmd, addr);
			if (!pte)
				break;
		}
		const pte_t ptent = ptep_get(pte);
		if (!is_swap_pte(ptent))
			continue;
		const swp_entry_t entry = pte_to_swp_entry(ptent);
		if (swp_type(entry) != type)
			continue;
		const unsigned long offset = swp_offset(entry);

		// Unmapped before the lookup and read below, which may sleep.
		pte_unmap(pte);
		pte = nullptr;

		struct folio *folio = swap_cache_get_folio(entry, vma, addr);
		if (!folio) {
			struct vm_fault vmf = {};
			vmf.vma = vma;
			vmf.address = addr;
			vmf.real_address = addr;
			vmf.pmd = pmd;
			folio = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, &vmf);
		}
		if (!folio) {
			const unsigned char swp_count = READ_ONCE(si->swap_map[offset]);
			/* Freed meanwhile (or a bad slot): nothing to bring. */
			if (swp_count == 0 || swp_count == SWAP_MAP_BAD)
				continue;
			// The slot is still in use, so its page could not be read in: swapoff has to give up.
			return -ENOMEM;
		}

		folio_lock(folio);
		// Pages still being written to the slot must finish before the slot can go.
		folio_wait_writeback(folio);
		unuse_pte(vma, pmd, addr, entry, folio);
		// Frees the swap cache's hold on the slot if no other entry needs it; otherwise a later
		// walk does.
		folio_free_swap(folio);
		folio_unlock(folio);
		folio_put(folio);
	}

	if (pte)
		pte_unmap(pte);
	return 0;
}

static int unuse_pmd_range(struct vm_area_struct *vma, pud_t *pud, unsigned long addr, unsigned long end,
			   unsigned int type)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;

	do {
		cond_resched();
		next = pmd_addr_end(addr, end);
		// An empty pmd needs no test here: pte_offset_map returns null for it and the range ends
		// at once.
		const int ret = unuse_pte_range(vma, pmd, addr, next, type);
		if (ret)
			return ret;
	} while (pmd++, addr = next, addr != end);
	return 0;
}

static int unuse_pud_range(struct vm_area_struct *vma, p4d_t *p4d, unsigned long addr, unsigned long end,
			   unsigned int type)
{
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;

	do {
		next = pud_addr_end(addr, end);
		// continue jumps to the loop condition, which still moves on to the next entry.
		if (pud_none_or_clear_bad(pud))
			continue;
		const int ret = unuse_pmd_range(vma, pud, addr, next, type);
		if (ret)
			return ret;
	} while (pud++, addr = next, addr != end);
	return 0;
}

static int unuse_p4d_range(struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr, unsigned long end,
			   unsigned int type)
{
	p4d_t *p4d = p4d_offset(pgd, addr);
	unsigned long next;

	do {
		next = p4d_addr_end(addr, end);
		if (p4d_none_or_clear_bad(p4d))
			continue;
		const int ret = unuse_pud_range(vma, p4d, addr, next, type);
		if (ret)
			return ret;
	} while (p4d++, addr = next, addr != end);
	return 0;
}

static int unuse_vma(struct vm_area_struct *vma, unsigned int type)
{
	unsigned long addr = vma->vm_start, end = vma->vm_end, next;
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);

	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		const int ret = unuse_p4d_range(vma, pgd, addr, next, type);
		if (ret)
			return ret;
	} while (pgd++, addr = next, addr != end);
	return 0;
}

static int unuse_mm(struct mm_struct *mm, unsigned int type)
{
	struct vm_area_struct *vma;
	int ret = 0;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_read_lock(mm);
	/* The reaper is tearing it down: its exit frees the entries. */
	if (!test_bit(MMF_UNSTABLE, &mm->flags)) {
		for_each_vma(vmi, vma) {
			// An area without anon_vma has no anonymous pages, so no swap entries either.
			if (vma->anon_vma && !(vma->vm_flags & VM_HUGETLB)) {
				ret = unuse_vma(vma, type);
				if (ret)
					break;
			}
			cond_resched();
		}
	}
	mmap_read_unlock(mm);
	return ret;
}

/* The next offset after prev with a slot in use, or 0 at the end. */
static unsigned int find_next_to_unuse(struct swap_info_struct *si, unsigned int prev)
{
	unsigned int i;

	for (i = prev + 1; i < si->max; i++) {
		const unsigned char count = READ_ONCE(si->swap_map[i]);
		// Bad slots are passed over, with or without the cache bit. A slot with just
		// SWAP_HAS_CACHE set counts as in use.
		if (count && (count & ~SWAP_HAS_CACHE) != SWAP_MAP_BAD)
			break;
		if ((i % 256) == 0)
			cond_resched();
	}
	// Slot 0 is the header, so 0 can mean the end. With max 8 and slot 5 in use, prev 0 gives 5
	// and prev 5 gives 0.
	return i == si->max ? 0 : i;
}

int try_to_unuse(unsigned int type)
{
	struct swap_info_struct *si = swap_info[type];

	if (!READ_ONCE(si->inuse_pages))
		return 0;
retry:
	{
		const int ret = shmem_unuse(type);
		if (ret)
			return ret;
	}
	{
		struct mm_struct *prev_mm = &init_mm;
		struct list_head *p = &init_mm.mmlist;

		// The walk holds a reference on the mm it stands on, which keeps its list link valid while
		// the lock is dropped; init_mm is the first.
		mmget(prev_mm);
		spin_lock(&mmlist_lock);
		while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (p = p->next) != &init_mm.mmlist) {
			struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
			// An mm with no users left is exiting and frees its entries itself.
			if (!mmget_not_zero(mm))
				continue;
			spin_unlock(&mmlist_lock);
			// The previous mm is released after the next is pinned, and outside the spinlock,
			// since the last mmput may sleep.
			mmput(prev_mm);
			prev_mm = mm;
			const int ret = unuse_mm(mm, type);
			if (ret) {
				mmput(prev_mm);
				return ret;
			}
			cond_resched();
			spin_lock(&mmlist_lock);
		}
		spin_unlock(&mmlist_lock);
		mmput(prev_mm);
	}

	/* What is left is in the swap cache only (or being freed). */
	for (unsigned int i = find_next_to_unuse(si, 0);
	     i && READ_ONCE(si->inuse_pages) && !signal_pending(current); i = find_next_to_unuse(si, i)) {
		const swp_entry_t entry = swp_entry(type, i);
		struct folio *folio = filemap_get_folio(swap_address_space(entry), swap_cache_index(entry));
		// The page left the swap cache since the slot was looked at.
		if (IS_ERR(folio))
			continue;
		folio_lock(folio);
		folio_wait_writeback(folio);
		folio_free_swap(folio);
		folio_unlock(folio);
		folio_put(folio);
	}

	// Entries can move or reappear behind the walk, so one pass may not be enough.
	if (READ_ONCE(si->inuse_pages)) {
		if (!signal_pending(current))
			goto retry;
		// swapoff then puts the area back into service.
		return -EINTR;
	}
	// Orders the reads that saw inuse_pages at 0 before the caller's teardown of the area.
	smp_mb();
	return 0;
}

} // extern "C"
