// A group's buddy against a brute-force model of its free runs: built from
// random bitmaps at every block size, kept exact by random marking and
// freeing, and the edge cases of splitting, joining and damaged bitmaps.
#include <random>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>

namespace zid4_mballoc_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

// The canonical buddy of a bitmap, computed cluster by cluster: a free
// buddy of order k is an aligned run of 2^k free clusters not inside a
// free one of order k + 1.
struct Model {
	std::vector<u8> buddy; // the buddy block as it must be, byte for byte
	std::vector<int> counters;
	int free = 0, fragments = 0, first_free = 0, largest = -1;
};

static int least(int a, int b) { return a < b ? a : b; }
static bool used(const std::vector<u8> &bm, int i) { return (bm[(size_t)i >> 3] >> (i & 7)) & 1; }
static void set_used(std::vector<u8> &bm, int i, bool v)
{
	if (v)
		bm[(size_t)i >> 3] |= (u8)(1 << (i & 7));
	else
		bm[(size_t)i >> 3] &= (u8) ~(1 << (i & 7));
}

static Model model_of(const std::vector<u8> &bm, unsigned bits)
{
	int n = 8 << bits;
	int top = (int)bits + 1;
	Model m;
	m.buddy.assign((size_t)1 << bits, 0xFF);
	m.counters.assign((size_t)top + 1, 0);
	std::vector<int> prefix((size_t)n + 1, 0); // free clusters before i
	for (int i = 0; i < n; i++)
		prefix[(size_t)i + 1] = prefix[(size_t)i] + !used(bm, i);
	auto all_free = [&](int k, int idx) { return prefix[(size_t)(idx + 1) << k] - prefix[(size_t)idx << k] == 1 << k; };
	for (int k = 0; k <= top; k++) {
		for (int idx = 0; idx < n >> k; idx++) {
			if (!all_free(k, idx) || (k < top && all_free(k + 1, idx >> 1)))
				continue;
			m.counters[(size_t)k]++;
			if (k > 0) {
				int bit = ((1 << bits) - ((1 << bits) >> (k - 1))) * 8 + idx;
				m.buddy[(size_t)bit >> 3] &= (u8) ~(1 << (bit & 7));
			}
		}
	}
	m.free = prefix[(size_t)n];
	m.first_free = n;
	for (int i = 0; i < n; i++) {
		if (!used(bm, i) && m.first_free == n)
			m.first_free = i;
		if (!used(bm, i) && (i == 0 || used(bm, i - 1)))
			m.fragments++;
	}
	for (int k = top; k >= 0 && m.largest < 0; k--)
		if (m.counters[(size_t)k])
			m.largest = k;
	return m;
}

// Random bitmaps of several shapes: scattered bits, long runs, the
// extremes.
static std::vector<u8> random_bitmap(std::mt19937 &rng, unsigned bits, int shape)
{
	int n = 8 << bits;
	std::vector<u8> bm((size_t)1 << bits, 0);
	switch (shape % 5) {
	case 0: // scattered, of a random density
	{
		std::bernoulli_distribution p(std::uniform_real_distribution<double>(0.05, 0.95)(rng));
		for (int i = 0; i < n; i++)
			set_used(bm, i, p(rng));
		break;
	}
	case 1: // runs of random length, alternating
	case 2: {
		bool v = rng() & 1;
		for (int i = 0; i < n;) {
			int len = 1 + (int)(rng() % (shape % 5 == 1 ? 40u : 3000u));
			for (int j = i; j < i + len && j < n; j++)
				set_used(bm, j, v);
			i += len;
			v = !v;
		}
		break;
	}
	case 3: // all free
		break;
	case 4: // all used but for single clusters
		std::fill(bm.begin(), bm.end(), 0xFF);
		for (int k = 0; k < 20; k++)
			set_used(bm, (int)(rng() % (unsigned)n), false);
		break;
	}
	return bm;
}

