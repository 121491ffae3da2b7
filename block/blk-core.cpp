/* The front door of the block layer: bios are checked against their
 * device, remapped from partitions and submitted without recursion;
 * queues are entered through their usage counter, which freezing kills;
 * plugs hold a task's requests back until it ends them or sleeps. */
#include <korvu/bio.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/hardirq.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/ktime.h>
#include <korvu/panic.h>
#include <korvu/pm.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/timekeeping.h>
#include <korvu/vmstat.h>

#include <trace/events/block.h>
#include "blk.h"
#include "blk-throttle.h"

// Carries bios from submit_bio to blk-mq or a bio-based driver. submit_bio_noacct checks and
// remaps a bio, and submit_bio_noacct_nocheck then either parks it on current->bio_list, if this
// task is already submitting, or starts a loop that drains that list through __submit_bio. A
// bio-based driver is called with a usage reference on the queue, which cannot be had while the
// queue is frozen. The plug in current->plug collects requests, callbacks and one clock reading
// until it is flushed. Queue allocation and release, I/O statistics, polling and boot setup
// complete the code.
struct workqueue_struct *kblockd_workqueue;
static struct kmem_cache *blk_requestq_cachep;
// A queue's id is also its key in the cgroups' radix trees, so two live queues must not share one.
static DEFINE_IDA(blk_queue_ida);

