// The allocator over images the tool made: how requests are enlarged and
// which policy serves them, allocation by goal and by criteria on crafted
// free space, preallocations used and given back, frees held until the
// commit, and every cluster returned so that the image is as it was.
#include <random>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>


namespace zid4_mballoc_alloc_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

static bool bit(const u8 *bm, unsigned i) { return (bm[i >> 3] >> (i & 7)) & 1; }

// A writable image with the allocator set up as a mount does, and one
// regular file of the tree to allocate for.
class Alloc : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	Loaded m;
	std::vector<u8> image;
	struct inode *file = nullptr;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::zid4_caches());
		ASSERT_TRUE(scratch.make("zid4-alloc", "os.makedirs(s)\nopen(s + '/f', 'wb').write(os.urandom(300000))\n"));
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
	}

	// Blocks of `bs` bytes, with `extra` options for the tool.
	void make(unsigned bs, const std::string &extra = "")
	{
		std::string img = scratch.dir + "/img" + std::to_string(bs);
		run_tool("make " + img + " 48M -b " + std::to_string(bs) + " -E reserved_ratio=0" + extra + " -d " +
			 scratch.src);
		image = read_file(img);
		ASSERT_TRUE(m.load(image, false));
		zid4_mb_release(m.sb);
		ASSERT_EQ(zid4_mb_init(m.sb), 0);
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		unsigned long ino = m.file_of_size(image, 300000);
		ASSERT_NE(ino, 0u);
		file = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(file));
	}

	void TearDown() override
	{
		if (file && !IS_ERR(file)) {
			zid4_discard_preallocations(file);
			iput(file);
		}
		if (m.ready)
			zid4_release_system_zone(m.sb);
	}

	struct zid4_group_desc *desc(zid4_group_t g) { return zid4_get_group_desc(m.sb, g, nullptr); }

	// The device's bytes as they are now, buffers written out.
	std::vector<u8> disk_now()
	{
		sync_blockdev(m.sb->s_bdev);
		return m.disk.data;
	}

	// Every descriptor and bitmap still sealed, and the buddy of every
	// group agreeing with its on-disk bitmap and descriptor.
	void expect_consistent()
	{
		for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
			SCOPED_TRACE(g);
			EXPECT_TRUE(zid4_group_desc_csum_verify(m.sb, g, desc(g)));
			struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
			ASSERT_FALSE(IS_ERR(bh));
			EXPECT_TRUE(zid4_block_bitmap_csum_verify(m.sb, desc(g), bh));
			struct zid4_buddy e4b;
			ASSERT_EQ(zid4_mb_load_buddy(m.sb, g, &e4b), 0);
			EXPECT_EQ((u32)e4b.bd_info->bb_free, zid4_free_group_clusters(m.sb, desc(g)));
			EXPECT_EQ(memcmp(e4b.bd_bitmap, bh->b_data, m.sb->s_blocksize), 0);
			zid4_mb_unload_buddy(&e4b);
			brelse(bh);
		}
	}

	// Every cluster used but the runs (start, length) of one group, the
	// allocator set up again over that; returns the free count.
	int craft(zid4_group_t group, const std::vector<std::pair<int, int>> &runs, bool optimize)
	{
		for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++)
			EXPECT_EQ(zid4_mb_mark_context(nullptr, m.sb, true, g, 0, (zid4_grpblk_t)m.sbi->s_clusters_per_group,
						       ZID4_MB_BITMAP_MARKED_CHECK, nullptr),
				  0);
		int free = 0;
		for (auto &[start, len] : runs) {
			EXPECT_EQ(zid4_mb_mark_context(nullptr, m.sb, false, group, start, len, 0, nullptr), 0);
			free += len;
		}
		zid4_mb_release(m.sb);
		if (optimize)
			m.sbi->s_mount_opt2 |= ZID4_MOUNT2_MB_OPTIMIZE_SCAN;
		EXPECT_EQ(zid4_mb_init(m.sb), 0);
		percpu_counter_set(&m.sbi->s_freeclusters_counter, free);
		return free;
	}

	zid4_fsblk_t alloc(struct zid4_allocation_request ar, unsigned int *len, int *err)
	{
		ar.inode = ar.inode ? ar.inode : file;
		zid4_fsblk_t b = zid4_mb_new_blocks(nullptr, &ar, err);
		*len = ar.len;
		return b;
	}
};

// Requests of a file to the goal windows they are enlarged to.
struct NormCase {
	const char *what;
	unsigned bs;
	unsigned bpg; // blocks per group, 0 for the tool's default
	loff_t isize;
	zid4_lblk_t logical;
	unsigned len;
	zid4_lblk_t lleft, lright;
	zid4_fsblk_t pleft, pright;
	zid4_lblk_t pa_start, pa_len; // a live preallocation of the file, if pa_len
	zid4_lblk_t want_start, want_len;
	zid4_fsblk_t want_goal; // 0 when no merge goal is set
};