class Buddy : public ::testing::TestWithParam<unsigned> {
protected:
	static inline mounted::Scratch scratch;
	Loaded m;
	unsigned bits = 0;
	int n = 0;
	std::vector<u8> bitmap, buddy, record;
	struct zid4_buddy e4b = {};

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(scratch.make("zid4-mballoc", "os.makedirs(s)\n"));
	}
	static void TearDownTestSuite() { scratch.remove(); }

	void SetUp() override
	{
		std::string img = scratch.dir + "/img" + std::to_string(GetParam());
		run_tool("make " + img + " 8M -b " + std::to_string(GetParam()) + " -d " + scratch.src);
		ASSERT_TRUE(m.load(read_file(img), true));
		/* The buddy tables come with the allocator's own set-up. */
		zid4_mb_release(m.sb);
		ASSERT_EQ(zid4_mb_init(m.sb), 0);
		bits = m.sb->s_blocksize_bits;
		n = 8 << bits;
		ASSERT_EQ(m.sbi->s_clusters_per_group, (unsigned long)n);
		record.assign(sizeof(struct zid4_group_info) + sizeof(zid4_grpblk_t) * (bits + 2), 0);
		e4b.bd_info = (struct zid4_group_info *)record.data();
		e4b.bd_sb = m.sb;
		e4b.bd_blkbits = (u16)bits;
		e4b.bd_group = 0;
	}

	struct zid4_group_info *grp() { return e4b.bd_info; }

	// Builds the buddy of bm as a group load does, with the descriptor
	// claiming `claimed` free clusters (the bitmap's count when negative).
	void build(const std::vector<u8> &bm, int claimed = -1)
	{
		bitmap = bm;
		buddy.assign((size_t)1 << bits, 0xFF);
		std::fill(record.begin(), record.end(), 0);
		grp()->bb_free = claimed >= 0 ? claimed : model_of(bm, bits).free;
		grp()->bb_largest_free_order = -1;
		grp()->bb_avg_fragment_size_order = -1;
		set_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp()->bb_state);
		e4b.bd_bitmap = bitmap.data();
		e4b.bd_buddy = buddy.data();
		zid4_lock_group(m.sb, 0);
		zid4_mb_generate_buddy(m.sb, buddy.data(), bitmap.data(), 0, grp());
		zid4_unlock_group(m.sb, 0);
	}

	// The buddy, counters and record agree with the model of the bitmap
	// copy; first_free is a lower bound of the first free cluster.
	void expect_exact(const char *what)
	{
		SCOPED_TRACE(what);
		Model want = model_of(bitmap, bits);
		for (int bit = 0; bit < 8 << bits; bit++) {
			bool got = used(buddy, bit), expect = used(want.buddy, bit);
			if (got == expect)
				continue;
			int order = 1, base = 0;
			while (bit >= base + (n >> order)) {
				base += n >> order;
				order++;
			}
			FAIL() << "order " << order << " buddy " << bit - base << ": " << (got ? "used" : "free")
			       << ", should be " << (expect ? "used" : "free");
		}
		for (unsigned k = 0; k <= bits + 1; k++)
			ASSERT_EQ(grp()->bb_counters[k], want.counters[k]) << "order " << k;
		ASSERT_EQ(grp()->bb_free, want.free);
		ASSERT_EQ(grp()->bb_fragments, want.fragments);
		ASSERT_EQ(grp()->bb_largest_free_order, want.largest);
		ASSERT_LE(grp()->bb_first_free, want.first_free);
	}

	int mark_used(int start, int len)
	{
		struct zid4_free_extent ex = {0, start, 0, len};
		zid4_lock_group(m.sb, 0);
		int ret = mb_mark_used(&e4b, &ex);
		zid4_unlock_group(m.sb, 0);
		return ret;
	}
	void free_blocks(int first, int count)
	{
		zid4_lock_group(m.sb, 0);
		mb_free_blocks(nullptr, &e4b, first, count);
		zid4_unlock_group(m.sb, 0);
	}
	int find_extent(int block, int needed, struct zid4_free_extent *ex)
	{
		zid4_lock_group(m.sb, 0);
		int len = mb_find_extent(&e4b, block, needed, ex);
		zid4_unlock_group(m.sb, 0);
		return len;
	}
	// Free clusters from i to the end of its run.
	int run_from(int i)
	{
		int j = i;
		while (j < n && !used(bitmap, j))
			j++;
		return j - i;
	}
};

