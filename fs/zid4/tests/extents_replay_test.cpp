// The extent edits fast-commit replay makes without a handle: one exact
// range set to a new place and state, splitting the extent around it;
// the merging pass that joins the pieces again; the block count
// recomputed from the tree; an inode's blocks let go in the bitmap and
// remembered as replay regions.
#include "extent_tree.h"

namespace zid4_extents_replay_test {

using extent_tree::Ext;

class Replay : public extent_tree::Tree {
protected:
	void SetUp() override
	{
		extent_tree::Tree::SetUp();
		/* The replay edits take i_data_sem themselves. */
		up_write(&ZID4_I(inode)->i_data_sem);
	}
	void TearDown() override
	{
		zid4_fc_replay_cleanup(m.sb);
		down_write(&ZID4_I(inode)->i_data_sem);
		extent_tree::Tree::TearDown();
	}
	std::vector<Ext> tree()
	{
		down_write(&ZID4_I(inode)->i_data_sem);
		std::vector<Ext> e = extents();
		up_write(&ZID4_I(inode)->i_data_sem);
		return e;
	}
	int add(const Ext &e)
	{
		down_write(&ZID4_I(inode)->i_data_sem);
		int r = insert(e);
		up_write(&ZID4_I(inode)->i_data_sem);
		return r;
	}
};

TEST_F(Replay, ARangeIsSetExactlyAndThePiecesMergeBack)
{
	ASSERT_EQ(add({100, 10, 30000}), 0);
	/* The middle of a longer extent: three extents, only the middle one
	 * changed. */
	ASSERT_EQ(zid4_ext_replay_update_ex(inode, 103, 2, 1, 30003), 0);
	EXPECT_EQ(tree(), (std::vector<Ext>{{100, 3, 30000}, {103, 2, 30003, true}, {105, 5, 30005}}));
	ASSERT_EQ(zid4_ext_replay_update_ex(inode, 103, 2, 0, 30003), 0);
	EXPECT_EQ(tree().size(), 3u) << "no merge while the range is set";
	zid4_ext_replay_shrink_inode(inode, 200);
	EXPECT_EQ(tree(), (std::vector<Ext>{{100, 10, 30000}}));
	/* Exactly one extent: only its place changes. */
	ASSERT_EQ(zid4_ext_replay_update_ex(inode, 100, 10, 0, 40000), 0);
	EXPECT_EQ(tree(), (std::vector<Ext>{{100, 10, 40000}}));
	/* A range no extent holds, or one extent holds only in part, is
	 * refused and the tree stays as it was. */
	EXPECT_EQ(zid4_ext_replay_update_ex(inode, 500, 1, 0, 40000), -EFSCORRUPTED);
	EXPECT_EQ(zid4_ext_replay_update_ex(inode, 105, 10, 0, 40000), -EFSCORRUPTED);
	EXPECT_EQ(tree(), (std::vector<Ext>{{100, 10, 40000}}));
}

TEST_F(Replay, BlocksAreCountedFromTheTreeAndLetGoWithItsRegions)
{
	ASSERT_EQ(add({0, 10, 30000}), 0);
	ASSERT_EQ(add({50, 4, 31000, true}), 0);
	inode->i_size = 54 << 10;
	ASSERT_EQ(zid4_ext_replay_set_iblocks(inode), 0);
	/* 14 blocks of 1 KiB in the root, counted in 512-byte units. */
	EXPECT_EQ(inode->i_blocks, 28u);

	zid4_mb_mark_bb(m.sb, 30000, 10, true);
	zid4_mb_mark_bb(m.sb, 31000, 4, true);
	ASSERT_TRUE(block_used(30009));
	ASSERT_EQ(zid4_ext_clear_bb(inode), 0);
	EXPECT_FALSE(block_used(30000));
	EXPECT_FALSE(block_used(30009));
	EXPECT_FALSE(block_used(31003));
	const struct zid4_fc_replay_state &st = m.sbi->s_fc_replay_state;
	ASSERT_EQ(st.fc_regions_valid, 2);
	EXPECT_EQ(st.fc_regions[0].pblk, 30000u);
	EXPECT_EQ(st.fc_regions[0].len, 10);
	EXPECT_EQ(st.fc_regions[1].lblk, 50u);
	EXPECT_EQ(st.fc_regions[1].len, 4);
	/* While replay runs, the allocator keeps away from them. */
	m.sbi->s_mount_state |= ZID4_FC_REPLAY;
	EXPECT_TRUE(zid4_fc_replay_check_excluded(m.sb, 30005));
	EXPECT_FALSE(zid4_fc_replay_check_excluded(m.sb, 30010));
	m.sbi->s_mount_state &= ~ZID4_FC_REPLAY;
	EXPECT_FALSE(zid4_fc_replay_check_excluded(m.sb, 30005)) << "only during replay";
}

// Range records replayed onto the tree: a deleted range frees only its
// mapped parts, an added range fills a hole, and one over blocks mapped
// elsewhere moves the mapping and frees the old blocks.
TEST_F(Replay, RangeRecordsEditTheTreeAndTheBitmap)
{
	ASSERT_EQ(add({0, 10, 30000}), 0);
	ASSERT_EQ(add({20, 5, 31000}), 0);
	zid4_mb_mark_bb(m.sb, 30000, 10, true);
	zid4_mb_mark_bb(m.sb, 31000, 5, true);
	inode->i_size = 25 << 10;
	m.sbi->s_mount_state |= ZID4_FC_REPLAY;
	zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);

