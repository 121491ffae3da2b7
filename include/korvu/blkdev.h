/* Disks.
 *
 * A disk is its numbers, name, driver operations, queue and whole-disk
 * device; request queues carry the limits and, for multi-queue drivers,
 * the engine's state. */
#pragma once

#include <korvu/bio.h>
#include <korvu/bitops.h>
#include <korvu/blk_types.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu-refcount.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <korvu/xarray.h>

#define DISK_NAME_LEN 32
/* Block majors go from 0 to BLKDEV_MAJOR_MAX - 1. */
#define BLKDEV_MAJOR_MAX 512

struct block_device_operations;
struct iomap_ops;
struct request_queue;

/* Disk state bits. */
#define GD_NEED_PART_SCAN 0
#define GD_READ_ONLY 1
#define GD_DEAD 2
#define GD_NATIVE_CAPACITY 3
#define GD_ADDED 4
#define GD_SUPPRESS_PART_SCAN 5
#define GD_OWNS_QUEUE 6

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	/* Timing state of the random generator's disk source, or NULL. */
	struct timer_rand_state *random;
	const struct block_device_operations *fops;
	struct request_queue *queue;
	void *private_data;
	struct block_device *part0;
	unsigned long state;
	int flags;
	int node_id;
	/* Bios split off the front of this disk's bios. */
	struct bio_set bio_split;
	unsigned short events;
	unsigned short event_flags;
	struct xarray part_tbl;
	struct mutex open_mutex;
	unsigned int open_partitions;
	struct list_head slave_bdevs;
	struct kobject *slave_dir;
	/* The queue's sysfs directory "queue" under the disk's device; it
	 * lives and dies with the disk. */
	struct kobject queue_kobj;
	/* Parts of the disk that serve I/O independently, or NULL. */
	struct blk_independent_access_ranges *ia_ranges;
	/* Write-back of the disk's cached data. */
	struct backing_dev_info *bdi;
	/* Removable-media polling, for drivers that report events. */
	struct disk_events *ev;
	u64 diskseq;
	/* Zones, from the last revalidation: their count and the capacity
	 * of every zone but the last, and of the last. */
	unsigned int nr_zones;
	unsigned int zone_capacity;
	unsigned int last_zone_capacity;
	/* A bit per conventional zone; replaced under zone_wplugs_lock,
	 * read under RCU. */
	unsigned long __rcu *conv_zones_bitmap;
	/* The write plugs of zones being written: a hash table of
	 * 2^zone_wplugs_hash_bits heads (insertion and removal under
	 * zone_wplugs_lock, lookups under RCU), their pool and the work
	 * queue that submits plugged bios. */
	unsigned int zone_wplugs_hash_bits;
	atomic_t nr_zone_wplugs;
	spinlock_t zone_wplugs_lock;
	struct mempool *zone_wplugs_pool;
	struct hlist_head *zone_wplugs_hash;
	struct workqueue_struct *zone_wplugs_wq;
};

/* A part of a disk that serves I/O independently of the others. */
struct blk_independent_access_range {
	struct kobject kobj;
	sector_t sector;
	sector_t nr_sectors;
};

struct blk_independent_access_ranges {
	struct kobject kobj;
	bool sysfs_registered;
	unsigned int nr_ia_ranges;
	struct blk_independent_access_range ia_range[];
};

#define GENHD_FL_REMOVABLE (1 << 0)
#define GENHD_FL_HIDDEN (1 << 1)
#define GENHD_FL_NO_PART (1 << 2)
/* Partitions beyond a disk's own minors take this major. */
#define BLOCK_EXT_MAJOR 259

/* The driver's operations on a disk. */
struct hd_geometry;
/* What a disk's unique identifier names. */
enum blk_unique_id {
	BLK_UID_T10 = 1,
	BLK_UID_EUI64 = 2,
	BLK_UID_NAA = 3,
};

struct blk_zone;
typedef int (*report_zones_cb)(struct blk_zone *zone, unsigned int idx, void *data);