TEST_P(Buddy, BuiltFromBitmapsMatchesFreeRunsOfEveryOrder)
{
	std::mt19937 rng(GetParam());
	LogCapture log;
	for (int round = 0; round < 25; round++) {
		build(random_bitmap(rng, bits, round));
		expect_exact(("shape " + std::to_string(round % 5)).c_str());
		EXPECT_FALSE(test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp()->bb_state));
		EXPECT_FALSE(ZID4_MB_GRP_BBITMAP_CORRUPT(grp()));
		// Extents found at random clusters: whole buddies up to `needed`,
		// never past the run.
		for (int probe = 0; probe < 200; probe++) {
			int block = (int)(rng() % (unsigned)n);
			int needed = 1 + (int)(rng() % 600);
			struct zid4_free_extent ex = {};
			int len = find_extent(block, needed, &ex);
			int run = run_from(block);
			ASSERT_EQ(len, ex.fe_len);
			if (run == 0) {
				ASSERT_EQ(len, 0);
				ASSERT_EQ(ex.fe_start, 0);
				continue;
			}
			ASSERT_EQ(ex.fe_start, block);
			ASSERT_LE(len, run) << "block " << block;
			if (len < run) {
				ASSERT_GE(len, needed) << "block " << block;
			}
		}
	}
	EXPECT_EQ(log.text(), "");
}

TEST_P(Buddy, RandomMarkingAndFreeingKeepTheBuddyExact)
{
	std::mt19937 rng(GetParam() + 7);
	LogCapture log;
	for (int round = 0; round < 4; round++) {
		build(random_bitmap(rng, bits, round));
		for (int op = 0; op < 150; op++) {
			int at = (int)(rng() % (unsigned)n);
			int run = run_from(at);
			std::vector<u8> before_buddy = buddy, before_bitmap = bitmap, before_record = record;
			if (run > 0) {
				int len = 1 + (int)(rng() % (unsigned)least(run, 1 + (int)(rng() % 2000)));
				mark_used(at, len);
				expect_exact("mark used");
				if (op % 3 == 0) {
					// Freeing what was just taken restores the buddy
					// exactly (first_free may only move down).
					free_blocks(at, len);
					expect_exact("freed again");
					ASSERT_EQ(buddy, before_buddy);
					ASSERT_EQ(bitmap, before_bitmap);
					for (unsigned k = 0; k <= bits + 1; k++)
						ASSERT_EQ(grp()->bb_counters[k],
							  ((struct zid4_group_info *)before_record.data())->bb_counters[k]);
				}
			} else {
				int end = at;
				while (end < n && used(bitmap, end))
					end++;
				int len = 1 + (int)(rng() % (unsigned)(end - at));
				free_blocks(at, len);
				expect_exact("freed");
			}
		}
	}
	EXPECT_EQ(log.text(), "");
	EXPECT_FALSE(ZID4_MB_GRP_BBITMAP_CORRUPT(grp()));
}

