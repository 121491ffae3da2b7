// Block mapping that changes the tree, over a writable image the tool
// made: holes filled by allocating and inserting, writes into unwritten
// extents splitting them at the start, middle or end (or converting them
// whole), small remainders zeroed instead of split inside i_size, the
// neighbour fast path, completed I/O converted by byte range, and the
// zeroing fallback when the tree cannot grow.
#include <cstring>
#include <string>
#include <vector>

#include "extent_tree.h"

namespace zid4_extents_split_test {

using extent_tree::Ext;

class Split : public extent_tree::Tree {
protected:
	// One mapping request straight to the tree; the mapped length.
	int map(zid4_lblk_t lblk, unsigned len, int flags, struct zid4_map_blocks *out = nullptr)
	{
		struct zid4_map_blocks m = {};
		m.m_lblk = lblk;
		m.m_len = len;
		int r = zid4_ext_map_blocks(nullptr, inode, &m, flags);
		if (out)
			*out = m;
		return r;
	}

	// An unwritten extent of len blocks at lblk; its first physical block.
	zid4_fsblk_t unwritten(zid4_lblk_t lblk, unsigned len)
	{
		struct zid4_map_blocks m;
		EXPECT_EQ(map(lblk, len, ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT, &m), (int)len);
		EXPECT_EQ(m.m_flags & (ZID4_MAP_NEW | ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN),
			  ZID4_MAP_NEW | ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN);
		return m.m_pblk;
	}

	void fill(zid4_fsblk_t b, unsigned n, u8 byte)
	{
		for (unsigned i = 0; i < n; i++) {
			struct buffer_head *bh = bdev_getblk(m.sb->s_bdev, b + i, (unsigned)m.sb->s_blocksize, GFP_NOFS);
			ASSERT_TRUE(bh);
			lock_buffer(bh);
			memset(bh->b_data, byte, m.sb->s_blocksize);
			set_buffer_uptodate(bh);
			unlock_buffer(bh);
			mark_buffer_dirty(bh);
			ASSERT_EQ(sync_dirty_buffer(bh), 0);
			brelse(bh);
		}
	}

