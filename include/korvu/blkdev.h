/* Disks.
 *
 * Provisional: a disk is its numbers and its name until the block layer
 * brings the full record. */
#pragma once

#include <korvu/blk_types.h>

#define DISK_NAME_LEN 32
/* Block majors go from 0 to BLKDEV_MAJOR_MAX - 1. */
#define BLKDEV_MAJOR_MAX 512

struct gendisk {
	int major;
	int first_minor;
	int minors;
	char disk_name[DISK_NAME_LEN];
	/* Timing state of the random generator's disk source, or NULL. */
	struct timer_rand_state *random;
};

/* What a queue's device accepts in one request; lengths in bytes,
 * counts in 512-byte sectors unless named otherwise. */
typedef unsigned int blk_features_t;
#define BLK_FEAT_POLL (1u << 9)
#define BLK_FEAT_ZONED (1u << 10)

struct queue_limits {
	blk_features_t features;
	unsigned long seg_boundary_mask;
	unsigned long virt_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int logical_block_size;
	unsigned int max_discard_sectors;
	unsigned int max_secure_erase_sectors;
	unsigned int max_write_zeroes_sectors;
	unsigned int max_zone_append_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned int zone_write_granularity;
	unsigned int atomic_write_max_sectors;
	unsigned int atomic_write_boundary_sectors;
	unsigned short max_segments;
	unsigned short max_discard_segments;
};

struct bio;

/* A device's request queue: its limits only, until the multi-queue
 * engine brings its contexts, tags and state. */
struct request_queue {
	struct queue_limits limits;
};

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
}
