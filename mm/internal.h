/* Interfaces the memory-core files share among themselves. */
#pragma once

struct ctl_table;

#include <korvu/gfp.h>
#include <korvu/jump_label.h>
#include <korvu/mempolicy.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmzone.h>
#include <korvu/pageblock-flags.h>
#include <korvu/vmstat.h>

/*
 * The rights and watermark choice of one request, carried through the
 * allocator. The low two bits select the watermark to test.
 */
#define AF_WMARK_MIN WMARK_MIN
#define AF_WMARK_LOW WMARK_LOW
#define AF_WMARK_HIGH WMARK_HIGH
#define AF_WMARK_MASK 0x03u
#define AF_NO_WATERMARKS 0x04u
#define AF_OOM 0x08u
#define AF_NON_BLOCK 0x10u
#define AF_MIN_RESERVE 0x20u
#define AF_CPUSET 0x40u
#define AF_NOFRAGMENT 0x100u
#define AF_HIGHATOMIC 0x200u
#define AF_KSWAPD 0x800u
#define AF_RESERVES (AF_OOM | AF_NON_BLOCK | AF_MIN_RESERVE | AF_HIGHATOMIC)

static_assert(AF_MIN_RESERVE == __GFP_HIGH && AF_KSWAPD == __GFP_KSWAPD_RECLAIM);
static_assert(AF_RESERVES == 0x238);

/* Fruitless passes before reclaim gives a node up. */
#define MAX_RECLAIM_RETRIES 16

/* node_reclaim_mode bits, and node_reclaim results. */
#define RECLAIM_ZONE (1 << 0)
#define RECLAIM_WRITE (1 << 1)
#define RECLAIM_UNMAP (1 << 2)
#define NODE_RECLAIM_NOSCAN (-2)
#define NODE_RECLAIM_FULL (-1)
#define NODE_RECLAIM_SOME 0
#define NODE_RECLAIM_SUCCESS 1
/* Node reclaim starts gently. */
#define NODE_RECLAIM_PRIORITY 4

/* One request, built on the stack. */
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

/* Flags of a free. */
typedef unsigned int fpi_t;
#define FPI_NONE 0u
#define FREE_SKIP_REPORT (1u << 0)
#define FREE_TO_TAIL (1u << 1)

/* How a run of removals under one lock hold falls back. */
enum rmqueue_mode {
	RMQUEUE_NORMAL,
	RMQUEUE_CMA,
	RMQUEUE_CLAIM,
	RMQUEUE_STEAL,
};

/* The last range the frame-to-node lookup found. */
struct early_pfnnid_cache {
	unsigned long last_start;
	unsigned long last_end;
	int last_nid;
};

/* The memory type a frame inserted into vma must be mapped with, folded
 * into prot (mm/memory_insert.cpp). */
extern "C" void track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, pfn_t pfn);

/* Page-state checking at allocation and free, and zeroing. */
extern "C" {
extern struct static_key_true init_on_alloc;
extern struct static_key_false init_on_free;
extern struct static_key_false check_pages_enabled;
/* On while deferred page initialisation may still grow a zone. */
extern struct static_key_true deferred_pages;
/* On while NUMA outcomes are counted (the "numa_stat" sysctl). */
extern struct static_key_true vm_numa_stat_key;
extern bool _init_on_alloc_enabled_early, _init_on_free_enabled_early;
extern struct early_pfnnid_cache early_pfnnid_cache;
/* Weights of weighted interleaving by node id, under RCU; none until set. */
extern u8 *iw_table;
/* A node's interleave weight: its table entry, 1 where none is set. */
unsigned int get_il_weight(int node);
/* The per-node policy of tasks without their own; mode 0 means unused. */
extern struct mempolicy preferred_node_policy[MAX_NUMNODES];
/* Start-up's choice of NUMA balancing: the boot parameter's, else on
 * when several nodes are online. */
void check_numabalancing_enable(void);
extern int node_reclaim_mode;
extern int node_reclaim_distance;
extern unsigned long highest_memmap_pfn;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int sysctl_min_unmapped_ratio, sysctl_min_slab_ratio;
extern seqlock_t zonelist_update_seq;
extern enum zone_type policy_zone;
#define NUMA_ZONELIST_ORDER_LEN 16
extern char numa_zonelist_order[NUMA_ZONELIST_ORDER_LEN];
extern struct mutex pcp_batch_high_lock;

/* page_alloc.cpp: the buddy lists and the request paths. */
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags);
void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn, int order, fpi_t fpi);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   fpi_t fpi_flags);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags);
bool free_pages_prepare(struct page *page, unsigned int order);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
		       enum rmqueue_mode *mode);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
			   bool *can_steal);
