/* Zoned block devices: zone reports and management for the kernel and
 * for programs, the zone-aware zero-out, the revalidation a driver runs
 * after probing a zoned disk, and the zone write plugs.
 *
 * A write plug exists per zone with writes in flight or a partly written
 * state. It lets one write per zone reach the device at a time, queues
 * the rest in submission order, checks each against the tracked write
 * pointer and turns zone appends into writes on devices that cannot do
 * them. The disk's hash table of plugs changes under zone_wplugs_lock and
 * is searched under RCU; a plug's own state is under its lock, taken with
 * interrupts off since completions run in interrupt context. A plug in
 * the table holds a reference for it until it is marked dead; it leaves
 * the table when its last reference goes, after a grace period. */
#include <korvu/bio.h>
#include <korvu/bitmap.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/mempool.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/blkdev.h>

#include "blk.h"

// Serialises writes per zone and keeps the zone data the disk needs. A write enters at
// blk_zone_plug_bio, which lets it pass, ends it, or queues it on its zone's plug. The completion
// hooks call disk_zone_wplug_unplug_bio, which schedules bio_work to send the next queued bio. A
// bio or request flagged as plugged owns a plug reference until its completion hook drops it. A
// failed write makes the write pointer unknown until a zone report, reset or finish sets it.
// blk_revalidate_disk_zones must first build the hash table, pool and workqueue.
struct blk_zone_wplug {
	struct hlist_node node;
	// Writes waiting their turn; each one holds a plug reference and a queue usage reference.
	struct bio_list bio_list;
	struct work_struct bio_work;
	struct rcu_head callback_head;
	// Lets the work and the RCU callback reach the disk from the plug alone.
	struct gendisk *disk;
	spinlock_t lock;
	// Counts the table until the plug is marked dead, the bios and requests in its care, a
	// scheduled work run and lookups in progress.
	refcount_t ref;
	unsigned int flags;
	unsigned int zone_no;
	// Sectors from the zone's start at which the next write must begin. It moves when a write is
	// prepared or merged, not when it completes.
	unsigned int wp_offset;
};

namespace {

// A write is in flight or bios are queued, so later writes must queue as well.
constexpr unsigned int ZWPLUG_PLUGGED = 1u << 0;
// A write failed and wp_offset can no longer be relied on; blk_zone_wplug_prepare_bio refuses bios
// until the offset is set again.
constexpr unsigned int ZWPLUG_NEED_WP_UPDATE = 1u << 1;
// The table's reference has been given up; the plug goes when its remaining holders let go.
constexpr unsigned int ZWPLUG_DEAD = 1u << 2;
// Larger than a zone's capacity, so the full test treats an unknown write pointer like a full
// zone.
constexpr unsigned int WP_OFFSET_INVALID = ~0u;
// Upper bound of the pool size when the device states no open or active zone limit.
constexpr unsigned int ZONE_WPLUGS_DEFAULT_POOL = 128;
// Caps the table at 1 << 9 = 512 buckets.
constexpr unsigned int ZONE_WPLUGS_MAX_HASH_BITS = 9;

unsigned int zone_sectors(struct gendisk *disk) { return disk->queue->limits.chunk_sectors; }

// The mask works because revalidation insists on a power-of-two zone size: with zones of 256
// sectors, sector 1000 gives 768.
sector_t zone_start_of(struct gendisk *disk, sector_t sector) { return sector & ~(sector_t)(zone_sectors(disk) - 1); }

// A zero limit means the device has no native zone append, so appends must become writes.
bool zone_emulates_append(struct gendisk *disk) { return !disk->queue->limits.max_zone_append_sectors; }

// v must not be 0, for which __builtin_clz is undefined. 128 has 24 leading zeros and gives 7.
unsigned int ilog2_u32(unsigned int v) { return 31 - (unsigned int)__builtin_clz(v); }

// A missing bitmap means that no conventional zone is known. The RCU section pairs with
// disk_set_conv_zones_bitmap, which waits for readers before it frees the old bitmap.
bool disk_zone_is_conv(struct gendisk *disk, sector_t sector)
{
	rcu_read_lock();
	const unsigned long *bitmap = rcu_dereference(disk->conv_zones_bitmap);
	bool conv = bitmap && test_bit(disk_zone_no(disk, sector), bitmap);

	rcu_read_unlock();
	return conv;
}

bool disk_zone_is_last(struct gendisk *disk, unsigned int zone_no) { return zone_no == disk->nr_zones - 1; }

// The last zone has a capacity of its own. The test is "at or past" because a finished zone is set
// to the full zone size, which can exceed the capacity.
bool disk_zone_wplug_is_full(struct gendisk *disk, struct blk_zone_wplug *zwplug)
{
	unsigned int cap = disk_zone_is_last(disk, zwplug->zone_no) ? disk->last_zone_capacity : disk->zone_capacity;

	return zwplug->wp_offset >= cap;
}

// Needs an allocated table: hash_bits is then 1 to 9, while 0 would make this an undefined shift
// by 32.
unsigned int zwplug_bucket(struct gendisk *disk, unsigned int zone_no)
{
	/* The golden-ratio multiplicative hash's top bits. */
	return (zone_no * 0x61C88647u) >> (32 - disk->zone_wplugs_hash_bits);
}

/* A reported zone's write pointer as sectors from its start. */
unsigned int blk_zone_wp_offset(const struct blk_zone *zone)
{
	// Only open and closed zones report a wp that is used here; conditions such as read-only or
	// offline yield WP_OFFSET_INVALID.
	switch (zone->cond) {
	case BLK_ZONE_COND_IMP_OPEN:
	case BLK_ZONE_COND_EXP_OPEN:
	case BLK_ZONE_COND_CLOSED:
		return (unsigned int)(zone->wp - zone->start);
	case BLK_ZONE_COND_FULL:
		return (unsigned int)zone->len;
	case BLK_ZONE_COND_EMPTY:
		return 0;
	default:
		return WP_OFFSET_INVALID;
	}
}

// Needs the pool to be alive still, which is why disk_free_zone_resources waits with rcu_barrier
// before destroying it.
void disk_free_zone_wplug_rcu(struct rcu_head *rcu_head)
{
	struct blk_zone_wplug *zwplug = container_of(rcu_head, struct blk_zone_wplug, callback_head);

	mempool_free(zwplug, zwplug->disk->zone_wplugs_pool);
}

// Reached with the count at 0, so no lookup can take the plug any more, though RCU readers may
// still be walking over it.
void disk_free_zone_wplug(struct blk_zone_wplug *zwplug)
{
	struct gendisk *disk = zwplug->disk;

	WARN_ON_ONCE(!(zwplug->flags & ZWPLUG_DEAD));
	WARN_ON_ONCE(zwplug->flags & ZWPLUG_PLUGGED);
	WARN_ON_ONCE(!bio_list_empty(&zwplug->bio_list));
	{
		// The plug's lock may be held by the caller; zone_wplugs_lock nests inside it, here as in
		// disk_get_and_lock_zone_wplug.
		Guard<spinlock_t, IrqSave> g(&disk->zone_wplugs_lock);
		hlist_del_init_rcu(&zwplug->node);
		atomic_dec(&disk->nr_zone_wplugs);
	}
	call_rcu(&zwplug->callback_head, disk_free_zone_wplug_rcu);
}

void disk_put_zone_wplug(struct blk_zone_wplug *zwplug)
{
	if (refcount_dec_and_test(&zwplug->ref))
		disk_free_zone_wplug(zwplug);
}

/* The table gives up its reference; the plug stays findable until the
 * last one goes. Caller holds the plug's lock. */
void disk_mark_zone_wplug_dead(struct blk_zone_wplug *zwplug)
{
	// The table has one reference to give, so a repeated call must not drop another holder's.
	if (zwplug->flags & ZWPLUG_DEAD)
		return;
	zwplug->flags |= ZWPLUG_DEAD;
	disk_put_zone_wplug(zwplug);
}

// Returns the zone's plug with a reference for the caller, or null.
struct blk_zone_wplug *disk_get_hashed_zone_wplug(struct gendisk *disk, sector_t sector)
{
	unsigned int zno = disk_zone_no(disk, sector);
	struct blk_zone_wplug *zwplug;

