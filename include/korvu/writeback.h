/* Write-back requests, dirty limits and the inode write-back lists.
 *
 * A writeback_control describes one request to write a mapping or an
 * inode; the dirty-limit code keeps dirty page-cache memory bounded by
 * throttling the tasks that dirty it; the inode lists of each write-back
 * context tell the flusher what to write. */
#pragma once

#include <korvu/backing-dev.h>
#include <korvu/blk_types.h>
#include <korvu/flex_proportions.h>
#include <korvu/fs.h>
#include <korvu/mmzone.h>
#include <korvu/pagevec.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>

struct folio;
struct swap_iocb;
struct pglist_data;

enum writeback_sync_modes {
	WB_SYNC_NONE, /* start I/O, do not wait on busy folios */
	WB_SYNC_ALL,  /* data integrity: wait, and write every dirty folio */
};

/* One request to write a mapping's or an inode's data. */
struct writeback_control {
	long nr_to_write;
	long pages_skipped;
	loff_t range_start;
	loff_t range_end;
	enum writeback_sync_modes sync_mode;

	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
	unsigned unpinned_netfs_wb : 1;
	unsigned no_cgroup_owner : 1;

	struct swap_iocb **swap_plug;
	struct list_head *list;

	/* The folio iterator's state. */
	struct folio_batch fbatch;
	pgoff_t index;
	int saved_err;

	/* The context the request is attached to while writing one inode. */
	struct bdi_writeback *wb;
	struct inode *inode;
	int wb_id;
	int wb_lcand_id;
	int wb_tcand_id;
	size_t wb_bytes;
	size_t wb_lcand_bytes;
	size_t wb_tcand_bytes;
};

/* The request flags of the bios a write-out sends: integrity passes wait
 * on them, periodic and background ones yield to other I/O. */
static inline blk_opf_t wbc_to_write_flags(const struct writeback_control *wbc)
{
	if (wbc->sync_mode == WB_SYNC_ALL)
		return REQ_SYNC;
	if (wbc->for_kupdate || wbc->for_background)
		return REQ_BACKGROUND;
	return 0;
}

/* A dirty domain: the global one, or a memory control group's. */
struct wb_domain {
	/* Serialises updates of dirty_limit. */
	spinlock_t lock;
	/* Recent write-out completions, halved every period. */
	struct fprop_global completions;
	struct timer_list period_timer;
	unsigned long period_time;
	unsigned long dirty_limit_tstamp;
	/* A slowly following copy of the dirty threshold: the hard limit. */
	unsigned long dirty_limit;
};

/* One throttling computation, on the stack of its caller. */
struct dirty_throttle_control {
	struct wb_domain *dom;
	struct dirty_throttle_control *gdtc;
	struct bdi_writeback *wb;
	struct fprop_local_percpu *wb_completions;

	unsigned long avail;
	unsigned long dirty;
	unsigned long thresh;
	unsigned long bg_thresh;

	unsigned long wb_dirty;
	unsigned long wb_thresh;
	unsigned long wb_bg_thresh;

	unsigned long pos_ratio;
	bool freerun;
	bool dirty_exceeded;
};

/* The no-wait bit of balance_dirty_pages_ratelimited_flags. */
#define BDP_ASYNC 0x0001

/* Returned by a writepage callback that kept its folio locked. */
#define AOP_WRITEPAGE_ACTIVATE 0x80000

typedef int (*writepage_t)(struct folio *folio, struct writeback_control *wbc, void *data);

struct wb_writeback_work;
struct ctl_table;
struct work_struct;

/* Counts the work items an issuer waits for: its own count plus one per
 * queued item; the issuer sleeps on the device's wb_waitq until 0. */
struct wb_completion {
	atomic_t cnt;
	wait_queue_head_t *waitq;
};
#define WB_COMPLETION_INIT(bdi) {.cnt = ATOMIC_INIT(1), .waitq = &(bdi)->wb_waitq}

