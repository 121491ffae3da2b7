/*
 * Huge PMDs handled whole, and split into tables of small entries.
 *
 * Fork, munmap, mremap, mprotect and lazy freeing act on a huge entry in
 * one step when their range covers it and split it first otherwise. A
 * split never allocates: the anonymous fault deposited the table it needs.
 * A swap-format PMD is always a migration entry of a huge folio on the
 * move (huge_memory_migrate.cpp): it is zapped, copied, moved, protected
 * and split as the huge mapping it stands for, without touching the
 * folio's mappings, which migration restores.
 */
#include <korvu/huge_mm.h>
#include <korvu/errno.h>
#include <korvu/memcontrol.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/rmap.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/vmstat.h>
#include <arch/tlbflush.h>

#include "internal.h"

// Each operation takes the PMD lock, looks again at what the entry is, and then treats a present
// folio, the huge zero folio and a migration entry by separate rules. The deposited page table
// ties them together: fork deposits one with each entry it copies, moves carry it along, zapping
// frees it, and a split withdraws it, fills it and installs it. Folio references, mapping counts
// and the mm counters change under the same lock as the entry. The split entry points funnel into
// __split_huge_pmd_locked, which fork reaches for a pinned folio and region resizing for a
// boundary inside a block.
static void zap_deposited_table(struct mm_struct *mm, pmd_t *pmd)
{
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, pmd);

	pte_free(mm, pgtable);
	mm_dec_nr_ptes(mm);
}

/* A pin may exist only where the address space ever pinned. */
static bool folio_maybe_pinned_in(struct mm_struct *mm, struct folio *folio)
{
	// The mm flag is tested first, so an address space that has not pinned anything skips the
	// count, which may hold pins taken through another mm.
	return test_bit(MMF_HAS_PINNED, &mm->flags) && atomic_read(&folio->_pincount) > 0;
}

