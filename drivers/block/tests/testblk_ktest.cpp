// The multi-queue engine end to end on testblk: data round-trips through
// splitting and every completion mode, merging under plugs, freezing and
// quiescing under load, time-outs, a queue of depth one, a processor
// going offline with requests in flight, and flush/FUA ordering.
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/completion.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/elevator.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>

#include "../testblk.h"

namespace testblk_ktest {
namespace {

constexpr sector_t DISK_SECTORS = 8192; /* 4 MiB */

// tune runs after the defaults are set and so can override them. It is a plain function pointer: a
// lambda passed here cannot capture anything. On failure the test is marked failed and null is
// returned, which the caller has to check.
struct testblk *make(struct ktest *t, enum testblk_completion mode, void (*tune)(struct testblk_config *) = nullptr)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 2;
	cfg.queue_depth = 32;
	cfg.nr_sectors = DISK_SECTORS;
	cfg.completion = mode;
	cfg.delay_ms = 1;
	if (tune)
		tune(&cfg);
	struct testblk *tb = testblk_create(&cfg);
	if (IS_ERR(tb)) {
		KTEST_EXPECT(t, !IS_ERR(tb));
		return nullptr;
	}
	return tb;
}

/* A bio over len bytes of a physically contiguous buffer. */
struct bio *bio_over(struct testblk *tb, blk_opf_t opf, sector_t sector, void *buf, unsigned int len)
{
	struct bio *bio = bio_alloc(tb->disk->part0, BIO_MAX_VECS, opf, GFP_KERNEL);
	bio->bi_iter.bi_sector = sector;
	char *p = static_cast<char *>(buf);
	// Adds the buffer page by page: 4096 bytes starting at offset 3584 go in as 512 and then 3584.
	// A length of 0 skips the loop and leaves a bio without data, which the empty flush cases rely
	// on.
	while (len) {
		unsigned int off = offset_in_page(p);
		unsigned int n = PAGE_SIZE - off < len ? PAGE_SIZE - off : len;
		if (bio_add_page(bio, virt_to_page(p), n, off) != n)
			break;
		p += n;
		len -= n;
	}
	return bio;
}

// Submits and sleeps until the bio has ended, then returns its status as an error number. The
// buffer is free for reuse on return.
int io(struct testblk *tb, blk_opf_t opf, sector_t sector, void *buf, unsigned int len)
{
	struct bio *bio = bio_over(tb, opf, sector, buf, len);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

void fill(void *buf, unsigned int len, unsigned int seed)
{
	u32 *w = static_cast<u32 *>(buf);
	// The words count up from a start that depends on seed, so data shifted by a sector or left
	// over from an earlier round does not compare equal.
	for (unsigned int i = 0; i < len / 4; i++)
		w[i] = seed * 2654435761u + i;
}

KTEST(testblk, data_round_trips_at_every_size_and_alignment)
{
	// Fourteen sizes, five sectors and three buffer offsets make 210 cases per mode, each with a
	// write and a read. More than 420 requests at the end of a mode therefore proves that bios
	// were split.
	static const unsigned int sizes[] = {512,   1024,  1536,   3584,   4096,   4608,   8192,
					     13312, 65536, 66048, 131072, 266240, 524288, 1048576};
	static const sector_t sectors[] = {0, 1, 7, 8, 255};
	static const unsigned int buf_offsets[] = {0, 512, 3584};
	static const enum testblk_completion modes[] = {TESTBLK_COMPLETE_INLINE, TESTBLK_COMPLETE_SOFTIRQ,
							TESTBLK_COMPLETE_TIMER, TESTBLK_COMPLETE_OUT_OF_ORDER};
	// Order 9 is 512 pages, 2 MiB with 4 KiB pages, which leaves room for the largest case of 1
	// MiB at offset 3584.
	struct page *wp = alloc_pages(GFP_KERNEL, 9);
	struct page *rp = alloc_pages(GFP_KERNEL, 9);
	KTEST_ASSERT(t, wp && rp);
	char *wbuf = static_cast<char *>(page_address(wp));
	char *rbuf = static_cast<char *>(page_address(rp));
	for (enum testblk_completion mode : modes) {
		/* Small limits, so that large bios split several ways. */
		struct testblk *tb = make(t, mode, [](struct testblk_config *c) {
			// 256 sectors are 128 KiB, so the 1 MiB bio needs at least eight requests.
			c->lim.max_sectors = 256;
			c->lim.max_hw_sectors = 256;
			c->lim.max_segments = 16;
			c->lim.max_segment_size = 65536;
		});
		KTEST_ASSERT(t, tb);
		unsigned int seed = 1;
		for (unsigned int size : sizes) {
			for (sector_t sector : sectors) {
				for (unsigned int boff : buf_offsets) {
					// The whole disk gets a known byte before each case, so a write that strays
					// past either end of its range shows up in the checks below.
					memset(tb->data, 0xa5, DISK_SECTORS << 9);
					fill(wbuf + boff, size, seed);
					memset(rbuf + boff, 0, size);
					KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE, sector, wbuf + boff, size), 0);
					KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, sector, rbuf + boff, size), 0);
					bool same = !memcmp(wbuf + boff, rbuf + boff, size);
					/* Neither neighbour of the range was touched. */
					const u8 *d = tb->data;
					// Sector 0 has no byte before it. The byte after always exists, as the
					// furthest case ends at 255 * 512 + 1 MiB, well inside the 4 MiB disk.
					bool before = sector == 0 || d[(sector << 9) - 1] == 0xa5;
					bool after = d[(sector << 9) + size] == 0xa5;
					if (!same || !before || !after) {
						pr_info("mode %d size %u sector %llu offset %u\n", (int)mode, size,
							     (unsigned long long)sector, boff);
						KTEST_EXPECT(t, same);
						KTEST_EXPECT(t, before && after);
						// Leaves all three inner loops after the first mismatch, so one fault is
						// not reported hundreds of times, and still destroys the disk.
						goto next_mode;
					}
					seed++;
				}
			}
		}
		/* Large bios were split to the 128 KiB limit. */
		KTEST_EXPECT(t, atomic_read(&tb->queued) >
					2 * (int)(ARRAY_SIZE(sizes) * ARRAY_SIZE(sectors) * ARRAY_SIZE(buf_offsets)));
	next_mode:
		testblk_destroy(tb);
	}
	__free_pages(wp, 9);
	__free_pages(rp, 9);
}

