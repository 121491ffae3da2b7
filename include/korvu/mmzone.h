/* Zones, nodes, free areas, per-CPU page lists and the sparse memory
 * model: the records the page allocator is built on. */
#pragma once

#include <arch/page.h>
#include <korvu/atomic.h>
#include <korvu/list.h>
#include <korvu/list_nulls.h>
#include <korvu/mm_types.h>
#include <korvu/mutex.h>
#include <korvu/nodemask.h>
#include <korvu/page-flags.h>
#include <korvu/percpu.h>
#include <korvu/seqlock.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/wait.h>

/* The contexts of never-used memory released to the allocator: at start-up
 * only blocks that really hold memory of a node are linked under it; on
 * hot-plug every block is. */
enum meminit_context {
	MEMINIT_EARLY,
	MEMINIT_HOTPLUG,
};

/* Blocks of 2^0 to 2^BUDDY_MAX_ORDER pages sit on the buddy lists. */
#define BUDDY_MAX_ORDER 10
#define BUDDY_ORDERS (BUDDY_MAX_ORDER + 1)
#define MAX_ORDER_NR_PAGES (1UL << BUDDY_MAX_ORDER)
/* Orders above this are costly: retries and per-CPU caching change. */
#define COSTLY_ORDER 3
#define PAGE_ALLOC_COSTLY_ORDER COSTLY_ORDER

/* The unit of the migrate-type map: 512 pages (2 MiB). */
#define pageblock_order 9
#define pageblock_nr_pages (1UL << pageblock_order)
#define pageblock_start_pfn(pfn) ALIGN_DOWN((pfn), pageblock_nr_pages)
#define pageblock_end_pfn(pfn) ALIGN((pfn) + 1, pageblock_nr_pages)
#define pageblock_aligned(pfn) IS_ALIGNED((pfn), pageblock_nr_pages)
#define pageblock_align(pfn) ALIGN((pfn), pageblock_nr_pages)

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_PCPTYPES,
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES
};

extern "C" {
extern const char *const migratetype_names[MIGRATE_TYPES];
/* Set while there is too little memory for grouping pages by mobility. */
extern int page_group_by_mobility_disabled;
}

static inline bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE; }
static inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }
static inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }

#define for_each_migratetype_order(order, type)                      \
	for (order = 0; order < BUDDY_ORDERS; order++)               \
		for (type = 0; type < MIGRATE_TYPES; type++)

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

enum zone_type {
	ZONE_DMA,
	ZONE_DMA32,
	ZONE_NORMAL,
	ZONE_MOVABLE,
	ZONE_DEVICE,
	__MAX_NR_ZONES
};
#define MAX_NR_ZONES __MAX_NR_ZONES

extern "C" {
extern const char *const zone_names[MAX_NR_ZONES];
}

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	WMARK_PROMO,
	NR_WMARK
};

enum zone_flags {
	ZONE_BOOSTED_WATERMARK,	/* kswapd is to be woken for a boosted watermark */
	ZONE_RECLAIM_ACTIVE,	/* kswapd may be reclaiming from this zone */
	ZONE_BELOW_HIGH,	/* free pages fell below the high watermark */
};

/* Memory counters: per zone, per node, NUMA outcomes. */
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_UNACCEPTED,
	NR_VM_ZONE_STAT_ITEMS
};

enum numa_stat_item {
	NUMA_HIT,
	NUMA_MISS,
	NUMA_FOREIGN,
	NUMA_INTERLEAVE_HIT,
	NUMA_LOCAL,
	NUMA_OTHER,
	NR_VM_NUMA_EVENT_ITEMS
};

enum node_stat_item {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_ANON = WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_ANON = WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_ANON = WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SECONDARY_PAGETABLE,
	NR_IOMMU_PAGES,
	NR_SWAPCACHE,
	PGPROMOTE_SUCCESS,
	PGPROMOTE_CANDIDATE,
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	NR_VM_NODE_STAT_ITEMS
};

static_assert(NR_VM_ZONE_STAT_ITEMS == 12 && NR_VM_NODE_STAT_ITEMS == 47);