extern "C" {

// Returns 0 once the child has the entry, or -EAGAIN with nothing copied when the source is no
// longer a huge PUD.
int copy_huge_pud(struct mm_struct *dst_mm, struct mm_struct *src_mm, pud_t *dst_pud, pud_t *src_pud,
		  unsigned long addr, struct vm_area_struct *vma)
{
	spinlock_t *dst_ptl = &dst_mm->page_table_lock, *src_ptl = &src_mm->page_table_lock;
	int ret = -EAGAIN;
	pud_t pud;

	spin_lock(dst_ptl);
	// Parent and child locks belong to one lock class; the nesting level tells lockdep that
	// holding both is intended.
	spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
	pud = *src_pud;
	if (unlikely(!pud_trans_huge(pud) && !pud_devmap(pud)))
		goto out_unlock;
	/* Device memory: no folio to count, only the rights to share. */
	if (is_cow_mapping(vma->vm_flags) && (pud_val(pud) & _PAGE_RW)) {
		// The CPU may set accessed or dirty bits while this runs. A failed exchange reloads pud
		// with the current value, so the next try builds the read-only entry from fresh bits and
		// loses none.
		while (!__atomic_compare_exchange_n(&src_pud->pud, &pud.pud,
						    __pud(mksaveddirty_shift(pud_val(pud) & ~_PAGE_RW)).pud, false,
						    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			;
		// After a successful exchange pud still holds the old writable value, so the read-only
		// form is computed once more for the child.
		pud = __pud(mksaveddirty_shift(pud_val(pud) & ~_PAGE_RW));
	}
	set_pud(dst_pud, __pud(pud_val(pud) & ~_PAGE_ACCESSED));
	ret = 0;
out_unlock:
	spin_unlock(src_ptl);
	spin_unlock(dst_ptl);
	return ret;
}

// Shares one anonymous huge entry with a child at fork. The preallocated table is either deposited
// in the child or freed again, whichever way the function leaves. -EAGAIN means nothing was copied
// and the source is not, or is no longer, a huge entry.
int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		  unsigned long addr, struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	spinlock_t *dst_ptl, *src_ptl;
	struct folio *folio;
	struct page *src_page;
	pgtable_t pgtable;
	pmd_t pmd;
	int ret = -ENOMEM;

	/* File huge mappings fault in again in the child. */
	if (!vma_is_anonymous(dst_vma))
		return 0;
	// Allocated before any lock is taken, because the allocation may sleep and the PMD locks are
	// spinlocks.
	pgtable = pte_alloc_one(dst_mm);
	if (unlikely(!pgtable))
		return ret;
	dst_ptl = pmd_lock(dst_mm, dst_pmd);
	src_ptl = pmd_lockptr(src_mm, src_pmd);
	spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);

	ret = -EAGAIN;
	pmd = *src_pmd;
	if (unlikely(is_pmd_migration_entry(pmd))) {
		swp_entry_t entry = pmd_to_swp_entry(pmd);

		/* Both copies come back read-only after migration, and
		 * neither is exclusive. */
		if (!is_readable_migration_entry(entry)) {
			pmd_t src = swp_entry_to_pmd(make_readable_migration_entry(swp_offset(entry)));

			if (pmd_swp_soft_dirty(pmd))
				src = pmd_swp_mksoft_dirty(src);
			if (pmd_swp_uffd_wp(pmd))
				src = pmd_swp_mkuffd_wp(src);
			set_pmd_at(src_mm, addr, src_pmd, src);
			pmd = src;
		}
		// The child is charged now, although the folio gains no mapping here: zap_huge_pmd and the
		// split treat a migration entry as counted, so the numbers must match.
		add_mm_counter(dst_mm, MM_ANONPAGES, HPAGE_PMD_NR);
		mm_inc_nr_ptes(dst_mm);
		pgtable_trans_huge_deposit(dst_mm, dst_pmd, pgtable);
		if (!userfaultfd_wp(dst_vma))
			pmd = pmd_swp_clear_uffd_wp(pmd);
		set_pmd_at(dst_mm, addr, dst_pmd, pmd);
		ret = 0;
		goto out_unlock;
	}
	if (unlikely(!pmd_trans_huge(pmd))) {
		pte_free(dst_mm, pgtable);
		goto out_unlock;
	}
	if (is_huge_zero_pmd(pmd)) {
		/* The folio exists, so this takes no memory. */
		mm_get_huge_zero_folio(dst_mm);
		// The zero folio joins after the mapping counts and MM_ANONPAGES, neither of which covers
		// it; it still needs a deposited table for a later split.
		goto out_zero_page;
	}
	src_page = pmd_page(pmd);
	folio = page_folio(src_page);
	// This reference becomes the child's mapping reference, unless the pin check below gives it
	// back.
	folio_get(folio);
	if (PageAnonExclusive(src_page) && folio_maybe_pinned_in(src_mm, folio)) {
		/* A pinned page is copied now, at the small-page level. */
		folio_put(folio);
		pte_free(dst_mm, pgtable);
		// Both locks must go first, since __split_huge_pmd takes the source PMD lock itself.
		spin_unlock(src_ptl);
		spin_unlock(dst_ptl);
		__split_huge_pmd(src_vma, src_pmd, addr, false, nullptr);
		return -EAGAIN;
	}
	// From here two address spaces map the folio, so neither may write to it in place on the
	// strength of the exclusive mark.
	ClearPageAnonExclusive(src_page);
	atomic_inc(&folio->_entire_mapcount);
	atomic_inc(&folio->_large_mapcount);
	add_mm_counter(dst_mm, MM_ANONPAGES, HPAGE_PMD_NR);
out_zero_page:
	mm_inc_nr_ptes(dst_mm);
	pgtable_trans_huge_deposit(dst_mm, dst_pmd, pgtable);
	// The parent loses write access as well; otherwise its later writes would show up in the
	// child.
	pmdp_set_wrprotect(src_mm, addr, src_pmd);
	if (!userfaultfd_wp(dst_vma))
		pmd = pmd_clear_flags(pmd, _PAGE_UFFD_WP);
	pmd = pmd_wrprotect(pmd);
	set_pmd_at(dst_mm, addr, dst_pmd, pmd_mkold(pmd));
	ret = 0;
out_unlock:
	spin_unlock(src_ptl);
	spin_unlock(dst_ptl);
	return ret;
}

// Returns 0 when the entry is not huge and nothing was done, 1 when it was handled here. The
// accounting undone depends on what the entry was, so the old value is fetched and cleared in one
// step and then judged.
int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr)
{
	struct mm_struct *mm = tlb->mm;
	struct folio *folio;
	spinlock_t *ptl;
	pmd_t orig;

	ptl = __pmd_trans_huge_lock(pmd, vma);
	if (!ptl)
		return 0;
	orig = pmdp_huge_get_and_clear(mm, addr, pmd);
	arch_check_zapped_pmd(vma, orig);
	tlb_flush_pmd_range(tlb, addr, HPAGE_PMD_SIZE);
	// Raw frame mappings were never counted and have no deposited table, so clearing the entry is
	// the whole job.
	if (vma->vm_file && (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
		spin_unlock(ptl);
		return 1;
	}
	if (is_huge_zero_pmd(orig)) {
		zap_deposited_table(mm, pmd);
		spin_unlock(ptl);
		return 1;
	}
	if (pmd_present(orig)) {
		folio = page_folio(pmd_page(orig));
		folio_remove_rmap_pmd(folio, &folio->page, vma);
		WARN_ON_ONCE(folio_mapcount(folio) < 0);
	} else if (is_pmd_migration_entry(orig)) {
		/* The migration entry holds neither a mapping nor a reference. */
		folio = pfn_swap_entry_folio(pmd_to_swp_entry(orig));
	} else {
		WARN_ON_ONCE(1);
		if (vma_is_anonymous(vma))
			zap_deposited_table(mm, pmd);
		spin_unlock(ptl);
		return 1;
	}
	if (folio_test_anon(folio)) {
		zap_deposited_table(mm, pmd);
		// With 4 KiB pages and a 2 MiB PMD this takes 512 pages off the counter, the same amount
		// that copy_huge_pmd adds.
		add_mm_counter(mm, MM_ANONPAGES, -(long)HPAGE_PMD_NR);
	} else {
		add_mm_counter(mm, mm_counter_file(folio), -(long)HPAGE_PMD_NR);
	}
	spin_unlock(ptl);
	// Only a present entry owned a folio reference. It is handed to the gather, which frees the
	// folio after the TLB flush, so no CPU can reach reused memory through a stale translation; a
	// full batch is flushed at once.
	if (pmd_present(orig) && __tlb_remove_page_size(tlb, &folio->page, false, HPAGE_PMD_SIZE))
		tlb_flush_mmu(tlb);
	return 1;
}

bool move_huge_pmd(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr, pmd_t *old_pmd,
		   pmd_t *new_pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *old_ptl, *new_ptl;
	bool force_flush = false;
	pmd_t pmd;

	// The target must be empty: an entry there would be overwritten and its folio and table lost.
	if (WARN_ON(!pmd_none(*new_pmd)))
		return false;
	old_ptl = __pmd_trans_huge_lock(old_pmd, vma);
	if (!old_ptl)
		return false;
	// Two PMDs can share one lock, for instance when they lie in the same PMD table; taking it
	// twice would deadlock.
	new_ptl = pmd_lockptr(mm, new_pmd);
	if (new_ptl != old_ptl)
		spin_lock_nested(new_ptl, SINGLE_DEPTH_NESTING);
	pmd = pmdp_huge_get_and_clear(mm, old_addr, old_pmd);
	if (pmd_present(pmd))
		force_flush = true;
	// Deposited tables are kept with the PMD table that the lock covers. Under a shared lock the
	// deposit is already in the right place; otherwise it must follow the entry, or a later split
	// at the new address would find none.
	if (new_ptl != old_ptl && vma_is_anonymous(vma)) {
		pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, old_pmd);

		pgtable_trans_huge_deposit(mm, new_pmd, pgtable);
	}
	/* A migration entry keeps both marks in its swap positions. */
	if (pmd_present(pmd)) {
		// A moved page counts as changed at its new address, so soft-dirty tracking reports it.
		pmd = pmd_set_flags(pmd, _PAGE_SOFT_DIRTY);
		if (vma->vm_userfaultfd_ctx.ctx && !userfaultfd_wp(vma))
			pmd = pmd_clear_flags(pmd, _PAGE_UFFD_WP);
	} else {
		pmd = pmd_swp_mksoft_dirty(pmd);
		if (vma->vm_userfaultfd_ctx.ctx && !userfaultfd_wp(vma))
			pmd = pmd_swp_clear_uffd_wp(pmd);
	}
	set_pmd_at(mm, new_addr, new_pmd, pmd);
	// Done before the locks drop, so nobody can take the lock, find the entry at its new address
	// and act on it while a CPU still uses the old translation.
	if (force_flush)
		flush_tlb_range(vma, old_addr, old_addr + HPAGE_PMD_SIZE);
	if (new_ptl != old_ptl)
		spin_unlock(new_ptl);
	spin_unlock(old_ptl);
	return true;
}