TEST_P(Buddy, SplitsJoinsAndWholeGroups)
{
	int top = (int)bits + 1;
	std::vector<u8> full((size_t)1 << bits, 0xFF);

	// A range inside one free order-3 buddy leaves pieces on both sides
	// and reports the split.
	std::vector<u8> bm = full;
	for (int i = 8; i < 16; i++)
		set_used(bm, i, false);
	build(bm);
	EXPECT_EQ(grp()->bb_counters[3], 1);
	EXPECT_EQ(mark_used(10, 3), 3 | (3 << 16));
	expect_exact("split order 3");
	EXPECT_EQ(grp()->bb_counters[1], 2); // 8-9 and 14-15
	EXPECT_EQ(grp()->bb_counters[0], 1); // 13
	EXPECT_EQ(grp()->bb_fragments, 2);
	EXPECT_EQ(mark_used(8, 2), 0); // a whole buddy
	expect_exact("whole buddy");

	// Freeing the one cluster between two free runs joins them.
	bm = full;
	for (int i = 0; i < 64; i++)
		set_used(bm, i, i == 37);
	build(bm);
	EXPECT_EQ(grp()->bb_fragments, 2);
	free_blocks(37, 1);
	expect_exact("joined");
	EXPECT_EQ(grp()->bb_fragments, 1);
	EXPECT_EQ(grp()->bb_counters[6], 1);

	// A free group is four buddies of the top order, whether built or
	// freed in pieces; a full one has no largest order.
	build(std::vector<u8>((size_t)1 << bits, 0));
	EXPECT_EQ(grp()->bb_counters[top], 4);
	EXPECT_EQ(grp()->bb_first_free, 0);
	build(full);
	EXPECT_EQ(grp()->bb_largest_free_order, -1);
	EXPECT_EQ(grp()->bb_first_free, n);
	std::mt19937 rng(GetParam());
	for (int i = 0; i < n;) {
		int len = least(n - i, 1 + (int)(rng() % 700));
		free_blocks(i, len);
		i += len;
	}
	expect_exact("freed in pieces");
	EXPECT_EQ(grp()->bb_counters[top], 4);
	EXPECT_EQ(grp()->bb_fragments, 1);

	// Extents at a used cluster and at the group's last cluster.
	bm = full;
	set_used(bm, n - 1, false);
	build(bm);
	struct zid4_free_extent ex = {};
	EXPECT_EQ(find_extent(n - 1, 100, &ex), 1);
	EXPECT_EQ(ex.fe_start, n - 1);
	EXPECT_EQ(find_extent(n - 2, 100, &ex), 0);
	EXPECT_EQ(ex.fe_len, 0);
	EXPECT_EQ(ex.fe_start, 0);
}

TEST_P(Buddy, DamagedBitmapsAreReportedAndTheGroupSetAside)
{
	std::vector<u8> bm((size_t)1 << bits, 0xFF);
	for (int i = 100; i < 200; i++)
		set_used(bm, i, false);

	// A descriptor that disagrees with its bitmap.
	{
		LogCapture log;
		build(bm, 5);
		EXPECT_NE(log.text().find("block bitmap and bg descriptor inconsistent: 100 vs 5 free clusters"),
			  std::string::npos)
			<< log.text();
		EXPECT_EQ(grp()->bb_free, 100);
		EXPECT_TRUE(ZID4_MB_GRP_BBITMAP_CORRUPT(grp()));
	}

	// Freeing a range part of which is free: the first such cluster is
	// named, the group set aside, the record left as it was.
	{
		build(bm);
		std::vector<u8> before = record;
		LogCapture log;
		free_blocks(90, 20);
		EXPECT_NE(log.text().find("freeing already freed block (bit 100); block bitmap corrupt."),
			  std::string::npos)
			<< log.text();
		EXPECT_TRUE(ZID4_MB_GRP_BBITMAP_CORRUPT(grp()));
		clear_bit(ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp()->bb_state);
		EXPECT_EQ(record, before);
	}

	// During fast-commit replay the buddy is rebuilt from the bitmap.
	{
		build(bm);
		LogCapture log;
		m.sbi->s_mount_state |= ZID4_FC_REPLAY;
		free_blocks(90, 20);
		m.sbi->s_mount_state &= ~ZID4_FC_REPLAY;
		EXPECT_EQ(log.text(), "");
		EXPECT_FALSE(ZID4_MB_GRP_BBITMAP_CORRUPT(grp()));
		expect_exact("replay rebuild");
		EXPECT_EQ(grp()->bb_free, 110);
	}
}

