// Scheduler types register once by name or alias, a disk's "scheduler"
// file lists them and switches among them (a failed switch leaves the
// queue without one), I/O passes through the chosen one, and the
// end-sector hash finds back-merge candidates.
#include <korvu/bio.h>
#include <korvu/completion.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/elevator.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "../../drivers/block/testblk.h"
#include "../blk.h"

namespace elevator_ktest {
namespace {

// Scheduler data of one queue, reached through elevator_data. The lock covers both the list, kept
// in arrival order, and the counter.
struct fifo {
	spinlock_t lock;
	struct list_head list;
	// Counts requests, not bios, and never goes down: a bio merged into a held request does not
	// pass through fifo_insert.
	int inserted;
};

// Shared by every queue and never reset, so a test has to compare it with a value read earlier.
atomic_t exits;

struct fifo *fifo_of(struct request_queue *q) { return static_cast<struct fifo *>(q->elevator->elevator_data); }

// Sets q->elevator last, once the lock, list and elevator_data are ready, because fifo_of follows
// that pointer without a check. On failure the queue's pointer is left untouched.
int fifo_init(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *f = static_cast<struct fifo *>(kzalloc(sizeof(struct fifo), GFP_KERNEL));
	if (!f) {
		// The elevator queue is a reference-counted kobject, so it is given up by dropping the
		// reference and not by kfree.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	spin_lock_init(&f->lock);
	INIT_LIST_HEAD(&f->list);
	eq->elevator_data = f;
	q->elevator = eq;
	return 0;
}

// Fails before allocating or attaching anything, so there is nothing to undo here.
int fail_init(struct request_queue *q, struct elevator_type *e) { return -ENOMEM; }

// Frees only the private data; the elevator_queue itself is left to the caller.
void fifo_exit(struct elevator_queue *eq)
{
	atomic_inc(&exits);
	kfree(eq->elevator_data);
}

// Empties the caller's list into the tail of the fifo under the lock. The flags are ignored, so an
// insertion meant for the head also joins at the tail.
void fifo_insert(struct blk_mq_hw_ctx *hctx, struct list_head *list, blk_insert_t flags)
{
	struct fifo *f = fifo_of(hctx->queue);
	Guard<spinlock_t> g(&f->lock);
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);
		list_move_tail(&rq->queuelist, &f->list);
		if (rq_mergeable(rq))
			elv_rqhash_add(hctx->queue, rq);
		f->inserted++;
	}
}

// Takes the oldest request, or returns null when none is held. The request leaves the list, the
// hash and the last-merge cache under one hold of the lock, so a merge through fifo_bio_merge sees
// it in all of them or in none.
struct request *fifo_dispatch(struct blk_mq_hw_ctx *hctx)
{
	struct fifo *f = fifo_of(hctx->queue);
	Guard<spinlock_t> g(&f->lock);
	if (list_empty(&f->list))
		return nullptr;
	struct request *rq = list_first_entry(&f->list, struct request, queuelist);
	list_del_init(&rq->queuelist);
	elv_rqhash_del(hctx->queue, rq);
	// A stale cache entry would let a later bio be merged into a request already handed out for
	// dispatch.
	if (hctx->queue->last_merge == rq)
		hctx->queue->last_merge = nullptr;
	return rq;
}

// Tries the merge under the fifo lock, so the candidate cannot be dispatched meanwhile. If the
// grown request swallows its neighbour, the neighbour comes back in free and is released only
// after the lock is dropped.
bool fifo_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct fifo *f = fifo_of(q);
	struct request *free = nullptr;
	bool merged;
	{
		Guard<spinlock_t> g(&f->lock);
		merged = blk_mq_sched_try_merge(q, bio, nr_segs, &free);
		// Unlinked while the lock is still held; otherwise fifo_dispatch could hand out a request
		// that is about to be freed.
		if (free)
			list_del_init(&free->queuelist);
	}
	if (free)
		blk_mq_free_request(free);
	return merged;
}

