/* The data-access monitor: contexts of targets split into regions whose
 * access frequency is sampled by a kernel thread, and operation schemes
 * that act on the regions whose size, frequency and age match a pattern.
 * The address spaces are reached through operation sets (virtual address
 * spaces of processes, physical memory). */
#pragma once

#include <korvu/completion.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/types.h>
#include <arch/pgtable_types.h>

/* Lays out the objects the access monitor works on and declares the calls that build, run and
   drive them. A context holds a list of targets, each with its own list of address regions, and a
   list of schemes, each with filters and a quota that has its own goals. The links are embedded
   list heads, walked with the macros here. A context reaches memory through its own table of
   operations and reports to its user through a table of callbacks. Progress is counted in sampling
   intervals, so periods given in microseconds are divided by the sampling interval before they are
   compared with the context's counters. */
struct pid;
struct task_struct;
struct folio;
struct vm_area_struct;

/* The smallest region, and the unit of every border the core makes. */
#define VAZAD_MIN_REGION 4096UL

/* The range is half-open: a size is taken as end - start, so 0x1000 to 0x3000 covers 0x2000 bytes
   and 0x3000 already belongs to the next range. */
struct vazad_addr_range {
	unsigned long start;
	unsigned long end;
};

struct vazad_region {
	struct vazad_addr_range ar;
	unsigned long sampling_addr;
	unsigned int nr_accesses;
	unsigned int nr_accesses_bp;
	struct list_head list;
	unsigned int age;
	unsigned int last_nr_accesses;
};

/* The region count is stored beside the list instead of being worked out from it, so code that
   links or unlinks a region by hand must change both. */
struct vazad_target {
	struct pid *pid;
	unsigned int nr_regions;
	struct list_head regions_list;
	struct list_head list;
};

/* The values run from 0 without gaps and NR_VAZAD_OPS is one past the last, so it can size a table
   indexed by id. It is written out by hand and has to move when an id is added. */
enum vazad_ops_id {
	VAZAD_OPS_VADDR = 0,
	VAZAD_OPS_FVADDR = 1,
	VAZAD_OPS_PADDR = 2,
	NR_VAZAD_OPS = 3,
};

struct vazad_ctx;

/* ---- operation schemes ---- */

struct damos_access_pattern {
	/* The bounds come in pairs, and a pair whose minimum lies above its maximum matches no region
	   at all. */
	unsigned long min_sz_region;
	unsigned long max_sz_region;
	unsigned int min_nr_accesses;
	unsigned int max_nr_accesses;
	unsigned int min_age_region;
	unsigned int max_age_region;
};

enum damos_action {
	DAMOS_WILLNEED = 0,
	DAMOS_COLD = 1,
	DAMOS_PAGEOUT = 2,
	DAMOS_HUGEPAGE = 3,
	DAMOS_NOHUGEPAGE = 4,
	DAMOS_LRU_PRIO = 5,
	DAMOS_LRU_DEPRIO = 6,
	DAMOS_MIGRATE_HOT = 7,
	DAMOS_MIGRATE_COLD = 8,
	DAMOS_STAT = 9,
	/* none */
	NR_DAMOS_ACTIONS = 10,
};

enum damos_quota_goal_metric {
	DAMOS_QUOTA_USER_INPUT = 0,
	DAMOS_QUOTA_SOME_MEM_PSI_US = 1,
	NR_DAMOS_QUOTA_GOAL_METRICS = 2,
};

struct damos_quota_goal {
	enum damos_quota_goal_metric metric;
	unsigned long target_value;
	unsigned long current_value;
	unsigned long last_psi_total;
	struct list_head list;
};

/* Times here use two units: the reset interval is in milliseconds and the start of the charging
   window in jiffies, so one has to be converted before the two are compared. */