// The on-disk bitmap and descriptor of an image the tool made: marking a
// range and clearing it again, counting only changed bits, and a group
// whose bitmap was never initialised.
class DiskMarking : public ::testing::TestWithParam<unsigned> {
protected:
	static inline mounted::Scratch scratch;
	Loaded m;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::zid4_caches());
		ASSERT_TRUE(scratch.make("zid4-mark", "os.makedirs(s)\nopen(s + '/f', 'wb').write(os.urandom(300000))\n"));
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
	}
	void SetUp() override
	{
		std::string img = scratch.dir + "/img" + std::to_string(GetParam());
		run_tool("make " + img + " 48M -b " + std::to_string(GetParam()) + " -d " + scratch.src);
		ASSERT_TRUE(m.load(read_file(img), true));
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
	}
	void TearDown() override { zid4_release_system_zone(m.sb); }

	struct zid4_group_desc *desc(zid4_group_t g) { return zid4_get_group_desc(m.sb, g, nullptr); }
	std::vector<u8> bitmap_of(zid4_group_t g)
	{
		struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
		EXPECT_FALSE(IS_ERR(bh));
		std::vector<u8> out(bh->b_data, bh->b_data + m.sb->s_blocksize);
		brelse(bh);
		return out;
	}
	void expect_sealed(zid4_group_t g)
	{
		EXPECT_TRUE(zid4_group_desc_csum_verify(m.sb, g, desc(g)));
		struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
		ASSERT_FALSE(IS_ERR(bh));
		EXPECT_TRUE(zid4_block_bitmap_csum_verify(m.sb, desc(g), bh));
		brelse(bh);
	}
};

TEST_P(DiskMarking, RangesSetAndClearedWithTheirCounts)
{
	std::vector<u8> before = bitmap_of(0);
	u32 free0 = zid4_free_group_clusters(m.sb, desc(0));
	// The first free stretch of 64 clusters in group 0.
	int start = -1;
	for (int i = 0, run = 0; i < (int)m.sbi->s_clusters_per_group && start < 0; i++) {
		run = used(before, i) ? 0 : run + 1;
		if (run == 64)
			start = i - 63;
	}
	ASSERT_GE(start, 0);

	zid4_grpblk_t changed = -1;
	ASSERT_EQ(zid4_mb_mark_context(nullptr, m.sb, true, 0, start, 32, 0, &changed), 0);
	EXPECT_EQ(changed, 32);
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(0)), free0 - 32);
	expect_sealed(0);
	std::vector<u8> now = bitmap_of(0);
	for (int i = start; i < start + 64; i++)
		EXPECT_EQ(used(now, i), i < start + 32) << i;

	// Half of this range is already set: only the other half counts.
	ASSERT_EQ(zid4_mb_mark_context(nullptr, m.sb, true, 0, start + 16, 32, ZID4_MB_BITMAP_MARKED_CHECK, &changed),
		  0);
	EXPECT_EQ(changed, 16);
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(0)), free0 - 48);

	// Clearing it all gives the group back as it was.
	ASSERT_EQ(zid4_mb_mark_context(nullptr, m.sb, false, 0, start, 48, ZID4_MB_BITMAP_MARKED_CHECK, &changed), 0);
	EXPECT_EQ(changed, 48);
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(0)), free0);
	EXPECT_EQ(bitmap_of(0), before);
	expect_sealed(0);

	// Across groups without a handle, written through, counted once
	// (group 4 carries no superblock copy).
	zid4_group_t last = 4;
	if (m.sbi->s_groups_count > last) {
		u32 f0 = zid4_free_group_clusters(m.sb, desc(last - 1));
		u32 f1 = zid4_free_group_clusters(m.sb, desc(last));
		std::vector<u8> b0 = bitmap_of(last - 1), b1 = bitmap_of(last);
		zid4_fsblk_t edge = zid4_group_first_block_no(m.sb, last);
		ASSERT_FALSE(used(b0, (int)m.sbi->s_blocks_per_group - 1));
		ASSERT_FALSE(used(b1, 0));
		{
			zid4_mb_mark_bb(m.sb, edge - 1, 2, true);
			EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(last - 1)), f0 - 1);
			EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(last)), f1 - 1);
			zid4_mb_mark_bb(m.sb, edge - 1, 2, true); // already marked: no change
			EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(last)), f1 - 1);
			zid4_mb_mark_bb(m.sb, edge - 1, 2, false);
			EXPECT_EQ(bitmap_of(last), b1);
			EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(last - 1)), f0);
		}
	}
}