/* The next request in arrival order. */
struct request *fifo_next(struct request_queue *q, struct request *rq)
{
	struct fifo *f = fifo_of(q);
	// The last entry's successor is the list head, which is not embedded in a request, so null has
	// to be returned instead.
	return list_is_last(&rq->queuelist, &f->list) ? nullptr : list_next_entry(rq, queuelist);
}

// A peek without the lock, good only as a hint: fifo_dispatch checks again under the lock and may
// still return null.
bool fifo_has_work(struct blk_mq_hw_ctx *hctx) { return !list_empty_careful(&fifo_of(hctx->queue)->list); }
void fifo_finish(struct request *rq) {}

// Only the init hook varies, so types built from this differ in how attaching goes and share all
// the rest.
#define FIFO_OPS(init)                                                                                      \
	{                                                                                                   \
		.init_sched = init, .exit_sched = fifo_exit, .bio_merge = fifo_bio_merge,                 \
		.finish_request = fifo_finish, .insert_requests = fifo_insert,                            \
		.dispatch_request = fifo_dispatch, .has_work = fifo_has_work, .next_request = fifo_next, \
	}

struct elevator_type fifo_type = {.ops = FIFO_OPS(fifo_init), .elevator_name = "ktfifo", .elevator_alias = "ktq"};
struct elevator_type fail_type = {.ops = FIFO_OPS(fail_init), .elevator_name = "ktfail"};

// Gives a 64-sector disk with one hardware queue, or an error pointer. With add false the disk is
// created but neither named nor registered, and any failure to add is reported as -EIO.
struct testblk *disk(struct ktest *t, const char *name, unsigned int tag_flags, bool add)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.nr_sectors = 64;
	cfg.tag_set_flags = tag_flags;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	struct testblk *tb = testblk_create(&cfg);
	if (IS_ERR(tb) || !add)
		return tb;
	strscpy(tb->disk->disk_name, name, sizeof(tb->disk->disk_name));
	if (device_add_disk(nullptr, tb->disk, nullptr)) {
		testblk_destroy(tb);
		return static_cast<struct testblk *>(ERR_PTR(-EIO));
	}
	return tb;
}

/* The file's write path: module look-up, then the switch. */
ssize_t write_sched(struct gendisk *d, const char *text)
{
	// The look-up runs before sysfs_lock is taken, and a nonzero result ends the write without
	// trying the switch.
	int ret = elv_iosched_load_module(d, text, strlen(text));
	if (ret)
		return ret;
	Guard<struct mutex> g(&d->queue->sysfs_lock);
	return elv_iosched_store(d, text, strlen(text));
}

bool shows(struct gendisk *d, const char *want)
{
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	elv_iosched_show(d, page);
	bool same = !strcmp(page, want);
	if (!same)
		pr_err("scheduler reads \"%s\", expected \"%s\"\n", page, want);
	kfree(page);
	return same;
}

// Bio and vector can live on the stack because submit_bio_wait returns only after the I/O has
// completed.
int write_sector(struct testblk *tb, sector_t sector, struct page *page)
{
	struct bio_vec vec;
	struct bio bio;
	bio_init(&bio, tb->disk->part0, &vec, 1, REQ_OP_WRITE);
	bio.bi_iter.bi_sector = sector;
	__bio_add_page(&bio, page, 512, 0);
	return submit_bio_wait(&bio);
}

// Tracks a group of asynchronous writes. left must hold the full number of bios before the first
// is submitted, or an early completion could signal done too soon.
struct batch {
	atomic_t left, errors;
	struct completion done;
};

void batch_end_io(struct bio *bio)
{
	auto *b = static_cast<struct batch *>(bio->bi_private);
	// Counted before left is decremented, so whoever wakes on done reads the final number of
	// errors.
	if (bio->bi_status)
		atomic_inc(&b->errors);
	bio_put(bio);
	if (atomic_dec_and_test(&b->left))
		complete(&b->done);
}

