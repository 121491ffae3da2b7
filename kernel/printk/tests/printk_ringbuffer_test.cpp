#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>

#include "../internal.h"
#include "../printk_ringbuffer.h"

namespace printk_ringbuffer_test {

namespace {

// A ring over buffers the test owns.
struct Ring {
	Ring(unsigned text_bits, unsigned desc_bits)
		: text(1u << text_bits), descs(1u << desc_bits), infos(1u << desc_bits)
	{
		prb_init(&rb, text.data(), text_bits, descs.data(), desc_bits, infos.data());
	}

	// Reserves, writes text and commits; false when the reservation failed.
	bool write(const std::string &s, u32 caller = 0, bool final = true)
	{
		struct prb_reserved_entry e;
		struct printk_record r;

		prb_rec_init_wr(&r, s.size());
		if (!prb_reserve(&e, &rb, &r))
			return false;
		if (!s.empty())
			memcpy(r.text_buf, s.data(), s.size());
		r.info->text_len = s.size();
		r.info->caller_id = caller;
		r.info->level = 6;
		if (final)
			prb_final_commit(&e);
		else
			prb_commit(&e);
		return true;
	}

	// The record at or after seq: its sequence number and text.
	bool read(u64 seq, u64 *got, std::string *out)
	{
		struct printk_info info;
		struct printk_record r;
		char buf[2048];

		prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		if (!prb_read_valid(&rb, seq, &r))
			return false;
		*got = info.seq;
		out->assign(buf, std::min<size_t>(info.text_len, sizeof(buf)));
		return true;
	}

	std::vector<char> text;
	std::vector<struct prb_desc> descs;
	std::vector<struct printk_info> infos;
	struct printk_ringbuffer rb;
};

TEST(PrintkRingbuffer, StaticRingHasTheDefaultSizesAndInitialState)
{
	const struct prb_desc_ring &d = printk_rb_static.desc_ring;

	EXPECT_EQ(d.count_bits, 12u);
	EXPECT_EQ(printk_rb_static.text_data_ring.size_bits, 17u);
	EXPECT_EQ(log_buf_len, 131072u);
	// The initial ID maps to the last slot; the first record to slot 0.
	EXPECT_EQ(PRB_DESC0_ID(12), 0xFFFFEFFFul);
	EXPECT_EQ(PRB_DESC0_ID(12) & 4095, 4095u);
	EXPECT_EQ((PRB_DESC0_ID(12) + 1) & 4095, 0u);

	// A freshly built ring matches what the static one was built with.
	Ring ring(17, 12);
	EXPECT_EQ(atomic_long_read(&ring.rb.desc_ring.head_id), (long)0xFFFFEFFF);
	EXPECT_EQ(atomic_long_read(&ring.rb.text_data_ring.head_lpos), -(long)131072);
	EXPECT_EQ(ring.infos[0].seq, (u64)-4096);
	EXPECT_EQ(PRB_DESC_STATE(atomic_long_read(&ring.descs[4095].state_var)), (unsigned long)desc_reusable);
	EXPECT_EQ(prb_next_seq(&ring.rb), 0u);
	EXPECT_EQ(prb_next_reserve_seq(&ring.rb), 0u);
	EXPECT_EQ(prb_first_valid_seq(&ring.rb), 0u);
}

TEST(PrintkRingbuffer, FirstRecordGetsSlotZeroAndSequenceZero)
{
	Ring ring(10, 4);
	u64 seq;
	std::string text;

	ASSERT_TRUE(ring.write("hello"));
	EXPECT_EQ((unsigned long)atomic_long_read(&ring.rb.desc_ring.head_id), PRB_DESC0_ID(4) + 1);
	EXPECT_EQ(ring.infos[0].seq, 0u);
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(text, "hello");
	EXPECT_EQ(prb_next_seq(&ring.rb), 1u);
	EXPECT_EQ(prb_next_reserve_seq(&ring.rb), 1u);
	EXPECT_FALSE(ring.read(1, &seq, &text));
}

TEST(PrintkRingbuffer, EmptyTextNeedsNoBlock)
{
	Ring ring(10, 4);
	u64 seq;
	std::string text = "x";

	ASSERT_TRUE(ring.write(""));
	EXPECT_EQ(ring.descs[0].text_blk_lpos.begin, LPOS_NO_DATA);
	EXPECT_EQ(atomic_long_read(&ring.rb.text_data_ring.head_lpos), -(long)1024);
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, "");
}

TEST(PrintkRingbuffer, LargestTextFitsAndOneByteMoreIsRefusedUntouched)
{
	Ring ring(10, 4);
	u64 seq;
	std::string text;

	// A block is the text plus an 8-byte ID; the next block's ID must fit.
	ASSERT_FALSE(ring.write(std::string(1024 - 16 + 1, 'b')));
	EXPECT_EQ(atomic_long_read(&ring.rb.desc_ring.head_id), (long)PRB_DESC0_ID(4));
	EXPECT_EQ(atomic_long_read(&ring.rb.fail), 0);

	ASSERT_TRUE(ring.write(std::string(1024 - 16, 'a')));
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, std::string(1024 - 16, 'a'));
}

