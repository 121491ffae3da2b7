/* Reclaim, the LRU lists, working-set detection and swap: what other
 * subsystems use of them. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/mm_types.h>
#include <korvu/mmzone.h>
#include <korvu/nodemask.h>
#include <korvu/pagevec.h>
#include <korvu/types.h>
#include <korvu/completion.h>
#include <korvu/mutex.h>
#include <korvu/percpu-refcount.h>
#include <korvu/plist.h>
#include <korvu/rbtree.h>
#include <korvu/spinlock.h>
#include <korvu/swapops.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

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
struct vm_area_struct;

extern "C" {
/* --- Settings --- */
extern int vm_swappiness;
extern int page_cluster;
extern const int page_cluster_max;

/* --- Swap totals (mm/swapfile.cpp) --- */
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

}

/* --- Swap areas (mm/swapfile*.cpp) --- */

/* The first page of every area. Integers are in the formatting machine's
 * byte order. */
#define SWAP_HEADER_MAGIC "SWAPSPACE2"
#define MAX_SWAP_BADPAGES 637
union swap_header {
	struct {
		char reserved[PAGE_SIZE - 10];
		char magic[10];
	} magic;
	struct {
		char bootbits[1024];
		u32 version;
		u32 last_page;
		u32 nr_badpages;
		unsigned char sws_uuid[16];
		unsigned char sws_volume[16];
		u32 padding[117];
		u32 badpages[1];
	} info;
};
static_assert(sizeof(union swap_header) == 4096);
static_assert(__builtin_offsetof(union swap_header, info.badpages) == 1536);
static_assert(MAX_SWAP_BADPAGES == (4086 - 1536) / 4);

/* swapon's flags word. */
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID (SWAP_FLAG_PRIO_MASK | SWAP_FLAG_PREFER | SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE | SWAP_FLAG_DISCARD_PAGES)

/* An area's flags. */
enum {
	SWP_USED = 1 << 0,
	SWP_WRITEOK = 1 << 1,
	SWP_DISCARDABLE = 1 << 2,
	SWP_SOLIDSTATE = 1 << 4,
	SWP_CONTINUED = 1 << 5,
	SWP_BLKDEV = 1 << 6,
	SWP_ACTIVATED = 1 << 7,
	SWP_FS_OPS = 1 << 8,
	SWP_AREA_DISCARD = 1 << 9,
	SWP_PAGE_DISCARD = 1 << 10,
	SWP_STABLE_WRITES = 1 << 11,
	SWP_SYNCHRONOUS_IO = 1 << 12,
	SWP_SCANNING = 1 << 14, /* unit of the running-scanner count above it */
};

/* Swap-map byte: the bad-slot value, and the bit of a slot the swap
 * cache holds (alone: allocated, not yet referenced). */
#define SWAP_MAP_MAX 0x3e
#define SWAP_MAP_BAD 0x3f
#define SWAP_HAS_CACHE 0x40
#define SWAP_CONT_MAX 0x7f
#define COUNT_CONTINUED 0x80
#define SWAP_MAP_SHMEM 0xbf
#define SWAP_NR_ORDERS 10

/* Clusters of solid-state areas. */
#define SWAPFILE_CLUSTER 512
#define SWAP_CLUSTER_COLS 32
#define SWAP_BATCH 64
enum {
	SWAP_CLUSTER_FREE = 1,
	SWAP_CLUSTER_NONFULL = 2,
	SWAP_CLUSTER_FRAG = 4,
	SWAP_CLUSTER_FULL = 8,
};
struct swap_cluster_info {
	spinlock_t lock; /* count, flags, order and the cluster's map bytes */
	u16 count;	 /* slots not free, header, bad and past-the-end ones included */
	u8 flags;
	u8 order;
	struct list_head list; /* under the area's lock */
};
/* Where this CPU's next allocation of each order starts; 0: none. */
struct percpu_cluster {
	unsigned int next[SWAP_NR_ORDERS];
};

/* How hard __try_to_reclaim_swap tries. */
#define TTRS_ANYWAY 0x1
#define TTRS_UNMAPPED 0x2
#define TTRS_FULL 0x4
#define TTRS_DIRECT 0x8

/* A run of area pages that lie one after another on the device. */
struct swap_extent {
	struct rb_node rb_node;
	pgoff_t start_page;
	pgoff_t nr_pages;
	u64 start_block; /* in pages (a sector_t) */
};