/*
 * The userfaultfd move of a whole huge entry: an exclusive anonymous
 * folio (or the huge zero folio) changes address within mm, its deposited
 * table with it. Entered with the source PMD lock held, which is dropped
 * before any sleep; both entries are compared again under both locks.
 */
int move_pages_huge_pmd(struct mm_struct *mm, pmd_t *dst_pmd, pmd_t *src_pmd, pmd_t dst_pmdval,
			struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, unsigned long dst_addr,
			unsigned long src_addr)
{
	// Returns 0 on success, -EAGAIN when an entry changed or was migrating, -EBUSY for a shared or
	// pinned folio, -ENOENT when the source is not huge and -EINVAL for bad arguments. The source
	// lock is released on every path.
	spinlock_t *src_ptl = pmd_lockptr(mm, src_pmd), *dst_ptl;
	pmd_t src_pmdval = pmdp_get(src_pmd), dst_entry;
	struct anon_vma *anon_vma = nullptr;
	struct folio *folio = nullptr;
	struct mmu_notifier_range range;
	struct page *page;
	int err = 0;

	lockdep_assert_held(src_ptl);
	// OR-ing the addresses checks both alignments at once: 0x200000 | 0x401000 is 0x601000, whose
	// low 21 bits are not zero, so the pair is refused.
	if (WARN_ON_ONCE(!pmd_none(dst_pmdval) || (src_addr | dst_addr) & ~HPAGE_PMD_MASK)) {
		spin_unlock(src_ptl);
		return -EINVAL;
	}
	if (!pmd_trans_huge(src_pmdval)) {
		spin_unlock(src_ptl);
		if (is_pmd_migration_entry(src_pmdval)) {
			pmd_migration_entry_wait(mm, src_pmd);
			return -EAGAIN;
		}
		return -ENOENT;
	}
	page = pmd_page(src_pmdval);
	if (!is_huge_zero_pmd(src_pmdval)) {
		/* A page another address space may still see cannot move. */
		if (!PageAnonExclusive(page)) {
			spin_unlock(src_ptl);
			return -EBUSY;
		}
		folio = page_folio(page);
		// The reference keeps the folio from being freed once the PMD lock is dropped; folio_lock
		// and the notifier below may sleep.
		folio_get(folio);
	}
	spin_unlock(src_ptl);

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, src_addr, src_addr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);

	if (folio) {
		folio_lock(folio);
		/* The root's lock keeps splits, which walk it without the folio
		 * lock, away while the folio changes its mapping. */
		anon_vma = folio_get_anon_vma(folio);
		if (!anon_vma) {
			err = -EAGAIN;
			goto out_folio;
		}
		anon_vma_lock_write(anon_vma);
	}

	dst_ptl = pmd_lockptr(mm, dst_pmd);
	double_pt_lock(src_ptl, dst_ptl);
	// Everything read before the lock was dropped is stale by now. If either entry differs, the
	// move is abandoned before anything has been modified.
	if (!pmd_same(pmdp_get(src_pmd), src_pmdval) || !pmd_same(pmdp_get(dst_pmd), dst_pmdval)) {
		err = -EAGAIN;
		goto out_locks;
	}
	if (folio) {
		if (atomic_read(&folio->_pincount) > 0 || !PageAnonExclusive(&folio->page)) {
			err = -EBUSY;
			goto out_locks;
		}
		if (WARN_ON_ONCE(!folio_test_large(folio) || &folio->page != page || !folio_test_anon(folio))) {
			err = -EBUSY;
			goto out_locks;
		}
		src_pmdval = pmdp_huge_clear_flush(src_vma, src_addr, src_pmd);
		/* A pin taken through the old entry before the flush wins. */
		if (atomic_read(&folio->_pincount) > 0) {
			// The old entry goes back exactly as it was taken, so the pinned page stays mapped
			// where its pinner expects it.
			set_pmd_at(mm, src_addr, src_pmd, src_pmdval);
			err = -EBUSY;
			goto out_locks;
		}
		folio_move_anon_rmap(folio, dst_vma);
		// Reverse mapping finds an anonymous folio by its anon_vma and index, so both must
		// describe the new place. An address 2 MiB into a region whose vm_pgoff is 0x100 gives
		// index 0x300 with 4 KiB pages.
		folio->index = linear_page_index(dst_vma, dst_addr);
		dst_entry = pmd_mkhuge(pfn_pmd(folio_pfn(folio), dst_vma->vm_page_prot));
		// The folio is exclusive to this mm, so it can be mapped writable; dirty is set because
		// its contents must not be discarded as clean.
		dst_entry = pmd_mkwrite(pmd_mkdirty(dst_entry), dst_vma);
	} else {
		pmdp_huge_clear_flush(src_vma, src_addr, src_pmd);
		dst_entry = pmd_mkhuge(pfn_pmd(page_to_pfn(page), dst_vma->vm_page_prot));
	}
	set_pmd_at(mm, dst_addr, dst_pmd, dst_entry);
	// The inner withdraw runs first, so the source's table is taken out before it is deposited for
	// the destination. Both locks are still held.
	pgtable_trans_huge_deposit(mm, dst_pmd, pgtable_trans_huge_withdraw(mm, src_pmd));
