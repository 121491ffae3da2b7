/* Huge-page pools: the per-size pool records, reservations and subpools,
 * and what other subsystems call of them. */
#pragma once

#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/numa.h>
#include <korvu/nodemask.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/gfp_types.h>
#include <arch/pgtable_types.h>

struct file;
struct folio;
struct inode;
struct kobject;
struct mm_struct;
struct mmu_gather;
struct page_counter;
struct seq_file;
struct vm_area_struct;
struct cgroup_subsys_state;
struct hugetlb_cgroup;
struct mmu_gather;
struct page;
struct vm_operations_struct;

/* The creation kinds of hugetlb_file_setup. */
#define HUGETLB_SHMFS_INODE 1
#define HUGETLB_ANONHUGE_INODE 2

/* At most two sizes: 2 MiB and, where the processor has them, 1 GiB. */
#define HUGE_MAX_HSTATE 2
/* The largest order the page allocator serves; larger sizes are gigantic. */
#define HUGETLB_MAX_BUDDY_ORDER 10
#define HSTATE_NAME_LEN 32

/*
 * One pool per huge-page size. Every counter and list is guarded by
 * hugetlb_lock (taken with interrupts disabled); resize_lock serialises
 * changes of the pool size and is taken before hugetlb_lock.
 */
struct hstate {
	struct mutex resize_lock;
	struct lock_class_key resize_key;
	int next_nid_to_alloc;
	int next_nid_to_free;
	unsigned int order;
	unsigned int demote_order;
	unsigned long mask;
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	struct list_head hugepage_activelist;
	struct list_head hugepage_freelists[MAX_NUMNODES];
	unsigned int max_huge_pages_node[MAX_NUMNODES];
	unsigned int nr_huge_pages_node[MAX_NUMNODES];
	unsigned int free_huge_pages_node[MAX_NUMNODES];
	unsigned int surplus_huge_pages_node[MAX_NUMNODES];
	char name[HSTATE_NAME_LEN];
};

/* Bits of a pool folio's private word. */
enum hugetlb_page_flags {
	HPG_restore_reserve = 0,
	HPG_migratable,
	HPG_temporary,
	HPG_freed,
	HPG_vmemmap_optimized,
	HPG_raw_hwp_unreliable,
};

/*
 * Which huge-page indices of a file (shared) are reserved, or of a
 * private mapping have consumed their reservation. lock guards regions,
 * adds_in_progress and the cache; it is innermost.
 */
struct resv_map {
	struct kref refs;
	spinlock_t lock;
	struct list_head regions;
	long adds_in_progress;
	struct list_head region_cache;
	long region_cache_count;
	struct rw_semaphore rw_sema;
	struct page_counter *reservation_counter;
	unsigned long pages_per_hpage;
	struct cgroup_subsys_state *css;
};

/* A half-open range [from, to) of huge-page indices. */
struct file_region {
	struct list_head link;
	long from;
	long to;
	struct page_counter *reservation_counter;
	struct cgroup_subsys_state *css;
};

/* The limits of one hugetlbfs mount, counted in huge pages. */
struct hugepage_subpool {
	spinlock_t lock;
	long count;
	long max_hpages;
	long used_hpages;
	struct hstate *hstate;
	long min_hpages;
	long rsv_hpages;
};

/* The per-VMA lock of a shared hugetlb mapping. */
struct hugetlb_vma_lock {
	struct kref refs;
	struct rw_semaphore rw_sema;
	struct vm_area_struct *vma;
};

/* The private data of a hugetlbfs superblock; stat_lock guards the inode
 * counts. */