const NormCase norm_cases[] = {
	{"10 KiB file: 16 KiB window", 4096, 0, 10 << 10, 2, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0},
	{"100 KiB file: 128 KiB window", 4096, 0, 100 << 10, 24, 1, 0, 0, 0, 0, 0, 0, 0, 32, 0},
	{"1 MiB file: 1 MiB window", 4096, 0, 1 << 20, 200, 1, 0, 0, 0, 0, 0, 0, 0, 256, 0},
	{"3 MiB file at block 700: the aligned 2 MiB", 4096, 0, 3 << 20, 700, 1, 0, 0, 0, 0, 0, 0, 512, 512, 0},
	{"6 MiB file: the aligned 4 MiB", 4096, 0, 6 << 20, 1500, 1, 0, 0, 0, 0, 0, 0, 1024, 1024, 0},
	{"20 MiB file: the aligned 8 MiB", 4096, 0, 20 << 20, 3000, 1, 0, 0, 0, 0, 0, 0, 2048, 2048, 0},
	{"1 KiB blocks above 1 MiB: 2 MiB", 1024, 0, 20 << 20, 5000, 1, 0, 0, 0, 0, 0, 0, 4096, 2048, 0},
	{"2 KiB blocks above 4 MiB: 4 MiB", 2048, 0, 6 << 20, 2500, 1, 0, 0, 0, 0, 0, 0, 2048, 2048, 0},
	{"window cut to the request's group", 4096, 1024, 20 << 20, 3500, 1, 0, 0, 0, 0, 0, 0, 3072, 1024, 0},
	{"left neighbour inside the window", 4096, 0, 3 << 20, 700, 1, 600, 0, 9000, 0, 0, 0, 601, 423, 9001},
	{"left neighbour ends at the window", 4096, 0, 3 << 20, 700, 1, 511, 0, 9000, 0, 0, 0, 512, 512, 9001},
	{"right neighbour inside the window", 4096, 0, 3 << 20, 700, 1, 0, 800, 0, 9000, 0, 0, 512, 288, 9000 - 288},
	{"a preallocation on the left", 4096, 0, 3 << 20, 700, 1, 0, 0, 0, 0, 512, 88, 600, 424, 0},
	{"a preallocation on the right", 4096, 0, 3 << 20, 700, 1, 0, 0, 0, 0, 900, 50, 512, 388, 0},
};

class Normalize : public Alloc, public ::testing::WithParamInterface<NormCase> {};

TEST_P(Normalize, RequestBecomesItsGoalWindow)
{
	const NormCase &c = GetParam();
	make(c.bs, c.bpg ? ",blocks_per_group=" + std::to_string(c.bpg) : std::string());
	ASSERT_EQ(m.sbi->s_blocks_per_group, c.bpg ? c.bpg : 8u * c.bs);
	loff_t old_size = file->i_size;
	file->i_size = c.isize;
	struct zid4_prealloc_space *pa = nullptr;
	if (c.pa_len) {
		pa = (struct zid4_prealloc_space *)kmem_cache_zalloc(zid4_pspace_cachep, GFP_KERNEL);
		spin_lock_init(&pa->pa_lock);
		pa->pa_lstart = c.pa_start;
		pa->pa_len = pa->pa_free = (zid4_grpblk_t)c.pa_len;
		pa->pa_inode = file;
		rb_link_node(&pa->pa_node.inode_node, nullptr, &ZID4_I(file)->i_prealloc_node.rb_node);
		rb_insert_color(&pa->pa_node.inode_node, &ZID4_I(file)->i_prealloc_node);
	}
	struct zid4_allocation_request ar = {};
	ar.inode = file;
	ar.logical = c.logical;
	ar.len = c.len;
	ar.lleft = c.lleft;
	ar.pleft = c.pleft;
	ar.lright = c.lright;
	ar.pright = c.pright;
	ar.flags = ZID4_MB_HINT_DATA | ZID4_MB_HINT_NOPREALLOC;
	struct zid4_allocation_context ac = {};
	zid4_mb_initialize_context(&ac, &ar);
	/* A small file's request holds its locality group until the context
	 * is released, which this case does not reach. */
	const bool group_locked = ac.ac_flags & ZID4_MB_HINT_GROUP_ALLOC;
	ac.ac_flags = ZID4_MB_HINT_DATA; // the policy is shown apart
	zid4_mb_normalize_request(&ac, &ar);
	EXPECT_EQ(ac.ac_g_ex.fe_logical, c.want_start);
	EXPECT_EQ((zid4_lblk_t)ac.ac_g_ex.fe_len, c.want_len);
	EXPECT_EQ(ac.ac_orig_goal_len, ac.ac_g_ex.fe_len);
	EXPECT_EQ(bool(ac.ac_flags & ZID4_MB_HINT_TRY_GOAL), c.want_goal != 0);
	if (c.want_goal) {
		EXPECT_EQ(zid4_grp_offs_to_block(m.sb, &ac.ac_g_ex), c.want_goal);
	}
	if (pa) {
		rb_erase(&pa->pa_node.inode_node, &ZID4_I(file)->i_prealloc_node);
		kmem_cache_free(zid4_pspace_cachep, pa);
	}
	if (group_locked)
		mutex_unlock(&ac.ac_lg->lg_mutex);
	file->i_size = old_size;
}