static inline bool vmstat_item_in_bytes(int idx)
{
	return idx == NR_SLAB_RECLAIMABLE_B || idx == NR_SLAB_UNRECLAIMABLE_B;
}

/*
 * Per-CPU free lists of one zone: small cached blocks of orders 0 to 3 and
 * of one page block, so that most allocations and frees touch only this
 * record. Blocks here are not marked free and not counted as free pages.
 */
#define NR_PCP_THP 2
#define NR_LOWORDER_PCP_LISTS (MIGRATE_PCPTYPES * (COSTLY_ORDER + 1))
#define NR_PCP_LISTS (NR_LOWORDER_PCP_LISTS + NR_PCP_THP)
#define PCP_LIST_COUNT NR_PCP_LISTS
static_assert(PCP_LIST_COUNT == 14);

#define PCP_RECENT_HIGH_ORDER_FREE 0x1
#define PCP_LARGE_CACHE_SLICE 0x2

struct per_cpu_pages {
	spinlock_t lock;	/* guards the whole record */
	int count;		/* pages on the lists */
	int high;		/* current upper limit of count */
	int high_min;
	int high_max;
	int batch;		/* transfer unit to and from the buddy lists */
	u8 flags;
	u8 alloc_factor;	/* order-0 refills take batch << alloc_factor */
	u8 expire;		/* remote-drain countdown of the statistics refresh */
	s16 free_count;		/* pages freed recently without an allocation */
	struct list_head lists[NR_PCP_LISTS];
} __aligned(64);

struct per_cpu_zonestat {
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
	s8 stat_threshold;
	unsigned long vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

struct zone {
	/* Read mostly. */
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;
	unsigned long nr_free_highatomic;
	/* Pages kept back from requests whose highest usable zone index is the
	 * array index. */
	long lowmem_reserve[MAX_NR_ZONES];
	int node;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pages __percpu *per_cpu_pageset;
	struct per_cpu_zonestat __percpu *per_cpu_zonestats;
	int pageset_high_min;
	int pageset_high_max;
	int pageset_batch;
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	unsigned long present_early_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	seqlock_t span_seqlock;
	int initialized;

	/* Written under lock. */
	struct free_area free_area[BUDDY_ORDERS] __aligned(64);
	struct list_head unaccepted_pages;
	unsigned long flags;
	spinlock_t lock;

	/* Compaction and statistics. */
	unsigned long percpu_drift_mark __aligned(64);
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS] __aligned(64);
	atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
};

static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks i)
{
	return z->_watermark[i] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }
static inline unsigned long promo_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_PROMO); }

static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return (unsigned long)atomic_long_read(&zone->managed_pages);
}
static inline unsigned long zone_end_pfn(const struct zone *zone) { return zone->zone_start_pfn + zone->spanned_pages; }
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool zone_is_initialized(const struct zone *zone) { return zone->initialized; }
static inline bool zone_is_empty(const struct zone *zone) { return zone->spanned_pages == 0; }
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone) != 0; }
static inline int zone_to_nid(const struct zone *zone) { return zone->node; }

static inline unsigned int zone_span_seqbegin(struct zone *zone) { return read_seqbegin(&zone->span_seqlock); }
static inline bool zone_span_seqretry(struct zone *zone, unsigned int iv)
{
	return read_seqretry(&zone->span_seqlock, iv);
}

/* A zone list: every usable zone in order of preference, ending with a
 * null zone. */
#define MAX_ZONES_PER_ZONELIST (MAX_NUMNODES * MAX_NR_ZONES)

enum {
	ZONELIST_FALLBACK,	/* every zone of every node, in fallback order */
	ZONELIST_NOFALLBACK,	/* this node's zones only (__GFP_THISNODE) */
	MAX_ZONELISTS
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

/* The LRU lists of a node; reclaim owns their use. */
enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};

/*
 * The multi-generation LRU of an lruvec: up to four generations per type
 * (anonymous, file) and zone. max_seq names the youngest generation, shared
 * by both types; min_seq[type] the oldest of each. A generation's index is
 * its sequence number modulo MAX_NR_GENS.
 */