	rcu_read_lock();
	hlist_for_each_entry_rcu(zwplug, &disk->zone_wplugs_hash[zwplug_bucket(disk, zno)], node)
	{
		// A plug whose count has reached 0 is still linked for a moment; refusing it keeps a dying
		// plug from being revived.
		if (zwplug->zone_no == zno && refcount_inc_not_zero(&zwplug->ref)) {
			rcu_read_unlock();
			return zwplug;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

// Skips the table walk when there is no table or no plug in it, the common case for a disk with no
// zone being written.
struct blk_zone_wplug *disk_get_zone_wplug(struct gendisk *disk, sector_t sector)
{
	if (!disk->zone_wplugs_hash || !atomic_read(&disk->nr_zone_wplugs))
		return nullptr;
	return disk_get_hashed_zone_wplug(disk, sector);
}

void blk_zone_wplug_bio_work(struct work_struct *work);

/* Ends a plugged bio that will not reach the device. */
void blk_zone_wplug_bio_io_error(struct blk_zone_wplug *zwplug, struct bio *bio)
{
	// Read before the reference is dropped, as the plug may go with it.
	struct request_queue *q = zwplug->disk->queue;

	// Cleared first so that the bio's end is not handled as a plugged write's:
	// blk_zone_write_plug_bio_endio takes the plug's lock, which the callers already hold.
	bio_clear_flag(bio, BIO_ZONE_WRITE_PLUGGING);
	bio_io_error(bio);
	disk_put_zone_wplug(zwplug);
	// Returns the usage reference that disk_zone_wplug_add_bio took.
	blk_queue_exit(q);
}

/* Caller holds the plug's lock. */
void disk_zone_wplug_abort(struct blk_zone_wplug *zwplug)
{
	struct bio *bio;

	if (bio_list_empty(&zwplug->bio_list))
		return;
	pr_warn_ratelimited("%s: zone %u: Aborting plugged BIOs\n", zwplug->disk->disk_name, zwplug->zone_no);
	while ((bio = bio_list_pop(&zwplug->bio_list)))
		blk_zone_wplug_bio_io_error(zwplug, bio);
	zwplug->flags &= ~ZWPLUG_PLUGGED;
}

/* Caller holds the plug's lock. */
void disk_zone_wplug_set_wp_offset(struct gendisk *disk, struct blk_zone_wplug *zwplug, unsigned int wp_offset)
{
	zwplug->flags &= ~ZWPLUG_NEED_WP_UPDATE;
	zwplug->wp_offset = wp_offset;
	// Queued bios were aimed at the old write pointer, so they fail before the plug is judged
	// empty or full.
	disk_zone_wplug_abort(zwplug);
	if (!zwplug->wp_offset || disk_zone_wplug_is_full(disk, zwplug))
		disk_mark_zone_wplug_dead(zwplug);
}

/* The caller saw ZWPLUG_PLUGGED and queued bios under the plug's lock and
 * dropped it: the work may run in this context, and it takes the lock. */
void disk_zone_wplug_schedule_bio_work(struct gendisk *disk, struct blk_zone_wplug *zwplug)
{
	// Taken before queueing, because the work may run and drop it before queue_work returns. If
	// the work was already pending, its own reference serves and this one is given back.
	refcount_inc(&zwplug->ref);
	if (!queue_work(disk->zone_wplugs_wq, &zwplug->bio_work))
		disk_put_zone_wplug(zwplug);
}

// Called when the write in flight is done. With bios waiting, ZWPLUG_PLUGGED stays set, so new
// writes keep queueing behind them.
void disk_zone_wplug_unplug_bio(struct gendisk *disk, struct blk_zone_wplug *zwplug)
{
	{
		Guard<spinlock_t, IrqSave> g(&zwplug->lock);

		if (bio_list_empty(&zwplug->bio_list)) {
			zwplug->flags &= ~ZWPLUG_PLUGGED;
			/* Nothing more to track in an empty or full zone. */
			if (!zwplug->wp_offset || disk_zone_wplug_is_full(disk, zwplug))
				disk_mark_zone_wplug_dead(zwplug);
			// The guard releases the lock on this path; the other path leaves the block first,
			// since scheduling must happen unlocked.
			return;
		}
	}
	/* Only the work takes queued bios, so they are still there. */
	disk_zone_wplug_schedule_bio_work(disk, zwplug);
}

/* Caller holds the plug's lock. False: the bio must fail. */
bool blk_zone_wplug_prepare_bio(struct blk_zone_wplug *zwplug, struct bio *bio)
{
	struct gendisk *disk = zwplug->disk;

	if (zwplug->flags & ZWPLUG_NEED_WP_UPDATE)
		return false;
	if (disk_zone_wplug_is_full(disk, zwplug))
		return false;
	// For example, with zones of 256 sectors, a bio at sector 770 and wp_offset 16, the only
	// accepted start is 768 + 16 = 784.
	sector_t wp = zone_start_of(disk, bio->bi_iter.bi_sector) + zwplug->wp_offset;

	// An append names just its zone, so it is given the write pointer as its place; a plain write
	// must already be there.
	if (bio_op(bio) == REQ_OP_ZONE_APPEND) {
		bio->bi_opf = (bio->bi_opf & ~REQ_OP_MASK) | REQ_OP_WRITE | REQ_NOMERGE;
		bio->bi_iter.bi_sector = wp;
		bio_set_flag(bio, BIO_EMULATES_ZONE_APPEND);
	} else if (bio->bi_iter.bi_sector != wp) {
		return false;
	}
	// Advanced before the device has written anything, so the next bio can be checked against it:
	// 8 sectors at offset 16 move it to 24. Should the write fail, ZWPLUG_NEED_WP_UPDATE marks the
	// value as wrong.
	zwplug->wp_offset += bio_sectors(bio);
	return true;
}

/* Caller holds the plug's lock; true when it must schedule the work once
 * it has dropped it. */
bool disk_zone_wplug_add_bio(struct gendisk *disk, struct blk_zone_wplug *zwplug, struct bio *bio,
			     unsigned int nr_segs)
{
	bool schedule = false;

	/* The bio is submitted later, from the work, with this usage. */
	percpu_ref_get(&disk->queue->q_usage_counter);
	bio->bi_opf &= ~REQ_POLLED;
	if (bio->bi_opf & REQ_NOWAIT) {
		/* The work may block: a no-wait bio waits here instead. */
		schedule = !(zwplug->flags & ZWPLUG_PLUGGED);
		bio->bi_opf &= ~(REQ_NOWAIT | REQ_POLLED);
	}
	// Kept for blk_zone_write_plug_init_request, which needs the segment count if it merges this
	// bio into a request.
	bio->__bi_nr_segments = nr_segs;
	bio_list_add(&zwplug->bio_list, bio);
	zwplug->flags |= ZWPLUG_PLUGGED;
	return schedule;
}

// True means the bio was taken over, queued or already ended; false means the caller goes on
// submitting it. After false on a sequential zone the plug is marked plugged, and the reference
// taken here belongs to the bio until it completes.
bool blk_zone_wplug_handle_write(struct bio *bio, unsigned int nr_segs)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	sector_t sector = bio->bi_iter.bi_sector;
	unsigned long flags;

	// The end is exclusive, hence the - 1: with zones of 256, a write of sectors 248 to 255 ends
	// at 256 but stays within zone 0.
	if (WARN_ON_ONCE(bio_sectors(bio) &&
			 disk_zone_no(disk, sector) != disk_zone_no(disk, bio_end_sector(bio) - 1))) {
		bio_io_error(bio);
		return true;
	}
	// Conventional zones have no write pointer: writes pass unplugged, and an append has no place
	// to go.
	if (disk_zone_is_conv(disk, sector)) {
		if (bio_op(bio) == REQ_OP_ZONE_APPEND) {
			bio_io_error(bio);
			return true;
		}
		return false;
	}
	// A no-wait submitter must not sleep for a plug; it gets BLK_STS_AGAIN below when none can be
	// had at once.
	gfp_t gfp = (bio->bi_opf & REQ_NOWAIT) ? GFP_NOWAIT : GFP_NOIO;
	struct blk_zone_wplug *zwplug = disk_get_and_lock_zone_wplug(disk, sector, gfp, &flags);

	if (!zwplug) {
		if (bio->bi_opf & REQ_NOWAIT) {
			bio_set_flag(bio, BIO_QUIET);
			bio->bi_status = BLK_STS_AGAIN;
			bio_endio(bio);
		} else {
			bio_io_error(bio);
		}
		return true;
	}
	if (zwplug->flags & ZWPLUG_DEAD) {
		// A dead plug is found as long as someone else holds it. It can serve a new write only if
		// its zone is empty and nothing is queued.
		if (zwplug->wp_offset || !bio_list_empty(&zwplug->bio_list)) {
			spin_unlock_irqrestore(&zwplug->lock, flags);
			disk_put_zone_wplug(zwplug);
			bio_io_error(bio);
			return true;
		}
		/* An empty zone written again: the plug returns to the table. */
		zwplug->flags &= ~ZWPLUG_DEAD;
		// Stands for the table's reference, which was dropped when the plug was marked dead.
		refcount_inc(&zwplug->ref);
	}
	bio_set_flag(bio, BIO_ZONE_WRITE_PLUGGING);
	if ((zwplug->flags & ZWPLUG_PLUGGED) || (bio->bi_opf & REQ_NOWAIT)) {
		// The flag test above catches every write behind an earlier one; no-wait bios come here
		// even when the zone is idle.
		bool schedule = disk_zone_wplug_add_bio(disk, zwplug, bio, nr_segs);

		spin_unlock_irqrestore(&zwplug->lock, flags);
		if (schedule)
			disk_zone_wplug_schedule_bio_work(disk, zwplug);
		/* The lookup's reference goes with the bio. */
		return true;
	}
	if (!blk_zone_wplug_prepare_bio(zwplug, bio)) {
		spin_unlock_irqrestore(&zwplug->lock, flags);
		// Undone before the bio ends, since the reference is dropped here and not by the
		// completion hook.
		bio_clear_flag(bio, BIO_ZONE_WRITE_PLUGGING);
		disk_put_zone_wplug(zwplug);
		bio_io_error(bio);
		return true;
	}
	// Set before the lock is released, so that a concurrent writer to the zone queues instead of
	// reaching the device as well.
	zwplug->flags |= ZWPLUG_PLUGGED;
	spin_unlock_irqrestore(&zwplug->lock, flags);
	return false;
}

// The device picks the place of a native append, so a tracked write pointer would go stale. The
// plug is therefore marked dead and any writes still queued on it fail.
void blk_zone_wplug_handle_native_zone_append(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(disk, bio->bi_iter.bi_sector);

	if (!zwplug)
		return;
	{
		Guard<spinlock_t, IrqSave> g(&zwplug->lock);
		/* Appends and plugged writes cannot be ordered against each other. */
		if (!bio_list_empty(&zwplug->bio_list)) {
			pr_warn_ratelimited("%s: zone %u: Invalid mix of zone append and regular writes\n",
					    disk->disk_name, zwplug->zone_no);
			disk_zone_wplug_abort(zwplug);
		}
		disk_mark_zone_wplug_dead(zwplug);
	}
	disk_put_zone_wplug(zwplug);
}

void blk_zone_wplug_bio_work(struct work_struct *work)
{
	struct blk_zone_wplug *zwplug = container_of(work, struct blk_zone_wplug, bio_work);
	struct gendisk *disk = zwplug->disk;
	struct bio *bio;
	unsigned long flags;

	spin_lock_irqsave(&zwplug->lock, flags);
	// Bios that no longer match the write pointer are failed one after another until one can be
	// sent or none is left.
	for (;;) {
		bio = bio_list_pop(&zwplug->bio_list);
		if (!bio) {
			// Cleared under the same lock hold that found the list empty, so no writer can queue
			// in between and be left waiting.
			zwplug->flags &= ~ZWPLUG_PLUGGED;
			spin_unlock_irqrestore(&zwplug->lock, flags);
			goto put_zwplug;
		}
		if (blk_zone_wplug_prepare_bio(zwplug, bio))
			break;
		blk_zone_wplug_bio_io_error(zwplug, bio);
	}
	spin_unlock_irqrestore(&zwplug->lock, flags);
	/* One bio per run: its completion schedules the next. */
	if (disk->fops->submit_bio) {
		disk->fops->submit_bio(bio);
		// The usage reference from queueing is dropped here for a driver's own submit_bio; the
		// other branch leaves it with blk_mq_submit_bio.
		blk_queue_exit(disk->queue);
	} else {
		blk_mq_submit_bio(bio);
	}
put_zwplug:
	// Drops the reference taken when the work was scheduled; a bio just sent has its own.
	disk_put_zone_wplug(zwplug);
}

int disk_report_zones_cb(struct blk_zone *zone, unsigned int idx, void *data);

// Carries the caller's callback through the driver's report, so that disk_report_zones_cb can
// refresh the plug first.
struct disk_report_zones_cb_args {
	struct gendisk *disk;
	report_zones_cb user_cb;
	void *user_data;
};

/* Copies each reported zone to the program's array as it comes. */
int blkdev_copy_zone_to_user(struct blk_zone *zone, unsigned int idx, void *data)
{
	struct blk_zone __user *zones = static_cast<struct blk_zone __user *>(data);

	if (copy_to_user(&zones[idx], zone, sizeof(*zone)))
		return -EFAULT;
	return 0;
}

// One operation for the whole disk. The bio can live on the stack because submit_bio_wait returns
// only after it has completed.
int blkdev_zone_reset_all(struct block_device *bdev)
{
	struct bio bio;

	bio_init(&bio, bdev, nullptr, 0, REQ_OP_ZONE_RESET_ALL | REQ_SYNC);
	int ret = submit_bio_wait(&bio);

	bio_uninit(&bio);
	return ret;
}

// State carried from zone to zone during a revalidation; the disk itself takes these values over
// only in disk_update_zone_resources.
struct blk_revalidate_zone_args {
	struct gendisk *disk;
	unsigned long *conv_zones_bitmap;
	unsigned int nr_zones;
	// Shared by the sequential zones; 0 until the first one is seen.
	unsigned int zone_capacity;
	unsigned int last_zone_capacity;
	// Where the next zone must start, which is how gaps and overlaps are noticed.
	sector_t sector;
};

void *zwplug_pool_alloc(gfp_t gfp, void *pool_data) { return kmalloc(sizeof(struct blk_zone_wplug), gfp); }

void zwplug_pool_free(void *element, void *pool_data) { kfree(element); }

// Builds table, pool and workqueue, or undoes what it built and returns -ENOMEM, so a set pool
// pointer implies the other two. pool_size must not be 0.
int disk_alloc_zone_resources(struct gendisk *disk, unsigned int pool_size)
{
	// One bit more than the pool needs, for short chains: 128 plugs give 7 + 1 = 8 bits, or 256
	// buckets.
	disk->zone_wplugs_hash_bits = ilog2_u32(pool_size) + 1;
	if (disk->zone_wplugs_hash_bits > ZONE_WPLUGS_MAX_HASH_BITS)
		disk->zone_wplugs_hash_bits = ZONE_WPLUGS_MAX_HASH_BITS;
	disk->zone_wplugs_hash = static_cast<struct hlist_head *>(
		kcalloc(1u << disk->zone_wplugs_hash_bits, sizeof(struct hlist_head), GFP_KERNEL));
	if (!disk->zone_wplugs_hash)
		return -ENOMEM;
	for (unsigned int i = 0; i < (1u << disk->zone_wplugs_hash_bits); i++)
		INIT_HLIST_HEAD(&disk->zone_wplugs_hash[i]);
	disk->zone_wplugs_pool = mempool_create_node_noprof((int)pool_size, zwplug_pool_alloc, zwplug_pool_free,
							    nullptr, GFP_KERNEL, NUMA_NO_NODE);
	if (!disk->zone_wplugs_pool)
		goto free_hash;
	disk->zone_wplugs_wq =
		alloc_workqueue("%s_zwplugs", WQ_MEM_RECLAIM | WQ_HIGHPRI, (int)pool_size, disk->disk_name);
	if (!disk->zone_wplugs_wq)
		goto destroy_pool;
	return 0;
destroy_pool:
	mempool_destroy(disk->zone_wplugs_pool);
	disk->zone_wplugs_pool = nullptr;
free_hash:
	kfree(disk->zone_wplugs_hash);
	disk->zone_wplugs_hash = nullptr;
	disk->zone_wplugs_hash_bits = 0;
	return -ENOMEM;
}

// Takes over bitmap, which may be null to leave the disk without one.
void disk_set_conv_zones_bitmap(struct gendisk *disk, unsigned long *bitmap)
{
	unsigned long *old;
	{
		Guard<spinlock_t, IrqSave> g(&disk->zone_wplugs_lock);
		old = rcu_dereference_protected(disk->conv_zones_bitmap, true);
		rcu_assign_pointer(disk->conv_zones_bitmap, bitmap);
	}
	if (old) {
		// disk_zone_is_conv may still be reading the old bitmap under RCU.
		synchronize_rcu();
		bitmap_free(old);
	}
}

// Last step of a successful report. The queue is frozen while the zone data changes, so writes do
// not see half of it, and limits_lock is held from the copy of the limits until their commit.
int disk_update_zone_resources(struct gendisk *disk, struct blk_revalidate_zone_args *args)
{
	struct request_queue *q = disk->queue;
	struct queue_limits lim;
	unsigned int nr_conv = 0;
	int ret;

	mutex_lock(&q->limits_lock);
	lim = q->limits;
	blk_mq_freeze_queue(q);
	disk->nr_zones = args->nr_zones;
	disk->zone_capacity = args->zone_capacity;
	disk->last_zone_capacity = args->last_zone_capacity;
	disk_set_conv_zones_bitmap(disk, args->conv_zones_bitmap);
	if (args->conv_zones_bitmap)
		nr_conv = bitmap_weight(args->conv_zones_bitmap, disk->nr_zones);
	// At least one sequential zone is required, which also keeps nr_seq_zones below from being 0.
	if (nr_conv >= disk->nr_zones) {
		pr_warn("%s: Invalid number of conventional zones %u / %u\n", disk->disk_name, nr_conv,
			disk->nr_zones);
		ret = -ENODEV;
		// The commit further down releases the lock, so paths that leave before it must do so
		// themselves.
		mutex_unlock(&q->limits_lock);
		goto fail;
	}
	{
		unsigned int nr_seq_zones = disk->nr_zones - nr_conv;

		/* A limit the device cannot reach is no limit. */
		if (lim.max_open_zones >= nr_seq_zones)
			lim.max_open_zones = 0;
		if (lim.max_active_zones >= nr_seq_zones)
			lim.max_active_zones = 0;
		if (disk->zone_wplugs_pool) {
			unsigned int pool_size = lim.max_open_zones > lim.max_active_zones ? lim.max_open_zones
											   : lim.max_active_zones;

			// Without limits, a disk of 1000 sequential zones gets a pool of 128, and 128 is then
			// published as max_open_zones. With 100 such zones the pool holds 100 and the limit
			// stays 0.
			if (!pool_size)
				pool_size = nr_seq_zones < ZONE_WPLUGS_DEFAULT_POOL ? nr_seq_zones
										   : ZONE_WPLUGS_DEFAULT_POOL;
			ret = mempool_resize(disk->zone_wplugs_pool, (int)pool_size);
			if (ret) {
				mutex_unlock(&q->limits_lock);
				goto fail;
			}
			/* Opening more zones than the pool holds costs allocation:
			 * say so through the limit. */
			if (!lim.max_open_zones && !lim.max_active_zones && pool_size < nr_seq_zones)
				lim.max_open_zones = pool_size;
		}
	}
	// Leaves limits_lock released on success and on failure, so nothing after it unlocks.
	ret = queue_limits_commit_update(q, &lim);
	if (ret)
		goto fail;
	blk_mq_unfreeze_queue(q);
	return 0;
fail:
	// The queue is still frozen, so no write is using the plugs being torn down.
	disk_free_zone_resources(disk);
	blk_mq_unfreeze_queue(q);
	return ret;
}

int blk_revalidate_conv_zone(struct blk_zone *zone, unsigned int idx, struct blk_revalidate_zone_args *args)
{
	struct gendisk *disk = args->disk;

	// A conventional zone is writable throughout, so a capacity below its length is refused.
	if (zone->capacity != zone->len) {
		pr_warn("%s: Invalid conventional zone capacity\n", disk->disk_name);
		return -ENODEV;
	}
	if (idx == args->nr_zones - 1)
		args->last_zone_capacity = (unsigned int)zone->capacity;
	if (!disk->zone_wplugs_hash)
		return 0;
	// Allocated at the first conventional zone; on a disk without any it stays null, which
	// disk_zone_is_conv reads as "none".
	if (!args->conv_zones_bitmap) {
		args->conv_zones_bitmap = bitmap_zalloc(args->nr_zones, GFP_NOIO);
		if (!args->conv_zones_bitmap)
			return -ENOMEM;
	}
	set_bit(idx, args->conv_zones_bitmap);
	return 0;
}

int blk_revalidate_seq_zone(struct blk_zone *zone, unsigned int idx, struct blk_revalidate_zone_args *args)
{
	struct gendisk *disk = args->disk;

	// The first sequential zone sets the capacity that the others must match; the last zone alone
	// may differ.
	if (!args->zone_capacity)
		args->zone_capacity = (unsigned int)zone->capacity;
	if (idx == args->nr_zones - 1) {
		args->last_zone_capacity = (unsigned int)zone->capacity;
	} else if (zone->capacity != args->zone_capacity) {
		pr_warn("%s: Invalid variable zone capacity\n", disk->disk_name);
		return -ENODEV;
	}
	// Only emulated appends need the write pointer before the first write; otherwise that write's
	// own position sets it when the plug is created.
	if (!zone_emulates_append(disk) || !disk->zone_wplugs_hash)
		return 0;
	disk_zone_wplug_sync_wp_offset(disk, zone);
	// An unknown write pointer is ~0 and so leaves with the full zones in the next test.
	unsigned int wp_offset = blk_zone_wp_offset(zone);

	/* A zone written part way needs its write pointer tracked. */
	if (!wp_offset || wp_offset >= zone->capacity)
		return 0;
	unsigned long flags;
	// Looking up by zone->wp makes a new plug start at the reported offset. The caller's reference
	// is dropped at once; the table's keeps the plug.
	struct blk_zone_wplug *zwplug = disk_get_and_lock_zone_wplug(disk, zone->wp, GFP_NOIO, &flags);

	if (!zwplug)
		return -ENOMEM;
	spin_unlock_irqrestore(&zwplug->lock, flags);
	disk_put_zone_wplug(zwplug);
	return 0;
}

// Checks one reported zone against the layout: no gaps, equal sizes, a sane capacity. As the zones
// follow on from sector 0 and start below the capacity, idx stays below nr_zones, which the bitmap
// relies on.
int blk_revalidate_zone_cb(struct blk_zone *zone, unsigned int idx, void *data)
{
	struct blk_revalidate_zone_args *args = static_cast<struct blk_revalidate_zone_args *>(data);
	struct gendisk *disk = args->disk;
	sector_t capacity = get_capacity(disk);
	sector_t zsize = zone_sectors(disk);
	int ret;

	if (zone->start != args->sector) {
		pr_warn("%s: Zone gap at sectors %llu..%llu\n", disk->disk_name, (unsigned long long)args->sector,
			(unsigned long long)zone->start);
		return -ENODEV;
	}
	if (zone->start >= capacity || !zone->len) {
		pr_warn("%s: Invalid zone start %llu, length %llu\n", disk->disk_name,
			(unsigned long long)zone->start, (unsigned long long)zone->len);
		return -ENODEV;
	}
	// Only the last zone may be shorter than the others, when the disk's size is no multiple of
	// the zone size.
	if (idx != args->nr_zones - 1) {
		if (zone->len != zsize) {
			pr_warn("%s: Invalid zoned device with non constant zone size\n", disk->disk_name);
			return -ENODEV;
		}
	} else if (zone->len > zsize) {
		pr_warn("%s: Invalid zoned device with larger last zone size\n", disk->disk_name);
		return -ENODEV;
	}
	if (!zone->capacity || zone->capacity > zone->len) {
		pr_warn("%s: Invalid zone capacity\n", disk->disk_name);
		return -ENODEV;
	}
	switch (zone->type) {
	case BLK_ZONE_TYPE_CONVENTIONAL:
		ret = blk_revalidate_conv_zone(zone, idx, args);
		break;
	case BLK_ZONE_TYPE_SEQWRITE_REQ:
		ret = blk_revalidate_seq_zone(zone, idx, args);
		break;
	default:
		pr_warn("%s: Invalid zone type 0x%x at sectors %llu\n", disk->disk_name, zone->type,
			(unsigned long long)zone->start);
		return -ENODEV;
	}
	// Moved past accepted zones only, so that it equals the disk's capacity exactly when the
	// report covered the whole disk.
	if (!ret)
		args->sector += zone->len;
	return ret;
}

/* Every hashed plug's write pointer to 0. */
void disk_zone_wplugs_reset_all(struct gendisk *disk)
{
	struct blk_zone_wplug *zwplug;

	// No reference is taken on the plugs: setting the offset to 0 may drop a plug's last one, and
	// the read section keeps its memory valid until the loop has moved on.
	rcu_read_lock();
	for (unsigned int i = 0; i < (1u << disk->zone_wplugs_hash_bits); i++) {
		hlist_for_each_entry_rcu(zwplug, &disk->zone_wplugs_hash[i], node)
		{
			Guard<spinlock_t, IrqSave> lk(&zwplug->lock);
			disk_zone_wplug_set_wp_offset(disk, zwplug, 0);
		}
	}
	rcu_read_unlock();
}

// A zone without a plug needs no correction, since its next write creates one.
void zone_mgmt_set_wp(struct gendisk *disk, sector_t sector, unsigned int wp_offset)
{
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(disk, sector);

	if (!zwplug)
		return;
	{
		Guard<spinlock_t, IrqSave> g(&zwplug->lock);
		// Resets pass 0 and finishes the zone size; either way the plug ends up dead and goes with
		// its last holder.
		disk_zone_wplug_set_wp_offset(disk, zwplug, wp_offset);
	}
	disk_put_zone_wplug(zwplug);
}

} // namespace

extern "C" {

const char *blk_zone_cond_str(enum blk_zone_cond zone_cond)
{
	switch (zone_cond) {
	case BLK_ZONE_COND_NOT_WP:
		return "NOT_WP";
	case BLK_ZONE_COND_EMPTY:
		return "EMPTY";
	case BLK_ZONE_COND_IMP_OPEN:
		return "IMP_OPEN";
	case BLK_ZONE_COND_EXP_OPEN:
		return "EXP_OPEN";
	case BLK_ZONE_COND_CLOSED:
		return "CLOSED";
	case BLK_ZONE_COND_READONLY:
		return "READONLY";
	case BLK_ZONE_COND_FULL:
		return "FULL";
	case BLK_ZONE_COND_OFFLINE:
		return "OFFLINE";
	default:
		return "UNKNOWN";
	}
}

// A report is taken over only after a failed write. Otherwise wp_offset already counts writes in
// flight that the device's answer may not include.
void disk_zone_wplug_sync_wp_offset(struct gendisk *disk, struct blk_zone *zone)
{
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(disk, zone->start);

	if (!zwplug)
		return;
	{
		Guard<spinlock_t, IrqSave> g(&zwplug->lock);
		if (zwplug->flags & ZWPLUG_NEED_WP_UPDATE)
			disk_zone_wplug_set_wp_offset(disk, zwplug, blk_zone_wp_offset(zone));
	}
	disk_put_zone_wplug(zwplug);
}

// Finds or creates the zone's plug and returns it locked, with interrupts off and a reference for
// the caller; null means the allocation failed. A new plug starts at the sector's offset in its
// zone: sector 784 with zones of 256 gives 784 & 255 = 16.
struct blk_zone_wplug *disk_get_and_lock_zone_wplug(struct gendisk *disk, sector_t sector, gfp_t gfp_mask,
						    unsigned long *flags)
{
	unsigned int zno = disk_zone_no(disk, sector);
	struct blk_zone_wplug *zwplug;

	for (;;) {
		zwplug = disk_get_zone_wplug(disk, sector);
		if (zwplug) {
			spin_lock_irqsave(&zwplug->lock, *flags);
			return zwplug;
		}
		// Allocated before any lock is taken, since gfp_mask may allow sleeping.
		zwplug = static_cast<struct blk_zone_wplug *>(mempool_alloc_noprof(disk->zone_wplugs_pool, gfp_mask));
		if (!zwplug)
			return nullptr;
		INIT_HLIST_NODE(&zwplug->node);
		/* The table's reference and the caller's. */
		refcount_set(&zwplug->ref, 2);
		spin_lock_init(&zwplug->lock);
		zwplug->flags = 0;
		zwplug->zone_no = zno;
		/* The first write defines the write pointer. */
		zwplug->wp_offset = (unsigned int)(sector & (zone_sectors(disk) - 1));
		bio_list_init(&zwplug->bio_list);
		INIT_WORK(&zwplug->bio_work, blk_zone_wplug_bio_work);
		zwplug->disk = disk;
		// Locked before it is inserted, so that whoever finds it in the table waits until the
		// caller is done with it.
		spin_lock_irqsave(&zwplug->lock, *flags);
		{
			// Interrupts are already off from the plug's lock, so the plain lock is enough.
			Guard<spinlock_t> g(&disk->zone_wplugs_lock);
			struct blk_zone_wplug *other;
			bool raced = false;

			hlist_for_each_entry_rcu(other, &disk->zone_wplugs_hash[zwplug_bucket(disk, zno)], node)
			{
				// A plug with a count of 0 is about to be unlinked and cannot be taken, so the new
				// one may go in beside it.
				if (other->zone_no == zno && refcount_read(&other->ref))
					raced = true;
			}
			if (!raced) {
				hlist_add_head_rcu(&zwplug->node, &disk->zone_wplugs_hash[zwplug_bucket(disk, zno)]);
				atomic_inc(&disk->nr_zone_wplugs);
				return zwplug;
			}
		}
		/* Another submitter inserted one meanwhile: use that. */
		spin_unlock_irqrestore(&zwplug->lock, *flags);
		mempool_free(zwplug, disk->zone_wplugs_pool);
	}
}

// Decides for a bio about to be submitted: true if it was queued or ended here and the caller must
// leave it alone, false if the caller submits it.
bool blk_zone_plug_bio(struct bio *bio, unsigned int nr_segs)
{
	struct block_device *bdev = bio->bi_bdev;
	struct gendisk *disk = bdev->bd_disk;

	if (WARN_ON_ONCE(!disk->zone_wplugs_hash))
		return false;
	/* A bio the plug already holds, now submitted by its work. */
	if (bio_flagged(bio, BIO_ZONE_WRITE_PLUGGING))
		return false;
	switch (bio_op(bio)) {
	case REQ_OP_ZONE_APPEND:
		// With native append the device orders the data itself, so the bio passes and just the
		// plug is retired.
		if (!zone_emulates_append(disk)) {
			blk_zone_wplug_handle_native_zone_append(bio);
			return false;
		}
		return blk_zone_wplug_handle_write(bio, nr_segs);
	case REQ_OP_WRITE:
	case REQ_OP_WRITE_ZEROES:
		return blk_zone_wplug_handle_write(bio, nr_segs);
	case REQ_OP_ZONE_RESET:
	case REQ_OP_ZONE_FINISH:
		// Conventional zones have no write pointer to reset or finish.
		if (disk_zone_is_conv(disk, bio->bi_iter.bi_sector)) {
			bio_io_error(bio);
			return true;
		}
		[[fallthrough]];
	case REQ_OP_ZONE_RESET_ALL:
		/* The plugs change when these complete; waiting is allowed. */
		if (WARN_ON_ONCE(bio->bi_opf & REQ_NOWAIT))
			bio->bi_opf &= ~REQ_NOWAIT;
		return false;
	default:
		return false;
	}
}

// Accounts for a bio merged into a request: it never went through blk_zone_wplug_prepare_bio, so
// the write pointer moves here.
void blk_zone_write_plug_bio_merged(struct bio *bio)
{
	// A bio already in the plug's care has its reference, and its sectors are counted by the
	// prepare step or by the merge loop in blk_zone_write_plug_init_request.
	if (bio_flagged(bio, BIO_ZONE_WRITE_PLUGGING))
		return;
	bio_set_flag(bio, BIO_ZONE_WRITE_PLUGGING);
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(bio->bi_bdev->bd_disk, bio->bi_iter.bi_sector);

	if (WARN_ON_ONCE(!zwplug))
		return;
	/* The bio keeps the lookup's reference. */
	Guard<spinlock_t, IrqSave> g(&zwplug->lock);
	zwplug->wp_offset += bio_sectors(bio);
}

// Ties a new request to its zone's plug, then pulls in queued bios that follow on without a gap,
// so that a run of small writes goes out as one request.
void blk_zone_write_plug_init_request(struct request *req)
{
	struct request_queue *q = req->q;
	struct gendisk *disk = q->disk;
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(disk, blk_rq_pos(req));

	if (WARN_ON_ONCE(!zwplug))
		return;
	/* The request keeps the lookup's reference. */
	req->rq_flags |= RQF_ZONE_WRITE_PLUGGING;
	if (blk_queue_nomerges(q))
		return;
	// A request of 8 sectors at 784 ends at 792, so a queued bio at 792 fits; after the merge the
	// next one must start where that bio ends.
	sector_t req_back_sector = blk_rq_pos(req) + blk_rq_sectors(req);
	Guard<spinlock_t, IrqSave> g(&zwplug->lock);

	while (!disk_zone_wplug_is_full(disk, zwplug)) {
		struct bio *bio = zwplug->bio_list.head;

		if (!bio || bio->bi_iter.bi_sector != req_back_sector || !blk_rq_merge_ok(req, bio))
			break;
		WARN_ON_ONCE(bio_op(bio) != REQ_OP_WRITE_ZEROES && !bio->__bi_nr_segments);
		// Popping also clears the bio's link, which the request's own chain uses after the merge.
		bio_list_pop(&zwplug->bio_list);
		if (bio_attempt_back_merge(req, bio, bio->__bi_nr_segments) != BIO_MERGE_OK) {
			/* Back at the head, in its order. */
			bio->bi_next = zwplug->bio_list.head;
			zwplug->bio_list.head = bio;
			if (!zwplug->bio_list.tail)
				zwplug->bio_list.tail = bio;
			break;
		}
		/* The request carries it now. */
		blk_queue_exit(q);
		// Merged bios skip blk_zone_wplug_prepare_bio, so their sectors are added to the write
		// pointer here.
		zwplug->wp_offset += bio_sectors(bio);
		req_back_sector += bio_sectors(bio);
	}
}

// Completion hook of a plugged bio. The lookup takes a second reference, so the plug outlives the
// drop of the bio's own.
void blk_zone_write_plug_bio_endio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(disk, bio->bi_iter.bi_sector);

	if (WARN_ON_ONCE(!zwplug))
		return;
	bio_clear_flag(bio, BIO_ZONE_WRITE_PLUGGING);
	/* The submitter asked for a zone append and sees one complete. */
	if (bio_flagged(bio, BIO_EMULATES_ZONE_APPEND)) {
		bio->bi_opf = (bio->bi_opf & ~REQ_OP_MASK) | REQ_OP_ZONE_APPEND;
		bio_clear_flag(bio, BIO_EMULATES_ZONE_APPEND);
	}
	if (bio->bi_status != BLK_STS_OK) {
		// Queued bios were placed behind the failed write and cannot succeed, so they fail too;
		// the flag then blocks new writes until the real write pointer is known.
		Guard<spinlock_t, IrqSave> g(&zwplug->lock);
		disk_zone_wplug_abort(zwplug);
		zwplug->flags |= ZWPLUG_NEED_WP_UPDATE;
	}
	/* The bio's reference. */
	disk_put_zone_wplug(zwplug);
	/* A request-based device unplugs when the request completes. */
	if (disk->fops->submit_bio)
		disk_zone_wplug_unplug_bio(disk, zwplug);
	disk_put_zone_wplug(zwplug);
}

// Counterpart for request-based devices. The next queued bio is released here and not per bio,
// since one request may carry several.
void blk_zone_write_plug_finish_request(struct request *req)
{
	struct gendisk *disk = req->q->disk;
	struct blk_zone_wplug *zwplug = disk_get_zone_wplug(disk, blk_rq_pos(req));

	if (WARN_ON_ONCE(!zwplug))
		return;
	req->rq_flags &= ~RQF_ZONE_WRITE_PLUGGING;
	/* The request's reference. */
	disk_put_zone_wplug(zwplug);
	disk_zone_wplug_unplug_bio(disk, zwplug);
	disk_put_zone_wplug(zwplug);
}

// Applies a zone operation to the plugs only after it succeeded; after a failure they keep what
// they tracked.
void blk_zone_mgmt_bio_endio(struct bio *bio)
{
	struct gendisk *disk = bio->bi_bdev->bd_disk;

	if (bio->bi_status != BLK_STS_OK || !disk->zone_wplugs_hash)
		return;
	switch (bio_op(bio)) {
	case REQ_OP_ZONE_RESET:
		zone_mgmt_set_wp(disk, bio->bi_iter.bi_sector, 0);
		break;
	case REQ_OP_ZONE_FINISH:
		// The zone size is at least its capacity, so the plug counts as full.
		zone_mgmt_set_wp(disk, bio->bi_iter.bi_sector, zone_sectors(disk));
		break;
	case REQ_OP_ZONE_RESET_ALL:
		disk_zone_wplugs_reset_all(disk);
		break;
	default:
		break;
	}
}

// Prints one line per plug: zone, flags, references, write pointer offset and queued bios. On a
// device with its own submit_bio, "5 0x1 4 16 2" is zone 5 with a write in flight and two waiting;
// the table and the three bios make up the 4.
int queue_zone_wplugs_show(void *data, struct seq_file *m)
{
	struct request_queue *q = static_cast<struct request_queue *>(data);
	struct gendisk *disk = q->disk;
	struct blk_zone_wplug *zwplug;

	if (!disk || !disk->zone_wplugs_hash)
		return 0;
	rcu_read_lock();
	for (unsigned int i = 0; i < (1u << disk->zone_wplugs_hash_bits); i++) {
		hlist_for_each_entry_rcu(zwplug, &disk->zone_wplugs_hash[i], node)
		{
			unsigned int flags, ref, wp, queued = 0;
			{
				// Taken so that the values belong together and the list does not change while it
				// is counted.
				Guard<spinlock_t, IrqSave> lk(&zwplug->lock);
				flags = zwplug->flags;
				ref = refcount_read(&zwplug->ref);
				wp = zwplug->wp_offset;
				for (struct bio *b = zwplug->bio_list.head; b; b = b->bi_next)
					queued++;
			}
			seq_printf(m, "%u 0x%x %u %u %u\n", zwplug->zone_no, flags, ref, wp, queued);
		}
	}
	rcu_read_unlock();
	return 0;
}

void disk_init_zone_resources(struct gendisk *disk) { spin_lock_init(&disk->zone_wplugs_lock); }

// The callers in this file freeze the queue first. The order matters: the workqueue goes first
// since its work uses the plugs, then the table, and the pool last, once the plugs are back in it.
void disk_free_zone_resources(struct gendisk *disk)
{
	if (!disk->zone_wplugs_pool)
		return;
	if (disk->zone_wplugs_wq) {
		destroy_workqueue(disk->zone_wplugs_wq);
		disk->zone_wplugs_wq = nullptr;
	}
	if (disk->zone_wplugs_hash) {
		for (unsigned int i = 0; i < (1u << disk->zone_wplugs_hash_bits); i++) {
			struct hlist_head *head = &disk->zone_wplugs_hash[i];

			while (!hlist_empty(head)) {
				struct blk_zone_wplug *zwplug = hlist_entry(head->first, struct blk_zone_wplug, node);

				// A reference of its own, so that marking the plug dead cannot free it while its
				// lock is held.
				refcount_inc(&zwplug->ref);
				{
					Guard<spinlock_t, IrqSave> g(&zwplug->lock);
					disk_mark_zone_wplug_dead(zwplug);
				}
				disk_put_zone_wplug(zwplug);
			}
		}
		WARN_ON_ONCE(atomic_read(&disk->nr_zone_wplugs));
		kfree(disk->zone_wplugs_hash);
		disk->zone_wplugs_hash = nullptr;
		disk->zone_wplugs_hash_bits = 0;
	}
	/* The plugs go back to the pool after their grace periods. */
	rcu_barrier();
	mempool_destroy(disk->zone_wplugs_pool);
	disk->zone_wplugs_pool = nullptr;
	disk_set_conv_zones_bitmap(disk, nullptr);
	disk->nr_zones = 0;
	disk->zone_capacity = 0;
	disk->last_zone_capacity = 0;
}

// Returns the number of zones reported or a negative error. cb may be null when only the refresh
// of the plugs is wanted.
int blkdev_report_zones(struct block_device *bdev, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			void *data)
{
	struct gendisk *disk = bdev->bd_disk;
	sector_t capacity = get_capacity(disk);
	struct disk_report_zones_cb_args args = {disk, cb, data};

	if (!bdev_is_zoned(bdev))
		return -EOPNOTSUPP;
	if (WARN_ON_ONCE(!disk->fops->report_zones))
		return -EOPNOTSUPP;
	// Asking for no zones or starting past the end is an empty report, not an error.
	if (!nr_zones || sector >= capacity)
		return 0;
	return disk->fops->report_zones(disk, sector, nr_zones, disk_report_zones_cb, &args);
}

// Runs one zone operation over whole zones and waits for it; the range must start on a zone
// boundary and end on one or at the disk's end.
int blkdev_zone_mgmt(struct block_device *bdev, enum req_op op, sector_t sector, sector_t nr_sectors)
{
	sector_t zone_sects = bdev_zone_sectors(bdev);
	sector_t capacity = bdev_nr_sectors(bdev);
	sector_t end_sector = sector + nr_sectors;

	if (!bdev_is_zoned(bdev))
		return -EOPNOTSUPP;
	if (bdev_read_only(bdev))
		return -EPERM;
	if (!op_is_zone_mgmt(op))
		return -EOPNOTSUPP;
	// The first test also catches an empty range and one that wraps around.
	if (end_sector <= sector || end_sector > capacity)
		return -EINVAL;
	if (sector & (zone_sects - 1))
		return -EINVAL;
	/* A smaller last zone ends the range at the capacity. */
	if ((nr_sectors & (zone_sects - 1)) && end_sector != capacity)
		return -EINVAL;
	// Resetting the whole disk takes a single operation instead of one bio per zone.
	if (op == REQ_OP_ZONE_RESET && sector == 0 && end_sector == capacity)
		return blkdev_zone_reset_all(bdev);
	struct bio *bio = nullptr;

	for (; sector < end_sector; sector += zone_sects) {
		// blk_next_bio chains the previous bio to the new one and submits it, so waiting for the
		// last bio below waits for them all.
		bio = blk_next_bio(bio, bdev, 0, op | REQ_SYNC, GFP_KERNEL);
		bio->bi_iter.bi_sector = sector;
		cond_resched();
	}
	int ret = submit_bio_wait(bio);

	bio_put(bio);
	return ret;
}

// The program's buffer is a header followed directly by the zone array, which is filled while the
// report runs.
int blkdev_report_zones_ioctl(struct block_device *bdev, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct blk_zone_report rep;

	if (!argp)
		return -EINVAL;
	if (!bdev_is_zoned(bdev))
		return -ENOTTY;
	if (copy_from_user(&rep, argp, sizeof(rep)))
		return -EFAULT;
	if (!rep.nr_zones)
		return -EINVAL;
	int ret = blkdev_report_zones(bdev, rep.sector, rep.nr_zones, blkdev_copy_zone_to_user,
				      static_cast<u8 __user *>(argp) + sizeof(rep));

	if (ret < 0)
		return ret;
	// The header goes back last, with the number of zones actually reported in place of the number
	// asked for.
	rep.nr_zones = (u32)ret;
	rep.flags = BLK_ZONE_REP_CAPACITY;
	if (copy_to_user(argp, &rep, sizeof(rep)))
		return -EFAULT;
	return 0;
}

int blkdev_zone_mgmt_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct blk_zone_range zrange;
	enum req_op op;