struct damos_quota {
	unsigned long reset_interval; /* ms */
	unsigned long ms;
	unsigned long sz;
	struct list_head goals;
	/* Since 0 lifts the limit, a calculation that rounds down to 0 would free the scheme from its
	   quota instead of stopping it. */
	unsigned long esz; /* 0: unlimited */
	unsigned int weight_sz;
	unsigned int weight_nr_accesses;
	unsigned int weight_age;
	unsigned long total_charged_sz;
	unsigned long total_charged_ns;
	unsigned long charged_sz;
	unsigned long charged_from; /* jiffies */
	/* A plain pointer that holds no reference on the target: it has to be cleared or moved on
	   before that target is freed. It belongs with the address below, which means nothing without
	   the target whose address space it lies in. */
	struct vazad_target *charge_target_from;
	unsigned long charge_addr_from;
	unsigned int min_score;
	unsigned long esz_bp;
};

enum damos_wmark_metric {
	DAMOS_WMARK_NONE = 0,
	DAMOS_WMARK_FREE_MEM_RATE = 1,
	NR_DAMOS_WMARK_METRICS = 2,
};

struct damos_watermarks {
	enum damos_wmark_metric metric;
	/* The same unit as a scheme's apply interval, but not as the quota's reset interval, which is
	   in milliseconds. */
	unsigned long interval; /* microseconds */
	unsigned long high;
	unsigned long mid;
	unsigned long low;
	bool activated;
};

enum damos_filter_type {
	DAMOS_FILTER_TYPE_ANON = 0,
	DAMOS_FILTER_TYPE_MEMCG = 1,
	DAMOS_FILTER_TYPE_YOUNG = 2,
	DAMOS_FILTER_TYPE_ADDR = 3,
	DAMOS_FILTER_TYPE_TARGET = 4,
	NR_DAMOS_FILTER_TYPES = 5,
};

struct damos_filter {
	enum damos_filter_type type;
	bool matching;
	/* The members share storage, so the type has to be looked at before one of them is read, and
	   writing one destroys the others. The anonymous-page and young-page types have no member of
	   their own here. */
	union {
		unsigned short memcg_id;
		struct vazad_addr_range addr_range;
		int target_idx;
	};
	struct list_head list;
};

struct damos_stat {
	unsigned long nr_tried;
	unsigned long sz_tried;
	unsigned long nr_applied;
	unsigned long sz_applied;
	unsigned long qt_exceeds;
};

/* A scheme sits on its context's list through its own link and carries two list heads, its filters
   and its quota's goals. Copying the structure by assignment would leave the copied heads pointing
   into the old lists, so lists have to be rebuilt entry by entry. */
struct damos {
	struct damos_access_pattern pattern;
	enum damos_action action;
	/* 0 does not mean "never": damos_apply_interval_sis() then falls back to the context's
	   aggregation interval. */
	unsigned long apply_interval_us;
	/* Counted in sampling intervals, the unit of the context's passed_sample_intervals, not in
	   microseconds. */
	unsigned long next_apply_sis;
	struct damos_quota quota;
	struct damos_watermarks wmarks;
	union {
		int target_nid;
	};
	struct list_head filters;
	struct damos_stat stat;
	struct list_head list;
};

/* ---- contexts ---- */

struct vazad_operations {
	/* The key of the table: vazad_select_ops() asks for a set of operations by this id, not by
	   pointer. */
	enum vazad_ops_id id;
	void (*init)(struct vazad_ctx *context);
	void (*update)(struct vazad_ctx *context);
	void (*prepare_access_checks)(struct vazad_ctx *context);
	unsigned int (*check_accesses)(struct vazad_ctx *context);
	void (*reset_aggregated)(struct vazad_ctx *context);
	int (*get_scheme_score)(struct vazad_ctx *context, struct vazad_target *t, struct vazad_region *r,
				struct damos *scheme);
	unsigned long (*apply_scheme)(struct vazad_ctx *context, struct vazad_target *t, struct vazad_region *r,
				      struct damos *scheme);
	bool (*target_valid)(struct vazad_target *t);
	void (*cleanup)(struct vazad_ctx *context);
};

