// Extent insertion over a writable image the tool made: neighbours
// widened and merged within the length limits, a full root growing into
// a leaf block, full leaves split and the tree growing again, index keys
// corrected above a new first extent, a small leaf pulled back into the
// inode, and the neighbour searches; every tree checked against a model
// of the extents it must hold.
#include <string>
#include <vector>

#include "extent_tree.h"

#include <host/log_capture.h>


namespace zid4_extents_insert_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

using extent_tree::Ext;

class Insert : public extent_tree::Tree {};

// Two or three extents inserted into an empty root, to what it holds.
struct MergeCase {
	const char *what;
	std::vector<Ext> in;
	int flags;
	std::vector<Ext> want;
};

TEST_F(Insert, NeighboursWidenAndMergeWithinTheLimits)
{
	const MergeCase cases[] = {
		{"appended", {{0, 10, 1000}, {10, 5, 1010}}, 0, {{0, 15, 1000}}},
		{"prepended", {{10, 5, 1010}, {0, 10, 1000}}, 0, {{0, 15, 1000}}},
		{"physically apart", {{0, 10, 1000}, {10, 5, 1011}}, 0, {{0, 10, 1000}, {10, 5, 1011}}},
		{"logically apart", {{0, 10, 1000}, {11, 5, 1010}}, 0, {{0, 10, 1000}, {11, 5, 1010}}},
		{"20000 and 20000 stay apart", {{0, 20000, 9000}, {20000, 20000, 29000}}, 0,
		 {{0, 20000, 9000}, {20000, 20000, 29000}}},
		{"written up to 32768 merge", {{0, 16384, 9000}, {16384, 16384, 25384}}, 0, {{0, 32768, 9000}}},
		{"unwritten up to 32768 stay apart", {{0, 16384, 9000, true}, {16384, 16384, 25384, true}}, 0,
		 {{0, 16384, 9000, true}, {16384, 16384, 25384, true}}},
		{"unwritten up to 32767 merge", {{0, 16384, 9000, true}, {16384, 16383, 25384, true}}, 0,
		 {{0, 32767, 9000, true}}},
		{"unwritten and written never", {{0, 10, 1000, true}, {10, 5, 1010}}, 0,
		 {{0, 10, 1000, true}, {10, 5, 1010}}},
		{"ahead of I/O: no merging", {{0, 10, 1000}, {10, 5, 1010}}, ZID4_GET_BLOCKS_PRE_IO,
		 {{0, 10, 1000}, {10, 5, 1010}}},
		{"the gap filled joins both", {{0, 10, 1000}, {20, 10, 1020}, {10, 10, 1010}}, 0, {{0, 30, 1000}}},
		{"inserted in order", {{30, 1, 3000}, {10, 1, 1000}, {20, 1, 2000}}, 0,
		 {{10, 1, 1000}, {20, 1, 2000}, {30, 1, 3000}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		zid4_ext_tree_init(nullptr, inode);
		for (size_t i = 0; i < c.in.size(); i++)
			ASSERT_EQ(insert(c.in[i], i + 1 == c.in.size() ? c.flags : 0), 0);
		EXPECT_EQ(extents(), c.want);
		EXPECT_EQ(le16_to_cpu(root()->eh_depth), 0);
	}
}

TEST_F(Insert, ZeroLengthIsRefused)
{
	LogCapture log;
	struct zid4_extent ex = {};
	ex.ee_block = cpu_to_le32(5);
	struct zid4_ext_path *path = zid4_find_extent(inode, 5, nullptr, 0);
	ASSERT_FALSE(IS_ERR(path));
	path = zid4_ext_insert_extent(nullptr, inode, path, &ex, 0);
	EXPECT_EQ(PTR_ERR(path), -EUCLEAN);
	EXPECT_NE(log.text().find("zid4_ext_get_actual_len(newext) == 0"), std::string::npos) << log.text();
}

// The fifth extent grows the tree into a leaf block; full leaves are
// split and followed by new ones; when the root's four leaves are full
// the tree grows again. The tree always holds exactly what went in, and
// its blocks are allocated.
TEST_F(Insert, TreeGrowsLevelsAndSplitsFullLeaves)
{
	const unsigned per_leaf = (unsigned)(m.sb->s_blocksize - 12) / 12;
	u64 free0 = percpu_counter_sum(&m.sbi->s_freeclusters_counter);
	std::vector<Ext> model;
	auto add = [&](zid4_lblk_t l) {
		Ext e{l * 2, 1, 10000 + l * 2};
		ASSERT_EQ(insert(e), 0);
		model.push_back(e);
	};
	for (zid4_lblk_t l = 0; l < 4; l++)
		add(l);
	EXPECT_EQ(le16_to_cpu(root()->eh_depth), 0);
	add(4);
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 1);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 1);
	EXPECT_EQ(extents(), model);
	ASSERT_EQ(tree_blocks.size(), 1u);
	EXPECT_TRUE(block_used(tree_blocks[0]));
	// Appending past a full leaf: a new leaf to its right.
	for (zid4_lblk_t l = 5; l < per_leaf + 1; l++)
		add(l);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 2);
	EXPECT_EQ(extents(), model);
	// Four full leaves, then one more level.
	for (zid4_lblk_t l = per_leaf + 1; l < 4 * per_leaf + 1; l++)
		add(l);
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 2);
	EXPECT_EQ(le16_to_cpu(root()->eh_entries), 1);
	EXPECT_EQ(extents(), model);
	EXPECT_EQ(tree_blocks.size(), 1u + 5u);
	for (zid4_fsblk_t b : tree_blocks)
		EXPECT_TRUE(block_used(b)) << b;
	EXPECT_EQ((u64)percpu_counter_sum(&m.sbi->s_freeclusters_counter), free0 - tree_blocks.size());
	// Every extent is found again through the lookup.
	for (const Ext &e : model) {
		struct zid4_ext_path *path = zid4_find_extent(inode, e.lblk, nullptr, 0);
		ASSERT_FALSE(IS_ERR(path));
		struct zid4_extent *ex = path[path->p_depth].p_ext;
		ASSERT_TRUE(ex);
		EXPECT_EQ(le32_to_cpu(ex->ee_block), e.lblk);
		EXPECT_EQ(zid4_ext_pblock(ex), e.pblk);
		zid4_free_ext_path(path);
	}
	// Into the middle of a full leaf: the entries right of it move to
	// a new leaf.
	Ext mid{1, 1, 5000};
	ASSERT_EQ(insert(mid), 0);
	model.insert(model.begin() + 1, mid);
	EXPECT_EQ(extents(), model);
	EXPECT_EQ(tree_blocks.size(), 1u + 6u);
}