out_locks:
	double_pt_unlock(src_ptl, dst_ptl);
	if (anon_vma) {
		anon_vma_unlock_write(anon_vma);
		put_anon_vma(anon_vma);
	}
out_folio:
	if (folio)
		folio_unlock(folio);
	mmu_notifier_invalidate_range_end(&range);
	// Dropped last: the folio must outlive its own unlock and the end of the notifier range.
	if (folio)
		folio_put(folio);
	return err;
}

/* Bits whose change a cached translation could still hide. */
static bool huge_pmd_needs_flush(pmd_t oldpmd, pmd_t newpmd)
{
	const pmdval_t ignore = _PAGE_SOFT_DIRTY | _PAGE_UFFD_WP | _PAGE_SPECIAL | _PAGE_SAVED_DIRTY | _PAGE_DEVMAP;
	const pmdval_t cached = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY;
	pmdval_t o = pmd_val(oldpmd), n = pmd_val(newpmd);

	// The TLB does not cache entries that are not present, so nothing stale can exist.
	if (!(o & _PAGE_PRESENT))
		return false;
	if (pmd_pfn(oldpmd) != pmd_pfn(newpmd))
		return true;
	// Losing one of these bits needs a flush, gaining one does not. If dirty is cleared but a
	// cached translation still says dirty, the CPU can write without setting the bit again.
	if ((o & cached) & ~n)
		return true;
	// The remaining bits are compared both ways, leaving out the frame, which was checked above.
	// Removing write access, for example, leaves _PAGE_RW in the difference and asks for a flush.
	return ((o ^ n) & ~(ignore | cached) & ~(physical_mask & PMD_PAGE_MASK)) != 0;
}

