/* NUMA memory policies: on which nodes the pages of a task or of a region
 * are allocated, and the allocators that follow them. A region's policy
 * pointer (NULL for the task's policy) is copied, compared and dropped
 * when regions are split and merged. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/gfp.h>
#include <korvu/mm_types.h>
#include <korvu/nodemask.h>
#include <uapi/korvu/mempolicy.h>

/* Internal flags, never shown to programs. */
/* In a shared-policy tree; lookups hold references. */
#define MPOL_FLAG_SHARED (1 << 0)
/* Misplaced pages move on NUMA hinting faults. */
#define MPOL_FLAG_MIGRATE_ON_FAULT (1 << 3)
/* On a hinting fault the target is the faulting CPU's node. */
#define MPOL_FLAG_REF_NODE (1 << 4)

/* Internal mbind flags, above the ones programs pass: holes in the range
 * are fine; queue the folios off the given nodes; write-lock each region
 * walked. */
#define MPOL_MBIND_DISCONTIG_OK (1 << 4)
#define MPOL_MBIND_INVERT (1 << 5)
#define MPOL_MBIND_WRLOCK (1 << 6)
/* The no-index value of an interleave index: use the task's running
 * interleave state instead. */
#define NO_INTERLEAVE_INDEX (-1UL)

struct mempolicy {
	atomic_t refcnt;
	unsigned short mode;
	unsigned short flags;
	/* After intersection with the allowed nodes; one node for
	 * MPOL_PREFERRED. */
	nodemask_t nodes;
	/* Preferred node of bind and preferred-many allocations, or -1. */
	int home_node;
	union {
		/* The allowed nodes at creation or the last rebind. */
		nodemask_t cpuset_mems_allowed;
		/* The mask as the user gave it, kept with any mode flag. */
		nodemask_t user_nodemask;
	} w;
};

struct task_struct;
struct vm_area_struct;
struct folio;

/* The policy and interleave base mbind migrates by. */
struct migration_mpol {
	struct mempolicy *pol;
	pgoff_t ilx;
};

extern "C" {
extern struct mempolicy default_policy;
/* The highest zone type policies restrict (the page allocator sets it). */
extern enum zone_type policy_zone;

struct mempolicy *mpol_new(unsigned short mode, unsigned short flags, nodemask_t *nodes);
struct mempolicy *__mpol_dup(struct mempolicy *pol);
bool __mpol_equal(struct mempolicy *a, struct mempolicy *b);
void __mpol_put(struct mempolicy *pol);
void mpol_rebind_policy(struct mempolicy *pol, const nodemask_t *newmask);
void mpol_rebind_task(struct task_struct *tsk, const nodemask_t *newmask);
void mpol_rebind_mm(struct mm_struct *mm, nodemask_t *newmask);
void mpol_relative_nodemask(nodemask_t *ret, const nodemask_t *orig, const nodemask_t *rel);
struct mempolicy *get_task_policy(struct task_struct *p);
void numa_default_policy(void);
void mpol_put_task_policy(struct task_struct *task);
long do_set_mempolicy(unsigned short mode, unsigned short flags, nodemask_t *nodes);
long kernel_set_mempolicy(int mode, const unsigned long __user *nmask, unsigned long maxnode);
long kernel_get_mempolicy(int __user *policy, unsigned long __user *nmask, unsigned long maxnode,
			  unsigned long addr, unsigned long flags);
int get_nodes(nodemask_t *nodes, const unsigned long __user *nmask, unsigned long maxnode);
long sys_set_mempolicy(int mode, const unsigned long __user *nmask, unsigned long maxnode);
long sys_set_mempolicy_home_node(unsigned long start, unsigned long len, unsigned long home_node,
				 unsigned long flags);
long sys_get_mempolicy(int __user *policy, unsigned long __user *nmask, unsigned long maxnode, unsigned long addr,
		       unsigned long flags);
void numa_policy_init(void);

/* Node choice and allocation by policy. */
nodemask_t *policy_nodemask(gfp_t gfp, struct mempolicy *pol, pgoff_t ilx, int *nid);
bool apply_policy_zone(struct mempolicy *policy, enum zone_type zone);
unsigned int interleave_nodes(struct mempolicy *policy);
unsigned int weighted_interleave_nodes(struct mempolicy *policy);
unsigned int interleave_nid(struct mempolicy *pol, pgoff_t ilx);
unsigned int weighted_interleave_nid(struct mempolicy *pol, pgoff_t ilx);
unsigned int read_once_policy_nodemask(struct mempolicy *pol, nodemask_t *mask);
struct page *alloc_pages_mpol_noprof(gfp_t gfp, unsigned int order, struct mempolicy *pol, pgoff_t ilx, int nid);
struct folio *folio_alloc_mpol_noprof(gfp_t gfp, unsigned int order, struct mempolicy *pol, pgoff_t ilx,
				      int nid);
struct folio *vma_alloc_folio_noprof(gfp_t gfp, int order, struct vm_area_struct *vma, unsigned long addr);
unsigned long alloc_pages_bulk_array_mempolicy_noprof(gfp_t gfp, unsigned long nr_pages,
						      struct page **page_array);
unsigned long alloc_pages_bulk_array_weighted_interleave(gfp_t gfp, struct mempolicy *pol,
							 unsigned long nr_pages, struct page **page_array);
bool init_nodemask_of_mempolicy(nodemask_t *mask);
int mempolicy_slab_node(void);
bool mempolicy_in_oom_domain(struct task_struct *tsk, const nodemask_t *mask);
int numa_nearest_node(int node, unsigned int state);

/* Region policies. */
struct mempolicy *__get_vma_policy(struct vm_area_struct *vma, unsigned long addr, pgoff_t *ilx);
struct mempolicy *get_vma_policy(struct vm_area_struct *vma, unsigned long addr, int order, pgoff_t *ilx);
bool vma_policy_mof(struct vm_area_struct *vma);
int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst);
bool vma_migratable(struct vm_area_struct *vma);
struct vm_fault;
/* The node a folio met by a hinting fault should move to, or -1. Caller
 * holds the page-table lock. */
