/* Page migration: moving the contents and every reference of a folio to a
 * new one (mm/migrate*.cpp). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/nodemask.h>
#include <korvu/types.h>
#include <trace/events/migrate.h>

struct address_space;
struct folio;
struct page;
struct vm_area_struct;
struct mm_struct;

/* Allocates the destination of a source folio; one reference, unlocked. */
typedef struct folio *(*new_folio_t)(struct folio *folio, unsigned long private_);
/* Takes back an unused destination. */
typedef void (*free_folio_t)(struct folio *folio, unsigned long private_);

/* The argument of alloc_migration_target. */
struct migration_target_control {
	/* -1: the source's node. */
	int nid;
	nodemask_t *nmask;
	gfp_t gfp_mask;
	enum migrate_reason reason;
};

/* Statistics of one migrate_pages call. */
struct migrate_pages_stats {
	int nr_succeeded;
	int nr_failed_pages;
	int nr_thp_succeeded;
	int nr_thp_failed;
	int nr_thp_split;
	int nr_split;
};

/* The operations of a movable page that is not on an LRU list (the
 * mapping word's pointer part with PAGE_MAPPING_MOVABLE). */
struct movable_operations {
	bool (*isolate_page)(struct page *page, unsigned int mode);
	int (*migrate_page)(struct page *dst, struct page *src, enum migrate_mode mode);
	void (*putback_page)(struct page *page);
};

/* Flags of remove_migration_ptes. */
enum rmp_flags {
	RMP_LOCKED = 1 << 0,
	RMP_USE_SHARED_ZEROPAGE = 1 << 1,
};

struct pt_regs;

extern "C" {
int migrate_pages(struct list_head *from, new_folio_t get_new_folio, free_folio_t put_new_folio,
		  unsigned long private_, enum migrate_mode mode, int reason, unsigned int *ret_succeeded);
void putback_movable_pages(struct list_head *l);
bool isolate_movable_page(struct page *page, unsigned int mode);
bool isolate_folio_to_list(struct folio *folio, struct list_head *list);
struct folio *alloc_migration_target(struct folio *src, unsigned long private_);
int migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, enum migrate_mode mode);
int filemap_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
			  enum migrate_mode mode);
int buffer_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
			 enum migrate_mode mode);
int buffer_migrate_folio_norefs(struct address_space *mapping, struct folio *dst, struct folio *src,
				enum migrate_mode mode);
int folio_migrate_mapping(struct address_space *mapping, struct folio *newfolio, struct folio *folio,
			  int extra_count);
void folio_migrate_flags(struct folio *newfolio, struct folio *folio);
void remove_migration_ptes(struct folio *src, struct folio *dst, int flags);
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
void pmd_migration_entry_wait(struct mm_struct *mm, pmd_t *pmd);
int move_to_new_folio(struct folio *dst, struct folio *src, enum migrate_mode mode);

/* mm/migrate_calls.cpp */
int migrate_to_node(struct mm_struct *mm, int source, int dest, int flags);
int do_migrate_pages(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to, int flags);
int do_pages_move(struct mm_struct *mm, nodemask_t task_nodes, unsigned long nr_pages,
		  const void __user *__user *pages, const int __user *nodes, int __user *status, int flags);
int move_pages_and_store_status(int node, struct list_head *pagelist, int __user *status, unsigned long start,
				unsigned long i, unsigned long nr_pages);
int do_pages_stat(struct mm_struct *mm, unsigned long nr_pages, const void __user *__user *pages,
		  int __user *status);
long kernel_migrate_pages(pid_t pid, unsigned long maxnode, const unsigned long __user *old_nodes,
			  const unsigned long __user *new_nodes);
long kernel_move_pages(pid_t pid, unsigned long nr_pages, const void __user *__user *pages,
		       const int __user *nodes, int __user *status, int flags);
/* The 32-bit entries of migrate_pages and move_pages. */
long __ia32_sys_migrate_pages(const struct pt_regs *regs);
long __ia32_sys_move_pages(const struct pt_regs *regs);
int migrate_misplaced_folio_prepare(struct folio *folio, struct vm_area_struct *vma, int node);
int migrate_misplaced_folio(struct folio *folio, int node);
struct folio *alloc_misplaced_dst_folio(struct folio *src, unsigned long data);
long __x64_sys_migrate_pages(const struct pt_regs *regs);
long __x64_sys_move_pages(const struct pt_regs *regs);
}

/* A reference on the folio of a page that is not a tail page; NULL for a
 * free page or a tail (whose count is always zero). */
static inline struct folio *folio_get_nontail_page(struct page *page)
{
	if (unlikely(!get_page_unless_zero(page)))
		return nullptr;
	return (struct folio *)page;
}

/* Large enough for a PMD entry to map it. */
static inline bool folio_test_pmd_mappable(const struct folio *folio) { return folio_order(folio) >= HPAGE_PMD_ORDER; }

/* The references legitimate owners hold besides a migrating caller. */
extern "C" int folio_expected_ref_count(struct folio *folio);

/* A movable page that is not on an LRU list. */
static inline bool __folio_test_movable(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}
static inline bool __PageMovable(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}
static inline const struct movable_operations *page_movable_ops(const struct page *page)
{
	return (const struct movable_operations *)((unsigned long)page->mapping - PAGE_MAPPING_MOVABLE);
}
/* Marked movable and with operations present. */
static inline bool PageMovable(const struct page *page)
{
	return __PageMovable(page) && page_movable_ops(page) != nullptr;
}
static inline void __SetPageMovable(struct page *page, const struct movable_operations *mops)
{
	page->mapping = (struct address_space *)((unsigned long)mops | PAGE_MAPPING_MOVABLE);
}
static inline void __ClearPageMovable(struct page *page) { page->mapping = (struct address_space *)PAGE_MAPPING_MOVABLE; }

static inline bool PageIsolated(const struct page *page) { return test_bit(PG_isolated, &page->flags); }
static inline void SetPageIsolated(struct page *page) { set_bit(PG_isolated, &page->flags); }
static inline void ClearPageIsolated(struct page *page) { clear_bit(PG_isolated, &page->flags); }