INSTANTIATE_TEST_SUITE_P(Cases, Normalize, ::testing::ValuesIn(norm_cases), [](const auto &info) {
	std::string s;
	for (const char *p = info.param.what; *p; p++)
		s += isalnum((unsigned char)*p) ? *p : '_';
	return s;
});

// Which requests go per CPU, per file, or get no preallocation.
TEST_F(Alloc, PolicyByFileSizeAndState)
{
	make(4096);
	struct {
		const char *what;
		loff_t isize;
		zid4_lblk_t logical;
		int writers;
		unsigned int want;
	} cases[] = {
		{"small file being written", 10 << 10, 2, 1, ZID4_MB_HINT_GROUP_ALLOC},
		{"file past the stream size", 100 << 10, 24, 1, ZID4_MB_STREAM_ALLOC},
		{"closed file being completed", 100 << 10, 24, 0, ZID4_MB_HINT_NOPREALLOC},
		{"closed file written inside", 100 << 10, 3, 0, ZID4_MB_STREAM_ALLOC},
	};
	loff_t old_size = file->i_size;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		file->i_size = c.isize;
		atomic_set(&file->i_writecount, c.writers);
		struct zid4_allocation_request ar = {};
		ar.inode = file;
		ar.logical = c.logical;
		ar.len = 1;
		ar.flags = ZID4_MB_HINT_DATA;
		struct zid4_allocation_context ac = {};
		zid4_mb_initialize_context(&ac, &ar);
		unsigned int policy =
			ac.ac_flags & (ZID4_MB_HINT_GROUP_ALLOC | ZID4_MB_STREAM_ALLOC | ZID4_MB_HINT_NOPREALLOC);
		EXPECT_EQ(policy, c.want);
		if (ac.ac_flags & ZID4_MB_HINT_GROUP_ALLOC) {
			ASSERT_TRUE(ac.ac_lg);
			zid4_mb_normalize_request(&ac, &ar);
			EXPECT_EQ((unsigned)ac.ac_g_ex.fe_len, m.sbi->s_mb_group_prealloc);
			EXPECT_EQ(ac.ac_orig_goal_len, 1);
			mutex_unlock(&ac.ac_lg->lg_mutex);
		}
	}
	atomic_set(&file->i_writecount, 0);
	file->i_size = old_size;
	EXPECT_EQ(m.sbi->s_mb_group_prealloc, 512u);
	EXPECT_EQ(m.sbi->s_mb_max_to_scan, 200u);
	EXPECT_EQ(m.sbi->s_mb_stream_request, 16u);
}