// Writes 4096 bytes, 8 sectors, without waiting; the batch and the page must stay valid until
// batch_end_io has run.
void submit_write(struct testblk *tb, struct batch *b, sector_t sector, struct page *page)
{
	struct bio *bio = bio_alloc(tb->disk->part0, 1, REQ_OP_WRITE, GFP_KERNEL);
	bio->bi_iter.bi_sector = sector;
	__bio_add_page(bio, page, 4096, 0);
	bio->bi_private = b;
	bio->bi_end_io = batch_end_io;
	submit_bio(bio);
}

} // namespace

KTEST(elevator, registry_refuses_duplicates_and_incomplete_types)
{
	KTEST_ASSERT_EQ(t, elv_register(&fifo_type), 0);
	// These types live on the stack, which works only because each registration below is expected
	// to be refused and leaves no entry behind.
	struct elevator_type same_name = {.ops = FIFO_OPS(fifo_init), .elevator_name = "ktfifo"};
	struct elevator_type alias_clash = {.ops = FIFO_OPS(fifo_init), .elevator_name = "other", .elevator_alias = "ktq"};
	// Names and aliases share one namespace: this name collides with the alias of fifo_type.
	struct elevator_type name_is_alias = {.ops = FIFO_OPS(fifo_init), .elevator_name = "ktq"};
	struct elevator_type no_dispatch = {.ops = FIFO_OPS(fifo_init), .elevator_name = "nodisp"};
	no_dispatch.ops.dispatch_request = nullptr;
	KTEST_EXPECT_EQ(t, elv_register(&same_name), -EBUSY);
	KTEST_EXPECT_EQ(t, elv_register(&alias_clash), -EBUSY);
	KTEST_EXPECT_EQ(t, elv_register(&name_is_alias), -EBUSY);
	KTEST_EXPECT_EQ(t, elv_register(&no_dispatch), -EINVAL);
	{
		Guard<spinlock_t> g(&elv_list_lock);
		KTEST_EXPECT(t, __elevator_find("ktq") == &fifo_type);
		// A prefix of a registered name is no match.
		KTEST_EXPECT(t, __elevator_find("ktfif") == nullptr);
		KTEST_EXPECT(t, __elevator_find("nodisp") == nullptr);
	}
	elv_unregister(&fifo_type);
	Guard<spinlock_t> g(&elv_list_lock);
	KTEST_EXPECT(t, __elevator_find("ktfifo") == nullptr);
}

