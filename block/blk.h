/* What the block layer's files share among themselves. */
#pragma once

#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/completion.h>
#include <korvu/jiffies.h>
#include <korvu/sched/sysctl.h>

#define BLKDEV_DEFAULT_RQ 128
#define BLKDEV_MIN_RQ 4

/* Half the hung-task time-out in jiffies, 0 when the detector is off: a
 * block wait sleeps at most this long at a time, so that a long I/O is
 * never reported as a hung task. */
static inline unsigned long blk_hung_task_slice(void)
{
	/* The sysctl can change at run time, so it is read once and both uses below see the same
	   value. With 120 seconds and HZ at 250 this is 30000 jiffies, and the slice becomes 15000, or
	   60 seconds. */
	unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs) * HZ;

	/* A time-out of 1 jiffy would halve to 0, which callers take as "detector off"; the test gives
	   both cases the same explicit 0. */
	return timeout > 1 ? timeout / 2 : 0;
}

/* Waits for done as an I/O wait, in slices of blk_hung_task_slice(). */
static inline void blk_wait_io(struct completion *done)
{
	/* Read once for the whole wait: a change of the sysctl takes effect at the next call, not for
	   a task already sleeping here. */
	unsigned long slice = blk_hung_task_slice();

	/* A slice of 0 must not reach the loop below: a timed wait of 0 jiffies returns at once, and
	   the loop would spin until the I/O ends. */
	if (!slice) {
		wait_for_completion_io(done);
		return;
	}
	/* The timed wait returns 0 when the slice ran out and the jiffies left, at least 1, when done
	   was completed. A long I/O thus only wakes the task between slices, and the function returns
	   on completion alone. */
	while (!wait_for_completion_io_timeout(done, slice))
		;
}

struct blk_queue_stats;

extern "C" {
struct blk_queue_stats *blk_alloc_queue_stats(void);
/* Marks the disk dead once: its capacity drops to zero and its queue
 * drains. False when it already was. */
bool disk_mark_dead(struct gendisk *disk);
void blk_free_queue_stats(struct blk_queue_stats *stats);
unsigned int part_in_flight(struct block_device *part);
}

/* Needs both halves: at least one software queue that feeds this hardware queue, and a tag set to
   take driver tags from. */
static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }

/* With shared tags there is one counter in the queue for all its hardware queues, so the result is
   the queue's total and not this hctx's share. If two hardware queues hold 3 and 5 requests,
   either one reports 8; with separate tags they report 3 and 5. */
static inline int blk_mq_active_requests(struct blk_mq_hw_ctx *hctx)
{
	if (blk_mq_is_shared_tags(hctx->flags))
		return atomic_read(&hctx->queue->nr_active_requests_shared_tags);
	return atomic_read(&hctx->nr_active);
}

/* Picks the same counter that blk_mq_active_requests() reads; the two choices must stay in step.
   It does not test whether the tags are shared between queues, which is left to the wrappers
   below. A negative val lowers the count. */
static inline void __blk_mq_add_active_requests(struct blk_mq_hw_ctx *hctx, int val)
{
	if (blk_mq_is_shared_tags(hctx->flags))
		atomic_add(val, &hctx->queue->nr_active_requests_shared_tags);
	else
		atomic_add(val, &hctx->nr_active);
}

/* Active counts are kept only while several queues share the tags. */
static inline void blk_mq_add_active_requests(struct blk_mq_hw_ctx *hctx, int val)
{
	if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
		__blk_mq_add_active_requests(hctx, val);
}

static inline void blk_mq_inc_active_requests(struct blk_mq_hw_ctx *hctx) { blk_mq_add_active_requests(hctx, 1); }

/* Mirror of blk_mq_add_active_requests(), going through the same helper with the sign turned. A
   request has to be counted and uncounted under the same state of BLK_MQ_F_TAG_QUEUE_SHARED, or
   the counter drifts. */
static inline void blk_mq_sub_active_requests(struct blk_mq_hw_ctx *hctx, int val)
{
	if (hctx->flags & BLK_MQ_F_TAG_QUEUE_SHARED)
		__blk_mq_add_active_requests(hctx, -val);
}

