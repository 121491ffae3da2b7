/* Page tables as the architecture-neutral memory code uses them: the
 * split locks of PTE and PMD tables, mapping a PTE table safely while the
 * PMD above it may change, allocation of missing levels, range steps, and
 * the clear-and-flush operations. */
#pragma once

#include <arch/pgtable.h>
#include <korvu/mm.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>

/* The bounds of user page tables: 0 as a floor is the lowest user address,
 * 0 as a ceiling the top of the tables. */
#define FIRST_USER_ADDRESS 0UL
#define USER_PGTABLES_CEILING 0UL

/* A present entry for a page. */
static inline pte_t mk_pte(struct page *page, pgprot_t prot) { return pfn_pte(page_to_pfn(page), prot); }

/* The end of the stretch of one entry at each level, or end. Comparing
 * boundary - 1 with end - 1 makes a boundary that wraps to 0 count as past
 * the end. */
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;

	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long p4d_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + P4D_SIZE) & P4D_MASK;

	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PUD_SIZE) & PUD_MASK;

	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;

	return boundary - 1 < end - 1 ? boundary : end;
}

static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long addr) { return pgd_offset_pgd(mm->pgd, addr); }

/* ---- table pages ---- */

static inline struct page *pmd_page(pmd_t pmd) { return pfn_to_page(pmd_pfn(pmd)); }
static inline struct page *pud_page(pud_t pud) { return pfn_to_page(pud_pfn(pud)); }
static inline struct page *pte_page(pte_t pte) { return pfn_to_page(pte_pfn(pte)); }
static inline struct ptdesc *virt_to_ptdesc(const void *x) { return page_ptdesc(virt_to_page(x)); }
static inline struct ptdesc *pmd_ptdesc(pmd_t *pmd) { return virt_to_ptdesc((void *)((unsigned long)pmd & PAGE_MASK)); }

/* The split locks: a PTE table's lock and a PMD table's lock live in the
 * table page's record. */
static inline spinlock_t *ptlock_ptr(struct ptdesc *ptdesc) { return &ptdesc->ptl; }
static inline void ptlock_init(struct ptdesc *ptdesc) { spin_lock_init(&ptdesc->ptl); }
static inline spinlock_t *pte_lockptr(struct mm_struct *mm, pmd_t *pmd)
{
	return ptlock_ptr(page_ptdesc(pmd_page(pmdp_get(pmd))));
}
static inline spinlock_t *ptep_lockptr(struct mm_struct *mm, pte_t *pte)
{
	return ptlock_ptr(virt_to_ptdesc((void *)((unsigned long)pte & PAGE_MASK)));
}
static inline spinlock_t *pmd_lockptr(struct mm_struct *mm, pmd_t *pmd) { return ptlock_ptr(pmd_ptdesc(pmd)); }
static inline spinlock_t *pmd_lock(struct mm_struct *mm, pmd_t *pmd)
{
	spinlock_t *ptl = pmd_lockptr(mm, pmd);

	spin_lock(ptl);
	return ptl;
}
static inline spinlock_t *pud_lockptr(struct mm_struct *mm, pud_t *pud) { return &mm->page_table_lock; }
static inline spinlock_t *pud_lock(struct mm_struct *mm, pud_t *pud)
{
	spinlock_t *ptl = pud_lockptr(mm, pud);

	spin_lock(ptl);
	return ptl;
}

/* ---- mapping PTE tables ---- */

extern "C" {
pte_t *__pte_offset_map(pmd_t *pmd, unsigned long addr, pmd_t *pmdvalp);
pte_t *__pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp);
pte_t *pte_offset_map_nolock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp);
void pte_free_defer(struct mm_struct *mm, pgtable_t pgtable);
void pte_free_now(struct rcu_head *head);
void pgd_clear_bad(pgd_t *pgd);
void p4d_clear_bad(p4d_t *p4d);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, pgtable_t pgtable);
pgtable_t pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp);
pmd_t pmdp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_collapse_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pud_t pudp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pud_t *pudp);
pmd_t pmdp_invalidate(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
}

/* The mapped PTE for addr, inside an RCU section, or NULL. */
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long addr) { return __pte_offset_map(pmd, addr, nullptr); }
static inline pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
	return __pte_offset_map_lock(mm, pmd, addr, ptlp);
}
static inline void pte_unmap(pte_t *pte) { rcu_read_unlock(); }
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	spin_unlock(ptl);
	pte_unmap(pte);
}

/* Empty entries are holes; a bad one is reported, cleared and counts as
 * a hole too. */
static inline bool pgd_none_or_clear_bad(pgd_t *pgd)
{
	if (pgd_none(*pgd))
		return true;
	if (unlikely(pgd_bad(*pgd))) {
		pgd_clear_bad(pgd);
		return true;
	}
	return false;
}
static inline bool p4d_none_or_clear_bad(p4d_t *p4d)
{
	if (p4d_none(*p4d))
		return true;
	if (unlikely(p4d_bad(*p4d))) {
		p4d_clear_bad(p4d);
		return true;
	}
	return false;
}
static inline bool pud_none_or_clear_bad(pud_t *pud)
{
	if (pud_none(*pud))
		return true;
	if (unlikely(pud_bad(*pud))) {
		pud_clear_bad(pud);
		return true;
	}
	return false;
}
static inline bool pmd_none_or_clear_bad(pmd_t *pmd)
{
	if (pmd_none(*pmd))
		return true;
	if (unlikely(pmd_bad(*pmd))) {
		pmd_clear_bad(pmd);
		return true;
	}
	return false;
}

