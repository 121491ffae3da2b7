/* testblk: requests copy to and from a buffer vmalloc gave; completion mode
 * and fault knobs are per device. */
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/highmem.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/vmalloc.h>

#include "testblk.h"

namespace {

/* The driver's part of each request. */
struct testblk_cmd {
	// Filled by testblk_queue_rq before any completion path is taken, so a request finished later
	// from the timer still carries the result of its transfer.
	blk_status_t status;
	// Links the request into tb->pending while it waits, and is an empty list head the rest of the
	// time.
	struct list_head node;
};

// Works because testblk_create passes tb as the queue data of the disk it allocates.
struct testblk *rq_dev(struct request *rq) { return static_cast<struct testblk *>(rq->q->queuedata); }

// Runs before the request is started, so dropped requests are logged too, and one requeued after a
// time-out is logged twice. After 256 entries further requests go unrecorded until
// testblk_reset_stats. The lock is needed because several hardware queues can log at once.
void testblk_log(struct testblk *tb, struct request *rq)
{
	Guard<spinlock_t, IrqSave> g(&tb->lock);
	if (tb->log_len >= TESTBLK_LOG_SIZE)
		return;
	struct testblk_event *ev = &tb->log[tb->log_len++];
	ev->op = req_op(rq);
	ev->flags = rq->cmd_flags & ~REQ_OP_MASK;
	ev->sector = blk_rq_pos(rq);
	ev->bytes = blk_rq_bytes(rq);
	ev->hctx = rq->mq_hctx->queue_num;
}

// With zones of 256 sectors, sector 600 lies in zone 2. The divisor is zero on an ordinary disk,
// so call this for zoned disks only.
unsigned int zone_of(struct testblk *tb, sector_t sector) { return (unsigned int)(sector / tb->cfg.lim.chunk_sectors); }

/* A zone operation, or the write-pointer check and move of a write. */
blk_status_t testblk_zone_op(struct testblk *tb, struct request *rq)
{
	const sector_t zs = tb->cfg.lim.chunk_sectors;
	const unsigned int nr = (unsigned int)(tb->cfg.nr_sectors / zs);
	sector_t pos = blk_rq_pos(rq);
	unsigned int z = zone_of(tb, pos);
	// Held over the whole operation, so that checking a write pointer and moving it are one step
	// and two writes cannot both claim the same position.
	Guard<spinlock_t, IrqSave> g(&tb->lock);

	switch (req_op(rq)) {
	case REQ_OP_ZONE_RESET_ALL:
		for (unsigned int i = 0; i < nr; i++)
			tb->zone_wp[i] = (sector_t)i * zs;
		return BLK_STS_OK;
	case REQ_OP_ZONE_RESET:
		tb->zone_wp[z] = (sector_t)z * zs;
		return BLK_STS_OK;
	case REQ_OP_ZONE_FINISH:
		// A full zone's pointer equals the start of the next one: with zones of 256 sectors,
		// finishing zone 1 sets 512. testblk_report_zones recognises a full zone by that value.
		tb->zone_wp[z] = (sector_t)(z + 1) * zs;
		return BLK_STS_OK;
	case REQ_OP_ZONE_OPEN:
	// No open state is kept; the condition reported later follows from the write pointer alone.
	case REQ_OP_ZONE_CLOSE:
		return BLK_STS_OK;
	case REQ_OP_WRITE:
		// The write has to start at the pointer and stay inside the zone. With zone 0 at 248 of
		// 256, eight sectors at 248 pass and fill it, while sixteen fail and leave the pointer
		// alone.
		if (pos != tb->zone_wp[z] || pos + blk_rq_sectors(rq) > (sector_t)(z + 1) * zs)
			return BLK_STS_IOERR;
		tb->zone_wp[z] += blk_rq_sectors(rq);
		return BLK_STS_OK;
	default:
		return BLK_STS_NOTSUPP;
	}
}

/* Moves the request's data; the status it ends with. */
blk_status_t testblk_transfer(struct testblk *tb, struct request *rq)
{
	enum req_op op = req_op(rq);
	if (op == REQ_OP_FLUSH) {
		atomic_inc(&tb->flushes);
		return BLK_STS_OK;
	}
	// Zone management ends here, while a write goes on to the copy once its position is accepted.
	// A disk without zones has no zone_wp, so its zone operations reach the unsupported answer
	// below.
	if (tb->zone_wp && (op_is_zone_mgmt(op) || op == REQ_OP_WRITE)) {
		blk_status_t st = testblk_zone_op(tb, rq);
		if (st != BLK_STS_OK || op != REQ_OP_WRITE)
			return st;
	}
	if (op != REQ_OP_READ && op != REQ_OP_WRITE && !(op == REQ_OP_DISCARD && tb->cfg.lim.max_hw_discard_sectors))
		return BLK_STS_NOTSUPP;
	sector_t pos = blk_rq_pos(rq);
	if (pos + blk_rq_sectors(rq) > tb->cfg.nr_sectors)
		return BLK_STS_IOERR;
	// Two queues may both read a count of 1, but the decrement lets one of them fail: the first
	// gets 0 and fails, the second gets -1 and carries on. A count below zero reads as switched
	// off.
	if (atomic_read(&tb->fail_count) > 0 &&
	    (tb->fail_sector == (sector_t)-1 ||
	     (tb->fail_sector >= pos && tb->fail_sector < pos + blk_rq_sectors(rq)))) {
		if (atomic_dec_return(&tb->fail_count) >= 0)
			return tb->fail_status;
	}
	/* A disk that discards reads zeroes where it did. */
	if (op == REQ_OP_DISCARD) {
		memset(tb->data + (pos << 9), 0, (size_t)blk_rq_sectors(rq) << 9);
		return BLK_STS_OK;
	}
	u8 *disk = tb->data + (pos << 9);
	// A merged request holds several bios. Together they cover one unbroken range of the disk, so
	// the disk pointer just runs on while the memory side jumps from segment to segment.
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			u8 *buf = static_cast<u8 *>(page_address(bv.bv_page)) + bv.bv_offset;
			if (op == REQ_OP_WRITE)
				memcpy(disk, buf, bv.bv_len);
			else
				memcpy(buf, disk, bv.bv_len);
			disk += bv.bv_len;
		}
	}
	return BLK_STS_OK;
}

