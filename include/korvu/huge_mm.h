/* Transparent huge pages: the policy, huge PMD entries, their faults,
 * copies and splits, splitting large folios, the deferred split queue,
 * the huge-page advice and the collapse thread. */
#pragma once

#include <korvu/types.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pgtable.h>
#include <korvu/swapops.h>

struct folio;
struct list_head;
struct vm_area_struct;
struct vm_fault;
struct mmu_gather;
struct shrinker;
struct shrink_control;
struct page;
struct file;
struct attribute_group;

enum transparent_hugepage_flag {
	TRANSPARENT_HUGEPAGE_UNSUPPORTED,
	TRANSPARENT_HUGEPAGE_FLAG,
	TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_KSWAPD_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_KSWAPD_OR_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG,
	TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG,
};

enum mthp_stat_item {
	MTHP_STAT_ANON_FAULT_ALLOC,
	MTHP_STAT_ANON_FAULT_FALLBACK,
	MTHP_STAT_ANON_FAULT_FALLBACK_CHARGE,
	MTHP_STAT_SWPOUT,
	MTHP_STAT_SWPOUT_FALLBACK,
	MTHP_STAT_SHMEM_ALLOC,
	MTHP_STAT_SHMEM_FALLBACK,
	MTHP_STAT_SHMEM_FALLBACK_CHARGE,
	MTHP_STAT_SPLIT,
	MTHP_STAT_SPLIT_FAILED,
	MTHP_STAT_SPLIT_DEFERRED,
	MTHP_STAT_NR_ANON,
	MTHP_STAT_NR_ANON_PARTIALLY_MAPPED,
	__MTHP_STAT_COUNT
};

/* Query flags of the eligibility rule. */
#define TVA_SMAPS (1UL << 0)
#define TVA_IN_PF (1UL << 1)
#define TVA_ENFORCE_SYSFS (1UL << 2)

#define THP_ORDERS_ALL_ANON 0x3fcUL
#define THP_ORDERS_ALL_FILE_DEFAULT 0x3feUL
#define THP_ORDERS_ALL_SPECIAL 0x40200UL

#define HPAGE_PMD_SHIFT PMD_SHIFT
#define HPAGE_PMD_SIZE (1UL << HPAGE_PMD_SHIFT)
#define HPAGE_PMD_MASK (~(HPAGE_PMD_SIZE - 1))
#define HPAGE_PUD_SIZE (1UL << PUD_SHIFT)
#define HPAGE_PUD_MASK (~(HPAGE_PUD_SIZE - 1))

/* Regions that are never collapsed. */
#define VM_NO_KHUGEPAGED (VM_SPECIAL | VM_HUGETLB)

/* Address-space flags of huge pages. */
#define MMF_VM_HUGEPAGE 17
#define MMF_HUGE_ZERO_PAGE 23

/* Results of the collapse scan (shown as trace text). */
enum scan_result {
	SCAN_FAIL,
	SCAN_SUCCEED,
	SCAN_PMD_NULL,
	SCAN_PMD_NONE,
	SCAN_PMD_MAPPED,
	SCAN_EXCEED_NONE_PTE,
	SCAN_EXCEED_SWAP_PTE,
	SCAN_EXCEED_SHARED_PTE,
	SCAN_PTE_NON_PRESENT,
	SCAN_PTE_UFFD_WP,
	SCAN_PTE_MAPPED_HUGEPAGE,
	SCAN_PAGE_RO,
	SCAN_LACK_REFERENCED_PAGE,
	SCAN_PAGE_NULL,
	SCAN_SCAN_ABORT,
	SCAN_PAGE_COUNT,
	SCAN_PAGE_LRU,
	SCAN_PAGE_LOCK,
	SCAN_PAGE_ANON,
	SCAN_PAGE_COMPOUND,
	SCAN_ANY_PROCESS,
	SCAN_VMA_NULL,
	SCAN_VMA_CHECK,
	SCAN_ADDRESS_RANGE,
	SCAN_DEL_PAGE_LRU,
	SCAN_ALLOC_HUGE_PAGE_FAIL,
	SCAN_CGROUP_CHARGE_FAIL,
	SCAN_TRUNCATED,
	SCAN_PAGE_HAS_PRIVATE,
	SCAN_STORE_FAILED,
	SCAN_COPY_MC,
	SCAN_PAGE_FILLED,
};

