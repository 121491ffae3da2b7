/* Memory statistics: zone, node and NUMA counters with per-CPU
 * differentials, and the per-CPU event counts. */
#pragma once

#include <korvu/mmzone.h>
#include <korvu/percpu.h>

/* Keeps two families of memory statistics. Events are added to a plain array belonging to the
   running CPU, and a total exists only once the arrays of the CPUs are summed. Zone, node and NUMA
   counters have shared atomic totals, while changes may wait in per-CPU differentials until they
   are folded in, so the inline readers here return a quick and slightly stale figure. The folio
   helpers find the node or zone a folio belongs to and pass the change on to the counter
   functions. */
#define FOR_ALL_ZONES(x) x##_DMA, x##_DMA32, x##_NORMAL, x##_MOVABLE, x##_DEVICE

/* The values start at 0 without gaps and serve as indexes into vm_event_state's array, so the
   order of the entries matters. */
enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	/* Becomes five entries, PGALLOC_DMA to PGALLOC_DEVICE, with the values 4 to 8.
	   __count_zid_vm_events() relies on the five being adjacent and in zone order. */
	FOR_ALL_ZONES(PGALLOC),
	FOR_ALL_ZONES(ALLOCSTALL),
	FOR_ALL_ZONES(PGSCAN_SKIP),
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGREUSE,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSTEAL_KHUGEPAGED,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_KHUGEPAGED,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON,
	PGSCAN_FILE,
	PGSTEAL_ANON,
	PGSTEAL_FILE,
	PGSCAN_ZONE_RECLAIM_SUCCESS,
	PGSCAN_ZONE_RECLAIM_FAILED,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	NUMA_PTE_UPDATES,
	NUMA_HUGE_PTE_UPDATES,
	NUMA_HINT_FAULTS,
	NUMA_HINT_FAULTS_LOCAL,
	NUMA_PAGE_MIGRATE,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS,
	THP_MIGRATION_FAIL,
	THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_PGALLOC,
	HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_FAULT_FALLBACK_CHARGE,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_FILE_ALLOC,
	THP_FILE_FALLBACK,
	THP_FILE_FALLBACK_CHARGE,
	THP_FILE_MAPPED,
	THP_SPLIT_PAGE,
	THP_SPLIT_PAGE_FAILED,
	THP_DEFERRED_SPLIT_PAGE,
	THP_UNDERUSED_SPLIT_PAGE,
	THP_SPLIT_PMD,
	THP_SCAN_EXCEED_NONE_PTE,
	THP_SCAN_EXCEED_SWAP_PTE,
	THP_SCAN_EXCEED_SHARED_PTE,
	THP_SPLIT_PUD,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	THP_SWPOUT,
	THP_SWPOUT_FALLBACK,
	BALLOON_INFLATE,
	BALLOON_DEFLATE,
	BALLOON_MIGRATE,
	SWAP_RA,
	SWAP_RA_HIT,
	SWPIN_ZERO,
	SWPOUT_ZERO,
	KSM_SWPIN_COPY,
	COW_KSM,
	DIRECT_MAP_LEVEL2_SPLIT,
	DIRECT_MAP_LEVEL3_SPLIT,
	/* Must stay last, because it is the number of events and sizes the per-CPU array. */
	NR_VM_EVENT_ITEMS
};

/* Fails the build when entries shift. Three zone groups of five after four single entries put
   PGFREE at 4 + 15 = 19; an entry added after OOM_KILL changes only the total, while one added
   before PGFREE moves all three numbers. */
static_assert(PGFREE == 19 && OOM_KILL == 50 && NR_VM_EVENT_ITEMS == 112);

enum vm_stat_item {
	NR_DIRTY_THRESHOLD,
	NR_DIRTY_BG_THRESHOLD,
	NR_MEMMAP_PAGES,
	NR_MEMMAP_BOOT_PAGES,
	NR_VM_STAT_ITEMS,
};

struct vm_event_state {
	/* Unsigned, so a negative delta wraps. The sum over the CPUs wraps back and comes out right
	   even when a count was added on one CPU and taken away on another. */
	unsigned long event[NR_VM_EVENT_ITEMS];
};

struct workqueue_struct;