struct swap_info_struct {
	struct percpu_ref users; /* liveness: dead until enabled and after swapoff */
	unsigned long flags;
	signed short prio;
	struct plist_node list; /* on swap_active_head */
	signed char type;
	unsigned int max;
	unsigned char *swap_map;
	unsigned long *zeromap;
	struct swap_cluster_info *cluster_info;
	struct list_head free_clusters;
	struct list_head full_clusters;
	struct list_head nonfull_clusters[SWAP_NR_ORDERS];
	struct list_head frag_clusters[SWAP_NR_ORDERS];
	unsigned int frag_cluster_nr[SWAP_NR_ORDERS];
	unsigned int lowest_bit;
	unsigned int highest_bit; /* 0: full */
	unsigned int pages;
	unsigned int inuse_pages;
	unsigned int cluster_next;
	unsigned int cluster_nr;
	unsigned int __percpu *cluster_next_cpu;
	struct percpu_cluster __percpu *percpu_cluster;
	struct rb_root swap_extent_root;
	struct block_device *bdev;
	struct file *swap_file;
	struct completion comp;
	spinlock_t lock;
	spinlock_t cont_lock;
	struct work_struct discard_work;
	struct work_struct reclaim_work;
	struct list_head discard_clusters;
	struct plist_node avail_lists[]; /* one per node */
};

extern "C" {
extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern spinlock_t swap_lock;
extern struct plist_head swap_active_head;
extern struct plist_head *swap_avail_heads;
extern spinlock_t swap_avail_lock;
extern atomic_t nr_rotate_swap;
extern int least_priority;
extern unsigned long swapfile_maximum_size;
extern struct mutex swapon_mutex;
extern atomic_t proc_poll_event;
extern struct wait_queue_head proc_poll_wait;

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    u64 start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
struct swap_extent *offset_to_swap_extent(struct swap_info_struct *sis, unsigned long offset);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span);
struct swap_info_struct *get_swap_device(swp_entry_t entry);
u64 swap_folio_sector(struct folio *folio);
u64 swapdev_block(int type, pgoff_t offset);
int swap_type_of(dev_t device, u64 offset);
int find_first_swap(dev_t *device);
unsigned int count_swap_pages(int type, int free);
bool has_usable_swap(void);
unsigned long generic_max_swapfile_size(void);
struct address_space *swapcache_mapping(struct folio *folio);
pgoff_t __folio_swap_cache_index(struct folio *folio);

/* Activation steps, in the order swapon runs them. The header check
 * returns the area's size in pages (0: refused); the bad-page step
 * returns 0 or -EINVAL. */
unsigned long read_swap_header(struct swap_info_struct *si, union swap_header *swap_header, struct inode *inode);
int setup_swap_map(struct swap_info_struct *si, union swap_header *swap_header, unsigned char *swap_map,
		   unsigned long maxpages);
void setup_swap_info(struct swap_info_struct *si, int prio, unsigned char *swap_map,
		     struct swap_cluster_info *cluster_info, unsigned long *zeromap);
void _enable_swap_info(struct swap_info_struct *si);
void add_to_avail_list(struct swap_info_struct *si);
void __del_from_avail_list(struct swap_info_struct *si);
void swap_users_ref_free(struct percpu_ref *ref);
/* Brings every page of an area being switched off back into memory;
 * 0, -EINTR or -ENOMEM (mm/swapfile_unuse.cpp). */
int try_to_unuse(unsigned int type);

/* --- Slot allocation (mm/swapfile_alloc.cpp) --- */
int get_swap_pages(int n_goal, swp_entry_t swp_entries[], int entry_order);
swp_entry_t get_swap_page_of_type(int type);
int scan_swap_map_slots(struct swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[], int order);
unsigned long alloc_swap_scan_cluster(struct swap_info_struct *si, unsigned long offset, unsigned long *foundp,
				      unsigned int order, unsigned char usage);
void swap_range_alloc(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries);
void swap_range_free(struct swap_info_struct *si, unsigned long offset, unsigned int nr_entries);
void swap_reclaim_full_clusters(struct swap_info_struct *si, bool force);
void swap_reclaim_work(struct work_struct *work);
void swap_discard_work(struct work_struct *work);
void swap_do_scheduled_discard(struct swap_info_struct *si);
struct swap_cluster_info *setup_clusters(struct swap_info_struct *si, union swap_header *swap_header,
					 unsigned long maxpages);
void free_clusters_percpu(struct swap_info_struct *si);
void dec_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *ci, int nr_pages);
/* Returns nr slots of one cluster, each held only by the swap cache, to
 * the area; the area's lock is held. */
void swap_entry_range_free(struct swap_info_struct *si, swp_entry_t entry, unsigned int nr_pages);
/* --- The swap cache (mm/swap_state.cpp) --- */
#define SWAP_ADDRESS_SPACE_SHIFT 14
#define SWAP_ADDRESS_SPACE_PAGES (1UL << SWAP_ADDRESS_SPACE_SHIFT)
#define SWAP_ADDRESS_SPACE_MASK (SWAP_ADDRESS_SPACE_PAGES - 1)
extern struct address_space *swapper_spaces[MAX_SWAPFILES];
extern unsigned int nr_swapper_spaces[MAX_SWAPFILES];
extern atomic_t swapin_readahead_hits;
/* The swap-cache address space that holds an entry's slot. */
struct address_space *swap_address_space(swp_entry_t entry);
int init_swap_address_space(unsigned int type, unsigned long nr_pages);
void exit_swap_address_space(unsigned int type);
int add_to_swap_cache(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp);
void delete_from_swap_cache(struct folio *folio);
void clear_shadow_from_swap_cache(int type, unsigned long begin, unsigned long end);
void *get_shadow_from_swap_cache(swp_entry_t entry);
struct folio *swap_cache_get_folio(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr);