extern "C" {
extern unsigned long transparent_hugepage_flags;
extern unsigned long huge_anon_orders_always;
extern unsigned long huge_anon_orders_madvise;
extern unsigned long huge_anon_orders_inherit;
extern bool split_underused_thp;
extern unsigned long huge_zero_pfn;
extern struct folio *huge_zero_folio;
extern unsigned int khugepaged_max_ptes_none;

/* Policy. */
unsigned long __thp_vma_allowable_orders(struct vm_area_struct *vma, unsigned long vm_flags,
					 unsigned long tva_flags, unsigned long orders);
gfp_t vma_thp_gfp_mask(struct vm_area_struct *vma);
unsigned long thp_get_unmapped_area_vmflags(struct file *filp, unsigned long addr, unsigned long len,
					    unsigned long pgoff, unsigned long flags, unsigned long vm_flags);
unsigned long thp_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				    unsigned long flags);
unsigned long sum_mthp_stat(int order, enum mthp_stat_item item);
void count_mthp_stat(int order, enum mthp_stat_item item);
void mod_mthp_stat(int order, enum mthp_stat_item item, long delta);

/* Huge entries and the huge zero folio. */
spinlock_t *__pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma);
spinlock_t *__pud_trans_huge_lock(pud_t *pud, struct vm_area_struct *vma);
struct folio *pfn_swap_entry_folio(swp_entry_t entry);
pmd_t maybe_pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma);
void touch_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd, bool write);
void huge_pmd_set_accessed(struct vm_fault *vmf);
bool can_change_pmd_writable(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd);
struct folio *mm_get_huge_zero_folio(struct mm_struct *mm);
void mm_put_huge_zero_folio(struct mm_struct *mm);
unsigned long shrink_huge_zero_page_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long shrink_huge_zero_page_scan(struct shrinker *shrink, struct shrink_control *sc);

/* Faults. */
vm_fault_t do_huge_pmd_anonymous_page(struct vm_fault *vmf);
vm_fault_t do_huge_pmd_wp_page(struct vm_fault *vmf);
vm_fault_t do_huge_pmd_numa_page(struct vm_fault *vmf);

/* Copy, zap, move, protect. */
int copy_huge_pud(struct mm_struct *dst_mm, struct mm_struct *src_mm, pud_t *dst_pud, pud_t *src_pud,
		  unsigned long addr, struct vm_area_struct *vma);
int copy_huge_pmd(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
		  unsigned long addr, struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr);
bool move_huge_pmd(struct vm_area_struct *vma, unsigned long old_addr, unsigned long new_addr, pmd_t *old_pmd,
		   pmd_t *new_pmd);
struct dev_pagemap;
/* A driver's huge fault maps the frame range starting at pfn: VM_FAULT_NOPAGE,
 * or VM_FAULT_SIGBUS when the aligned range starts outside the region. */
vm_fault_t vmf_insert_pfn_pmd(struct vm_fault *vmf, pfn_t pfn, bool write);
vm_fault_t vmf_insert_pfn_pud(struct vm_fault *vmf, pfn_t pfn, bool write);
/* Caller holds the PMD lock. The page at addr under a device-map PMD with
 * a reference or pin as flags ask, NULL (the caller faults), or an error
 * pointer; *pgmap caches the device page map between calls. */
struct page *follow_devmap_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd, int flags,
			       struct dev_pagemap **pgmap);
/* Caller holds the source PMD lock, which is released, and both regions'
 * locks. 0, -EINVAL, -ENOENT (no huge entry), -EAGAIN (a race or a
 * migration) or -EBUSY (shared or pinned). */