namespace {

struct blk_error {
	int err;
	const char *name;
};

// The index is the blk_status_t value, so the order is fixed: status 10 gives -EIO. The empty
// entry 18 keeps -EINVAL at 19.
constexpr blk_error blk_errors[] = {
	{0, ""},
	{-EOPNOTSUPP, "operation not supported"},
	{-ETIMEDOUT, "timeout"},
	{-ENOSPC, "critical space allocation"},
	{-ENOLINK, "recoverable transport"},
	{-EREMOTEIO, "critical target"},
	{-EBADE, "reservation conflict"},
	{-ENODATA, "critical medium"},
	{-EILSEQ, "protection"},
	{-ENOMEM, "kernel resource"},
	{-EIO, "I/O"},
	{-EREMCHG, "dm internal retry"},
	{-EAGAIN, "nonblocking retry"},
	{-EBUSY, "device resource"},
	{-ETOOMANYREFS, "open zones exceeded"},
	{-EOVERFLOW, "active zones exceeded"},
	{-ENODEV, "device offline"},
	{-ETIME, "duration limit exceeded"},
	{0, nullptr},
	{-EINVAL, "invalid"},
};

const char *const blk_op_name[REQ_OP_LAST] = {
	[REQ_OP_READ] = "READ",
	[REQ_OP_WRITE] = "WRITE",
	[REQ_OP_FLUSH] = "FLUSH",
	[REQ_OP_DISCARD] = "DISCARD",
	[4] = nullptr,
	[REQ_OP_SECURE_ERASE] = "SECURE_ERASE",
	[6] = nullptr,
	[REQ_OP_ZONE_APPEND] = "ZONE_APPEND",
	[8] = nullptr,
	[REQ_OP_WRITE_ZEROES] = "WRITE_ZEROES",
	[10] = nullptr,
	[REQ_OP_ZONE_OPEN] = "ZONE_OPEN",
	[12] = nullptr,
	[REQ_OP_ZONE_CLOSE] = "ZONE_CLOSE",
	[14] = nullptr,
	[REQ_OP_ZONE_FINISH] = "ZONE_FINISH",
	[16] = nullptr,
	[REQ_OP_ZONE_RESET] = "ZONE_RESET",
	[18] = nullptr,
	[REQ_OP_ZONE_RESET_ALL] = "ZONE_RESET_ALL",
	[20] = nullptr, [21] = nullptr, [22] = nullptr, [23] = nullptr, [24] = nullptr, [25] = nullptr,
	[26] = nullptr, [27] = nullptr, [28] = nullptr, [29] = nullptr, [30] = nullptr, [31] = nullptr,
	[32] = nullptr, [33] = nullptr,
	[REQ_OP_DRV_IN] = "DRV_IN",
	[REQ_OP_DRV_OUT] = "DRV_OUT",
};

/* Fails a bio with status and ends it. */
void bio_fail(struct bio *bio, blk_status_t status)
{
	// The status goes in first, because bio_endio hands the bio back to its owner, who may free
	// it. Callers must not touch the bio afterwards.
	bio->bi_status = status;
	bio_endio(bio);
}

// Lets through at most 10 messages in 5 seconds.
DEFINE_RATELIMIT_STATE(bio_check_eod_rs, 5 * HZ, 10);

bool bio_check_eod(struct bio *bio)
{
	sector_t maxsector = bio->bi_bdev->bd_nr_sectors;
	unsigned int nr_sectors = bio_sectors(bio);
	// Testing the size first keeps the subtraction from wrapping. With 1000 sectors and a bio of
	// 8, sector 992 passes and 993 fails. Bios without data pass at any position.
	if (nr_sectors && (nr_sectors > maxsector || bio->bi_iter.bi_sector > maxsector - nr_sectors)) {
		if (__ratelimit(&bio_check_eod_rs))
			pr_info("%s: attempt to access beyond end of device\n"
				"%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
				current->comm, bio->bi_bdev, bio->bi_opf, (unsigned long long)bio->bi_iter.bi_sector,
				nr_sectors, (unsigned long long)maxsector);
		return false;
	}
	return true;
}

void blk_partition_remap(struct bio *bio)
{
	struct block_device *p = bio->bi_bdev;
	if (bio_sectors(bio)) {
		// With a partition starting at 2048, sector 8 becomes 2056; the trace call subtracts the
		// start again to report the old position.
		bio->bi_iter.bi_sector += p->bd_start_sect;
		trace_block_bio_remap(bio, p->bd_dev, bio->bi_iter.bi_sector - p->bd_start_sect);
	}
	// Keeps a bio that is submitted again from being shifted twice.
	bio_set_flag(bio, BIO_REMAPPED);
}

/* The issue stamp: size in sectors (12 bits) above the time (51 bits). */
void bio_set_issue_stamp(struct bio *bio)
{
	// The time wraps after 2^51 ns, about 26 days, and the size is kept modulo 4096 sectors. For 8
	// sectors the size part is 8 << 51, and bit 63 keeps its former value.
	u64 now = blk_time_get_ns() & ((1ULL << 51) - 1);
	u64 size = (u64)(bio_sectors(bio) & 0xfff) << 51;
	bio->bi_issue = (bio->bi_issue & (1ULL << 63)) | size | now;
}

void submit_bio_mq_loop(struct bio *bio)
{
	struct bio_list bio_list[2] = {};
	// While this is set, submissions made from within __submit_bio are appended to the list, and
	// the loop runs them here instead of deepening the stack.
	current->bio_list = bio_list;
	do {
		__submit_bio(bio);
	} while ((bio = bio_list_pop(&bio_list[0])));
	current->bio_list = nullptr;
}

/* Stacked bio-based drivers: bios for lower devices run first, then
 * further bios of this level, then the pending ones. */
void submit_bio_ordered_loop(struct bio *bio)
{
	struct bio_list bio_list_on_stack[2];
	bio_list_init(&bio_list_on_stack[0]);
	current->bio_list = bio_list_on_stack;
	do {
		// Read before the submission, since the bio may be completed and freed by the time
		// __submit_bio returns.
		struct request_queue *q = bdev_get_queue(bio->bi_bdev);
		struct bio_list lower, same;
		// Slot 1 sets the pending bios aside while slot 0 collects new ones. If P is pending and
		// the driver submits S for its own queue and then L for a lower one, the merged order is
		// L, S, P.
		bio_list_on_stack[1] = bio_list_on_stack[0];
		bio_list_init(&bio_list_on_stack[0]);
		__submit_bio(bio);
		bio_list_init(&lower);
		bio_list_init(&same);
		while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr) {
			if (q == bdev_get_queue(bio->bi_bdev))
				bio_list_add(&same, bio);
			else
				bio_list_add(&lower, bio);
		}
		bio_list_merge(&bio_list_on_stack[0], &lower);
		bio_list_merge(&bio_list_on_stack[0], &same);
		bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
	} while ((bio = bio_list_pop(&bio_list_on_stack[0])));
	// The list lives in this stack frame, so the pointer must not outlast the function.
	current->bio_list = nullptr;
}