struct hugetlbfs_sb_info {
	long max_inodes;
	long free_inodes;
	spinlock_t stat_lock;
	struct hstate *hstate;
	struct hugepage_subpool *spool;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

/* Flags in the low bits of a private hugetlb VMA's private word. */
#define HPAGE_RESV_OWNER (1UL << 0)
#define HPAGE_RESV_UNMAPPED (1UL << 1)
#define HPAGE_RESV_MASK (HPAGE_RESV_OWNER | HPAGE_RESV_UNMAPPED)

enum vma_resv_mode {
	VMA_NEEDS_RESV = 0,
	VMA_COMMIT_RESV,
	VMA_END_RESV,
	VMA_ADD_RESV,
	VMA_DEL_RESV,
};

extern "C" {
extern struct hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int hugetlb_max_hstate;
extern int default_hstate_idx;
extern spinlock_t hugetlb_lock;
extern int sysctl_hugetlb_shm_group;

/* A node device's "hugepages" directory, made and dropped with it. */
struct node;
void hugetlb_register_node(struct node *node);
void hugetlb_unregister_node(struct node *node);
}

#define default_hstate (hstates[default_hstate_idx])
#define for_each_hstate(h) for ((h) = hstates; (h) < &hstates[hugetlb_max_hstate]; (h)++)

static inline unsigned int huge_page_order(const struct hstate *h) { return h->order; }
static inline unsigned long huge_page_shift(const struct hstate *h) { return h->order + 12; }
static inline unsigned long huge_page_mask(const struct hstate *h) { return h->mask; }
static inline unsigned long pages_per_huge_page(const struct hstate *h) { return 1UL << h->order; }
static inline bool hstate_is_gigantic(const struct hstate *h) { return h->order > HUGETLB_MAX_BUDDY_ORDER; }
static inline unsigned int hstate_index(const struct hstate *h) { return (unsigned int)(h - hstates); }
static inline unsigned long persistent_huge_pages(const struct hstate *h)
{
	return h->nr_huge_pages - h->surplus_huge_pages;
}
static inline unsigned long available_huge_pages(const struct hstate *h)
{
	return h->free_huge_pages - h->resv_huge_pages;
}

extern "C" {
/* The pool lines of /proc/meminfo, when the processor has large pages. */
void hugetlb_report_meminfo(struct seq_file *m);
/* The per-node lines, appended to buf at offset; the characters written. */
int hugetlb_report_node_meminfo(char *buf, int offset, int nid);
void hugetlb_show_meminfo_node(int nid);
/* "HugetlbPages:" of /proc/PID/status: the pool pages the space maps. */
void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm);
/* A huge-page file of size bytes (a multiple of the page size of the
 * pool with log2 size page_size_log, 0: the default), or an error
 * pointer. */
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, int creat_flags,
				int page_size_log);
/* Whether the file is backed by huge pages. */
bool is_file_hugepages(const struct file *file);
/* The pool of pages of size bytes, or NULL. */
struct hstate *size_to_hstate(unsigned long size);
unsigned long huge_page_size(const struct hstate *h);
unsigned long hugetlb_total_pages(void);
void hugetlb_add_hstate(unsigned int order);
int get_valid_node_allowed(int nid, nodemask_t *nodes_allowed);
/* Returns a pool folio whose last reference went to its pool. */
void free_huge_folio(struct folio *folio);
/* Takes a mapped pool folio off the active list onto list for migration,
 * with a reference. */
bool isolate_hugetlb(struct folio *folio, struct list_head *list);
/* Returns an isolated pool folio to the active list and drops that
 * reference. */
void folio_putback_active_hugetlb(struct folio *folio);
/* After a migration copy: the pool state goes to the new folio. */
void move_hugetlb_state(struct folio *old_folio, struct folio *new_folio, int reason);
/* For a range being emptied: 0 (isolated, replaced or no longer a pool
 * page), -EBUSY or -ENOMEM. */
int isolate_or_dissolve_huge_page(struct page *page, struct list_head *list);
/* 1 with a reference taken, 0 (free or not a pool page), -EBUSY. */
int get_hwpoison_hugetlb_folio(struct folio *folio, bool *hugetlb, bool unpoison);
/* The lock of a huge entry of sz bytes: a PMD table's own lock, as the
 * table may be shared; the address space's for larger sizes. */
spinlock_t *huge_pte_lockptr(unsigned long sz, struct mm_struct *mm, pte_t *pte);
/* Shared PMD tables of huge-page files. */
bool want_pmd_share(struct vm_area_struct *vma, unsigned long addr);
pte_t *huge_pmd_share(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pud_t *pud);
int huge_pmd_unshare(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
void huge_pmd_unshare_flush(struct mmu_gather *tlb, struct vm_area_struct *vma);
void adjust_range_if_pmd_sharing_possible(struct vm_area_struct *vma, unsigned long *start, unsigned long *end);
void hugetlb_unshare_pmds(struct vm_area_struct *vma, unsigned long start, unsigned long end, bool take_locks);
void hugetlb_unshare_all_pmds(struct vm_area_struct *vma);
/* Called with i_mmap_rwsem held for writing while vma is split at addr. */
void hugetlb_split(struct vm_area_struct *vma, unsigned long addr);

/* The pool (hugetlb.cpp). */
void enqueue_hugetlb_folio(struct hstate *h, struct folio *folio);
struct folio *dequeue_hugetlb_folio_nodemask(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask);
struct folio *alloc_fresh_hugetlb_folio(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask);
struct folio *alloc_surplus_hugetlb_folio(struct hstate *h, gfp_t gfp_mask, int nid, nodemask_t *nmask);
void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages);
int dissolve_free_hugetlb_folio(struct folio *folio);
int dissolve_free_hugetlb_folios(unsigned long start_pfn, unsigned long end_pfn);
/* Waits until pages freed in the background are back with the page allocator. */
void wait_for_freed_hugetlb_folios(void);
ssize_t __nr_hugepages_store_common(bool obey_mempolicy, struct hstate *h, int nid, unsigned long count,
				    size_t len);