struct vazad_callback {
	/* The trailing underscore is needed because "private" is a keyword in C++. */
	void *private_;
	int (*before_start)(struct vazad_ctx *context);
	int (*after_wmarks_check)(struct vazad_ctx *context);
	int (*after_sampling)(struct vazad_ctx *context);
	int (*after_aggregation)(struct vazad_ctx *context);
	int (*before_damos_apply)(struct vazad_ctx *context, struct vazad_target *target, struct vazad_region *region,
				  struct damos *scheme);
	/* Unlike the other hooks this one returns nothing, so it has no way to report an error or ask
	   for a different course. */
	void (*before_terminate)(struct vazad_ctx *context);
};

/* The three intervals share one unit, microseconds: damos_apply_interval_sis() uses aggr_interval
   in place of a scheme's apply_interval_us and divides either by sample_interval. */
struct vazad_attrs {
	unsigned long sample_interval;
	unsigned long aggr_interval;
	unsigned long ops_update_interval;
	unsigned long min_nr_regions;
	unsigned long max_nr_regions;
};

struct vazad_ctx {
	struct vazad_attrs attrs;
	unsigned long passed_sample_intervals;
	/* This and the next field are points on the scale of passed_sample_intervals, not lengths of
	   time. Changing the sampling interval changes how long the remaining distance to them lasts. */
	unsigned long next_aggregation_sis;
	unsigned long next_ops_update_sis;
	struct completion kdamond_started;
	unsigned long *regions_score_histogram;
	/* The monitoring thread; guarded by kdamond_lock. */
	struct task_struct *kdamond;
	struct mutex kdamond_lock;
	/* Held by value, not by pointer, so the context keeps the function pointers it was given even
	   if the table they came from changes later. */
	struct vazad_operations ops;
	struct vazad_callback callback;
	struct list_head adaptive_targets;
	struct list_head schemes;
};

#define vazad_for_each_region(r, t) list_for_each_entry(r, &(t)->regions_list, list)
/* The safe form fetches the following region before the body runs. Use it whenever the body may
   unlink or free the current region, since the plain form reads the link of the region it has just
   visited. */
#define vazad_for_each_region_safe(r, next, t) list_for_each_entry_safe(r, next, &(t)->regions_list, list)
#define vazad_for_each_target(t, ctx) list_for_each_entry(t, &(ctx)->adaptive_targets, list)
#define vazad_for_each_target_safe(t, next, ctx) list_for_each_entry_safe(t, next, &(ctx)->adaptive_targets, list)
#define vazad_for_each_scheme(s, ctx) list_for_each_entry(s, &(ctx)->schemes, list)
#define vazad_for_each_scheme_safe(s, next, ctx) list_for_each_entry_safe(s, next, &(ctx)->schemes, list)
/* Takes the quota, not the scheme, so a caller that has a scheme passes &s->quota; the filter
   walks below take the scheme itself. */
#define damos_for_each_quota_goal(g, q) list_for_each_entry(g, &(q)->goals, list)
#define damos_for_each_quota_goal_safe(g, next, q) list_for_each_entry_safe(g, next, &(q)->goals, list)
#define damos_for_each_filter(f, s) list_for_each_entry(f, &(s)->filters, list)
#define damos_for_each_filter_safe(f, next, s) list_for_each_entry_safe(f, next, &(s)->filters, list)

static inline unsigned long vazad_sz_region(const struct vazad_region *r) { return r->ar.end - r->ar.start; }

/* Valid only when r is not the last region. The list is circular, so after the last region comes
   the head inside the target, and container_of would turn that head into a pointer to a region
   that does not exist. */