// The counts move before blk_mq_end_request, because that call can wake a waiter which reads them
// at once and can free the tag for another request. Nothing may touch rq after it.
void testblk_end(struct request *rq)
{
	struct testblk *tb = rq_dev(rq);
	struct testblk_cmd *cmd = static_cast<struct testblk_cmd *>(blk_mq_rq_to_pdu(rq));
	atomic_dec(&tb->inflight);
	atomic_inc(&tb->completed);
	blk_mq_end_request(rq, cmd->status);
}

// Reached through blk_mq_complete_request; the in-line mode calls testblk_end directly instead.
void testblk_complete(struct request *rq) { testblk_end(rq); }

/* Completes every waiting request, newest first. */
void testblk_drain_pending(struct testblk *tb)
{
	// The waiting requests move to a private list under the lock and complete outside it, since a
	// completion may lead to new requests, and testblk_log and testblk_park take the same lock.
	LIST_HEAD(list);
	{
		Guard<spinlock_t, IrqSave> g(&tb->lock);
		list_splice_init(&tb->pending, &list);
	}
	while (!list_empty(&list)) {
		// Requests are parked at the tail and taken from the tail, so A, B, C complete as C, B, A,
		// in timer mode as well.
		struct testblk_cmd *cmd = list_last_entry(&list, struct testblk_cmd, node);
		// Unlinked first: once completed, the request can be reused and its node parked again.
		list_del_init(&cmd->node);
		blk_mq_complete_request(blk_mq_rq_from_pdu(cmd));
	}
}

