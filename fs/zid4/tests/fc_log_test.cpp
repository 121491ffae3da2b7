// The fast-commit log as the writers lay it out in the journal's area and
// as the mount's scan reads it back: records placed so that one header's
// room stays in every block, the pad that closes a block, the tail that
// ends exactly at its block's end with a checksum the scan confirms; a
// torn second commit leaves the first standing; the area's buffers run
// out and are released once; the statistics fc_info shows.
#include <string>
#include <vector>

#include "mounted.h"

#include <korvu/buffer_head.h>
#include <korvu/seq_file.h>
#include <korvu/zov2.h>

namespace zid4_fc_log_test {

using mounted::Loaded;

constexpr unsigned BS = 1024;
constexpr unsigned long AREA = 4088; /* free blocks near the end of the 4 MiB disk */
constexpr int AREA_BLOCKS = 4;

class FastCommitLog : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::vector<u8> image;
	Loaded m;
	journal_t *j = nullptr;
	transaction_t running = {};
	u32 crc = 0;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(scratch.make("zid4-fclog", "os.makedirs(s)\n"));
		image_fixture::run_tool("make " + scratch.dir + "/img 4M -b 1024 -O ^has_journal,metadata_csum -d " +
					scratch.src);
		image = image_fixture::read_file(scratch.dir + "/img");
	}
	static void TearDownTestSuite() { scratch.remove(); }

	void SetUp() override
	{
		ASSERT_TRUE(m.load(image, false));
		ASSERT_TRUE(m.sbi->s_chksum_driver);
		/* The parts of a journal the fast-commit area uses. */
		j = (journal_t *)kzalloc(sizeof(*j), GFP_KERNEL);
		rwlock_init(&j->j_state_lock);
		init_waitqueue_head(&j->j_fc_wait);
		init_waitqueue_head(&j->j_wait_updates);
		init_waitqueue_head(&j->j_wait_reserved);
		init_waitqueue_head(&j->j_wait_transaction_locked);
		mutex_init(&j->j_barrier);
		j->j_private = m.sb;
		j->j_dev = j->j_fs_dev = m.disk.bdev;
		j->j_blocksize = BS;
		j->j_fc_first = AREA;
		j->j_fc_last = AREA + AREA_BLOCKS;
		j->j_fc_wbufsize = AREA_BLOCKS + 1;
		j->j_fc_wbuf = (struct buffer_head **)kcalloc((size_t)j->j_fc_wbufsize, sizeof(void *), GFP_KERNEL);
		m.sbi->s_journal = j;
		/* Heads and tails carry the running transaction's id. */
		j->j_running_transaction = &running;
		m.sbi->s_fc_bytes = 0;
		m.sbi->s_fc_bh = nullptr;
	}
	void TearDown() override
	{
		zov2_fc_release_bufs(j);
		zid4_fc_replay_cleanup(m.sb);
		m.sbi->s_journal = nullptr;
		kfree(j->j_fc_wbuf);
		kfree(j);
	}

	void head(u32 tid)
	{
		running.t_tid = tid;
		struct zid4_fc_head h = {0, cpu_to_le32(tid)};
		ASSERT_TRUE(zid4_fc_add_tlv(m.sb, FC_TAG_HEAD, sizeof(h), (const u8 *)&h, &crc));
	}
	bool del_range(u32 ino)
	{
		struct zid4_fc_del_range d = {cpu_to_le32(ino), cpu_to_le32(1), cpu_to_le32(2)};
		return zid4_fc_add_tlv(m.sb, FC_TAG_DEL_RANGE, sizeof(d), (const u8 *)&d, &crc);
	}
	// Ends the commit: the tail, then every block submitted waited for.
	void tail(int blocks_before)
	{
		ASSERT_EQ(zid4_fc_write_tail(m.sb, crc), 0);
		crc = 0;
		int nblks = (int)((m.sbi->s_fc_bytes + BS - 1) / BS) - blocks_before;
		ASSERT_EQ(zov2_fc_wait_bufs(j, nblks), 0);
	}
	std::vector<u8> block(int i)
	{
		struct buffer_head *bh = __bread_gfp(m.disk.bdev, AREA + (unsigned long)i, BS, GFP_KERNEL);
		std::vector<u8> out((u8 *)bh->b_data, (u8 *)bh->b_data + BS);
		brelse(bh);
		return out;
	}
	// The scan's answer for each block in turn, stopping where it stops.
	std::vector<int> scan(std::vector<std::vector<u8>> blocks, u32 tid)
	{
		std::vector<int> res;
		struct buffer_head bh = {};
		zid4_fc_replay_cleanup(m.sb);
		for (size_t i = 0; i < blocks.size(); i++) {
			bh.b_data = (char *)blocks[i].data();
			bh.b_size = BS;
			res.push_back(zid4_fc_replay(j, &bh, PASS_SCAN, (int)i, tid));
			if (res.back() <= 0)
				break;
		}
		return res;
	}
	static u16 le16_at(const std::vector<u8> &b, size_t off) { return (u16)(b[off] | b[off + 1] << 8); }
};

