/* The memory controller's records, shared by the files of mm/ that make
 * it up (memcontrol*.cpp) and by their tests. Everyone else goes through
 * <korvu/memcontrol.h>. */
#pragma once

#include <korvu/cgroup.h>
#include <korvu/kernfs.h>
#include <korvu/list.h>
#include <korvu/local_lock.h>
#include <korvu/memcontrol.h>
#include <korvu/mmzone.h>
#include <korvu/mutex.h>
#include <korvu/page_counter.h>
#include <korvu/percpu-refcount.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>

/* Statistics tracked per group: 31 node items and the 7 controller items,
 * in a dense order (memcontrol_stat.cpp), and 22 VM events. */
#define NR_MEMCG_NODE_STAT_ITEMS 31
#define MEMCG_VMSTAT_SIZE (NR_MEMCG_NODE_STAT_ITEMS + (MEMCG_NR_STAT - MEMCG_SWAP))
#define NR_MEMCG_EVENTS 22

struct memcg_vmstats {
	long state[MEMCG_VMSTAT_SIZE];
	unsigned long events[NR_MEMCG_EVENTS];
	long state_local[MEMCG_VMSTAT_SIZE];
	unsigned long events_local[NR_MEMCG_EVENTS];
	long state_pending[MEMCG_VMSTAT_SIZE];
	unsigned long events_pending[NR_MEMCG_EVENTS];
	atomic64_t stats_updates;
};

struct memcg_vmstats_percpu {
	unsigned int stats_updates;
	struct memcg_vmstats_percpu *parent;
	struct memcg_vmstats *vmstats;
	long state[MEMCG_VMSTAT_SIZE];
	unsigned long events[NR_MEMCG_EVENTS];
	long state_prev[MEMCG_VMSTAT_SIZE];
	unsigned long events_prev[NR_MEMCG_EVENTS];
};

struct lruvec_stats {
	long state[NR_MEMCG_NODE_STAT_ITEMS];
	long state_local[NR_MEMCG_NODE_STAT_ITEMS];
	long state_pending[NR_MEMCG_NODE_STAT_ITEMS];
};

struct lruvec_stats_percpu {
	long state[NR_MEMCG_NODE_STAT_ITEMS];
	long state_prev[NR_MEMCG_NODE_STAT_ITEMS];
};

/* Where a shared reclaim walk over a subtree is on one node. */
struct mem_cgroup_reclaim_iter {
	struct mem_cgroup *position;
	atomic_t generation;
};

struct shrinker_info;

struct mem_cgroup_per_node {
	struct mem_cgroup *memcg;
	struct lruvec_stats_percpu __percpu *lruvec_stats_percpu;
	struct lruvec_stats *lruvec_stats;
	struct shrinker_info *shrinker_info;
	/* The group's LRU lists on this node; the root's are the node's own
	 * (mem_cgroup_lruvec), so that folios put on a list before the
	 * controller started are found where they are. */
	struct lruvec lruvec __attribute__((aligned(64)));
	unsigned long lru_zone_size[MAX_NR_ZONES][NR_LRU_LISTS] __attribute__((aligned(64)));
	struct mem_cgroup_reclaim_iter iter;
};

/* Memory pressure of one group (vmpressure.cpp). */
struct vmpressure {
	unsigned long scanned;
	unsigned long reclaimed;
	unsigned long tree_scanned;
	unsigned long tree_reclaimed;
	/* Guards the four counts. */
	spinlock_t sr_lock;
	/* Listeners, under events_lock. */
	struct list_head events;
	struct mutex events_lock;
	struct work_struct work;
};

/* One foreign write-back record: pages this group dirtied on inodes of
 * another group's write-back context. */
struct memcg_cgwb_frn {
	u64 bdi_id;
	int memcg_id;
	u64 at;
	struct wb_completion done;
};
#define MEMCG_CGWB_FRN_CNT 4

struct mem_cgroup_id {
	int id;
	refcount_t ref;
};

