// The block trace records on the host: the operation letters, each
// class's text for a table of records (device numbers, priorities, the
// empty command string, unterminated names), and the fills from
// requests, bios and buffers, passthrough and disk-less queues included.
#include <cstring>
#include <string>

#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/blktrace_api.h>
#include <korvu/buffer_head.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kdev_t.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <trace/events/block.h>

namespace blk_trace_test {

// Pins block trace output by comparing whole lines of text, working up in layers. The flag letters
// are checked first, then print functions run on records set by hand, and last the fill functions
// run on fake requests, bios and buffers whose records go through the same print functions. A line
// that is wrong only in the last layer therefore points at the fill. Printing goes through text(),
// except where truncation is tested. The fixture's tests share one fake disk, one reused request
// and the running task's name, which is changed for the test and put back afterwards.
TEST(BlkFillRwbs, LettersInOrder)
{
	struct Case {
		blk_opf_t opf;
		const char *text;
	} cases[] = {
		{REQ_OP_READ, "R"},
		{REQ_OP_WRITE, "W"},
		{REQ_OP_WRITE | REQ_SYNC, "WS"},
		{REQ_OP_READ | REQ_RAHEAD | REQ_SYNC, "RAS"},
		{REQ_OP_READ | REQ_SYNC | REQ_META, "RSM"},
		{REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA, "FWF"},
		{REQ_OP_FLUSH, "F"},
		{REQ_OP_FLUSH | REQ_PREFLUSH, "FF"},
		{REQ_OP_DISCARD, "D"},
		{REQ_OP_SECURE_ERASE, "DE"},
		{REQ_OP_WRITE_ZEROES, "N"},
		{REQ_OP_ZONE_APPEND, "N"},
		{REQ_OP_DRV_IN, "N"},
		/* Flags that carry no letter leave none. */
		{REQ_OP_WRITE | REQ_NOMERGE | REQ_IDLE | REQ_FAILFAST_DEV, "W"},
		/* The longest text still fits the 8 bytes with its NUL. */
		{REQ_OP_SECURE_ERASE | REQ_PREFLUSH | REQ_FUA | REQ_RAHEAD | REQ_SYNC | REQ_META, "FDEFASM"},
	};
	for (const Case &c : cases) {
		// One byte more than the 8 the function may use. With all nine set to 'x', a NUL found by
		// the string compare must have been written by the call, and the ninth byte shows an
		// overrun.
		char rwbs[9];
		memset(rwbs, 'x', sizeof(rwbs));
		blk_fill_rwbs(rwbs, c.opf);
		EXPECT_STREQ(rwbs, c.text) << std::hex << c.opf;
		EXPECT_EQ(rwbs[8], 'x') << "wrote past the 8 bytes for " << c.text;
	}
}

// Stores a name as a fixed field: zero padded, and with no NUL when the string fills all 8 bytes.
// The strnlen() bound cuts a longer string instead of writing past the field.
void set8(char *field, const char *s)
{
	memset(field, 0, 8);
	memcpy(field, s, strnlen(s, 8));
}
// As set8() for 16-byte task names. A name of exactly 16 characters leaves no terminator, so a
// print function has to stop at the field's width.
void set16(char *field, const char *s)
{
	memset(field, 0, 16);
	memcpy(field, s, strnlen(s, 16));
}

// Prints a record and checks that the returned count equals the length of the text. That holds
// only while the text fits in 256 bytes: a truncated print returns the full length, so the
// truncation test calls its print function directly.
template <typename Rec, typename Print> std::string text(const Rec &r, Print print)
{
	char buf[256];
	int n = print(&r, buf, sizeof(buf));
	EXPECT_EQ(n, (int)strlen(buf));
	return buf;
}

// The major number sits above the 20 minor bits: 8 * 1048576 + 16 = 8388624, printed as "8,16".
const u32 SDB = MKDEV(8, 16);
const u32 SDB1 = MKDEV(8, 17);
const u32 WIDE = 0xffffffffu; /* major 4095, minor 1048575 */

TEST(BlockTracePrint, BioClasses)
{
	struct trace_event_raw_block_bio bio = {};
	bio.dev = SDB;
	bio.sector = 2048;
	bio.nr_sector = 8;
	set8(bio.rwbs, "WS");
	set16(bio.comm, "dd");
	EXPECT_EQ(text(bio, block_bio_print), "8,16 WS 2048 + 8 [dd]\n");
	/* The device number splits at bit 20 into major and minor. */
	bio.dev = WIDE;
	// The largest 64-bit value, which would print as -1 if the sector were treated as signed. The
	// letters and the count of 8 carry over from the first record.
	bio.sector = ~0ULL;
	set16(bio.comm, "0123456789abcdef"); /* all 16 bytes, no NUL */
	EXPECT_EQ(text(bio, block_bio_print), "4095,1048575 WS 18446744073709551615 + 8 [0123456789abcdef]\n");

	struct trace_event_raw_block_bio_complete done = {};
	done.dev = SDB;
	done.sector = 10;
	done.nr_sector = 2;
	// Errors are kept as negative errno values and printed as they are, so -EIO gives [-5].
	done.error = -EIO;
	set8(done.rwbs, "R");
	EXPECT_EQ(text(done, block_bio_complete_print), "8,16 R 10 + 2 [-5]\n");

	struct trace_event_raw_block_bio_remap remap = {};
	remap.dev = SDB;
	remap.sector = 2100;
	remap.nr_sector = 8;
	// The old pair is where the I/O was aimed before remapping. Sector 52 of a partition starting
	// at 2048 is sector 2100 of the disk, which is the new pair.
	remap.old_dev = SDB1;
	remap.old_sector = 52;
	set8(remap.rwbs, "W");
	EXPECT_EQ(text(remap, block_bio_remap_print), "8,16 W 2100 + 8 <- (8,17) 52\n");

	struct trace_event_raw_block_split split = {};
	split.dev = SDB;
	split.sector = 1000;
	split.new_sector = 1256;
	set8(split.rwbs, "R");
	set16(split.comm, "fio");
	EXPECT_EQ(text(split, block_split_print), "8,16 R 1000 / 1256 [fio]\n");

	struct trace_event_raw_block_buffer buf = {};
	buf.dev = SDB1;
	buf.sector = 12;
	// This size is in bytes, unlike the sector counts of the other classes.
	buf.size = 4096;
	EXPECT_EQ(text(buf, block_buffer_print), "8,17 sector=12 size=4096\n");

	struct trace_event_raw_block_plug plug = {};
	set16(plug.comm, "kworker/0:1H");
	EXPECT_EQ(text(plug, block_plug_print), "[kworker/0:1H]\n");
	struct trace_event_raw_block_unplug unplug = {};
	unplug.nr_rq = 3;
	set16(unplug.comm, "dd");
	EXPECT_EQ(text(unplug, block_unplug_print), "[dd] 3\n");
}

TEST(BlockTracePrint, RequestClassesWithPriorities)
{
	// A priority packs the class from bit 13 up, a 10-bit hint from bit 3 and a 3-bit level at the
	// bottom, and prints in that order. (1 << 13) | (3 << 3) | 7 is 8223 and reads "rt,3,7". The
	// last case fills the hint with ones, giving 1023, under a class that has no name.
	struct Prio {
		u16 ioprio;
		const char *text;
	} prios[] = {
		{0, "none,0,0"},
		{(1 << 13) | (3 << 3) | 7, "rt,3,7"},
		{(2 << 13) | 4, "be,0,4"},
		{(3 << 13), "idle,0,0"},
		{(7 << 13) | (0x3ff << 3), "invalid,1023,0"},
	};
	for (const Prio &p : prios) {
		struct trace_event_raw_block_rq rq = {};
		rq.dev = SDB;
		rq.sector = 4096;
		rq.nr_sector = 16;
		rq.bytes = 8192;
		rq.ioprio = p.ioprio;
		set8(rq.rwbs, "WFS");
		set16(rq.comm, "sync");
		// The upper 16 bits hold the command string's length, its NUL included, and the lower 16
		// its offset from the start of the record. The offset depends on the class: 64 here, 48
		// for completions and 44 for requeues.
		rq.__data_loc_cmd = (1 << 16) | 64;
		EXPECT_EQ(text(rq, block_rq_print), std::string("8,16 WFS 8192 () 4096 + 16 ") + p.text + " [sync]\n");

		struct trace_event_raw_block_rq_completion done = {};
		done.dev = SDB;
		done.sector = 4096;
		done.nr_sector = 16;
		done.error = -ENOSPC;
		done.ioprio = p.ioprio;
		set8(done.rwbs, "W");
		done.__data_loc_cmd = (1 << 16) | 48;
		EXPECT_EQ(text(done, block_rq_completion_print), std::string("8,16 W () 4096 + 16 ") + p.text + " [-28]\n");

		// The device is left zero and prints as "0,0". No error is set for this class either, yet
		// its text still ends in [0].
		struct trace_event_raw_block_rq_requeue requeue = {};
		requeue.sector = 7;
		requeue.nr_sector = 1;
		requeue.ioprio = p.ioprio;
		set8(requeue.rwbs, "R");
		requeue.__data_loc_cmd = (1 << 16) | 44;
		EXPECT_EQ(text(requeue, block_rq_requeue_print), std::string("0,0 R () 7 + 1 ") + p.text + " [0]\n");
	}

	struct trace_event_raw_block_rq_remap remap = {};
	remap.dev = SDB;
	remap.sector = 300;
	remap.nr_sector = 24;
	remap.old_dev = MKDEV(253, 2);
	remap.old_sector = 100;
	remap.nr_bios = 3;
	set8(remap.rwbs, "R");
	EXPECT_EQ(text(remap, block_rq_remap_print), "8,16 R 300 + 24 <- (253,2) 100 3\n");
}

TEST(BlockTracePrint, TruncatesLikeSnprintf)
{
	struct trace_event_raw_block_unplug unplug = {};
	unplug.nr_rq = 12;
	set16(unplug.comm, "dd");
	// The full text "[dd] 12\n" is 8 characters. Six bytes hold the first five and the NUL, while
	// the return value still reports 8.
	char buf[6];
	EXPECT_EQ(block_unplug_print(&unplug, buf, sizeof(buf)), 8);
	EXPECT_STREQ(buf, "[dd] ");
}

/* A disk sdb with a partition sdb1 of 2048 sectors at 2048, a queue,
 * and a task name to see in the records. */
class BlockTraceFill : public ::testing::Test {
protected:
	void SetUp() override
	{
		disk_.part0 = &whole_;
		whole_.bd_disk = &disk_;
		whole_.bd_dev = SDB;
		part_.bd_disk = &disk_;
		part_.bd_dev = SDB1;
		part_.bd_start_sect = 2048;
		q_.disk = &disk_;
		// The task name belongs to the running task, not to the fixture, so it is saved before
		// being overwritten and TearDown() restores it for whatever runs next.
		memcpy(saved_comm_, current->comm, sizeof(saved_comm_));
		memset(current->comm, 0, sizeof(current->comm));
		strcpy(current->comm, "blkfill");
	}
	void TearDown() override { memcpy(current->comm, saved_comm_, sizeof(saved_comm_)); }