// The id can be reused at once, but the memory waits for a grace period, as RCU readers may still
// be looking at the queue.
void blk_free_queue(struct request_queue *q)
{
	blk_free_queue_stats(q->stats);
	if (queue_is_mq(q))
		blk_mq_release(q);
	ida_free(&blk_queue_ida, q->id);
	call_rcu(&q->rcu_head, blk_free_queue_rcu);
}

} // namespace

extern "C" {

u64 blk_time_get_ns(void)
{
	struct blk_plug *plug = current->plug;
	// Interrupt code must not use the plug, which belongs to the task it interrupted.
	if (!plug || !in_task())
		return ktime_get_ns();
	/* All bios and requests of one plug share one clock reading. */
	if (!plug->cur_ktime) {
		plug->cur_ktime = ktime_get_ns();
		current->flags |= PF_BLOCK_TS;
	}
	return plug->cur_ktime;
}

int blk_status_to_errno(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= ARRAY_SIZE(blk_errors)))
		return -EIO;
	return blk_errors[status].err;
}

const char *blk_status_to_str(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= ARRAY_SIZE(blk_errors)))
		return "<null>";
	return blk_errors[status].name;
}

blk_status_t errno_to_blk_status(int errno_val)
{
	// The first match wins, so 0 gives status 0 and -EINVAL gives 19. An errno that is not in the
	// table, such as -EPERM, becomes BLK_STS_IOERR.
	for (unsigned int i = 0; i < ARRAY_SIZE(blk_errors); i++)
		if (blk_errors[i].err == errno_val && (i != 18))
			return (blk_status_t)i;
	return BLK_STS_IOERR;
}

const char *blk_op_str(enum req_op op)
{
	// The cast makes a negative value huge, so one comparison covers both ends of the table.
	if ((unsigned int)op < REQ_OP_LAST && blk_op_name[op])
		return blk_op_name[op];
	return "UNKNOWN";
}

void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }

void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }

void blk_set_pm_only(struct request_queue *q) { atomic_inc(&q->pm_only); }

void blk_clear_pm_only(struct request_queue *q)
{
	int pm_only = atomic_dec_return(&q->pm_only);
	WARN_ON_ONCE(pm_only < 0);
	// Sleepers in the two enter functions test pm_only, so its fall to zero has to wake them.
	if (pm_only == 0)
		wake_up_all(&q->mq_freeze_wq);
}

void blk_queue_usage_counter_release(struct percpu_ref *ref)
{
	struct request_queue *q = container_of(ref, struct request_queue, q_usage_counter);
	wake_up_all(&q->mq_freeze_wq);
}

// Takes a usage reference, to be returned with blk_queue_exit. Waking up proves nothing by itself,
// as another freeze may have begun, so the loop goes back and tries the counter again.
int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags)
{
	const bool pm = flags & BLK_MQ_REQ_PM;
	for (;;) {
		if (percpu_ref_tryget_live(&q->q_usage_counter)) {
			if (!atomic_read(&q->pm_only) || (pm && q->rpm_status != RPM_SUSPENDED))
				return 0;
			// A caller refused because of pm_only gives its reference back before it sleeps;
			// otherwise it would hold up a freeze.
			percpu_ref_put(&q->q_usage_counter);
		}
		if (flags & BLK_MQ_REQ_NOWAIT)
			return -EAGAIN;
		/* Runtime power management has no device here to resume. */
		wait_event(q->mq_freeze_wq,
			   (!READ_ONCE(q->mq_freeze_depth) &&
			    (!q->dev || !atomic_read(&q->pm_only) || (pm && q->rpm_status != RPM_SUSPENDED))) ||
				   blk_queue_dying(q));
		if (blk_queue_dying(q))
			return -ENODEV;
	}
}

