/* Backing devices and their write-back contexts.
 *
 * A backing device is the write-back and readahead identity of a storage
 * device, or of a file system without one: its readahead size, its share
 * limits of the dirty threshold, its capabilities and its write-back
 * contexts. Every device embeds one root context; each context carries the
 * flusher's inode lists and the counters the dirty limits work from.
 *
 * Locks: bdi_lock (bottom halves off) guards the id tree, the device list
 * and the share settings; a context's list_lock guards its inode lists and
 * its bandwidth estimate and nests outside i_lock; work_lock (interrupts
 * off) guards work_list and the test of WB_registered when queueing. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/flex_proportions.h>
#include <korvu/fs.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu_counter.h>
#include <korvu/radix-tree.h>
#include <korvu/rbtree.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/stdarg.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

struct device;
struct dentry;
struct cgroup_subsys_state;

/* Bits of bdi_writeback.state. */
enum wb_state {
	WB_registered,		/* the context accepts work */
	WB_writeback_running,	/* the flusher is inside a pass */
	WB_has_dirty_io,	/* b_dirty, b_io or b_more_io is non-empty */
	WB_start_all,		/* a request to write everything is pending */
};

/* The context's per-CPU counters. */
enum wb_stat_item {
	WB_RECLAIMABLE,
	WB_WRITEBACK,
	WB_DIRTIED,
	WB_WRITTEN,
	NR_WB_STAT_ITEMS
};

/* Why write-back was asked for. */
enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_VMSCAN,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_FOREIGN_FLUSH,
	WB_REASON_MAX,
};

/* backing_dev_info.capabilities */
#define BDI_CAP_WRITEBACK (1 << 0)	   /* dirty pages are written back and accounted */
#define BDI_CAP_WRITEBACK_ACCT (1 << 1) /* pages under write-back are counted per context */
#define BDI_CAP_STRICTLIMIT (1 << 2)	   /* throttled on the device's own share */

/* Ratios are in millionths of the whole. */
#define BDI_RATIO_SCALE 10000
#define MAX_BDI_RATIO (100 * BDI_RATIO_SCALE)

/* Default and start value of every rate: 100 MiB/s in pages. */
#define INIT_BW (100 << (20 - PAGE_SHIFT))

/* Approximate counter reads of a context are off by at most this. */
#define WB_STAT_BATCH (8 * (1 + ilog2(nr_cpu_ids)))
#define wb_stat_error() (WB_STAT_BATCH * nr_cpu_ids)

struct backing_dev_info;

struct bdi_writeback {
	struct backing_dev_info *bdi;
	unsigned long state;
	unsigned long last_old_flush;
	/* The flusher's inode lists, newest at the head, under list_lock. */
	struct list_head b_dirty;
	struct list_head b_io;
	struct list_head b_more_io;
	struct list_head b_dirty_time;
	spinlock_t list_lock;
	atomic_t writeback_inodes;
	struct percpu_counter stat[NR_WB_STAT_ITEMS];

	/* The bandwidth estimator; under list_lock, read without a lock. */
	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;
	unsigned long avg_write_bandwidth;
	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;

	struct fprop_local_percpu completions;
	int dirty_exceeded;
	enum wb_reason start_all_reason;

	spinlock_t work_lock;
	struct list_head work_list;
	struct delayed_work dwork;
	struct delayed_work bw_dwork;

	struct list_head bdi_node;

	/* Control-group contexts; the root context serves the root groups
	 * and carries no reference count of its own. */
	struct fprop_local_percpu memcg_completions;
	struct cgroup_subsys_state *memcg_css;
	struct cgroup_subsys_state *blkcg_css;
	struct list_head memcg_node;
	struct list_head blkcg_node;
	struct list_head b_attached;
	struct list_head offline_node;
	struct work_struct switch_work;
	struct llist_head *switch_wbs_ctxs;
	union {
		struct work_struct release_work;
		struct rcu_head rcu;
	};
};