	// The first byte of a device block, read from the device itself.
	int first_byte(zid4_fsblk_t b)
	{
		struct buffer_head *bh = bdev_getblk(m.sb->s_bdev, b, (unsigned)m.sb->s_blocksize, GFP_NOFS);
		if (!bh)
			return -1;
		// Zeroes go to the device past the cache.
		clear_buffer_uptodate(bh);
		brelse(bh);
		bh = __bread_gfp(m.sb->s_bdev, b, (unsigned)m.sb->s_blocksize, 0);
		int v = bh ? (u8)bh->b_data[0] : -1;
		brelse(bh);
		return v;
	}
};

// Holes: a creating request allocates and inserts one extent and leaves
// the holes around it; a later one grows the file; one running into the
// next extent stops at it; a lookup never allocates.
TEST_F(Split, CreatingFillsHolesAndKeepsTheRest)
{
	struct zid4_map_blocks r;
	EXPECT_EQ(map(10, 5, 0, &r), 0) << "a lookup allocates nothing";
	EXPECT_TRUE(extents().empty());
	ASSERT_EQ(map(10, 5, ZID4_GET_BLOCKS_CREATE, &r), 5);
	EXPECT_EQ(r.m_flags & (ZID4_MAP_NEW | ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN), ZID4_MAP_NEW | ZID4_MAP_MAPPED);
	const zid4_fsblk_t first = r.m_pblk;
	for (unsigned i = 0; i < 5; i++)
		EXPECT_TRUE(block_used(first + i));
	EXPECT_EQ(extents(), (std::vector<Ext>{{10, 5, first}}));
	// The file grows past its end; the hole before it stays.
	ASSERT_EQ(map(30, 4, ZID4_GET_BLOCKS_CREATE, &r), 4);
	const zid4_fsblk_t grown = r.m_pblk;
	EXPECT_TRUE(block_used(grown) && block_used(grown + 3));
	EXPECT_EQ(map(15, 100, 0, &r), 0);
	EXPECT_EQ(r.m_len, 15u) << "the hole between runs to the next extent";
	EXPECT_EQ(map(0, 100, 0, &r), 0);
	EXPECT_EQ(r.m_len, 10u);
	// Filling the first hole stops at the extent after it.
	ASSERT_EQ(map(0, 100, ZID4_GET_BLOCKS_CREATE, &r), 10);
	const zid4_fsblk_t head = r.m_pblk;
	std::vector<Ext> got = extents();
	// Neighbours that met on disk merged; every block maps where it was put.
	for (auto [lblk, pblk] : {std::pair{0u, head}, {9u, head + 9}, {10u, first}, {14u, first + 4}, {30u, grown}}) {
		EXPECT_EQ(map(lblk, 1, 0, &r), 1) << lblk;
		EXPECT_EQ(r.m_pblk, pblk) << lblk;
		EXPECT_EQ(r.m_flags & ZID4_MAP_MAPPED, ZID4_MAP_MAPPED) << lblk;
	}
	EXPECT_EQ(map(20, 1, 0, &r), 0) << "the hole after the first runs stays";
	unsigned total = 0;
	for (auto &e : got)
		total += e.len;
	EXPECT_EQ(total, 19u);
	// An unwritten request is reported unwritten, and again unchanged.
	zid4_fsblk_t u = unwritten(40, 3);
	EXPECT_EQ(map(40, 3, ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT, &r), 3);
	EXPECT_EQ(r.m_pblk, u);
	EXPECT_EQ(r.m_flags & (ZID4_MAP_NEW | ZID4_MAP_UNWRITTEN | ZID4_MAP_MAPPED), ZID4_MAP_UNWRITTEN | ZID4_MAP_MAPPED);
	EXPECT_EQ(map(40, 3, 0, &r), 3);
	EXPECT_EQ(r.m_flags & (ZID4_MAP_UNWRITTEN | ZID4_MAP_MAPPED), ZID4_MAP_UNWRITTEN) << "read: found, not mapped";
}

// Writing into a 100-block unwritten extent at blocks 0..99, beyond i_size
// (so nothing is zeroed), and the completion conversion of the same range.
struct WriteCase {
	const char *what;
	zid4_lblk_t lblk;
	unsigned len;
	std::vector<Ext> want; // physical blocks relative to the extent's
};

const WriteCase write_cases[] = {
	{"start", 0, 4, {{0, 4, 0}, {4, 96, 4, true}}},
	{"middle", 40, 4, {{0, 40, 0, true}, {40, 4, 40}, {44, 56, 44, true}}},
	{"end", 96, 4, {{0, 96, 0, true}, {96, 4, 96}}},
	{"whole", 0, 100, {{0, 100, 0}}},
};

class SplitWrite : public Split, public ::testing::WithParamInterface<std::tuple<WriteCase, int>> {};

TEST_P(SplitWrite, WrittenPartBecomesItsOwnExtent)
{
	const auto &[c, flags] = GetParam();
	ZID4_I(inode)->i_disksize = 0;
	zid4_fsblk_t p = unwritten(0, 100);
	struct zid4_map_blocks r;
	ASSERT_EQ(map(c.lblk, c.len, flags, &r), (int)c.len);
	EXPECT_EQ(r.m_pblk, p + c.lblk);
	EXPECT_EQ(r.m_flags & ZID4_MAP_MAPPED, ZID4_MAP_MAPPED);
	EXPECT_EQ(r.m_flags & ZID4_MAP_UNWRITTEN, 0u);
	std::vector<Ext> want = c.want;
	for (auto &e : want)
		e.pblk += p;
	EXPECT_EQ(extents(), want);
	// Reads agree with the tree.
	EXPECT_EQ(map(c.lblk, c.len, 0, &r), (int)c.len);
	EXPECT_EQ(r.m_flags & (ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN), ZID4_MAP_MAPPED);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitWrite,
			 ::testing::Combine(::testing::ValuesIn(write_cases),
					    ::testing::Values(ZID4_GET_BLOCKS_CREATE,
							      ZID4_GET_BLOCKS_CREATE | ZID4_GET_BLOCKS_UNWRIT |
								      ZID4_GET_BLOCKS_CONVERT)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).what) +
					(std::get<1>(info.param) == ZID4_GET_BLOCKS_CREATE ? "_write" : "_completion");
			 });

// One block written in the middle of a 4-block unwritten extent inside
// i_size: the other three are zeroed on disk and the extent converted
// whole; the same write past i_size splits and zeroes nothing.
TEST_F(Split, SmallRemaindersInsideTheFileAreZeroedNotSplit)
{
	m.sbi->s_extent_max_zeroout_kb = 32; // as a mount sets it
	for (bool inside : {true, false}) {
		SCOPED_TRACE(inside ? "inside i_size" : "past i_size");
		zid4_ext_tree_init(nullptr, inode);
		zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
		ZID4_I(inode)->i_disksize = inside ? 8 * m.sb->s_blocksize : 0;
		zid4_fsblk_t p = unwritten(0, 4);
		fill(p, 4, 0xAA);
		ASSERT_EQ(map(1, 1, ZID4_GET_BLOCKS_CREATE), 1);
		if (inside) {
			EXPECT_EQ(extents(), (std::vector<Ext>{{0, 4, p}}));
			for (unsigned b : {0u, 2u, 3u})
				EXPECT_EQ(first_byte(p + b), 0) << b;
		} else {
			EXPECT_EQ(extents(), (std::vector<Ext>{{0, 1, p, true}, {1, 1, p + 1}, {2, 2, p + 2, true}}));
			for (unsigned b : {0u, 2u, 3u})
				EXPECT_EQ(first_byte(p + b), 0xAA) << b;
		}
		EXPECT_EQ(first_byte(p + 1), 0xAA) << "the written block is the caller's";
	}
}