// The bio counterpart of blk_queue_enter. When it returns an error it has already ended the bio,
// so the caller must leave it alone. It gives up when the disk is dead, whereas blk_queue_enter
// looks for a dying queue.
int __bio_queue_enter(struct request_queue *q, struct bio *bio)
{
	for (;;) {
		struct gendisk *disk = bio->bi_bdev->bd_disk;
		if (blk_queue_enter_live(q))
			return 0;
		if (bio->bi_opf & REQ_NOWAIT) {
			if (!test_bit(GD_DEAD, &disk->state)) {
				bio_set_flag(bio, BIO_QUIET);
				bio_fail(bio, BLK_STS_AGAIN);
				return -EAGAIN;
			}
		} else {
			wait_event(q->mq_freeze_wq,
				   (!READ_ONCE(q->mq_freeze_depth) && (!q->dev || !atomic_read(&q->pm_only))) ||
					   test_bit(GD_DEAD, &disk->state));
		}
		if (test_bit(GD_DEAD, &disk->state)) {
			bio_fail(bio, BLK_STS_IOERR);
			return -ENODEV;
		}
	}
}

void blk_queue_exit(struct request_queue *q) { percpu_ref_put(&q->q_usage_counter); }

// The wake-ups come after the freeze has started, so that sleepers look at the queue's or disk's
// state again and can give up.
bool blk_queue_start_drain(struct request_queue *q)
{
	bool freeze = __blk_freeze_queue_start(q, current);
	if (queue_is_mq(q))
		blk_mq_wake_waiters(q);
	wake_up_all(&q->mq_freeze_wq);
	return freeze;
}

void blk_sync_queue(struct request_queue *q)
{
	// The timer goes first because its handler queues the work; in the other order a late expiry
	// could queue it again after the cancel.
	timer_delete_sync(&q->timeout);
	cancel_work_sync(&q->timeout_work);
}

void blk_rq_timed_out_timer(struct timer_list *t)
{
	struct request_queue *q = container_of(t, struct request_queue, timeout);
	kblockd_schedule_work(&q->timeout_work);
}

// The default handler does nothing, so a timer expiry has no effect unless timeout_work is set up
// with another function.
void blk_timeout_work(struct work_struct *work) {}

bool kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

struct request_queue *blk_alloc_queue(struct queue_limits *lim, int node_id)
{
	// Zeroed memory gives the fields not set below their starting values. Failure is returned as
	// an error pointer, not as null.
	struct request_queue *q =
		static_cast<struct request_queue *>(kmem_cache_alloc_node(blk_requestq_cachep, GFP_KERNEL | __GFP_ZERO, node_id));
	if (!q)
		return static_cast<struct request_queue *>(ERR_PTR(-ENOMEM));
	int error;
	q->last_merge = nullptr;
	q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
	if (q->id < 0) {
		error = q->id;
		goto fail_q;
	}
	q->stats = blk_alloc_queue_stats();
	if (!q->stats) {
		error = -ENOMEM;
		goto fail_id;
	}
	error = blk_set_default_limits(lim);
	if (error)
		goto fail_stats;
	q->limits = *lim;
	q->node = node_id;
	atomic_set(&q->nr_active_requests_shared_tags, 0);
	timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
	INIT_WORK(&q->timeout_work, blk_timeout_work);
	INIT_LIST_HEAD(&q->icq_list);
	// This first reference is the creator's; the blk_put_queue that drops the last one frees the
	// queue.
	refcount_set(&q->refs, 1);
	mutex_init(&q->debugfs_mutex);
	mutex_init(&q->sysfs_lock);
	mutex_init(&q->sysfs_dir_lock);
	mutex_init(&q->limits_lock);
	mutex_init(&q->rq_qos_mutex);
	spin_lock_init(&q->queue_lock);
	blkg_init_queue(q);
	init_waitqueue_head(&q->mq_freeze_wq);
	mutex_init(&q->mq_freeze_lock);
	// Starting in atomic mode makes an early kill cheap, as the counter need not be switched over
	// from per-CPU mode first.
	error = percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC,
				GFP_KERNEL);
	if (error)
		goto fail_stats;
	q->nr_requests = BLKDEV_DEFAULT_RQ;
	return q;