void testblk_timer_fn(struct timer_list *t)
{
	struct testblk *tb = container_of(t, struct testblk, timer);
	testblk_drain_pending(tb);
}

void testblk_park(struct testblk *tb, struct request *rq)
{
	struct testblk_cmd *cmd = static_cast<struct testblk_cmd *>(blk_mq_rq_to_pdu(rq));
	Guard<spinlock_t, IrqSave> g(&tb->lock);
	list_add_tail(&cmd->node, &tb->pending);
	// A pending timer is not pushed back, so later requests share its expiry: with a delay of 40
	// ms, one parked at 0 and one at 30 both complete at about 40. Once the callback has begun the
	// timer no longer counts as pending, so a request that misses its splice arms a new one. A
	// delay of 0 is taken as 1 ms.
	if (!timer_pending(&tb->timer))
		mod_timer(&tb->timer, jiffies + msecs_to_jiffies(tb->cfg.delay_ms ? tb->cfg.delay_ms : 1));
}

blk_status_t testblk_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	struct testblk *tb = rq_dev(rq);
	struct testblk_cmd *cmd = static_cast<struct testblk_cmd *>(blk_mq_rq_to_pdu(rq));

	// A refusal comes before the log, the counts and the start, because the engine offers the same
	// request again and would otherwise have it counted twice.
	if (atomic_read(&tb->busy_count) > 0 && atomic_dec_return(&tb->busy_count) >= 0)
		return tb->busy_status;
	testblk_log(tb, rq);
	atomic_inc(&tb->queued);
	int now = atomic_inc_return(&tb->inflight);
	int max = atomic_read(&tb->max_inflight);
	// A failed exchange reloads max with the current value, so the loop ends when this value is
	// stored or a higher one is found: with now 5 and another queue storing 6, max becomes 6 and
	// the loop stops.
	while (now > max && !atomic_try_cmpxchg(&tb->max_inflight, &max, now))
		;
	// Starting the request arms its time-out, so this has to precede the drop below, which relies
	// on that time-out.
	blk_mq_start_request(rq);
	if (atomic_read(&tb->drop_count) > 0 && atomic_dec_return(&tb->drop_count) >= 0) {
		/* Never completed: only the time-out finds it. */
		return BLK_STS_OK;
	}
	// The data moves here in every mode; the mode only decides when the result is reported. A
	// dropped request returned above, so it has moved nothing.
	cmd->status = testblk_transfer(tb, rq);
	switch (tb->cfg.completion) {
	case TESTBLK_COMPLETE_INLINE:
		testblk_end(rq);
		break;
	case TESTBLK_COMPLETE_SOFTIRQ:
		blk_mq_complete_request(rq);
		break;
	case TESTBLK_COMPLETE_TIMER:
		testblk_park(tb, rq);
		break;
	case TESTBLK_COMPLETE_OUT_OF_ORDER:
		testblk_park(tb, rq);
		// The last request of a batch releases the whole batch. When the engine ends a batch
		// without such a request, testblk_commit_rqs does it, and the timer armed by testblk_park
		// remains as a fallback.
		if (bd->last)
			testblk_drain_pending(tb);
		break;
	}
	return BLK_STS_OK;
}

void testblk_commit_rqs(struct blk_mq_hw_ctx *hctx)
{
	struct testblk *tb = static_cast<struct testblk *>(hctx->queue->queuedata);
	if (tb->cfg.completion == TESTBLK_COMPLETE_OUT_OF_ORDER)
		testblk_drain_pending(tb);
}

enum blk_eh_timer_return testblk_timeout(struct request *rq)
{
	struct testblk *tb = rq_dev(rq);
	atomic_inc(&tb->timeouts);
	// A timed-out request does not pass through testblk_end here, so its in-flight count is taken
	// back by hand. A requeued one is counted again when it returns to testblk_queue_rq.
	atomic_dec(&tb->inflight);
	if (tb->timeout_requeues) {
		blk_mq_requeue_request(rq, true);
		return BLK_EH_DONE;
	}
	struct testblk_cmd *cmd = static_cast<struct testblk_cmd *>(blk_mq_rq_to_pdu(rq));
	cmd->status = BLK_STS_TIMEOUT;
	atomic_inc(&tb->completed);
	blk_mq_end_request(rq, BLK_STS_TIMEOUT);
	return BLK_EH_DONE;
}