KTEST(elevator, scheduler_file_switches)
{
	KTEST_ASSERT_EQ(t, elv_register(&fifo_type), 0);
	KTEST_ASSERT_EQ(t, elv_register(&fail_type), 0);
	struct testblk *tb = disk(t, "ktelv", 0, true);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *d = tb->disk;
	struct request_queue *q = d->queue;
	/* Two hardware-queue-free defaults: mq-deadline is not registered. */
	KTEST_EXPECT(t, q->elevator == nullptr);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	// Each row starts from the state the row before it left, so the order matters. A successful
	// write returns the length of its text: a space, six letters and a newline give 8. An unknown
	// name keeps the current scheduler, while "nonesuch" is accepted as "none".
	const struct {
		const char *text;
		ssize_t ret;
		const char *shown;
	} steps[] = {
		{"none", 4, "[none] ktfifo ktfail \n"},
		{" ktfifo\n", 8, "none [ktfifo] ktfail \n"},
		{"ktq", 3, "none [ktfifo] ktfail \n"},
		{"bogus", -EINVAL, "none [ktfifo] ktfail \n"},
		{"nonesuch", 8, "[none] ktfifo ktfail \n"},
		{"ktfifo", 6, "none [ktfifo] ktfail \n"},
		{"ktfail", -ENOMEM, "[none] ktfifo ktfail \n"},
		{"ktq", 3, "none [ktfifo] ktfail \n"},
	};
	for (const auto &s : steps) {
		KTEST_EXPECT_EQ(t, write_sched(d, s.text), s.ret);
		KTEST_EXPECT(t, shows(d, s.shown));
	}
	KTEST_ASSERT(t, q->elevator && q->elevator->type == &fifo_type);
	/* Requests pass through it. */
	for (sector_t s = 0; s < 4; s++)
		KTEST_EXPECT_EQ(t, write_sector(tb, s * 8, page), 0);
	// The writes cover one sector each at 0, 8, 16 and 24 and are waited for in turn, so none can
	// merge. The count starts at zero because the last switch built a new fifo.
	KTEST_EXPECT_EQ(t, fifo_of(q)->inserted, 4);
	KTEST_EXPECT_EQ(t, write_sched(d, "none"), 4);
	KTEST_EXPECT(t, q->elevator == nullptr);
	// Without a scheduler the queue's depth is that of the tag set again.
	KTEST_EXPECT_EQ(t, q->nr_requests, (unsigned long)tb->set.queue_depth);
	KTEST_EXPECT_EQ(t, write_sector(tb, 40, page), 0);

	/* A disk going away with its scheduler attached tears it down. */
	KTEST_EXPECT_EQ(t, write_sched(d, "ktfifo"), 6);
	// The switches above have already raised the counter, so only the difference shows that the
	// teardown ran the exit hook exactly once.
	int before = atomic_read(&exits);
	testblk_destroy(tb);
	KTEST_EXPECT_EQ(t, atomic_read(&exits), before + 1);
	__free_page(page);
	elv_unregister(&fail_type);
	elv_unregister(&fifo_type);
}

KTEST(elevator, queues_without_scheduler_support)
{
	KTEST_ASSERT_EQ(t, elv_register(&fifo_type), 0);
	/* Not registered (never added): -ENOENT. */
	struct testblk *tb = disk(t, "ktunreg", 0, false);
	KTEST_ASSERT(t, !IS_ERR(tb));
	KTEST_EXPECT_EQ(t, write_sched(tb->disk, "ktfifo"), (ssize_t)-ENOENT);
	testblk_destroy(tb);
	/* A tag set that refuses schedulers. */
	tb = disk(t, "ktnosched", BLK_MQ_F_NO_SCHED, true);
	KTEST_ASSERT(t, !IS_ERR(tb));
	// The registered ktfifo is not listed, and "none" carries no brackets.
	KTEST_EXPECT(t, shows(tb->disk, "none\n"));
	KTEST_EXPECT_EQ(t, write_sched(tb->disk, "none"), (ssize_t)-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, write_sched(tb->disk, "ktfifo"), (ssize_t)-EOPNOTSUPP);
	testblk_destroy(tb);
	elv_unregister(&fifo_type);
}