// Tracks a group of bios submitted without waiting for each one. It sits on the test's stack, so
// the test has to wait for done before it returns.
struct counter {
	atomic_t left;
	atomic_t errors;
	struct completion done;
};

void count_end_io(struct bio *bio)
{
	struct counter *c = static_cast<struct counter *>(bio->bi_private);
	// The error is recorded before left goes down, so whoever wakes on done sees the errors of the
	// whole group. Only the bio that brings left to zero completes it.
	if (bio->bi_status)
		atomic_inc(&c->errors);
	bio_put(bio);
	if (atomic_dec_and_test(&c->left))
		complete(&c->done);
}

// n has to equal the number of bios that follow and be set before the first, since an in-line
// completion counts down during submission itself.
void counter_init(struct counter *c, int n)
{
	atomic_set(&c->left, n);
	atomic_set(&c->errors, 0);
	init_completion(&c->done);
}

// Returns without waiting, so buf and c have to stay valid until c->done; the bio drops itself in
// count_end_io.
void submit_counted(struct testblk *tb, struct counter *c, blk_opf_t opf, sector_t sector, void *buf, unsigned int len)
{
	struct bio *bio = bio_over(tb, opf, sector, buf, len);
	bio->bi_private = c;
	bio->bi_end_io = count_end_io;
	submit_bio(bio);
}

KTEST(testblk, plugging_merges_neighbours_and_flushes_at_the_limit)
{
	struct testblk *tb = make(t, TESTBLK_COMPLETE_INLINE);
	KTEST_ASSERT(t, tb);
	// Order 4 gives sixteen pages, one for each write of the merge test.
	char *buf = static_cast<char *>(page_address(alloc_pages(GFP_KERNEL, 4)));
	struct counter c;

	/* Sixteen neighbouring writes under one plug become one request. */
	counter_init(&c, 16);
	struct blk_plug plug;
	blk_start_plug(&plug);
	// Each write covers eight sectors and starts where the one before ended (0, 8, 16 and so on),
	// and the memory is contiguous too, so all of them can merge.
	for (int i = 0; i < 16; i++)
		submit_counted(tb, &c, REQ_OP_WRITE, (sector_t)i * 8, buf + i * 4096, 4096);
	// Nothing has reached the driver yet: the plug holds the requests until it is finished.
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 0);
	blk_finish_plug(&plug);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, atomic_read(&c.errors), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 1);
	struct testblk_event ev[4];
	KTEST_EXPECT_EQ(t, testblk_events(tb, ev, 4), 1u);
	// One request carries all sixteen writes, 16 * 4096 bytes.
	KTEST_EXPECT_EQ(t, ev[0].bytes, 65536u);

	/* Without a plug of the caller's each goes on its own. */
	testblk_reset_stats(tb);
	counter_init(&c, 16);
	for (int i = 0; i < 16; i++)
		submit_counted(tb, &c, REQ_OP_WRITE, (sector_t)i * 8, buf + i * 4096, 4096);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 16);

	/* The 33rd request of a plug flushes the first 32 first. */
	testblk_reset_stats(tb);
	counter_init(&c, 33);
	blk_start_plug(&plug);
	// A stride of 16 sectors with writes of 8 leaves gaps, so nothing merges and each bio takes a
	// place of its own in the plug.
	for (int i = 0; i < 33; i++)
		submit_counted(tb, &c, REQ_OP_WRITE, (sector_t)i * 16, buf, 4096);
	// The 33rd request pushed out the 32 before it and now waits in the plug itself.
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 32);
	blk_finish_plug(&plug);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 33);

	__free_pages(virt_to_page(buf), 4);
	testblk_destroy(tb);
}

