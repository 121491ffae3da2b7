// Removing every mapping of a folio, or replacing each by a migration
// entry, as reverse-map walks; and the per-task batch of TLB flushes that
// reclaim defers so that many unmaps cost one flush.
//
// try_to_unmap leaves in each entry what a later access needs: nothing for
// a file folio (it faults in again from the page cache) or for a clean
// lazily freed anonymous folio that is discarded, a hardware-poison entry
// for a poisoned page, a swap entry for a folio in the swap cache (an
// anonymous swap-backed folio without a slot keeps its mappings).
// try_to_migrate replaces each entry by a migration entry recording the
// frame and the entry's rights; faulting threads wait on it until
// migration restores a present entry (mm/migrate.cpp).
//
// try_to_unmap splits a huge PMD mapping first; try_to_migrate splits it
// (frozen, straight into migration entries) only when asked to, and
// otherwise replaces it by one PMD migration entry (huge_memory_migrate).
// No region is a hugetlb region here.
#include <korvu/bug.h>
#include <korvu/huge_mm.h>
#include <korvu/migrate.h>
#include <korvu/cpumask.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/writeback.h>
#include <trace/events/migrate.h>

/* ---- deferred TLB flushes ---- */

/* Whether CPUs other than this one may hold the address space's entries:
 * only then is deferring worth it. */
static bool should_defer_flush(struct mm_struct *mm, unsigned int flags)
{
	unsigned int cpu;
	bool others;

	if (!(flags & TTU_BATCH_FLUSH))
		return false;
	cpu = get_cpu();
	others = cpumask_any_but(mm_cpumask(mm), cpu) < nr_cpu_ids;
	put_cpu();
	return others;
}

/* Pending and flushed counts of mm->tlb_flush_batched. */
#define TLB_FLUSH_BATCH_FLUSHED_SHIFT 16
#define TLB_FLUSH_BATCH_PENDING_MASK ((1 << (TLB_FLUSH_BATCH_FLUSHED_SHIFT - 1)) - 1)
#define TLB_FLUSH_BATCH_PENDING_LARGE (TLB_FLUSH_BATCH_PENDING_MASK / 2)

static bool pte_accessible(struct mm_struct *mm, pte_t pte)
{
	if (pte_present(pte) && !pte_protnone(pte))
		return true;
	return pte_protnone(pte) && mm_tlb_flush_pending(mm);
}

extern "C" {

void set_tlb_ubc_flush_pending(struct mm_struct *mm, pte_t pteval, unsigned long uaddr)
{
	struct tlbflush_unmap_batch *tlb_ubc = &current->tlb_ubc;
	int batch;
	bool writable = pte_dirty(pteval);

	if (!pte_accessible(mm, pteval))
		return;

	/* The architecture's pending add: the CPUs, a new TLB generation, and
	 * the secondary MMUs told to drop everything. */
	cpumask_or(&tlb_ubc->arch.cpumask, &tlb_ubc->arch.cpumask, mm_cpumask(mm));
	atomic64_inc_return(&mm->context.tlb_gen);
	mmu_notifier_arch_invalidate_secondary_tlbs(mm, 0, -1UL);
	tlb_ubc->flush_required = true;

	/* Never let the pending count grow into the flushed half. */
	batch = atomic_read(&mm->tlb_flush_batched);
retry:
	if ((batch & TLB_FLUSH_BATCH_PENDING_MASK) > TLB_FLUSH_BATCH_PENDING_LARGE) {
		if (!atomic_try_cmpxchg(&mm->tlb_flush_batched, &batch, 1))
			goto retry;
	} else {
		atomic_inc(&mm->tlb_flush_batched);
	}

	if (writable)
		tlb_ubc->writable = true;
}

void try_to_unmap_flush(void)
{
	struct tlbflush_unmap_batch *tlb_ubc = &current->tlb_ubc;

	if (!tlb_ubc->flush_required)
		return;
	arch_tlbbatch_flush(&tlb_ubc->arch);
	tlb_ubc->flush_required = false;
	tlb_ubc->writable = false;
}

/* Before a folio is written out, no CPU may still write through a stale
 * entry. */
void try_to_unmap_flush_dirty(void)
{
	struct tlbflush_unmap_batch *tlb_ubc = &current->tlb_ubc;

	if (tlb_ubc->writable)
		try_to_unmap_flush();
}

void flush_tlb_batched_pending(struct mm_struct *mm)
{
	int batch = atomic_read(&mm->tlb_flush_batched);
	int pending = batch & TLB_FLUSH_BATCH_PENDING_MASK;
	int flushed = batch >> TLB_FLUSH_BATCH_FLUSHED_SHIFT;

	if (pending != flushed) {
		flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, true);
		/* A deferral that came in meanwhile keeps its count. */
		atomic_cmpxchg(&mm->tlb_flush_batched, batch, pending | (pending << TLB_FLUSH_BATCH_FLUSHED_SHIFT));
	}
}

} // extern "C"

