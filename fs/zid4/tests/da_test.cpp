// Delayed-allocation reservations on the host: reserving, settling after
// allocation and releasing keep the inode's count and the file system's
// dirty-clusters counter together, over-releases are clipped with their
// warning, a claim beyond the free space fails and changes nothing, and
// the delayed get-block reserves once per new cluster, nothing for a
// cluster that already holds blocks, and maps delayed buffers to the
// invalid-block marker.
#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>

namespace zid4_da_test {

using mount_harness::Mount;

class Delalloc : public scratch_image::ImageTest {
protected:
	void SetUp() override { make_tree("printf b >b"); }
	std::vector<u8> make(const std::string &opts) { return ImageTest::make("-b 1024 " + opts); }
};

TEST_F(Delalloc, ReservationCounting)
{
	LogCapture log;
	Mount m;
	ASSERT_EQ(m.mount(make(""), SB_RDONLY), 0) << log.text();
	struct inode *b = lookup(m.sb, "b");
	ASSERT_NE(b, nullptr);
	struct zid4_sb_info *sbi = m.sbi();
	std::string ino = std::to_string(b->i_ino);
	/* A claim dirties the inode as the allocation's owner would; the
	 * harness keeps no write-back lists, so it counts as dirty already. */
	m.sb->s_flags &= ~SB_RDONLY;
	b->i_state |= I_DIRTY_SYNC;
	blkcnt_t blocks = b->i_blocks;
	/* Without quotas the reservation is kept in bytes on the inode, and a
	 * claimed allocation moves it into the block count (512-byte units). */
	enum Op { RESERVE, CLAIM, UPDATE, RELEASE };
	struct Step {
		Op op;
		int n;
		unsigned reserved;
		s64 dirty;
		s64 reserved_bytes;
		blkcnt_t blocks_added;
		std::string warning;
	} steps[] = {
		{RESERVE, 3, 3, 3, 3072, 0, ""},
		{CLAIM, 2, 1, 1, 1024, 4, ""},
		{RESERVE, 4, 5, 5, 5120, 4, ""},
		{RELEASE, 0, 5, 5, 5120, 4, ""},
		{RELEASE, 1, 4, 4, 4096, 4, ""},
		{CLAIM, 6, 0, 0, 0, 12, "zid4_da_update_reserve_space: ino " + ino + ", used 6 with only 4 reserved data blocks"},
		{RELEASE, 2, 0, 0, 0, 12, "zid4_da_release_space: ino " + ino + ", to_free 2 with only 0 reserved data blocks"},
		{RESERVE, 1, 1, 1, 1024, 12, ""},
		{UPDATE, 1, 0, 0, 0, 12, ""},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(std::to_string(s.op) + " " + std::to_string(s.n));
		size_t before = log.text().size();
		if (s.op == RESERVE)
			EXPECT_EQ(zid4_da_reserve_space(b, s.n), 0);
		else if (s.op == CLAIM || s.op == UPDATE)
			zid4_da_update_reserve_space(b, s.n, s.op == CLAIM);
		else
			zid4_da_release_space(b, s.n);
		EXPECT_EQ(ZID4_I(b)->i_reserved_data_blocks, s.reserved);
		EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), s.dirty);
		EXPECT_EQ(*zid4_get_reserved_space(b), s.reserved_bytes);
		EXPECT_EQ(b->i_blocks, blocks + s.blocks_added);
		std::string said = log.text().substr(before);
		if (s.warning.empty()) {
			EXPECT_EQ(said.find("reserved data blocks"), std::string::npos) << said;
		} else {
			EXPECT_NE(said.find(s.warning), std::string::npos) << said;
		}
	}

	/* All that is free but the reserved pool may be claimed by a caller
	 * allowed the root reserve, as this test's task is; one more fails
	 * and changes nothing. */
	s64 free = percpu_counter_sum(&sbi->s_freeclusters_counter);
	s64 resv = atomic64_read(&sbi->s_resv_clusters);
	ASSERT_TRUE(capable(CAP_SYS_RESOURCE));
	ASSERT_GT(free - resv, 1);
	EXPECT_EQ(zid4_da_reserve_space(b, (int)(free - resv) + 1), -ENOSPC);
	EXPECT_EQ(ZID4_I(b)->i_reserved_data_blocks, 0u);
	EXPECT_EQ(*zid4_get_reserved_space(b), 0);
	EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), 0);
	EXPECT_EQ(zid4_da_reserve_space(b, (int)(free - resv)), 0);
	zid4_da_release_space(b, (int)(free - resv));
	EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), 0);
	EXPECT_EQ(*zid4_get_reserved_space(b), 0);
	b->i_state &= ~I_DIRTY_SYNC;
	m.sb->s_flags |= SB_RDONLY;
	iput(b);
}

