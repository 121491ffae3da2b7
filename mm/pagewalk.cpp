// The page-table walker: visits the tables of a range level by level and
// hands every entry to the caller's callbacks, reporting what is missing as
// holes. It never allocates a table.
//
// Locks: region walks run with mmap_lock held (checked per the ops'
// walk_lock); PTE callbacks of region walks run under the PTE table's lock
// inside the RCU section that keeps the table alive; the upper levels run
// without page-table locks. Walks without regions (kernel tables, debug
// walks) map PTE tables without locking them: their callers hold the
// address-space lock for writing or walk tables nobody tears down.
//
// A transparent huge leaf met where the caller walks PTEs is split first.
// A hugetlb region is walked one huge page at a time through
// hugetlb_entry, and without that callback only as far as pre_vma and
// post_vma.
#include <korvu/bug.h>
#include <korvu/huge_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/swapops.h>

#include "hugetlb_internal.h"

/* The page behind a migration entry; migration keeps it locked. */
static struct page *pfn_swap_entry_to_page(swp_entry_t entry)
{
	struct page *page = pfn_to_page(swp_offset_pfn(entry));

	BUG_ON(is_migration_entry(entry) && !PageLocked(compound_head(page)));
	return page;
}

/* The depth a missing P4D entry reports: its own level only when it is a
 * real table. */
static inline int p4d_hole_depth(void) { return PTRS_PER_P4D > 1 ? 1 : 0; }

static int walk_pte_range_inner(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	int err = 0;

	for (;;) {
		err = ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
		if (addr >= end - PAGE_SIZE)
			break;
		addr += PAGE_SIZE;
		pte++;
	}
	return err;
}

static int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	spinlock_t *ptl;
	pte_t *pte;
	int err;

	if (walk->no_vma) {
		/* Kernel tables are mapped for good and need no RCU. */
		if (walk->mm == &init_mm || addr >= task_size_max())
			return walk_pte_range_inner(pte_offset_kernel(pmd, addr), addr, end, walk);
		pte = pte_offset_map(pmd, addr);
		if (!pte) {
			walk->action = ACTION_AGAIN;
			return 0;
		}
		err = walk_pte_range_inner(pte, addr, end, walk);
		pte_unmap(pte);
		return err;
	}
	pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!pte) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	err = walk_pte_range_inner(pte, addr, end, walk);
	pte_unmap_unlock(pte, ptl);
	return err;
}

/* A huge leaf under a region is split before its PTEs are walked. */
static bool huge_leaf_blocks_descent(pmd_t pmd)
{
	return is_swap_pmd(pmd) || pmd_trans_huge(pmd) || pmd_devmap(pmd);
}

static int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	int err = 0;

	do {
again:
		next = pmd_addr_end(addr, end);
		if (pmd_none(pmdp_get(pmd))) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, 3, walk);
			if (err)
				break;
			continue;
		}
		walk->action = ACTION_SUBTREE;
		if (ops->pmd_entry)
			err = ops->pmd_entry(pmd, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
		pmd_t val = pmdp_get(pmd);
		if (!walk->vma && (pmd_leaf(val) || !pmd_present(val)))
			continue;
		if (walk->action == ACTION_CONTINUE || !ops->pte_entry)
			continue;
		if (walk->vma && huge_leaf_blocks_descent(val)) {
			split_huge_pmd(walk->vma, pmd, addr);
			if (huge_leaf_blocks_descent(pmdp_get(pmd)))
				continue;
		}
		err = walk_pte_range(pmd, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
	} while (pmd++, addr = next, addr != end);
	return err;
}