	struct zid4_fc_del_range del = {cpu_to_le32((u32)inode->i_ino), cpu_to_le32(5), cpu_to_le32(20)};
	struct zid4_fc_tl tl = {cpu_to_le16(FC_TAG_DEL_RANGE), cpu_to_le16(sizeof(del))};
	ASSERT_EQ(zid4_fc_replay_del_range(m.sb, &tl, (u8 *)&del), 0);
	EXPECT_EQ(tree(), (std::vector<Ext>{{0, 5, 30000}}));
	EXPECT_TRUE(block_used(30004));
	EXPECT_FALSE(block_used(30005));
	EXPECT_FALSE(block_used(31004));

	auto add_range = [&](zid4_lblk_t lblk, u16 len, zid4_fsblk_t pblk) {
		struct zid4_fc_add_range rec = {};
		struct zid4_extent ex = {};
		rec.fc_ino = cpu_to_le32((u32)inode->i_ino);
		ex.ee_block = cpu_to_le32(lblk);
		ex.ee_len = cpu_to_le16(len);
		zid4_ext_store_pblock(&ex, pblk);
		memcpy(rec.fc_ex, &ex, sizeof(ex));
		struct zid4_fc_tl t = {cpu_to_le16(FC_TAG_ADD_RANGE), cpu_to_le16(sizeof(rec))};
		return zid4_fc_replay_add_range(m.sb, &t, (u8 *)&rec);
	};
	ASSERT_EQ(add_range(5, 3, 32000), 0);
	EXPECT_EQ(tree(), (std::vector<Ext>{{0, 5, 30000}, {5, 3, 32000}}));
	ASSERT_EQ(add_range(0, 2, 33000), 0);
	EXPECT_EQ(tree(), (std::vector<Ext>{{0, 2, 33000}, {2, 3, 30002}, {5, 3, 32000}}));
	EXPECT_FALSE(block_used(30000)) << "the old place is let go";
	EXPECT_TRUE(block_used(30002));
	/* The same record again changes nothing. */
	ASSERT_EQ(add_range(0, 2, 33000), 0);
	EXPECT_EQ(tree(), (std::vector<Ext>{{0, 2, 33000}, {2, 3, 30002}, {5, 3, 32000}}));
	EXPECT_EQ(m.sbi->s_fc_replay_state.fc_modified_inodes_used, 1);
	m.sbi->s_mount_state &= ~ZID4_FC_REPLAY;
}

} // namespace zid4_extents_replay_test