// One load thread's parameters and results. The array lives on the test's stack, so every thread's
// exited has to be waited for before the test returns.
struct loader {
	struct testblk *tb;
	unsigned int index;
	// Shared by all threads of a test. load_fn runs until it is set; depth_fn ignores it and ends
	// after a fixed number of writes.
	atomic_t *stop;
	atomic_t done_ios;
	atomic_t errors;
	struct completion exited;
};

int load_fn(void *arg)
{
	struct loader *l = static_cast<struct loader *>(arg);
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	fill(buf, 4096, l->index);
	unsigned int n = 0;
	while (!atomic_read(l->stop)) {
		// Each thread stays in its own 512 sectors: index 3 uses 1536 to 2047, in 64 steps of 8
		// sectors.
		sector_t sector = (l->index * 512 + (n % 64) * 8) % DISK_SECTORS;
		// Reads and writes alternate, and reads overwrite buf, so only the status is checked here;
		// the data is the concern of depth_fn and the round-trip test.
		if (io(l->tb, (n & 1) ? REQ_OP_WRITE : REQ_OP_READ, sector, buf, 4096))
			atomic_inc(&l->errors);
		n++;
		atomic_inc(&l->done_ios);
	}
	kfree(buf);
	// The last use of l, since the test may return and drop the array once all threads have
	// signalled.
	complete(&l->exited);
	return 0;
}

void start_loaders(struct loader *loaders, unsigned int nr, struct testblk *tb, atomic_t *stop,
		   int (*fn)(void *))
{
	// All fields are set before the thread starts, because it may run at once.
	for (unsigned int i = 0; i < nr; i++) {
		loaders[i].tb = tb;
		loaders[i].index = i;
		loaders[i].stop = stop;
		atomic_set(&loaders[i].done_ios, 0);
		atomic_set(&loaders[i].errors, 0);
		init_completion(&loaders[i].exited);
		kthread_run(fn, &loaders[i], "testblk-load/%u", i);
	}
}

KTEST(testblk, freeze_and_quiesce_under_load)
{
	// Timer completion keeps requests under way for about 2 ms, so the freeze finds some to wait
	// for.
	struct testblk *tb = make(t, TESTBLK_COMPLETE_TIMER, [](struct testblk_config *c) { c->delay_ms = 2; });
	KTEST_ASSERT(t, tb);
	struct request_queue *q = tb->q;
	atomic_t stop;
	atomic_set(&stop, 0);
	struct loader loaders[4];
	start_loaders(loaders, ARRAY_SIZE(loaders), tb, &stop, load_fn);
	msleep(50);
	KTEST_EXPECT(t, atomic_read(&tb->queued) > 0);

	/* Frozen: everything that entered has drained, nothing gets in. */
	blk_mq_freeze_queue(q);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->inflight), 0);
	KTEST_EXPECT(t, percpu_ref_is_zero(&q->q_usage_counter));
	// Without the no-wait flag this would sleep until the queue is unfrozen, which this same
	// thread does later.
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
	int queued = atomic_read(&tb->queued);
	/* Freezes nest: one unfreeze of two leaves the queue frozen. */
	blk_mq_freeze_queue(q);
	// Takes back the inner freeze only, so the loaders must still be shut out after the sleep.
	blk_mq_unfreeze_queue(q);
	msleep(30);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), queued);
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
	blk_mq_unfreeze_queue(q);
	msleep(30);
	KTEST_EXPECT(t, atomic_read(&tb->queued) > queued);

	/* Quiesced: requests enter but none reaches the driver. */
	blk_mq_quiesce_queue(q);
	msleep(10);
	// Taken after the queue has come to rest; any later rise would mean that a request got past
	// the quiesce.
	queued = atomic_read(&tb->queued);
	msleep(30);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), queued);
	// Quiescing nests as freezing does: after two calls and one release the driver must still see
	// nothing.
	blk_mq_quiesce_queue(q);
	blk_mq_unquiesce_queue(q);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), queued);
	blk_mq_unquiesce_queue(q);
	msleep(30);
	KTEST_EXPECT(t, atomic_read(&tb->queued) > queued);

	// Set while the queue is running again, so that each loader can finish its current request,
	// notice the flag and leave.
	atomic_set(&stop, 1);
	for (struct loader &l : loaders) {
		wait_for_completion(&l.exited);
		KTEST_EXPECT_EQ(t, atomic_read(&l.errors), 0);
		KTEST_EXPECT(t, atomic_read(&l.done_ios) > 0);
	}
	testblk_destroy(tb);
}

