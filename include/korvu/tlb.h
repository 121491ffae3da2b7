/* The gather of one zap: pages and page tables removed from an address
 * space are freed only after one TLB flush covering all of them (and,
 * for tables, after lock-free walkers can no longer see them). */
#pragma once

#include <arch/tlbflush.h>
#include <korvu/mm.h>
#include <korvu/pgtable.h>

/* A gathered page: bit 0 delays its reverse-map removal until after the
 * flush, bit 1 says a page count follows in the next entry (shifted left
 * by 2). */
#define ENCODED_PAGE_BIT_DELAY_RMAP 1UL
#define ENCODED_PAGE_BIT_NR_PAGES_NEXT 2UL
#define ENCODED_PAGE_BITS 3UL

struct encoded_page;

static inline struct encoded_page *encode_page(struct page *page, unsigned long flags)
{
	return (struct encoded_page *)(flags | (unsigned long)page);
}
static inline unsigned long encoded_page_flags(struct encoded_page *page)
{
	return (unsigned long)page & ENCODED_PAGE_BITS;
}
static inline struct page *encoded_page_ptr(struct encoded_page *page)
{
	return (struct page *)((unsigned long)page & ~ENCODED_PAGE_BITS);
}
static inline struct encoded_page *encode_nr_pages(unsigned long nr) { return (struct encoded_page *)(nr << 2); }
static inline unsigned long encoded_nr_pages(struct encoded_page *page) { return (unsigned long)page >> 2; }

struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct encoded_page *encoded_pages[0];
};

#define MMU_GATHER_BUNDLE 8
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT 19
static_assert(MAX_GATHER_BATCH == 510);

struct mmu_table_batch {
	struct rcu_head rcu;
	unsigned int nr;
	void *tables[0];
};

#define MAX_TABLE_BATCH ((PAGE_SIZE - sizeof(struct mmu_table_batch)) / sizeof(void *))
static_assert(MAX_TABLE_BATCH == 509);

struct mmu_gather {
	struct mm_struct *mm;
	struct mmu_table_batch *batch;
	unsigned long start;
	unsigned long end;
	/* Tearing the whole address space down: one flush at the end. */
	unsigned int fullmm : 1;
	unsigned int need_flush_all : 1;
	/* Tables were freed: the flush drops paging-structure caches too. */
	unsigned int freed_tables : 1;
	unsigned int delayed_rmap : 1;
	unsigned int cleared_ptes : 1;
	unsigned int cleared_pmds : 1;
	unsigned int cleared_puds : 1;
	unsigned int cleared_p4ds : 1;
	unsigned int vma_exec : 1;
	unsigned int vma_huge : 1;
	unsigned int vma_pfn : 1;
	unsigned int unshared_tables : 1;
	unsigned int fully_unshared_tables : 1;
	unsigned int batch_count;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct encoded_page *__pages[MMU_GATHER_BUNDLE];
};

extern "C" {
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_vma(struct mmu_gather *tlb, struct vm_area_struct *vma);
void tlb_finish_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
bool __tlb_remove_folio_pages(struct mmu_gather *tlb, struct page *page, unsigned int nr_pages,
			      bool delay_rmap);
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, bool delay_rmap, int page_size);
void tlb_flush_rmaps(struct mmu_gather *tlb, struct vm_area_struct *vma);
void tlb_remove_table(struct mmu_gather *tlb, void *table);
void tlb_remove_table_sync_one(void);
void native_tlb_remove_table(struct mmu_gather *tlb, void *table);
}

/* The range to flush grows with every cleared entry. */
static inline void __tlb_adjust_range(struct mmu_gather *tlb, unsigned long address, unsigned int range_size)
{
	if (address < tlb->start)
		tlb->start = address;
	if (address + range_size > tlb->end)
		tlb->end = address + range_size;
}

