/* Anonymous reverse-mapping records: one anon_vma per generation of
 * anonymous memory, linked to the regions that may map its folios through
 * anon_vma_chain records. The interval trees over the chains are in
 * mm/interval_tree.cpp. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/pgtable.h>
#include <korvu/rbtree.h>
#include <korvu/rwsem.h>

struct anon_vma {
	/* The root of this tree of records; only its rwsem is ever taken. */
	struct anon_vma *root;
	struct rw_semaphore rwsem;
	atomic_t refcount;
	unsigned long num_children;
	unsigned long num_active_vmas;
	struct anon_vma *parent;
	/* The chains linking this record to regions, by page offset. */
	struct rb_root_cached rb_root;
};

struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	/* On the region's anon_vma_chain list, newest first. */
	struct list_head same_vma;
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

/* A reverse-map walk: one call of rmap_one per region that may map the
 * folio. */
struct rmap_walk_control {
	void *arg;
	/* Give up instead of sleeping for the anon_vma or mapping lock, and
	 * say so. */
	bool try_lock;
	bool contended;
	/* False stops the walk. */
	bool (*rmap_one)(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, void *arg);
	/* Asked after each region; non-zero stops the walk. */
	int (*done)(struct folio *folio);
	struct anon_vma *(*anon_lock)(struct folio *folio, struct rmap_walk_control *rwc);
	/* True skips the region. */
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

/* The walk over the page-table entries of one region that map a range of
 * frames (mm/page_vma_mapped.cpp). */
struct page_vma_mapped_walk {
	unsigned long pfn;
	unsigned long nr_pages;
	pgoff_t pgoff;
	struct vm_area_struct *vma;
	unsigned long address;
	pmd_t *pmd;
	pte_t *pte;
	spinlock_t *ptl;
	unsigned int flags;
};

/* Look up PTE tables with their lock taken before reading. */
#define PVMW_SYNC (1 << 0)
/* Match migration entries instead of present entries. */
#define PVMW_MIGRATION (1 << 1)

#define DEFINE_FOLIO_VMA_WALK(name, _folio, _vma, _address, _flags)                                     \
	struct page_vma_mapped_walk name = {.pfn = folio_pfn(_folio), .nr_pages = (unsigned long)folio_nr_pages(_folio), \
					    .pgoff = (_folio)->index, .vma = _vma, .address = _address,     \
					    .pmd = nullptr, .pte = nullptr, .ptl = nullptr, .flags = _flags}

/* The same for a range of pfns mapped at pgoff, found by address later. */
#define DEFINE_PFN_VMA_WALK(name, _pfn, _nr_pages, _pgoff, _vma, _flags)                                \
	struct page_vma_mapped_walk name = {.pfn = _pfn, .nr_pages = _nr_pages, .pgoff = _pgoff, .vma = _vma, \
					    .address = 0, .pmd = nullptr, .pte = nullptr, .ptl = nullptr,   \
					    .flags = _flags}

/* What try_to_unmap and try_to_migrate are asked to do. */
enum ttu_flags {
	TTU_SPLIT_HUGE_PMD = 0x4,
	TTU_IGNORE_MLOCK = 0x8,
	TTU_SYNC = 0x10,
	TTU_HWPOISON = 0x20,
	TTU_BATCH_FLUSH = 0x40,
	TTU_RMAP_LOCKED = 0x80,
};

/* The argument of the reference walk. */
struct folio_referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
	struct mem_cgroup *memcg;
};

extern "C" {
void anon_vma_init(void);
int __anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
struct anon_vma *folio_get_anon_vma(struct folio *folio);
struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_control *rwc);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
}

static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	if (likely(vma->anon_vma))
		return 0;
	return __anon_vma_prepare(vma);
}

/* Folds a region merged away into the survivor: they share the record. */
static inline void anon_vma_merge(struct vm_area_struct *vma, struct vm_area_struct *next)
{
	unlink_anon_vmas(next);
}

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }

static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}

/* Interval trees of regions (a file's mappings) and of chains (an
 * anonymous record's mappings), keyed by page offset. */
extern "C" {
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last);
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last);
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);
}

#define vma_interval_tree_foreach(vma, root, start, last)                         \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma;          \
	     vma = vma_interval_tree_iter_next(vma, start, last))
#define anon_vma_interval_tree_foreach(avc, root, start, last)                    \
	for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;     \
	     avc = anon_vma_interval_tree_iter_next(avc, start, last))

/* Flags of a new anonymous mapping: exclusive to this process. */
typedef int rmap_t;
#define RMAP_NONE ((rmap_t)0)
#define RMAP_EXCLUSIVE ((rmap_t)1 << 0)