// The labels undo the steps in reverse. A failed percpu_ref_init also enters here, since the
// initialisations before it need no undoing.
fail_stats:
	blk_free_queue_stats(q->stats);
fail_id:
	ida_free(&blk_queue_ida, q->id);
fail_q:
	kmem_cache_free(blk_requestq_cachep, q);
	return static_cast<struct request_queue *>(ERR_PTR(error));
}

bool blk_get_queue(struct request_queue *q)
{
	// The caller must already know the queue to be alive, because refcount_inc cannot revive a
	// count that has reached zero.
	if (unlikely(blk_queue_dying(q)))
		return false;
	refcount_inc(&q->refs);
	return true;
}

void blk_put_queue(struct request_queue *q)
{
	if (refcount_dec_and_test(&q->refs))
		blk_free_queue(q);
}

void blk_free_queue_rcu(struct rcu_head *rcu_head)
{
	struct request_queue *q = container_of(rcu_head, struct request_queue, rcu_head);
	percpu_ref_exit(&q->q_usage_counter);
	kmem_cache_free(blk_requestq_cachep, q);
}

void __submit_bio(struct bio *bio)
{
	struct blk_plug plug;
	bool own_plug = false;
	// Without a plug each clock reading would go to the hardware; a plug of our own lets
	// blk_time_get_ns cache one for this submission.
	if (!current->plug) {
		blk_start_plug(&plug);
		own_plug = true;
	}
	if (!(atomic_read(&bio->bi_bdev->__bd_flags) & BD_HAS_SUBMIT_BIO)) {
		blk_mq_submit_bio(bio);
	} else {
		// Taken from the bio in advance, because the driver may complete and free it before
		// blk_queue_exit.
		struct gendisk *disk = bio->bi_bdev->bd_disk;
		struct request_queue *q = disk->queue;
		// If entering fails, the bio has been ended and no reference is held, so blk_queue_exit is
		// skipped too. A bio that blk_zone_plug_bio keeps does not reach the driver here.
		if (blk_queue_enter_live(q) || !__bio_queue_enter(q, bio)) {
			if ((bio->bi_opf & REQ_POLLED) && !(q->limits.features & QUEUE_FEAT_POLL))
				bio_fail(bio, BLK_STS_NOTSUPP);
			else if (!(disk->zone_wplugs_hash && blk_zone_plug_bio(bio, 0)))
				disk->fops->submit_bio(bio);
			blk_queue_exit(q);
		}
	}
	if (own_plug) {
		__blk_flush_plug(&plug, false);
		current->plug = nullptr;
	}
}

void submit_bio_noacct_nocheck(struct bio *bio)
{
	blk_cgroup_bio_start(bio);
	bio_set_issue_stamp(bio);
	// The flag keeps a bio that passes through here again from being traced as queued twice.
	if (!bio_flagged(bio, BIO_TRACE_COMPLETION)) {
		trace_block_bio_queue(bio);
		bio_set_flag(bio, BIO_TRACE_COMPLETION);
	}
	// This task is already inside one of the submit loops, which will pick the bio up once the
	// current driver call returns. Calling down directly would add stack frames for each stacked
	// device.
	if (current->bio_list) {
		bio->bi_next = nullptr;
		bio_list_add(&current->bio_list[0], bio);
		return;
	}
	if (!(atomic_read(&bio->bi_bdev->__bd_flags) & BD_HAS_SUBMIT_BIO))
		submit_bio_mq_loop(bio);
	else
		submit_bio_ordered_loop(bio);
}