static int walk_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;
	int err = 0;

	do {
again:
		next = pud_addr_end(addr, end);
		if (pud_none(pudp_get(pud))) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, 2, walk);
			if (err)
				break;
			continue;
		}
		walk->action = ACTION_SUBTREE;
		if (ops->pud_entry)
			err = ops->pud_entry(pud, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
		pud_t val = pudp_get(pud);
		if (!walk->vma && (pud_leaf(val) || !pud_present(val)))
			continue;
		if (walk->action == ACTION_CONTINUE || !(ops->pmd_entry || ops->pte_entry))
			continue;
		if (walk->vma && (pud_leaf(val) || !pud_present(val))) {
			/* Only huge-page code makes PUD leaves; none exists. */
			WARN_ON_ONCE(1);
			continue;
		}
		err = walk_pmd_range(pud, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
	} while (pud++, addr = next, addr != end);
	return err;
}

static int walk_p4d_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	p4d_t *p4d = p4d_offset(pgd, addr);
	unsigned long next;
	int err = 0;

	do {
		next = p4d_addr_end(addr, end);
		if (p4d_none_or_clear_bad(p4d)) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, p4d_hole_depth(), walk);
			if (err)
				break;
			continue;
		}
		if (ops->p4d_entry) {
			err = ops->p4d_entry(p4d, addr, next, walk);
			if (err)
				break;
		}
		if (ops->pud_entry || ops->pmd_entry || ops->pte_entry)
			err = walk_pud_range(p4d, addr, next, walk);
		if (err)
			break;
	} while (p4d++, addr = next, addr != end);
	return err;
}

static int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pgd_t *pgd = walk->pgd ? pgd_offset_pgd(walk->pgd, addr) : pgd_offset(walk->mm, addr);
	unsigned long next;
	int err = 0;

	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd)) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, 0, walk);
			if (err)
				break;
			continue;
		}
		if (ops->pgd_entry) {
			err = ops->pgd_entry(pgd, addr, next, walk);
			if (err)
				break;
		}
		if (ops->p4d_entry || ops->pud_entry || ops->pmd_entry || ops->pte_entry)
			err = walk_p4d_range(pgd, addr, next, walk);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);
	return err;
}

/* One call per huge page of the region's size, under its hugetlb lock so
 * that shared tables are not unshared beneath the walk. */
static int walk_hugetlb_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const struct mm_walk_ops *ops = walk->ops;
	struct hstate *h = hstate_vma(vma);
	const unsigned long hmask = huge_page_mask(h);
	const unsigned long sz = huge_page_size(h);
	unsigned long next;
	int err = 0;

	hugetlb_vma_lock_read(vma);
	do {
		next = (addr & hmask) + sz;
		if (next > end || next < addr)
			next = end;
		pte_t *pte = huge_pte_offset(walk->mm, addr & hmask, sz);
		if (pte)
			err = ops->hugetlb_entry(pte, hmask, addr, next, walk);
		else if (ops->pte_hole)
			err = ops->pte_hole(addr, next, -1, walk);
		if (err)
			break;
	} while (addr = next, addr != end);
	hugetlb_vma_unlock_read(vma);
	return err;
}

/* Whether to walk the region: 0 walk, positive skip, negative error. */
static int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const struct mm_walk_ops *ops = walk->ops;

	if (ops->test_walk)
		return ops->test_walk(start, end, walk);
	/* Raw frame-number mappings have no page records to show. */
	if (vma->vm_flags & VM_PFNMAP) {
		int err = 1;

		if (ops->pte_hole)
			err = ops->pte_hole(start, end, -1, walk);
		return err ? err : 1;
	}
	return 0;
}

static int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const struct mm_walk_ops *ops = walk->ops;
	int err = 0;

	if (ops->pre_vma) {
		err = ops->pre_vma(start, end, walk);
		if (err)
			return err;
	}
	if (vma->vm_flags & VM_HUGETLB) {
		if (ops->hugetlb_entry)
			err = walk_hugetlb_range(start, end, walk);
	} else {
		err = walk_pgd_range(start, end, walk);
	}
	if (ops->post_vma)
		ops->post_vma(walk);
	return err;
}

static void check_walk_lock(struct mm_struct *mm, enum page_walk_lock mode)
{
	if (mode == PGWALK_RDLOCK)
		mmap_assert_locked(mm);
	else
		mmap_assert_write_locked(mm);
}