/* Clears an entry, deferring its flush when worth it. */
static pte_t clear_pte(struct vm_area_struct *vma, unsigned long address, pte_t *pte, unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	pte_t pteval;

	if (should_defer_flush(mm, flags)) {
		pteval = ptep_get_and_clear(mm, address, pte);
		set_tlb_ubc_flush_pending(mm, pteval, address);
	} else {
		pteval = ptep_clear_flush(vma, address, pte);
	}
	return pteval;
}

/* Clears the entry the walk stands on: the page it mapped, whether that
 * was exclusive to this mapping, and the old entry, whose dirty bit went to
 * the folio. */
static pte_t clear_mapped_pte(struct folio *folio, struct page_vma_mapped_walk *pvmw, unsigned int flags,
			      struct page **subpage, bool *anon_exclusive)
{
	pte_t pteval;

	*subpage = folio_page(folio, pte_pfn(ptep_get(pvmw->pte)) - folio_pfn(folio));
	*anon_exclusive = folio_test_anon(folio) && PageAnonExclusive(*subpage);
	pteval = clear_pte(pvmw->vma, pvmw->address, pvmw->pte, flags);
	if (pte_dirty(pteval))
		folio_mark_dirty(folio);
	update_hiwater_rss(pvmw->vma->vm_mm);
	return pteval;
}

/* The walk of one mapping of the folio begins: synchronous when asked,
 * with the secondary page tables told of the range about to change. */
static void unmap_walk_start(struct page_vma_mapped_walk *pvmw, struct mmu_notifier_range *range, unsigned int flags)
{
	if (flags & TTU_SYNC)
		pvmw->flags = PVMW_SYNC;
	mmu_notifier_range_init(range, MMU_NOTIFY_CLEAR, 0, pvmw->vma->vm_mm, pvmw->address, vma_address_end(pvmw));
	mmu_notifier_invalidate_range_start(range);
}

/* A page that may be pinned for DMA cannot be made shared. */
static bool folio_maybe_dma_pinned_now(struct folio *folio)
{
	if (folio_test_large(folio))
		return atomic_read(&folio->_pincount) > 0;
	return (unsigned int)folio_ref_count(folio) >= GUP_PIN_COUNTING_BIAS;
}

/* The exclusive-to-shared step shared with fast GUP: entry cleared, full
 * barrier, pin check, mark cleared. False when a pin may exist. */
static bool folio_try_share_anon_rmap_pte(struct folio *folio, struct page *page)
{
	smp_mb();
	if (unlikely(folio_maybe_dma_pinned_now(folio)))
		return false;
	ClearPageAnonExclusive(page);
	return true;
}