extern "C" {
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);
/* Totals for the whole system; a single zone's own totals are in its vm_stat, which
   zone_page_state() reads. */
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_numa_event[NR_VM_NUMA_EVENT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t nr_memmap_pages, nr_memmap_boot_pages;
extern const char *const vmstat_text[];
extern int sysctl_stat_interval;
extern int sysctl_vm_numa_stat;
/* The per-CPU work queue of memory management: statistics, drains. */
extern struct workqueue_struct *mm_percpu_wq;

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
/* Node counters have their own item type. C++ does not convert one enum to another silently, so
   passing a zone item here fails to compile instead of changing the wrong counter. */
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);
unsigned long sum_zone_numa_event_state(int node, enum numa_stat_item item);
/* No length is passed, so the caller's array must have room for NR_VM_EVENT_ITEMS values. */
void all_vm_events(unsigned long *ret);
void memmap_pages_add(long delta);
void memmap_boot_pages_add(long delta);

int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
/* The callback's type is that of calculate_normal_threshold() and calculate_pressure_threshold(),
   so either can be passed. */
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *));
bool refresh_cpu_vm_stats(bool do_pagesets);
void quiet_vmstat(void);
bool need_update(int cpu);
int fold_diff(int *zone_diff, int *node_diff);
void fold_vm_zone_numa_events(struct zone *zone);
void fold_vm_numa_events(void);
void cpu_vm_stats_fold(int cpu);
void vm_events_fold_cpu(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
/* /proc/vmstat, zoneinfo, buddyinfo, pagetypeinfo and vm.stat_refresh. */
void vmstat_files_init(void);
}

/* Event counts: plain per-CPU counters summed when read. */
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	/* The count goes to whichever CPU runs this, so one CPU's figure says little by itself and may
	   even be a wrapped negative. */
	this_cpu_ptr(&vm_event_states)->event[item] += delta;
}
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
/* Here the names with and without the leading underscores run the same code. */
static inline void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }
static inline void count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
/* Pastes _DMA onto the name and steps on by the zone index: PGALLOC with zone 2 gives 4 + 2 = 6,
   PGALLOC_NORMAL. The index must stay within 0 to 4, as 5 would land on ALLOCSTALL_DMA. The item
   has to be a bare group name, not a variable. */
#define __count_zid_vm_events(item, zid, delta) \
	__count_vm_events((enum vm_event_item)(item##_DMA + (zid)), (delta))

/* Totals read without folding; a negative total reads as 0. */
static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);

	/* A total can dip below zero while differentials are pending: if one CPU's -50 is folded in
	   before another's +60, the total is -50 for a while. Without the clamp the cast would turn
	   that into a huge page count. */
	return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long global_node_page_state_pages(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	/* No unit conversion takes place, so both names give the same figure. */
	return global_node_page_state_pages(item);
}

static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	/* Reads this zone's own total and leaves out what CPUs still hold in their differentials;
	   zone_page_state_snapshot() adds those. */
	long x = atomic_long_read(&zone->vm_stat[item]);

	return x < 0 ? 0 : (unsigned long)x;
}

/* The same with every online processor's differential added: exact, but
 * costly. */
extern "C" unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);

/* To subtract, pass a negative nr. */
static inline void node_stat_mod_folio(struct folio *folio, enum node_stat_item item, long nr)
{
	mod_node_page_state(NODE_DATA(folio_nid(folio)), item, nr);
}
static inline void node_stat_add_folio(struct folio *folio, enum node_stat_item item)
{
	/* Counts pages, not folios: a folio of 512 pages adds 512. */
	node_stat_mod_folio(folio, item, folio_nr_pages(folio));
}

/* As with the node helper, nr is the caller's signed change and is not multiplied by the folio's
   size. */
static inline void zone_stat_mod_folio(struct folio *folio, enum zone_stat_item item, long nr)
{
	mod_zone_page_state(folio_zone(folio), item, nr);
}

/* The statistics workers (vmstat_work.cpp): whether this CPU's work is
 * queued, their set-up, and their start once the nodes are known. */
extern "C" {
bool vmstat_work_pending(void);
void vmstat_work_init(void);
void vmstat_work_start(void);
}