/* --- Reading into the swap cache (mm/swap_state_read.cpp) --- */
struct mempolicy;
struct vm_fault;
struct kobject;
struct kobj_attribute;
/* Whether swap-in reads ahead by virtual address rather than by slot. */
bool swap_use_vma_readahead(void);
/* The readahead bookkeeping of a found folio that carried the readahead
 * mark (readahead) or not. */
void swap_cache_note_hit(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, bool readahead);
struct folio *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct mempolicy *mpol, pgoff_t ilx,
				      bool *new_page_allocated, bool skip_if_exists);
/* A readahead window size from the last fault, this one, the hits since,
 * the largest window and the last window. */
unsigned int __swapin_nr_pages(unsigned long prev_offs, unsigned long offset, int hits, int max_pages,
			       int prev_win);
/* The window of a fault by virtual address, and its [start, end). */
unsigned long swap_vma_ra_win(struct vm_fault *vmf, unsigned long *start, unsigned long *end);
struct folio *swap_cluster_readahead(swp_entry_t entry, gfp_t gfp_mask, struct mempolicy *mpol, pgoff_t ilx);
struct folio *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf);
struct folio *filemap_get_incore_folio(struct address_space *mapping, pgoff_t index);
void show_swap_cache_info(void);
ssize_t vma_ra_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t vma_ra_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);

/* --- Bringing an area's pages back (mm/swapfile_unuse.cpp) --- */
/* Every address space that may hold swap entries is on init_mm's list. */
extern spinlock_t mmlist_lock;
void mmlist_add(struct mm_struct *mm, struct mm_struct *after);
void mmlist_del(struct mm_struct *mm);
int unuse_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end, unsigned int type);

/* --- Swap I/O (mm/page_io.cpp) --- */
struct writeback_control;
struct bio;
int sio_pool_init(void);
/* Swap-congestion throttling of a task charging an anonymous folio. */
void __folio_throttle_swaprate(struct folio *folio, gfp_t gfp);
/* Whether every byte of the folio is zero (such a folio is not written). */
bool is_folio_zero_filled(struct folio *folio);
int swap_writepage(struct page *page, struct writeback_control *wbc);
void __swap_writepage(struct folio *folio, struct writeback_control *wbc);
void swap_writepage_bdev_sync(struct folio *folio, struct writeback_control *wbc, struct swap_info_struct *sis);
void __end_swap_bio_write(struct bio *bio);
void swap_read_folio(struct folio *folio, struct swap_iocb **plug);
void swap_read_folio_bdev_sync(struct folio *folio, struct swap_info_struct *sis);
void __end_swap_bio_read(struct bio *bio);
void __swap_read_unplug(struct swap_iocb *sio);

/* --- Use counts (mm/swapfile_counts.cpp) --- */
struct swap_info_struct *_swap_info_get(swp_entry_t entry);
int __swap_count(swp_entry_t entry);
int swap_swapcount(struct swap_info_struct *si, swp_entry_t entry);
int swp_swapcount(swp_entry_t entry);
bool swap_count_continued(struct swap_info_struct *si, unsigned long offset, unsigned char count);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
int __swap_duplicate(swp_entry_t entry, unsigned char usage, int nr);
int swapcache_prepare(swp_entry_t entry, int nr);
void swapcache_clear(struct swap_info_struct *si, swp_entry_t entry, int nr);
void swap_shmem_alloc(swp_entry_t entry, int nr);
unsigned char __swap_entry_free_locked(struct swap_info_struct *si, unsigned long offset, unsigned char usage);
void cluster_swap_free_nr(struct swap_info_struct *si, unsigned long offset, int nr_pages, unsigned char usage);
void swapcache_free_entries(swp_entry_t *entries, int n);
void free_swap_count_continuations(struct swap_info_struct *si);
/* Drops an unmapped swap-cache folio's slots if it can without waiting. */
void free_swap_cache(struct folio *folio);
/* Gives a slot that nobody refers to back to its area. */
void free_swap_slot(swp_entry_t entry);
/* Slots freed by dropping the slot's swap-cache folio (negative: found
 * but kept), 0 when the swap cache has none. */
int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, unsigned long flags);
}

/* Swap is more than half used. */
static inline bool vm_swap_full(void) { return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages; }

static inline void put_swap_device(struct swap_info_struct *si) { percpu_ref_put(&si->users); }

/* The area whose node-th avail entry this is. */
static inline struct swap_info_struct *avail_to_si(struct plist_node *pnode, int node)
{
	return reinterpret_cast<struct swap_info_struct *>(reinterpret_cast<char *>(pnode - node) -
							   offsetof(struct swap_info_struct, avail_lists));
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