extern "C" {

bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct mm_struct *mm = vma->vm_mm;
	DEFINE_FOLIO_VMA_WALK(pvmw, folio, vma, address, 0);
	unsigned int flags = (unsigned int)(unsigned long)arg;
	struct mmu_notifier_range range;
	bool ret = true;

	if (flags & TTU_SPLIT_HUGE_PMD)
		split_huge_pmd_address(vma, address, false, folio);
	unmap_walk_start(&pvmw, &range, flags);

	while (page_vma_mapped_walk(&pvmw)) {
		struct page *subpage;
		pte_t pteval;
		bool anon_exclusive;

		/* Locked in memory: the folio stays, mlocked if small. */
		if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
			if (!folio_test_large(folio) && !(vma->vm_flags & VM_SPECIAL))
				mlock_folio(folio);
			goto walk_abort;
		}

		/* Split above: a PMD mapping here raced with a new fault. */
		if (!pvmw.pte) {
			WARN_ON_ONCE(1);
			goto walk_abort;
		}

		address = pvmw.address;
		pteval = clear_mapped_pte(folio, &pvmw, flags, &subpage, &anon_exclusive);

		if (PageHWPoison(subpage) && (flags & TTU_HWPOISON)) {
			pteval = swp_entry_to_pte(make_hwpoison_entry(page_to_pfn(subpage)));
			dec_mm_counter(mm, mm_counter(folio));
			set_pte_at(mm, address, pvmw.pte, pteval);
		} else if (folio_test_anon(folio)) {
			swp_entry_t entry = folio->swap;

			entry.val += (unsigned long)(subpage - &folio->page);
			if (unlikely(folio_test_swapbacked(folio) != folio_test_swapcache(folio))) {
				WARN_ON_ONCE(1);
				set_pte_at(mm, address, pvmw.pte, pteval);
				goto walk_abort;
			}

			if (!folio_test_swapbacked(folio)) {
				/* Lazily freed: discarded unless re-referenced or
				 * redirtied; ordered against GUP by the barrier. */
				int ref_count, map_count;

				smp_mb();
				ref_count = folio_ref_count(folio);
				map_count = folio_mapcount(folio);
				smp_rmb();
				if (ref_count == 1 + map_count &&
				    (!folio_test_dirty(folio) || (vma->vm_flags & VM_DROPPABLE))) {
					dec_mm_counter(mm, MM_ANONPAGES);
					goto discard;
				}
				set_pte_at(mm, address, pvmw.pte, pteval);
				if (!(vma->vm_flags & VM_DROPPABLE))
					folio_set_swapbacked(folio);
				goto walk_abort;
			}

			if (swap_duplicate(entry) < 0) {
				set_pte_at(mm, address, pvmw.pte, pteval);
				goto walk_abort;
			}
			/* swapoff finds the entry through the list. */
			mmlist_add(mm, &init_mm);
			if (anon_exclusive && !folio_try_share_anon_rmap_pte(folio, subpage)) {
				swap_free_nr(entry, 1);
				set_pte_at(mm, address, pvmw.pte, pteval);
				goto walk_abort;
			}
			dec_mm_counter(mm, MM_ANONPAGES);
			inc_mm_counter(mm, MM_SWAPENTS);
			pte_t swp_pte = swp_entry_to_pte(entry);

			if (anon_exclusive)
				swp_pte = pte_swp_mkexclusive(swp_pte);
			if (pte_soft_dirty(pteval))
				swp_pte = pte_swp_mksoft_dirty(swp_pte);
			if (pte_uffd_wp(pteval))
				swp_pte = pte_swp_mkuffd_wp(swp_pte);
			set_pte_at(mm, address, pvmw.pte, swp_pte);
		} else {
			/* A file folio faults in again from the cache. */
			dec_mm_counter(mm, mm_counter(folio));
		}
discard:
		folio_remove_rmap_pte(folio, subpage, vma);
		if (vma->vm_flags & VM_LOCKED)
			mlock_drain_local();
		folio_put(folio);
		continue;
walk_abort:
		ret = false;
		page_vma_mapped_walk_done(&pvmw);
		break;
	}

	mmu_notifier_invalidate_range_end(&range);
	return ret;
}

void try_to_unmap(struct folio *folio, unsigned int flags)
{
	struct rmap_walk_control rwc = {
		.arg = (void *)(unsigned long)flags,
		.try_lock = false,
		.contended = false,
		.rmap_one = try_to_unmap_one,
		.done = folio_not_mapped,
		.anon_lock = folio_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};

	if (flags & TTU_RMAP_LOCKED)
		rmap_walk_locked(folio, &rwc);
	else
		rmap_walk(folio, &rwc);
}