static void process_vma_walk_lock(struct vm_area_struct *vma, enum page_walk_lock mode)
{
	if (mode == PGWALK_WRLOCK)
		vma_start_write(vma);
	else if (mode == PGWALK_WRLOCK_VERIFY)
		WARN_ON_ONCE(!vma_is_write_locked(vma));
}

extern "C" {

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
		    void *private_)
{
	struct mm_walk walk = {ops, mm, nullptr, nullptr, ACTION_SUBTREE, false, private_};
	struct vm_area_struct *vma;
	unsigned long next;
	int err = 0;

	if (start >= end || !mm)
		return -EINVAL;
	check_walk_lock(mm, ops->walk_lock);

	vma = find_vma(mm, start);
	do {
		if (!vma) {
			walk.vma = nullptr;
			next = end;
			if (ops->pte_hole)
				err = ops->pte_hole(start, next, -1, &walk);
		} else if (start < vma->vm_start) {
			walk.vma = nullptr;
			next = min(end, vma->vm_start);
			if (ops->pte_hole)
				err = ops->pte_hole(start, next, -1, &walk);
		} else {
			process_vma_walk_lock(vma, ops->walk_lock);
			walk.vma = vma;
			next = min(end, vma->vm_end);
			/* Looked up before the callbacks, which may change
			 * the region. */
			vma = find_vma(mm, vma->vm_end);
			err = walk_page_test(start, next, &walk);
			if (err > 0) {
				err = 0;
				continue;
			}
			if (err < 0)
				break;
			err = __walk_page_range(start, next, &walk);
		}
		if (err)
			break;
	} while (start = next, start < end);
	return err;
}

int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			const struct mm_walk_ops *ops, void *private_)
{
	struct mm_walk walk = {ops, vma->vm_mm, nullptr, vma, ACTION_SUBTREE, false, private_};

	if (start >= end || start < vma->vm_start || end > vma->vm_end)
		return -EINVAL;
	if (!walk.mm)
		return -EINVAL;
	check_walk_lock(walk.mm, ops->walk_lock);
	process_vma_walk_lock(vma, ops->walk_lock);
	return __walk_page_range(start, end, &walk);
}

int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_)
{
	struct mm_walk walk = {ops, vma->vm_mm, nullptr, vma, ACTION_SUBTREE, false, private_};

	if (!walk.mm)
		return -EINVAL;
	check_walk_lock(walk.mm, ops->walk_lock);
	process_vma_walk_lock(vma, ops->walk_lock);
	return __walk_page_range(vma->vm_start, vma->vm_end, &walk);
}

/* Until mapping walks: no region of the mapping is walked (nothing calls
 * this meanwhile). */
int walk_page_mapping(struct address_space *mapping, pgoff_t first_index, pgoff_t nr,
		      const struct mm_walk_ops *ops, void *private_)
{
	return 0;
}

int walk_kernel_page_table_range(unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
				 pgd_t *pgd, void *private_)
{
	struct mm_walk walk = {ops, &init_mm, pgd, nullptr, ACTION_SUBTREE, true, private_};

	if (start >= end)
		return -EINVAL;
	mmap_assert_locked(&init_mm);
	return walk_pgd_range(start, end, &walk);
}

int walk_page_range_debug(struct mm_struct *mm, unsigned long start, unsigned long end,
			  const struct mm_walk_ops *ops, pgd_t *pgd, void *private_)
{
	struct mm_walk walk = {ops, mm, pgd, nullptr, ACTION_SUBTREE, true, private_};

	mmap_assert_write_locked(mm);
	mmap_assert_write_locked(&init_mm);
	if (start >= end)
		return -EINVAL;
	return walk_pgd_range(start, end, &walk);
}