int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt);
bool move_freepages_block_isolate(struct zone *zone, struct page *page, int migratetype);
unsigned long find_large_buddy(unsigned long start_pfn);

/* page_alloc_contig.cpp: contiguous ranges and blocks taken off the lists */
struct compact_control;
int __alloc_contig_migrate_range(struct compact_control *cc, unsigned long start, unsigned long end,
				 int migratetype);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);
int __isolate_free_page(struct page *page, unsigned int order);
void __putback_isolated_page(struct page *page, unsigned int order, int mt);
bool take_page_off_buddy(struct page *page);
bool put_page_back_buddy(struct page *page);
unsigned long __offline_isolated_pages(unsigned long start_pfn, unsigned long end_pfn);

/* The first page of a page-block range wholly on line and in zone. */
static inline struct page *pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	if (zone->contiguous)
		return pfn_to_page(start_pfn);
	return __pageblock_pfn_to_page(start_pfn, end_pfn, zone);
}
void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
bool is_free_buddy_page(const struct page *page);
bool check_new_pages(struct page *page, unsigned int order);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);
/* Allocator flag letting free pages of CMA blocks count toward a
 * watermark. Until CMA areas: it changes nothing. */
#define ALLOC_CMA 0x80u
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, gfp_t gfp_mask);
bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid, nodemask_t *nodemask,
			 struct alloc_context *ac, gfp_t *alloc_gfp, unsigned int *alloc_flags);
unsigned int alloc_flags_nofragment(struct zone *zone, gfp_t gfp_mask);
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
				    const struct alloc_context *ac);
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac);
void zone_statistics(struct zone *preferred_zone, struct zone *z, long nr_account);
bool free_page_is_bad(struct page *page);
void free_page_is_bad_report(struct page *page);
int free_tail_page_prepare(struct page *head_page, struct page *page);

/* per_cpu_pages.cpp: the per-CPU lists in front of the buddy lists. */
DECLARE_PER_CPU(struct per_cpu_pages, boot_pageset);
DECLARE_PER_CPU(struct per_cpu_zonestat, boot_zonestats);
DECLARE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);
struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			     int migratetype, unsigned int alloc_flags);
struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list);
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
			    unsigned int order);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex);
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void zone_pcp_init(struct zone *zone);
void setup_zone_pageset(struct zone *zone);
void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
void zone_pcp_update(struct zone *zone, int cpu_online);
int zone_batchsize(struct zone *zone);
int percpu_pagelist_high_fraction_write(int value);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);

/* zonelist.cpp */
void build_all_zonelists_init(void);
int find_next_best_node(int node, nodemask_t *used_node_mask);
int numa_zonelist_order_write(const char *value);

/* watermark.cpp */
void calculate_totalreserve_pages(void);
void setup_min_unmapped_ratio(void);
void setup_min_slab_ratio(void);
void page_alloc_sysctl_init(void);
int min_free_kbytes_write(int value);
int watermark_scale_factor_write(int value);
int lowmem_reserve_ratio_write(const int *ratios);
int min_unmapped_ratio_write(int value);
int min_slab_ratio_write(int value);
int vm_numa_stat_write(int value);
int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos);
int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
						 size_t *lenp, loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos);
int sysctl_min_unmapped_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					     loff_t *ppos);
int sysctl_min_slab_ratio_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					 loff_t *ppos);
int numa_zonelist_order_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				loff_t *ppos);