	if (!argp)
		return -EINVAL;
	if (!bdev_is_zoned(bdev))
		return -ENOTTY;
	// All four operations change the device, so a read-only open is refused.
	if (!(mode & BLK_OPEN_WRITE))
		return -EBADF;
	if (copy_from_user(&zrange, argp, sizeof(zrange)))
		return -EFAULT;
	switch (cmd) {
	case BLKCMD_RESET_ZONE:
		op = REQ_OP_ZONE_RESET;
		break;
	case BLKCMD_OPEN_ZONE:
		op = REQ_OP_ZONE_OPEN;
		break;
	case BLKCMD_CLOSE_ZONE:
		op = REQ_OP_ZONE_CLOSE;
		break;
	case BLKCMD_FINISH_ZONE:
		op = REQ_OP_ZONE_FINISH;
		break;
	default:
		return -ENOTTY;
	}
	if (op != REQ_OP_ZONE_RESET)
		return blkdev_zone_mgmt(bdev, op, zrange.sector, zrange.nr_sectors);
	/* A reset drops the zones' cached pages, serialised with the cache's
	 * users. */
	struct inode *inode = bdev->bd_mapping->host;
	sector_t end = zrange.sector + zrange.nr_sectors;
	int ret;

	// Held across both the truncation and the reset, so that no page of the old data can be cached
	// in between.
	inode_lock(inode);
	down_write(&bdev->bd_mapping->invalidate_lock);
	// The range is checked here as well as in blkdev_zone_mgmt, because the cache is dropped
	// before that runs. The byte range is inclusive: 8 sectors from 0 are bytes 0 to 4095.
	if (zrange.sector >= end || end > bdev_nr_sectors(bdev))
		ret = -EINVAL;
	else
		ret = truncate_bdev_range(bdev, mode, (loff_t)zrange.sector << 9, ((loff_t)end << 9) - 1);
	// If the cached pages could not be dropped, the zones are left alone.
	if (!ret)
		ret = blkdev_zone_mgmt(bdev, op, zrange.sector, zrange.nr_sectors);
	up_write(&bdev->bd_mapping->invalidate_lock);
	inode_unlock(inode);
	return ret;
}

int blk_zone_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
	if (WARN_ON_ONCE(!bdev_is_zoned(bdev)))
		return -EIO;
	// First without the fallback to writing zero pages, because the plug may have to be refreshed
	// before those writes.
	int ret = blkdev_issue_zeroout(bdev, sector, nr_sects, gfp_mask, BLKDEV_ZERO_NOFALLBACK);