void submit_bio_noacct(struct bio *bio)
{
	// Refusals are reported by ending the bio, so the submitter learns of them from its completion
	// and not from this call.
	struct block_device *bdev = bio->bi_bdev;
	struct request_queue *q = bdev_get_queue(bdev);
	blk_status_t status = BLK_STS_IOERR;

	might_sleep();
	if ((bio->bi_opf & REQ_NOWAIT) && !(q->limits.features & QUEUE_FEAT_NOWAIT)) {
		bio_fail(bio, BLK_STS_NOTSUPP);
		return;
	}
	// The range check compares against the partition's own size, so it has to run before the remap
	// adds the partition's start.
	if (!bio_flagged(bio, BIO_REMAPPED)) {
		if (unlikely(!bio_check_eod(bio))) {
			bio_fail(bio, status);
			return;
		}
		if (bdev_is_partition(bdev))
			blk_partition_remap(bio);
	}
	if (op_is_flush(bio->bi_opf)) {
		if (WARN_ON_ONCE(bio_op(bio) != REQ_OP_WRITE && bio_op(bio) != REQ_OP_ZONE_APPEND)) {
			bio_fail(bio, status);
			return;
		}
		if (!blk_queue_has_volatile_cache(q)) {
			// Without a volatile cache completed writes are already durable, so the flags can go.
			// An empty bio was nothing but a flush and succeeds at once.
			bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
			if (!bio_sectors(bio)) {
				bio_fail(bio, BLK_STS_OK);
				return;
			}
		}
	}
	status = BLK_STS_OK;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
		break;
	case REQ_OP_WRITE:
		// The limit is in sectors and the bio's size in bytes, hence the shift. With a limit of 32
		// sectors and 4096-byte blocks, 16384 bytes pass, 20480 are too many and 6144 are not
		// whole blocks. A zero limit refuses atomic writes altogether.
		if ((bio->bi_opf & REQ_ATOMIC) &&
		    (!q->limits.atomic_write_max_sectors ||
		     bio->bi_iter.bi_size > q->limits.atomic_write_max_sectors << 9 ||
		     bio->bi_iter.bi_size % q->limits.logical_block_size))
			status = BLK_STS_INVAL;
		break;
	case REQ_OP_DISCARD:
		if (!q->limits.max_discard_sectors)
			status = BLK_STS_NOTSUPP;
		break;
	case REQ_OP_SECURE_ERASE:
		if (!q->limits.max_secure_erase_sectors)
			status = BLK_STS_NOTSUPP;
		break;
	case REQ_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			status = BLK_STS_NOTSUPP;
		break;
	case REQ_OP_ZONE_APPEND:
	case REQ_OP_ZONE_RESET:
	case REQ_OP_ZONE_OPEN:
	case REQ_OP_ZONE_CLOSE:
	case REQ_OP_ZONE_FINISH:
	case REQ_OP_ZONE_RESET_ALL:
		/* Zone operations exist on zoned queues only. */
		if (!blk_queue_is_zoned(q))
			status = BLK_STS_NOTSUPP;
		break;
	default:
		/* Flush operations exist only as the flush machinery's own
		 * requests, passthrough ones only as requests. */
		status = BLK_STS_NOTSUPP;
		break;
	}
	if (status != BLK_STS_OK) {
		bio_fail(bio, status);
		return;
	}
	/* A throttled bio is the throttler's to issue later. */
	if (blk_should_throtl(bio) && __blk_throtl_bio(bio))
		return;
	submit_bio_noacct_nocheck(bio);
}

// Meant for the first submission of a bio. Passing it on again through submit_bio_noacct keeps its
// sectors from being counted twice.
void submit_bio(struct bio *bio)
{
	/* Until per-task I/O accounting: only the VM events count reads. */
	if (bio_op(bio) == REQ_OP_READ) {
		count_vm_events(PGPGIN, bio_sectors(bio));
	} else if (bio_op(bio) == REQ_OP_WRITE) {
		count_vm_events(PGPGOUT, bio_sectors(bio));
	}
	submit_bio_noacct(bio);
}