TEST_F(FastCommitLog, RecordsPadAndTailFillBlocksAndTheScanConfirmsThem)
{
	head(5);
	/* After the 12-byte head, 63 records of 16 bytes leave exactly one
	 * header's room in the block. */
	for (int i = 0; i < 63; i++)
		ASSERT_TRUE(del_range(20));
	EXPECT_EQ(m.sbi->s_fc_bytes, (int)BS - 4);
	EXPECT_EQ(j->j_fc_off, 1u);
	/* One more closes it with an empty pad and starts the next block. */
	ASSERT_TRUE(del_range(21));
	EXPECT_EQ(m.sbi->s_fc_bytes, (int)BS + 16);
	EXPECT_EQ(j->j_fc_off, 2u);
	tail(0);
	EXPECT_EQ(m.sbi->s_fc_bytes, 2 * (int)BS);

	std::vector<u8> b0 = block(0), b1 = block(1);
	EXPECT_EQ(le16_at(b0, 0), FC_TAG_HEAD);
	EXPECT_EQ(le16_at(b0, BS - 4), FC_TAG_PAD);
	EXPECT_EQ(le16_at(b0, BS - 2), 0);
	EXPECT_EQ(le16_at(b1, 16), FC_TAG_TAIL);
	EXPECT_EQ(16u + 4 + le16_at(b1, 18), BS) << "the tail ends at the block's end";

	EXPECT_EQ(scan({b0, b1}, 5), (std::vector<int>{1, 1}));
	/* Head, 64 ranges, the pad and the tail. */
	EXPECT_EQ(m.sbi->s_fc_replay_state.fc_replay_num_tags, 67);

	/* The log of another transaction is none of this one's. */
	EXPECT_EQ(scan({b0, b1}, 6), (std::vector<int>{0}));
	EXPECT_EQ(m.sbi->s_fc_replay_state.fc_replay_num_tags, 0);
}

TEST_F(FastCommitLog, ATornSecondCommitLeavesTheFirstStanding)
{
	head(9);
	ASSERT_TRUE(del_range(30));
	tail(0);
	/* The second commit of the transaction starts a new block, no head. */
	ASSERT_TRUE(del_range(31));
	ASSERT_TRUE(del_range(32));
	tail(1);
	std::vector<u8> b0 = block(0), b1 = block(1);
	EXPECT_EQ(le16_at(b1, 0), FC_TAG_DEL_RANGE);
	EXPECT_EQ(scan({b0, b1}, 9), (std::vector<int>{1, 1}));
	EXPECT_EQ(m.sbi->s_fc_replay_state.fc_replay_num_tags, 6);

	std::vector<u8> torn = b1;
	torn[20] ^= 1; /* inside the second range record */
	EXPECT_EQ(scan({b0, torn}, 9), (std::vector<int>{1, 0}));
	EXPECT_EQ(m.sbi->s_fc_replay_state.fc_replay_num_tags, 3) << "head, range and tail of the first";
}