struct block_device_operations {
	void (*submit_bio)(struct bio *bio);
	int (*poll_bio)(struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
	int (*open)(struct gendisk *disk, unsigned int mode);
	void (*release)(struct gendisk *disk);
	int (*ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	int (*set_read_only)(struct block_device *bdev, bool ro);
	void (*unlock_native_capacity)(struct gendisk *disk);
	int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
	void (*free_disk)(struct gendisk *disk);
	char *(*devnode)(struct gendisk *disk, umode_t *mode);
	/* The events (DISK_EVENT_*) seen since the last check, clearing
	 * those named. */
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	/* Zones from sector on, up to nr_zones, each handed to cb. */
	int (*report_zones)(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			    void *data);
	/* Fills id with the disk's identifier of that kind: its length, or
	 * a negative error. */
	int (*get_unique_id)(struct gendisk *disk, u8 id[16], enum blk_unique_id id_type);
};

/* Removable-media events and how a disk reports them. */
#define DISK_EVENT_MEDIA_CHANGE (1u << 0)
#define DISK_EVENT_EJECT_REQUEST (1u << 1)
#define DISK_EVENT_FLAG_POLL (1u << 0)
#define DISK_EVENT_FLAG_UEVENT (1u << 1)
#define DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE (1u << 2)

/* What a queue's device accepts in one request; lengths in bytes,
 * counts in 512-byte sectors unless named otherwise. */
typedef unsigned int blk_features_t;
#define QUEUE_FEAT_WRITE_CACHE (1u << 0)
#define QUEUE_FEAT_FUA (1u << 1)
#define QUEUE_FEAT_ROTATIONAL (1u << 2)
#define QUEUE_FEAT_ADD_RANDOM (1u << 3)
#define QUEUE_FEAT_IO_STAT (1u << 4)
#define QUEUE_FEAT_STABLE_WRITES (1u << 5)
#define QUEUE_FEAT_SYNCHRONOUS (1u << 6)
#define QUEUE_FEAT_NOWAIT (1u << 7)
#define QUEUE_FEAT_DAX (1u << 8)
#define QUEUE_FEAT_POLL (1u << 9)
#define QUEUE_FEAT_ZONED (1u << 10)
#define QUEUE_FEAT_NO_TAGSET_QUIESCE (1u << 13)
#define QUEUE_FEAT_BOUNCE_HIGH (1u << 14)
/* What stacking passes up from a bottom device. */
#define QUEUE_FEAT_INHERIT_MASK 0xC427u

typedef unsigned int blk_flags_t;
#define QUEUE_LFLAG_WRITE_CACHE_DISABLED (1u << 0)
#define QUEUE_LFLAG_MISALIGNED (1u << 1)

/* A protection-information profile. */
#define BLK_INTEGRITY_NOVERIFY (1u << 0)
#define BLK_INTEGRITY_NOGENERATE (1u << 1)
#define BLK_INTEGRITY_DEVICE_CAPABLE (1u << 2)
#define BLK_INTEGRITY_REF_TAG (1u << 3)
#define BLK_INTEGRITY_STACKED (1u << 4)

enum blk_integrity_checksum : u8 {
	BLK_INTEGRITY_CSUM_NONE = 0,
	BLK_INTEGRITY_CSUM_IP = 1,
	BLK_INTEGRITY_CSUM_CRC = 2,
	BLK_INTEGRITY_CSUM_CRC64 = 3,
};

struct blk_integrity {
	u8 flags;
	enum blk_integrity_checksum csum_type;
	u8 tuple_size;
	u8 pi_offset;
	u8 interval_exp;
	u8 tag_size;
};

struct queue_limits {
	blk_features_t features;
	blk_flags_t flags;
	unsigned long seg_boundary_mask;
	unsigned long virt_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_dev_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_user_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int logical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_hw_discard_sectors;
	unsigned int max_user_discard_sectors;
	unsigned int max_secure_erase_sectors;
	unsigned int max_write_zeroes_sectors;
	unsigned int max_zone_append_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned int zone_write_granularity;
	unsigned int atomic_write_hw_max;
	unsigned int atomic_write_max_sectors;
	unsigned int atomic_write_hw_boundary;
	unsigned int atomic_write_boundary_sectors;
	unsigned int atomic_write_hw_unit_min;
	unsigned int atomic_write_unit_min;
	unsigned int atomic_write_hw_unit_max;
	unsigned int atomic_write_unit_max;
	unsigned short max_segments;
	unsigned short max_integrity_segments;
	unsigned short max_discard_segments;
	unsigned int max_open_zones;
	unsigned int max_active_zones;
	unsigned int dma_alignment;
	unsigned int dma_pad_mask;
	struct blk_integrity integrity;
};

struct bio;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_queue_stats;
struct rq_qos;
struct elevator_queue;
struct request;
struct io_comp_batch;
struct lock_class_key;

/* Queue flags, by bit. */
enum {
	QUEUE_FLAG_DYING,
	QUEUE_FLAG_NOMERGES,
	QUEUE_FLAG_SAME_COMP,
	QUEUE_FLAG_FAIL_IO,
	QUEUE_FLAG_NOXMERGES,
	QUEUE_FLAG_SAME_FORCE,
	QUEUE_FLAG_INIT_DONE,
	QUEUE_FLAG_STATS,
	QUEUE_FLAG_REGISTERED,
	QUEUE_FLAG_QUIESCED,
	QUEUE_FLAG_RQ_ALLOC_TIME,
	QUEUE_FLAG_HCTX_ACTIVE,
	QUEUE_FLAG_SQ_SCHED,
	QUEUE_FLAG_MAX,
};

/* A device's request queue: its limits, and for a multi-queue driver
 * its software and hardware contexts, usage counter and engine state. */
struct request_queue {
	void *queuedata;
	struct elevator_queue *elevator;
	const struct blk_mq_ops *mq_ops;
	struct blk_mq_ctx __percpu *queue_ctx;
	struct blk_mq_ctxs *mq_ctxs;
	unsigned long queue_flags;
	unsigned int rq_timeout;
	unsigned int queue_depth;
	refcount_t refs;
	unsigned int nr_hw_queues;
	/* Hardware-queue index to context; sized for the set's count. */
	struct blk_mq_hw_ctx **hctx_table;
	unsigned int hctx_table_size;
	struct percpu_ref q_usage_counter;
	struct request *last_merge;
	spinlock_t queue_lock;
	int quiesce_depth;
	struct gendisk *disk;
	struct queue_limits limits;
	struct device *dev;
	int rpm_status;
	atomic_t pm_only;
	struct blk_queue_stats *stats;
	struct rq_qos *rq_qos;
	struct mutex rq_qos_mutex;
	int id;
	unsigned long nr_requests;
	struct timer_list timeout;
	struct work_struct timeout_work;
	atomic_t nr_active_requests_shared_tags;
	struct list_head icq_list;
	int node;
	spinlock_t requeue_lock;
	struct list_head requeue_list;
	struct delayed_work requeue_work;
	struct list_head flush_list;
	struct blk_mq_tag_set *tag_set;
	struct list_head tag_set_list;
	/* The one scheduler tag map of a set whose contexts share tags. */
	struct blk_mq_tags *sched_shared_tags;
	struct list_head unused_hctx_list;
	spinlock_t unused_hctx_lock;
	int mq_freeze_depth;
	struct rcu_head rcu_head;
	struct wait_queue_head mq_freeze_wq;
	struct mutex mq_freeze_lock;
	struct mutex sysfs_lock;
	/* Orders adding and removing the queue's directories against each
	 * other and against changes of the hardware-queue count; taken
	 * before sysfs_lock. */
	struct mutex sysfs_dir_lock;
	struct mutex limits_lock;
	struct mutex debugfs_mutex;
	/* The "mq" directory, inside mq_ctxs. */
	struct kobject *mq_kobj;
	/* "mq" and its hardware-queue directories are in sysfs. */
	bool mq_sysfs_init_done;
	/* The I/O control groups on this queue: the policies switched on (a
	 * bit per policy id), the root cgroup's group, every group (newest
	 * first) and the mutex ordering group frees against deactivation. */
	unsigned long blkcg_pols;
	struct blkcg_gq *root_blkg;
	struct list_head blkg_list;
	struct mutex blkcg_mutex;
	/* The throttler's state, from the first limit set on the disk. */
	struct throtl_data *td;
};

static inline bool blk_queue_flag_test(unsigned int flag, const struct request_queue *q)
{
	return test_bit(flag, &q->queue_flags);
}
#define blk_queue_dying(q) blk_queue_flag_test(QUEUE_FLAG_DYING, q)
#define blk_queue_quiesced(q) blk_queue_flag_test(QUEUE_FLAG_QUIESCED, q)
#define blk_queue_nomerges(q) blk_queue_flag_test(QUEUE_FLAG_NOMERGES, q)
#define blk_queue_noxmerges(q) blk_queue_flag_test(QUEUE_FLAG_NOXMERGES, q)
#define blk_queue_registered(q) blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)
static inline bool queue_is_mq(const struct request_queue *q) { return q->mq_ops != nullptr; }
static inline bool blk_queue_has_volatile_cache(const struct request_queue *q)
{
	return (q->limits.features & QUEUE_FEAT_WRITE_CACHE) &&
	       !(q->limits.flags & QUEUE_LFLAG_WRITE_CACHE_DISABLED);
}
static inline bool blk_queue_fua(const struct request_queue *q) { return q->limits.features & QUEUE_FEAT_FUA; }
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_queue; }

/* Singly linked request lists (plugs, caches, completion batches). */
struct rq_list {
	struct request *head;
	struct request *tail;
};

/* Allocation flags. */
typedef u32 blk_mq_req_flags_t;
#define BLK_MQ_REQ_NOWAIT (1u << 0)
#define BLK_MQ_REQ_RESERVED (1u << 1)
#define BLK_MQ_REQ_PM (1u << 2)

/* A task's batch of requests held back until it ends or sleeps. */
struct blk_plug {
	struct rq_list mq_list;
	struct rq_list cached_rqs;
	u64 cur_ktime;
	unsigned short nr_ios;
	unsigned short rq_count;
	bool multiple_queues;
	bool has_elevator;
	struct list_head cb_list;
};

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
struct blk_plug_cb {
	struct list_head list;
	blk_plug_cb_fn callback;
	void *data;
};

#define BLK_MAX_REQUEST_COUNT 32
#define BLK_PLUG_FLUSH_SIZE (128 * 1024)

/* Statistics groups. */
enum stat_group {
	STAT_READ,
	STAT_WRITE,
	STAT_DISCARD,
	STAT_FLUSH,
	NR_STAT_GROUPS
};

struct disk_stats {
	u64 nsecs[NR_STAT_GROUPS];
	unsigned long sectors[NR_STAT_GROUPS];
	unsigned long ios[NR_STAT_GROUPS];
	unsigned long merges[NR_STAT_GROUPS];
	unsigned long io_ticks;
	long in_flight[2];
};

static inline enum stat_group op_stat_group(blk_opf_t op)
{
	if ((op & REQ_OP_MASK) == REQ_OP_DISCARD)
		return STAT_DISCARD;
	return op_is_write(op) ? STAT_WRITE : STAT_READ;
}

static inline unsigned int queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned int queue_max_segment_size(const struct request_queue *q) { return q->limits.max_segment_size; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned long queue_segment_boundary(const struct request_queue *q) { return q->limits.seg_boundary_mask; }
static inline unsigned long queue_virt_boundary(const struct request_queue *q) { return q->limits.virt_boundary_mask; }

/* Opening a device for a holder (a mounted file system). */
struct file;
struct seq_file;
struct super_block;
typedef unsigned int blk_mode_t;
#define BLK_OPEN_READ ((blk_mode_t)(1 << 0))
#define BLK_OPEN_WRITE ((blk_mode_t)(1 << 1))
/* Held exclusively by the opener's holder. */
#define BLK_OPEN_EXCL ((blk_mode_t)(1 << 2))
#define BLK_OPEN_NDELAY ((blk_mode_t)(1 << 3))
/* Opened with both access bits: ioctls only, which may still write. */
#define BLK_OPEN_WRITE_IOCTL ((blk_mode_t)(1 << 4))
/* A partition table that cannot be read fails the open. */
#define BLK_OPEN_STRICT_SCAN ((blk_mode_t)(1 << 6))
/* Other writers are shut out while it is open. */
#define BLK_OPEN_RESTRICT_WRITES ((blk_mode_t)(1 << 5))

struct blk_holder_ops {
	void (*mark_dead)(struct block_device *bdev, bool surprise);
	void (*sync)(struct block_device *bdev);
	int (*freeze)(struct block_device *bdev);
	int (*thaw)(struct block_device *bdev);
};

/* The class of block devices and the device type of partitions: a block
 * device gets its number link under "dev/block", a partition no "device"
 * link. */
struct class_;
struct device_type;
extern "C" {
extern const struct class_ block_class;
extern const struct device_type part_type;
}

extern "C" {
extern const struct blk_holder_ops fs_holder_ops;
struct file *bdev_file_open_by_dev(dev_t dev, blk_mode_t mode, void *holder,
				   const struct blk_holder_ops *hops);
struct block_device *file_bdev(struct file *bdev_file);
bool bdev_read_only(struct block_device *bdev);
unsigned int bdev_logical_block_size(struct block_device *bdev);
int sb_set_blocksize(struct super_block *sb, int size);
/* The /proc/devices lines of one block major: "%3d %s\n" per
 * registration. */
void blkdev_show(struct seq_file *seqf, off_t offset);
extern const struct file_operations def_blk_fops;
void bdev_cache_init(void);
int sync_blockdev(struct block_device *bdev);
/* Starts write-out of the device's cached buffers without waiting. */
int sync_blockdev_nowait(struct block_device *bdev);
/* Every block device's cache: start write-out, or (wait) wait for it,
 * keeping errors for a later fsync. */
void sync_bdevs(bool wait);
void bdev_fput(struct file *bdev_file);
int lookup_bdev(const char *pathname, dev_t *dev);
int blkdev_issue_flush(struct block_device *bdev);
/* Resolves a root= name to a block device; -EINVAL when the name cannot
 * denote one, -ENODEV when no such device is there. */
int early_lookup_bdev(const char *pathname, dev_t *dev);
/* Prints the partitions of every disk. */
void printk_all_partitions(void);
/* Where a read or write must be split to fit lim in at most max_bytes:
 * the front part's sectors, 0 when it fits whole (segments then holds
 * its segment count), -EINVAL for an atomic write or -EAGAIN for a
 * no-wait bio that would need splitting. */
int bio_split_rw_at(struct bio *bio, const struct queue_limits *lim, unsigned int *segs, unsigned int max_bytes);

/* Submission and queue entry. */
void submit_bio(struct bio *bio);
void submit_bio_noacct(struct bio *bio);
void submit_bio_noacct_nocheck(struct bio *bio);
int submit_bio_wait(struct bio *bio);
void __submit_bio(struct bio *bio);
int __bio_queue_enter(struct request_queue *q, struct bio *bio);
int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags);
void blk_queue_exit(struct request_queue *q);
void blk_queue_usage_counter_release(struct percpu_ref *ref);
bool blk_queue_start_drain(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
struct request_queue *blk_alloc_queue(struct queue_limits *lim, int node_id);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_free_queue_rcu(struct rcu_head *rcu_head);
void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
void blk_set_pm_only(struct request_queue *q);
void blk_clear_pm_only(struct request_queue *q);
int blk_status_to_errno(blk_status_t status);
const char *blk_status_to_str(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_val);
const char *blk_op_str(enum req_op op);
void blk_start_plug(struct blk_plug *plug);
void blk_start_plug_nr_ios(struct blk_plug *plug, unsigned short nr_ios);
void blk_finish_plug(struct blk_plug *plug);
void __blk_flush_plug(struct blk_plug *plug, bool from_schedule);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
void update_io_ticks(struct block_device *part, unsigned long now, bool end);
bool kblockd_schedule_work(struct work_struct *work);
bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
void blk_rq_timed_out_timer(struct timer_list *t);
void blk_timeout_work(struct work_struct *work);
int bio_poll(struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
struct kiocb;
int iocb_bio_iopoll(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags);
void blk_io_schedule(void);
bool blk_lld_busy(struct request_queue *q);
int blk_dev_init(void);
u64 blk_time_get_ns(void);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
int blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
int blk_validate_limits(struct queue_limits *lim);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
void queue_limits_stack_bdev(struct queue_limits *t, struct block_device *bdev, sector_t offset, const char *pfx);
bool queue_limits_stack_integrity(struct queue_limits *t, struct queue_limits *b);
int queue_limits_commit_update(struct request_queue *q, struct queue_limits *lim);
int queue_limits_commit_update_frozen(struct request_queue *q, struct queue_limits *lim);
/* Read-ahead and largest I/O of the disk's backing device from its
 * queue's limits. */
struct backing_dev_info;
void blk_apply_bdi_limits(struct backing_dev_info *bdi, struct queue_limits *lim);
/* Direct I/O of a synchronous request of at most 256 pages in one bio
 * waited for on the stack: the bytes moved or an error. */
struct kiocb;
struct iov_iter;
ssize_t __blkdev_direct_IO_simple(struct kiocb *iocb, struct iov_iter *iter, struct block_device *bdev,
				  unsigned int nr_pages);
int queue_limits_set(struct request_queue *q, struct queue_limits *lim);
void blk_set_queue_depth(struct request_queue *q, unsigned int depth);
unsigned long bdev_start_io_acct(struct block_device *bdev, enum req_op op, unsigned long start_time);
unsigned long bio_start_io_acct(struct bio *bio);
void bdev_end_io_acct(struct block_device *bdev, enum req_op op, unsigned int sectors, unsigned long start_time);
void bio_end_io_acct_remapped(struct bio *bio, unsigned long start_time, struct block_device *orig_bdev);
void blk_mq_submit_bio(struct bio *bio);
/* Range operations and request data mapping. */
#define BLKDEV_ZERO_NOUNMAP (1u << 0)
#define BLKDEV_ZERO_NOFALLBACK (1u << 1)
#define BLKDEV_ZERO_KILLABLE (1u << 2)
struct iov_iter;
struct bio *blk_alloc_discard_bio(struct block_device *bdev, sector_t *sector, sector_t *nr_sects, gfp_t gfp_mask);
int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			   struct bio **biop);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);
int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned int flags);
int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			   struct bio **biop, unsigned int flags);
void __blkdev_issue_write_zeroes(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
				 struct bio **biop, unsigned int flags, sector_t limit);