static inline void blk_mq_dec_active_requests(struct blk_mq_hw_ctx *hctx) { blk_mq_sub_active_requests(hctx, 1); }

/* Gives the driver tag back without looking whether there is one: rq->tag must be valid, and hctx
   must be the hardware queue it was taken from, since both the counter and the tag set come from
   there. */
static inline void __blk_mq_put_driver_tag(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
	/* Counted down before the tag is free: another request may take the tag as soon as it is put,
	   and the old and new holder would otherwise be counted together. */
	blk_mq_dec_active_requests(hctx);
	blk_mq_put_tag(hctx->tags, rq->mq_ctx, (unsigned int)rq->tag);
	/* Reset last, because the put above still needs the number. From here on
	   blk_mq_put_driver_tag() does nothing for this request and blk_mq_get_driver_tag() allocates
	   anew. */
	rq->tag = BLK_MQ_NO_TAG;
}

/* Gives back a driver tag held next to a scheduler tag. */
static inline void blk_mq_put_driver_tag(struct request *rq)
{
	/* Without a scheduler tag the driver tag is the request's only identity and stays with it
	   until the request is freed. The first test makes a second call harmless. */
	if (rq->tag == BLK_MQ_NO_TAG || rq->internal_tag == BLK_MQ_NO_TAG)
		return;
	__blk_mq_put_driver_tag(rq->mq_hctx, rq);
}

/* Makes sure the request holds a driver tag. One that already has a tag keeps it, so repeated
   calls neither allocate nor count twice. False means that none could be had and the request
   cannot be dispatched now. */
static inline bool blk_mq_get_driver_tag(struct request *rq)
{
	if (rq->tag == BLK_MQ_NO_TAG && !__blk_mq_alloc_driver_tag(rq))
		return false;
	return true;
}

/* Returns a token that goes back through blk_mq_put_dispatch_budget(). A negative token means no
   budget. Drivers without the hook have no limit and give 0, which counts as a success. */
static inline int blk_mq_get_dispatch_budget(struct request_queue *q)
{
	if (q->mq_ops->get_budget)
		return q->mq_ops->get_budget(q);
	return 0;
}

static inline void blk_mq_put_dispatch_budget(struct request_queue *q, int budget_token)
{
	if (q->mq_ops->put_budget)
		q->mq_ops->put_budget(q, budget_token);
}

/* Stores the token so that whoever finishes or requeues the request can give the budget back.
   Negative tokens stand for no budget and are dropped here, so the -1 of
   blk_mq_get_rq_budget_token() may be passed in. */
static inline void blk_mq_set_rq_budget_token(struct request *rq, int token)
{
	if (token < 0)
		return;
	if (rq->q->mq_ops->set_rq_budget_token)
		rq->q->mq_ops->set_rq_budget_token(rq, token);
}

static inline int blk_mq_get_rq_budget_token(struct request *rq)
{
	if (rq->q->mq_ops->get_rq_budget_token)
		return rq->q->mq_ops->get_rq_budget_token(rq);
	return -1;
}

/* Reading the clock costs time on each request, so it is done just for those that I/O accounting,
   statistics or a scheduler will look at. Passthrough requests are left out even when one of these
   flags is set. */
static inline bool blk_mq_need_time_stamp(struct request *rq)
{
	return (rq->rq_flags & (RQF_IO_STAT | RQF_STATS | RQF_USE_SCHED)) && !blk_rq_is_passthrough(rq);
}