/* mm_init.cpp: zone and page-record set-up, deferred initialisation. */
bool deferred_grow_zone(struct zone *zone, unsigned int order);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, enum meminit_context context, void *altmap, int migratetype);
void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node);
void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid, bool exact_nid);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
void mem_debugging_and_hardening_init(void);
bool early_page_initialised(unsigned long pfn, int nid);

/* sparse.cpp */
void sparse_init_subsection_map(unsigned long pfn, unsigned long nr_pages);
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid, void *altmap,
				       void *pgmap);
void *sparse_buffer_alloc(unsigned long size);
int sparse_index_init(unsigned long section_nr, int nid);
}

/*
 * Boot values. Each memory subsystem puts every global it owns (tunables,
 * boot parameters, counters, set-up state) to the value the image starts
 * with; start-up calls them through mm_set_defaults() before setup_arch,
 * and host programs call the same functions whenever they boot their
 * memory again, so no second copy of any value exists.
 */
void memblock_set_defaults(void);
void sparse_set_defaults(void);
void numa_memblks_set_defaults(void);
void mm_init_set_defaults(void);
/* Gives back the per-CPU lists of zones of an earlier boot, too. */
void per_cpu_pages_set_defaults(void);
void page_alloc_set_defaults(void);
void watermark_set_defaults(void);
void zonelist_set_defaults(void);
void vmstat_set_defaults(void);
void slab_set_defaults(void);

static inline bool pcp_allowed_order(unsigned int order)
{
	return order <= PAGE_ALLOC_COSTLY_ORDER || order == pageblock_order;
}

static inline unsigned int order_to_pindex(int migratetype, int order)
{
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		return NR_LOWORDER_PCP_LISTS + (migratetype == MIGRATE_MOVABLE);
	return (MIGRATE_PCPTYPES * order) + migratetype;
}

static inline int pindex_to_order(unsigned int pindex)
{
	return pindex < NR_LOWORDER_PCP_LISTS ? (int)(pindex / MIGRATE_PCPTYPES) : pageblock_order;
}

/* The free-list primitives: no accounting, the zone lock held. */
static inline void __add_to_free_list(struct page *page, struct zone *zone, unsigned int order,
				      int migratetype, bool tail)
{
	struct free_area *area = &zone->free_area[order];

	if (tail)
		list_add_tail(&page->buddy_list, &area->free_list[migratetype]);
	else
		list_add(&page->buddy_list, &area->free_list[migratetype]);
	area->nr_free++;
}

static inline void set_buddy_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

/* Free pages on isolated lists are not free for anybody. */
static inline void account_freepages(struct zone *zone, int nr_pages, int migratetype)
{
	if (is_migrate_isolate(migratetype))
		return;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_highatomic(migratetype))
		WRITE_ONCE(zone->nr_free_highatomic, zone->nr_free_highatomic + nr_pages);
}

static inline void __del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order,
					     int migratetype)
{
	if (PageReported(page))
		__ClearPageReported(page);
	list_del(&page->buddy_list);
	__ClearPageBuddy(page);
	set_page_private(page, 0);
	zone->free_area[order].nr_free--;
}

/* Splits a block of order high down to low; the upper halves go back on
 * the lists. Returns the pages given back. */
static inline unsigned int expand(struct zone *zone, struct page *page, int low, int high, int migratetype)
{
	unsigned int size = 1U << high;
	unsigned int nr_added = 0;

	while (high > low) {
		high--;
		size >>= 1;
		__add_to_free_list(&page[size], zone, high, migratetype, false);
		set_buddy_order(&page[size], high);
		nr_added += size;
	}
	return nr_added;
}

static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], struct page, buddy_list);
}

static inline bool free_area_empty(struct free_area *area, int migratetype)
{
	return list_empty(&area->free_list[migratetype]);
}

/* The record of the free buddy of (page, pfn, order), or NULL. */
static inline bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order)
{
	if (!PageBuddy(buddy) || buddy_order(buddy) != order)
		return false;
	return page_zone_id(page) == page_zone_id(buddy);
}