void __blkdev_issue_zero_pages(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			       struct bio **biop, unsigned int flags);
struct bio *blk_rq_map_bio_alloc(struct request *rq, unsigned int nr_vecs, gfp_t gfp_mask);
int blk_rq_append_bio(struct request *rq, struct bio *bio);
/* Maps a kernel buffer into a passthrough request, through pages of its
 * own when the device cannot reach the buffer directly. */
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
int bio_map_user_iov(struct request *rq, struct iov_iter *iter, gfp_t gfp_mask);
int bio_copy_from_iter(struct bio *bio, struct iov_iter *iter);
void bio_map_kern_endio(struct bio *bio);
void bio_copy_kern_endio(struct bio *bio);
void bio_copy_kern_endio_read(struct bio *bio);
/* Block-device records. */
extern struct super_block *blockdev_superblock;
extern const struct address_space_operations def_blk_aops;
/* The whole device as one extent, for buffered writes. */
extern const struct iomap_ops blkdev_iomap_ops;
/* Direct I/O on block-device files. */
struct kiocb;
ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
void blkdev_bio_end_io_async(struct bio *bio);
void blkdev_bio_end_io(struct bio *bio);
int blkdev_init(void);
struct inode;
struct fs_context;
struct block_device *I_BDEV(struct inode *inode);
struct inode *bdev_alloc_inode(struct super_block *sb);
void bdev_free_inode(struct inode *inode);
void bdev_evict_inode(struct inode *inode);
int bd_init_fs_context(struct fs_context *fc);
struct block_device *bdev_alloc(struct gendisk *disk, u8 partno);
void bdev_add(struct block_device *bdev, dev_t dev);
void bdev_unhash(struct block_device *bdev);
void bdev_drop(struct block_device *bdev);
void bdev_set_nr_sectors(struct block_device *bdev, sector_t sectors);
bool bd_may_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops);
int bd_prepare_to_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops);
void bd_finish_claiming(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops);
void bd_abort_claiming(struct block_device *bdev, void *holder);
void bd_end_claim(struct block_device *bdev, void *holder);
int bdev_freeze(struct block_device *bdev);
int bdev_thaw(struct block_device *bdev);
void bdev_mark_dead(struct block_device *bdev, bool surprise);
int bdev_alignment_offset(struct block_device *bdev);
unsigned int bdev_discard_alignment(struct block_device *bdev);
/* Disks and majors. */
typedef void (*blk_probe_fn)(dev_t devt);
int __register_blkdev(unsigned int major, const char *name, blk_probe_fn probe);
void unregister_blkdev(unsigned int major, const char *name);
int blk_alloc_ext_minor(void);
void blk_free_ext_minor(unsigned int minor);
void blk_mark_disk_dead(struct gendisk *disk);
void blk_report_disk_dead(struct gendisk *disk, bool surprise);
struct gendisk *__blk_alloc_disk(struct queue_limits *lim, int node, struct lock_class_key *lkclass);
#define DISK_MAX_PARTS 256
bool partition_overlaps(struct gendisk *disk, sector_t start, sector_t length, int skip_partno);
struct block_device *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
				   struct partition_meta_info *info);