static inline struct vazad_region *vazad_next_region(struct vazad_region *r)
{
	return container_of(r->list.next, struct vazad_region, list);
}
/* The same limit at the other end: before the first region lies the list head, not a region. */
static inline struct vazad_region *vazad_prev_region(struct vazad_region *r)
{
	return container_of(r->list.prev, struct vazad_region, list);
}
static inline struct vazad_region *vazad_last_region(struct vazad_target *t)
{
	/* The list must not be empty, because an empty list's head points to itself and the result
	   would be a bogus region. */
	return list_last_entry(&t->regions_list, struct vazad_region, list);
}

/* Every division by the sampling interval takes a zero interval as 1. */
static inline unsigned long vazad_sample_div(const struct vazad_attrs *attrs)
{
	/* The stored attribute stays 0; just the divisor is replaced, so a context with a zero
	   sampling interval counts one sampling interval per microsecond. */
	return attrs->sample_interval ? attrs->sample_interval : 1;
}

/* A scheme's apply interval in sampling intervals; 0 means every
 * aggregation. */
static inline unsigned long damos_apply_interval_sis(const struct vazad_ctx *ctx, const struct damos *s)
{
	/* The division rounds down. With sampling at 5000 and aggregation at 100000, a scheme without
	   its own interval gets 20, one with 12000 gets 2, and one with 3000 gets 0. */
	return (s->apply_interval_us ? s->apply_interval_us : ctx->attrs.aggr_interval) / vazad_sample_div(&ctx->attrs);
}