int testblk_init_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx, unsigned int node)
{
	struct testblk_cmd *cmd = static_cast<struct testblk_cmd *>(blk_mq_rq_to_pdu(rq));
	INIT_LIST_HEAD(&cmd->node);
	return 0;
}

const struct blk_mq_ops testblk_mq_ops = {
	.queue_rq = testblk_queue_rq,
	.commit_rqs = testblk_commit_rqs,
	.timeout = testblk_timeout,
	.complete = testblk_complete,
	.init_request = testblk_init_request,
};

unsigned int testblk_check_events(struct gendisk *disk, unsigned int clearing)
{
	struct testblk *tb = static_cast<struct testblk *>(disk->queue->queuedata);
	atomic_inc(&tb->event_checks);
	// Reading and clearing are one step, so an event raised meanwhile is either returned now or
	// kept for the next check.
	return (unsigned int)atomic_xchg(&tb->media_events, 0);
}

const struct block_device_operations testblk_event_fops = {
	.check_events = testblk_check_events,
};

// Starts at the zone that contains sector and returns how many zones it passed to cb; a start
// beyond the last zone gives 0. A non-zero result of cb stops the walk and is returned unchanged.
int testblk_report_zones(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb,
			 void *data)
{
	struct testblk *tb = static_cast<struct testblk *>(disk->queue->queuedata);
	const sector_t zs = tb->cfg.lim.chunk_sectors;
	const unsigned int nr = (unsigned int)(tb->cfg.nr_sectors / zs);
	unsigned int n = 0;

	for (unsigned int z = zone_of(tb, sector); z < nr && n < nr_zones; z++, n++) {
		struct blk_zone zone = {};
		zone.start = (sector_t)z * zs;
		zone.len = zs;
		zone.capacity = zs;
		zone.type = BLK_ZONE_TYPE_SEQWRITE_REQ;
		{
			// Held just for the read, so cb runs without the lock. The zones reported are
			// therefore not one snapshot if writes go on.
			Guard<spinlock_t, IrqSave> g(&tb->lock);
			zone.wp = tb->zone_wp[z];
		}
		// For zone 1 of 256 sectors, a pointer of 256 means empty, 300 open and 512 full.
		zone.cond = zone.wp == zone.start		 ? BLK_ZONE_COND_EMPTY
			    : zone.wp == zone.start + zone.len ? BLK_ZONE_COND_FULL
								 : BLK_ZONE_COND_IMP_OPEN;
		int ret = cb(&zone, n, data);
		if (ret)
			return ret;
	}
	return (int)n;
}

const struct block_device_operations testblk_zoned_fops = {
	.report_zones = testblk_report_zones,
};

} // namespace

