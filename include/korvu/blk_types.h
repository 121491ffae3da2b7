/* Block devices, partitions and bios.
 *
 * The block device record holds its place on the disk, its queue and its
 * statistics; the block-device inode brings the rest. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bvec.h>
#include <korvu/device.h>
#include <korvu/mutex.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

/* Defines the records that block I/O passes around: a block device or partition, and the bio that
   carries one transfer to it. A bio points at its target through bi_bdev and packs its operation
   and modifier flags into the single word bi_opf, which the small helpers take apart again. The
   device record does the same with its partition number and state bits in one atomic word.
   Completion is reported through a one-byte status and the bio's end-of-I/O callback. */
typedef u64 sector_t;

struct gendisk;

struct request_queue;
struct disk_stats;
struct blkcg_gq;
struct address_space;
struct blk_holder_ops;
struct kobject;
/* A partition's identity from its table. */
#define PARTITION_META_INFO_VOLNAMELTH 64
/* Room for the 36 characters of a textual UUID and its terminating NUL. */
#define PARTITION_META_INFO_UUIDLTH 37
struct partition_meta_info {
	char uuid[PARTITION_META_INFO_UUIDLTH];
	u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

/* The whole disk and its partitions share this one record type; a gendisk reaches its whole-disk
   record through part0, and get_capacity reads the size from there. */
struct block_device {
	sector_t bd_start_sect;
	/* Counted in 512-byte units whatever the device's logical block size: bdev_nr_bytes shifts
	   left by 9, so 2048 sectors give 1 MiB. */
	sector_t bd_nr_sectors;
	struct gendisk *bd_disk;
	struct request_queue *bd_queue;
	struct disk_stats *bd_stats; /* per CPU */
	unsigned long bd_stamp;
	/* Partition number in the low 8 bits, state flags above. */
	atomic_t __bd_flags;
	dev_t bd_dev;
	struct address_space *bd_mapping;
	atomic_t bd_openers;
	spinlock_t bd_size_lock;
	void *bd_claiming;
	void *bd_holder;
	const struct blk_holder_ops *bd_holder_ops;
	struct mutex bd_holder_lock;
	int bd_holders;
	struct kobject *bd_holder_dir;
	atomic_t bd_fsfreeze_count;
	struct mutex bd_fsfreeze_mutex;
	struct partition_meta_info *bd_meta_info;
	int bd_writers;
	void *bd_security;
	/* The device-model record: its last reference releases the disk
	 * (whole device) or the partition. */
	struct device bd_device;
};

/* State flags above the partition number. */
#define BD_READ_ONLY (1u << 8)
#define BD_WRITE_HOLDER (1u << 9)
/* The disk's driver takes bios itself. */
#define BD_HAS_SUBMIT_BIO (1u << 10)
/* The warning about writing to a read-only device was printed. */
#define BD_RO_WARNED (1u << 11)

#define BD_PARTNO 0xffu

/* Masks off the state flags: a word of 0x103 is partition 3 with BD_READ_ONLY set, and yields 3. */
static inline u8 bdev_partno(const struct block_device *bdev)
{
	return (u8)(atomic_read(&bdev->__bd_flags) & BD_PARTNO);
}

/* Number 0 stands for the whole disk. */
static inline bool bdev_is_partition(const struct block_device *bdev) { return bdev_partno(bdev) != 0; }

typedef u32 blk_opf_t;
typedef u8 blk_status_t;
typedef u32 blk_qc_t;

/* Completion statuses. */
#define BLK_STS_OK 0
#define BLK_STS_NOTSUPP 1
#define BLK_STS_TIMEOUT 2
#define BLK_STS_NOSPC 3
#define BLK_STS_TRANSPORT 4
#define BLK_STS_TARGET 5
#define BLK_STS_RESV_CONFLICT 6
#define BLK_STS_MEDIUM 7
#define BLK_STS_PROTECTION 8
#define BLK_STS_RESOURCE 9
#define BLK_STS_IOERR 10
#define BLK_STS_DM_REQUEUE 11
#define BLK_STS_AGAIN 12
#define BLK_STS_DEV_RESOURCE 13
#define BLK_STS_ZONE_OPEN_RESOURCE 14
#define BLK_STS_ZONE_ACTIVE_RESOURCE 15
#define BLK_STS_OFFLINE 16
#define BLK_STS_DURATION_LIMIT 17
/* The value 18 is skipped, so a table indexed by status has a hole there. */
#define BLK_STS_INVAL 19

/* Bit 0 carries the data direction that op_is_write tests, so a new operation must be odd to count
   as a write. REQ_OP_DISCARD (3) does; REQ_OP_FLUSH (2) does not. */
enum req_op {
	REQ_OP_READ = 0,
	REQ_OP_WRITE = 1,
	REQ_OP_FLUSH = 2,
	REQ_OP_DISCARD = 3,
	REQ_OP_SECURE_ERASE = 5,
	REQ_OP_ZONE_APPEND = 7,
	REQ_OP_WRITE_ZEROES = 9,
	REQ_OP_ZONE_OPEN = 11,
	REQ_OP_ZONE_CLOSE = 13,
	REQ_OP_ZONE_FINISH = 15,
	REQ_OP_ZONE_RESET = 17,
	REQ_OP_ZONE_RESET_ALL = 19,
	REQ_OP_DRV_IN = 34,
	REQ_OP_DRV_OUT = 35,
	REQ_OP_LAST = 36,
};

#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)

enum req_flag_bits {
	/* Numbering starts just above the operation's 8 bits, so flags and operation never overlap in
	   a blk_opf_t. */
	__REQ_FAILFAST_DEV = REQ_OP_BITS,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_NOMERGE,
	__REQ_IDLE,
	__REQ_INTEGRITY,
	__REQ_FUA,
	__REQ_PREFLUSH,
	__REQ_RAHEAD,
	__REQ_BACKGROUND,
	__REQ_NOWAIT,
	__REQ_POLLED,
	__REQ_ALLOC_CACHE,
	__REQ_SWAP,
	__REQ_DRV,
	__REQ_FS_PRIVATE,
	__REQ_ATOMIC,
	__REQ_NOUNMAP,
	__REQ_NR_BITS,
};
/* The flags are numbered by position, so inserting one before __REQ_NOUNMAP shifts those after it
   and stops the build here. */
static_assert(__REQ_FUA == 17 && __REQ_NOUNMAP == 28);

#define REQ_FAILFAST_DEV (1u << __REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT (1u << __REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER (1u << __REQ_FAILFAST_DRIVER)
#define REQ_SYNC (1u << __REQ_SYNC)
#define REQ_META (1u << __REQ_META)
#define REQ_PRIO (1u << __REQ_PRIO)
#define REQ_NOMERGE (1u << __REQ_NOMERGE)
#define REQ_IDLE (1u << __REQ_IDLE)
#define REQ_INTEGRITY (1u << __REQ_INTEGRITY)
#define REQ_FUA (1u << __REQ_FUA)
#define REQ_PREFLUSH (1u << __REQ_PREFLUSH)
#define REQ_RAHEAD (1u << __REQ_RAHEAD)
#define REQ_BACKGROUND (1u << __REQ_BACKGROUND)
#define REQ_NOWAIT (1u << __REQ_NOWAIT)
#define REQ_POLLED (1u << __REQ_POLLED)
#define REQ_ALLOC_CACHE (1u << __REQ_ALLOC_CACHE)
#define REQ_SWAP (1u << __REQ_SWAP)
#define REQ_DRV (1u << __REQ_DRV)
#define REQ_FS_PRIVATE (1u << __REQ_FS_PRIVATE)
#define REQ_ATOMIC (1u << __REQ_ATOMIC)
#define REQ_NOUNMAP (1u << __REQ_NOUNMAP)

static inline enum req_op bio_op_of(blk_opf_t opf) { return (enum req_op)(opf & REQ_OP_MASK); }
/* Accepts a bare operation or a full bi_opf, since flags start at bit 8: REQ_OP_WRITE | REQ_FUA is
   0x20001, whose bit 0 is still set. */
static inline bool op_is_write(blk_opf_t op) { return (op & 1) != 0; }

/* Data lifetime hints (the file layer names its own handler rw_hint). */
enum : u8 {
	WRITE_LIFE_NOT_SET = 0,
	WRITE_LIFE_NONE,
	WRITE_LIFE_SHORT,
	WRITE_LIFE_MEDIUM,
	WRITE_LIFE_LONG,
	WRITE_LIFE_EXTREME,
};

/* Bio state bits in bi_flags. */
enum {
	BIO_PAGE_PINNED,
	BIO_CLONED,
	BIO_BOUNCED,
	BIO_QUIET,
	BIO_CHAIN,
	BIO_REFFED,
	BIO_BPS_THROTTLED,
	BIO_TRACE_COMPLETION,
	BIO_CGROUP_ACCT,
	BIO_QOS_THROTTLED,
	BIO_QOS_MERGED,
	BIO_REMAPPED,
	BIO_ZONE_WRITE_PLUGGING,
	BIO_EMULATES_ZONE_APPEND,
	/* Equals 14 here; bi_flags is a u16, so bit numbers must stay below 16. */
	BIO_FLAG_LAST,
};

struct bio;
struct bio_set;
/* A function type rather than a pointer type, which is why bi_end_io is declared with a star. */
typedef void(bio_end_io_t)(struct bio *);

struct bio {
	struct bio *bi_next;
	struct block_device *bi_bdev;
	blk_opf_t bi_opf;
	u16 bi_flags;
	u16 bi_ioprio;
	u8 bi_write_hint;
	blk_status_t bi_status;
	atomic_t __bi_remaining;
	struct bvec_iter bi_iter;
	/* Both members share storage, so setting one overwrites the other. */
	union {
		blk_qc_t bi_cookie;
		unsigned int __bi_nr_segments;
	};
	bio_end_io_t *bi_end_io;
	void *bi_private;
	struct blkcg_gq *bi_blkg;
	u64 bi_issue;
	u64 bi_iocost_cost;
	void *bi_integrity;
	u16 bi_vcnt;
	/* Everything from here on survives bio_reset. */
	u16 bi_max_vecs;
	atomic_t __bi_cnt;
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;
	/* Adds nothing to sizeof(struct bio); whoever wants inline vectors must allocate the space for
	   them behind the structure. */
	struct bio_vec bi_inline_vecs[];
};

/* Covers bi_next through bi_vcnt. Moving a field across bi_max_vecs changes whether it belongs to
   the reset part. */
#define BIO_RESET_BYTES offsetof(struct bio, bi_max_vecs)
#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256u

static inline enum req_op bio_op(const struct bio *bio) { return bio_op_of(bio->bi_opf); }