enum rmap_level {
	RMAP_LEVEL_PTE = 0,
	RMAP_LEVEL_PMD,
};

/* _nr_pages_mapped: the pages mapped by PTEs in the low bits, plus this
 * while a PMD maps the whole folio. */
#define ENTIRELY_MAPPED 0x800000
#define FOLIO_PAGES_MAPPED (ENTIRELY_MAPPED - 1)

/* The anon_vma of an anonymous folio (not a merged one), or NULL. */
static inline struct anon_vma *folio_anon_vma(const struct folio *folio)
{
	unsigned long mapping = (unsigned long)folio->mapping;

	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

/* Adding and removing mappings of a folio's pages. Caller holds the lock
 * of the entries it changes and a reference on the folio. */
extern "C" {
void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address, rmap_t flags);
void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma,
			      unsigned long address, rmap_t flags);
void folio_add_anon_rmap_pmd(struct folio *folio, struct page *page, struct vm_area_struct *vma,
			     unsigned long address, rmap_t flags);
void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma);
void folio_add_file_rmap_pmd(struct folio *folio, struct page *page, struct vm_area_struct *vma);
void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma);
void folio_remove_rmap_pmd(struct folio *folio, struct page *page, struct vm_area_struct *vma);
void hugetlb_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address);
void hugetlb_add_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address, rmap_t flags);
void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma);
void __folio_mod_stat(struct folio *folio, int nr, int nr_pmdmapped);

/* mm/page_vma_mapped.cpp */
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
bool check_pte(struct page_vma_mapped_walk *pvmw, unsigned long pte_nr);
unsigned long page_mapped_in_vma(const struct page *page, struct vm_area_struct *vma);
unsigned long page_address_in_vma(const struct folio *folio, const struct page *page,
				  const struct vm_area_struct *vma);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);

/* mm/rmap_walk.cpp */
void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc);
void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc);
void rmap_walk_anon(struct folio *folio, struct rmap_walk_control *rwc, bool locked);
void rmap_walk_file(struct folio *folio, struct rmap_walk_control *rwc, bool locked);
int folio_referenced(struct folio *folio, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
bool folio_referenced_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg);
bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *arg);
bool page_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg);
int page_vma_mkclean_one(struct page_vma_mapped_walk *pvmw);
int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, pgoff_t pgoff, struct vm_area_struct *vma);
bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg);
int folio_not_mapped(struct folio *folio);
unsigned long vma_address(const struct vm_area_struct *vma, pgoff_t pgoff, unsigned long nr_pages);

/* mm/rmap_unmap.cpp */
void try_to_unmap(struct folio *folio, unsigned int flags);
bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg);
void try_to_migrate(struct folio *folio, unsigned int flags);
bool try_to_migrate_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address, void *arg);
bool invalid_migration_vma(struct vm_area_struct *vma, void *arg);
void set_tlb_ubc_flush_pending(struct mm_struct *mm, pte_t pteval, unsigned long uaddr);
void try_to_unmap_flush(void);
void try_to_unmap_flush_dirty(void);
void flush_tlb_batched_pending(struct mm_struct *mm);
}

/* Where the walk's range ends in its region. */
static inline unsigned long vma_address_end(const struct page_vma_mapped_walk *pvmw)
{
	const struct vm_area_struct *vma = pvmw->vma;
	unsigned long end;

	if (pvmw->nr_pages == 1)
		return pvmw->address + PAGE_SIZE;
	end = vma->vm_start + ((pvmw->pgoff + pvmw->nr_pages - vma->vm_pgoff) << PAGE_SHIFT);
	if (end < vma->vm_start || end > vma->vm_end)
		end = vma->vm_end;
	return end;
}

/* Ends a walk that returned true before it returned false. */
static inline void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw)
{
	if (pvmw->pte)
		pte_unmap(pvmw->pte);
	if (pvmw->ptl)
		spin_unlock(pvmw->ptl);
}
static inline void folio_add_anon_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma,
					   unsigned long address, rmap_t flags)
{
	folio_add_anon_rmap_ptes(folio, page, 1, vma, address, flags);
}
static inline void folio_add_file_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
	folio_add_file_rmap_ptes(folio, page, 1, vma);
}
static inline void folio_remove_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
	folio_remove_rmap_ptes(folio, page, 1, vma);
}

/* Unmapping a folio from every page table, and write-protecting its
 * mappings before write-back. */
extern "C" {
void try_to_unmap(struct folio *folio, unsigned int flags);
int folio_mkclean(struct folio *folio);
}