void blk_start_plug_nr_ios(struct blk_plug *plug, unsigned short nr_ios)
{
	struct task_struct *tsk = current;
	/* Plugs do not nest: the outermost stays in charge. */
	if (tsk->plug)
		return;
	rq_list_init(&plug->mq_list);
	rq_list_init(&plug->cached_rqs);
	plug->cur_ktime = 0;
	// A hint of how many requests to expect, capped at BLK_MAX_REQUEST_COUNT.
	plug->nr_ios = nr_ios < BLK_MAX_REQUEST_COUNT ? nr_ios : BLK_MAX_REQUEST_COUNT;
	plug->rq_count = 0;
	plug->multiple_queues = false;
	plug->has_elevator = false;
	INIT_LIST_HEAD(&plug->cb_list);
	tsk->plug = plug;
}

void blk_start_plug(struct blk_plug *plug) { blk_start_plug_nr_ios(plug, 1); }

// Finds the callback registered for this function and data, or adds one. Null means no plug or no
// memory, and the caller then has to do its work at once. size lets a caller embed the record in a
// larger structure, whose memory arrives zeroed.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	struct blk_plug *plug = current->plug;
	if (!plug)
		return nullptr;
	struct blk_plug_cb *cb;
	list_for_each_entry(cb, &plug->cb_list, list)
		if (cb->callback == unplug && cb->data == data)
			return cb;
	BUG_ON(size < (int)sizeof(*cb));
	cb = static_cast<struct blk_plug_cb *>(kzalloc(size, GFP_ATOMIC));
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}