// Returns 0 when the entry is not huge, 1 when it was handled with no present mapping changed, and
// HPAGE_PMD_NR when a present mapping got the new protection.
int change_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
		    pgprot_t newprot, unsigned long cp_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	bool prot_numa = cp_flags & CP_PROT_NUMA;
	bool uffd_wp = cp_flags & CP_UFFD_WP;
	bool uffd_wp_resolve = cp_flags & CP_UFFD_WP_RESOLVE;
	spinlock_t *ptl;
	pmd_t oldpmd, entry;

	ptl = __pmd_trans_huge_lock(pmd, vma);
	if (!ptl)
		return 0;
	if (unlikely(is_pmd_migration_entry(*pmd))) {
		swp_entry_t swp = pmd_to_swp_entry(*pmd);
		struct folio *folio = pfn_swap_entry_folio(swp);
		pmd_t newpmd = *pmd;

		/* The restored entry must not be writable: it comes back
		 * readable, exclusive for an anonymous folio. */
		if (is_writable_migration_entry(swp)) {
			if (folio_test_anon(folio))
				swp = make_readable_exclusive_migration_entry(swp_offset(swp));
			else
				swp = make_readable_migration_entry(swp_offset(swp));
			// Rebuilding the entry from type and offset drops the soft-dirty and write-protect
			// marks, so both are copied over from the old entry.
			newpmd = swp_entry_to_pmd(swp);
			if (pmd_swp_soft_dirty(*pmd))
				newpmd = pmd_swp_mksoft_dirty(newpmd);
			if (pmd_swp_uffd_wp(*pmd))
				newpmd = pmd_swp_mkuffd_wp(newpmd);
		}
		if (uffd_wp)
			newpmd = pmd_swp_mkuffd_wp(newpmd);
		else if (uffd_wp_resolve)
			newpmd = pmd_swp_clear_uffd_wp(newpmd);
		if (!pmd_same(newpmd, *pmd))
			set_pmd_at(mm, addr, pmd, newpmd);
		spin_unlock(ptl);
		return 1;
	}
	if (unlikely(!pmd_present(*pmd))) {
		spin_unlock(ptl);
		return 1;
	}
	// A NUMA hint on the zero folio has no use, and an entry already without access needs no
	// second invalidation and flush.
	if (prot_numa && (is_huge_zero_pmd(*pmd) || pmd_protnone(*pmd))) {
		spin_unlock(ptl);
		return 1;
	}
	// Invalidating returns the final accessed and dirty bits. A plain read followed by a store
	// could lose a bit the CPU set in between.
	oldpmd = pmdp_invalidate_ad(vma, addr, pmd);
	// The order matters: the new protection comes first, then the userfaultfd mark takes write
	// access away again, and only the finished entry is considered for an upgrade to writable.
	entry = pmd_modify(oldpmd, newprot);
	if (uffd_wp)
		entry = pmd_wrprotect(pmd_set_flags(entry, _PAGE_UFFD_WP));
	else if (uffd_wp_resolve)
		entry = pmd_clear_flags(entry, _PAGE_UFFD_WP);
	if ((cp_flags & CP_TRY_CHANGE_WRITABLE) && !pmd_write(entry) && can_change_pmd_writable(vma, addr, entry))
		entry = pmd_mkwrite(entry, vma);
	set_pmd_at(mm, addr, pmd, entry);
	if (huge_pmd_needs_flush(oldpmd, entry))
		tlb_flush_pmd_range(tlb, addr, HPAGE_PMD_SIZE);
	spin_unlock(ptl);
	return HPAGE_PMD_NR;
}