int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length);
int bdev_del_partition(struct gendisk *disk, int partno);
int bdev_resize_partition(struct gendisk *disk, int partno, sector_t start, sector_t length);
struct gendisk *__alloc_disk_node(struct request_queue *q, int node_id, struct lock_class_key *lkclass);
void put_disk(struct gendisk *disk);
void set_capacity(struct gendisk *disk, sector_t sectors);
}

static inline void blk_flush_plug(struct blk_plug *plug, bool async)
{
	if (plug)
		__blk_flush_plug(plug, async);
}

static inline bool blk_queue_enter_live(struct request_queue *q)
{
	/* The fast entry: only a live counter, and not while only
	 * power-management requests may pass. */
	if (!percpu_ref_tryget_live(&q->q_usage_counter))
		return false;
	if (atomic_read(&q->pm_only)) {
		percpu_ref_put(&q->q_usage_counter);
		return false;
	}
	return true;
}

static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0->bd_nr_sectors; }
static inline sector_t bdev_nr_sectors(struct block_device *bdev) { return bdev->bd_nr_sectors; }
static inline loff_t bdev_nr_bytes(struct block_device *bdev) { return (loff_t)bdev_nr_sectors(bdev) << 9; }
static inline struct device *disk_to_dev(struct gendisk *disk) { return &disk->part0->bd_device; }
static inline struct block_device *dev_to_bdev(const struct device *dev)
{
	return container_of(const_cast<struct device *>(dev), struct block_device, bd_device);
}
static inline struct gendisk *dev_to_disk(const struct device *dev) { return dev_to_bdev(dev)->bd_disk; }
static inline dev_t disk_devt(struct gendisk *disk) { return disk->part0->bd_dev; }
static inline bool get_disk_ro(struct gendisk *disk)
{
	return (atomic_read(&disk->part0->__bd_flags) & BD_READ_ONLY) || test_bit(GD_READ_ONLY, &disk->state);
}
static inline unsigned int disk_openers(struct gendisk *disk) { return (unsigned int)atomic_read(&disk->part0->bd_openers); }