TEST_F(FastCommitLog, TheScanRefusesWhatItCannotReplay)
{
	head(4);
	ASSERT_TRUE(del_range(40));
	tail(0);
	const std::vector<u8> b0 = block(0);
	struct Case {
		const char *what;
		void (*damage)(std::vector<u8> &);
		int first_block_off;
		std::vector<int> want;
	} cases[] = {
		{"clean", [](std::vector<u8> &) {}, 0, {1}},
		{"head with a feature", [](std::vector<u8> &b) { b[4] = 1; }, 0, {-EOPNOTSUPP}},
		{"no head first", [](std::vector<u8> &b) { b[0] = FC_TAG_PAD; }, 0, {0}},
		{"block out of order", [](std::vector<u8> &) {}, 1, {-EFSCORRUPTED}},
		/* A commit cut short before any was confirmed: nothing to replay,
		 * and the mount goes on. */
		{"torn first commit", [](std::vector<u8> &b) { b[20] ^= 1; }, 0, {0}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> b = b0;
		c.damage(b);
		struct buffer_head bh = {};
		bh.b_data = (char *)b.data();
		bh.b_size = BS;
		m.sbi->s_fc_replay_state.fc_replay_expected_off = 0;
		std::vector<int> got;
		if (c.first_block_off) {
			/* The first call sets the scan up; the next must be block 1. */
			ASSERT_EQ(zid4_fc_replay(j, &bh, PASS_SCAN, 0, 4), 1);
			got.push_back(zid4_fc_replay(j, &bh, PASS_SCAN, 2, 4));
		} else {
			got.push_back(zid4_fc_replay(j, &bh, PASS_SCAN, 0, 4));
		}
		EXPECT_EQ(got, c.want);
		zid4_fc_replay_cleanup(m.sb);
	}
	/* A replay pass with nothing confirmed ends at once. */
	struct buffer_head bh = {};
	std::vector<u8> b = b0;
	bh.b_data = (char *)b.data();
	EXPECT_EQ(zid4_fc_replay(j, &bh, PASS_REPLAY, 0, 4), 0);
}

TEST_F(FastCommitLog, TheAreaRunsOutAndItsBuffersAreReleasedOnce)
{
	/* A record larger than a block less one header is refused untouched. */
	EXPECT_EQ(zid4_fc_reserve_space(m.sb, (int)BS - 3, &crc), nullptr);
	EXPECT_EQ(j->j_fc_off, 0u);
	EXPECT_EQ(m.sbi->s_fc_bytes, 0);
	struct buffer_head *bh[AREA_BLOCKS];
	int count[AREA_BLOCKS];
	for (int i = 0; i < AREA_BLOCKS; i++) {
		ASSERT_EQ(zov2_fc_get_buf(j, &bh[i]), 0);
		count[i] = atomic_read(&bh[i]->b_count);
		get_bh(bh[i]); /* held here to see the area let go */
		set_buffer_uptodate(bh[i]);
	}
	struct buffer_head *more;
	EXPECT_EQ(zov2_fc_get_buf(j, &more), -EINVAL);
	EXPECT_EQ(more, nullptr);
	/* The third block's write failed: the wait stops there, and the
	 * release still drops it and the ones before. */
	clear_buffer_uptodate(bh[2]);
	EXPECT_EQ(zov2_fc_wait_bufs(j, AREA_BLOCKS), -EIO);
	EXPECT_EQ(j->j_fc_wbuf[3], nullptr);
	EXPECT_EQ(j->j_fc_wbuf[2], bh[2]);
	zov2_fc_release_bufs(j);
	for (int i = 0; i < AREA_BLOCKS; i++) {
		EXPECT_EQ(j->j_fc_wbuf[i], nullptr);
		EXPECT_EQ(atomic_read(&bh[i]->b_count), count[i]) << i;
		brelse(bh[i]);
	}
	/* Released twice, nothing is dropped twice. */
	zov2_fc_release_bufs(j);
	for (int i = 0; i < AREA_BLOCKS; i++)
		EXPECT_EQ(atomic_read(&bh[i]->b_count), count[i] - 1) << i;

	/* A commit needs a full one before it, and one already committed is
	 * skipped. */
	EXPECT_EQ(zov2_fc_begin_commit(j, 3), -EINVAL);
	j->j_stats.ts_tid = 1;
	j->j_commit_sequence = 3;
	EXPECT_EQ(zov2_fc_begin_commit(j, 3), -EALREADY);
	ASSERT_EQ(zov2_fc_begin_commit(j, 4), 0);
	EXPECT_TRUE(j->j_flags & JF_FAST_COMMIT_ONGOING);
	EXPECT_EQ(zov2_fc_end_commit(j), 0);
	EXPECT_FALSE(j->j_flags & (JF_FAST_COMMIT_ONGOING | JF_FULL_COMMIT_ONGOING));
}

TEST_F(FastCommitLog, TheStatisticsCountOutcomesAndAverageTheTimes)
{
	struct Step {
		int status;
		u64 ns;
		int nblks;
	} steps[] = {
		{ZID4_FC_STATUS_OK, 8000, 1},	   /* the first time is the average */
		{ZID4_FC_STATUS_OK, 4000, 2},	   /* (4000 + 3 * 8000) / 4 = 7000 */
		{ZID4_FC_STATUS_FAILED, 0, 0},	   /* counted as ineligible too */
		{ZID4_FC_STATUS_INELIGIBLE, 0, 0},
		{ZID4_FC_STATUS_SKIPPED, 0, 0},
		{ZID4_FC_STATUS_OK, 1999, 1}, /* (1999 + 21000) / 4 = 5749 */
	};
	for (const Step &st : steps)
		zid4_fc_update_stats(m.sb, st.status, st.ns, st.nblks, 3);
	spin_lock_init(&m.sbi->s_fc_lock);
	m.sbi->s_mount_opt2 |= ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
	zid4_fc_mark_ineligible(m.sb, ZID4_FC_REASON_RENAME_DIR, nullptr);
	m.sbi->s_mount_opt2 &= ~ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
	const struct zid4_fc_stats &s = m.sbi->s_fc_stats;
	EXPECT_EQ(s.fc_failed_commits, 1u);
	EXPECT_EQ(s.fc_skipped_commits, 1u);
	std::vector<char> buf(4096);
	struct seq_file seq = {};
	seq.buf = buf.data();
	seq.size = buf.size();
	seq.private_ = m.sb;
	ASSERT_EQ(zid4_fc_info_show(&seq, SEQ_START_TOKEN), 0);
	std::string text(seq.buf, seq.count);
	EXPECT_EQ(text.substr(0, text.find("Ineligible reasons:\n")),
		  "fc stats:\n3 commits\n2 ineligible\n4 numblks\n5us avg_commit_time\n")
		<< "whole microseconds, truncated";
	EXPECT_NE(text.find("\"Extended attributes changed\":\t0\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\"Dir renamed\":\t1\n\"Falloc range op\""), std::string::npos) << text;
	/* Only the header position prints. */
	seq.count = 0;
	EXPECT_EQ(zid4_fc_info_show(&seq, (void *)2), 0);
	EXPECT_EQ(seq.count, 0u);
}

} // namespace zid4_fc_log_test