KTEST(testblk, a_time_out_requeues_or_fails_the_request)
{
	// HZ / 10 is a tenth of a second, which keeps the wait for the dropped requests short.
	struct testblk *tb = make(t, TESTBLK_COMPLETE_INLINE, [](struct testblk_config *c) { c->timeout = HZ / 10; });
	KTEST_ASSERT(t, tb);
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	fill(buf, 4096, 77);

	/* Dropped once, timed out, requeued and served. */
	tb->timeout_requeues = true;
	atomic_set(&tb->drop_count, 1);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE, 64, buf, 4096), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->timeouts), 1);
	// The dropped pass and the one after the requeue are both counted by testblk_queue_rq.
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 2);
	// A drop happens before the transfer, so this data can only have come from the second pass.
	KTEST_EXPECT(t, !memcmp(tb->data + 64 * 512, buf, 4096));

	/* Ended by the driver's handler with the time-out status. */
	testblk_reset_stats(tb);
	tb->timeout_requeues = false;
	atomic_set(&tb->drop_count, 1);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, 64, buf, 4096), -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->timeouts), 1);
	kfree(buf);
	testblk_destroy(tb);
}

int depth_fn(void *arg)
{
	struct loader *l = static_cast<struct loader *>(arg);
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	// A fixed count, so that tests can work out the total. Each write is compared directly with
	// the disk's memory, which holds the data by the time io returns, whatever the completion
	// mode.
	for (unsigned int n = 0; n < 20; n++) {
		fill(buf, 4096, l->index * 100 + n);
		// Threads never overlap: index 3 owns sectors 192 to 255. Its eight places are rewritten
		// in turn over the 20 rounds, each time with a different seed.
		sector_t sector = l->index * 64 + (n % 8) * 8;
		if (io(l->tb, REQ_OP_WRITE, sector, buf, 4096) || memcmp(l->tb->data + (sector << 9), buf, 4096))
			atomic_inc(&l->errors);
		atomic_inc(&l->done_ios);
	}
	kfree(buf);
	complete(&l->exited);
	return 0;
}

KTEST(testblk, queue_depth_one_serialises_requests)
{
	struct testblk *tb = make(t, TESTBLK_COMPLETE_TIMER, [](struct testblk_config *c) {
		c->queue_depth = 1;
		c->nr_hw_queues = 1;
	});
	KTEST_ASSERT(t, tb);
	atomic_t stop;
	atomic_set(&stop, 0);
	struct loader loaders[4];
	start_loaders(loaders, ARRAY_SIZE(loaders), tb, &stop, depth_fn);
	for (struct loader &l : loaders) {
		wait_for_completion(&l.exited);
		KTEST_EXPECT_EQ(t, atomic_read(&l.errors), 0);
	}
	// The driver lowers inflight before it ends a request, and so before the single tag can be
	// given out again; otherwise this could read 2.
	KTEST_EXPECT_EQ(t, atomic_read(&tb->max_inflight), 1);
	// Four threads with 20 writes each.
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 80);
	testblk_destroy(tb);
}