/* ---- allocation on demand ---- */

extern "C" {
int __pte_alloc(struct mm_struct *mm, pmd_t *pmd);
int __pte_alloc_kernel(pmd_t *pmd);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address);
int __p4d_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
void pmd_install(struct mm_struct *mm, pmd_t *pmd, pgtable_t *pte);
pmd_t *walk_to_pmd(struct mm_struct *mm, unsigned long addr);
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
void vma_pgtable_walk_begin(struct vm_area_struct *vma);
void vma_pgtable_walk_end(struct vm_area_struct *vma);

/* The table constructors and destructors and the table frees. */
void pte_free(struct mm_struct *mm, pgtable_t pte_page);
pmd_t *pmd_alloc_one(struct mm_struct *mm, unsigned long addr);
void pmd_free(struct mm_struct *mm, pmd_t *pmd);
pud_t *pud_alloc_one(struct mm_struct *mm, unsigned long addr);
void pud_free(struct mm_struct *mm, pud_t *pud);
p4d_t *p4d_alloc_one(struct mm_struct *mm, unsigned long addr);
void p4d_free(struct mm_struct *mm, p4d_t *p4d);
bool pagetable_pte_ctor(struct ptdesc *ptdesc);
void pagetable_pte_dtor(struct ptdesc *ptdesc);
bool pagetable_pmd_ctor(struct ptdesc *ptdesc);
void pagetable_pmd_dtor(struct ptdesc *ptdesc);
void pagetable_dtor(struct ptdesc *ptdesc);
}

static inline p4d_t *p4d_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	return (unlikely(pgd_none(*pgd)) && __p4d_alloc(mm, pgd, address)) ? nullptr : p4d_offset(pgd, address);
}
static inline pud_t *pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	return (unlikely(p4d_none(*p4d)) && __pud_alloc(mm, p4d, address)) ? nullptr : pud_offset(p4d, address);
}
static inline pmd_t *pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return (unlikely(pud_none(*pud)) && __pmd_alloc(mm, pud, address)) ? nullptr : pmd_offset(pud, address);
}
/* 0 when the PMD has (now) a table below it, else -ENOMEM. */
static inline int pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	return unlikely(pmd_none(*pmd)) && __pte_alloc(mm, pmd);
}
static inline pte_t *pte_alloc_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
{
	return pte_alloc(mm, pmd) ? nullptr : pte_offset_map_lock(mm, pmd, addr, ptlp);
}
static inline pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long addr)
{
	return (unlikely(pmd_none(*pmd)) && __pte_alloc_kernel(pmd)) ? nullptr : pte_offset_kernel(pmd, addr);
}
static inline pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	return __get_locked_pte(mm, addr, ptl);
}

static inline void mm_inc_nr_ptes(struct mm_struct *mm) { atomic_long_add(PTRS_PER_PTE * sizeof(pte_t), &mm->pgtables_bytes); }
static inline void mm_dec_nr_ptes(struct mm_struct *mm) { atomic_long_sub(PTRS_PER_PTE * sizeof(pte_t), &mm->pgtables_bytes); }
static inline void mm_inc_nr_pmds(struct mm_struct *mm) { atomic_long_add(PTRS_PER_PMD * sizeof(pmd_t), &mm->pgtables_bytes); }
static inline void mm_dec_nr_pmds(struct mm_struct *mm) { atomic_long_sub(PTRS_PER_PMD * sizeof(pmd_t), &mm->pgtables_bytes); }
static inline void mm_inc_nr_puds(struct mm_struct *mm) { atomic_long_add(PTRS_PER_PUD * sizeof(pud_t), &mm->pgtables_bytes); }
static inline void mm_dec_nr_puds(struct mm_struct *mm) { atomic_long_sub(PTRS_PER_PUD * sizeof(pud_t), &mm->pgtables_bytes); }
static inline unsigned long mm_pgtables_bytes(const struct mm_struct *mm)
{
	return (unsigned long)atomic_long_read(&mm->pgtables_bytes);
}

/* Pending batched flushes on the address space (gathers in progress). */
static inline void inc_tlb_flush_pending(struct mm_struct *mm) { atomic_inc(&mm->tlb_flush_pending); }
static inline void dec_tlb_flush_pending(struct mm_struct *mm) { atomic_dec(&mm->tlb_flush_pending); }
static inline bool mm_tlb_flush_pending(struct mm_struct *mm) { return atomic_read(&mm->tlb_flush_pending); }
static inline bool mm_tlb_flush_nested(struct mm_struct *mm) { return atomic_read(&mm->tlb_flush_pending) > 1; }