	if (ret != -EOPNOTSUPP)
		return ret;
	/* The refused write-zeroes may have moved the write pointer: the
	 * report refreshes the plug from the device. */
	ret = blkdev_report_zones(bdev, zone_start_of(bdev->bd_disk, sector), 1, nullptr, nullptr);
	if (ret < 0)
		return ret;
	if (ret != 1)
		return -EIO;
	// Flags of 0 allow plain writes of zeroes this time.
	return blkdev_issue_zeroout(bdev, sector, nr_sects, gfp_mask, 0);
}

// Reads all zones, checks them and installs the result on the disk, allocating the plugs'
// resources on first use. If the report fails its checks, those resources are freed again. Returns
// 0 or a negative error.
int blk_revalidate_disk_zones(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	sector_t zone_sectors = q->limits.chunk_sectors;
	sector_t capacity = get_capacity(disk);
	struct blk_revalidate_zone_args args = {};
	unsigned int noio_flag;
	int ret = -ENOMEM;

	if (WARN_ON_ONCE(!blk_queue_is_zoned(q)))
		return -EIO;
	if (!capacity)
		return -ENODEV;
	// The zone arithmetic throughout uses masks and shifts, which need a power of two.
	if (!zone_sectors || (zone_sectors & (zone_sectors - 1))) {
		pr_warn("%s: Invalid non power of two zone size (%llu)\n", disk->disk_name,
			(unsigned long long)zone_sectors);
		return -ENODEV;
	}
	unsigned int append = q->limits.max_zone_append_sectors;

	// A device without native append is judged by the smaller of its zone size and transfer limit;
	// the value serves only the zero check below.
	if (!append)
		append = zone_sectors < q->limits.max_hw_sectors ? (unsigned int)zone_sectors : q->limits.max_hw_sectors;
	if (!append) {
		pr_warn("%s: Invalid 0 maximum zone append limit\n", disk->disk_name);
		return -ENODEV;
	}
	args.disk = disk;
	// Rounds up to count a short last zone: 1000 sectors in zones of 256 give 1255 >> 8 = 4, the
	// last with 232.
	args.nr_zones = (unsigned int)((capacity + zone_sectors - 1) >> __builtin_ctzll(zone_sectors));
	// Allocations made during the report must not start I/O, which could end up waiting on this
	// very disk.
	noio_flag = memalloc_noio_save();
	/* Plugs are needed where requests are built, and where zone append
	 * is turned into writes. */
	if ((queue_is_mq(q) || zone_emulates_append(disk)) && !disk->zone_wplugs_pool) {
		unsigned int pool = q->limits.max_open_zones > q->limits.max_active_zones ? q->limits.max_open_zones
											  : q->limits.max_active_zones;

		if (!pool)
			pool = args.nr_zones < ZONE_WPLUGS_DEFAULT_POOL ? args.nr_zones : ZONE_WPLUGS_DEFAULT_POOL;
		ret = disk_alloc_zone_resources(disk, pool);
		if (ret) {
			memalloc_noio_restore(noio_flag);
			return ret;
		}
	}
	// Asks for as many zones as there are; the callback stores its findings in args and not yet on
	// the disk.
	ret = disk->fops->report_zones(disk, 0, UINT_MAX, blk_revalidate_zone_cb, &args);
	if (!ret) {
		pr_warn("%s: No zones reported\n", disk->disk_name);
		ret = -ENODEV;
	}
	memalloc_noio_restore(noio_flag);
	// Each zone may be valid and the report still end early; args.sector shows how far it got.
	if (ret > 0 && args.sector != capacity) {
		pr_warn("%s: Missing zones from sector %llu\n", disk->disk_name, (unsigned long long)args.sector);
		ret = -ENODEV;
	}
	if (ret > 0)
		return disk_update_zone_resources(disk, &args);
	pr_warn("%s: failed to revalidate zones\n", disk->disk_name);
	// Still owned here, as the disk takes the bitmap over only in disk_update_zone_resources.
	bitmap_free(args.conv_zones_bitmap);
	// Frozen so that no write holds a plug while the resources go away.
	blk_mq_freeze_queue(q);
	disk_free_zone_resources(disk);
	blk_mq_unfreeze_queue(q);
	return ret;
}

} // extern "C"

namespace {

// Sits between the driver and the caller's callback, so that any report through
// blkdev_report_zones also repairs the write pointer of plugs that saw a failed write.
int disk_report_zones_cb(struct blk_zone *zone, unsigned int idx, void *data)
{
	struct disk_report_zones_cb_args *args = static_cast<struct disk_report_zones_cb_args *>(data);

	if (args->disk->zone_wplugs_hash)
		disk_zone_wplug_sync_wp_offset(args->disk, zone);
	if (!args->user_cb)
		return 0;
	return args->user_cb(zone, idx, args->user_data);
}

} // namespace