// Index keys follow a new first extent up the path: in a two-leaf tree
// an extent before everything becomes the first key of the root.
TEST_F(Insert, IndexKeysFollowANewFirstExtent)
{
	const unsigned per_leaf = (unsigned)(m.sb->s_blocksize - 12) / 12;
	std::vector<Ext> model;
	for (zid4_lblk_t l = 0; l < per_leaf + 3; l++) {
		Ext e{100 + l * 2, 1, 10000 + l * 2};
		ASSERT_EQ(insert(e), 0);
		model.push_back(e);
	}
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 1);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 2);
	EXPECT_EQ(le32_to_cpu(EXT_FIRST_INDEX(root())->ei_block), 100u);
	// The first leaf is full: the new first extent splits it, and the
	// key of the leaf holding it is corrected.
	Ext e{10, 1, 5000};
	ASSERT_EQ(insert(e), 0);
	model.insert(model.begin(), e);
	EXPECT_EQ(extents(), model);
	EXPECT_EQ(le32_to_cpu(EXT_FIRST_INDEX(root())->ei_block), 10u);
	Ext e2{5, 1, 4000};
	ASSERT_EQ(insert(e2), 0);
	model.insert(model.begin(), e2);
	EXPECT_EQ(extents(), model);
	EXPECT_EQ(le32_to_cpu(EXT_FIRST_INDEX(root())->ei_block), 5u);
}

// A depth-1 tree whose leaf shrinks to four extents by a merge goes back
// into the inode, and its leaf block is freed.
TEST_F(Insert, SmallLeafIsPulledBackIntoTheInode)
{
	std::vector<Ext> in = {{0, 1, 1000}, {2, 1, 1002}, {10, 1, 2000}, {20, 1, 3000}, {30, 1, 4000}};
	for (auto &e : in)
		ASSERT_EQ(insert(e), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_depth), 1);
	extents();
	ASSERT_EQ(tree_blocks.size(), 1u);
	zid4_fsblk_t leaf = tree_blocks[0];
	ASSERT_TRUE(block_used(leaf));
	ASSERT_EQ(insert({1, 1, 1001}), 0);
	EXPECT_EQ(le16_to_cpu(root()->eh_depth), 0);
	std::vector<Ext> want = {{0, 3, 1000}, {10, 1, 2000}, {20, 1, 3000}, {30, 1, 4000}};
	EXPECT_EQ(extents(), want);
	EXPECT_FALSE(block_used(leaf));
}

// The closest extents right and left of a block, across leaves.
TEST_F(Insert, NeighbourSearchesAcrossLeaves)
{
	const unsigned per_leaf = (unsigned)(m.sb->s_blocksize - 12) / 12;
	for (zid4_lblk_t l = 0; l < per_leaf + 3; l++)
		ASSERT_EQ(insert({100 + l * 10, 2, 10000 + l * 10}), 0);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 2);
	zid4_lblk_t last_of_first = 100 + (per_leaf - 1) * 10;
	struct {
		zid4_lblk_t at;
		int right_ret;
		zid4_lblk_t right_l;
		zid4_fsblk_t right_p;
		zid4_lblk_t left_l;
		zid4_fsblk_t left_p;
	} cases[] = {
		{50, 1, 100, 10000, 50, 0},
		{105, 1, 110, 10010, 101, 10001},
		{last_of_first + 5, 1, last_of_first + 10, 10000 + (last_of_first + 10 - 100), last_of_first + 1,
		 10000 + (last_of_first + 1 - 100)},
		{100 + (per_leaf + 2) * 10 + 5, 0, 0, 0, 100 + (per_leaf + 2) * 10 + 1,
		 10000 + (per_leaf + 2) * 10 + 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.at);
		struct zid4_ext_path *path = zid4_find_extent(inode, c.at, nullptr, 0);
		ASSERT_FALSE(IS_ERR(path));
		zid4_lblk_t l = c.at;
		zid4_fsblk_t p = 99;
		struct zid4_extent ret = {};
		EXPECT_EQ(zid4_ext_search_right(inode, path, &l, &p, &ret), c.right_ret);
		if (c.right_ret) {
			EXPECT_EQ(l, c.right_l);
			EXPECT_EQ(le32_to_cpu(ret.ee_block), c.right_l);
		}
		EXPECT_EQ(p, c.right_p);
		l = c.at;
		EXPECT_EQ(zid4_ext_search_left(inode, path, &l, &p), 0);
		EXPECT_EQ(l, c.left_l);
		EXPECT_EQ(p, c.left_p);
		zid4_free_ext_path(path);
	}
}

} // namespace zid4_extents_insert_test