#define MIN_NR_GENS 2UL
#define MAX_NR_GENS 4UL
#define MAX_NR_TIERS 4U
#define NR_HIST_GENS 1U
/* Pages per bit of a machine word, and the most folios moved per lock hold. */
#define MIN_LRU_BATCH 64UL
#define MAX_LRU_BATCH (MIN_LRU_BATCH * 64)
#define MEMCG_NR_GENS 3
#define MEMCG_NR_BINS 8

enum {
	LRU_GEN_ANON,
	LRU_GEN_FILE,
	ANON_AND_FILE,
};

enum {
	LRU_GEN_CORE,
	LRU_GEN_MM_WALK,
	LRU_GEN_NONLEAF_YOUNG,
	NR_LRU_GEN_CAPS
};

enum {
	MM_LEAF_TOTAL,	   /* leaf entries seen by the page-table walk */
	MM_LEAF_YOUNG,	   /* of them accessed */
	MM_NONLEAF_FOUND,  /* PMD tables the Bloom filter let through */
	MM_NONLEAF_ADDED,  /* PMD tables recorded for the next generation */
	NR_MM_STATS
};

#define NR_BLOOM_FILTERS 2

struct lru_gen_folio {
	unsigned long max_seq;
	unsigned long min_seq[ANON_AND_FILE];
	/* Birth time of each generation index, in jiffies. */
	unsigned long timestamps[MAX_NR_GENS];
	/* Young end at the head; eviction takes from the tail. */
	struct list_head folios[MAX_NR_GENS][ANON_AND_FILE][MAX_NR_ZONES];
	/* Written with single stores so that readers without the lock see
	 * whole values; readers clamp negative transients to 0. */
	long nr_pages[MAX_NR_GENS][ANON_AND_FILE][MAX_NR_ZONES];
	/* The tier controller's running averages. */
	unsigned long avg_refaulted[ANON_AND_FILE][MAX_NR_TIERS];
	unsigned long avg_total[ANON_AND_FILE][MAX_NR_TIERS];
	/* Pages of tiers 1 to 3 kept back from eviction ("protected" is a
	 * keyword of the language). */
	unsigned long protected_[NR_HIST_GENS][ANON_AND_FILE][MAX_NR_TIERS - 1];
	atomic_long_t evicted[NR_HIST_GENS][ANON_AND_FILE][MAX_NR_TIERS];
	atomic_long_t refaulted[NR_HIST_GENS][ANON_AND_FILE][MAX_NR_TIERS];
	bool enabled;
	/* The lruvec's place on its node's memory-group LRU. */
	u8 gen;
	u8 seg;
	struct hlist_nulls_node list;
};

/* The address spaces of one memory group (or of the whole system without
 * groups) that the multi-generation LRU walks. */
struct lru_gen_mm_list {
	/* Address spaces, linked through their lru_gen.list. */
	struct list_head fifo;
	spinlock_t lock;
};

/* One lruvec's state of the walk over the address spaces of its group. */
struct lru_gen_mm_state {
	/* The last completed pass. */
	unsigned long seq;
	/* Where the current pass is, and where the last one ended. */
	struct list_head *head;
	struct list_head *tail;
	/* Two Bloom filters of PMD tables worth walking; allocated on first
	 * use, absent (NULL) when that failed. */
	unsigned long *filters[NR_BLOOM_FILTERS];
	unsigned long stats[NR_HIST_GENS][NR_MM_STATS];
};

struct lruvec;

/* The walk buffer of one aging call: pending generation moves, applied to
 * the lruvec's counters under its lock at the end. */
struct lru_gen_mm_walk {
	struct lruvec *lruvec;
	unsigned long seq;
	unsigned long next_addr;
	int nr_pages[MAX_NR_GENS][ANON_AND_FILE][MAX_NR_ZONES];
	int mm_stats[NR_MM_STATS];
	int batched;
	bool can_swap;
	bool force_scan;
};