/* Registration, removal and announcement of disks. */
struct attribute_group;
struct kobj_uevent_env;
extern "C" {
extern const struct device_type disk_type;
extern const struct attribute_group *disk_attr_groups[];
extern const struct attribute_group *part_whole_disk_groups[];
int device_add_disk(struct device *parent, struct gendisk *disk, const struct attribute_group **groups);
void del_gendisk(struct gendisk *disk);
void disk_release(struct device *dev);
void part_release(struct device *dev);
void invalidate_disk(struct gendisk *disk);
bool set_capacity_and_notify(struct gendisk *disk, sector_t size);
void set_disk_ro(struct gendisk *disk, bool read_only);
void inc_diskseq(struct gendisk *disk);
bool blk_probe_dev(dev_t devt);
void blk_request_module(dev_t devt);
int disk_scan_partitions(struct gendisk *disk, blk_mode_t mode);
dev_t part_devt(struct gendisk *disk, u8 partno);
int block_uevent(const struct device *dev, struct kobj_uevent_env *env);
char *block_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
void disk_uevent(struct gendisk *disk, enum kobject_action action);
int genhd_device_init(void);
bool disk_live(struct gendisk *disk);
/* The queue's directory "queue" under the disk's device. */
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);
/* Independent access ranges: a driver allocates a set, fills it and
 * hands it over (the set is consumed; NULL clears). */