struct mem_cgroup {
	struct cgroup_subsys_state css;
	struct mem_cgroup_id id;
	struct page_counter memory;
	/* Swap on the unified hierarchy, memory plus swap on a legacy one. */
	union {
		struct page_counter swap;
		struct page_counter memsw;
	};
	/* Open peak files of each counter, under peaks_lock. */
	struct list_head memory_peaks;
	struct list_head swap_peaks;
	spinlock_t peaks_lock;
	struct work_struct high_work;
	struct vmpressure vmpressure;
	bool oom_group;
	int swappiness;
	struct cgroup_file events_file;
	struct cgroup_file events_local_file;
	struct cgroup_file swap_events_file;
	struct memcg_vmstats *vmstats;
	atomic_long_t memory_events[MEMCG_NR_MEMORY_EVENTS];
	atomic_long_t memory_events_local[MEMCG_NR_MEMORY_EVENTS];
	unsigned long socket_pressure;
	int kmemcg_id;
	struct obj_cgroup __rcu *objcg;
	struct obj_cgroup *orig_objcg;
	struct list_head objcg_list;
	struct memcg_vmstats_percpu __percpu *vmstats_percpu;
	struct list_head cgwb_list;
	struct wb_domain cgwb_domain;
	struct memcg_cgwb_frn cgwb_frn[MEMCG_CGWB_FRN_CNT];
	struct lru_gen_mm_list mm_list;
	struct mem_cgroup_per_node *nodeinfo[];
};

/* The indirection kernel objects are charged through. */
struct obj_cgroup {
	struct percpu_ref refcnt;
	struct mem_cgroup __rcu *memcg;
	atomic_t nr_charged_bytes;
	union {
		struct list_head list;
		struct rcu_head rcu;
	};
};

/* The per-CPU charge stock: pre-charged pages of one group, and the byte
 * stock of one object cgroup. */
struct memcg_stock_pcp {
	local_lock_t stock_lock;
	struct mem_cgroup *cached;
	unsigned int nr_pages;
	struct obj_cgroup *cached_objcg;
	struct pglist_data *cached_pgdat;
	unsigned int nr_bytes;
	int nr_slab_reclaimable_b;
	int nr_slab_unreclaimable_b;
	struct work_struct work;
	unsigned long flags;
};
#define FLUSHING_CACHED_CHARGE 0

/* Uncharges of consecutive folios of one group, settled at once. */
struct uncharge_gather {
	struct mem_cgroup *memcg;
	unsigned long nr_memory;
	unsigned long pgpgout;
	unsigned long nr_kmem;
	int nid;
};

extern "C" {
extern bool cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];
extern bool cgroup_memory_nosocket;
extern bool cgroup_memory_nokmem;
extern bool cgroup_memory_nobpf;
extern bool memcg_sockets_enabled_key;
extern int memcg_sockets_enabled_count;
extern struct xarray mem_cgroup_ids;
extern struct cftype memory_files[];
extern struct cftype swap_files[];
extern spinlock_t objcg_lock;

}

static inline struct mem_cgroup *mem_cgroup_from_css_inline(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct mem_cgroup, css) : nullptr;
}

static inline bool memcg_is_root(struct mem_cgroup *memcg) { return memcg == root_mem_cgroup; }

static inline struct mem_cgroup *parent_memcg(struct mem_cgroup *memcg)
{
	return memcg->css.parent ? container_of(memcg->css.parent, struct mem_cgroup, css) : nullptr;
}

/* Whether the controller serves the unified hierarchy (else a legacy one,
 * where the second counter is memory plus swap). */
static inline bool memcg_on_dfl(void) { return cgroup_subsys_on_dfl_key[memory_cgrp_id]; }

/* Continues a message line with the group's path. */
static inline void pr_cont_cgroup_path(struct cgroup *cgrp) { pr_cont_kernfs_path(cgrp->kn); }