void __blk_flush_plug(struct blk_plug *plug, bool from_schedule)
{
	// Callbacks may register further ones, so this repeats until the list stays empty. A record is
	// unlinked before its callback runs, since the callback may free it.
	while (!list_empty(&plug->cb_list)) {
		LIST_HEAD(callbacks);
		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
	if (!rq_list_empty(&plug->mq_list))
		blk_mq_flush_plug_list(plug, from_schedule);
	/* Unused cached requests hold the queue; a freeze must not wait on
	 * a sleeping task. */
	if (unlikely(!rq_list_empty(&plug->cached_rqs)))
		blk_mq_free_plug_rqs(plug);
	// The next user of the plug must read the clock anew; after a sleep the old value would be far
	// behind.
	plug->cur_ktime = 0;
	current->flags &= ~PF_BLOCK_TS;
}

void blk_finish_plug(struct blk_plug *plug)
{
	// A plug that was ignored because an outer one was active is not the current one, so finishing
	// it does nothing.
	if (plug == current->plug) {
		__blk_flush_plug(plug, false);
		current->plug = nullptr;
	}
}

// Adds the time since the last stamp to the busy time, for a partition and then its disk. With a
// stamp of 100, a start at 104 on an idle device only moves the stamp; an end at 110 adds 6.
void update_io_ticks(struct block_device *part, unsigned long now, bool end)
{
	for (;;) {
		unsigned long stamp = READ_ONCE(part->bd_stamp);
		// When several CPUs see the same stamp, one wins the exchange and adds the interval, so it
		// is counted once.
		if (time_after(now, stamp) && __atomic_compare_exchange_n(&part->bd_stamp, &stamp, now, false,
									   __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
			if (end || part_in_flight(part))
				this_cpu_ptr(part->bd_stats)->io_ticks += now - stamp;
		}
		if (!bdev_is_partition(part))
			return;
		part = part->bd_disk->part0;
	}
}

unsigned long bdev_start_io_acct(struct block_device *bdev, enum req_op op, unsigned long start_time)
{
	preempt_disable();
	// Runs before the in-flight count goes up, or the idle time before this I/O would count as
	// busy. Preemption stays off so that the per-CPU pointers stay valid for this CPU.
	update_io_ticks(bdev, start_time, false);
	this_cpu_ptr(bdev->bd_stats)->in_flight[op_is_write(op)]++;
	preempt_enable();
	return start_time;
}

unsigned long bio_start_io_acct(struct bio *bio)
{
	return bdev_start_io_acct(bio->bi_bdev, bio_op(bio), jiffies);
}

void bdev_end_io_acct(struct block_device *bdev, enum req_op op, unsigned int sectors, unsigned long start_time)
{
	const int sgrp = op_stat_group(op);
	unsigned long now = READ_ONCE(jiffies);
	unsigned long duration = now - start_time;
	preempt_disable();
	update_io_ticks(bdev, now, true);
	for (struct block_device *b = bdev;; b = b->bd_disk->part0) {
		struct disk_stats *st = this_cpu_ptr(b->bd_stats);
		st->ios[sgrp]++;
		st->sectors[sgrp] += sectors;
		// The duration has the resolution of a jiffy: 3 jiffies at 1000 per second are 3000
		// microseconds, stored as 3000000 ns.
		st->nsecs[sgrp] += (u64)jiffies_to_usecs(duration) * 1000;
		if (!bdev_is_partition(b))
			break;
	}
	// The end may run on another CPU than the start, so a single CPU's value can go below zero;
	// only the sum over the CPUs has a meaning.
	this_cpu_ptr(bdev->bd_stats)->in_flight[op_is_write(op)]--;
	preempt_enable();
}

void bio_end_io_acct_remapped(struct bio *bio, unsigned long start_time, struct block_device *orig_bdev)
{
	bdev_end_io_acct(orig_bdev, bio_op(bio), bio_sectors(bio), start_time);
}

int bio_poll(struct bio *bio, struct io_comp_batch *iob, unsigned int flags)
{
	blk_qc_t cookie = READ_ONCE(bio->bi_cookie);
	struct block_device *bdev = READ_ONCE(bio->bi_bdev);
	if (!bdev || cookie == (blk_qc_t)-1)
		return 0;
	struct request_queue *q = bdev_get_queue(bdev);
	// The bio's request may still be held in this task's own plug, where polling would wait for it
	// in vain.
	blk_flush_plug(current->plug, false);
	// Unlike tryget_live this also succeeds on a queue being frozen. The freeze waits for the I/O
	// in flight, which may need polling to complete.
	if (!percpu_ref_tryget(&q->q_usage_counter))
		return 0;
	int ret = 0;
	if (queue_is_mq(q))
		ret = blk_mq_poll(q, cookie, iob, flags);
	else if ((q->limits.features & QUEUE_FEAT_POLL) && bdev->bd_disk->fops->poll_bio)
		ret = bdev->bd_disk->fops->poll_bio(bio, iob, flags);
	blk_queue_exit(q);
	return ret;
}

int iocb_bio_iopoll(struct kiocb *kiocb, struct io_comp_batch *iob, unsigned int flags)
{
	int ret = 0;
	rcu_read_lock();
	/* The bio stays bio memory under RCU even if it completes now. */
	struct bio *bio = static_cast<struct bio *>(READ_ONCE(kiocb->private_));
	if (bio)
		ret = bio_poll(bio, iob, flags);
	rcu_read_unlock();
	return ret;
}

void blk_io_schedule(void)
{
	// A nonzero slice bounds the sleep, so that a wait for slow I/O is not reported as a hung
	// task. Returning does not mean that the I/O is done, so callers must test their condition
	// again.
	unsigned long slice = blk_hung_task_slice();

	if (slice)
		io_schedule_timeout((long)slice);
	else
		io_schedule();
}

bool blk_lld_busy(struct request_queue *q)
{
	if (queue_is_mq(q) && q->mq_ops->busy)
		return q->mq_ops->busy(q);
	return false;
}

int blk_dev_init(void)
{
	// A second call finds the workqueue and leaves the existing setup alone.
	if (kblockd_workqueue)
		return 0;
	// WQ_MEM_RECLAIM guarantees a rescuer thread, so block work can go on when memory is too short
	// to create workers; freeing memory may depend on that work.
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(struct request_queue), 8, SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"
subsys_initcall(blk_dev_init);