/* Whether a queued request may still take bios or requests. */
static inline bool rq_mergeable(const struct request *rq)
{
	/* These operations are one command per request: a flush carries no data range, a zone append
	   reports back the sector the device chose, and the driver operations have a meaning known to
	   the driver alone. Discards are not listed and go on to the flag tests, which is what makes
	   ELEVATOR_DISCARD_MERGE possible. */
	switch (req_op(rq)) {
	case REQ_OP_FLUSH:
	case REQ_OP_ZONE_APPEND:
	case REQ_OP_WRITE_ZEROES:
	case REQ_OP_DRV_IN:
	case REQ_OP_DRV_OUT:
		return false;
	default:
		break;
	}
	/* FUA and preflush requests carry ordering and durability promises of their own, which must
	   not spread to, or be lost among, neighbouring data. */
	if (rq->cmd_flags & (REQ_NOMERGE | REQ_FUA | REQ_PREFLUSH))
		return false;
	/* A started request may already have been mapped by the driver, so its size must not change;
	   one in a flush sequence is being stepped through its stages; one with a special payload no
	   longer describes its data by its bios. */
	return !(rq->rq_flags & (RQF_STARTED | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD));
}

/* The flag half of rq_mergeable(), for callers that have only the operation flags, such as those
   of a bio. Both use the same mask; a flag added to one belongs in the other. */
static inline bool blk_rq_merge_ok_flags(blk_opf_t opf) { return !(opf & (REQ_NOMERGE | REQ_FUA | REQ_PREFLUSH)); }

/* Dispatch sections: plain RCU, or the set's sleepable RCU when the
 * driver's queue_rq may sleep. */
#include <korvu/srcu.h>
/* Holds the read side from construction to the end of the scope, so that every return path leaves
   it. The set must outlive the object, and BLK_MQ_F_BLOCKING must not change in between, as the
   destructor tests it again to choose the matching unlock. Code inside may sleep only when that
   flag is set. */
struct blk_dispatch_section {
	struct blk_mq_tag_set *set;
	/* The value srcu_read_lock() returned, which must be handed to the matching unlock. It stays 0
	   and unused under plain RCU. */
	int idx;
	explicit blk_dispatch_section(struct request_queue *q) : set(q->tag_set), idx(0)
	{
		if (set->flags & BLK_MQ_F_BLOCKING)
			idx = srcu_read_lock(set->srcu);
		else
			rcu_read_lock();
	}
	~blk_dispatch_section()
	{
		if (set->flags & BLK_MQ_F_BLOCKING)
			srcu_read_unlock(set->srcu, idx);
		else
			rcu_read_unlock();
	}
	/* A copy would run the destructor a second time and leave a section that was entered once. */
	blk_dispatch_section(const blk_dispatch_section &) = delete;
	blk_dispatch_section &operator=(const blk_dispatch_section &) = delete;
};

/* Merging (blk-merge.cpp). */
enum elv_merge {
	/* Zero, so a result can be tested as a plain truth value for "some merge is possible". */
	ELEVATOR_NO_MERGE = 0,
	ELEVATOR_FRONT_MERGE = 1,
	ELEVATOR_BACK_MERGE = 2,
	ELEVATOR_DISCARD_MERGE = 3,
};

enum bio_merge_status {
	BIO_MERGE_OK,
	BIO_MERGE_NONE,
	BIO_MERGE_FAILED,
};

extern "C" {
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
enum elv_merge blk_try_merge(struct request *rq, struct bio *bio);
enum elv_merge elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
int ll_back_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs);
void blk_rq_set_mixed_merge(struct request *rq);
unsigned int blk_recalc_rq_segments(struct request *rq);
enum bio_merge_status bio_attempt_back_merge(struct request *req, struct bio *bio, unsigned int nr_segs);
enum bio_merge_status bio_attempt_front_merge(struct request *req, struct bio *bio, unsigned int nr_segs);
enum bio_merge_status bio_attempt_discard_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs);
struct bio *bio_split_to_limits(struct bio *bio);
struct bio *bio_split_discard(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs);
struct bio *bio_split_write_zeroes(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs);
struct bio *bio_split_zone_append(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs);
struct request *attempt_merge(struct request_queue *q, struct request *req, struct request *next);
bool blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
struct scatterlist;
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
		    struct scatterlist **last_sg);