gfp_t htlb_alloc_mask(struct hstate *h);
struct folio *alloc_hugetlb_folio_nodemask(struct hstate *h, int preferred_nid, nodemask_t *nmask, gfp_t gfp_mask,
					   bool allow_alloc_fallback);
struct folio *alloc_hugetlb_folio_reserve(struct hstate *h, int preferred_nid, nodemask_t *nmask, gfp_t gfp_mask);
int hugepages_setup(char *s);
int hugepagesz_setup(char *s);
int default_hugepagesz_setup(char *s);

/* Reservations and subpools (hugetlb_resv.cpp). */
struct resv_map *resv_map_alloc(void);
void resv_map_release(struct kref *ref);
long region_chg(struct resv_map *resv, long f, long t, long *out_regions_needed);
long region_add(struct resv_map *resv, long f, long t, long in_regions_needed, struct hstate *h,
		struct hugetlb_cgroup *h_cg);
void region_abort(struct resv_map *resv, long f, long t, long regions_needed);
long region_del(struct resv_map *resv, long f, long t);
long region_count(struct resv_map *resv, long f, long t);
struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages);
void hugepage_put_subpool(struct hugepage_subpool *spool);
long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta);
long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);
int hugetlb_acct_memory(struct hstate *h, long delta);
bool hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			   unsigned long vm_flags);
long hugetlb_unreserve_pages(struct inode *inode, long start, long end, long freed);
void hugetlb_fix_reserve_counts(struct inode *inode);
long __vma_reservation_common(struct hstate *h, struct vm_area_struct *vma, unsigned long addr,
			      enum vma_resv_mode mode);
bool vma_has_reserves(struct vm_area_struct *vma, long chg);
void restore_reserve_on_error(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
			      struct folio *folio);
void clear_vma_resv_huge_pages(struct vm_area_struct *vma);
void hugetlb_dup_vma_private(struct vm_area_struct *vma);
bool __vma_private_lock(struct vm_area_struct *vma);
struct folio *alloc_hugetlb_folio(struct vm_area_struct *vma, unsigned long addr, bool avoid_reserve);

/* The file system's operations (fs/hugetlbfs/inode.cpp). */
extern const struct file_operations hugetlbfs_file_operations;
extern const struct address_space_operations hugetlbfs_aops;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
extern const struct super_operations hugetlbfs_ops;

/* Hugetlb mappings (hugetlb_vma.cpp). */
extern const struct vm_operations_struct hugetlb_vm_ops;
unsigned int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			   unsigned int flags);
void __hugetlb_zap_begin(struct vm_area_struct *vma, unsigned long *start, unsigned long *end);
void __hugetlb_zap_end(struct vm_area_struct *vma, bool final_unmap);
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, struct page *ref_page, unsigned int zap_flags);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page, unsigned int zap_flags);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *dst_vma,
			    struct vm_area_struct *src_vma);
unsigned long move_hugetlb_page_tables(struct vm_area_struct *vma, struct vm_area_struct *new_vma,
				       unsigned long old_addr, unsigned long new_addr, unsigned long len);
long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
			       pgprot_t newprot, unsigned long cp_flags);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);
/* The pool of 2^page_size_log bytes (0: the default), or NULL. */
struct hstate *hstate_sizelog(int page_size_log);
/* The page size of a huge-page file. */
unsigned long hugetlb_file_page_size(struct file *file);
/* The huge entry of addr for pages of sz bytes, or NULL when its table
 * is absent. */
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr, unsigned long sz);
void hugetlb_vma_lock_read(struct vm_area_struct *vma);
void hugetlb_vma_unlock_read(struct vm_area_struct *vma);
void hugetlb_vma_lock_write(struct vm_area_struct *vma);
void hugetlb_vma_unlock_write(struct vm_area_struct *vma);
int hugetlb_vma_trylock_write(struct vm_area_struct *vma);
}