extern "C" {
/* Dirty-memory settings. */
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern unsigned int dirtytime_expire_interval;
extern int laptop_mode;
extern unsigned long ratelimit_pages;
extern unsigned int bdi_min_ratio;
extern struct wb_domain global_wb_domain;

/* Dirty limits and throttling. */
unsigned long global_dirtyable_memory(void);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
void domain_dirty_limits(struct dirty_throttle_control *dtc);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
unsigned long cgwb_calc_thresh(struct bdi_writeback *wb);
bool wb_over_bg_thresh(struct bdi_writeback *wb);
bool node_dirty_ok(struct pglist_data *pgdat);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
int balance_dirty_pages_ratelimited_flags(struct address_space *mapping, unsigned int flags);
void wb_update_bandwidth(struct bdi_writeback *wb);
void wb_writeout_inc(struct bdi_writeback *wb);
void __wb_writeout_add(struct bdi_writeback *wb, long nr);
void writeback_set_ratelimit(void);
/* The "vm" settings of dirty memory and their handlers. */
extern const struct ctl_table vm_page_writeback_sysctls[];
extern const size_t vm_page_writeback_sysctls_size;
int dirty_background_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int dirty_background_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos);
int dirty_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_centisecs_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
int wb_domain_init(struct wb_domain *dom, gfp_t gfp);
void wb_domain_exit(struct wb_domain *dom);
void laptop_io_completion(struct backing_dev_info *info);
void laptop_mode_timer_fn(struct timer_list *t);
void laptop_sync_completion(void);
void page_writeback_init(void);

/* Dirty and write-back folio state. */
bool folio_mark_dirty(struct folio *folio);
bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio);
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio);
void __folio_mark_dirty(struct folio *folio, struct address_space *mapping, int warn);
bool set_page_dirty_lock(struct page *page);
void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb);
void __folio_cancel_dirty(struct folio *folio);
bool folio_clear_dirty_for_io(struct folio *folio);
bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio);
void __folio_start_writeback(struct folio *folio, bool keep_write);
bool __folio_end_writeback(struct folio *folio);
void folio_wait_writeback(struct folio *folio);
int folio_wait_writeback_killable(struct folio *folio);
void folio_wait_stable(struct folio *folio);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
struct folio *writeback_iter(struct address_space *mapping, struct writeback_control *wbc, struct folio *folio,
			     int *error);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);

/* Inode dirty state and the write-back lists. */
void __mark_inode_dirty(struct inode *inode, int flags);
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head);
void redirty_tail_locked(struct inode *inode, struct bdi_writeback *wb);
void redirty_tail(struct inode *inode, struct bdi_writeback *wb);
void requeue_io(struct inode *inode, struct bdi_writeback *wb);
void inode_cgwb_move_to_attached(struct inode *inode, struct bdi_writeback *wb);
void inode_io_list_del(struct inode *inode);
struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode);
struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode);
bool wb_io_lists_populated(struct bdi_writeback *wb);
void wb_io_lists_depopulated(struct bdi_writeback *wb);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);
void __inode_attach_wb(struct inode *inode, struct folio *folio);
void wbc_attach_and_unlock_inode(struct writeback_control *wbc, struct inode *inode);
void wbc_detach_inode(struct writeback_control *wbc);
void wbc_account_cgroup_owner(struct writeback_control *wbc, struct folio *folio, size_t bytes);

/* Writing one inode. */
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc);
int writeback_single_inode(struct inode *inode, struct writeback_control *wbc);
int write_inode_now(struct inode *inode, int sync);
int sync_inode_metadata(struct inode *inode, int wait);
void inode_wait_for_writeback(struct inode *inode);
void inode_sleep_on_writeback(struct inode *inode);

/* The flusher. */
long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work);
long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work);
long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason);
void wb_wait_for_completion(struct wb_completion *done);
int cgroup_writeback_by_id(u64 bdi_id, int memcg_id, enum wb_reason reason, struct wb_completion *done);
void wb_start_writeback(struct bdi_writeback *wb, enum wb_reason reason);
void wakeup_flusher_threads(enum wb_reason reason);
void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason);

/* Write-back of one file system's inodes through the flusher. The caller
 * holds the super block's s_umount. */
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);

/* Dirty-time expiry. */
int start_dirtytime_writeback(void);
void wakeup_dirtytime_writeback(struct work_struct *w);
int dirtytime_interval_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos);
extern const struct ctl_table dirtytime_sysctls[];
}

static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

/* Pure arithmetic of the dirty limits, shared with the host tests. */
static inline unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

extern "C" {
/* Services of neighbouring subsystems used by write-back. */
bool is_bad_inode(struct inode *inode);
}
