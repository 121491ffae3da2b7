// User page tables: allocating missing levels on demand, zapping the
// entries of a range of a region, and freeing the tables no region uses
// any more.
//
// Locks: the address space's page_table_lock guards PGD, P4D and PUD
// entries; each PMD table and each PTE table has its own split lock in its
// page record. A new table is built with no lock held and installed under
// the lock of the level above; a racing allocation that loses frees its
// table. Zapped pages and retired tables go to the caller's gather and are
// freed only after its TLB flush.
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/huge_mm.h>
#include <korvu/pagemap.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/tlb.h>

#include "vma.h"

extern "C" {

/* ---- allocation on demand ---- */

/* Installs a pre-allocated PTE table if the PMD is still empty; then
 * *pte is cleared (the tables own it). */
void pmd_install(struct mm_struct *mm, pmd_t *pmd, pgtable_t *pte)
{
	spinlock_t *ptl = pmd_lock(mm, pmd);

	if (likely(pmd_none(*pmd))) {
		mm_inc_nr_ptes(mm);
		/* A lock-free walker that sees the entry sees the zeroed
		 * table and its initialised lock. */
		smp_wmb();
		set_pmd(pmd, __pmd_table(page_to_phys(*pte)));
		*pte = nullptr;
	}
	spin_unlock(ptl);
}

int __pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	pgtable_t n = pte_alloc_one(mm);

	if (!n)
		return -ENOMEM;
	pmd_install(mm, pmd, &n);
	if (n)
		pte_free(mm, n);
	return 0;
}

/*
 * A missing upper level: the new table is built with no lock held and
 * installed under the page-table lock unless a racing fault installed one
 * first, in which case the new one is freed. try_install says whether it
 * used the table.
 */
extern "C++" {
template <typename Table, typename TryInstall>
static int install_table(struct mm_struct *mm, Table *n, void (*free_table)(struct mm_struct *, Table *),
			 TryInstall try_install)
{
	bool used;

	if (!n)
		return -ENOMEM;
	spin_lock(&mm->page_table_lock);
	/* A lock-free walker that sees the entry sees the zeroed table. */
	smp_wmb();
	used = try_install(n);
	spin_unlock(&mm->page_table_lock);
	if (!used)
		free_table(mm, n);
	return 0;
}
} // extern "C++"

static void pte_free_kernel_table(struct mm_struct *mm, pte_t *pte) { free_page((unsigned long)pte); }

int __pte_alloc_kernel(pmd_t *pmd)
{
	return install_table(&init_mm, (pte_t *)get_zeroed_page(GFP_KERNEL), pte_free_kernel_table, [&](pte_t *n) {
		if (!pmd_none(*pmd))
			return false;
		set_pmd(pmd, __pmd(__pa(n) | _KERNPG_TABLE | sme_me_mask));
		return true;
	});
}

int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	return install_table(mm, pmd_alloc_one(mm, address), pmd_free, [&](pmd_t *n) {
		if (pud_present(*pud))
			return false;
		mm_inc_nr_pmds(mm);
		set_pud(pud, __pud(__pa(n) | _PAGE_TABLE | sme_me_mask));
		return true;
	});
}

int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	return install_table(mm, pud_alloc_one(mm, address), pud_free, [&](pud_t *n) {
		if (p4d_present(*p4d))
			return false;
		mm_inc_nr_puds(mm);
		set_p4d(p4d, __p4d(__pa(n) | _PAGE_TABLE | sme_me_mask));
		return true;
	});
}

/* Only with five levels: otherwise the P4D entry is the root entry. */
int __p4d_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	return install_table(mm, p4d_alloc_one(mm, address), p4d_free, [&](p4d_t *n) {
		if (pgd_present(*pgd))
			return false;
		set_pgd(pgd, __pgd(__pa(n) | _PAGE_TABLE | sme_me_mask));
		return true;
	});
}

pmd_t *walk_to_pmd(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;

	p4d = p4d_alloc(mm, pgd, addr);
	if (!p4d)
		return nullptr;
	pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return nullptr;
	pmd = pmd_alloc(mm, pud, addr);
	if (!pmd)
		return nullptr;
	VM_BUG_ON(pmd_trans_huge(*pmd));
	return pmd;
}

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = walk_to_pmd(mm, addr);

	if (!pmd)
		return nullptr;
	return pte_alloc_map_lock(mm, pmd, addr, ptl);
}

/* Huge-page regions keep their shared tables during a walk; there are
 * none yet, so nothing to hold. */