int move_pages_huge_pmd(struct mm_struct *mm, pmd_t *dst_pmd, pmd_t *src_pmd, pmd_t dst_pmdval,
			struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, unsigned long dst_addr,
			unsigned long src_addr);
int change_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
		    pgprot_t newprot, unsigned long cp_flags);
bool madvise_free_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
			   unsigned long next);
void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end, long adjust_next);

/* Splitting mappings. */
void split_huge_pmd_locked(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd, bool freeze,
			   struct folio *folio);
void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct folio *folio);
void __split_huge_pud(struct vm_area_struct *vma, pud_t *pud, unsigned long address);
void split_huge_pmd_address(struct vm_area_struct *vma, unsigned long address, bool freeze, struct folio *folio);
bool unmap_huge_pmd_locked(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp, struct folio *folio);

/* Migration of a PMD-mapped folio without splitting its mappings. */
struct page_vma_mapped_walk;
int set_pmd_migration_entry(struct page_vma_mapped_walk *pvmw, struct page *page);
void remove_migration_pmd(struct page_vma_mapped_walk *pvmw, struct page *new_page);

/* Splitting folios and the deferred queue. */
int min_order_for_split(struct folio *folio);
bool can_split_folio(struct folio *folio, int caller_pins, int *pextra_pins);
int split_huge_page_to_list_to_order(struct page *page, struct list_head *list, unsigned int new_order);
int split_folio_to_list(struct folio *folio, struct list_head *list);
bool __folio_unqueue_deferred_split(struct folio *folio);
unsigned long deferred_split_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long deferred_split_scan(struct shrinker *shrink, struct shrink_control *sc);

/* Advice and collapse. */
int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice);
int madvise_collapse(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end);
int collapse_pte_mapped_thp(struct mm_struct *mm, unsigned long addr, bool install_pmd);
int khugepaged_init(void);
void khugepaged_destroy(void);
bool current_is_khugepaged(void);
struct kobject;
/* The folio order of a per-size "hugepages-<size>kB" directory. */
int thpsize_order(struct kobject *kobj);
int start_stop_khugepaged(void);
void khugepaged_min_free_kbytes_update(void);
void __khugepaged_enter(struct mm_struct *mm);
void __khugepaged_exit(struct mm_struct *mm);
void khugepaged_enter_vma(struct vm_area_struct *vma, unsigned long vm_flags);
bool hugepage_pmd_enabled(void);
extern const struct attribute_group khugepaged_attr_group;
}

/* The control files' one-bit switches (0 or 1). */
ssize_t thp_flag_show(char *buf, enum transparent_hugepage_flag flag);
ssize_t thp_flag_store(const char *buf, size_t count, enum transparent_hugepage_flag flag);

/* Stores a huge entry; the caller holds its PMD lock. */
static inline void set_pmd_at(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp, pmd_t pmd) { set_pmd(pmdp, pmd); }
static inline void set_pud_at(struct mm_struct *mm, unsigned long addr, pud_t *pudp, pud_t pud) { set_pud(pudp, pud); }

/* Points a PMD at a page table; the PTEs are visible first. */
static inline void pmd_populate(struct mm_struct *mm, pmd_t *pmdp, pgtable_t pgtable)
{
	set_pmd(pmdp, __pmd_table(page_to_phys(pgtable)));
}

/* Clears RW with a locked operation: the hardware may set accessed and
 * dirty bits meanwhile. */
static inline void pmdp_set_wrprotect(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp)
{
	pmd_t old = pmdp_get(pmdp);

	while (!__atomic_compare_exchange_n(&pmdp->pmd, &old.pmd, pmd_wrprotect(old).pmd, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST))
		;
}

static inline bool range_in_vma(const struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	return vma && vma->vm_start <= start && end <= vma->vm_end;
}