KTEST(testblk, a_processor_goes_offline_with_requests_in_flight)
{
	// Ends up as the last online processor other than 0, or stays at nr_cpu_ids when there is
	// none.
	unsigned int victim = nr_cpu_ids;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != 0)
			victim = cpu;
	if (victim >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second processor");
	struct testblk *tb = make(t, TESTBLK_COMPLETE_TIMER, [](struct testblk_config *c) {
		c->nr_hw_queues = nr_cpu_ids;
		// Long enough that the requests are still in flight when the processor is taken down.
		c->delay_ms = 40;
	});
	KTEST_ASSERT(t, tb);
	char *buf = static_cast<char *>(page_address(alloc_pages(GFP_KERNEL, 4)));
	struct counter c;
	counter_init(&c, 8);
	static struct cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(victim, &mask);
	// Running on the victim makes the bios enter the engine through that processor's own context.
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, &mask), 0);
	for (int i = 0; i < 8; i++)
		submit_counted(tb, &c, REQ_OP_WRITE, (sector_t)i * 64, buf + i * 4096, 4096);
	// The test has to be allowed elsewhere again before it takes that processor away.
	KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpu_possible_mask), 0);
	KTEST_EXPECT(t, atomic_read(&tb->inflight) > 0);
	/* Going offline waits for the context's requests. */
	int ret = remove_cpu(victim);
	KTEST_EXPECT_EQ(t, ret, 0);
	// This holds as soon as remove_cpu returns, before the test waits for the bios itself.
	KTEST_EXPECT_EQ(t, atomic_read(&tb->inflight), 0);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, atomic_read(&c.errors), 0);
	/* I/O goes on without it, and with it again. */
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, 0, buf, 4096), 0);
	if (!ret)
		KTEST_EXPECT_EQ(t, add_cpu(victim), 0);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE, 0, buf, 4096), 0);
	__free_pages(virt_to_page(buf), 4);
	testblk_destroy(tb);
}

struct ordering {
	bool write_cache, fua;
	blk_opf_t flags;
	unsigned int bytes;
	/* What the device must see, in order: 'F' flush, 'W' write, 'U'
	 * write with FUA. */
	const char *expect;
};

KTEST(testblk, flush_and_fua_reach_the_device_in_order)
{
	// Without a write cache, flush and FUA mean nothing and are dropped, so an empty flush reaches
	// no device at all. With a cache but no FUA support, a FUA write becomes a write followed by a
	// flush.
	static const struct ordering cases[] = {
		{true, false, REQ_PREFLUSH | REQ_FUA, 4096, "FWF"},
		{true, true, REQ_PREFLUSH | REQ_FUA, 4096, "FU"},
		{true, true, REQ_FUA, 4096, "U"},
		{true, false, REQ_FUA, 4096, "WF"},
		{true, false, REQ_PREFLUSH, 4096, "FW"},
		{false, false, REQ_PREFLUSH | REQ_FUA, 4096, "W"},
		{true, false, REQ_PREFLUSH, 0, "F"},
		{false, false, REQ_PREFLUSH, 0, ""},
	};
	// Static because the tuning lambda below cannot capture the loop variable.
	static struct ordering cur;
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	for (const struct ordering &o : cases) {
		cur = o;
		struct testblk *tb = make(t, TESTBLK_COMPLETE_TIMER, [](struct testblk_config *c) {
			c->write_cache = cur.write_cache;
			c->fua = cur.fua;
		});
		KTEST_ASSERT(t, tb);
		KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE | o.flags, 8, buf, o.bytes), 0);
		struct testblk_event ev[8];
		unsigned int n = testblk_events(tb, ev, 8);
		// Eight events at most plus the terminator; the zero fill ends the string wherever the
		// events stop.
		char seen[9] = {};
		for (unsigned int i = 0; i < n; i++)
			seen[i] = ev[i].op == REQ_OP_FLUSH ? 'F' : (ev[i].flags & REQ_FUA) ? 'U' : 'W';
		if (strcmp(seen, o.expect))
			pr_info("cache %d fua %d flags %#x: saw \"%s\", want \"%s\"\n", o.write_cache, o.fua,
				     o.flags, seen, o.expect);
		KTEST_EXPECT(t, !strcmp(seen, o.expect));
		testblk_destroy(tb);
	}

	/* Writes waiting while a flush runs share the next one. */
	struct testblk *tb = make(t, TESTBLK_COMPLETE_TIMER, [](struct testblk_config *c) {
		c->write_cache = true;
		c->delay_ms = 30;
		c->nr_hw_queues = 1;
	});
	KTEST_ASSERT(t, tb);
	struct counter c;
	// The first write starts a flush at once. The other two arrive during its 30 ms and share a
	// second one, which gives two flushes and three writes, five requests in all.
	counter_init(&c, 3);
	for (int i = 0; i < 3; i++)
		submit_counted(tb, &c, REQ_OP_WRITE | REQ_PREFLUSH, (sector_t)i * 8, buf, 4096);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, atomic_read(&c.errors), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->flushes), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->queued), 5);

	/* A failing data step ends its sequence with its status. */
	testblk_reset_stats(tb);
	// testblk_transfer answers a flush before it looks at fail_count, so the failure lands on the
	// write and not on the flush ahead of it.
	atomic_set(&tb->fail_count, 1);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE | REQ_PREFLUSH, 8, buf, 4096), -EIO);
	testblk_destroy(tb);
	kfree(buf);
}

