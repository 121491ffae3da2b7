/* Reclaim, the LRU lists, working-set detection and swap: what other
 * subsystems use of them.
 *
 * Until swap: anonymous memory cannot be reclaimed, and
 * reclaim says so in its scan decisions (see mm/swapfile_provisional.cpp). */
#pragma once

#include <korvu/atomic.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/mm_types.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/pagevec.h>
#include <korvu/types.h>

struct address_space;
struct folio;
struct list_head;
struct list_lru;
struct swap_iocb;
struct sysinfo;
struct xa_node;
struct lruvec;
struct mem_cgroup;
struct zonelist;
struct page_vma_mapped_walk;
struct encoded_page;
struct swap_info_struct;
struct swap_iocb;
struct shrinker;
struct shrink_control;
struct list_lru_one;
struct ctl_table;

/* Pages a reclaim request freed outside the LRU lists (slab pages), and the
 * page-table walk buffer of its multi-generation aging. Installed as the
 * task's reclaim_state for the duration of the request. */
struct reclaim_state {
	unsigned long reclaimed;
	struct lru_gen_mm_walk *mm_walk;
};

/* Reclaim batch size, in pages. */
#define SWAP_CLUSTER_MAX 32UL
#define COMPACT_CLUSTER_MAX SWAP_CLUSTER_MAX

#define SWAP_FLAG_PREFER 0x8000
#define SWP_FS_OPS (1 << 11)
struct vm_area_struct;

extern "C" {
/* --- Settings --- */
extern int vm_swappiness;
extern int page_cluster;
extern const int page_cluster_max;

/* --- Swap totals (mm/swapfile_provisional.cpp until swap areas) --- */
extern long total_swap_pages;
extern atomic_long_t nr_swap_pages;
void si_swapinfo(struct sysinfo *val);
/* Whether the running task is a node's kswapd. */
bool current_is_kswapd(void);
struct folio_batch;
/* The batch's folios that are evictable again go back to the evictable
 * lists. */
void check_move_unevictable_folios(struct folio_batch *fbatch);
bool add_to_swap(struct folio *folio);
bool folio_free_swap(struct folio *folio);
void put_swap_folio(struct folio *folio, swp_entry_t entry);
void __delete_from_swap_cache(struct folio *folio, swp_entry_t entry, void *shadow);
struct swap_info_struct *swp_swap_info(swp_entry_t entry);
int swap_duplicate(swp_entry_t entry);
void swap_free_nr(swp_entry_t entry, int nr_pages);
void swap_write_unplug(struct swap_iocb *sio);
unsigned int swap_info_flags(swp_entry_t entry);
/* The index of an entry's slot in its swap-cache tree. */
pgoff_t swap_cache_index(swp_entry_t entry);

static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }

/* --- LRU lists and per-CPU folio batches (mm/swap.cpp) --- */
typedef void (*move_fn_t)(struct lruvec *lruvec, struct folio *folio);

void folio_add_lru(struct folio *folio);
void folio_activate(struct folio *folio);
void deactivate_file_folio(struct folio *folio);
void folio_deactivate(struct folio *folio);
void folio_mark_lazyfree(struct folio *folio);
void folio_rotate_reclaimable(struct folio *folio);
void folio_mark_accessed(struct folio *folio);
void folio_batch_move_lru(struct folio_batch *fbatch, move_fn_t move_fn);
void __folio_batch_add_and_move(struct folio_batch *fbatch, struct folio *folio, move_fn_t move_fn,
				bool disable_irq);
void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated);
void lru_note_cost_refault(struct folio *folio);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_cpu_zone(struct zone *zone);
void __lru_add_drain_all(bool force_all_cpus);
void lru_cache_disable(void);
void lru_cache_enable(void);
void __folio_put(struct folio *folio);
void folios_put_refs(struct folio_batch *folios, unsigned int *refs);
/* Drops one reference on each folio of the batch and empties it, without
 * draining the per-CPU batches first (their own processing calls it). */