// Returns true only when the whole huge entry was made lazily freeable. False covers an entry left
// alone as well as one whose folio was sent to be split for a partial range.
bool madvise_free_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			   unsigned long next)
{
	struct mm_struct *mm = tlb->mm;
	struct folio *folio;
	spinlock_t *ptl;
	pmd_t orig_pmd;
	bool ret = false;

	ptl = pmd_trans_huge_lock(pmd, vma);
	if (!ptl)
		return false;
	orig_pmd = *pmd;
	if (is_huge_zero_pmd(orig_pmd) || !pmd_present(orig_pmd))
		goto out;
	folio = page_folio(pmd_page(orig_pmd));
	/* Likely shared with another process: leave it. */
	if (folio_likely_mapped_shared(folio))
		goto out;
	// The PMD spinlock is held, so sleeping for the folio lock is not allowed; a busy folio is
	// skipped.
	if (!folio_trylock(folio))
		goto out;
	// A range of, say, 1 MiB covers half the block, and the other half must keep its data. The
	// folio is split instead, with a reference held because the PMD lock must be dropped for that.
	if (next - addr != HPAGE_PMD_SIZE) {
		folio_get(folio);
		spin_unlock(ptl);
		split_folio(folio);
		folio_unlock(folio);
		folio_put(folio);
		return false;
	}
	if (folio_test_dirty(folio))
		folio_clear_dirty(folio);
	folio_unlock(folio);
	// unmap_huge_pmd_locked discards a folio only when both it and its entry are clean. Clearing
	// the bits and flushing makes a later write set dirty again, which then saves the folio.
	if (pmd_young(orig_pmd) || pmd_dirty(orig_pmd)) {
		pmdp_invalidate(vma, addr, pmd);
		orig_pmd = pmd_mkold(orig_pmd);
		orig_pmd = pmd_mkclean(orig_pmd);
		set_pmd_at(mm, addr, pmd, orig_pmd);
		tlb_flush_pmd_range(tlb, addr, HPAGE_PMD_SIZE);
	}
	folio_mark_lazyfree(folio);
	ret = true;
out:
	spin_unlock(ptl);
	return ret;
}

/* A boundary inside a huge entry of the region splits that entry. */
static void split_huge_pmd_if_needed(struct vm_area_struct *vma, unsigned long address)
{
	// For address 0x300000 the block is 0x200000 to 0x400000. If that block does not lie fully
	// inside the region, no huge entry of the region can cover the address.
	if (!IS_ALIGNED(address, HPAGE_PMD_SIZE) && range_in_vma(vma, ALIGN_DOWN(address, HPAGE_PMD_SIZE),
								  ALIGN(address, HPAGE_PMD_SIZE)))
		split_huge_pmd_address(vma, address, false, nullptr);
}

// Splits huge entries that the new region bounds would cut, so that no entry straddles two regions
// afterwards. With a positive adjust_next the next region's start moves up by that many bytes, and
// its new start is checked too.
void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end, long adjust_next)
{
	split_huge_pmd_if_needed(vma, start);
	split_huge_pmd_if_needed(vma, end);
	if (adjust_next > 0) {
		struct vm_area_struct *next = find_vma(vma->vm_mm, vma->vm_end);

		if (next)
			split_huge_pmd_if_needed(next, next->vm_start + (unsigned long)adjust_next);
	}
}

} // extern "C"

/* ---- splitting a huge mapping ---- */

static void __split_huge_zero_page_pmd(struct vm_area_struct *vma, unsigned long haddr, pmd_t *pmd)
{
	struct mm_struct *mm = vma->vm_mm;
	pgtable_t pgtable;
	pmd_t old_pmd, _pmd;
	pte_t *pte;

	old_pmd = pmdp_huge_clear_flush(vma, haddr, pmd);
	pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	// The table is attached to a local PMD first, so it can be filled through the usual helpers
	// while no page walk can reach it.
	pmd_populate(mm, &_pmd, pgtable);
	pte = pte_offset_map(&_pmd, haddr);
	for (unsigned long i = 0, addr = haddr; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE) {
		pte_t entry = pte_mkspecial(pfn_pte(my_zero_pfn(addr), vma->vm_page_prot));

		if (pmd_val(old_pmd) & _PAGE_UFFD_WP)
			entry = pte_mkuffd_wp(entry);
		set_pte_at(mm, addr, pte + i, entry);
	}
	pte_unmap(pte);
	// The filled entries must be visible before the PMD that leads to them, or another CPU could
	// walk into a table without its contents.
	smp_wmb();
	pmd_populate(mm, pmd, pgtable);
}