static inline bool thp_disabled_by_hw(void)
{
	return transparent_hugepage_flags & (1UL << TRANSPARENT_HUGEPAGE_UNSUPPORTED);
}

static inline bool is_huge_zero_pfn(unsigned long pfn) { return READ_ONCE(huge_zero_pfn) == pfn; }
static inline bool is_huge_zero_folio(const struct folio *folio) { return READ_ONCE(huge_zero_folio) == folio; }
static inline bool is_huge_zero_pmd(pmd_t pmd) { return pmd_present(pmd) && is_huge_zero_pfn(pmd_pfn(pmd)); }

static inline bool thp_global_always(void)
{
	return transparent_hugepage_flags & (1UL << TRANSPARENT_HUGEPAGE_FLAG);
}
static inline bool thp_global_enabled(void)
{
	return transparent_hugepage_flags &
	       ((1UL << TRANSPARENT_HUGEPAGE_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG));
}

/* The size settings filter anonymous orders before the full rule runs. */
static inline unsigned long thp_vma_allowable_orders(struct vm_area_struct *vma, unsigned long vm_flags,
						     unsigned long tva_flags, unsigned long orders)
{
	if ((tva_flags & TVA_ENFORCE_SYSFS) && !vma->vm_ops) {
		unsigned long mask = READ_ONCE(huge_anon_orders_always);

		if (vm_flags & VM_HUGEPAGE)
			mask |= READ_ONCE(huge_anon_orders_madvise);
		if (thp_global_always() || ((vm_flags & VM_HUGEPAGE) && thp_global_enabled()))
			mask |= READ_ONCE(huge_anon_orders_inherit);
		orders &= mask;
		if (!orders)
			return 0;
	}
	return __thp_vma_allowable_orders(vma, vm_flags, tva_flags, orders);
}

static inline bool thp_vma_allowable_order(struct vm_area_struct *vma, unsigned long vm_flags,
					   unsigned long tva_flags, int order)
{
	return thp_vma_allowable_orders(vma, vm_flags, tva_flags, 1UL << order);
}

static inline bool thp_vma_suitable_order(struct vm_area_struct *vma, unsigned long addr, int order)
{
	unsigned long hpage_size = PAGE_SIZE << order;
	unsigned long haddr;

	if (!vma_is_anonymous(vma) &&
	    !IS_ALIGNED((vma->vm_start >> PAGE_SHIFT) - vma->vm_pgoff, hpage_size >> PAGE_SHIFT))
		return false;
	haddr = ALIGN_DOWN(addr, hpage_size);
	return haddr >= vma->vm_start && haddr + hpage_size <= vma->vm_end;
}

static inline spinlock_t *pmd_trans_huge_lock(pmd_t *pmd, struct vm_area_struct *vma)
{
	if (is_swap_pmd(*pmd) || pmd_trans_huge(*pmd) || pmd_devmap(*pmd))
		return __pmd_trans_huge_lock(pmd, vma);
	return nullptr;
}

static inline void split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address)
{
	if (is_swap_pmd(*pmd) || pmd_trans_huge(*pmd) || pmd_devmap(*pmd))
		__split_huge_pmd(vma, pmd, address, false, nullptr);
}

static inline int split_folio(struct folio *folio) { return split_folio_to_list(folio, nullptr); }

static inline bool folio_unqueue_deferred_split(struct folio *folio)
{
	if (folio_order(folio) <= 1 || !folio_test_large_rmappable(folio))
		return false;
	/* Unlinked without the lock only by the owner of the last reference. */
	if (list_empty_careful(&folio->_deferred_list))
		return false;
	return __folio_unqueue_deferred_split(folio);
}

static inline void khugepaged_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (test_bit(MMF_VM_HUGEPAGE, &oldmm->flags))
		__khugepaged_enter(mm);
}

static inline void khugepaged_exit(struct mm_struct *mm)
{
	if (test_bit(MMF_VM_HUGEPAGE, &mm->flags))
		__khugepaged_exit(mm);
}