/* The memory groups of a node in a small generational LRU of their own. */
struct lru_gen_memcg {
	unsigned long seq;
	unsigned long nr_memcgs[MEMCG_NR_GENS];
	struct hlist_nulls_head fifo[MEMCG_NR_GENS][MEMCG_NR_BINS];
	spinlock_t lock;
};

enum lruvec_flags {
	LRUVEC_CGROUP_CONGESTED,
	LRUVEC_NODE_CONGESTED,
};

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	/* Guards the lists, their sizes and the generations; taken with
	 * interrupts off. */
	spinlock_t lru_lock;
	/* Decaying sums of the cost of reclaiming each type. */
	unsigned long anon_cost;
	unsigned long file_cost;
	/* The eviction clock of working-set detection. */
	atomic_long_t nonresident_age;
	/* Activation counts as of the last direct reclaim. */
	unsigned long refaults[ANON_AND_FILE];
	unsigned long flags;
	struct lru_gen_folio lrugen;
	struct lru_gen_mm_state mm_state;
	struct pglist_data *pgdat;
};

enum vmscan_throttle_state {
	VMSCAN_THROTTLE_WRITEBACK,
	VMSCAN_THROTTLE_ISOLATED,
	VMSCAN_THROTTLE_NOPROGRESS,
	VMSCAN_THROTTLE_CONGESTED,
	NR_VMSCAN_THROTTLE,
};

enum pgdat_flags {
	PGDAT_DIRTY,
	PGDAT_WRITEBACK,
	PGDAT_RECLAIM_LOCKED,
};

/*
 * One record per online node. The reclaim and compaction threads keep
 * their own state here as well; their fields join with them.
 */
struct memory_tier;

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;		/* one past the highest populated zone */
	spinlock_t node_size_lock;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	/* Background reclaim (mm/vmscan_kswapd.cpp): the thread, where it
	 * sleeps, and what the allocator last asked of it. kswapd_lock
	 * serialises starting and stopping the thread. */
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	/* Reclaim throttling, one queue per reason. */
	wait_queue_head_t reclaim_wait[NR_VMSCAN_THROTTLE];
	atomic_t nr_writeback_throttled;
	unsigned long nr_reclaim_start;
	struct task_struct *kswapd;
	struct mutex kswapd_lock;
	int kswapd_order;
	enum zone_type kswapd_highest_zoneidx;
	/* Consecutive fruitless balancing runs. */
	int kswapd_failures;
	/* Background compaction (mm/kcompactd.cpp). */
	int kcompactd_max_order;
	enum zone_type kcompactd_highest_zoneidx;
	wait_queue_head_t kcompactd_wait;
	struct task_struct *kcompactd;
	bool proactive_compact_trigger;
	unsigned long totalreserve_pages;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;
	/* First frame whose record is still to be initialised; all ones when
	 * nothing is deferred. */
	unsigned long first_deferred_pfn;
	struct lruvec __lruvec;
	/* kswapd's page-table walk buffer of the multi-generation LRU. */
	struct lru_gen_mm_walk mm_walk;
	struct lru_gen_memcg memcg_lru;
	unsigned long flags;
	/* Memory-tiering promotion: the hot-page threshold in ms (0: the
	 * default), the candidate count and the time in ms at its last
	 * adjustment. */
	unsigned int nbp_threshold;
	unsigned long nbp_th_nr_cand;
	unsigned int nbp_th_start;
	/* The node's memory tier (mm/memory-tiers.cpp), read under RCU. */
	struct memory_tier __rcu *memtier;
	struct per_cpu_nodestat __percpu *per_cpu_nodestats;
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern "C" {
extern struct pglist_data *node_data[MAX_NUMNODES];
}
#define NODE_DATA(nid) (node_data[nid])

static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

static inline int zone_idx_of(const struct zone *zone) { return (int)(zone - zone->zone_pgdat->node_zones); }
#define zone_idx(zone) zone_idx_of(zone)

static inline bool is_highmem_idx(enum zone_type idx) { return false; }

/* Zone and node walks. */
extern "C" {
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes);
void lruvec_init(struct lruvec *lruvec);
}