KTEST(testblk, bad_bios_end_with_their_status)
{
	struct testblk *tb =
		make(t, TESTBLK_COMPLETE_INLINE, [](struct testblk_config *c) { c->lim.logical_block_size = 4096; });
	KTEST_ASSERT(t, tb);
	char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	/* Misaligned for 4 KiB blocks, beyond the end, a polled read
	 * without poll queues, an unsupported discard, a driver error. */
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE, 1, buf, 512), -EIO);
	// Starts eight sectors before the end and needs sixteen; the next line reads just the eight
	// that exist and succeeds.
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, DISK_SECTORS - 8, buf, 8192), -EIO);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, DISK_SECTORS - 8, buf, 4096), 0);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ | REQ_POLLED, 0, buf, 4096), -EOPNOTSUPP);
	// The limits leave max_hw_discard_sectors at zero, so the disk offers no discard.
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_DISCARD, 0, buf, 0), -EOPNOTSUPP);
	atomic_set(&tb->fail_count, 1);
	tb->fail_status = BLK_STS_MEDIUM;
	// The medium status set above turns into -ENODATA, which shows that the driver's own status
	// reaches the submitter.
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, 0, buf, 4096), -ENODATA);
	/* A driver short of resources gets the request again. */
	atomic_set(&tb->busy_count, 3);
	// The driver refuses three times and serves the fourth offer; the submitter sees only success.
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, 0, buf, 4096), 0);
	kfree(buf);
	testblk_destroy(tb);
}

KTEST(testblk, depth_and_hardware_queue_count_change_under_a_frozen_queue)
{
	struct testblk *tb = make(t, TESTBLK_COMPLETE_TIMER, [](struct testblk_config *c) {
		c->nr_hw_queues = 1;
		c->reserved_tags = 1;
	});
	KTEST_ASSERT(t, tb);
	struct request_queue *q = tb->q;
	struct blk_mq_hw_ctx *hctx = q->hctx_table[0];
	// Three refusals: a depth of 1 leaves nothing beside the reserved tag, 4096 is too deep even
	// when growing is allowed, and 64 exceeds the present 32 without leave to grow.
	KTEST_EXPECT_EQ(t, blk_mq_tag_update_depth(hctx, &hctx->tags, 1, false), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_mq_tag_update_depth(hctx, &hctx->tags, 4096, true), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_mq_tag_update_depth(hctx, &hctx->tags, 64, false), -EINVAL);

	/* Eight requests: seven normal tags beside the reserved one. */
	blk_mq_freeze_queue(q);
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(q, 8), 0);
	blk_mq_unfreeze_queue(q);
	KTEST_EXPECT_EQ(t, q->hctx_table[0]->tags->bitmap_tags.sb.depth, 7u);
	atomic_t stop;
	atomic_set(&stop, 0);
	// Twelve threads compete for seven tags, so some have to wait for one to come free.
	struct loader loaders[12];
	start_loaders(loaders, ARRAY_SIZE(loaders), tb, &stop, depth_fn);
	for (struct loader &l : loaders) {
		wait_for_completion(&l.exited);
		KTEST_EXPECT_EQ(t, atomic_read(&l.errors), 0);
	}
	KTEST_EXPECT(t, atomic_read(&tb->max_inflight) <= 7);
	// Shows that requests still run side by side and the smaller depth did not serialise them.
	KTEST_EXPECT(t, atomic_read(&tb->max_inflight) > 1);

	/* More hardware queues, then fewer; I/O goes on on each. */
	unsigned int want = nr_cpu_ids < 3 ? nr_cpu_ids : 3;
	// The change is made on the tag set, and both the set and the queue that uses it have to show
	// the new count.
	blk_mq_update_nr_hw_queues(&tb->set, (int)want);
	KTEST_EXPECT_EQ(t, q->nr_hw_queues, want);
	KTEST_EXPECT_EQ(t, tb->set.nr_hw_queues, want);
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	fill(buf, 4096, 5);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE, 8, buf, 4096), 0);
	blk_mq_update_nr_hw_queues(&tb->set, 1);
	KTEST_EXPECT_EQ(t, q->nr_hw_queues, 1u);
	// Cleared so that the comparison below proves the read brought the data back after the queues
	// were reduced.
	memset(buf, 0, 4096);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, 8, buf, 4096), 0);
	KTEST_EXPECT(t, !memcmp(tb->data + 8 * 512, buf, 4096));
	kfree(buf);
	testblk_destroy(tb);
}