// Random requests until the file system is full, then every one freed:
// the ranges never overlap each other or what was in use, the on-disk
// bitmaps show exactly them, and after the frees the device holds the
// image it started from, byte for byte.
class RoundTrip : public Alloc, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RoundTrip, AllocateToFullThenFreeGivesTheImageBack)
{
	make(GetParam());
	std::vector<u8> before = disk_now();
	u64 free_before = percpu_counter_sum(&m.sbi->s_freeclusters_counter);
	std::mt19937 rng(GetParam());
	std::vector<std::pair<zid4_fsblk_t, unsigned>> got;
	std::vector<bool> taken(zid4_blocks_count(m.sbi->s_es), true);
	zid4_fsblk_t first_data = le32_to_cpu(m.sbi->s_es->s_first_data_block);
	for (size_t i = first_data; i < taken.size(); i++) {
		zid4_group_t g = (zid4_group_t)((i - first_data) / m.sbi->s_blocks_per_group);
		const u8 *bm = before.data() + zid4_block_bitmap(m.sb, desc(g)) * m.sb->s_blocksize;
		taken[i] = bit(bm, (unsigned)((i - first_data) % m.sbi->s_blocks_per_group));
	}
	u64 total = 0;
	for (int n = 0;; n++) {
		struct zid4_allocation_request ar = {};
		ar.len = 1 + rng() % 300;
		ar.goal = rng() % taken.size();
		ar.logical = (zid4_lblk_t)(rng() % 100000);
		ar.flags = (n & 1) ? ZID4_MB_HINT_TRY_GOAL : ZID4_MB_HINT_NOPREALLOC | ZID4_MB_HINT_DATA;
		unsigned len;
		int err;
		zid4_fsblk_t b = alloc(ar, &len, &err);
		if (!b) {
			ASSERT_EQ(err, -ENOSPC);
			ASSERT_EQ(len, 0u);
			break;
		}
		ASSERT_EQ(err, 0);
		ASSERT_GE(len, 1u);
		ASSERT_LE(len, ar.len);
		for (unsigned k = 0; k < len; k++) {
			ASSERT_FALSE(taken[b + k]) << "block " << b + k << " handed out twice";
			taken[b + k] = true;
		}
		got.push_back({b, len});
		total += len;
		ASSERT_LT(n, 100000);
	}
	EXPECT_EQ(total, free_before);
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_freeclusters_counter), 0);
	for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++)
		EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(g)), 0u) << g;
	expect_consistent();

	std::shuffle(got.begin(), got.end(), rng);
	for (auto &[b, len] : got)
		zid4_free_blocks(nullptr, file, nullptr, b, len, 0);
	EXPECT_EQ((u64)percpu_counter_sum(&m.sbi->s_freeclusters_counter), free_before);
	expect_consistent();
	// Groups allocated from lose their never-initialised mark, so only
	// the descriptors may differ; their counts may not.
	std::vector<u8> after = disk_now();
	ASSERT_EQ(after.size(), before.size());
	size_t bs = m.sb->s_blocksize;
	size_t gdt_first = (size_t)le32_to_cpu(m.sbi->s_es->s_first_data_block) + 1;
	size_t gdt_end = gdt_first + m.sbi->s_gdb_count;
	for (size_t blk = 0; blk < after.size() / bs; blk++) {
		if (blk >= gdt_first && blk < gdt_end)
			continue;
		ASSERT_EQ(memcmp(after.data() + blk * bs, before.data() + blk * bs, bs), 0) << "block " << blk;
	}
	for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
		size_t at = gdt_first * bs + (size_t)g * m.sbi->s_desc_size;
		auto *was = (struct zid4_group_desc *)(before.data() + at);
		EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(g)), zid4_free_group_clusters(m.sb, was)) << g;
	}
	std::string img = scratch.dir + "/after" + std::to_string(GetParam());
	image_fixture::write_file(img, after);
	run_tool("check " + img);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RoundTrip, ::testing::Values(1024u, 4096u),
			 [](const auto &info) { return std::to_string(info.param); });

// Free space crafted in group 1 only: a goal taken as asked, a
// power-of-two request found as an aligned buddy, longer requests by
// the run-by-run criteria, the last short runs, then nothing; the same
// with the optimised scan's per-order indexes.
class Crafted : public Alloc, public ::testing::WithParamInterface<bool> {};

TEST_P(Crafted, GoalAndCriteriaOnCraftedFreeSpace)
{
	make(1024);
	ASSERT_GE(m.sbi->s_groups_count, 2u);
	craft(1, {{1003, 3}, {2048, 16}, {3001, 40}, {5000, 6}}, GetParam());
	zid4_fsblk_t g1 = zid4_group_first_block_no(m.sb, 1);

	struct Step {
		const char *what;
		unsigned len;
		zid4_fsblk_t goal;
		unsigned int flags;
		zid4_fsblk_t want_block; // 0: fails with -ENOSPC
		unsigned want_len;
	} steps[] = {
		{"the goal, exactly", 4, g1 + 5001, ZID4_MB_HINT_TRY_GOAL, g1 + 5001, 4},
		{"short goal without merge: an aligned buddy of 4", 4, g1 + 5005, ZID4_MB_HINT_TRY_GOAL, g1 + 3004, 4},
		{"power of two: the aligned buddy", 16, 0, 0, g1 + 2048, 16},
		{"longer than the average run: the run covering it", 30, 0, 0, g1 + 3008, 30},
		{"more than is free: halved, then the longest run", 20, 0, 0, g1 + 1003, 3},
		{"a run of exactly the goal", 3, 0, 0, g1 + 3001, 3},
		{"goal with merge takes what is there", 4, g1 + 5000, ZID4_MB_HINT_TRY_GOAL | ZID4_MB_HINT_MERGE,
		 g1 + 5000, 1},
		{"an order-1 buddy", 2, 0, 0, g1 + 3038, 2},
		{"halved, then the best single cluster", 4, 0, 0, g1 + 3040, 1},
		{"the last cluster", 1, 0, 0, g1 + 5005, 1},
		{"full", 1, 0, 0, 0, 0},
	};
	for (auto &s : steps) {
		SCOPED_TRACE(s.what);
		struct zid4_allocation_request ar = {};
		ar.len = s.len;
		ar.goal = s.goal;
		ar.flags = s.flags;
		unsigned len;
		int err;
		zid4_fsblk_t b = alloc(ar, &len, &err);
		EXPECT_EQ(b, s.want_block);
		EXPECT_EQ(len, s.want_len);
		EXPECT_EQ(err, s.want_block ? 0 : -ENOSPC);
	}
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(1)), 0u);
	expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Scan, Crafted, ::testing::Values(false, true),
			 [](const auto &info) { return info.param ? "Optimized" : "Linear"; });