static inline struct page *find_buddy_page_pfn(struct page *page, unsigned long pfn, unsigned int order,
					       unsigned long *buddy_pfn)
{
	unsigned long __buddy_pfn = pfn ^ (1UL << order);
	struct page *buddy = page + (long)(__buddy_pfn - pfn); /* may step back */

	if (buddy_pfn)
		*buddy_pfn = __buddy_pfn;
	if (page_is_buddy(page, buddy, order))
		return buddy;
	return nullptr;
}

/* Whether an allocation must clear the block: zeroing on free already
 * did when it is on. */
static inline bool want_init_on_alloc(gfp_t flags)
{
	if (static_branch_unlikely(&init_on_free))
		return false;
	if (static_branch_likely(&init_on_alloc))
		return true;
	return flags & (__GFP_ZERO | __GFP_ZEROTAGS);
}

static inline bool want_init_on_free(void) { return static_branch_unlikely(&init_on_free); }

static inline bool deferred_pages_enabled(void) { return static_branch_unlikely(&deferred_pages); }

/* Visits the nr_pages pages of a huge folio with the one at addr_hint
 * last, calling fn with each page's address and index; a non-zero result
 * ends the walk and is returned. */
int process_huge_page(unsigned long addr_hint, unsigned int nr_pages,
		      int (*fn)(unsigned long addr, int idx, void *arg), void *arg);
/* One 4 KiB user-page copy that survives a machine check on the source:
 * the bytes not copied. */
unsigned long copy_mc_user_highpage(struct page *to, struct page *from, unsigned long vaddr,
				    struct vm_area_struct *vma);

/* Getting user pages (gup.cpp). */
struct vm_area_struct;
bool is_valid_gup_args(struct page **pages, int *locked, unsigned int *gup_flags_p, unsigned int to_set);
long __get_user_pages_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			     struct page **pages, int *locked, unsigned int flags);

/* Long-term pins (gup_longterm.cpp): the pinned entries being examined, a
 * page or a folio array; entries are cleared as their pins are dropped. */
struct pages_or_folios {
	union {
		struct page **pages;
		struct folio **folios;
		void **entries;
	};
	bool has_folios;
	long nr_entries;
};
extern "C" {
/* Pins like __get_user_pages_locked; with FOLL_LONGTERM every pinned page
 * ends up outside the movable zone. */
/* A read-only page to be pinned must first be made exclusive (vma NULL:
 * the lockless walk, which has no region at hand). */
bool gup_must_unshare(struct vm_area_struct *vma, unsigned int flags, struct page *page);
/* Whether a long-term pin may stay on this folio where it is. */
bool folio_is_longterm_pinnable(struct folio *folio);
/* The lockless walk's grabs: refs references, or pins, of a page's folio
 * (null when it is being freed or may not be pinned long-term). */
struct folio *try_get_folio(struct page *page, int refs);
struct folio *try_grab_folio_fast(struct page *page, int refs, unsigned int flags);
bool gup_fast_folio_allowed(struct folio *folio, unsigned int flags);
bool gup_fast_devmap_leaf(unsigned long pfn, unsigned long addr, unsigned long end, unsigned int flags,
			  struct page **pages, int *nr);
void gup_fast_undo_dev_pagemap(int *nr, int nr_start, unsigned int flags, struct page **pages);
long __gup_longterm_locked(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   struct page **pages, int *locked, unsigned int gup_flags);
unsigned long collect_longterm_unpinnable_folios(struct list_head *movable_folio_list,
						 struct pages_or_folios *pofs);
int migrate_longterm_unpinnable_folios(struct list_head *movable_folio_list, struct pages_or_folios *pofs);
}
/* The common body of the fast lookups (gup_fast.cpp; the host's in
 * arch/host/gup_fast_host.cpp). */
int gup_fast_fallback(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages);

/* Mapped by more than one process, as far as the counts tell cheaply. */
static inline bool folio_likely_mapped_shared(struct folio *folio)
{
	int mapcount = folio_mapcount(folio);

	if (!folio_test_large(folio) || folio_test_hugetlb(folio))
		return mapcount > 1;
	if (mapcount <= 1)
		return false;
	return atomic_read(&folio->_entire_mapcount) + 1 > 0 || mapcount > (int)folio_nr_pages(folio) ||
	       atomic_read(page_mapcount_atomic(&folio->page)) > 0;
}
