// Page-table operations every page-table user shares: mapping a PTE table
// while the PMD above it may change, freeing a PTE table after a
// grace period, reporting and clearing corrupt upper entries, the spare
// PTE tables kept with huge PMDs, and clear-then-flush of one entry.
//
// A mapped PTE table is reached through the direct mapping inside an RCU
// read section, which keeps the table page from being freed while it is
// looked at; tables that lock-free readers may still see are freed only
// through pte_free_defer.
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>
#include <korvu/poison.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/swapops.h>
#include <korvu/vmstat.h>

extern "C" {

/* The messages keep the file name and line of each check that readers of
 * kernel logs look for. */
#define REPORT_BAD(kind, line, ptr, val) \
	pr_err("%s:%d: bad " kind " %p(%016lx)\n", "mm/pgtable-generic.c", line, (void *)(ptr), (unsigned long)(val))

void pgd_clear_bad(pgd_t *pgd)
{
	REPORT_BAD("pgd", 27, pgd, pgd_val(*pgd));
	pgd_clear(pgd);
}

void p4d_clear_bad(p4d_t *p4d)
{
	REPORT_BAD("p4d", 34, p4d, p4d_val(*p4d));
	p4d_clear(p4d);
}

void pud_clear_bad(pud_t *pud)
{
	REPORT_BAD("pud", 42, pud, pud_val(*pud));
	pud_clear(pud);
}

void pmd_clear_bad(pmd_t *pmd)
{
	REPORT_BAD("pmd", 54, pmd, pmd_val(*pmd));
	pmd_clear(pmd);
}

#undef REPORT_BAD

pte_t *__pte_offset_map(pmd_t *pmd, unsigned long addr, pmd_t *pmdvalp)
{
	pmd_t pmdval;

	rcu_read_lock();
	pmdval = pmdp_get_lockless(pmd);
	if (pmdvalp)
		*pmdvalp = pmdval;
	if (pmd_none(pmdval) || is_pmd_migration_entry(pmdval))
		goto nomap;
	if (pmd_trans_huge(pmdval) || pmd_devmap(pmdval))
		goto nomap;
	if (unlikely(pmd_bad(pmdval))) {
		pmd_clear_bad(pmd);
		goto nomap;
	}
	return (pte_t *)pmd_page_vaddr(pmdval) + pte_index(addr);
nomap:
	rcu_read_unlock();
	return nullptr;
}

pte_t *pte_offset_map_nolock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
	pmd_t pmdval;
	pte_t *pte = __pte_offset_map(pmd, addr, &pmdval);

	if (likely(pte))
		*ptlp = ptlock_ptr(page_ptdesc(pmd_page(pmdval)));
	return pte;
}

/* Locks the table the PMD named when it was mapped, then checks the PMD
 * still names it: otherwise another thread replaced the table and the
 * lookup goes round again. */
pte_t *__pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
	spinlock_t *ptl;
	pmd_t pmdval;
	pte_t *pte;

	for (;;) {
		pte = __pte_offset_map(pmd, addr, &pmdval);
		if (unlikely(!pte))
			return pte;
		ptl = ptlock_ptr(page_ptdesc(pmd_page(pmdval)));
		spin_lock(ptl);
		if (likely(pmd_same(pmdval, pmdp_get_lockless(pmd)))) {
			*ptlp = ptl;
			return pte;
		}
		pte_unmap_unlock(pte, ptl);
	}
}

void pte_free_now(struct rcu_head *head)
{
	struct ptdesc *ptdesc = container_of(head, struct ptdesc, pt_rcu_head);
	struct page *page = ptdesc_page(ptdesc);
	unsigned long flags;

	local_irq_save(flags);
	pagetable_dtor(ptdesc);
	local_irq_restore(flags);
	__free_pages(page, compound_order(page));
}

void pte_free_defer(struct mm_struct *mm, pgtable_t pgtable)
{
	call_rcu(&page_ptdesc(pgtable)->pt_rcu_head, pte_free_now);
}

/* ---- spare tables of huge PMDs; caller holds the PMD lock ---- */

void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, pgtable_t pgtable)
{
	struct ptdesc *pmd_pt = pmd_ptdesc(pmdp);

	assert_spin_locked(pmd_lockptr(mm, pmdp));
	if (!pmd_pt->pmd_huge_pte)
		INIT_LIST_HEAD(&pgtable->lru);
	else
		list_add(&pgtable->lru, &pmd_pt->pmd_huge_pte->lru);
	pmd_pt->pmd_huge_pte = pgtable;
}

pgtable_t pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp)
{
	struct ptdesc *pmd_pt = pmd_ptdesc(pmdp);
	pgtable_t pgtable;

	assert_spin_locked(pmd_lockptr(mm, pmdp));
	pgtable = pmd_pt->pmd_huge_pte;
	if (list_empty(&pgtable->lru)) {
		pmd_pt->pmd_huge_pte = nullptr;
	} else {
		pmd_pt->pmd_huge_pte = list_first_entry(&pgtable->lru, struct page, lru);
		list_del(&pgtable->lru);
	}
	return pgtable;
}

/* ---- clear, then flush ---- */

static unsigned int huge_stride(struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_HUGETLB) ? PMD_SHIFT : PAGE_SHIFT;
}

pmd_t pmdp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	pmd_t pmd = pmdp_huge_get_and_clear(vma->vm_mm, address, pmdp);

	flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, huge_stride(vma), true);
	return pmd;
}

pmd_t pmdp_collapse_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	return pmdp_huge_clear_flush(vma, address, pmdp);
}

pud_t pudp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pud_t *pudp)
{
	pud_t pud = pudp_huge_get_and_clear(vma->vm_mm, address, pudp);

	flush_tlb_mm_range(vma->vm_mm, address, address + PUD_SIZE, huge_stride(vma), true);
	return pud;
}

/* The entry never passes through empty: lock-free readers see the old
 * mapping or a non-present huge entry. */
pmd_t pmdp_invalidate(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	pmd_t old = pmdp_establish(vma, address, pmdp, pmd_mkinvalid(pmdp_get(pmdp)));

	flush_tlb_mm_range(vma->vm_mm, address, address + PMD_SIZE, huge_stride(vma), true);
	return old;
}

/* A flush only when the old entry could be in a TLB: present, or
 * protnone while a batched flush is pending. */
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	struct mm_struct *mm = vma->vm_mm;
	pte_t pte = ptep_get_and_clear(mm, address, ptep);
	bool accessible = (pte_val(pte) & _PAGE_PRESENT) || (pte_protnone(pte) && mm_tlb_flush_pending(mm));

	if (accessible)
		flush_tlb_mm_range(mm, address, address + PAGE_SIZE, PAGE_SHIFT, false);
	return pte;
}

} // extern "C"