// A data goal of 512 clusters where no run reaches 128: the search trims
// the goal to 64, takes the tightest run, and the preallocation of what
// it found is placed at the end of the goal window, covering the
// requested block.
TEST_F(Alloc, BestAvailableTrimsTheGoalAndPlacesTheRestAtTheWindowEnd)
{
	make(1024);
	craft(1, {{1000, 100}, {3000, 100}, {6000, 100}}, true);
	// Built, so that the cheap criteria see it in their indexes.
	struct zid4_buddy e4b;
	ASSERT_EQ(zid4_mb_load_buddy(m.sb, 1, &e4b), 0);
	zid4_mb_unload_buddy(&e4b);
	loff_t old_size = file->i_size;
	file->i_size = 0;
	atomic_set(&file->i_writecount, 1);
	struct zid4_allocation_request ar = {};
	ar.logical = 480;
	ar.len = 20;
	ar.flags = ZID4_MB_HINT_DATA;
	unsigned len;
	int err;
	zid4_fsblk_t b = alloc(ar, &len, &err);
	ASSERT_EQ(err, 0);
	EXPECT_EQ(len, 20u);
	struct zid4_inode_info *ei = ZID4_I(file);
	ASSERT_EQ(atomic_read(&ei->i_prealloc_active), 1);
	struct zid4_prealloc_space *pa = rb_entry(rb_first(&ei->i_prealloc_node), struct zid4_prealloc_space,
						  pa_node.inode_node);
	EXPECT_EQ(pa->pa_len, 64);
	EXPECT_EQ(pa->pa_lstart, 512u - 64u);
	EXPECT_EQ(pa->pa_free, 64 - 20);
	EXPECT_EQ(b, pa->pa_pstart + (480 - pa->pa_lstart));
	zid4_fsblk_t g1 = zid4_group_first_block_no(m.sb, 1);
	// Measured by whole buddies the runs give 88, 72 and 80 clusters:
	// the tightest fit above the goal wins.
	EXPECT_EQ(pa->pa_pstart, g1 + 3000);
	zid4_discard_preallocations(file);
	atomic_set(&file->i_writecount, 0);
	file->i_size = old_size;
	expect_consistent();
}

// A file's preallocation serves its next blocks without a search and
// gives the rest back when discarded; a small file's locality group
// serves the next small file from its CPU's preallocation.
TEST_F(Alloc, PreallocationsServeAndAreGivenBack)
{
	make(4096);
	std::vector<u8> before = disk_now();
	u64 free_before = percpu_counter_sum(&m.sbi->s_freeclusters_counter);
	loff_t old_size = file->i_size;
	file->i_size = 100 << 10;
	atomic_set(&file->i_writecount, 1);
	struct zid4_inode_info *ei = ZID4_I(file);

	struct zid4_allocation_request ar = {};
	ar.logical = 25;
	ar.len = 1;
	ar.flags = ZID4_MB_HINT_DATA;
	unsigned len;
	int err;
	zid4_fsblk_t first = alloc(ar, &len, &err);
	ASSERT_NE(first, 0u);
	EXPECT_EQ(len, 1u);
	ASSERT_EQ(atomic_read(&ei->i_prealloc_active), 1);
	struct zid4_prealloc_space *pa = rb_entry(rb_first(&ei->i_prealloc_node), struct zid4_prealloc_space,
						  pa_node.inode_node);
	EXPECT_EQ(pa->pa_lstart, 0u);
	EXPECT_EQ(pa->pa_len, 32);
	EXPECT_EQ(pa->pa_free, 31);
	EXPECT_EQ(pa->pa_pstart + 25, first);
	// The next block comes from the preallocation, right after.
	ar.logical = 26;
	zid4_fsblk_t second = alloc(ar, &len, &err);
	EXPECT_EQ(second, first + 1);
	EXPECT_EQ(pa->pa_free, 30);
	EXPECT_EQ(atomic_read(&pa->pa_count), 0);
	// Its unused clusters are free on disk but not in the buddy.
	zid4_group_t g = zid4_get_group_number(m.sb, first);
	struct zid4_buddy e4b;
	ASSERT_EQ(zid4_mb_load_buddy(m.sb, g, &e4b), 0);
	EXPECT_EQ((u32)e4b.bd_info->bb_free + 30, zid4_free_group_clusters(m.sb, desc(g)));
	zid4_mb_unload_buddy(&e4b);
	zid4_discard_preallocations(file);
	EXPECT_EQ(atomic_read(&ei->i_prealloc_active), 0);
	EXPECT_TRUE(RB_EMPTY_ROOT(&ei->i_prealloc_node));
	expect_consistent();

	// A small file: served per CPU; its neighbour continues from there.
	file->i_size = 10 << 10;
	ar.logical = 2;
	zid4_fsblk_t small = alloc(ar, &len, &err);
	ASSERT_NE(small, 0u);
	zid4_fsblk_t next = alloc(ar, &len, &err);
	EXPECT_EQ(next, small + 1);
	g = zid4_get_group_number(m.sb, small);
	int busy = 0;
	EXPECT_EQ(zid4_mb_discard_group_preallocations(m.sb, g, &busy), (int)m.sbi->s_mb_group_prealloc - 2);
	EXPECT_EQ(busy, 0);
	rcu_barrier();
	expect_consistent();

	for (zid4_fsblk_t b : {first, second, small, next})
		zid4_free_blocks(nullptr, file, nullptr, b, 1, 0);
	atomic_set(&file->i_writecount, 0);
	file->i_size = old_size;
	EXPECT_EQ((u64)percpu_counter_sum(&m.sbi->s_freeclusters_counter), free_before);
	EXPECT_EQ(disk_now(), before);
}

