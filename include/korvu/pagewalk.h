/* The page-table walker: one engine that visits the tables of a range and
 * hands each entry to the caller's callbacks, and the single-address folio
 * lookup. Every bulk operation over user page tables is a set of these
 * callbacks. */
#pragma once

#include <korvu/mm.h>
#include <korvu/pgtable.h>

struct mm_walk;
struct address_space;

/* What the walk checks and takes of the address-space and region locks. */
enum page_walk_lock {
	/* mmap_lock held for reading or writing; regions are not locked. */
	PGWALK_RDLOCK = 0,
	/* mmap_lock held for writing; each region is write-locked first. */
	PGWALK_WRLOCK = 1,
	/* mmap_lock held for writing; the caller write-locked the regions. */
	PGWALK_WRLOCK_VERIFY = 2,
};

/* Callbacks, each optional. A non-zero result ends the walk and is handed
 * to the caller unchanged, except a positive test_walk result, which skips
 * the region. */
struct mm_walk_ops {
	int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*p4d_entry)(p4d_t *p4d, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	/* depth: -1 no region, 0 PGD (or folded P4D), 1 P4D, 2 PUD, 3 PMD. */
	int (*pte_hole)(unsigned long addr, unsigned long next, int depth, struct mm_walk *walk);
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct mm_walk *walk);
	int (*test_walk)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pre_vma)(unsigned long start, unsigned long end, struct mm_walk *walk);
	void (*post_vma)(struct mm_walk *walk);
	enum page_walk_lock walk_lock;
};

/* How the PUD and PMD callbacks steer the descent. */
enum page_walk_action {
	/* Descend into the entry's table (the default). */
	ACTION_SUBTREE = 0,
	/* Go on with the next entry. */
	ACTION_CONTINUE = 1,
	/* Look at the same entry again. */
	ACTION_AGAIN = 2,
};

/* The state of one walk, handed to every callback. */
struct mm_walk {
	const struct mm_walk_ops *ops;
	struct mm_struct *mm;
	pgd_t *pgd;
	struct vm_area_struct *vma;
	enum page_walk_action action;
	bool no_vma;
	void *private_;
};

enum folio_walk_level {
	FW_LEVEL_PTE = 0,
	FW_LEVEL_PMD = 1,
	FW_LEVEL_PUD = 2,
};

/* The result of folio_walk_start; the lock in ptl is held until
 * folio_walk_end. */
struct folio_walk {
	struct page *page;
	enum folio_walk_level level;
	union {
		pte_t *ptep;
		pud_t *pudp;
		pmd_t *pmdp;
	};
	union {
		pte_t pte;
		pud_t pud;
		pmd_t pmd;
	};
	struct vm_area_struct *vma;
	spinlock_t *ptl;
};

typedef int folio_walk_flags_t;
/* Also report folios behind migration entries. */
#define FW_WANT_MIGRATION ((folio_walk_flags_t)1 << 0)
/* Also report the shared zero page. */
#define FW_WANT_ZERO_PAGE ((folio_walk_flags_t)1 << 1)

extern "C" {
int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
		    void *private_);
int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			const struct mm_walk_ops *ops, void *private_);
int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_);
/* Caller holds the mapping's i_mmap lock. */
int walk_page_mapping(struct address_space *mapping, pgoff_t first_index, pgoff_t nr,
		      const struct mm_walk_ops *ops, void *private_);
int walk_kernel_page_table_range(unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
				 pgd_t *pgd, void *private_);
int walk_page_range_debug(struct mm_struct *mm, unsigned long start, unsigned long end,
			  const struct mm_walk_ops *ops, pgd_t *pgd, void *private_);
/* The folio mapped at addr with its table lock held, or NULL with no lock
 * held. Caller holds mmap_lock. */
struct folio *folio_walk_start(struct folio_walk *fw, struct vm_area_struct *vma, unsigned long addr,
			       folio_walk_flags_t flags);
}

/* Releases what a successful folio_walk_start holds. */
static inline void folio_walk_end(struct folio_walk *fw, struct vm_area_struct *vma)
{
	spin_unlock(fw->ptl);
	if (fw->level == FW_LEVEL_PTE)
		pte_unmap(fw->ptep);
	vma_pgtable_walk_end(vma);
}