void vma_pgtable_walk_begin(struct vm_area_struct *vma) {}
void vma_pgtable_walk_end(struct vm_area_struct *vma) {}

/* ---- zapping ---- */

struct zap_details {
	struct folio *single_folio;
	bool even_cows;
	unsigned int zap_flags;
};

#define ZAP_FLAG_DROP_MARKER (1U << 0)
#define ZAP_FLAG_UNMAP (1U << 1)

/* Anonymous pages and swap entries go unless a file truncation keeps
 * the private copies. */
static inline bool should_zap_cows(struct zap_details *details)
{
	return !details || details->even_cows;
}

static inline bool should_zap_folio(struct zap_details *details, struct folio *folio)
{
	if (should_zap_cows(details))
		return true;
	return !folio_test_anon(folio);
}

static inline bool zap_drop_file_uffd_wp(struct zap_details *details)
{
	return details && (details->zap_flags & ZAP_FLAG_DROP_MARKER);
}

/* A file region registered for write-protection keeps a marker where a
 * write-protected entry was, so the protection outlives the page. */
static void zap_install_uffd_wp_if_needed(struct vm_area_struct *vma, unsigned long addr, pte_t *pte, int nr,
					  struct zap_details *details, pte_t pteval)
{
	bool was_wp;

	if (vma_is_anonymous(vma) || zap_drop_file_uffd_wp(details) || !(vma->vm_flags & VM_UFFD_WP))
		return;
	if (pte_present(pteval))
		was_wp = pte_uffd_wp(pteval);
	else
		was_wp = pte_swp_uffd_wp(pteval) || pte_marker_uffd_wp(pteval);
	if (!was_wp)
		return;
	for (int i = 0; i < nr; i++, addr += PAGE_SIZE)
		set_pte_at(vma->vm_mm, addr, pte + i, make_pte_marker(PTE_MARKER_UFFD_WP));
}

struct zap_state {
	int rss[NR_MM_COUNTERS];
	bool force_flush;
	bool force_break;
};

static int zap_present_ptes(struct mmu_gather *tlb, struct vm_area_struct *vma, pte_t *pte, pte_t ptent,
			    unsigned long addr, struct zap_details *details, struct zap_state *st)
{
	struct mm_struct *mm = tlb->mm;
	struct page *page = vm_normal_page(vma, addr, ptent);
	struct folio *folio;
	bool delay_rmap = false;

	if (!page) {
		/* The zero page and raw frames have no folio to drop. */
		ptep_get_and_clear(mm, addr, pte);
		arch_check_zapped_pte(vma, ptent);
		tlb_remove_tlb_entry(tlb, pte, addr);
		zap_install_uffd_wp_if_needed(vma, addr, pte, 1, details, ptent);
		return 1;
	}
	folio = page_folio(page);
	if (!should_zap_folio(details, folio))
		return 1;

	ptent = ptep_get_and_clear(mm, addr, pte);
	if (!folio_test_anon(folio)) {
		if (pte_dirty(ptent)) {
			folio_mark_dirty(folio);
			/* Write-back must not find the page clean and unmapped
			 * while a stale TLB entry can still write to it. */
			delay_rmap = true;
			st->force_flush = true;
		}
		st->rss[folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES]--;
	} else {
		st->rss[MM_ANONPAGES]--;
	}
	arch_check_zapped_pte(vma, ptent);
	tlb_remove_tlb_entry(tlb, pte, addr);
	zap_install_uffd_wp_if_needed(vma, addr, pte, 1, details, ptent);
	if (!delay_rmap) {
		folio_remove_rmap_pte(folio, page, vma);
		if (unlikely(READ_ONCE(page->_mapcount) < -1))
			print_bad_pte(vma, addr, ptent, page);
	}
	if (unlikely(__tlb_remove_folio_pages(tlb, page, 1, delay_rmap))) {
		st->force_flush = true;
		st->force_break = true;
	}
	return 1;
}