TEST_P(DiskMarking, SystemZoneIsRefusedOnReplay)
{
	LogCapture log;
	u32 free0 = zid4_free_group_clusters(m.sb, desc(0));
	// The group's first blocks hold the superblock and descriptors.
	zid4_mb_mark_bb(m.sb, zid4_group_first_block_no(m.sb, 0) + 1, 1, false);
	EXPECT_NE(log.text().find("Marking blocks in system zone - Block = "), std::string::npos) << log.text();
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(0)), free0);
}

// Every group of an image loaded through the buddy cache: the bitmap copy
// is the on-disk bitmap, the buddy its model, and both stay resident
// with what was marked in them.
TEST_P(DiskMarking, GroupsLoadThroughTheBuddyCache)
{
	LogCapture log;
	/* The allocator's own set-up makes the cache inode. */
	zid4_mb_release(m.sb);
	ASSERT_EQ(zid4_mb_init(m.sb), 0);
	unsigned bits = m.sb->s_blocksize_bits;
	for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
		SCOPED_TRACE(g);
		struct zid4_buddy e4b = {};
		ASSERT_EQ(zid4_mb_load_buddy(m.sb, g, &e4b), 0);
		std::vector<u8> disk = bitmap_of(g);
		std::vector<u8> copy((u8 *)e4b.bd_bitmap, (u8 *)e4b.bd_bitmap + m.sb->s_blocksize);
		std::vector<u8> buddy((u8 *)e4b.bd_buddy, (u8 *)e4b.bd_buddy + m.sb->s_blocksize);
		EXPECT_EQ(copy, disk);
		Model want = model_of(disk, bits);
		EXPECT_EQ(buddy, want.buddy);
		EXPECT_EQ(e4b.bd_info->bb_free, want.free);
		EXPECT_EQ((u32)e4b.bd_info->bb_free, zid4_free_group_clusters(m.sb, desc(g)));
		EXPECT_FALSE(test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &e4b.bd_info->bb_state));
		// Marked in the cache, seen by the next load.
		struct zid4_free_extent ex = {};
		zid4_lock_group(m.sb, g);
		int len = mb_find_extent(&e4b, want.first_free, 5, &ex);
		if (len)
			mb_mark_used(&e4b, &ex);
		zid4_unlock_group(m.sb, g);
		zid4_mb_unload_buddy(&e4b);
		ASSERT_EQ(zid4_mb_load_buddy(m.sb, g, &e4b), 0);
		if (len) {
			EXPECT_EQ(e4b.bd_info->bb_free, want.free - ex.fe_len);
		}
		EXPECT_TRUE(used(std::vector<u8>((u8 *)e4b.bd_bitmap, (u8 *)e4b.bd_bitmap + m.sb->s_blocksize),
				 want.first_free));
		zid4_mb_unload_buddy(&e4b);
	}
	EXPECT_EQ(log.text().find("inconsistent"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DiskMarking, ::testing::Values(1024u, 2048u, 4096u),
			 [](const auto &info) { return std::to_string(info.param); });

INSTANTIATE_TEST_SUITE_P(BlockSizes, Buddy, ::testing::Values(1024u, 2048u, 4096u),
			 [](const auto &info) { return std::to_string(info.param); });

} // namespace zid4_mballoc_test