// Records of random sizes through a small ring, checked after every write:
// a reader walking from the start sees only written records, in order,
// with intact text, always up to the newest; what it skips are records
// whose text was recycled, and their text no reader gets any more.
TEST(PrintkRingbuffer, WrapAroundKeepsTheNewestRecordsIntact)
{
	Ring ring(9, 3); // 512 bytes of text, 8 descriptors
	std::mt19937 rng(12345);
	std::vector<std::string> written;
	bool wrapped_block = false, skipped = false;

	for (int n = 0; n < 3000; n++) {
		size_t len = rng() % 120;
		std::string s(len, 'a' + n % 26);
		if (len)
			s[0] = '0' + n % 10;

		long head_before = atomic_long_read(&ring.rb.text_data_ring.head_lpos);
		ASSERT_TRUE(ring.write(s)) << n;
		written.push_back(s);

		// A block that would cross the end starts at index 0; the skipped
		// bytes belong to it.
		const struct prb_desc &d = ring.descs[n % 8];
		if (len && (d.text_blk_lpos.begin >> 9) != (d.text_blk_lpos.next >> 9)) {
			wrapped_block = true;
			EXPECT_EQ(d.text_blk_lpos.begin, (unsigned long)head_before);
			EXPECT_EQ(d.text_blk_lpos.next & 511, ALIGN(len + 8, 8ul));
		}

		EXPECT_EQ(prb_next_seq(&ring.rb), (u64)n + 1);
		u64 first = prb_first_valid_seq(&ring.rb);
		EXPECT_GE(first + 8, (u64)n + 1);
		u64 seq = 0, got = 0;
		std::string text;
		while (ring.read(seq, &got, &text)) {
			ASSERT_GE(got, seq);
			ASSERT_EQ(text, written[got]) << n << " " << got;
			if (seq && got > seq)
				skipped = true;
			seq = got + 1;
		}
		ASSERT_EQ(got, (u64)n);
		ASSERT_EQ(seq, (u64)n + 1);
	}
	EXPECT_TRUE(wrapped_block);
	EXPECT_TRUE(skipped);

	// A reader behind the tail gets the oldest record and sees the gap.
	u64 got;
	std::string text;
	ASSERT_TRUE(ring.read(0, &got, &text));
	EXPECT_EQ(got, prb_first_valid_seq(&ring.rb));
	EXPECT_GT(got, 2000u);
}

TEST(PrintkRingbuffer, FullRingOfUnfinishedRecordsRefusesTheNext)
{
	Ring ring(17, 12);
	std::vector<struct prb_reserved_entry> entries(4096);
	struct printk_record r;

	for (int i = 0; i < 4095; i++) {
		prb_rec_init_wr(&r, 0);
		ASSERT_TRUE(prb_reserve(&entries[i], &ring.rb, &r)) << i;
	}
	prb_rec_init_wr(&r, 0);
	EXPECT_FALSE(prb_reserve(&entries[4095], &ring.rb, &r));
	EXPECT_EQ(atomic_long_read(&ring.rb.fail), 1);
	EXPECT_EQ(r.info, nullptr);
	// The reservations are never committed: give interrupts back.
	local_irq_enable();
}

TEST(PrintkRingbuffer, SameCallerExtendsTheNewestCommittedRecord)
{
	Ring ring(10, 4);
	struct prb_reserved_entry e;
	struct printk_record r;
	u64 seq;
	std::string text;

	ASSERT_TRUE(ring.write("abc", 7, false));

	// Another writer cannot extend it.
	prb_rec_init_wr(&r, 3);
	EXPECT_FALSE(prb_reserve_in_last(&e, &ring.rb, &r, 8, 1024));

	prb_rec_init_wr(&r, 3);
	ASSERT_TRUE(prb_reserve_in_last(&e, &ring.rb, &r, 7, 1024));
	EXPECT_EQ(r.text_buf_size, 6u);
	memcpy(&r.text_buf[r.info->text_len], "def", 3);
	r.info->text_len += 3;
	prb_final_commit(&e);

	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(seq, 0u);
	EXPECT_EQ(text, "abcdef");
	EXPECT_EQ(prb_next_seq(&ring.rb), 1u);

	// Finalized: no further extension, not even by its writer.
	prb_rec_init_wr(&r, 1);
	EXPECT_FALSE(prb_reserve_in_last(&e, &ring.rb, &r, 7, 1024));

	// The limit counts the text already there.
	ASSERT_TRUE(ring.write("xyz", 7, false));
	prb_rec_init_wr(&r, 2);
	EXPECT_FALSE(prb_reserve_in_last(&e, &ring.rb, &r, 7, 4));
}