static void zap_nonpresent_pte(struct mmu_gather *tlb, struct vm_area_struct *vma, pte_t *pte, pte_t ptent,
			       unsigned long addr, struct zap_details *details, struct zap_state *st)
{
	swp_entry_t entry = pte_to_swp_entry(ptent);

	if (!non_swap_entry(entry)) {
		if (!should_zap_cows(details))
			return;
		st->rss[MM_SWAPENTS]--;
		free_swap_and_cache_nr(entry, 1);
	} else if (is_migration_entry(entry)) {
		struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(entry)));

		if (!should_zap_folio(details, folio))
			return;
		st->rss[folio_test_anon(folio) ? MM_ANONPAGES
					       : folio_test_swapbacked(folio) ? MM_SHMEMPAGES : MM_FILEPAGES]--;
	} else if (is_pte_marker_entry(entry)) {
		pte_marker marker = pte_marker_get(entry);

		if (marker & PTE_MARKER_POISONED) {
			if (!should_zap_cows(details))
				return;
		} else if (!vma_is_anonymous(vma) && !zap_drop_file_uffd_wp(details)) {
			return;
		}
	} else if (is_hwpoison_entry(entry)) {
		if (!should_zap_cows(details))
			return;
	} else {
		pr_alert("unrecognized swap entry 0x%lx\n", (unsigned long)entry.val);
		WARN_ON_ONCE(1);
	}
	pte_clear(vma->vm_mm, addr, pte);
	zap_install_uffd_wp_if_needed(vma, addr, pte, 1, details, ptent);
}

static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	struct zap_state st = {};
	spinlock_t *ptl;
	pte_t *start_pte, *pte;

	start_pte = pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!pte)
		return addr;
	do {
		pte_t ptent = ptep_get(pte);

		if (pte_none(ptent))
			continue;
		if (need_resched())
			break;
		if (pte_present(ptent))
			zap_present_ptes(tlb, vma, pte, ptent, addr, details, &st);
		else
			zap_nonpresent_pte(tlb, vma, pte, ptent, addr, details, &st);
		if (st.force_break) {
			addr += PAGE_SIZE;
			break;
		}
	} while (pte++, addr += PAGE_SIZE, addr != end);

	for (int i = 0; i < NR_MM_COUNTERS; i++)
		if (st.rss[i])
			add_mm_counter(mm, i, st.rss[i]);

	/* Delayed reverse-map removals happen after the flush and before
	 * the table lock is dropped. */
	if (st.force_flush) {
		tlb_flush_mmu_tlbonly(tlb);
		tlb_flush_rmaps(tlb, vma);
	}
	pte_unmap_unlock(start_pte, ptl);
	if (st.force_flush)
		tlb_flush_mmu(tlb);
	return addr;
}

static unsigned long zap_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pud_t *pud,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;

	do {
		next = pmd_addr_end(addr, end);
		/* Skipped entries still move addr on, or the walk would run
		 * past the end of the table. */
		if (pmd_none(*pmd)) {
			addr = next;
			continue;
		}
		/* A huge entry goes whole, or is split for a part of it. */
		if (is_swap_pmd(*pmd) || pmd_trans_huge(*pmd) || pmd_devmap(*pmd)) {
			if (next - addr != HPAGE_PMD_SIZE) {
				__split_huge_pmd(vma, pmd, addr, false, nullptr);
			} else if (zap_huge_pmd(tlb, vma, pmd, addr)) {
				addr = next;
				continue;
			}
		}
		if (pmd_none_or_clear_bad(pmd)) {
			addr = next;
			continue;
		}
		addr = zap_pte_range(tlb, vma, pmd, addr, next, details);
		if (addr != next)
			pmd--;
		cond_resched();
	} while (pmd++, addr != end);
	return addr;
}

static unsigned long zap_pud_range(struct mmu_gather *tlb, struct vm_area_struct *vma, p4d_t *p4d,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;

	do {
		next = pud_addr_end(addr, end);
		if (pud_leaf(*pud)) {
			WARN_ON_ONCE(1);
			continue;
		}
		if (pud_none_or_clear_bad(pud))
			continue;
		next = zap_pmd_range(tlb, vma, pud, addr, next, details);
		cond_resched();
	} while (pud++, addr = next, addr != end);
	return addr;
}

static unsigned long zap_p4d_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pgd_t *pgd,
				   unsigned long addr, unsigned long end, struct zap_details *details)
{
	p4d_t *p4d = p4d_offset(pgd, addr);
	unsigned long next;

	do {
		next = p4d_addr_end(addr, end);
		if (p4d_none_or_clear_bad(p4d))
			continue;
		next = zap_pud_range(tlb, vma, p4d, addr, next, details);
	} while (p4d++, addr = next, addr != end);
	return addr;
}

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
		      struct zap_details *details)
{
	pgd_t *pgd;
	unsigned long next;