	// Hands out the next of four zeroed slots, so several bios can be alive together. Slots are
	// not reused within a test, which limits a test to four calls. The zeroing also leaves bi_next
	// null, so a new bio ends its chain.
	struct bio *bio_on(struct block_device *bdev, blk_opf_t opf, sector_t sector, unsigned int bytes)
	{
		struct bio *b = reinterpret_cast<struct bio *>(bio_store_[nbios_++]);
		memset(b, 0, sizeof(*b));
		b->bi_bdev = bdev;
		b->bi_opf = opf;
		b->bi_iter.bi_sector = sector;
		b->bi_iter.bi_size = bytes;
		return b;
	}
	// Rebuilds the one shared request, so a pointer from an earlier call now sees the new
	// contents. Clearing it also drops any bio attached before, and with it the priority that bio
	// carried.
	struct request *rq_of(blk_opf_t opf, sector_t sector, unsigned int bytes)
	{
		memset(&rq_, 0, sizeof(rq_));
		rq_.q = &q_;
		rq_.cmd_flags = opf;
		rq_.__sector = sector;
		rq_.__data_len = bytes;
		return &rq_;
	}
	// Expects a fill made with interrupts on and preemption enabled. HeaderCarriesTheContext
	// changes both and so compares the fields itself.
	void expect_header(const struct block_trace_entry &ent, unsigned short type)
	{
		EXPECT_EQ(ent.common_type, type);
		EXPECT_EQ(ent.common_pid, current->pid);
		EXPECT_EQ(ent.common_flags, 0);
		EXPECT_EQ(ent.common_preempt_count, 0);
	}