int mpol_misplaced(struct folio *folio, struct vm_fault *vmf, unsigned long addr);
/* mbind: a range's policy, and the folios that break it moved or found. */
struct list_head;
long kernel_mbind(unsigned long start, unsigned long len, unsigned long mode, const unsigned long __user *nmask,
		  unsigned long maxnode, unsigned int flags);
long sys_mbind(unsigned long start, unsigned long len, unsigned long mode, const unsigned long __user *nmask,
	       unsigned long maxnode, unsigned int flags);
long do_mbind(unsigned long start, unsigned long len, unsigned short mode, unsigned short mode_flags,
	      nodemask_t *nmask, unsigned long flags);
/* Isolates the folios of [start, end) on nodes (off them with the invert
 * flag) onto pagelist; the number left behind, or an error. Caller holds
 * mmap_lock (for writing with the write-lock flag). */
long queue_pages_range(struct mm_struct *mm, unsigned long start, unsigned long end, nodemask_t *nodes,
		       unsigned long flags, struct list_head *pagelist);
bool migrate_folio_add(struct folio *folio, struct list_head *foliolist, unsigned long flags);
/* The 32-bit entries of the policy calls. */
struct pt_regs;
long __ia32_sys_mbind(const struct pt_regs *regs);
long __ia32_sys_set_mempolicy(const struct pt_regs *regs);
long __ia32_sys_get_mempolicy(const struct pt_regs *regs);
/* The destination allocator of mbind: private_ is a migration_mpol. */
struct folio *alloc_migration_target_by_mpol(struct folio *src, unsigned long private_);
/* Node, policy and mask of a huge-page allocation at addr; the caller
 * drops the policy with mpol_cond_put. */
int huge_node(struct vm_area_struct *vma, unsigned long addr, gfp_t gfp_flags, struct mempolicy **mpol,
	      nodemask_t **nodemask);
}

#define vma_alloc_folio(...) vma_alloc_folio_noprof(__VA_ARGS__)
#define alloc_pages_mpol(...) alloc_pages_mpol_noprof(__VA_ARGS__)

static inline struct mempolicy *vma_policy(const struct vm_area_struct *vma) { return vma->vm_policy; }
static inline bool mpol_equal(struct mempolicy *a, struct mempolicy *b)
{
	if (a == b)
		return true;
	return __mpol_equal(a, b);
}
static inline void mpol_put(struct mempolicy *pol)
{
	if (pol)
		__mpol_put(pol);
}
static inline void mpol_get(struct mempolicy *pol)
{
	if (pol)
		atomic_inc(&pol->refcnt);
}
/* Drops a reference only when a shared-tree lookup took one. */
static inline void mpol_cond_put(struct mempolicy *pol)
{
	if (pol && (pol->flags & MPOL_FLAG_SHARED))
		__mpol_put(pol);
}
static inline struct mempolicy *mpol_dup(struct mempolicy *pol)
{
	return pol ? __mpol_dup(pol) : nullptr;
}
static inline bool mpol_is_preferred_many(struct mempolicy *pol) { return pol->mode == MPOL_PREFERRED_MANY; }

/* Per-range policies of a shared-memory file, by file page offset; an
 * empty tree means the default policy. */
#include <korvu/rbtree.h>
#include <korvu/rwlock.h>

struct shared_policy {
	struct rb_root root;
	rwlock_t lock;
};

/* One range [start, end) of file page offsets and its own copy of the
 * policy (marked MPOL_FLAG_SHARED); ranges in a tree never overlap. */
struct sp_node {
	struct rb_node nd;
	pgoff_t start, end;
	struct mempolicy *policy;
};

extern "C" {
void mpol_shared_policy_init(struct shared_policy *sp, struct mempolicy *mpol);
void mpol_free_shared_policy(struct shared_policy *sp);
/* The text form "mode[=flags][:nodes]": parse gives 0 with *mpol set
 * (NULL for the default policy) or 1 for text naming no policy, and
 * leaves str as it was; print writes at most maxlen bytes. */
extern const char *const policy_modes[MPOL_MAX];
int mpol_parse_str(char *str, struct mempolicy **mpol);
void mpol_to_str(char *buffer, int maxlen, struct mempolicy *pol);
/* The per-range memory policies of a shared-memory file. */
struct mempolicy *mpol_shared_policy_lookup(struct shared_policy *sp, pgoff_t idx);
int mpol_set_shared_policy(struct shared_policy *sp, struct vm_area_struct *vma, struct mempolicy *mpol);
struct sp_node *sp_alloc(pgoff_t start, pgoff_t end, struct mempolicy *pol);
void sp_insert(struct shared_policy *sp, struct sp_node *new_node);
struct sp_node *sp_lookup(struct shared_policy *sp, pgoff_t start, pgoff_t end);
int mempolicy_sysfs_init(void);
/* "numa_balancing=": "enable" or "disable" (1), else a warning (0). */
int setup_numabalancing(char *str);
/* Makes the range's present pages take a hinting fault on their next
 * access; the number of entries changed. Caller holds mmap_lock. */
unsigned long change_prot_numa(struct vm_area_struct *vma, unsigned long addr, unsigned long end);
}