	BUG_ON(addr >= end);
	tlb_start_vma(tlb, vma);
	pgd = pgd_offset(vma->vm_mm, addr);
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		next = zap_p4d_range(tlb, vma, pgd, addr, next, details);
	} while (pgd++, addr = next, addr != end);
	tlb_end_vma(tlb, vma);
}

static void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
			     unsigned long end_addr, struct zap_details *details, bool mm_wr_locked)
{
	unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
	unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;

	if (start >= vma->vm_end || end <= vma->vm_start)
		return;
	if (start == end)
		return;
	if (unlikely(vma->vm_flags & VM_HUGETLB)) {
		/* A region whose mmap failed half-way has no file and no
		 * entries. */
		if (vma->vm_file) {
			unsigned int zap_flags = details ? details->zap_flags : 0;

			__hugetlb_zap_begin(vma, &start, &end);
			__unmap_hugepage_range(tlb, vma, start, end, nullptr, zap_flags);
			__hugetlb_zap_end(vma, zap_flags & ZAP_FLAG_UNMAP);
		}
		return;
	}
	unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start_addr,
		unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked)
{
	struct mmu_notifier_range range;
	struct zap_details details = {
		.single_folio = nullptr,
		.even_cows = true,
		.zap_flags = ZAP_FLAG_DROP_MARKER | ZAP_FLAG_UNMAP,
	};

	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma->vm_mm, start_addr, end_addr);
	mmu_notifier_invalidate_range_start(&range);
	do {
		unmap_single_vma(tlb, vma, start_addr, end_addr, &details, mm_wr_locked);
		vma = (struct vm_area_struct *)mas_find(mas, tree_end - 1);
	} while (vma && likely(!xa_is_zero(vma)));
	mmu_notifier_invalidate_range_end(&range);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details)
{
	const unsigned long end = address + size;
	struct mmu_notifier_range range;
	struct mmu_gather tlb;

	lru_add_drain();
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma->vm_mm, address, end);
	tlb_gather_mmu(&tlb, vma->vm_mm);
	update_hiwater_rss(vma->vm_mm);
	mmu_notifier_invalidate_range_start(&range);
	unmap_single_vma(&tlb, vma, address, end, details, false);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
}

void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (!vma || !(vma->vm_flags & VM_PFNMAP) || address < vma->vm_start || address + size > vma->vm_end)
		return;
	zap_page_range_single(vma, address, size, nullptr);
}

/*
 * Zaps every region of a file that maps a page of [first_index,
 * last_index]. Caller holds the mapping's i_mmap_rwsem for reading.
 */
static void unmap_mapping_range_tree(struct rb_root_cached *root, pgoff_t first_index, pgoff_t last_index,
				     struct zap_details *details)
{
	struct vm_area_struct *vma;

	vma_interval_tree_foreach(vma, root, first_index, last_index) {
		pgoff_t vba = vma->vm_pgoff, vea = vba + vma_pages(vma) - 1;
		pgoff_t zba = first_index > vba ? first_index : vba;
		pgoff_t zea = last_index < vea ? last_index : vea;

		zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
				      details);
	}
}

static void unmap_mapping_index_range(struct address_space *mapping, pgoff_t first_index, pgoff_t last_index,
				      struct zap_details *details)
{
	down_read(&mapping->i_mmap_rwsem);
	if (unlikely(!RB_EMPTY_ROOT(&mapping->i_mmap.rb_root)))
		unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, details);
	up_read(&mapping->i_mmap_rwsem);
}

/* The pages [start, start + nr) of a file leave every mapping of it; a
 * count of 0, or one past the largest index, means to the end. */