struct blk_independent_access_ranges *disk_alloc_independent_access_ranges(struct gendisk *disk, int nr_ia_ranges);
void disk_set_independent_access_ranges(struct gendisk *disk, struct blk_independent_access_ranges *iars);
int disk_register_independent_access_ranges(struct gendisk *disk);
void disk_unregister_independent_access_ranges(struct gendisk *disk);
/* Sums a device's per-CPU statistics. */
void part_stat_read_all(struct block_device *part, struct disk_stats *stat);
}

struct device_attribute;
struct kernel_param;
extern "C" {
int disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void disk_release_events(struct gendisk *disk);
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void __disk_unblock_events(struct gendisk *disk, bool check_now);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
bool disk_check_media_change(struct gendisk *disk);
void disk_force_media_change(struct gendisk *disk);
int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp);
ssize_t disk_events_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t disk_events_async_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *attr, const char *buf,
				     size_t count);
}

/* Opening and closing block devices, their files and their caches. */
extern "C" {
struct block_device *blkdev_get_no_open(dev_t dev);
void blkdev_put_no_open(struct block_device *bdev);
int blkdev_get_whole(struct block_device *bdev, blk_mode_t mode);
void blkdev_put_whole(struct block_device *bdev);
int bdev_permission(dev_t dev, blk_mode_t mode, void *holder);
int bdev_open(struct block_device *bdev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops,
	      struct file *bdev_file);
void bdev_release(struct file *bdev_file);
/* A stacked disk built on bdev: links under its "slaves" and bdev's
 * "holders", counted. */
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
struct kstat;
struct path;
/* The direct-I/O alignment and atomic-write limits of a device node. */
void bdev_statx(const struct path *path, struct kstat *stat, u32 request_mask);
/* Undoes the open's write accounting now, before the file goes. */
void bdev_yield_write_access(struct file *bdev_file);
struct file *bdev_file_open_by_path(const char *path, blk_mode_t mode, void *holder,
				    const struct blk_holder_ops *hops);
void set_init_blocksize(struct block_device *bdev);
int set_blocksize(struct file *file, int size);
int sb_min_blocksize(struct super_block *sb, int size);
int block_size(struct block_device *bdev);
int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend);
int truncate_bdev_range(struct block_device *bdev, blk_mode_t mode, loff_t lstart, loff_t lend);
long nr_blockdev_pages(void);
blk_mode_t file_to_blk_mode(struct file *file);
long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
/* A driver's 32-bit ioctl when its arguments are plain pointers. */
int blkdev_compat_ptr_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);
/* Submission-ring commands: -EIOCBQUEUED or an error; the last bio of a
 * command completes it. */
