// Files mapped by indirect blocks on 1 KiB blocks (256 slots a block, so
// that double and triple indirection are reached): the slot paths, mapping
// with allocation and holes, and truncation and punching that leave exactly
// the blocks outside the range, give back every data and indirect block and
// leave an image the tool checks clean.
#include <string>
#include <vector>

#include "writable_tree.h"

#include <host/log_capture.h>

namespace zid4_indirect_test {

using writable_tree::Namespace;

constexpr zid4_lblk_t kDouble = 12 + 256, kTriple = 12 + 256 + 65536;

class Indirect_ : public Namespace {
protected:
	struct inode *file = nullptr;

	void make_file()
	{
		load(" -b 1024 -O ^extent", "32M");
		struct dentry *f = nullptr;
		ASSERT_EQ(create(root, "data", &f), 0);
		file = d_inode(f);
		ASSERT_FALSE(zid4_test_inode_flag(file, ZID4_INODE_EXTENTS));
	}
	// Blocks [from, from + n) allocated, one mapping call at a time.
	void allocate(zid4_lblk_t from, unsigned n)
	{
		struct zov2_journal_handle *h = __zid4_journal_start_sb(file, m.sb, __LINE__, 3, 64, 0, 0);
		for (unsigned done = 0; done < n;) {
			struct zid4_map_blocks map = {0, from + done, n - done, 0};
			int got = zid4_map_blocks(h, file, &map, ZID4_GET_BLOCKS_CREATE);
			ASSERT_GT(got, 0) << from + done;
			EXPECT_TRUE(map.m_flags & ZID4_MAP_NEW);
			done += (unsigned)got;
		}
		__zid4_journal_stop(__FILE__, __LINE__, h);
		loff_t end = (loff_t)(from + n) << 10;
		if (end > file->i_size)
			file->i_size = ZID4_I(file)->i_disksize = end;
		zid4_mark_inode_dirty(nullptr, file);
	}
	// The physical block of lblk, or 0 for a hole (and its length).
	zid4_fsblk_t lookup(zid4_lblk_t lblk, unsigned *len = nullptr, unsigned want = 1)
	{
		struct zid4_map_blocks map = {0, lblk, want, 0};
		down_read(&ZID4_I(file)->i_data_sem);
		int got = zid4_ind_map_blocks(nullptr, file, &map, 0);
		up_read(&ZID4_I(file)->i_data_sem);
		EXPECT_GE(got, 0);
		if (len)
			*len = map.m_len;
		return got > 0 ? map.m_pblk : 0;
	}
	s64 free_clusters() { return percpu_counter_sum(&m.sbi->s_freeclusters_counter); }
	void truncate_to(loff_t size)
	{
		file->i_size = size;
		struct zov2_journal_handle *h = __zid4_journal_start_sb(file, m.sb, __LINE__, 5, 64, 0, 0);
		down_write(&ZID4_I(file)->i_data_sem);
		zid4_ind_truncate(h, file);
		up_write(&ZID4_I(file)->i_data_sem);
		zid4_mark_inode_dirty(h, file);
		__zid4_journal_stop(__FILE__, __LINE__, h);
	}
	void punch(zid4_lblk_t start, zid4_lblk_t end)
	{
		struct zov2_journal_handle *h = __zid4_journal_start_sb(file, m.sb, __LINE__, 5, 64, 0, 0);
		down_write(&ZID4_I(file)->i_data_sem);
		zid4_es_remove_extent(file, start, end - start);
		EXPECT_EQ(zid4_ind_remove_space(h, file, start, end), 0);
		up_write(&ZID4_I(file)->i_data_sem);
		zid4_mark_inode_dirty(h, file);
		__zid4_journal_stop(__FILE__, __LINE__, h);
	}
};

TEST_F(Indirect_, PathsOfEveryLevel)
{
	make_file();
	struct {
		zid4_lblk_t block;
		int depth;
		std::vector<zid4_lblk_t> offsets;
		int boundary;
	} cases[] = {
		{0, 1, {0}, 11},
		{11, 1, {11}, 0},
		{12, 2, {12, 0}, 255},
		{267, 2, {12, 255}, 0},
		{kDouble, 3, {13, 0, 0}, 255},
		{kDouble + 256 * 3 + 7, 3, {13, 3, 7}, 248},
		{kTriple, 4, {14, 0, 0, 0}, 255},
		{kTriple + 65536 * 2 + 256 * 5 + 9, 4, {14, 2, 5, 9}, 246},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.block);
		zid4_lblk_t offsets[4] = {};
		int boundary = -1;
		ASSERT_EQ(zid4_block_to_path(file, c.block, offsets, &boundary), c.depth);
		EXPECT_EQ(std::vector<zid4_lblk_t>(offsets, offsets + c.depth), c.offsets);
		EXPECT_EQ(boundary, c.boundary);
	}
	LogCapture log;
	zid4_lblk_t offsets[4];
	EXPECT_EQ(zid4_block_to_path(file, kTriple + 256u * 65536u, offsets, nullptr), 0);
	EXPECT_NE(log.text().find("block " + std::to_string(kTriple + 256u * 65536u) + " > max in inode"),
		  std::string::npos);
}

