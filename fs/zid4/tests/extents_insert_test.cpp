// Extent insertion over a writable image the tool made: neighbours
// widened and merged within the length limits, a full root growing into
// a leaf block, full leaves split and the tree growing again, index keys
// corrected above a new first extent, a small leaf pulled back into the
// inode, and the neighbour searches; every tree checked against a model
// of the extents it must hold.
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>


namespace zid4_extents_insert_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

struct Ext {
	zid4_lblk_t lblk;
	unsigned len;
	zid4_fsblk_t pblk;
	bool unwritten = false;
	bool operator==(const Ext &o) const
	{
		return lblk == o.lblk && len == o.len && pblk == o.pblk && unwritten == o.unwritten;
	}
};

std::ostream &operator<<(std::ostream &os, const Ext &e)
{
	return os << "{" << e.lblk << "+" << e.len << "@" << e.pblk << (e.unwritten ? " u" : "") << "}";
}

class Insert : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	Loaded m;
	struct inode *inode = nullptr;
	std::vector<zid4_fsblk_t> tree_blocks; // as the last walk found them

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_EQ(zid4_init_system_zone(), 0);
		ASSERT_TRUE(mounted::mballoc_caches());
		ASSERT_TRUE(scratch.make("zid4-insert", "os.makedirs(s)\nopen(s + '/f', 'wb').write(b'x' * 5000)\n"));
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
		zid4_exit_system_zone();
	}

	void SetUp() override
	{
		std::string img = scratch.dir + "/img";
		run_tool("make " + img + " 48M -b 1024 -E reserved_ratio=0 -d " + scratch.src);
		std::vector<u8> image = read_file(img);
		ASSERT_TRUE(m.load(image, false));
		zid4_mb_release(m.sb);
		ASSERT_EQ(zid4_mb_init(m.sb), 0);
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		unsigned long ino = m.file_of_size(image, 5000);
		ASSERT_NE(ino, 0u);
		inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		// An empty tree of its own (the file's blocks are left alone).
		down_write(&ZID4_I(inode)->i_data_sem);
		zid4_ext_tree_init(nullptr, inode);
		zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
	}

	void TearDown() override
	{
		if (inode && !IS_ERR(inode)) {
			up_write(&ZID4_I(inode)->i_data_sem);
			iput(inode);
		}
		if (m.ready)
			zid4_release_system_zone(m.sb);
	}

	int insert(const Ext &e, int flags = 0)
	{
		struct zid4_extent ex = {};
		ex.ee_block = cpu_to_le32(e.lblk);
		ex.ee_len = cpu_to_le16((u16)e.len);
		if (e.unwritten)
			zid4_ext_mark_unwritten(&ex);
		zid4_ext_store_pblock(&ex, e.pblk);
		struct zid4_ext_path *path = zid4_find_extent(inode, e.lblk, nullptr, 0);
		if (IS_ERR(path))
			return (int)PTR_ERR(path);
		path = zid4_ext_insert_extent(nullptr, inode, path, &ex, flags);
		if (IS_ERR(path))
			return (int)PTR_ERR(path);
		// The path points at the extent that now holds the new run.
		struct zid4_extent *got = path[path->p_depth].p_ext;
		EXPECT_TRUE(got);
		if (got) {
			EXPECT_LE(le32_to_cpu(got->ee_block), e.lblk);
			EXPECT_GE(le32_to_cpu(got->ee_block) + zid4_ext_get_actual_len(got), e.lblk + e.len);
		}
		zid4_free_ext_path(path);
		return 0;
	}

	struct zid4_extent_header *root() { return ext_inode_hdr(inode); }

	// Every node sealed and well formed, index keys the first keys of
	// their children, the leaves' extents in order; appends them to out.
	void walk(struct zid4_extent_header *eh, int depth, zid4_lblk_t key, bool is_root, std::vector<Ext> &out)
	{
		ASSERT_EQ(le16_to_cpu(eh->eh_magic), ZID4_EXT_MAGIC);
		ASSERT_EQ(le16_to_cpu(eh->eh_depth), depth);
		ASSERT_LE(le16_to_cpu(eh->eh_entries), le16_to_cpu(eh->eh_max));
		ASSERT_EQ(le16_to_cpu(eh->eh_max), is_root ? 4u : (m.sb->s_blocksize - 12) / 12);
		if (!is_root) {
			ASSERT_GT(le16_to_cpu(eh->eh_entries), 0);
		}
		if (depth == 0) {
			for (int i = 0; i < le16_to_cpu(eh->eh_entries); i++) {
				struct zid4_extent *ex = EXT_FIRST_EXTENT(eh) + i;
				if (i == 0 && !is_root) {
					EXPECT_EQ(le32_to_cpu(ex->ee_block), key) << "index key of a leaf";
				}
				out.push_back({le32_to_cpu(ex->ee_block), (unsigned)zid4_ext_get_actual_len(ex),
					       zid4_ext_pblock(ex), zid4_ext_is_unwritten(ex)});
			}
			return;
		}
		for (int i = 0; i < le16_to_cpu(eh->eh_entries); i++) {
			struct zid4_extent_idx *ix = EXT_FIRST_INDEX(eh) + i;
			if (i == 0 && !is_root) {
				EXPECT_EQ(le32_to_cpu(ix->ei_block), key) << "index key of a node";
			}
			zid4_fsblk_t b = zid4_idx_pblock(ix);
			tree_blocks.push_back(b);
			struct buffer_head *bh = __bread_gfp(m.sb->s_bdev, b, (unsigned)m.sb->s_blocksize, 0);
			ASSERT_TRUE(bh);
			auto *tail = find_zid4_extent_tail(ext_block_hdr(bh));
			u32 want = zid4_chksum(m.sbi, ZID4_I(inode)->i_csum_seed, bh->b_data,
					       (unsigned)((char *)tail - bh->b_data));
			ASSERT_TRUE(zid4_metadata_csum_on(m.sb));
			EXPECT_EQ(le32_to_cpu(tail->et_checksum), want) << "tree block " << b;
			walk(ext_block_hdr(bh), depth - 1, le32_to_cpu(ix->ei_block), false, out);
			brelse(bh);
		}
	}

	std::vector<Ext> extents()
	{
		std::vector<Ext> out;
		tree_blocks.clear();
		walk(root(), le16_to_cpu(root()->eh_depth), 0, true, out);
		for (size_t i = 1; i < out.size(); i++)
			EXPECT_LT(out[i - 1].lblk + out[i - 1].len - 1, out[i].lblk) << "extents out of order at " << i;
		return out;
	}

	bool block_used(zid4_fsblk_t b)
	{
		zid4_group_t g;
		u32 off;
		zid4_get_group_no_and_offset(m.sb, b, &g, &off);
		struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
		EXPECT_FALSE(IS_ERR(bh));
		bool used = (bh->b_data[off >> 3] >> (off & 7)) & 1;
		brelse(bh);
		return used;
	}
};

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