struct io_uring_cmd;
int blkdev_uring_cmd(struct io_uring_cmd *cmd, unsigned int issue_flags);
void bio_cmd_bio_end_io(struct bio *bio);
void blk_cmd_complete(struct io_uring_cmd *cmd, unsigned int issue_flags);
int blkdev_common_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg,
			void *argp);
}

/* The partition scan, and the dropping of the records it created. */
extern "C" {
int bdev_disk_changed(struct gendisk *disk, bool invalidate);
void drop_partition(struct block_device *part);
bool disk_unlock_native_capacity(struct gendisk *disk);
void invalidate_bdev(struct block_device *bdev);
}

/* Zoned block devices: reports, management, revalidation and the write
 * plugs that keep each zone's writes in write-pointer order. */
#include <uapi/korvu/blkzoned.h>

static inline bool blk_queue_is_zoned(const struct request_queue *q)
{
	return q->limits.features & QUEUE_FEAT_ZONED;
}
static inline bool bdev_is_zoned(struct block_device *bdev) { return blk_queue_is_zoned(bdev_get_queue(bdev)); }
static inline unsigned int bdev_zone_sectors(struct block_device *bdev)
{
	return blk_queue_is_zoned(bdev_get_queue(bdev)) ? bdev_get_queue(bdev)->limits.chunk_sectors : 0;
}
static inline unsigned int disk_zone_no(struct gendisk *disk, sector_t sector)
{
	unsigned int zs = disk->queue->limits.chunk_sectors;

	return zs ? (unsigned int)(sector >> __builtin_ctz(zs)) : 0;
}

