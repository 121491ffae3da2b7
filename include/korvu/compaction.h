/* Memory compaction: making high-order free blocks out of a fragmented zone
 * by moving movable pages from its low end into free pages of its high
 * end (mm/compaction*.cpp, mm/kcompactd.cpp). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/mmzone.h>
#include <korvu/pageblock-flags.h>
#include <korvu/types.h>
#include <trace/events/migrate.h>

struct alloc_context;
struct page;
struct folio;
struct node;
struct ctl_table;

/* Lower numbers mean more effort. */
enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

/* Ordered so that a larger value means more progress. */
enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

/* One compaction pass over one zone, on its caller's stack. */
struct compact_control {
	/* Isolated free blocks by order; each keeps its order in private_. */
	struct list_head freepages[BUDDY_ORDERS];
	/* Folios isolated for migration. */
	struct list_head migratepages;
	unsigned int nr_freepages;
	unsigned int nr_migratepages;
	unsigned long free_pfn;
	unsigned long migrate_pfn;
	/* Lowest free pfn the fast search found; 0 none, ~0 used once. */
	unsigned long fast_start_pfn;
	struct zone *zone;
	unsigned long total_migrate_scanned;
	unsigned long total_free_scanned;
	unsigned short fast_search_fail;
	short search_order;
	const gfp_t gfp_mask;
	/* -1 compacts everything (manual and proactive requests). */
	int order;
	int migratetype;
	const unsigned int alloc_flags;
	const int highest_zoneidx;
	enum migrate_mode mode;
	bool ignore_skip_hint;
	bool no_set_skip_hint;
	bool ignore_block_suitable;
	bool direct_compaction;
	bool proactive_compaction;
	bool whole_zone;
	bool contended;
	bool finish_pageblock;
	bool alloc_contig;
};

/* A direct compactor's hook on the buddy free path: a freed block of the
 * pass's order is handed over at once. */
struct capture_control {
	struct compact_control *cc;
	struct page *page;
};

/* Results of choosing a migration source block. */
enum isolate_migrate_t {
	ISOLATE_ABORT,
	ISOLATE_NONE,
	ISOLATE_SUCCESS,
};

/* Isolation mode bits of the per-block migration isolation. */
typedef unsigned int isolate_mode_t;
#define ISOLATE_ASYNC_MIGRATE ((isolate_mode_t)0x4)
#define ISOLATE_UNEVICTABLE ((isolate_mode_t)0x8)

extern "C" {
extern int sysctl_compact_memory;
extern unsigned int sysctl_compaction_proactiveness;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;

/* mm/compaction_scan.cpp: the migration scanner */
int isolate_migratepages_block(struct compact_control *cc, unsigned long low_pfn, unsigned long end_pfn,
			       isolate_mode_t mode);
int isolate_migratepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn);
bool compact_lock_irqsave(spinlock_t *lock, unsigned long *flags, struct compact_control *cc);
enum isolate_migrate_t isolate_migratepages(struct compact_control *cc);

/* mm/compaction_free.cpp: the free scanner and skip hints */
struct folio *compaction_alloc(struct folio *src, unsigned long data);
void compaction_free(struct folio *dst, unsigned long data);
unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long *start_pfn, unsigned long end_pfn,
				      struct list_head *freelist, unsigned int stride, bool strict);
unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn);
unsigned long release_free_list(struct list_head *freepages);
void reset_isolation_suitable(struct pglist_data *pgdat);
void __reset_isolation_suitable(struct zone *zone);
bool isolation_suitable(struct compact_control *cc, struct page *page);
void update_cached_migrate(struct compact_control *cc, unsigned long pfn);
bool compaction_capture(struct capture_control *capc, struct page *page, int order, int migratetype);

/* mm/compaction.cpp: policy and direct compaction */
bool compaction_suitable(struct zone *zone, int order, int highest_zoneidx);
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);
enum compact_result compact_zone(struct compact_control *cc, struct capture_control *capc);
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture);
void defer_compaction(struct zone *zone, int order);
bool compaction_deferred(struct zone *zone, int order);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool compaction_restarting(struct zone *zone, int order);
enum compact_result compaction_suit_allocation_order(struct zone *zone, unsigned int order, int highest_zoneidx,
						     unsigned int alloc_flags);
int fragmentation_score_zone(struct zone *zone);

/* mm/vmstat_files.cpp: how fragmented free memory is */
int fragmentation_index(struct zone *zone, unsigned int order);
unsigned int extfrag_for_order(struct zone *zone, unsigned int order);

/* mm/kcompactd.cpp */
void wakeup_kcompactd(struct pglist_data *pgdat, int order, int highest_zoneidx);
void kcompactd_run(int nid);
void kcompactd_stop(int nid);
int compaction_register_node(struct node *node);
void compaction_unregister_node(struct node *node);
int compact_node(struct pglist_data *pgdat, bool proactive);
int sysctl_compaction_handler(const struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
}

/* Compaction migrates, which may need I/O. */
static inline bool gfp_compaction_allowed(gfp_t gfp_mask) { return gfp_mask & __GFP_IO; }

/* Whether a pass that ended so may still lead somewhere: callers of the
 * slow path retry on anything better than a withdrawal. */
static inline bool compaction_made_progress(enum compact_result result) { return result == COMPACT_SUCCESS; }
static inline bool compaction_failed(enum compact_result result) { return result == COMPACT_COMPLETE; }
static inline bool compaction_withdrawn(enum compact_result result)
{
	return result == COMPACT_DEFERRED || result == COMPACT_CONTENDED || result == COMPACT_PARTIAL_SKIPPED;
}