struct backing_dev_info {
	u64 id;
	struct rb_node rb_node;
	struct list_head bdi_list;
	unsigned long ra_pages;
	unsigned long io_pages;
	struct kref refcnt;
	unsigned int capabilities;
	unsigned int min_ratio;
	unsigned int max_ratio;
	unsigned int max_prop_frac;
	atomic_long_t tot_write_bandwidth;
	unsigned long last_bdp_sleep;

	struct bdi_writeback wb;
	struct list_head wb_list;
	struct radix_tree_root cgwb_tree;
	struct mutex cgwb_release_mutex;
	struct rw_semaphore wb_switch_rwsem;
	wait_queue_head_t wb_waitq;

	struct device *dev;
	char dev_name[64];
	struct device *owner;

	struct timer_list laptop_mode_wb_timer;
	struct dentry *debug_dir;
};

extern "C" {
/* The device of inodes without one of their own; never freed. */
extern struct backing_dev_info noop_backing_dev_info;
extern struct workqueue_struct *bdi_wq;
extern spinlock_t bdi_lock;
/* The class "bdi" of the registered backing devices. */
struct class_;
extern const struct class_ bdi_class;
extern struct list_head bdi_list;

int bdi_init(struct backing_dev_info *bdi);
struct backing_dev_info *bdi_alloc(int node_id);
__printf(2, 3) int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...);
__printf(2, 0) int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_put(struct backing_dev_info *bdi);
static inline struct backing_dev_info *bdi_get(struct backing_dev_info *bdi)
{
	kref_get(&bdi->refcnt);
	return bdi;
}
struct backing_dev_info *bdi_get_by_id(u64 id);
void bdi_set_owner(struct backing_dev_info *bdi, struct device *owner);
const char *bdi_dev_name(struct backing_dev_info *bdi);
struct backing_dev_info *inode_to_bdi(struct inode *inode);

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
int bdi_set_min_ratio_no_scale(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio_no_scale(struct backing_dev_info *bdi, unsigned int max_ratio);
int bdi_set_min_bytes(struct backing_dev_info *bdi, u64 min_bytes);
int bdi_set_max_bytes(struct backing_dev_info *bdi, u64 max_bytes);
u64 bdi_get_min_bytes(struct backing_dev_info *bdi);
u64 bdi_get_max_bytes(struct backing_dev_info *bdi);
int bdi_set_strict_limit(struct backing_dev_info *bdi, unsigned int strict_limit);

void wb_wakeup(struct bdi_writeback *wb);
void wb_wakeup_delayed(struct bdi_writeback *wb);
void wb_start_background_writeback(struct bdi_writeback *wb);
void wb_workfn(struct work_struct *work);
void wb_update_bandwidth_workfn(struct work_struct *work);
int default_bdi_init(void);
}

static inline bool wb_has_dirty_io(struct bdi_writeback *wb) { return test_bit(WB_has_dirty_io, &wb->state); }
static inline bool writeback_in_progress(struct bdi_writeback *wb)
{
	return test_bit(WB_writeback_running, &wb->state);
}

static inline void wb_stat_mod(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
	percpu_counter_add_batch(&wb->stat[item], amount, WB_STAT_BATCH);
}
static inline void inc_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { wb_stat_mod(wb, item, 1); }
static inline void dec_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { wb_stat_mod(wb, item, -1); }
/* Approximate and exact reads; negative readings count as 0. */
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_read_positive(&wb->stat[item]);
}
static inline s64 wb_stat_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_sum_positive(&wb->stat[item]);
}

static inline bool bdi_cap_writeback(struct backing_dev_info *bdi) { return bdi->capabilities & BDI_CAP_WRITEBACK; }
static inline bool mapping_can_writeback(struct address_space *mapping)
{
	return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

/* Without control-group write-back every inode uses its device's root
 * context; i_wb is set once the inode is first dirtied. */
static inline struct bdi_writeback *inode_to_wb(const struct inode *inode) { return inode->i_wb; }

/* Root contexts carry no reference count. */
static inline bool wb_tryget(struct bdi_writeback *wb) { return true; }
static inline void wb_get(struct bdi_writeback *wb) {}
static inline void wb_put(struct bdi_writeback *wb) {}