struct bio *bio_split_rw(struct bio *bio, const struct queue_limits *lim, unsigned int *nr_segs);
/* Has the comparison signature list_sort() expects: a result above 0 puts a after b. */
int sched_rq_cmp(void *priv, const struct list_head *a, const struct list_head *b);
/* Quality of service and statistics (blk-rq-qos.cpp). */
void blk_dump_rq_flags(struct request *rq, const char *msg);
void blk_stat_add(struct request *rq, u64 now);
void __rq_qos_throttle(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_track(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void __rq_qos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void __rq_qos_issue(struct rq_qos *rqos, struct request *rq);
void __rq_qos_requeue(struct rq_qos *rqos, struct request *rq);
void __rq_qos_done(struct rq_qos *rqos, struct request *rq);
void __rq_qos_done_bio(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_cleanup(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_queue_depth_changed(struct rq_qos *rqos);
}

/* Whether a vector at offset leaves a gap after prev that the device's
 * virtual boundary forbids. */
static inline bool bvec_gap_to_prev(const struct queue_limits *lim, const struct bio_vec *prev, unsigned int offset)
{
	/* A mask of 0 means the device has no boundary, and then no pair of vectors leaves a gap. */
	if (!lim->virt_boundary_mask)
		return false;
	/* Both the end of prev and the start of the next vector must lie on the boundary; the OR tests
	   the two at once. With mask 0xfff, a prev at offset 0 and length 4096 followed by offset 0
	   gives 0, no gap. The same prev followed by offset 512 gives 512, a gap, and so does a prev
	   that ends at 2048. */
	return ((prev->bv_offset + prev->bv_len) | offset) & lim->virt_boundary_mask;
}

/* Quality-of-service policies on a queue, called at fixed points of a
 * bio's and a request's life. */
enum rq_qos_id {
	RQ_QOS_WBT,
	RQ_QOS_LATENCY,
	RQ_QOS_COST,
};

struct rq_qos_ops;
struct dentry;

/* One policy on a disk. The policies form a singly linked chain through next, and ops holds the
   hooks of this one. */
struct rq_qos {
	const struct rq_qos_ops *ops;
	struct gendisk *disk;
	enum rq_qos_id id;
	struct rq_qos *next;
	struct dentry *debugfs_dir;
};

/* The hooks that receive only a bio cover moments when a policy cannot count on a request: before
   one is allocated, or once the bio is finished by itself. Those with both link a bio to the
   request that carries it. */
struct rq_qos_ops {
	void (*throttle)(struct rq_qos *, struct bio *);
	void (*track)(struct rq_qos *, struct request *, struct bio *);
	void (*merge)(struct rq_qos *, struct request *, struct bio *);
	void (*issue)(struct rq_qos *, struct request *);
	void (*requeue)(struct rq_qos *, struct request *);
	void (*done)(struct rq_qos *, struct request *);
	void (*done_bio)(struct rq_qos *, struct bio *);
	void (*cleanup)(struct rq_qos *, struct bio *);
	void (*queue_depth_changed)(struct rq_qos *);
	void (*exit)(struct rq_qos *);
	const void *debugfs_attrs;
};

struct blk_queue_stats {
	struct list_head callbacks;
	spinlock_t lock;
	int accounting;
};

/* Request slots are padded to whole cache lines. */
#define BLK_SLOT_ALIGN 64

/* Latency summaries of completed requests (blk-stat.cpp). */
struct blk_rq_stat {
	u64 mean;
	u64 min;
	u64 max;
	u32 nr_samples;
	u64 batch;
};

struct blk_stat_callback {
	struct list_head list;
	struct timer_list timer;
	struct blk_rq_stat *cpu_stat; /* per CPU, buckets each */
	/* Chooses the bucket for a request; the result is an index, so it has to stay below buckets. */
	int (*bucket_fn)(const struct request *);
	unsigned int buckets;
	struct blk_rq_stat *stat;
	void (*timer_fn)(struct blk_stat_callback *);
	/* The caller's own pointer. timer_fn receives just the callback and reaches its context
	   through here. */
	void *data;
	struct rcu_head rcu;
};

/* Waiting for an in-flight slot of a policy (blk-rq-qos.cpp). */
struct rq_wait {
	struct wait_queue_head wait;
	atomic_t inflight;
};

/* True means a slot in rqw was taken. This callback and cleanup_cb_t get the private_data that was
   given to rq_qos_wait(). */
typedef bool(acquire_inflight_cb_t)(struct rq_wait *rqw, void *private_data);
typedef void(cleanup_cb_t)(struct rq_wait *rqw, void *private_data);

struct rq_depth {
	unsigned int max_depth;
	int scale_step;
	bool scaled_max;
	unsigned int queue_depth;
	unsigned int default_depth;
};

extern "C" {
void blk_rq_stat_init(struct blk_rq_stat *stat);
void blk_rq_stat_add(struct blk_rq_stat *stat, u64 value);
void blk_rq_stat_sum(struct blk_rq_stat *dst, struct blk_rq_stat *src);
struct blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(struct blk_stat_callback *),
						  int (*bucket_fn)(const struct request *), unsigned int buckets,
						  void *data);
void blk_stat_add_callback(struct request_queue *q, struct blk_stat_callback *cb);
void blk_stat_remove_callback(struct request_queue *q, struct blk_stat_callback *cb);
void blk_stat_free_callback(struct blk_stat_callback *cb);
void blk_stat_enable_accounting(struct request_queue *q);
void blk_stat_disable_accounting(struct request_queue *q);
void blk_stat_timer_fn(struct timer_list *t);
int rq_qos_add(struct rq_qos *rqos, struct gendisk *disk, enum rq_qos_id id, const struct rq_qos_ops *ops);
void rq_qos_del(struct rq_qos *rqos);
void rq_qos_exit(struct request_queue *q);
bool rq_wait_inc_below(struct rq_wait *rq_wait, unsigned int limit);
void rq_qos_wait(struct rq_wait *rqw, void *private_data, acquire_inflight_cb_t *acquire_inflight_cb,
		 cleanup_cb_t *cleanup_cb);
/* Has the signature of a wait-queue wake function, so it runs in the context of the waker, with
   the queue's lock held, and must not sleep. */
int rq_qos_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key);
bool rq_depth_calc_max_depth(struct rq_depth *rqd);
bool rq_depth_scale_up(struct rq_depth *rqd);
bool rq_depth_scale_down(struct rq_depth *rqd, bool hard_throttle);
}

struct attribute;
struct blk_independent_access_range;
extern "C" {
/* The queue directory's attribute dispatch and visibility. */
extern const struct kobj_type blk_queue_ktype;
/* Returns the file mode for one attribute; 0 keeps the file from appearing in the directory. */
umode_t queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n);
umode_t blk_mq_queue_attr_visible(struct kobject *kobj, struct attribute *attr, int n);
/* page is the one-page buffer sysfs provides, and the result is the number of bytes written to it
   or a negative error. */
ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page);
ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length);
void blk_queue_release(struct kobject *kobj);
/* The "mq" directory and the hardware-queue directories in it. */
void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx);
int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx);
ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page);
/* Release callbacks run when the last reference to the kobject is dropped, which may be long after
   the directory was removed; memory that holds the kobject has to live until then. */
void blk_mq_hw_sysfs_release(struct kobject *kobj);
void blk_mq_sysfs_init(struct request_queue *q);
void blk_mq_sysfs_deinit(struct request_queue *q);
int blk_mq_sysfs_register(struct gendisk *disk);
void blk_mq_sysfs_unregister(struct gendisk *disk);
int blk_mq_sysfs_register_hctxs(struct request_queue *q);
void blk_mq_sysfs_unregister_hctxs(struct request_queue *q);
/* Independent access ranges in sysfs. */
ssize_t blk_ia_range_sector_show(struct blk_independent_access_range *iar, char *buf);
ssize_t blk_ia_range_nr_sectors_show(struct blk_independent_access_range *iar, char *buf);
ssize_t blk_ia_range_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf);
void blk_ia_range_sysfs_nop_release(struct kobject *kobj);
void blk_ia_ranges_sysfs_release(struct kobject *kobj);
}