void unmap_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t nr, bool even_cows)
{
	struct zap_details details = {.single_folio = nullptr, .even_cows = even_cows, .zap_flags = 0};
	pgoff_t first_index = start, last_index = start + nr - 1;

	if (last_index < first_index)
		last_index = ULONG_MAX;
	unmap_mapping_index_range(mapping, first_index, last_index, &details);
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen, int even_cows)
{
	pgoff_t hba = (pgoff_t)holebegin >> PAGE_SHIFT;
	pgoff_t hlen = ((pgoff_t)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;

	unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

/* A locked page-cache folio leaves every mapping of its file; private
 * copies made from it stay. */
void unmap_mapping_folio(struct folio *folio)
{
	struct address_space *mapping = folio->mapping;
	struct zap_details details = {.single_folio = folio, .even_cows = false, .zap_flags = ZAP_FLAG_DROP_MARKER};
	pgoff_t first_index, last_index;

	VM_BUG_ON(!folio_test_locked(folio));
	first_index = folio->index;
	last_index = folio_next_index(folio) - 1;
	unmap_mapping_index_range(mapping, first_index, last_index, &details);
}

/* ---- freeing page tables ---- */

static void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
	pgtable_t token = pmd_page(*pmd);

	pmd_clear(pmd);
	pte_free_tlb(tlb, token, addr);
	mm_dec_nr_ptes(tlb->mm);
}

/* A table goes only if nothing between floor and ceiling outside
 * [addr, end) can still use it. */
static inline bool table_free_allowed(unsigned long start, unsigned long mask, unsigned long floor,
				      unsigned long ceiling, unsigned long end)
{
	start &= mask;
	if (start < floor)
		return false;
	if (ceiling) {
		ceiling &= mask;
		if (!ceiling)
			return false;
	}
	return end - 1 <= ceiling - 1;
}

static void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long next, start = addr;
	pmd_t *pmd = pmd_offset(pud, addr);

	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none_or_clear_bad(pmd))
			continue;
		free_pte_range(tlb, pmd, addr);
	} while (pmd++, addr = next, addr != end);

	if (!table_free_allowed(start, PUD_MASK, floor, ceiling, end))
		return;
	pmd = pmd_offset(pud, start);
	pud_clear(pud);
	pmd_free_tlb(tlb, pmd, start);
	mm_dec_nr_pmds(tlb->mm);
}

static void free_pud_range(struct mmu_gather *tlb, p4d_t *p4d, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long next, start = addr;
	pud_t *pud = pud_offset(p4d, addr);

	do {
		next = pud_addr_end(addr, end);
		if (pud_none_or_clear_bad(pud))
			continue;
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	} while (pud++, addr = next, addr != end);

	if (!table_free_allowed(start, P4D_MASK, floor, ceiling, end))
		return;
	pud = pud_offset(p4d, start);
	p4d_clear(p4d);
	pud_free_tlb(tlb, pud, start);
	mm_dec_nr_puds(tlb->mm);
}

static void free_p4d_range(struct mmu_gather *tlb, pgd_t *pgd, unsigned long addr, unsigned long end,
			   unsigned long floor, unsigned long ceiling)
{
	unsigned long next, start = addr;
	p4d_t *p4d = p4d_offset(pgd, addr);

	do {
		next = p4d_addr_end(addr, end);
		if (p4d_none_or_clear_bad(p4d))
			continue;
		free_pud_range(tlb, p4d, addr, next, floor, ceiling);
	} while (p4d++, addr = next, addr != end);

	/* With four levels the P4D is the root itself. */
	if (!pgtable_l5_enabled())
		return;
	if (!table_free_allowed(start, PGDIR_MASK, floor, ceiling, end))
		return;
	p4d = p4d_offset(pgd, start);
	pgd_clear(pgd);
	p4d_free_tlb(tlb, p4d, start);
}

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling)
{
	pgd_t *pgd;
	unsigned long next;

	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;

	pgd = pgd_offset(tlb->mm, addr);
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		free_p4d_range(tlb, pgd, addr, next, floor, ceiling);
	} while (pgd++, addr = next, addr != end);
}

void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling, bool mm_wr_locked)
{
	struct unlink_vma_file_batch vb;

	do {
		unsigned long addr = vma->vm_start;
		struct vm_area_struct *next = (struct vm_area_struct *)mas_find(mas, ceiling - 1);

		if (unlikely(next && xa_is_zero(next)))
			next = nullptr;
		/* No fault may use the region while its tables go. */
		if (mm_wr_locked)
			vma_start_write(vma);
		unlink_anon_vmas(vma);
		unlink_file_vma_batch_init(&vb);
		unlink_file_vma_batch_add(&vb, vma);
		/* Neighbours within 2 MiB share one table walk. */
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE && !(next->vm_flags & VM_HUGETLB)) {
			vma = next;
			next = (struct vm_area_struct *)mas_find(mas, ceiling - 1);
			if (unlikely(next && xa_is_zero(next)))
				next = nullptr;
			if (mm_wr_locked)
				vma_start_write(vma);
			unlink_anon_vmas(vma);
			unlink_file_vma_batch_add(&vb, vma);
		}
		/* A truncation walking the file's regions zaps through these
		 * tables: they go only once no region leads there. */
		unlink_file_vma_batch_final(&vb);
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	} while (vma);
}

} // extern "C"