static inline void __tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = task_size_max();
		tlb->end = 0;
	}
	tlb->freed_tables = 0;
	tlb->cleared_ptes = 0;
	tlb->cleared_pmds = 0;
	tlb->cleared_puds = 0;
	tlb->cleared_p4ds = 0;
	tlb->unshared_tables = 0;
}

/* The stride of the flush: the smallest level that had entries cleared. */
static inline unsigned int tlb_get_unmap_shift(struct mmu_gather *tlb)
{
	if (tlb->cleared_ptes)
		return PAGE_SHIFT;
	if (tlb->cleared_pmds)
		return PMD_SHIFT;
	if (tlb->cleared_puds)
		return PUD_SHIFT;
	if (tlb->cleared_p4ds)
		return P4D_SHIFT;
	return PAGE_SHIFT;
}
static inline unsigned long tlb_get_unmap_size(struct mmu_gather *tlb) { return 1UL << tlb_get_unmap_shift(tlb); }

static inline void tlb_update_vma_flags(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	tlb->vma_huge = !!(vma->vm_flags & VM_HUGETLB);
	tlb->vma_exec = !!(vma->vm_flags & VM_EXEC);
	tlb->vma_pfn = !!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
}

/* Per region: the region's properties at start, what was gathered
 * flushed at the end (not at exit, which flushes once). */
static inline void tlb_start_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	if (tlb->fullmm)
		return;
	tlb_update_vma_flags(tlb, vma);
}
static inline void tlb_end_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	if (tlb->fullmm)
		return;
	tlb_flush_mmu_tlbonly(tlb);
}

static inline void tlb_flush_pte_range(struct mmu_gather *tlb, unsigned long address, unsigned long size)
{
	__tlb_adjust_range(tlb, address, size);
	tlb->cleared_ptes = 1;
}
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, pte_t *ptep, unsigned long address)
{
	tlb_flush_pte_range(tlb, address, PAGE_SIZE);
}
static inline void tlb_remove_tlb_entries(struct mmu_gather *tlb, pte_t *ptep, unsigned int nr,
					  unsigned long address)
{
	tlb_flush_pte_range(tlb, address, PAGE_SIZE * nr);
}
static inline void tlb_flush_pmd_range(struct mmu_gather *tlb, unsigned long address, unsigned long size)
{
	__tlb_adjust_range(tlb, address, size);
	tlb->cleared_pmds = 1;
}

static inline bool __tlb_remove_page(struct mmu_gather *tlb, struct page *page, bool delay_rmap)
{
	return __tlb_remove_page_size(tlb, page, delay_rmap, PAGE_SIZE);
}
static inline void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	if (__tlb_remove_page(tlb, page, false))
		tlb_flush_mmu(tlb);
}

/* Retiring tables: the range must cover the table's span so the flush
 * drops cached paging structures of it. */
static inline void pte_free_tlb(struct mmu_gather *tlb, pgtable_t ptep, unsigned long address)
{
	tlb_flush_pmd_range(tlb, address, PAGE_SIZE);
	tlb->freed_tables = 1;
	___pte_free_tlb(tlb, ptep);
}
static inline void pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmdp, unsigned long address)
{
	__tlb_adjust_range(tlb, address, PAGE_SIZE);
	tlb->freed_tables = 1;
	tlb->cleared_puds = 1;
	___pmd_free_tlb(tlb, pmdp);
}
static inline void pud_free_tlb(struct mmu_gather *tlb, pud_t *pudp, unsigned long address)
{
	__tlb_adjust_range(tlb, address, PAGE_SIZE);
	tlb->freed_tables = 1;
	tlb->cleared_p4ds = 1;
	___pud_free_tlb(tlb, pudp);
}
static inline void p4d_free_tlb(struct mmu_gather *tlb, p4d_t *p4dp, unsigned long address)
{
	__tlb_adjust_range(tlb, address, PAGE_SIZE);
	tlb->freed_tables = 1;
	___p4d_free_tlb(tlb, p4dp);
}