// Short of space: a request larger than what can be claimed is halved;
// a full file system whose free space sits in an idle preallocation
// gets it back and retries; one with nothing to give back retries once
// under the group locks and then fails with -ENOSPC.
TEST_F(Alloc, ShortOfSpaceHalvesDiscardsAndGivesUp)
{
	make(1024);
	craft(1, {{1000, 40}, {2000, 16}}, false);
	zid4_fsblk_t g1 = zid4_group_first_block_no(m.sb, 1);
	unsigned len;
	int err;
	auto request = [&](unsigned want, unsigned int flags = 0, zid4_lblk_t logical = 0) {
		struct zid4_allocation_request ar = {};
		ar.len = want;
		ar.flags = flags;
		ar.logical = logical;
		return alloc(ar, &len, &err);
	};
	// 64 cannot be claimed of 56; 32 can.
	zid4_fsblk_t b = request(64);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(len, 32u);
	EXPECT_TRUE(b >= g1 + 1000 && b + 32 <= g1 + 1040) << b - g1;

	// A file's request takes the 16-cluster run as its preallocation,
	// placed at the end of its 32-block window.
	loff_t old_size = file->i_size;
	file->i_size = 0;
	atomic_set(&file->i_writecount, 1);
	b = request(1, ZID4_MB_HINT_DATA, 20);
	ASSERT_EQ(err, 0);
	ASSERT_EQ(atomic_read(&ZID4_I(file)->i_prealloc_active), 1);
	struct zid4_prealloc_space *pa = rb_entry(rb_first(&ZID4_I(file)->i_prealloc_node),
						  struct zid4_prealloc_space, pa_node.inode_node);
	EXPECT_EQ(pa->pa_pstart, g1 + 2000);
	EXPECT_EQ(pa->pa_lstart, 16u);
	EXPECT_EQ(pa->pa_free, 15);
	EXPECT_EQ(b, g1 + 2000 + 4);
	// The last free run, then nothing but the idle preallocation: the
	// next request gets its clusters once it is given back.
	b = request(8);
	EXPECT_EQ(len, 8u);
	b = request(10);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(len, 10u);
	EXPECT_TRUE(b >= g1 + 2000 && b + 10 <= g1 + 2016) << b - g1;
	EXPECT_EQ(atomic_read(&ZID4_I(file)->i_prealloc_active), 0);
	// Left: the 4 before the block handed out from it and 1 after the 10.
	b = request(5);
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(b, g1 + 2000);
	b = request(5);
	EXPECT_EQ(len, 1u); // 1 can be claimed
	EXPECT_EQ(b, g1 + 2015);
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(1)), 0u);
	// A counter claiming space no group has: -ENOSPC after the strict
	// retry, not a loop, with the claim given back.
	percpu_counter_set(&m.sbi->s_freeclusters_counter, 1000);
	b = request(100);
	EXPECT_EQ(b, 0u);
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(len, 0u);
	EXPECT_EQ(percpu_counter_sum(&m.sbi->s_dirtyclusters_counter), 0);
	atomic_set(&file->i_writecount, 0);
	file->i_size = old_size;
	expect_consistent();
}

// Clusters of 4 blocks: a free of blocks 5 to 9 of a run frees the
// clusters it touches, or spares a partial first or last one when told.
TEST_F(Alloc, PartialClustersAtEitherEndOfAFree)
{
	struct {
		const char *what;
		int flags;
		bool freed[3]; // clusters 0, 1 and 2 of the run
	} cases[] = {
		{"both partial clusters freed", 0, {false, true, true}},
		{"first spared", ZID4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER, {false, false, true}},
		{"last spared", ZID4_FREE_BLOCKS_NOFREE_LAST_CLUSTER, {false, true, false}},
		{"both spared", ZID4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER | ZID4_FREE_BLOCKS_NOFREE_LAST_CLUSTER,
		 {false, false, false}},
	};
	make(1024, " -O bigalloc -E cluster_size=4096");
	ASSERT_EQ(m.sbi->s_cluster_ratio, 4u);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct zid4_allocation_request ar = {};
		ar.len = 3;
		unsigned len;
		int err;
		zid4_fsblk_t b = alloc(ar, &len, &err);
		ASSERT_EQ(err, 0);
		ASSERT_EQ(len, 3u);
		ASSERT_EQ(b % 4, 0u);
		zid4_free_blocks(nullptr, file, nullptr, b + 5, 5, c.flags);
		zid4_group_t g;
		u32 first;
		zid4_get_group_no_and_offset(m.sb, b, &g, &first);
		struct buffer_head *bh = zid4_read_block_bitmap(m.sb, g);
		ASSERT_FALSE(IS_ERR(bh));
		for (unsigned k = 0; k < 3; k++)
			EXPECT_EQ(!bit((const u8 *)bh->b_data, first + k), c.freed[k]) << "cluster " << k;
		brelse(bh);
		// What is left of the run goes too.
		for (int k = 0; k < 3; k++)
			if (!c.freed[k])
				zid4_free_blocks(nullptr, file, nullptr, b + 4 * k, 4, 0);
	}
	expect_consistent();
}