// The delayed get-block on a file whose block 0 is written: a mapped
// block maps and reserves nothing; a hole becomes a delayed buffer at the
// marker and reserves one cluster, once; the cluster states follow. With
// 16 blocks a cluster, dirtying block 5 (cluster 0 holds block 0)
// reserves nothing, and blocks 20 and 21 reserve one cluster between them.
TEST_F(Delalloc, DelayedGetBlockReservesOncePerCluster)
{
	for (bool bigalloc : {false, true}) {
		SCOPED_TRACE(bigalloc ? "16 blocks a cluster" : "one block a cluster");
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(make(bigalloc ? "-O bigalloc -E cluster_size=16384" : ""), SB_RDONLY), 0) << log.text();
		struct inode *b = lookup(m.sb, "b");
		ASSERT_NE(b, nullptr);
		struct zid4_sb_info *sbi = m.sbi();
		ASSERT_EQ(sbi->s_cluster_ratio, bigalloc ? 16u : 1u);
		struct buffer_head bh = {};
		auto prep = [&](sector_t blk) {
			bh = {};
			bh.b_size = 1024;
			return zid4_da_get_block_prep(b, blk, &bh, 1);
		};
		ASSERT_EQ(prep(0), 0);
		EXPECT_TRUE(buffer_mapped(&bh));
		EXPECT_FALSE(buffer_delay(&bh));
		EXPECT_LT(bh.b_blocknr, zid4_blocks_count(sbi->s_es));
		EXPECT_EQ(ZID4_I(b)->i_reserved_data_blocks, 0u);
		EXPECT_EQ(zid4_clu_alloc_state(b, 0), 2);

		struct Case {
			sector_t block;
			unsigned reserved_after;
			int state_before;
		};
		std::vector<Case> cases = bigalloc ? std::vector<Case>{{5, 0, 2}, {20, 1, 0}, {21, 1, 1}, {20, 1, 1}}
						   : std::vector<Case>{{5, 1, 0}, {6, 2, 0}, {5, 2, 1}};
		for (auto &c : cases) {
			SCOPED_TRACE(c.block);
			EXPECT_EQ(zid4_clu_alloc_state(b, (zid4_lblk_t)c.block), c.state_before);
			ASSERT_EQ(prep(c.block), 0);
			EXPECT_TRUE(buffer_mapped(&bh));
			EXPECT_TRUE(buffer_new(&bh));
			EXPECT_TRUE(buffer_delay(&bh));
			EXPECT_EQ(bh.b_blocknr, 0xFFFFFFFFFFFF0000ull);
			EXPECT_EQ(ZID4_I(b)->i_reserved_data_blocks, c.reserved_after);
			EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), (s64)c.reserved_after);
			EXPECT_EQ(zid4_clu_alloc_state(b, (zid4_lblk_t)c.block), 1);
		}
		/* The delayed runs go with their reservation, as truncation of
		 * unwritten pages will give it back. */
		zid4_es_remove_extent(b, 1, ZID4_MAX_LOGICAL_BLOCK - 1);
		zid4_da_release_space(b, (int)ZID4_I(b)->i_reserved_data_blocks);
		EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), 0);
		iput(b);
	}
}

} // namespace zid4_da_test