bool try_to_migrate_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct mm_struct *mm = vma->vm_mm;
	DEFINE_FOLIO_VMA_WALK(pvmw, folio, vma, address, 0);
	unsigned int flags = (unsigned int)(unsigned long)arg;
	struct mmu_notifier_range range;
	bool ret = true;

	/* Without the split flag a huge mapping gets one PMD migration
	 * entry below; with it, each of its PTEs gets one. */
	if (flags & TTU_SPLIT_HUGE_PMD)
		split_huge_pmd_address(vma, address, true, folio);
	unmap_walk_start(&pvmw, &range, flags);

	while (page_vma_mapped_walk(&pvmw)) {
		struct page *subpage;
		pte_t pteval, swp_pte;
		swp_entry_t entry;
		bool anon_exclusive;

		if (!pvmw.pte) {
			subpage = folio_page(folio, pmd_pfn(*pvmw.pmd) - folio_pfn(folio));
			VM_BUG_ON_FOLIO(folio_test_hugetlb(folio) || !folio_test_pmd_mappable(folio), folio);
			if (set_pmd_migration_entry(&pvmw, subpage)) {
				ret = false;
				page_vma_mapped_walk_done(&pvmw);
				break;
			}
			continue;
		}

		address = pvmw.address;
		pteval = clear_mapped_pte(folio, &pvmw, flags, &subpage, &anon_exclusive);

		if (PageHWPoison(subpage)) {
			pteval = swp_entry_to_pte(make_hwpoison_entry(page_to_pfn(subpage)));
			dec_mm_counter(mm, mm_counter(folio));
			set_pte_at(mm, address, pvmw.pte, pteval);
		} else {
			if (anon_exclusive && !folio_try_share_anon_rmap_pte(folio, subpage)) {
				set_pte_at(mm, address, pvmw.pte, pteval);
				ret = false;
				page_vma_mapped_walk_done(&pvmw);
				break;
			}
			entry = make_migration_entry_as(page_to_pfn(subpage), pte_write(pteval), anon_exclusive,
							pte_young(pteval), pte_dirty(pteval));
			swp_pte = swp_entry_to_pte(entry);
			if (pte_soft_dirty(pteval))
				swp_pte = pte_swp_mksoft_dirty(swp_pte);
			if (pte_uffd_wp(pteval))
				swp_pte = pte_swp_mkuffd_wp(swp_pte);
			set_pte_at(mm, address, pvmw.pte, swp_pte);
			trace_set_migration_pte(address, pte_val(swp_pte), (int)folio_order(folio));
		}

		folio_remove_rmap_pte(folio, subpage, vma);
		if (vma->vm_flags & VM_LOCKED)
			mlock_drain_local();
		folio_put(folio);
	}

	mmu_notifier_invalidate_range_end(&range);
	return ret;
}

/* A stack region that exec is still relocating carries both read hints. */
bool invalid_migration_vma(struct vm_area_struct *vma, void *arg)
{
	return (vma->vm_flags & VM_STACK_INCOMPLETE_SETUP) == VM_STACK_INCOMPLETE_SETUP &&
	       (vma->vm_flags & VM_GROWSDOWN);
}

void try_to_migrate(struct folio *folio, unsigned int flags)
{
	struct rmap_walk_control rwc = {
		.arg = (void *)(unsigned long)flags,
		.try_lock = false,
		.contended = false,
		.rmap_one = try_to_migrate_one,
		.done = folio_not_mapped,
		.anon_lock = folio_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};

	if (WARN_ON_ONCE(flags & ~(TTU_RMAP_LOCKED | TTU_SPLIT_HUGE_PMD | TTU_SYNC | TTU_BATCH_FLUSH)))
		return;
	/* Until device memory: no folio is in the device zone. */
	if (folio_is_zone_device(folio))
		return;
	if (folio_test_anon(folio) && !folio_test_ksm(folio))
		rwc.invalid_vma = invalid_migration_vma;

	if (flags & TTU_RMAP_LOCKED)
		rmap_walk_locked(folio, &rwc);
	else
		rmap_walk(folio, &rwc);
}

} // extern "C"