// A locality-group list holding nine preallocations after an insertion
// is trimmed back to five, sorted by free count, sparing the one in use;
// the trimmed ones' clusters return to the buddy.
TEST_F(Alloc, LocalityGroupListIsTrimmedToFive)
{
	make(4096);
	zid4_group_t g = 0;
	struct zid4_buddy e4b;
	ASSERT_EQ(zid4_mb_load_buddy(m.sb, g, &e4b), 0);
	int free0 = e4b.bd_info->bb_free;
	struct zid4_free_extent ex;
	int start = e4b.bd_info->bb_first_free;
	zid4_lock_group(m.sb, g);
	int run = mb_find_extent(&e4b, start, 300, &ex);
	zid4_unlock_group(m.sb, g);
	ASSERT_GE(run, 300);
	struct zid4_locality_group *lg = raw_cpu_ptr(m.sbi->s_locality_groups);
	// Free counts 16..24 (all of order 4), inserted out of order; 17 is in use.
	const int frees[] = {20, 16, 23, 17, 19, 22, 18, 21, 24};
	struct zid4_prealloc_space *in_use = nullptr;
	int at = start;
	for (int n : frees) {
		auto *pa = (struct zid4_prealloc_space *)kmem_cache_zalloc(zid4_pspace_cachep, GFP_KERNEL);
		spin_lock_init(&pa->pa_lock);
		pa->pa_type = MB_GROUP_PA;
		pa->pa_pstart = zid4_group_first_block_no(m.sb, g) + (zid4_fsblk_t)at;
		pa->pa_lstart = (zid4_lblk_t)pa->pa_pstart;
		pa->pa_len = pa->pa_free = n;
		pa->pa_node_lock.lg_lock = &lg->lg_prealloc_lock;
		INIT_LIST_HEAD(&pa->pa_node.lg_list);
		atomic_set(&pa->pa_count, n == 17);
		struct zid4_free_extent used = {0, at, g, n};
		zid4_lock_group(m.sb, g);
		mb_mark_used(&e4b, &used);
		list_add(&pa->pa_group_list, &e4b.bd_info->bb_prealloc_list);
		zid4_unlock_group(m.sb, g);
		struct zid4_allocation_context ac = {};
		ac.ac_sb = m.sb;
		ac.ac_pa = pa;
		ac.ac_lg = lg;
		zid4_mb_add_n_trim(&ac);
		if (n == 17)
			in_use = pa;
		at += n;
	}
	rcu_barrier();
	std::vector<int> left;
	struct zid4_prealloc_space *pa;
	list_for_each_entry(pa, &lg->lg_prealloc_list[4], pa_node.lg_list)
		left.push_back(pa->pa_free);
	EXPECT_EQ(left, (std::vector<int>{17, 21, 22, 23, 24}));
	EXPECT_EQ(e4b.bd_info->bb_free, free0 - (21 + 17 + 22 + 23 + 24));
	EXPECT_EQ(atomic_read(&m.sbi->s_mb_discarded), 16 + 18 + 19 + 20);
	zid4_mb_unload_buddy(&e4b);
	// The rest go when the group's preallocations are discarded.
	atomic_set(&in_use->pa_count, 0);
	int busy = 0;
	EXPECT_EQ(zid4_mb_discard_group_preallocations(m.sb, g, &busy), 17 + 21 + 22 + 23 + 24);
	rcu_barrier();
	EXPECT_TRUE(list_empty(&lg->lg_prealloc_list[4]));
	expect_consistent();
}