TEST(PrintkRingbuffer, ExtensionMovesAWrappingTextToTheStart)
{
	Ring ring(9, 3);
	struct prb_reserved_entry e;
	struct printk_record r;
	u64 seq;
	std::string text;

	// Fill up to 40 bytes before the end, then grow a record across it.
	ASSERT_TRUE(ring.write(std::string(464, 'x')));
	ASSERT_TRUE(ring.write("0123456789", 3, false));
	prb_rec_init_wr(&r, 40);
	ASSERT_TRUE(prb_reserve_in_last(&e, &ring.rb, &r, 3, 1024));
	memset(&r.text_buf[10], 'z', 40);
	r.info->text_len += 40;
	prb_final_commit(&e);

	ASSERT_TRUE(ring.read(1, &seq, &text));
	EXPECT_EQ(seq, 1u);
	EXPECT_EQ(text, "0123456789" + std::string(40, 'z'));
	EXPECT_EQ(text.data()[0], '0');
}

TEST(PrintkRingbuffer, RecordsWhoseTextCouldNotBeStoredAreSkippedAsLost)
{
	Ring ring(8, 4); // 256 bytes of text
	struct prb_reserved_entry held;
	struct printk_record r;
	u64 seq;
	std::string text;

	// A writer holds the oldest block: nobody can recycle past it.
	prb_rec_init_wr(&r, 100);
	ASSERT_TRUE(prb_reserve(&held, &ring.rb, &r));
	memset(r.text_buf, 'h', 100);
	r.info->text_len = 100;
	struct printk_info *held_info = r.info;

	ASSERT_TRUE(ring.write(std::string(100, 'a'))); // fits behind it
	// The next blocks would wrap over the held one: the records exist,
	// their text is lost.
	EXPECT_FALSE(ring.write(std::string(100, 'b')));
	EXPECT_FALSE(ring.write(std::string(100, 'c')));
	(void)held_info;
	prb_final_commit(&held);

	ASSERT_TRUE(ring.write("d")); // fits before the end
	// Readers see h, a, then skip the two lost records.
	ASSERT_TRUE(ring.read(0, &seq, &text));
	EXPECT_EQ(text, std::string(100, 'h'));
	ASSERT_TRUE(ring.read(1, &seq, &text));
	EXPECT_EQ(text, std::string(100, 'a'));
	ASSERT_TRUE(ring.read(2, &seq, &text));
	EXPECT_EQ(seq, 4u);
	EXPECT_EQ(text, "d");
}

TEST(PrintkRingbuffer, PanickingReaderSkipsRecordsNobodyWillFinish)
{
	Ring ring(10, 4);
	struct prb_reserved_entry stuck;
	struct printk_record r;
	u64 seq;
	std::string text;

	ASSERT_TRUE(ring.write("before"));
	prb_rec_init_wr(&r, 5);
	ASSERT_TRUE(prb_reserve(&stuck, &ring.rb, &r)); // its writer stopped
	ASSERT_TRUE(ring.write("after"));

	// Normally a reader waits at the unfinished record.
	EXPECT_FALSE(ring.read(1, &seq, &text));
	// The panicking processor reads past it.
	ASSERT_TRUE(panic_try_start());
	EXPECT_TRUE(ring.read(1, &seq, &text));
	EXPECT_EQ(seq, 2u);
	EXPECT_EQ(text, "after");
	// Nothing beyond the newest record is invented.
	EXPECT_FALSE(ring.read(3, &seq, &text));
	panic_reset();
	prb_commit(&stuck);
}

TEST(PrintkRingbuffer, ShortReaderBufferTruncatesButCountsAllLines)
{
	Ring ring(10, 4);
	struct printk_info info;
	struct printk_record r;
	unsigned int lines = 0;
	char buf[4];

	ASSERT_TRUE(ring.write("ab\ncd\nef"));
	u64 seq = 0;
	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	ASSERT_TRUE(_prb_read_valid(&ring.rb, &seq, &r, &lines));
	EXPECT_EQ(info.text_len, 8);
	EXPECT_EQ(std::string(buf, 4), "ab\nc");
	EXPECT_EQ(lines, 3u);

	lines = 0;
	ASSERT_TRUE(prb_read_valid_info(&ring.rb, 0, &info, &lines));
	EXPECT_EQ(lines, 3u);
}

} // namespace

} // namespace printk_ringbuffer_test