	struct gendisk disk_ = {};
	struct block_device whole_ = {};
	struct block_device part_ = {};
	struct request_queue q_ = {};
	struct request rq_ = {};
	// Raw bytes have no alignment of their own, so alignas is needed before a slot can be used as
	// a struct bio.
	alignas(struct bio) unsigned char bio_store_[4][sizeof(struct bio)];
	int nbios_ = 0;
	char saved_comm_[TASK_COMM_LEN];
};

TEST_F(BlockTraceFill, RequestRecords)
{
	struct request *rq = rq_of(REQ_OP_WRITE | REQ_SYNC, 100, 4096);
	rq->bio = bio_on(&whole_, REQ_OP_WRITE, 100, 4096);
	// The priority is put on the bio alone, and the record is expected to pick it up from there:
	// (2 << 13) | 4 prints as "be,0,4".
	rq->bio->bi_ioprio = (2 << 13) | 4;

	struct {
		struct trace_event_raw_block_rq r;
		char canary[4];
	} rec;
	// Filling with 0xaa makes a field that the fill forgets show up as garbage, and prepares the
	// canary behind the record.
	memset(&rec, 0xaa, sizeof(rec));
	block_rq_fill(&rec.r, 77, rq);
	expect_header(rec.r.ent, 77);
	EXPECT_EQ(rec.r.dev, SDB);
	EXPECT_EQ(rec.r.sector, 100u);
	EXPECT_EQ(rec.r.nr_sector, 8u);
	EXPECT_EQ(rec.r.bytes, 4096u);
	EXPECT_EQ(rec.r.ioprio, (2 << 13) | 4);
	EXPECT_STREQ(rec.r.rwbs, "WS");
	EXPECT_STREQ(rec.r.comm, "blkfill");
	/* The empty command string: length 1 at the end of the fixed part. */
	EXPECT_EQ(rec.r.__data_loc_cmd, (1u << 16) | 64);
	EXPECT_EQ(reinterpret_cast<const char *>(&rec)[64], '\0');
	// The first byte past the record must still be 0xaa, so the fill may write the command's NUL
	// but nothing beyond the record's size.
	EXPECT_EQ(reinterpret_cast<const unsigned char *>(&rec)[BLOCK_RQ_RECORD_SIZE], 0xaa);
	EXPECT_EQ(text(rec.r, block_rq_print), "8,16 WS 4096 () 100 + 8 be,0,4 [blkfill]\n");

	/* A passthrough request: no sector, no sectors, but its bytes. */
	rq = rq_of(REQ_OP_DRV_IN, 555, 512);
	// The record still holds the previous write's sector 100, 8 sectors and priority. The zeros
	// expected below must therefore be stored by this fill, not merely left unset.
	block_rq_fill(&rec.r, 77, rq);
	EXPECT_EQ(text(rec.r, block_rq_print), "8,16 N 512 () 0 + 0 none,0,0 [blkfill]\n");
	/* A start sector of all ones records 0. */
	rq = rq_of(REQ_OP_FLUSH | REQ_PREFLUSH, (sector_t)-1, 0);
	block_rq_fill(&rec.r, 77, rq);
	EXPECT_EQ(text(rec.r, block_rq_print), "8,16 FF 0 () 0 + 0 none,0,0 [blkfill]\n");
	/* A queue without a disk. */
	q_.disk = nullptr;
	rq = rq_of(REQ_OP_READ, 8, 1024);
	block_rq_fill(&rec.r, 77, rq);
	EXPECT_EQ(text(rec.r, block_rq_print), "0,0 R 1024 () 8 + 2 none,0,0 [blkfill]\n");

	struct trace_event_raw_block_rq_requeue requeue;
	memset(&requeue, 0xaa, sizeof(requeue));
	// The disk was detached for the case above. Without this line the requeue records would print
	// device "0,0".
	q_.disk = &disk_;
	rq = rq_of(REQ_OP_DRV_OUT, 9, 4096);
	block_rq_requeue_fill(&requeue, 3, rq);
	expect_header(requeue.ent, 3);
	EXPECT_EQ(requeue.__data_loc_cmd, (1u << 16) | 44);
	EXPECT_EQ(text(requeue, block_rq_requeue_print), "8,16 N () 0 + 0 none,0,0 [0]\n");
	rq = rq_of(REQ_OP_READ | REQ_RAHEAD | REQ_SYNC, 9, 4096);
	block_rq_requeue_fill(&requeue, 3, rq);
	EXPECT_EQ(text(requeue, block_rq_requeue_print), "8,16 RAS () 9 + 8 none,0,0 [0]\n");
}

TEST_F(BlockTraceFill, CompletionRecords)
{
	// The byte count is what this completion covers, not the request's size, which stays 4096
	// throughout. 1024 bytes therefore print as 2 sectors and 0 bytes as 0. The status is turned
	// into an errno before it is recorded.
	struct Case {
		blk_opf_t opf;
		blk_status_t status;
		unsigned int nr_bytes;
		const char *text;
	} cases[] = {
		{REQ_OP_WRITE, BLK_STS_OK, 4096, "8,16 W () 64 + 8 none,0,0 [0]\n"},
		{REQ_OP_WRITE, BLK_STS_IOERR, 1024, "8,16 W () 64 + 2 none,0,0 [-5]\n"},
		{REQ_OP_READ, BLK_STS_NOSPC, 512, "8,16 R () 64 + 1 none,0,0 [-28]\n"},
		{REQ_OP_READ, BLK_STS_TIMEOUT, 0, "8,16 R () 64 + 0 none,0,0 [-110]\n"},
		/* Completion keeps a passthrough request's sector. */
		{REQ_OP_DRV_IN, BLK_STS_OK, 512, "8,16 N () 64 + 1 none,0,0 [0]\n"},
		/* A status past the table records -EIO. */
		{REQ_OP_READ, 25, 512, "8,16 R () 64 + 1 none,0,0 [-5]\n"},
	};
	for (const Case &c : cases) {
		struct trace_event_raw_block_rq_completion rec;
		memset(&rec, 0xaa, sizeof(rec));
		block_rq_completion_fill(&rec, 9, rq_of(c.opf, 64, 4096), c.status, c.nr_bytes);
		expect_header(rec.ent, 9);
		EXPECT_EQ(rec.__data_loc_cmd, (1u << 16) | 48);
		EXPECT_EQ(text(rec, block_rq_completion_print), c.text);
	}
}

TEST_F(BlockTraceFill, BioRecords)
{
	// The sector is already counted from the start of the disk: 2048 + 10 = 2058. The fills must
	// not add the partition's start again. 8192 bytes are 16 sectors.
	struct bio *bio = bio_on(&part_, REQ_OP_WRITE | REQ_FUA, 2048 + 10, 8192);

	struct trace_event_raw_block_bio b;
	block_bio_fill(&b, 5, bio);
	expect_header(b.ent, 5);
	/* Bios name the whole disk even when they were sent to a partition. */
	EXPECT_EQ(text(b, block_bio_print), "8,16 WF 2058 + 16 [blkfill]\n");

	struct trace_event_raw_block_bio_remap remap;
	// The last two arguments are the location before remapping and print in the parentheses. The
	// new location comes from the bio itself.
	block_bio_remap_fill(&remap, 6, bio, SDB1, 10);
	EXPECT_EQ(text(remap, block_bio_remap_print), "8,16 WF 2058 + 16 <- (8,17) 10\n");

	struct trace_event_raw_block_split split;
	block_split_fill(&split, 7, bio, 2058 + 8);
	EXPECT_EQ(text(split, block_split_print), "8,16 WF 2058 / 2066 [blkfill]\n");

	struct trace_event_raw_block_bio_complete done;
	// Set only now because the completion fill is the one that reports it, as -5.
	bio->bi_status = BLK_STS_IOERR;
	block_bio_complete_fill(&done, 8, &q_, bio);
	EXPECT_EQ(text(done, block_bio_complete_print), "8,16 WF 2058 + 16 [-5]\n");

	/* A bio on no device records device 0. */
	struct bio *lone = bio_on(nullptr, REQ_OP_READ, 4, 512);
	block_bio_fill(&b, 5, lone);
	EXPECT_EQ(text(b, block_bio_print), "0,0 R 4 + 1 [blkfill]\n");
}

TEST_F(BlockTraceFill, RemappedRequestCountsItsBios)
{
	// Three bios of 4096 bytes make 12288 bytes, or 24 sectors, laid end to end at 300, 308 and
	// 316.
	struct request *rq = rq_of(REQ_OP_READ, 300, 3 * 4096);
	struct bio *a = bio_on(&whole_, REQ_OP_READ, 300, 4096);
	struct bio *b = bio_on(&whole_, REQ_OP_READ, 308, 4096);
	struct bio *c = bio_on(&whole_, REQ_OP_READ, 316, 4096);
	a->bi_next = b;
	b->bi_next = c;
	rq->bio = a;
	rq->biotail = c;
	struct trace_event_raw_block_rq_remap rec;
	block_rq_remap_fill(&rec, 2, rq, MKDEV(253, 2), 100);
	EXPECT_EQ(rec.nr_bios, 3u);
	EXPECT_EQ(text(rec, block_rq_remap_print), "8,16 R 300 + 24 <- (253,2) 100 3\n");
}

TEST_F(BlockTraceFill, BufferPlugAndUnplug)
{
	struct buffer_head bh = {};
	bh.b_bdev = &part_;
	// The block number is recorded as it stands. With 1024-byte blocks, block 12 begins at
	// 512-byte sector 24, but the text says sector=12.
	bh.b_blocknr = 12;
	bh.b_size = 1024;
	struct trace_event_raw_block_buffer buf;
	block_buffer_fill(&buf, 1, &bh);
	expect_header(buf.ent, 1);
	/* A buffer names its own partition. */
	EXPECT_EQ(text(buf, block_buffer_print), "8,17 sector=12 size=1024\n");

	struct trace_event_raw_block_plug plug;
	block_plug_fill(&plug, 1, &q_);
	EXPECT_EQ(text(plug, block_plug_print), "[blkfill]\n");
	struct trace_event_raw_block_unplug unplug;
	block_unplug_fill(&unplug, 1, &q_, 5, false);
	EXPECT_EQ(text(unplug, block_unplug_print), "[blkfill] 5\n");
}

TEST_F(BlockTraceFill, HeaderCarriesTheContext)
{
	struct trace_event_raw_block_plug plug;
	unsigned long flags;
	// Only the fill runs with interrupts off and preemption disabled. The checks come after both
	// are restored, which works because the record keeps the state it saw.
	local_irq_save(flags);
	preempt_disable();
	block_plug_fill(&plug, 4, &q_);
	preempt_enable();
	local_irq_restore(flags);
	EXPECT_EQ(plug.ent.common_flags, BLOCK_TRACE_FLAG_IRQS_OFF);
	// One preempt_disable() counts as 1. Turning interrupts off shows in the flags and adds
	// nothing here.
	EXPECT_EQ(plug.ent.common_preempt_count, 1);
}

} // namespace blk_trace_test
