// The block trace events seen by probes on testblk: the events and their
// text, in order, for a plain read, a merged write pair under a plug, a
// split, a requeue, a partition remap, a failed request, a passthrough
// request on a queue without a disk, and a read-ahead sync read.
#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/guard.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <trace/events/block.h>

#include "../../drivers/block/testblk.h"

namespace trace_ktest {
namespace {

// Events past this many are counted but not stored; the longest list expected here has ten lines.
constexpr unsigned int LOG_LINES = 32;
// Bounds the printed record as well as the stored line, so a stored line is cut short if event
// name, space and text don't fit together.
constexpr unsigned int LINE_LEN = 160;

/* What the probes saw on the watched disk and queues: "event text". */
struct trace_log {
	spinlock_t lock;
	struct gendisk *disk;
	// The queue of the watched disk, and one extra queue or null.
	struct request_queue *q[2];
	// Events seen since the last reset. It can exceed LOG_LINES, so a loop over the lines must
	// check both bounds.
	unsigned int n;
	char line[LOG_LINES][LINE_LEN];
};
// The probes are registered with a null data pointer, so they find their filter and log in this
// one global. Two watches can't be active at once: the second would overwrite the targets of the
// first.
trace_log tlog;

// Without the null test, a null queue would match the empty second slot.
bool watched_q(struct request_queue *q) { return q && (q == tlog.q[0] || q == tlog.q[1]); }
// Compares disks, not block devices, so a bio on a partition matches as well as one on the whole
// disk.
bool watched_bio(struct bio *bio) { return bio->bi_bdev && bio->bi_bdev->bd_disk == tlog.disk; }

// Common end of the probes: turns a filled record into its trace text with the event's own print
// function, then appends "event text" to the log.
template <typename Rec, typename Print> void log_record(const char *event, const Rec *rec, Print print)
{
	char text[LINE_LEN];
	print(rec, text, sizeof(text));
	size_t len = strlen(text);
	// The expected strings carry no newline. The length test keeps an empty text from being
	// indexed before its start.
	if (len && text[len - 1] == '\n')
		text[len - 1] = '\0';
	// The slot is written and the count raised under one lock hold, so concurrent probes can't
	// take the same slot.
	Guard<spinlock_t, IrqSave> g(&tlog.lock);
	if (tlog.n < LOG_LINES)
		snprintf(tlog.line[tlog.n], LINE_LEN, "%s %s", event, text);
	// Counted even when the line was dropped, so an overlong run still fails the count check in
	// expect().
	tlog.n++;
}

// The probe goes through the event's own fill and print functions, so the tests check the real
// trace text. The stringized event name becomes the first word of the line.
#define RQ_PROBE(event)                                                             \
	void probe_##event(void *, struct request *rq)                              \
	{                                                                           \
		if (!watched_q(rq->q))                                              \
			return;                                                     \
		struct trace_event_raw_block_rq rec;                                \
		block_rq_fill(&rec, 0, rq);                                         \
		log_record(#event, &rec, block_rq_print);                           \
	}
#define BIO_PROBE(event)                                                            \
	void probe_##event(void *, struct bio *bio)                                 \
	{                                                                           \
		if (!watched_bio(bio))                                              \
			return;                                                     \
		struct trace_event_raw_block_bio rec;                               \
		block_bio_fill(&rec, 0, bio);                                       \
		log_record(#event, &rec, block_bio_print);                          \
	}
// Completion events also pass a status and a byte count, which end up in the record as the error
// in brackets and the sector count.
#define DONE_PROBE(event)                                                                   \
	void probe_##event(void *, struct request *rq, blk_status_t error, unsigned int nr_bytes) \
	{                                                                                   \
		if (!watched_q(rq->q))                                                      \
			return;                                                             \
		struct trace_event_raw_block_rq_completion rec;                             \
		block_rq_completion_fill(&rec, 0, rq, error, nr_bytes);                     \
		log_record(#event, &rec, block_rq_completion_print);                        \
	}
// Each name in BLOCK_TRACE_EACH needs a probe_ function, from these macros or written out below.
RQ_PROBE(block_rq_insert)
RQ_PROBE(block_rq_issue)
RQ_PROBE(block_rq_merge)
RQ_PROBE(block_io_start)
RQ_PROBE(block_io_done)
BIO_PROBE(block_bio_backmerge)
BIO_PROBE(block_bio_frontmerge)
BIO_PROBE(block_bio_queue)
BIO_PROBE(block_getrq)
DONE_PROBE(block_rq_complete)
DONE_PROBE(block_rq_error)

void probe_block_rq_requeue(void *, struct request *rq)
{
	if (!watched_q(rq->q))
		return;
	// Requeue has its own record type, with no byte count in its text, so RQ_PROBE doesn't fit.
	struct trace_event_raw_block_rq_requeue rec;
	block_rq_requeue_fill(&rec, 0, rq);
	log_record("block_rq_requeue", &rec, block_rq_requeue_print);
}
void probe_block_bio_complete(void *, struct request_queue *q, struct bio *bio)
{
	// Filtered by the bio's disk; the queue is only passed on to the record.
	if (!watched_bio(bio))
		return;
	struct trace_event_raw_block_bio_complete rec;
	block_bio_complete_fill(&rec, 0, q, bio);
	log_record("block_bio_complete", &rec, block_bio_complete_print);
}
void probe_block_plug(void *, struct request_queue *q)
{
	// The plug text names no device, so this filter is all that keeps plugs of other disks out of
	// the log.
	if (!watched_q(q))
		return;
	struct trace_event_raw_block_plug rec;
	block_plug_fill(&rec, 0, q);
	log_record("block_plug", &rec, block_plug_print);
}
void probe_block_unplug(void *, struct request_queue *q, unsigned int depth, bool explicit_unplug)
{
	// As with plug, the queue is the only thing to filter on. The depth is the number that ends
	// the line.
	if (!watched_q(q))
		return;
	struct trace_event_raw_block_unplug rec;
	block_unplug_fill(&rec, 0, q, depth, explicit_unplug);
	log_record("block_unplug", &rec, block_unplug_print);
}
void probe_block_split(void *, struct bio *bio, unsigned int new_sector)
{
	if (!watched_bio(bio))
		return;
	struct trace_event_raw_block_split rec;
	block_split_fill(&rec, 0, bio, new_sector);
	log_record("block_split", &rec, block_split_print);
}
// By now the bio already points at the disk; dev and from are where it came from, printed after
// the arrow.
void probe_block_bio_remap(void *, struct bio *bio, dev_t dev, sector_t from)
{
	if (!watched_bio(bio))
		return;
	struct trace_event_raw_block_bio_remap rec;
	block_bio_remap_fill(&rec, 0, bio, dev, from);
	log_record("block_bio_remap", &rec, block_bio_remap_print);
}

// One list drives both registration and removal, so the two can't drift apart. A new event needs
// an entry here and a probe above.
#define BLOCK_TRACE_EACH(X)                                                                       \
	X(block_rq_insert) X(block_rq_issue) X(block_rq_merge) X(block_io_start) X(block_io_done) \
	X(block_bio_backmerge) X(block_bio_frontmerge) X(block_bio_queue) X(block_getrq)         \
	X(block_rq_complete) X(block_rq_error) X(block_rq_requeue) X(block_bio_complete)         \
	X(block_plug) X(block_unplug) X(block_split) X(block_bio_remap)

/* Probes on every event raised by I/O, for one test. */
struct watch {
	struct ktest *t;
	watch(struct ktest *t, struct testblk *tb, struct request_queue *extra = nullptr) : t(t)
	{
		// Lock, targets and count are set before the first registration, because a probe may fire
		// as soon as it is registered.
		spin_lock_init(&tlog.lock);
		tlog.disk = tb->disk;
		tlog.q[0] = tb->q;
		tlog.q[1] = extra;
		tlog.n = 0;
// A failed registration marks the test as failed but doesn't stop it.
#define REGISTER(event) KTEST_EXPECT_EQ(t, register_trace_##event(probe_##event, nullptr), 0);
		BLOCK_TRACE_EACH(REGISTER)
#undef REGISTER
	}
	// The tests keep the watch in an inner block, so this runs before the disk is torn down.
	~watch()
	{
#define UNREGISTER(event) unregister_trace_##event(probe_##event, nullptr);
		BLOCK_TRACE_EACH(UNREGISTER)
#undef UNREGISTER
		tlog.disk = nullptr;
		tlog.q[0] = tlog.q[1] = nullptr;
	}
	// Starts a new step within one test. Old text stays in the lines, so a line means something
	// only when its index is below the count.
	void reset()
	{
		Guard<spinlock_t, IrqSave> g(&tlog.lock);
		tlog.n = 0;
	}
	/* The lines seen must be `want` exactly, in order; "{d}" stands for
	 * the disk's "major,minor" and "{c}" for the test task's name. */
	void expect(const char *const *want, unsigned int nr, const char *what)
	{
		char dev[24];
		dev_t d = disk_devt(tlog.disk);
		snprintf(dev, sizeof(dev), "%u,%u", MAJOR(d), MINOR(d));
		// Gathers count and text mismatches, so that the whole log is dumped once at the end and
		// not per line.
		bool ok = tlog.n == nr;
		KTEST_EXPECT_EQ(t, tlog.n, nr);
		// Stops at the shortest of the lines wanted, seen and stored; a difference in length is
		// already reported by the count check.
		for (unsigned int i = 0; i < nr && i < tlog.n && i < LOG_LINES; i++) {
			char line[LINE_LEN];
			size_t o = 0;
			// Expands the placeholders: with a disk numbered 259,3, "{d} RS 8 + 8" becomes "259,3
			// RS 8 + 8". A letter other than d or c leaves the braces as plain text.
			for (const char *p = want[i]; *p && o < sizeof(line) - 1; p++) {
				const char *sub = nullptr;
				// The test of p[1] comes before p[2] so that a brace at the end of the string
				// isn't read past its terminator.
				if (p[0] == '{' && p[1] && p[2] == '}')
					sub = p[1] == 'd' ? dev : p[1] == 'c' ? current->comm : nullptr;
				if (sub) {
					// strscpy returns a negative value when the text doesn't fit; the offset then
					// stays put and remains inside the buffer.
					o += strscpy(line + o, sub, sizeof(line) - o) >= 0 ? strlen(sub) : 0;
					// Skips two characters; the loop's own step skips the third.
					p += 2;
				} else {
					line[o++] = *p;
				}
			}
			line[o] = '\0';
			if (strcmp(line, tlog.line[i]))
				ok = false;
			KTEST_EXPECT_STREQ(t, tlog.line[i], line);
		}
		if (!ok)
			for (unsigned int i = 0; i < tlog.n && i < LOG_LINES; i++)
				pr_info("trace_ktest: %s: saw %s\n", what, tlog.line[i]);
	}
};

/* A registered testblk disk (so that records carry its number), with
 * one partition at sector 2048 when asked. */
struct testblk *make(struct ktest *t, void (*tune)(struct testblk_config *) = nullptr, bool partition = false)
{
	// The tests compare exact sequences, so the defaults are one hardware queue and inline
	// completion.
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.queue_depth = 8;
	cfg.nr_sectors = 8192;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	// Runs after the defaults, so a test can override any of them.
	if (tune)
		tune(&cfg);
	struct testblk *tb = testblk_create(&cfg);
	if (IS_ERR(tb)) {
		KTEST_EXPECT(t, !IS_ERR(tb));
		return nullptr;
	}
	// Sector 0 must be ready before the disk is added, since adding it scans for partitions.
	memset(tb->data, 0, 4096);
	if (partition)
		testblk_put_mbr_entry(tb->data, 0, 0x83, 2048, 2048);
	strscpy(tb->disk->disk_name, "kttrace", sizeof(tb->disk->disk_name));
	// On failure the disk was never added, so only testblk_destroy() is needed, not unmake().
	if (device_add_disk(nullptr, tb->disk, nullptr)) {
		KTEST_EXPECT(t, false);
		testblk_destroy(tb);
		return nullptr;
	}
	// A zero number would print as 0,0, the same as a request without a disk.
	KTEST_EXPECT_NE(t, disk_devt(tb->disk), (dev_t)0);
	return tb;
}

void unmake(struct testblk *tb)
{
	del_gendisk(tb->disk);
	testblk_destroy(tb);
}

// Returns an unsubmitted bio that the caller must put. There is room for four segments, and len
// should be a multiple of PAGE_SIZE because whole pages are added: 8192 takes pages 0 and 1 with 4
// KiB pages.
struct bio *bio_on(struct block_device *bdev, blk_opf_t opf, sector_t sector, struct page *page, unsigned int len)
{
	struct bio *bio = bio_alloc(bdev, 4, opf, GFP_KERNEL);
	bio->bi_iter.bi_sector = sector;
	for (unsigned int off = 0; off < len; off += PAGE_SIZE)
		bio_add_page(bio, page + off / PAGE_SIZE, PAGE_SIZE, 0);
	return bio;
}

// Submits and waits, which adds the sync flag: that is the S in the expected RS and WS. Returns 0
// or a negative errno.
int io(struct block_device *bdev, blk_opf_t opf, sector_t sector, struct page *page, unsigned int len)
{
	struct bio *bio = bio_on(bdev, opf, sector, page, len);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

// The number of lines wanted comes from the argument list, so adding or removing a string also
// changes the count checked.
#define EXPECT_LINES(w, what, ...)                                       \
	do {                                                             \
		static const char *const want_[] = {__VA_ARGS__};        \
		(w).expect(want_, ARRAY_SIZE(want_), what);              \
	} while (0)

} // namespace

KTEST(disks, trace_events_of_reads_writes_and_failures)
{
	struct testblk *tb = make(t);
	KTEST_ASSERT(t, tb != nullptr);
	// Order 1 gives two contiguous pages; the merged pair uses one for each write.
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KTEST_ASSERT(t, pages != nullptr);
	struct block_device *whole = tb->disk->part0;
	{
		watch w(t, tb);

		KTEST_EXPECT_EQ(t, io(whole, REQ_OP_READ, 8, pages, 4096), 0);
		/* Waiting makes it a sync read; submission plugs. */
		EXPECT_LINES(w, "plain read", "block_bio_queue {d} RS 8 + 8 [{c}]", "block_getrq {d} RS 8 + 8 [{c}]",
			     "block_io_start {d} RS 4096 () 8 + 8 none,0,0 [{c}]", "block_plug [{c}]",
			     "block_unplug [{c}] 1", "block_rq_issue {d} RS 4096 () 8 + 8 none,0,0 [{c}]",
			     "block_rq_complete {d} RS () 8 + 8 none,0,0 [0]",
			     "block_io_done {d} RS 0 () 8 + 0 none,0,0 [{c}]");

		/* Read-ahead and sync print in that order after the operation. */
		w.reset();
		KTEST_EXPECT_EQ(t, io(whole, REQ_OP_READ | REQ_RAHEAD | REQ_SYNC, 16, pages, 4096), 0);
		KTEST_EXPECT(t, tlog.n > 0);
		char want[LINE_LEN];
		dev_t d = disk_devt(tb->disk);
		snprintf(want, sizeof(want), "block_bio_queue %u,%u RAS 16 + 8 [%s]", MAJOR(d), MINOR(d), current->comm);
		KTEST_EXPECT_STREQ(t, tlog.line[0], want);

		/* Two neighbouring writes under a plug become one request. */
		w.reset();
		struct blk_plug plug;
		// The plug holds back the first write so that the second can join it. Write a covers
		// sectors 100 to 107 and b starts at 108, hence a back merge into one request of 16
		// sectors.
		blk_start_plug(&plug);
		struct bio *a = bio_on(whole, REQ_OP_WRITE, 100, pages, 4096);
		struct bio *b = bio_on(whole, REQ_OP_WRITE, 108, pages + 1, 4096);
		// The completions live on the stack, so both must be waited for before this scope ends.
		struct completion done_a, done_b;
		init_completion(&done_a);
		init_completion(&done_b);
		a->bi_private = &done_a;
		b->bi_private = &done_b;
		a->bi_end_io = b->bi_end_io = [](struct bio *bio) {
			complete(static_cast<struct completion *>(bio->bi_private));
		};
		submit_bio(a);
		submit_bio(b);
		// Sends the held request to the driver, so it comes before the waits. The depth of 1 in
		// the unplug line is the one merged request.
		blk_finish_plug(&plug);
		wait_for_completion(&done_a);
		wait_for_completion(&done_b);
		KTEST_EXPECT_EQ(t, (int)a->bi_status, 0);
		bio_put(a);
		bio_put(b);
		EXPECT_LINES(w, "merged write pair", "block_bio_queue {d} W 100 + 8 [{c}]",
			     "block_getrq {d} W 100 + 8 [{c}]", "block_io_start {d} W 4096 () 100 + 8 none,0,0 [{c}]",
			     "block_plug [{c}]", "block_bio_queue {d} W 108 + 8 [{c}]",
			     "block_bio_backmerge {d} W 108 + 8 [{c}]", "block_unplug [{c}] 1",
			     "block_rq_issue {d} W 8192 () 100 + 16 none,0,0 [{c}]",
			     "block_rq_complete {d} W () 100 + 16 none,0,0 [0]",
			     "block_io_done {d} W 0 () 100 + 0 none,0,0 [{c}]");

		/* A failed request: its completion, then the error. */
		w.reset();
		tb->fail_sector = ~(sector_t)0;
		tb->fail_status = BLK_STS_IOERR;
		// One failure only, so the read in the next step succeeds. The same error shows as -EIO to
		// the submitter and as -5 in the trace.
		atomic_set(&tb->fail_count, 1);
		KTEST_EXPECT_EQ(t, io(whole, REQ_OP_WRITE, 200, pages, 4096), -EIO);
		EXPECT_LINES(w, "failed write", "block_bio_queue {d} WS 200 + 8 [{c}]",
			     "block_getrq {d} WS 200 + 8 [{c}]", "block_io_start {d} WS 4096 () 200 + 8 none,0,0 [{c}]",
			     "block_plug [{c}]", "block_unplug [{c}] 1",
			     "block_rq_issue {d} WS 4096 () 200 + 8 none,0,0 [{c}]",
			     "block_rq_complete {d} WS () 200 + 8 none,0,0 [-5]",
			     "block_rq_error {d} WS () 200 + 8 none,0,0 [-5]",
			     "block_io_done {d} WS 0 () 200 + 0 none,0,0 [{c}]");

		/* A busy driver refuses the request before starting it: it is
		 * requeued, then issued once the queue runs again. */
		w.reset();
		tb->busy_status = BLK_STS_RESOURCE;
		// One refusal only. The retry is invisible to the submitter, which still gets 0, and there
		// is a single issue line because the refused attempt never started the request.
		atomic_set(&tb->busy_count, 1);
		KTEST_EXPECT_EQ(t, io(whole, REQ_OP_READ, 300, pages, 4096), 0);
		EXPECT_LINES(w, "requeue", "block_bio_queue {d} RS 300 + 8 [{c}]", "block_getrq {d} RS 300 + 8 [{c}]",
			     "block_io_start {d} RS 4096 () 300 + 8 none,0,0 [{c}]", "block_plug [{c}]",
			     "block_unplug [{c}] 1", "block_rq_requeue {d} RS () 300 + 8 none,0,0 [0]",
			     "block_rq_issue {d} RS 4096 () 300 + 8 none,0,0 [{c}]",
			     "block_rq_complete {d} RS () 300 + 8 none,0,0 [0]",
			     "block_io_done {d} RS 0 () 300 + 0 none,0,0 [{c}]");
	}
	/* Nobody listens any more: nothing is recorded. */
	tlog.n = 0;
	// The watch has gone out of scope, so its probes are unregistered.
	KTEST_EXPECT_EQ(t, io(whole, REQ_OP_READ, 8, pages, 4096), 0);
	KTEST_EXPECT_EQ(t, tlog.n, 0u);
	__free_pages(pages, 1);
	unmake(tb);
}

KTEST(disks, trace_events_of_a_split_bio)
{
	// Eight sectors are 4 KiB, so the 8192-byte write below, 16 sectors, must become two requests.
	struct testblk *tb = make(t, [](struct testblk_config *cfg) { cfg->lim.max_hw_sectors = 8; });
	KTEST_ASSERT(t, tb != nullptr);
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KTEST_ASSERT(t, pages != nullptr);
	{
		watch w(t, tb);
		KTEST_EXPECT_EQ(t, io(tb->disk->part0, REQ_OP_WRITE, 0, pages, 8192), 0);
		KTEST_EXPECT(t, tlog.n >= 3);
		/* Queued whole, then split at the limit: the front half goes
		 * on, the rest starts at sector 8. */
		char want[LINE_LEN];
		dev_t d = disk_devt(tb->disk);
		snprintf(want, sizeof(want), "block_bio_queue %u,%u WS 0 + 16 [%s]", MAJOR(d), MINOR(d), current->comm);
		KTEST_EXPECT_STREQ(t, tlog.line[0], want);
		snprintf(want, sizeof(want), "block_split %u,%u WS 0 / 8 [%s]", MAJOR(d), MINOR(d), current->comm);
		KTEST_EXPECT_STREQ(t, tlog.line[1], want);
		unsigned int issued = 0;
		// Only the first two lines and the number of issues are fixed here, not the full order.
		// The trailing space in the prefix makes the whole event name match.
		for (unsigned int i = 0; i < tlog.n && i < LOG_LINES; i++)
			if (!strncmp(tlog.line[i], "block_rq_issue ", 15))
				issued++;
		KTEST_EXPECT_EQ(t, issued, 2u);
	}
	__free_pages(pages, 1);
	unmake(tb);
}

KTEST(disks, trace_events_of_a_partition_remap)
{
	struct testblk *tb = make(t, nullptr, true);
	KTEST_ASSERT(t, tb != nullptr);
	dev_t p1 = part_devt(tb->disk, 1);
	// part_devt() gives 0 when there is no such partition, which would mean the scan didn't find
	// the entry written by make().
	KTEST_ASSERT(t, p1 != 0);
	// The address of t serves only as a unique holder. Opening before the watch starts keeps the
	// open itself out of the log.
	struct file *f = bdev_file_open_by_dev(p1, BLK_OPEN_READ, &t, nullptr);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KTEST_ASSERT(t, pages != nullptr);
	{
		watch w(t, tb);
		KTEST_EXPECT_EQ(t, io(file_bdev(f), REQ_OP_READ, 10, pages, 4096), 0);
		char want[LINE_LEN];
		dev_t d = disk_devt(tb->disk);
		// Sector 10 of the partition is 2048 + 10 = 2058 on the disk.
		snprintf(want, sizeof(want), "block_bio_remap %u,%u RS 2058 + 8 <- (%u,%u) 10", MAJOR(d), MINOR(d),
			 MAJOR(p1), MINOR(p1));
		KTEST_EXPECT(t, tlog.n >= 2);
		KTEST_EXPECT_STREQ(t, tlog.line[0], want);
		/* Queued once, at its place on the disk. */
		snprintf(want, sizeof(want), "block_bio_queue %u,%u RS 2058 + 8 [%s]", MAJOR(d), MINOR(d), current->comm);
		KTEST_EXPECT_STREQ(t, tlog.line[1], want);
	}
	__free_pages(pages, 1);
	bdev_fput(f);
	// The last put of a file can be deferred; flushing it releases the partition before the disk
	// is removed.
	flush_delayed_fput();
	unmake(tb);
}

KTEST(disks, trace_events_of_passthrough_on_a_queue_without_disk)
{
	struct testblk *tb = make(t);
	KTEST_ASSERT(t, tb != nullptr);
	// Shares the tag set of testblk but has no gendisk, so its records show device 0,0.
	struct request_queue *q = blk_mq_alloc_queue(&tb->set, nullptr, tb);
	KTEST_ASSERT(t, !IS_ERR(q));
	{
		// Without the extra queue the probes would drop this request, as it isn't on the disk's
		// own queue.
		watch w(t, tb, q);
		struct request *rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, 0);
		KTEST_ASSERT(t, !IS_ERR(rq));
		/* A command with a 4 KiB payload: bytes, but no sectors. */
		rq->__data_len = 4096;
		// An arbitrary sector that shows the difference: insert and issue print 0 + 0 for a
		// passthrough request, while completion prints 77 + 8, from 4096 / 512.
		rq->__sector = 77;
		// Waits for the request to finish, so it can be freed right after.
		blk_execute_rq(rq, false);
		blk_mq_free_request(rq);
		KTEST_EXPECT(t, tlog.n >= 2);
		char want[LINE_LEN];
		snprintf(want, sizeof(want), "block_rq_insert 0,0 N 4096 () 0 + 0 none,0,0 [%s]", current->comm);
		KTEST_EXPECT_STREQ(t, tlog.line[0], want);
		snprintf(want, sizeof(want), "block_rq_issue 0,0 N 4096 () 0 + 0 none,0,0 [%s]", current->comm);
		KTEST_EXPECT_STREQ(t, tlog.line[1], want);
		/* Completion keeps the sector; testblk refuses the command. */
		KTEST_EXPECT_EQ(t, tlog.n, 3u);
		// -95 is EOPNOTSUPP. The count of three also shows that no block_rq_error line follows for
		// a passthrough request.
		KTEST_EXPECT_STREQ(t, tlog.line[2], "block_rq_complete 0,0 N () 77 + 8 none,0,0 [-95]");
	}
	// The queue uses the tag set in tb, so it must be gone before unmake().
	blk_mq_destroy_queue(q);
	blk_put_queue(q);
	unmake(tb);
}

KTEST(disks, trace_events_of_bio_completion_once_per_queued_bio)
{
	struct testblk *tb = make(t);
	KTEST_ASSERT(t, tb != nullptr);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KTEST_ASSERT(t, page != nullptr);
	{
		watch w(t, tb);
		/* A queued bio ended outside a request reports its completion
		 * and status once; a chained parent reports its own. */
		struct bio *parent = bio_on(tb->disk->part0, REQ_OP_WRITE, 40, page, 4096);
		// Sector and FUA flag differ from the parent's, so the two completion lines can be told
		// apart.
		struct bio *child = bio_on(tb->disk->part0, REQ_OP_WRITE | REQ_FUA, 32, page, 4096);
		struct completion done;
		init_completion(&done);
		parent->bi_private = &done;
		parent->bi_end_io = [](struct bio *bio) { complete(static_cast<struct completion *>(bio->bi_private)); };
		// The parent now ends only after both its own bio_endio() and the child's.
		bio_chain(child, parent);
		// Submission would normally set this flag; these bios are ended by hand and never
		// submitted.
		bio_set_flag(parent, BIO_TRACE_COMPLETION);
		bio_set_flag(child, BIO_TRACE_COMPLETION);
		// Set on the child only. The chain hands it to the parent, so both lines end in -28,
		// ENOSPC.
		child->bi_status = BLK_STS_NOSPC;
		bio_endio(parent);
		KTEST_EXPECT_EQ(t, tlog.n, 0u); /* the child still holds it */
		// Ends the child, then through the chain the parent, which gives the order of the lines
		// below.
		bio_endio(child);
		wait_for_completion(&done);
		// The flag is cleared when the event is raised, which keeps it to one per bio.
		KTEST_EXPECT(t, !bio_flagged(parent, BIO_TRACE_COMPLETION));
		EXPECT_LINES(w, "bio completion", "block_bio_complete {d} WF 32 + 8 [-28]",
			     "block_bio_complete {d} W 40 + 8 [-28]");
		// Only the parent is put here; the chain's end handler already dropped the child.
		bio_put(parent);
	}
	__free_page(page);
	unmake(tb);
}

} // namespace trace_ktest