extern "C" {

// The disk comes back allocated but not registered. The caller may use it as it is or pass it to
// device_add_disk, and releases it with testblk_destroy.
struct testblk *testblk_create(const struct testblk_config *cfg)
{
	struct testblk *tb = static_cast<struct testblk *>(kzalloc(sizeof(*tb), GFP_KERNEL));
	if (!tb)
		return static_cast<struct testblk *>(ERR_PTR(-ENOMEM));
	tb->cfg = *cfg;
	spin_lock_init(&tb->lock);
	INIT_LIST_HEAD(&tb->pending);
	timer_setup(&tb->timer, testblk_timer_fn, 0);
	tb->fail_sector = (sector_t)-1;
	tb->fail_status = BLK_STS_IOERR;
	tb->busy_status = BLK_STS_RESOURCE;
	int err = -ENOMEM;
	// A copy, because the cache and FUA features are added to it below; the queue takes its limits
	// from this one.
	struct queue_limits lim = cfg->lim;
	tb->data = static_cast<u8 *>(vzalloc(cfg->nr_sectors << 9));
	if (!tb->data)
		goto out_free;
	if (lim.features & QUEUE_FEAT_ZONED) {
		const unsigned int nr = (unsigned int)(cfg->nr_sectors / lim.chunk_sectors);
		tb->zone_wp = static_cast<sector_t *>(kcalloc(nr, sizeof(sector_t), GFP_KERNEL));
		if (!tb->zone_wp)
			goto out_free_data;
		for (unsigned int i = 0; i < nr; i++)
			tb->zone_wp[i] = (sector_t)i * lim.chunk_sectors;
	}
	tb->set.ops = &testblk_mq_ops;
	tb->set.nr_hw_queues = cfg->nr_hw_queues ? cfg->nr_hw_queues : 1;
	tb->set.nr_maps = 1;
	tb->set.queue_depth = cfg->queue_depth ? cfg->queue_depth : 64;
	tb->set.reserved_tags = cfg->reserved_tags;
	tb->set.numa_node = NUMA_NO_NODE;
	tb->set.cmd_size = sizeof(struct testblk_cmd);
	tb->set.flags = cfg->tag_set_flags;
	tb->set.timeout = cfg->timeout;
	err = blk_mq_alloc_tag_set(&tb->set);
	if (err)
		goto out_free_data;
	if (cfg->write_cache)
		lim.features |= QUEUE_FEAT_WRITE_CACHE;
	if (cfg->fua)
		lim.features |= QUEUE_FEAT_FUA;
	tb->disk = __blk_mq_alloc_disk(&tb->set, &lim, tb, nullptr);
	if (IS_ERR(tb->disk)) {
		err = (int)PTR_ERR(tb->disk);
		goto out_free_set;
	}
	tb->q = tb->disk->queue;
	strscpy(tb->disk->disk_name, "testblk", sizeof(tb->disk->disk_name));
	if (cfg->events) {
		tb->disk->fops = &testblk_event_fops;
		tb->disk->events = (unsigned short)cfg->events;
		tb->disk->event_flags = DISK_EVENT_FLAG_UEVENT;
	}
	if (tb->zone_wp)
		tb->disk->fops = &testblk_zoned_fops;
	set_capacity(tb->disk, cfg->nr_sectors);
	return tb;

// The labels undo the steps in reverse, each falling into the next; kfree accepts the null zone_wp
// of an ordinary disk.
out_free_set:
	blk_mq_free_tag_set(&tb->set);
out_free_data:
	kfree(tb->zone_wp);
	vfree(tb->data);
out_free:
	kfree(tb);
	return static_cast<struct testblk *>(ERR_PTR(err));
}

void testblk_destroy(struct testblk *tb)
{
	// The timer is stopped before the drain so that its callback cannot run on a device being
	// freed. The drain then completes what the timer would have, as deleting the disk waits for
	// its requests.
	timer_delete_sync(&tb->timer);
	testblk_drain_pending(tb);
	// Many tests never register their disk, and one that was not added must not be deleted.
	if (test_bit(GD_ADDED, &tb->disk->state) && disk_live(tb->disk))
		del_gendisk(tb->disk);
	/* Files of the disk closed on this task's behalf (the partition scan's)
	 * are released at its return to user space, which a test never makes:
	 * the disk's last reference would go with the next task work run,
	 * after its tag set is freed. */
	task_work_run();
	// Files put by kernel threads are released by a work item rather than task work, so they need
	// a flush of their own.
	flush_delayed_fput();
	put_disk(tb->disk);
	blk_mq_free_tag_set(&tb->set);
	kfree(tb->zone_wp);
	vfree(tb->data);
	kfree(tb);
}

void testblk_reset_stats(struct testblk *tb)
{
	// The fault knobs and inflight are left alone: inflight has to keep matching the requests
	// still under way.
	Guard<spinlock_t, IrqSave> g(&tb->lock);
	tb->log_len = 0;
	atomic_set(&tb->queued, 0);
	atomic_set(&tb->completed, 0);
	atomic_set(&tb->flushes, 0);
	atomic_set(&tb->timeouts, 0);
	atomic_set(&tb->max_inflight, 0);
}

unsigned int testblk_events(struct testblk *tb, struct testblk_event *out, unsigned int max)
{
	Guard<spinlock_t, IrqSave> g(&tb->lock);
	unsigned int n = tb->log_len < max ? tb->log_len : max;
	memcpy(out, tb->log, n * sizeof(*out));
	return n;
}

} // extern "C"