// The first blocks of an unwritten extent written right after an
// initialized neighbour that ends where it starts, on disk too, move to
// the neighbour: no insertion, two extents still.
TEST_F(Split, WrittenBlocksMoveIntoTheAdjoiningExtent)
{
	ZID4_I(inode)->i_disksize = 0;
	zid4_fsblk_t p = unwritten(0, 110);
	ASSERT_EQ(map(0, 10, ZID4_GET_BLOCKS_CREATE), 10);
	ASSERT_EQ(extents(), (std::vector<Ext>{{0, 10, p}, {10, 100, p + 10, true}}));
	ASSERT_EQ(map(10, 4, ZID4_GET_BLOCKS_CREATE), 4);
	EXPECT_EQ(extents(), (std::vector<Ext>{{0, 14, p}, {14, 96, p + 14, true}}));
	// And from the right: the last blocks join the extent after.
	ASSERT_EQ(map(100, 10, ZID4_GET_BLOCKS_CREATE), 10);
	ASSERT_EQ(map(96, 4, ZID4_GET_BLOCKS_CREATE), 4);
	EXPECT_EQ(extents(), (std::vector<Ext>{{0, 14, p}, {14, 82, p + 14, true}, {96, 14, p + 96}}));
}

// Completed writes named by byte ranges: every block any byte touches is
// converted, ranges of one I/O in turn.
TEST_F(Split, CompletedRangesAreConverted)
{
	ZID4_I(inode)->i_disksize = 0;
	zid4_fsblk_t p = unwritten(0, 100);
	const loff_t bs = (loff_t)m.sb->s_blocksize;
	struct zid4_io_end io = {};
	io.inode = inode;
	INIT_LIST_HEAD(&io.list_vec);
	struct zid4_io_end_vec v1 = {}, v2 = {};
	v1.offset = 10 * bs + 1; // blocks 10 and 11
	v1.size = bs;
	v2.offset = 50 * bs; // block 50 alone
	v2.size = bs;
	list_add_tail(&v1.list, &io.list_vec);
	list_add_tail(&v2.list, &io.list_vec);
	up_write(&ZID4_I(inode)->i_data_sem); // the mapping entry takes it
	EXPECT_EQ(zid4_convert_unwritten_io_end_vec(nullptr, &io), 0);
	down_write(&ZID4_I(inode)->i_data_sem);
	EXPECT_EQ(extents(), (std::vector<Ext>{{0, 10, p, true},
					       {10, 2, p + 10},
					       {12, 38, p + 12, true},
					       {50, 1, p + 50},
					       {51, 49, p + 51, true}}));
	// Written and back to unwritten: the range is split off and marked.
	struct zid4_map_blocks r;
	ASSERT_EQ(map(10, 1, ZID4_GET_BLOCKS_CONVERT_UNWRITTEN, &r), 1);
	EXPECT_EQ(r.m_flags & ZID4_MAP_UNWRITTEN, ZID4_MAP_UNWRITTEN);
	EXPECT_EQ(extents(), (std::vector<Ext>{{0, 11, p, true},
					       {11, 1, p + 11},
					       {12, 38, p + 12, true},
					       {50, 1, p + 50},
					       {51, 49, p + 51, true}}));
}

// A full root and no space for a leaf: the written block's neighbours are
// zeroed on disk and the whole extent becomes initialized, so nothing is
// lost and the tree needs no new block.
TEST_F(Split, ZeroedInsteadWhenTheTreeCannotGrow)
{
	ZID4_I(inode)->i_disksize = 1000 * m.sb->s_blocksize;
	unwritten(0, 10);
	unwritten(20, 10);
	unwritten(40, 10);
	zid4_fsblk_t p = unwritten(60, 4);
	ASSERT_EQ(le16_to_cpu(root()->eh_entries), 4);
	fill(p, 4, 0xAA);
	// Nothing is zeroed by choice, and no block can be had.
	m.sbi->s_extent_max_zeroout_kb = 0;
	percpu_counter_set(&m.sbi->s_freeclusters_counter, 0);
	ASSERT_EQ(map(61, 1, ZID4_GET_BLOCKS_CREATE), 1);
	std::vector<Ext> got = extents();
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[3], (Ext{60, 4, p}));
	EXPECT_EQ(le16_to_cpu(root()->eh_depth), 0);
	for (unsigned b : {0u, 2u, 3u})
		EXPECT_EQ(first_byte(p + b), 0) << b;
	EXPECT_EQ(first_byte(p + 1), 0xAA);
}

} // namespace zid4_extents_split_test