// The credits of mapping a chunk of an indirect-mapped file cover the
// indirect blocks the chunk may need, one per 256 data blocks here: they
// are the metadata estimate for the chunk in one extent, and grow with it.
TEST_F(Indirect_, ChunkCreditsCoverTheIndirectBlocks)
{
	make_file();
	int before = 0;
	for (int n : {1, 4096, 65536}) {
		SCOPED_TRACE(n);
		int credits = zid4_chunk_trans_blocks(file, n);
		EXPECT_EQ(credits, zid4_meta_trans_blocks(file, n, 1));
		EXPECT_GE(credits, n / 256 + 4);
		EXPECT_GT(credits, before);
		before = credits;
	}
}

// Blocks at every level map back where they were put; runs stop at the
// end of their block of slots; holes report their length.
TEST_F(Indirect_, MappingAllocatesAndFindsEveryLevel)
{
	make_file();
	s64 before = free_clusters();
	allocate(0, 20);		 // direct, then into the single block
	allocate(kDouble + 300, 10);	 // a double-indirect leaf
	allocate(kTriple + 70000, 3);	 // three new indirect blocks
	// Data 33; indirect: single, double + 1 leaf, triple + 2.
	EXPECT_EQ(before - free_clusters(), 33 + 1 + 2 + 3);
	EXPECT_EQ(file->i_blocks, (blkcnt_t)(33 + 6) * 2);
	unsigned len = 0;
	zid4_fsblk_t b10 = lookup(10, &len, 100);
	EXPECT_NE(b10, 0u);
	EXPECT_EQ(len, 2u) << "the direct area ends the run";
	EXPECT_EQ(lookup(12, &len, 100), lookup(12));
	EXPECT_EQ(len, 8u);
	EXPECT_NE(lookup(kDouble + 309), 0u);
	EXPECT_NE(lookup(kTriple + 70002), 0u);
	// Holes: a zero slot in a present block is one block; a missing
	// indirect block spans what it would map.
	EXPECT_EQ(lookup(20, &len, 1000), 0u);
	EXPECT_EQ(len, 1u);
	EXPECT_EQ(lookup(kDouble + 310, &len, 1000), 0u);
	EXPECT_EQ(len, 1u);
	EXPECT_EQ(lookup(kDouble + 256 * 4 + 10, &len, 1000), 0u);
	EXPECT_EQ(len, 256u - 10u) << "a missing leaf spans the rest of its slots";
	written();
}

struct Cut {
	const char *what;
	bool punch;
	zid4_lblk_t start, end; // the punched range, or the new size in blocks
	std::vector<zid4_lblk_t> kept, gone;
	unsigned freed; // data and indirect blocks given back
};

inline std::ostream &operator<<(std::ostream &os, const Cut &c) { return os << c.what; }

class Cuts : public Indirect_, public ::testing::WithParamInterface<Cut> {};

// A file with blocks in every level: 0-19, a double-indirect leaf's
// kDouble+250..kDouble+265 (two leaves) and kTriple..kTriple+2.
TEST_P(Cuts, LeaveExactlyTheRest)
{
	const Cut &c = GetParam();
	make_file();
	s64 before = free_clusters();
	allocate(0, 20);
	allocate(kDouble + 250, 16);
	allocate(kTriple, 3);
	const s64 used = 20 + 16 + 3 + /* single */ 1 + /* double, 2 leaves */ 3 + /* triple chain */ 3;
	ASSERT_EQ(before - free_clusters(), used);
	if (c.punch)
		punch(c.start, c.end);
	else
		truncate_to((loff_t)c.start << 10);
	for (zid4_lblk_t b : c.kept)
		EXPECT_NE(lookup(b), 0u) << "kept " << b;
	for (zid4_lblk_t b : c.gone)
		EXPECT_EQ(lookup(b), 0u) << "gone " << b;
	EXPECT_EQ(before - free_clusters(), used - (s64)c.freed);
	EXPECT_EQ(file->i_blocks, (blkcnt_t)(used - c.freed) * 2);
	if (!c.punch && c.start == 0) {
		for (int i = 0; i < ZID4_N_BLOCKS; i++)
			EXPECT_EQ(ZID4_I(file)->i_data[i], 0u) << i;
	}
	written();
}

INSTANTIATE_TEST_SUITE_P(
	Ind, Cuts,
	::testing::Values(
		Cut{"truncate to zero", false, 0, 0, {}, {0, 12, kDouble + 250, kTriple}, 46},
		Cut{"truncate inside the direct blocks", false, 5, 0, {0, 4}, {5, 12, kDouble + 255, kTriple}, 41},
		Cut{"truncate inside a double-indirect leaf", false, kDouble + 253, 0,
		    {0, 19, kDouble + 252}, {kDouble + 253, kDouble + 256, kTriple}, 13 + 1 + 6},
		Cut{"punch direct blocks", true, 5, 9, {4, 9, 12, kTriple}, {5, 8}, 4},
		Cut{"punch from the single into the double tree", true, 15, kDouble + 258,
		    {14, kDouble + 258, kTriple}, {15, 19, kDouble + 250, kDouble + 257}, 5 + 8 + 1},
		Cut{"punch within one leaf", true, kDouble + 251, kDouble + 254, {kDouble + 250, kDouble + 254},
		    {kDouble + 251, kDouble + 253}, 3}));

} // namespace zid4_indirect_test