// Runs under the PMD lock. File mappings are just dropped and fault in again; anonymous ones
// become a full table, of present entries or, with freeze, of migration entries. A freeze request
// can be turned down for a pinned folio, in which case the table holds present entries.
static void __split_huge_pmd_locked(struct vm_area_struct *vma, pmd_t *pmd, unsigned long haddr, bool freeze)
{
	struct mm_struct *mm = vma->vm_mm;
	bool young, write, soft_dirty, uffd_wp = false, dirty = false, anon_exclusive, pmd_migration;
	struct folio *folio;
	struct page *page;
	pgtable_t pgtable;
	pmd_t old_pmd, _pmd;
	pte_t *pte;

	count_vm_event(THP_SPLIT_PMD);
	if (!vma_is_anonymous(vma)) {
		old_pmd = pmdp_huge_clear_flush(vma, haddr, pmd);
		if (vma->vm_file && (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)))
			return;
		if (is_pmd_migration_entry(old_pmd)) {
			folio = pfn_swap_entry_folio(pmd_to_swp_entry(old_pmd));
			add_mm_counter(mm, mm_counter_file(folio), -(long)HPAGE_PMD_NR);
			return;
		}
		if (!pmd_present(old_pmd))
			return;
		page = pmd_page(old_pmd);
		folio = page_folio(page);
		// The entry is about to vanish, so its dirty and accessed state is saved in the folio;
		// losing dirty would lose written data.
		if (!folio_test_dirty(folio) && pmd_dirty(old_pmd))
			folio_mark_dirty(folio);
		if (!folio_test_referenced(folio) && pmd_young(old_pmd))
			folio_set_referenced(folio);
		folio_remove_rmap_pmd(folio, page, vma);
		add_mm_counter(mm, mm_counter_file(folio), -(long)HPAGE_PMD_NR);
		folio_put(folio);
		return;
	}
	if (is_huge_zero_pmd(*pmd)) {
		__split_huge_zero_page_pmd(vma, haddr, pmd);
		return;
	}

	pmd_migration = is_pmd_migration_entry(*pmd);
	if (pmd_migration) {
		/* Already unmapped: the table gets one migration entry per
		 * page with the rights of the huge one, and the folio's
		 * mappings stay as migration left them. */
		swp_entry_t entry = pmd_to_swp_entry(*pmd);

		old_pmd = *pmd;
		page = pfn_to_page(swp_offset_pfn(entry));
		folio = page_folio(page);
		write = is_writable_migration_entry(entry);
		anon_exclusive = folio_test_anon(folio) && is_readable_exclusive_migration_entry(entry);
		young = is_migration_entry_young(entry);
		dirty = is_migration_entry_dirty(entry);
		soft_dirty = pmd_swp_soft_dirty(old_pmd);
		uffd_wp = pmd_swp_uffd_wp(old_pmd);
		freeze = true;
	} else {
		/* Present but not valid while the table is built: no CPU
		 * holds a huge and a small translation of one address at
		 * once. */
		old_pmd = pmdp_invalidate(vma, haddr, pmd);
		page = pmd_page(old_pmd);
		folio = page_folio(page);
		if (pmd_dirty(old_pmd)) {
			dirty = true;
			folio_set_dirty(folio);
		}
		write = pmd_write(old_pmd);
		young = pmd_young(old_pmd);
		soft_dirty = pmd_val(old_pmd) & _PAGE_SOFT_DIRTY;
		uffd_wp = pmd_val(old_pmd) & _PAGE_UFFD_WP;

		anon_exclusive = PageAnonExclusive(page);
		if (freeze && anon_exclusive) {
			// Pairs with lock-free GUP as in set_pmd_migration_entry: the invalidation must be
			// visible before the pin count is read.
			smp_mb();
			if (atomic_read(&folio->_pincount) > 0)
				freeze = false;
			else
				ClearPageAnonExclusive(page);
		}
		if (!freeze) {
			// Each small mapping needs its own reference. The huge mapping's single one is reused,
			// so 512 pages need 511 more.
			folio_ref_add(folio, (int)HPAGE_PMD_NR - 1);
			// The small mappings are added before the huge one is removed below, so the folio does
			// not look unmapped in between.
			folio_add_anon_rmap_ptes(folio, page, (int)HPAGE_PMD_NR, vma, haddr,
						 anon_exclusive ? RMAP_EXCLUSIVE : RMAP_NONE);
		}
	}

	pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pmd_populate(mm, &_pmd, pgtable);
	pte = pte_offset_map(&_pmd, haddr);
	for (unsigned long i = 0, addr = haddr; i < HPAGE_PMD_NR; i++, addr += PAGE_SIZE) {
		pte_t entry;

		if (freeze) {
			// Every page gets an entry naming its own frame but carrying the rights and state of
			// the huge one.
			swp_entry_t swp = make_migration_entry_as(page_to_pfn(page + i), write, anon_exclusive, young, dirty);

			entry = swp_entry_to_pte(swp);
			if (soft_dirty)
				entry = pte_swp_mksoft_dirty(entry);
			if (uffd_wp)
				entry = pte_swp_mkuffd_wp(entry);
		} else {
			entry = mk_pte(page + i, vma->vm_page_prot);
			if (write)
				entry = pte_mkwrite(entry, vma);
			if (!young)
				entry = pte_mkold(entry);
			if (dirty)
				entry = pte_mkdirty(entry);
			if (soft_dirty)
				entry = pte_mksoft_dirty(entry);
			if (uffd_wp)
				entry = pte_mkuffd_wp(entry);
		}
		set_pte_at(mm, addr, pte + i, entry);
	}
	pte_unmap(pte);
	if (!pmd_migration) {
		folio_remove_rmap_pmd(folio, page, vma);
		// Migration entries hold no reference, so the one the huge mapping owned is dropped.
		// Without freeze it already belongs to the small mappings.
		if (freeze)
			folio_put(folio);
	}
	smp_wmb();
	pmd_populate(mm, pmd, pgtable);
}