struct blk_zone_wplug;

extern "C" {
int blkdev_report_zones(struct block_device *bdev, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			void *data);
int blkdev_zone_mgmt(struct block_device *bdev, enum req_op op, sector_t sector, sector_t nr_sectors);
int blkdev_report_zones_ioctl(struct block_device *bdev, unsigned int cmd, unsigned long arg);
int blkdev_zone_mgmt_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);
int blk_zone_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);
const char *blk_zone_cond_str(enum blk_zone_cond zone_cond);
int blk_revalidate_disk_zones(struct gendisk *disk);
void disk_init_zone_resources(struct gendisk *disk);
void disk_free_zone_resources(struct gendisk *disk);

/* True when the plug took the bio (queued, or ended with an error). */
bool blk_zone_plug_bio(struct bio *bio, unsigned int nr_segs);
void blk_zone_write_plug_bio_merged(struct bio *bio);
void blk_zone_write_plug_init_request(struct request *req);
void blk_zone_write_plug_bio_endio(struct bio *bio);
void blk_zone_write_plug_finish_request(struct request *req);
void blk_zone_mgmt_bio_endio(struct bio *bio);
void disk_zone_wplug_sync_wp_offset(struct gendisk *disk, struct blk_zone *zone);
struct blk_zone_wplug *disk_get_and_lock_zone_wplug(struct gendisk *disk, sector_t sector, gfp_t gfp_mask,
						    unsigned long *flags);
/* The "zone_wplugs" debugging file: a line per hashed plug. */
struct seq_file;
int queue_zone_wplugs_show(void *data, struct seq_file *m);
}