/* "testblk.disks=512,1024,4096" adds one registered disk per logical
 * block size listed, testblk0 onwards, each of "testblk.sectors="
 * 512-byte sectors (8,192 unless given), completing in line, or with
 * "testblk.complete=timer" a millisecond later from a timer as hardware
 * would. The user tests read and write them through /dev. */
namespace {

char testblk_disks[64];
unsigned long testblk_sectors = 8192;
enum testblk_completion testblk_boot_completion = TESTBLK_COMPLETE_INLINE;

int __init testblk_disks_setup(char *str)
{
	strscpy(testblk_disks, str, sizeof(testblk_disks));
	return 1;
}

int __init testblk_complete_setup(char *str)
{
	if (!strcmp(str, "timer"))
		testblk_boot_completion = TESTBLK_COMPLETE_TIMER;
	else if (!strcmp(str, "inline"))
		testblk_boot_completion = TESTBLK_COMPLETE_INLINE;
	else
		pr_err("testblk: unknown completion '%s'\n", str);
	return 1;
}

int __init testblk_sectors_setup(char *str)
{
	// A malformed or zero value leaves the default in place.
	unsigned long n;
	if (!kstrtoul(str, 0, &n) && n)
		testblk_sectors = n;
	return 1;
}

int __init testblk_boot_disks(void)
{
	char *p = testblk_disks;
	int index = 0;
	// Cuts the list in place by turning each comma into a terminator. An empty item, as in
	// "512,,1024", is reported and skipped, while a trailing comma just ends the loop.
	while (*p) {
		char *comma = strchr(p, ',');
		if (comma)
			*comma = 0;
		unsigned int lbs;
		// The last test rejects sizes that are not powers of two: 1024 & 1023 is 0, but 1536 &
		// 1535 is 1024.
		if (kstrtouint(p, 0, &lbs) || lbs < 512 || lbs > PAGE_SIZE || (lbs & (lbs - 1))) {
			pr_err("testblk: bad logical block size '%s'\n", p);
		} else {
			struct testblk_config cfg = {};
			cfg.nr_sectors = testblk_sectors;
			cfg.completion = testblk_boot_completion;
			cfg.delay_ms = 1;
			cfg.lim.logical_block_size = lbs;
			cfg.lim.physical_block_size = lbs;
			struct testblk *tb = testblk_create(&cfg);
			if (IS_ERR(tb)) {
				pr_err("testblk: cannot create a disk: %ld\n", PTR_ERR(tb));
			} else {
				// The number advances only when a disk was created, so "512,700,1024" yields
				// testblk0 and testblk1.
				snprintf(tb->disk->disk_name, sizeof(tb->disk->disk_name), "testblk%d", index++);
				int err = device_add_disk(nullptr, tb->disk, nullptr);
				if (err)
					pr_err("testblk: cannot add %s: %d\n", tb->disk->disk_name, err);
				else
					pr_info("testblk: %s: %lu sectors of %u bytes\n", tb->disk->disk_name,
						testblk_sectors, lbs);
			}
		}
		if (!comma)
			break;
		p = comma + 1;
	}
	return 0;
}

} // namespace

__setup("testblk.disks=", testblk_disks_setup);
__setup("testblk.sectors=", testblk_sectors_setup);
__setup("testblk.complete=", testblk_complete_setup);
late_initcall(testblk_boot_disks);