extern "C" {

void split_huge_pmd_locked(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd, bool freeze,
			   struct folio *folio)
{
	// Needs the PMD lock held: the type test here and the split that follows must see the same
	// entry.
	bool migration = is_pmd_migration_entry(*pmd);

	if (pmd_trans_huge(*pmd) || pmd_devmap(*pmd) || migration) {
		/* Asked about one present mapping of a folio: anything
		 * else is left alone. */
		if (folio && (migration || folio != page_folio(pmd_page(*pmd))))
			return;
		__split_huge_pmd_locked(vma, pmd, address & HPAGE_PMD_MASK, freeze);
	}
}

void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct folio *folio)
{
	struct mmu_notifier_range range;
	spinlock_t *ptl;

	// The whole block is announced, not just the address: 0x2345678 gives the range 0x2200000 to
	// 0x2400000. The start call may sleep, so it comes before the spinlock.
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma->vm_mm, address & HPAGE_PMD_MASK,
				(address & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	ptl = pmd_lock(vma->vm_mm, pmd);
	split_huge_pmd_locked(vma, range.start, pmd, freeze, folio);
	spin_unlock(ptl);
	mmu_notifier_invalidate_range_end(&range);
}

void __split_huge_pud(struct vm_area_struct *vma, pud_t *pud, unsigned long address)
{
	struct mmu_notifier_range range;

	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma->vm_mm, address & HPAGE_PUD_MASK,
				(address & HPAGE_PUD_MASK) + HPAGE_PUD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spin_lock(&vma->vm_mm->page_table_lock);
	/* The next access faults a smaller mapping in. */
	if (pud_trans_huge(*pud) || pud_devmap(*pud)) {
		count_vm_event(THP_SPLIT_PUD);
		// Only the entry is cleared; no table is built, and no folio count is touched.
		pudp_huge_clear_flush(vma, address & HPAGE_PUD_MASK, pud);
	}
	spin_unlock(&vma->vm_mm->page_table_lock);
	mmu_notifier_invalidate_range_end(&range);
}

void split_huge_pmd_address(struct vm_area_struct *vma, unsigned long address, bool freeze, struct folio *folio)
{
	pmd_t *pmd = mm_find_pmd(vma->vm_mm, address);

	if (!pmd)
		return;
	// This look is taken without the lock and merely avoids needless work; split_huge_pmd_locked
	// tests again once the lock is held.
	if (pmd_trans_huge(*pmd) || pmd_devmap(*pmd) || is_pmd_migration_entry(*pmd))
		__split_huge_pmd(vma, pmd, address, freeze, folio);
}

// Discards a lazily freed folio's huge mapping without writing it out. False means the mapping is
// still in place, either untouched or restored.
bool unmap_huge_pmd_locked(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp, struct folio *folio)
{
	struct mm_struct *mm = vma->vm_mm;
	int ref_count, map_count;
	pmd_t orig_pmd = *pmdp;

	if (!folio_test_anon(folio) || folio_test_swapbacked(folio))
		return false;
	if (folio_test_dirty(folio) || pmd_dirty(orig_pmd))
		return false;
	orig_pmd = pmdp_huge_clear_flush(vma, addr, pmdp);
	/* Against lock-free GUP, which raises the count and then reads. */
	smp_mb();
	ref_count = folio_ref_count(folio);
	map_count = folio_mapcount(folio);
	// Orders the count reads before the dirty test. A user that wrote through an extra reference
	// and then dropped it is caught by the dirty flag if not by the count.
	smp_rmb();
	// The folio should be held by its mappings plus one more reference, the caller's: one mapping
	// gives 2 == 1 + 1. A GUP user would make it 3, and the entry is put back.
	if (folio_test_dirty(folio) || pmd_dirty(orig_pmd) || ref_count != map_count + 1) {
		set_pmd_at(mm, addr, pmdp, orig_pmd);
		return false;
	}
	folio_remove_rmap_pmd(folio, &folio->page, vma);
	zap_deposited_table(mm, pmdp);
	add_mm_counter(mm, MM_ANONPAGES, -(long)HPAGE_PMD_NR);
	if (vma->vm_flags & VM_LOCKED)
		mlock_drain_local();
	// Releases the reference the removed mapping owned; the caller's own remains.
	folio_put(folio);
	return true;
}

} // extern "C"