KTEST(elevator, end_sector_hash)
{
	KTEST_ASSERT_EQ(t, elv_register(&fifo_type), 0);
	struct testblk *tb = disk(t, "kthash", 0, true);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct request_queue *q = tb->disk->queue;
	KTEST_ASSERT_EQ(t, write_sched(tb->disk, "ktfifo"), 6);
	// Hand-made requests with just the fields set below. The end sector is the start plus the
	// length: 0+8 and 4+4 both give 8, and 8+8 gives 16.
	struct request rqs[3] = {};
	const struct {
		sector_t pos;
		unsigned int sectors;
	} shape[] = {{0, 8}, {4, 4}, {8, 8}};
	for (size_t i = 0; i < 3; i++) {
		rqs[i].q = q;
		rqs[i].cmd_flags = REQ_OP_WRITE;
		rqs[i].__sector = shape[i].pos;
		rqs[i].__data_len = shape[i].sectors * 512;
		elv_rqhash_add(q, &rqs[i]);
		KTEST_EXPECT(t, rqs[i].rq_flags & RQF_HASHED);
	}
	/* Two end at sector 8: the one added last. */
	KTEST_EXPECT(t, elv_rqhash_find(q, 8) == &rqs[1]);
	KTEST_EXPECT(t, elv_rqhash_find(q, 16) == &rqs[2]);
	KTEST_EXPECT(t, elv_rqhash_find(q, 12) == nullptr);
	elv_rqhash_del(q, &rqs[1]);
	KTEST_EXPECT(t, !(rqs[1].rq_flags & RQF_HASHED));
	KTEST_EXPECT(t, elv_rqhash_find(q, 8) == &rqs[0]);
	/* Grown in place: found under its new end only. */
	rqs[0].__data_len = 24 * 512;
	// The growth moved the end from 8 to 24, but the hash still files the request under the old
	// end until it is repositioned.
	elv_rqhash_reposition(q, &rqs[0]);
	KTEST_EXPECT(t, elv_rqhash_find(q, 8) == nullptr);
	KTEST_EXPECT(t, elv_rqhash_find(q, 24) == &rqs[0]);
	/* One that may no longer merge leaves the hash when met. */
	rqs[2].cmd_flags |= REQ_NOMERGE;
	KTEST_EXPECT(t, elv_rqhash_find(q, 16) == nullptr);
	KTEST_EXPECT(t, !(rqs[2].rq_flags & RQF_HASHED));
	// The requests are on this stack frame, so none may stay hashed when it ends; the other two
	// have already left.
	elv_rqhash_del(q, &rqs[0]);
	testblk_destroy(tb);
	elv_unregister(&fifo_type);
}

/* Bios held in the scheduler grow a request at its back through the
 * hash and the last-merge cache, and a request that then touches the
 * next one absorbs it: four bios reach the disk as one write. */
KTEST(elevator, scheduler_merges_held_bios)
{
	KTEST_ASSERT_EQ(t, elv_register(&fifo_type), 0);
	struct testblk *tb = disk(t, "ktmerge", 0, true);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct request_queue *q = tb->disk->queue;
	KTEST_ASSERT_EQ(t, write_sched(tb->disk, "ktfifo"), 6);
	struct page *pages[4];
	for (int i = 0; i < 4; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, pages[i]);
		// Every page gets its own byte value, so data landing in the wrong place shows up in the
		// comparison at the end.
		memset(page_address(pages[i]), 0x40 + i, PAGE_SIZE);
	}
	struct batch b;
	atomic_set(&b.left, 4);
	atomic_set(&b.errors, 0);
	init_completion(&b.done);
	testblk_reset_stats(tb);
	// With dispatch stopped the requests stay in the fifo, where later bios can still find them.
	blk_mq_stop_hw_queues(q);
	/* A at 0, B behind it, C apart at 24, D filling the gap. */
	const sector_t order[] = {0, 8, 24, 16};
	for (sector_t s : order)
		submit_write(tb, &b, s, pages[s / 8]);
	// Only the bios at 0 and 24 became new requests. The one at 8 grew the first to 16, and the
	// one at 16 grew it to 24, where it met the other.
	KTEST_EXPECT_EQ(t, fifo_of(q)->inserted, 2);
	blk_mq_start_stopped_hw_queues(q, false);
	wait_for_completion(&b.done);
	KTEST_EXPECT_EQ(t, atomic_read(&b.errors), 0);
	struct testblk_event ev[4];
	KTEST_ASSERT_EQ(t, testblk_events(tb, ev, 4), 1u);
	KTEST_EXPECT_EQ(t, ev[0].sector, (sector_t)0);
	// Four bios of 4096 bytes.
	KTEST_EXPECT_EQ(t, ev[0].bytes, 16384u);
	for (int i = 0; i < 4; i++) {
		// Page i went to sector 8 * i, which is byte i * 4096 of the disk.
		KTEST_EXPECT(t, !memcmp(tb->data + i * 4096, page_address(pages[i]), 4096));
		__free_page(pages[i]);
	}
	testblk_destroy(tb);
	elv_unregister(&fifo_type);
}

} // namespace elevator_ktest