static inline unsigned long memcg_margin_of(struct page_counter *c)
{
	unsigned long count = page_counter_read(c), limit = READ_ONCE(c->max);

	return count < limit ? limit - count : 0;
}

extern "C" {
/* memcontrol.cpp */
unsigned long mem_cgroup_margin(struct mem_cgroup *memcg);
void __refill_stock(struct mem_cgroup *memcg, unsigned int nr_pages);
bool task_is_dying(void);
struct mem_cgroup *mem_cgroup_from_lruvec_pn(struct lruvec *lruvec);
struct mem_cgroup_per_node *lruvec_pn(struct lruvec *lruvec);
void memcg_uncharge_counters(struct mem_cgroup *memcg, unsigned long nr_pages);
/* Charges a new folio to the group and binds it (the root without charging). */
int charge_memcg(struct folio *folio, struct mem_cgroup *memcg, gfp_t gfp);

/* memcontrol_stat.cpp */
int memcg_stats_alloc(struct mem_cgroup *memcg, struct mem_cgroup *parent);
void memcg_stats_free(struct mem_cgroup *memcg);
int memcg_stats_alloc_node(struct mem_cgroup_per_node *pn);
void memcg_stats_free_node(struct mem_cgroup_per_node *pn);
void memcg_stats_init_tables(void);
void memcg_stats_start_flush(void);
void mem_cgroup_css_rstat_flush(struct cgroup_subsys_state *css, int cpu);
int memory_stat_format(struct mem_cgroup *memcg, char *buf, size_t size);
int memory_stat_show(struct seq_file *m, void *v);
int memory_numa_stat_show(struct seq_file *m, void *v);
int memcg_stat_index(int item);
int memcg_event_index(int event);

/* memcontrol_oom.cpp */
void high_work_func(struct work_struct *work);
unsigned long reclaim_high(struct mem_cgroup *memcg, unsigned int nr_pages, gfp_t gfp_mask);
int __memory_events_show(struct seq_file *m, atomic_long_t *events);
int memory_events_show(struct seq_file *m, void *v);
int memory_events_local_show(struct seq_file *m, void *v);
ssize_t memory_reclaim(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
unsigned long calculate_overage(unsigned long usage, unsigned long high);
unsigned long calculate_high_delay(unsigned long overage, unsigned int nr_pages);

/* The group the current context's allocations are lent to, if any. */
struct mem_cgroup *memcg_active_of_context(void);
/* This processor's charge stock; interrupts are off. */
struct memcg_stock_pcp *memcg_stock_this_cpu(void);

/* kernel-memory charging (memcontrol_kmem.cpp) */
int memcg_online_kmem(struct mem_cgroup *memcg);
void memcg_offline_kmem(struct mem_cgroup *memcg);
void drain_obj_stock_locked(struct memcg_stock_pcp *stock, struct obj_cgroup **old);
bool obj_stock_flush_needed(struct memcg_stock_pcp *stock, struct mem_cgroup *root_memcg);
void obj_cgroup_uncharge_pages(struct obj_cgroup *objcg, unsigned int nr_pages);
/* Batches a change of a slab statistic of the object cgroup's group on a
 * node in this processor's stock. */
void mod_objcg_state(struct obj_cgroup *objcg, struct pglist_data *pgdat, enum node_stat_item idx, int nr);
void memcg_objcg_attach(struct task_struct *task);
void memcg_objcg_fork(struct task_struct *task);
void memcg_objcg_exit(struct task_struct *task);

/* memcontrol_files.cpp */
ssize_t swap_high_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);

/* pressure levels (vmpressure.cpp) */
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
int vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);

/* per-group write-back (memcontrol_writeback.cpp) */
int memcg_wb_domain_init(struct mem_cgroup *memcg);
void memcg_wb_domain_exit(struct mem_cgroup *memcg);
void memcg_wb_domain_size_changed(struct mem_cgroup *memcg);
void memcg_wb_wait_foreign(struct mem_cgroup *memcg);
}