static inline void folios_put(struct folio_batch *folios) { folios_put_refs(folios, nullptr); }
void release_pages(struct encoded_page **pages, int nr);
void put_pages_list(struct list_head *pages);
void swap_setup(void);

/* --- Reclaim (mm/vmscan*.cpp) --- */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
					   unsigned int reclaim_options, int *swappiness);
unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
				     struct pglist_data *pgdat, unsigned long *nr_scanned);
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order);
unsigned long node_pagecache_reclaimable(struct pglist_data *pgdat);
void drop_slab(void);
unsigned long zone_reclaimable_pages(struct zone *zone);
void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order, enum zone_type highest_zoneidx);
void kswapd_run(int nid);
void kswapd_stop(int nid);
bool pgdat_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx);
void reclaim_throttle(struct pglist_data *pgdat, enum vmscan_throttle_state reason);
void __acct_reclaim_writeback(struct pglist_data *pgdat, struct folio *folio, int nr_throttled);
/* Takes a locked, clean folio that only the cache and the caller hold out
 * of its mapping; non-zero if it did. */
long remove_mapping(struct address_space *mapping, struct folio *folio);
bool folio_isolate_lru(struct folio *folio);
void folio_putback_lru(struct folio *folio);
void check_move_unevictable_folios(struct folio_batch *fbatch);
unsigned long reclaim_pages(struct list_head *folio_list);
unsigned int reclaim_clean_pages_from_list(struct zone *zone, struct list_head *folio_list);
struct folio *alloc_migrate_folio(struct folio *src, unsigned long private_);
int vmscan_swappiness_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* --- Working-set detection (mm/workingset.cpp) --- */
extern struct list_lru shadow_nodes;
void workingset_age_nonresident(struct lruvec *lruvec, unsigned long nr_pages);
void *workingset_eviction(struct folio *folio, struct mem_cgroup *target_memcg);
bool workingset_test_recent(void *shadow, bool file, bool *workingset, bool flush);
void workingset_refault(struct folio *folio, void *shadow);
void workingset_activation(struct folio *folio);
void workingset_update_node(struct xa_node *node);
unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);
unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);

/* --- Multi-generation LRU (mm/lru_gen*.cpp) --- */
void lru_gen_add_mm(struct mm_struct *mm);
void lru_gen_del_mm(struct mm_struct *mm);
void lru_gen_migrate_mm(struct mm_struct *mm);
bool lru_gen_look_around(struct page_vma_mapped_walk *pvmw);
void lru_gen_init_mm(struct mm_struct *mm);
void lru_add_drain_all(void);
void free_swap_and_cache_nr(swp_entry_t entry, int nr);
struct folio *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				    unsigned long addr, struct swap_iocb **plug);
void swap_read_unplug(struct swap_iocb *plug);

/* Until swap areas: what activating a swap file fills in. */
struct swap_extent {
	struct list_head list;
	pgoff_t start_page;
	pgoff_t nr_pages;
	u64 start_block; /* in pages (a sector_t) */
};
struct swap_info_struct {
	struct block_device *bdev;
	unsigned int max;
	unsigned int pages;
	unsigned long highest_bit;
	struct list_head extents; /* by swap page, initialised by the caller */
};
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    u64 start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
}

/* The scheduler marks an address space as having run on every node since
 * the page-table walk last looked. */
static inline void lru_gen_use_mm(struct mm_struct *mm) { WRITE_ONCE(mm->lru_gen.bitmap, -1UL); }

/* Called by write-back completion when the node throttles reclaimers. */
static inline void acct_reclaim_writeback(struct folio *folio)
{
	struct pglist_data *pgdat = NODE_DATA(folio_nid(folio));
	int nr_throttled = atomic_read(&pgdat->nr_writeback_throttled);

	if (nr_throttled)
		__acct_reclaim_writeback(pgdat, folio, nr_throttled);
}

/* A page-cache folio replaced by a shadow: the eviction clock's value
 * packed with the lruvec and the working-set flag. */
static inline bool workingset_shadow_entry(const void *entry) { return ((unsigned long)entry & 1) != 0; }