/* A first-in first-out scheduler, enough to drive the engine's
 * scheduler paths. */
struct fifo_sched {
	// Guards list and sched_tagged; the other counts are atomic because their hooks run without
	// it.
	spinlock_t lock;
	struct list_head list;
	atomic_t inserted, dispatched, prepared, finished, completed;
	// Requests that arrived with a scheduler tag but no driver tag yet, as expected of every
	// request while a scheduler is attached.
	int sched_tagged;
};

// Valid only between fifo_init_sched and fifo_exit_sched; without a scheduler q->elevator is null.
struct fifo_sched *fifo_of(struct request_queue *q)
{
	return static_cast<struct fifo_sched *>(q->elevator->elevator_data);
}

int fifo_init_sched(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = static_cast<struct elevator_queue *>(kzalloc(sizeof(*eq), GFP_KERNEL));
	struct fifo_sched *fs = static_cast<struct fifo_sched *>(kzalloc(sizeof(*fs), GFP_KERNEL));
	// Both allocations are tried first and released together, as kfree accepts null.
	if (!eq || !fs) {
		kfree(eq);
		kfree(fs);
		return -ENOMEM;
	}
	spin_lock_init(&fs->lock);
	INIT_LIST_HEAD(&fs->list);
	eq->type = e;
	eq->elevator_data = fs;
	// Attaching is this hook's job: fifo_of finds the scheduler's state through this pointer.
	q->elevator = eq;
	return 0;
}

void fifo_exit_sched(struct elevator_queue *eq)
{
	kfree(eq->elevator_data);
	kfree(eq);
}

void fifo_insert_requests(struct blk_mq_hw_ctx *hctx, struct list_head *list, blk_insert_t flags)
{
	struct fifo_sched *fs = fifo_of(hctx->queue);
	Guard<spinlock_t> g(&fs->lock);
	// Empties the engine's list; from here on the requests belong to the scheduler until
	// fifo_dispatch_request hands them out.
	while (!list_empty(list)) {
		struct request *rq = list_first_entry(list, struct request, queuelist);
		list_del_init(&rq->queuelist);
		if (rq->internal_tag != BLK_MQ_NO_TAG && rq->tag == BLK_MQ_NO_TAG)
			fs->sched_tagged++;
		if (flags & BLK_MQ_INSERT_AT_HEAD)
			list_add(&rq->queuelist, &fs->list);
		else
			list_add_tail(&rq->queuelist, &fs->list);
		atomic_inc(&fs->inserted);
	}
}

struct request *fifo_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
	struct fifo_sched *fs = fifo_of(hctx->queue);
	Guard<spinlock_t> g(&fs->lock);
	// Null tells the engine that there is nothing to dispatch for now.
	if (list_empty(&fs->list))
		return nullptr;
	struct request *rq = list_first_entry(&fs->list, struct request, queuelist);
	list_del_init(&rq->queuelist);
	atomic_inc(&fs->dispatched);
	return rq;
}

bool fifo_has_work(struct blk_mq_hw_ctx *hctx)
{
	struct fifo_sched *fs = fifo_of(hctx->queue);
	// Looks without the lock, so the answer is a hint; fifo_dispatch_request checks again under
	// it.
	return !list_empty_careful(&fs->list);
}

void fifo_prepare_request(struct request *rq) { atomic_inc(&fifo_of(rq->q)->prepared); }
void fifo_finish_request(struct request *rq) { atomic_inc(&fifo_of(rq->q)->finished); }
void fifo_completed_request(struct request *rq, u64 now) { atomic_inc(&fifo_of(rq->q)->completed); }

struct elevator_type fifo_type = {
	.ops =
		{
			.init_sched = fifo_init_sched,
			.exit_sched = fifo_exit_sched,
			.prepare_request = fifo_prepare_request,
			.finish_request = fifo_finish_request,
			.insert_requests = fifo_insert_requests,
			.dispatch_request = fifo_dispatch_request,
			.has_work = fifo_has_work,
			.completed_request = fifo_completed_request,
		},
	.elevator_name = "testfifo",
};