extern "C" {
extern struct kmem_cache *vazad_region_cache;

/* Objects; the caller owns them and calls only while the context is
 * stopped or from its callbacks. */
struct vazad_region *vazad_new_region(unsigned long start, unsigned long end);
void vazad_add_region(struct vazad_region *r, struct vazad_target *t);
void vazad_destroy_region(struct vazad_region *r, struct vazad_target *t);
unsigned int vazad_nr_regions(struct vazad_target *t);
void vazad_split_region_at(struct vazad_target *t, struct vazad_region *r, unsigned long sz_r);
int vazad_set_regions(struct vazad_target *t, struct vazad_addr_range *ranges, unsigned int nr_ranges);
int vazad_set_region_biggest_system_ram_default(struct vazad_target *t, unsigned long *start, unsigned long *end);
void vazad_update_region_access_rate(struct vazad_region *r, bool accessed, struct vazad_attrs *attrs);
unsigned int vazad_max_nr_accesses(const struct vazad_attrs *attrs);

struct vazad_target *vazad_new_target(void);
void vazad_add_target(struct vazad_ctx *ctx, struct vazad_target *t);
bool vazad_targets_empty(struct vazad_ctx *ctx);
void vazad_free_target(struct vazad_target *t);
void vazad_destroy_target(struct vazad_target *t);
bool vazad_target_has_pid(const struct vazad_ctx *ctx);

struct vazad_ctx *vazad_new_ctx(void);
void vazad_destroy_ctx(struct vazad_ctx *ctx);
int vazad_set_attrs(struct vazad_ctx *ctx, struct vazad_attrs *attrs);
void vazad_set_schemes(struct vazad_ctx *ctx, struct damos **schemes, ssize_t nr_schemes);
/* The destination comes first, as in damos_commit() and damos_commit_quota_goals(); both arguments
   have the same type, so the compiler won't notice a swap. */
int vazad_commit_ctx(struct vazad_ctx *dst, struct vazad_ctx *src);

int vazad_register_ops(struct vazad_operations *ops);
int vazad_select_ops(struct vazad_ctx *ctx, enum vazad_ops_id id);
bool vazad_is_registered_ops(enum vazad_ops_id id);

/* Takes an array of context pointers and its length, so a single context is passed as the address
   of its pointer with a count of 1. */
int vazad_start(struct vazad_ctx **ctxs, int nr_ctxs, bool exclusive);
int vazad_stop(struct vazad_ctx **ctxs, int nr_ctxs);
bool vazad_is_running(struct vazad_ctx *ctx);
int vazad_kdamond_pid(struct vazad_ctx *ctx);
int vazad_nr_running_ctxs(void);

/* Schemes. */
struct damos *vazad_new_scheme(struct damos_access_pattern *pattern, enum damos_action action,
			       unsigned long apply_interval_us, struct damos_quota *quota,
			       struct damos_watermarks *wmarks, int target_nid);
void vazad_add_scheme(struct vazad_ctx *ctx, struct damos *s);
void vazad_destroy_scheme(struct damos *s);
struct damos_filter *damos_new_filter(enum damos_filter_type type, bool matching);
void damos_add_filter(struct damos *s, struct damos_filter *f);
void damos_destroy_filter(struct damos_filter *f);
struct damos_quota_goal *damos_new_quota_goal(enum damos_quota_goal_metric metric, unsigned long target_value);
void damos_add_quota_goal(struct damos_quota *q, struct damos_quota_goal *g);
void damos_destroy_quota_goal(struct damos_quota_goal *g);
int damos_commit(struct damos *dst, struct damos *src);
int damos_commit_quota_goals(struct damos_quota *dst, struct damos_quota *src);
unsigned long damos_wmark_wait_us(struct damos *scheme);
void kdamond_apply_schemes(struct vazad_ctx *c);

/* The steps of the monitoring loop, run by the thread; public so that a
 * caller can drive a context by hand. */
void kdamond_merge_regions(struct vazad_ctx *c, unsigned int threshold, unsigned long sz_limit);
void kdamond_split_regions(struct vazad_ctx *ctx);
void kdamond_reset_aggregated(struct vazad_ctx *c);
unsigned long vazad_region_sz_limit(struct vazad_ctx *ctx);
void damos_adjust_quota(struct vazad_ctx *c, struct damos *s);
unsigned long vazad_feed_loop_next_input(unsigned long last_input, unsigned long score);
unsigned int vazad_hot_score(struct vazad_ctx *context, struct vazad_region *r, struct damos *s);
unsigned int vazad_cold_score(struct vazad_ctx *context, struct vazad_region *r, struct damos *s);

/* Page-level services shared by the operation sets. */
struct folio *vazad_get_folio(unsigned long pfn);
unsigned long vazad_rand_sampling_addr(const struct vazad_region *r);
void vazad_ptep_mkold(pte_t *pte, struct vm_area_struct *vma, unsigned long addr);
void vazad_pmdp_mkold(pmd_t *pmd, struct vm_area_struct *vma, unsigned long addr);
bool damos_pa_filter_out(struct damos *scheme, struct folio *folio);
/* The 3 in the parameter is not enforced, as an array parameter is really a pointer: the caller
   must supply room for three ranges. */
int vazad_va_three_regions(struct vazad_target *t, struct vazad_addr_range regions[3]);
void vazad_folio_mkold(struct folio *folio);
bool vazad_folio_young(struct folio *folio);
int vazad_init(void);
int vazad_modules_new_paddr_ctx_target(struct vazad_ctx **ctxp, struct vazad_target **targetp);

/* The sysfs tree's scheme side (mm/vazad_sysfs.cpp). */
struct vazad_sysfs_schemes;
int vazad_sysfs_add_schemes(struct vazad_ctx *ctx, struct vazad_sysfs_schemes *sysfs_schemes);
void vazad_sysfs_schemes_update_stats(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx);
void damos_sysfs_update_effective_quotas(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx);
int damos_sysfs_set_quota_scores(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx);
void vazad_sysfs_schemes_clear_regions(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx);
int vazad_sysfs_schemes_update_regions_start(struct vazad_sysfs_schemes *sysfs_schemes, struct vazad_ctx *ctx,
					     bool total_bytes_only);
int vazad_sysfs_schemes_update_regions_stop(struct vazad_ctx *ctx);
void damos_sysfs_mark_finished_regions_updates(struct vazad_ctx *ctx);
/* Takes no context, so the answer can't be tied to one by the caller, unlike the calls above that
   name the context they work on. */
bool damos_sysfs_regions_upd_done(void);
}