#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                         \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone)) \
		if (!populated_zone(zone))                                    \
			; /* do nothing */                                    \
		else

static inline struct zone *zonelist_zone(struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(const struct zoneref *zoneref) { return zoneref->zone_idx; }
static inline int zonelist_node_idx(const struct zoneref *zoneref) { return zone_to_nid(zoneref->zone); }

static inline struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
						  nodemask_t *nodes)
{
	if (likely(!nodes && zonelist_zone_idx(z) <= (int)highest_zoneidx))
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx, nodemask_t *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}

#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)                       \
	for (zone = zonelist_zone(z); zone;                                               \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                 \
	for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z); \
	     zone; z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist(zone, z, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

/*
 * The sparse memory model: memory is cut into 128 MiB sections; present
 * sections have a descriptor with the page-block flags, and all page
 * records live in one virtually contiguous map at vmemmap_base.
 */
#define SECTION_SIZE_BITS 27
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define SUBSECTION_SHIFT 21
#define PFN_SUBSECTION_SHIFT (SUBSECTION_SHIFT - PAGE_SHIFT)
#define PAGES_PER_SUBSECTION (1UL << PFN_SUBSECTION_SHIFT)
#define PAGE_SUBSECTION_MASK (~(PAGES_PER_SUBSECTION - 1))
#define SUBSECTIONS_PER_SECTION (1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT))
#define NR_PAGEBLOCK_BITS 4
#define SECTION_BLOCKFLAGS_BITS ((1UL << (PFN_SECTION_SHIFT - pageblock_order)) * NR_PAGEBLOCK_BITS)

static_assert(SUBSECTIONS_PER_SECTION == 64 && SECTION_BLOCKFLAGS_BITS == 256);

struct mem_section_usage {
	struct rcu_head rcu;
	unsigned long subsection_map[1];
	unsigned long pageblock_flags[SECTION_BLOCKFLAGS_BITS / 64];
};

struct mem_section {
	/* Flag bits below SECTION_MAP_LAST_BIT; above them the node number
	 * (before the map exists) or the encoded map address. */
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
};

#define SECTIONS_PER_ROOT (PAGE_SIZE / sizeof(struct mem_section))
static_assert(SECTIONS_PER_ROOT == 256);

enum {
	SECTION_MARKED_PRESENT_BIT,
	SECTION_HAS_MEM_MAP_BIT,
	SECTION_IS_ONLINE_BIT,
	SECTION_IS_EARLY_BIT,
	SECTION_TAINT_ZONE_DEVICE_BIT,
	SECTION_MAP_LAST_BIT,
};
#define SECTION_MARKED_PRESENT (1UL << SECTION_MARKED_PRESENT_BIT)
#define SECTION_HAS_MEM_MAP (1UL << SECTION_HAS_MEM_MAP_BIT)
#define SECTION_IS_ONLINE (1UL << SECTION_IS_ONLINE_BIT)
#define SECTION_IS_EARLY (1UL << SECTION_IS_EARLY_BIT)
#define SECTION_TAINT_ZONE_DEVICE (1UL << SECTION_TAINT_ZONE_DEVICE_BIT)
#define SECTION_MAP_MASK (~((1UL << SECTION_MAP_LAST_BIT) - 1))
#define SECTION_NID_SHIFT SECTION_MAP_LAST_BIT

extern "C" {
extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;
extern unsigned int __pgtable_l5_enabled;

struct mem_section *__nr_to_section(unsigned long nr);
unsigned long next_present_section_nr(unsigned long section_nr);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
size_t mem_section_usage_size(void);
}

/* Physical-address width and section count of the paging depth in use. */
static inline unsigned int max_physmem_bits(void) { return __pgtable_l5_enabled ? 52 : 46; }
static inline unsigned long nr_mem_sections(void) { return 1UL << (max_physmem_bits() - SECTION_SIZE_BITS); }
static inline unsigned long nr_section_roots(void) { return nr_mem_sections() / SECTIONS_PER_ROOT; }
#define NR_MEM_SECTIONS nr_mem_sections()

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
#define SECTION_ALIGN_UP(pfn) (((pfn) + PAGES_PER_SECTION - 1) & PAGE_SECTION_MASK)
#define SECTION_ALIGN_DOWN(pfn) ((pfn) & PAGE_SECTION_MASK)

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline bool present_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool early_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_IS_EARLY);
}
static inline bool online_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_IS_ONLINE);
}
static inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }

static inline unsigned long *section_to_usemap(struct mem_section *ms) { return ms->usage->pageblock_flags; }

static inline int subsection_map_index(unsigned long pfn)
{
	return (pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION;
}

static inline bool pfn_section_valid(struct mem_section *ms, unsigned long pfn)
{
	struct mem_section_usage *usage = READ_ONCE(ms->usage);

	return usage ? test_bit(subsection_map_index(pfn), usage->subsection_map) : false;
}

/* Whether a page record stands behind the frame. */
static inline bool pfn_valid(unsigned long pfn)
{
	struct mem_section *ms;

	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	ms = __pfn_to_section(pfn);
	if (!valid_section(ms))
		return false;
	return early_section(ms) || pfn_section_valid(ms, pfn);
}

/* The record of a frame whose memory is on line, or NULL. */
static inline struct page *pfn_to_online_page(unsigned long pfn);

static inline bool pfn_in_present_section(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return false;
	return present_section(__pfn_to_section(pfn));
}

/* The map: the record of frame f is vmemmap[f]. */
#define vmemmap ((struct page *)vmemmap_base)
#define __pfn_to_page(pfn) (vmemmap + (pfn))
#define __page_to_pfn(page) ((unsigned long)((page) - vmemmap))
#define pfn_to_page __pfn_to_page
#define page_to_pfn __page_to_pfn
#define folio_pfn(folio) page_to_pfn(&(folio)->page)
#define pfn_folio(pfn) page_folio(pfn_to_page(pfn))

static inline struct page *pfn_to_online_page(unsigned long pfn)
{
	if (pfn_to_section_nr(pfn) >= NR_MEM_SECTIONS)
		return nullptr;
	if (!online_section(__pfn_to_section(pfn)) || !pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

/* Node, zone and node record of a page from its flags word. */
static inline int page_zonenum(const struct page *page)
{
	return (page->flags >> ZONES_PGSHIFT) & ZONES_MASK;
}
static inline int folio_zonenum(const struct folio *folio) { return page_zonenum(&folio->page); }
static inline int page_to_nid(const struct page *page)
{
	return (page->flags >> NODES_PGSHIFT) & NODES_MASK;
}
static inline int folio_nid(const struct folio *folio) { return page_to_nid(&folio->page); }
static inline unsigned long page_zone_id(const struct page *page)
{
	return (page->flags >> ZONEID_PGSHIFT) & ZONEID_MASK;
}
static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
static inline struct zone *folio_zone(const struct folio *folio) { return page_zone(&folio->page); }
static inline pg_data_t *page_pgdat(const struct page *page) { return NODE_DATA(page_to_nid(page)); }
static inline pg_data_t *folio_pgdat(const struct folio *folio) { return page_pgdat(&folio->page); }

static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (unsigned long)(zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_node(struct page *page, unsigned long node)
{
	page->flags &= ~(NODES_MASK << NODES_PGSHIFT);
	page->flags |= (node & NODES_MASK) << NODES_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long node,
				  unsigned long pfn)
{
	set_page_zone(page, zone);
	set_page_node(page, node);
}

static inline bool zone_intersects(struct zone *zone, unsigned long start_pfn, unsigned long nr_pages)
{
	if (zone_is_empty(zone))
		return false;
	if (start_pfn >= zone_end_pfn(zone) || start_pfn + nr_pages <= zone->zone_start_pfn)
		return false;
	return true;
}

extern "C" {
/* Whether some online node's DMA zone has managed pages. */
bool has_managed_dma(void);
}

/* Memory sections: adding and removing the sections of a range of page
 * frames (hot-plug), and marking them on or off line. */
extern "C" {
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages, void *altmap, void *pgmap);
void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, void *altmap, void *pgmap);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
}