KTEST(testblk, requests_pass_through_an_attached_scheduler)
{
	struct testblk *tb = make(t, TESTBLK_COMPLETE_SOFTIRQ, [](struct testblk_config *c) {
		c->nr_hw_queues = 1;
		c->write_cache = true;
	});
	KTEST_ASSERT(t, tb);
	struct request_queue *q = tb->q;
	/* Found by name once registered. */
	struct elevator_type *found;
	{
		// The type is on the global list only while this lock is held, so no other lookup can find
		// it.
		Guard<spinlock_t> g(&elv_list_lock);
		list_add_tail(&fifo_type.list, &elv_list);
		found = __elevator_find("testfifo");
		KTEST_EXPECT(t, __elevator_find("nosuch") == nullptr);
		list_del(&fifo_type.list);
	}
	KTEST_ASSERT(t, found == &fifo_type);
	blk_mq_freeze_queue(q);
	// Needs the frozen queue: no request may be under way while the way tags are handed out
	// changes.
	KTEST_ASSERT_EQ(t, blk_mq_init_sched(q, found), 0);
	blk_mq_unfreeze_queue(q);
	/* Twice the device's depth of 32. */
	KTEST_EXPECT_EQ(t, q->nr_requests, 64ul);
	KTEST_ASSERT(t, q->hctx_table[0]->sched_tags != nullptr);
	KTEST_EXPECT_EQ(t, q->hctx_table[0]->sched_tags->nr_tags, 64u);
	struct fifo_sched *fs = fifo_of(q);

	char *buf = static_cast<char *>(page_address(alloc_pages(GFP_KERNEL, 4)));
	fill(buf, 65536, 9);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE, (sector_t)i * 128, buf + i * 4096, 4096), 0);
	// io waits for each write, so nothing can merge and every hook runs once per write.
	KTEST_EXPECT_EQ(t, atomic_read(&fs->inserted), 8);
	KTEST_EXPECT_EQ(t, atomic_read(&fs->dispatched), 8);
	KTEST_EXPECT_EQ(t, fs->sched_tagged, 8);
	KTEST_EXPECT_EQ(t, atomic_read(&fs->prepared), 8);
	KTEST_EXPECT_EQ(t, atomic_read(&fs->finished), 8);
	KTEST_EXPECT_EQ(t, atomic_read(&fs->completed), 8);

	/* A plugged batch merges and reaches the scheduler as one. */
	struct counter c;
	counter_init(&c, 16);
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (int i = 0; i < 16; i++)
		submit_counted(tb, &c, REQ_OP_WRITE, 2048 + (sector_t)i * 8, buf + i * 4096, 4096);
	blk_finish_plug(&plug);
	wait_for_completion(&c.done);
	KTEST_EXPECT_EQ(t, atomic_read(&c.errors), 0);
	// Eight from before plus one: the sixteen neighbours merged in the plug.
	KTEST_EXPECT_EQ(t, atomic_read(&fs->inserted), 9);
	KTEST_EXPECT(t, !memcmp(tb->data + 2048 * 512, buf, 65536));

	/* Flushes go around the scheduler. */
	testblk_reset_stats(tb);
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_WRITE | REQ_PREFLUSH, 0, buf, 4096), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&tb->flushes), 1);
	// Only the data step of the write was inserted; the flush reached the driver without touching
	// this count.
	KTEST_EXPECT_EQ(t, atomic_read(&fs->inserted), 10);

	/* Reads under load, then detach. */
	atomic_t stop;
	atomic_set(&stop, 0);
	struct loader loaders[6];
	start_loaders(loaders, ARRAY_SIZE(loaders), tb, &stop, depth_fn);
	for (struct loader &l : loaders) {
		wait_for_completion(&l.exited);
		KTEST_EXPECT_EQ(t, atomic_read(&l.errors), 0);
	}
	// Each request that was prepared has also been finished, so the scheduler is owed none.
	KTEST_EXPECT_EQ(t, atomic_read(&fs->prepared), atomic_read(&fs->finished));
	blk_mq_freeze_queue(q);
	// Freezing drains the requests and quiescing keeps dispatch from calling the hooks while their
	// state is freed. The scheduler's requests go before the scheduler itself, and fs is dangling
	// after blk_mq_exit_sched.
	blk_mq_quiesce_queue(q);
	struct elevator_queue *eq = q->elevator;
	blk_mq_sched_free_rqs(q);
	blk_mq_exit_sched(q, eq);
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	KTEST_EXPECT(t, q->elevator == nullptr);
	KTEST_EXPECT(t, q->hctx_table[0]->sched_tags == nullptr);
	// I/O has to work on the driver's own tags again.
	KTEST_EXPECT_EQ(t, io(tb, REQ_OP_READ, 0, buf, 4096), 0);
	__free_pages(virt_to_page(buf), 4);
	testblk_destroy(tb);
}

} // namespace
} // namespace testblk_ktest