// Frees inside a transaction wait in the group's pending tree: adjacent
// ones merge, a second free of a pending cluster is refused with its
// message, and the commit gives them to the buddy and unpins the pages.
TEST_F(Alloc, PendingFreesMergeRefuseDoublesAndLandAtCommit)
{
	make(4096);
	zid4_group_t g = 0;
	struct zid4_buddy e4b;
	ASSERT_EQ(zid4_mb_load_buddy(m.sb, g, &e4b), 0);
	int start = zid4_mb_find_next(e4b.bd_bitmap, (int)m.sbi->s_clusters_per_group, e4b.bd_info->bb_first_free,
				      false);
	int free0 = e4b.bd_info->bb_free;
	int refs = folio_ref_count(e4b.bd_buddy_folio);
	struct zid4_free_extent ex = {0, start, g, 8};
	zid4_lock_group(m.sb, g);
	ASSERT_EQ(mb_find_extent(&e4b, start, 8, &ex) >= 8, true);
	ex.fe_len = 8;
	mb_mark_used(&e4b, &ex);
	zid4_unlock_group(m.sb, g);

	auto entry = [&](int s, int n) {
		auto *d = (struct zid4_free_data *)kmem_cache_alloc(zid4_free_data_cachep, GFP_KERNEL);
		d->efd_group = g;
		d->efd_start_cluster = s;
		d->efd_count = n;
		d->efd_tid = 7;
		return d;
	};
	LogCapture log;
	zid4_lock_group(m.sb, g);
	zid4_mb_free_metadata(nullptr, &e4b, entry(start, 4));
	zid4_mb_free_metadata(nullptr, &e4b, entry(start + 4, 4));
	zid4_mb_free_metadata(nullptr, &e4b, entry(start + 2, 1));
	zid4_unlock_group(m.sb, g);
	EXPECT_NE(log.text().find("Block already on to-be-freed list"), std::string::npos) << log.text();
	struct rb_node *only = rb_first(&e4b.bd_info->bb_free_root);
	ASSERT_TRUE(only);
	EXPECT_FALSE(rb_next(only));
	auto *merged = rb_entry(only, struct zid4_free_data, efd_node);
	EXPECT_EQ(merged->efd_start_cluster, start);
	EXPECT_EQ(merged->efd_count, 8);
	EXPECT_EQ(m.sbi->s_mb_free_pending, 8u);
	EXPECT_EQ(folio_ref_count(e4b.bd_buddy_folio), refs + 1);
	EXPECT_EQ(e4b.bd_info->bb_free, free0 - 8);
	// Another transaction's commit leaves them waiting.
	zid4_process_freed_data(m.sb, 8);
	EXPECT_EQ(e4b.bd_info->bb_free, free0 - 8);
	zid4_process_freed_data(m.sb, 7);
	EXPECT_EQ(e4b.bd_info->bb_free, free0);
	EXPECT_EQ(m.sbi->s_mb_free_pending, 0u);
	EXPECT_TRUE(RB_EMPTY_ROOT(&e4b.bd_info->bb_free_root));
	EXPECT_EQ(folio_ref_count(e4b.bd_buddy_folio), refs);
	zid4_mb_unload_buddy(&e4b);
	expect_consistent();
}

// A free of clusters that are already free in the buddy is refused with
// its message and sets the group aside. (The first error shuts a
// writable file system down, so each refusal has its own image.)
TEST_F(Alloc, DoubleFreeIsRefusedAndSetsTheGroupAside)
{
	make(4096);
	struct zid4_allocation_request ar = {};
	ar.len = 4;
	unsigned len;
	int err;
	zid4_fsblk_t b = alloc(ar, &len, &err);
	ASSERT_NE(b, 0u);
	zid4_free_blocks(nullptr, file, nullptr, b, len, 0);
	LogCapture log;
	zid4_free_blocks(nullptr, file, nullptr, b, len, 0);
	EXPECT_NE(log.text().find("freeing already freed block (bit "), std::string::npos) << log.text();
	struct zid4_group_info *grp = zid4_get_group_info(m.sb, zid4_get_group_number(m.sb, b));
	EXPECT_TRUE(ZID4_MB_GRP_BBITMAP_CORRUPT(grp));
}

// Freeing metadata blocks of the file system is refused before anything
// changes.
TEST_F(Alloc, FreeOutsideTheDataZoneIsRefused)
{
	make(4096);
	std::vector<u8> before = disk_now();
	LogCapture log;
	zid4_free_blocks(nullptr, file, nullptr, zid4_group_first_block_no(m.sb, 0) + 1, 1, 0);
	EXPECT_NE(log.text().find("Freeing blocks not in datazone - block = "), std::string::npos) << log.text();
	/* The error is recorded in the superblock; the group is unchanged. */
	auto *was = (struct zid4_group_desc *)(before.data() + m.sb->s_blocksize);
	EXPECT_EQ(zid4_free_group_clusters(m.sb, desc(0)), zid4_free_group_clusters(m.sb, was));
	struct buffer_head *bh = zid4_read_block_bitmap(m.sb, 0);
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_EQ(memcmp(bh->b_data, before.data() + zid4_block_bitmap(m.sb, was) * m.sb->s_blocksize,
			 m.sb->s_blocksize),
		  0);
	brelse(bh);
}

} // namespace zid4_mballoc_alloc_test