struct folio *folio_walk_start(struct folio_walk *fw, struct vm_area_struct *vma, unsigned long addr,
			       folio_walk_flags_t flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page = nullptr;
	bool expose_page = true;
	spinlock_t *ptl;
	pgd_t *pgdp;
	p4d_t *p4dp;
	pud_t *pudp, pud;
	pmd_t *pmdp, pmd;
	pte_t *ptep, pte;

	mmap_assert_locked(mm);
	vma_pgtable_walk_begin(vma);

	if (WARN_ON_ONCE(addr < vma->vm_start || addr >= vma->vm_end))
		goto not_found;

	pgdp = pgd_offset(mm, addr);
	if (pgd_none_or_clear_bad(pgdp))
		goto not_found;
	p4dp = p4d_offset(pgdp, addr);
	if (p4d_none_or_clear_bad(p4dp))
		goto not_found;

	pudp = pud_offset(p4dp, addr);
	pud = pudp_get(pudp);
	if (pud_none(pud))
		goto not_found;
	if (!pud_present(pud) || pud_leaf(pud)) {
		ptl = pud_lock(mm, pudp);
		pud = pudp_get(pudp);
		fw->level = FW_LEVEL_PUD;
		fw->pudp = pudp;
		fw->pud = pud;
		if (!pud_present(pud) || pud_devmap(pud)) {
			spin_unlock(ptl);
			goto not_found;
		} else if (!pud_leaf(pud)) {
			spin_unlock(ptl);
		} else {
			page = pud_page(pud) + ((addr & ~PUD_MASK) >> PAGE_SHIFT);
			goto found;
		}
	}

	pmdp = pmd_offset(pudp, addr);
	pmd = pmdp_get_lockless(pmdp);
	if (pmd_none(pmd))
		goto not_found;
	if (!pmd_present(pmd) || pmd_leaf(pmd)) {
		ptl = pmd_lock(mm, pmdp);
		pmd = pmdp_get(pmdp);
		fw->level = FW_LEVEL_PMD;
		fw->pmdp = pmdp;
		fw->pmd = pmd;
		if (pmd_none(pmd)) {
			spin_unlock(ptl);
			goto not_found;
		} else if (pmd_present(pmd) && !pmd_leaf(pmd)) {
			spin_unlock(ptl);
		} else if (pmd_present(pmd)) {
			page = vm_normal_page_pmd(vma, addr, pmd);
			if (page) {
				page += (addr & ~PMD_MASK) >> PAGE_SHIFT;
				goto found;
			}
			/* No huge zero page exists to be reported. */
			spin_unlock(ptl);
			goto not_found;
		} else if ((flags & FW_WANT_MIGRATION) && is_pmd_migration_entry(pmd)) {
			page = pfn_swap_entry_to_page(pmd_to_swp_entry(pmd));
			expose_page = false;
			goto found;
		} else {
			spin_unlock(ptl);
			goto not_found;
		}
	}

	ptep = pte_offset_map_lock(mm, pmdp, addr, &ptl);
	if (!ptep)
		goto not_found;
	pte = ptep_get(ptep);
	fw->level = FW_LEVEL_PTE;
	fw->ptep = ptep;
	fw->pte = pte;
	if (pte_present(pte)) {
		page = vm_normal_page(vma, addr, pte);
		if (page)
			goto found;
		if ((flags & FW_WANT_ZERO_PAGE) && is_zero_pfn(pte_pfn(pte))) {
			page = pfn_to_page(pte_pfn(pte));
			expose_page = false;
			goto found;
		}
	} else if (!pte_none(pte)) {
		swp_entry_t entry = pte_to_swp_entry(pte);

		if ((flags & FW_WANT_MIGRATION) && is_migration_entry(entry)) {
			page = pfn_swap_entry_to_page(entry);
			expose_page = false;
			goto found;
		}
	}
	pte_unmap_unlock(ptep, ptl);
not_found:
	vma_pgtable_walk_end(vma);
	return nullptr;
found:
	fw->page = expose_page ? page : nullptr;
	fw->ptl = ptl;
	return page_folio(page);
}

} // extern "C"
