// zid4's mount-time checks over images that zid4-image made in ten
// configurations (1K, 2K and 4K blocks, with and without 64bit, meta_bg,
// uninit_bg, bigalloc, flex_bg and metadata checksums): each passes the
// superblock checksum, feature, geometry and descriptor checks; copies
// with one field changed are refused with the exact message, and a
// read-only mount tolerates what it may.
#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"

#include <host/log_capture.h>
#include <korvu/jiffies.h>
#include <korvu/timekeeping.h>
#include <korvu/sched.h>
#include <korvu/percpu_counter.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>

#include "../zid4.h"
#include "mounted.h"
#include <trace/events/zid4.h>

namespace zid4_super_test {

using image_fixture::Disk;
using image_fixture::read_file;
using image_fixture::run_tool;
using image_fixture::write_file;
using mounted::Mounted;

// Opened writable with every check passed.
static bool open_checked(Mounted &m, const std::vector<u8> &image) { return m.open(image, false) && m.check() == 0; }

class Super : public ::testing::Test {
protected:
	/* What start-up prints comes before any case reads its messages. */
	static void SetUpTestSuite() { ASSERT_TRUE(mounted::zid4_caches()); }

	void SetUp() override
	{
		char tmpl[] = "/tmp/zid4-super-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		img = dir + "/img";
	}
	void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

	void make(const std::string &opts) { run_tool("make " + img + " 16M -E blocks_per_group=1024 " + opts); }

	// The image with its superblock changed by `edit`, its checksum kept
	// right (when the image has one) unless `resum` is false.
	template <typename F> std::vector<u8> edited(F edit, bool resum = true)
	{
		std::vector<u8> image = read_file(img);
		auto *es = (struct zid4_super_block *)(image.data() + 1024);
		edit(es);
		if (resum && ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
			es->s_checksum = cpu_to_le32(__crc32c_le(~0u, (const u8 *)es, offsetof(struct zid4_super_block, s_checksum)));
		return image;
	}

	// Where group `g`'s descriptor lives in the image (descriptor blocks
	// follow the superblock; no meta_bg in the images this is used on).
	size_t desc_offset(const std::vector<u8> &image, zid4_group_t g)
	{
		auto *es = (const struct zid4_super_block *)(image.data() + 1024);
		unsigned bs = 1024u << le32_to_cpu(es->s_log_block_size);
		unsigned ds = ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT) ? le16_to_cpu(es->s_desc_size) : 32;
		size_t first = (size_t)(bs == 1024 ? 2 : 1) * bs;
		return first + (size_t)g * ds;
	}

	std::string dir, img;
};

struct Config {
	const char *name;
	const char *opts;
};

class Configs : public Super, public ::testing::WithParamInterface<Config> {};

TEST_P(Configs, PassTheMountChecks)
{
	make(GetParam().opts);
	std::vector<u8> image = read_file(img);
	LogCapture log;
	Mounted m;
	ASSERT_TRUE(m.open(image, false));
	zid4_group_t first_not_zeroed = ~0u;
	EXPECT_EQ(m.check(&first_not_zeroed), 0) << log.text();
	EXPECT_EQ(log.text().find("ZID4-fs"), std::string::npos) << log.text();
	auto *es = (const struct zid4_super_block *)(image.data() + 1024);
	unsigned bs = 1024u << le32_to_cpu(es->s_log_block_size);
	// The images have 16 MiB in groups of 1,024 blocks.
	EXPECT_EQ(m.sbi->s_groups_count, (16u << 20) / bs / 1024);
	EXPECT_EQ(m.sbi->s_groups_count * m.sbi->s_inodes_per_group, le32_to_cpu(es->s_inodes_count));
	EXPECT_LE(first_not_zeroed, m.sbi->s_groups_count);
	for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++)
		EXPECT_TRUE(zid4_group_desc_csum_verify(m.sb, g, zid4_get_group_desc(m.sb, g, nullptr))) << g;
	// Every group's bitmaps as the tool wrote them: checksums, free
	// counts, and for a group never initialised the free clusters its
	// metadata leaves.
	for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		EXPECT_EQ(zid4_get_group_number(m.sb, zid4_inode_table(m.sb, gdp)) == g ||
				  ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_FLEX_BG),
			  true)
			<< g;
		if (gdp->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT)) {
			EXPECT_EQ(zid4_free_clusters_after_init(m.sb, g, gdp), zid4_free_group_clusters(m.sb, gdp)) << g;
			continue;
		}
		struct buffer_head *bh = __bread_gfp(m.disk.bdev, zid4_block_bitmap(m.sb, gdp), bs, 0);
		ASSERT_NE(bh, nullptr);
		EXPECT_TRUE(zid4_block_bitmap_csum_verify(m.sb, gdp, bh)) << g;
		/* Bit by bit: the last group's count need not be whole bytes. */
		unsigned int free_bits = 0;
		for (unsigned int c = 0; c < num_clusters_in_group(m.sb, g); c++)
			free_bits += !((bh->b_data[c / 8] >> (c % 8)) & 1);
		EXPECT_EQ(free_bits, zid4_free_group_clusters(m.sb, gdp)) << g;
		brelse(bh);
		if (!(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))) {
			bh = __bread_gfp(m.disk.bdev, zid4_inode_bitmap(m.sb, gdp), bs, 0);
			ASSERT_NE(bh, nullptr);
			EXPECT_TRUE(zid4_inode_bitmap_csum_verify(m.sb, gdp, bh)) << g;
			EXPECT_EQ(zid4_count_free(bh->b_data, m.sbi->s_inodes_per_group / 8), zid4_free_inodes_count(m.sb, gdp))
				<< g;
			brelse(bh);
		}
	}
}

// The clusters an inode's blocks take, read from the image: its i_blocks
// rounded up to whole clusters, since no two files share a cluster.
static u64 inode_clusters(const std::vector<u8> &image, Mounted &m, zid4_group_t g, unsigned index)
{
	struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
	size_t off = (size_t)zid4_inode_table(m.sb, gdp) * m.sb->s_blocksize + (size_t)index * m.sbi->s_inode_size;
	auto *raw = (const struct zid4_inode *)(image.data() + off);
	u64 sectors = le32_to_cpu(raw->i_blocks_lo) | (u64)le16_to_cpu(raw->osd2.korvu2.l_i_blocks_high) << 32;
	u64 blocks = sectors / (m.sb->s_blocksize / 512);
	return (blocks + m.sbi->s_cluster_ratio - 1) / m.sbi->s_cluster_ratio;
}

// The overhead is every cluster in use that no file owns, plus what lies
// before the first group, plus the journal: checked against the bitmaps'
// free counts and the inodes' block counts the tool wrote.
TEST_P(Configs, OverheadIsTheMetadataTheGroupsHold)
{
	make(GetParam().opts);
	std::vector<u8> image = read_file(img);
	LogCapture log;
	mounted::Loaded m;
	ASSERT_TRUE(m.load(image)) << log.text();
	struct zid4_sb_info *sbi = m.sbi;
	struct zid4_super_block *es = sbi->s_es;
	u64 used = 0, owned = 0, journal_blocks = 0;
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		used += num_clusters_in_group(m.sb, g) - zid4_free_group_clusters(m.sb, gdp);
		if (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))
			continue;
		for (unsigned i = 0; i < sbi->s_inodes_per_group; i++)
			owned += inode_clusters(image, m, g, i);
	}
	// The resize inode owns the reserved descriptor blocks, which count
	// as overhead in every group with a superblock copy.
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_RESIZE_INODE) && es->s_reserved_gdt_blocks) {
		for (zid4_group_t g = 0; g < sbi->s_groups_count; g++)
			if (zid4_bg_has_super(m.sb, g))
				owned -= le16_to_cpu(es->s_reserved_gdt_blocks);
	}
	// A loaded internal journal counts by its length.
	journal_t journal = {};
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL)) {
		size_t off = (size_t)zid4_inode_table(m.sb, zid4_get_group_desc(m.sb, 0, nullptr)) * m.sb->s_blocksize +
			     (size_t)(ZID4_JOURNAL_INO - 1) * sbi->s_inode_size;
		auto *raw = (const struct zid4_inode *)(image.data() + off);
		journal_blocks = le32_to_cpu(raw->i_size_lo) / m.sb->s_blocksize;
		ASSERT_GT(journal_blocks, 0u);
		journal.j_total_len = (unsigned)journal_blocks;
		sbi->s_journal = &journal;
	}
	u64 before = le32_to_cpu(es->s_first_data_block) >> sbi->s_cluster_bits;
	u64 want = before + used - owned + (journal_blocks + sbi->s_cluster_ratio - 1) / sbi->s_cluster_ratio;
	ASSERT_EQ(zid4_calculate_overhead(m.sb), 0);
	EXPECT_EQ(sbi->s_overhead, want);
	// Before the journal is loaded, its inode's size counts the same.
	sbi->s_journal = nullptr;
	sbi->s_overhead = 0;
	ASSERT_EQ(zid4_calculate_overhead(m.sb), 0);
	EXPECT_EQ(sbi->s_overhead, want);
	EXPECT_EQ(log.text(), "");
}

// The counters a mount starts from: the descriptors' sums, which put
// back the superblock's free counts as the tool wrote them, and one
// directory for each directory inode.
TEST_P(Configs, CountersStartFromTheDescriptors)
{
	make(GetParam().opts);
	std::vector<u8> image = read_file(img);
	Mounted m;
	ASSERT_TRUE(open_checked(m, image));
	struct zid4_sb_info *sbi = m.sbi;
	struct zid4_super_block *es = sbi->s_es;
	const struct zid4_super_block tool = *es;
	es->s_free_blocks_count_lo = es->s_free_blocks_count_hi = cpu_to_le32(0xdead);
	es->s_free_inodes_count = cpu_to_le32(0xdead);
	u64 dirs = 0;
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
		if (gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))
			continue;
		for (unsigned i = 0; i < sbi->s_inodes_per_group; i++) {
			size_t off = (size_t)zid4_inode_table(m.sb, gdp) * m.sb->s_blocksize + (size_t)i * sbi->s_inode_size;
			auto *raw = (const struct zid4_inode *)(image.data() + off);
			if (le16_to_cpu(raw->i_links_count) && (le16_to_cpu(raw->i_mode) & 0xF000) == 0x4000)
				dirs++;
		}
	}
	ASSERT_EQ(zid4_percpu_param_init(sbi), 0);
	EXPECT_EQ(es->s_free_blocks_count_lo, tool.s_free_blocks_count_lo);
	EXPECT_EQ(es->s_free_inodes_count, tool.s_free_inodes_count);
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT)) {
		EXPECT_EQ(es->s_free_blocks_count_hi, tool.s_free_blocks_count_hi);
	}
	EXPECT_EQ((u64)percpu_counter_sum(&sbi->s_freeclusters_counter) << sbi->s_cluster_bits,
		  (u64)le32_to_cpu(tool.s_free_blocks_count_lo));
	EXPECT_EQ(percpu_counter_sum(&sbi->s_freeinodes_counter), (s64)le32_to_cpu(tool.s_free_inodes_count));
	EXPECT_EQ(percpu_counter_sum(&sbi->s_dirs_counter), (s64)dirs);
	EXPECT_EQ(percpu_counter_sum(&sbi->s_dirtyclusters_counter), 0);
	zid4_percpu_param_destroy(sbi);
}

INSTANTIATE_TEST_SUITE_P(
	Images, Configs,
	::testing::Values(Config{"defaults", ""}, Config{"blocks_4k", "-b 4096"},
			  Config{"blocks_1k_no64bit", "-b 1024 -O ^64bit"}, Config{"meta_bg", "-O meta_bg"},
			  Config{"uninit_bg", "-O ^metadata_csum,uninit_bg"}, Config{"bigalloc_4k", "-b 4096 -O bigalloc"},
			  Config{"no_flex_bg", "-O ^flex_bg"}, Config{"blocks_2k_no_csum", "-b 2048 -O ^metadata_csum"},
			  Config{"meta_bg_4k_no64bit", "-b 4096 -O meta_bg,^flex_bg,^64bit"},
			  Config{"uninit_bg_1k_no64bit_no_flex", "-b 1024 -O ^metadata_csum,uninit_bg,^64bit,^flex_bg"}),
	[](const auto &info) { return std::string(info.param.name); });

// The flexible-group array grows by whole flexible groups and keeps the
// records it had; without flexible groups there is none.
TEST_F(Super, FlexGroupArrayGrowsKeepingItsRecords)
{
	make("");
	Mounted m;
	ASSERT_TRUE(open_checked(m, read_file(img)));
	struct zid4_sb_info *sbi = m.sbi;
	sbi->s_log_groups_per_flex = 0;
	EXPECT_EQ(zid4_alloc_flex_bg_array(m.sb, 64), 0);
	EXPECT_EQ(sbi->s_flex_groups, nullptr);
	sbi->s_log_groups_per_flex = 4;
	const struct {
		zid4_group_t ngroup, allocated;
	} steps[] = {{1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {20, 3}, {200, 13}};
	struct flex_groups *first = nullptr;
	for (auto &st : steps) {
		ASSERT_EQ(zid4_alloc_flex_bg_array(m.sb, st.ngroup), 0) << st.ngroup;
		EXPECT_EQ(sbi->s_flex_groups_allocated, st.allocated) << st.ngroup;
		if (!first) {
			first = sbi->s_flex_groups[0];
			atomic_set(&first->free_inodes, 77);
		}
		EXPECT_EQ(sbi->s_flex_groups[0], first) << st.ngroup;
		for (zid4_group_t i = 0; i < sbi->s_flex_groups_allocated; i++)
			EXPECT_NE(sbi->s_flex_groups[i], nullptr) << i;
	}
	EXPECT_EQ(atomic_read(&first->free_inodes), 77);
	synchronize_rcu();
	for (zid4_group_t i = 0; i < sbi->s_flex_groups_allocated; i++)
		kvfree(sbi->s_flex_groups[i]);
	kvfree(sbi->s_flex_groups);
}

// Superblocks with one field changed: each refused with its message
// (whole, with the line's end where the message has one of its own).
struct BadField {
	const char *name;
	const char *opts;
	void (*edit)(struct zid4_super_block *es);
	int err;
	const char *message;
};

class BadSuperblocks : public Super, public ::testing::WithParamInterface<BadField> {};

TEST_P(BadSuperblocks, AreRefusedWithTheirMessage)
{
	const BadField &c = GetParam();
	make(c.opts);
	LogCapture log;
	Mounted m;
	ASSERT_TRUE(m.open(edited(c.edit), false));
	EXPECT_EQ(m.check(), c.err);
	EXPECT_NE(log.text().find(std::string("ZID4-fs (memdisk): ") + c.message), std::string::npos)
		<< log.text();
}

INSTANTIATE_TEST_SUITE_P(
	Fields, BadSuperblocks,
	::testing::Values(
		BadField{"inodes_count", "", [](struct zid4_super_block *es) { es->s_inodes_count = 1; }, -EINVAL,
			 "inodes count not valid: 1 vs "},
		BadField{"desc_size_48", "-b 4096", [](struct zid4_super_block *es) { es->s_desc_size = 48; }, -EINVAL,
			 "unsupported descriptor size 48"},
		BadField{"desc_size_2048", "-b 4096", [](struct zid4_super_block *es) { es->s_desc_size = 2048; }, -EINVAL,
			 "unsupported descriptor size 2048"},
		BadField{"siphash", "", [](struct zid4_super_block *es) { es->s_def_hash_version = DX_HASH_SIPHASH; },
			 -EINVAL, "SIPHASH is not a valid default hash value"},
		BadField{"hash_7", "", [](struct zid4_super_block *es) { es->s_def_hash_version = 7; }, -EINVAL,
			 "Invalid default hash set in the superblock"},
		BadField{"cluster", "-b 4096", [](struct zid4_super_block *es) { es->s_log_cluster_size = 3; }, -EINVAL,
			 "fragment/cluster size (8192) != block size (4096)"},
		BadField{"bigalloc_cluster_small", "-b 4096 -O bigalloc",
			 [](struct zid4_super_block *es) { es->s_log_cluster_size = 1; }, -EINVAL,
			 "cluster size (2048) smaller than block size (4096)"},
		BadField{"clusters_per_group", "-b 4096 -O bigalloc",
			 [](struct zid4_super_block *es) { es->s_clusters_per_group += 1; }, -EINVAL,
			 "blocks per group (1024) and clusters per group (65) inconsistent"},
		BadField{"reserved_gdt", "-b 1024", [](struct zid4_super_block *es) { es->s_reserved_gdt_blocks = 257; },
			 -EINVAL, "Number of reserved GDT blocks insanely large: 257"},
		BadField{"beyond_device", "-b 4096", [](struct zid4_super_block *es) { es->s_blocks_count_lo = 8192; },
			 -EINVAL, "bad geometry: block count 8192 exceeds size of device (4096 blocks)"},
		BadField{"first_data_block", "-b 4096", [](struct zid4_super_block *es) { es->s_first_data_block = 4096; },
			 -EINVAL, "bad geometry: first data block 4096 is beyond end of filesystem (4096)"},
		BadField{"first_data_block_0_1k", "-b 1024", [](struct zid4_super_block *es) { es->s_first_data_block = 0; },
			 -EINVAL, "bad geometry: first data block is 0 with a 1k block and cluster size"},
		BadField{"inodes_per_group", "-b 1024",
			 [](struct zid4_super_block *es) { es->s_inodes_per_group = 8 * 1024 + 8; }, -EINVAL,
			 "invalid inodes per group: 8200\n"},
		BadField{"unknown_incompat", "", [](struct zid4_super_block *es) { es->s_feature_incompat |= 0x40000; },
			 -EINVAL, "Couldn't mount because of unsupported optional features (40000)"},
		BadField{"unknown_ro_compat", "", [](struct zid4_super_block *es) { es->s_feature_ro_compat |= 0x800; },
			 -EINVAL, "couldn't mount RDWR because of unsupported optional features (800)"},
		BadField{"hurd_64bit", "-b 4096", [](struct zid4_super_block *es) { es->s_creator_os = ZID4_OS_HURD; },
			 -EINVAL, "The Hurd can't support 64-bit file systems"},
		BadField{"meta_bg_too_large", "-O meta_bg", [](struct zid4_super_block *es) { es->s_first_meta_bg = 100; },
			 -EINVAL, "first meta block group too large: 100 (group descriptor block count 1)"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Super, SuperblockChecksumMismatchIsFound)
{
	make("");
	Mounted m;
	ASSERT_TRUE(m.open(edited([](struct zid4_super_block *es) { es->s_volume_name[0] ^= 1; }, false), false));
	EXPECT_FALSE(zid4_superblock_csum_verify(m.sb, m.sbi->s_es));
	zid4_superblock_csum_set(m.sb);
	EXPECT_TRUE(zid4_superblock_csum_verify(m.sb, m.sbi->s_es));
}

// A descriptor with one changed field fails its checksum: the message
// names the group, the checksum computed now and the one stored.
struct DescCase {
	const char *name;
	const char *opts;
};

class DescriptorChecksums : public Super, public ::testing::WithParamInterface<DescCase> {};

TEST_P(DescriptorChecksums, BitFlipIsRefusedReadWriteAndToleratedReadOnly)
{
	make(GetParam().opts);
	std::vector<u8> image = read_file(img);
	size_t at = desc_offset(image, 2);
	u16 stored = get_unaligned_le16(image.data() + at + offsetof(struct zid4_group_desc, bg_checksum));
	image[at + offsetof(struct zid4_group_desc, bg_free_inodes_count_lo)] ^= 0x10;
	for (bool readonly : {false, true}) {
		LogCapture log;
		Mounted m;
		ASSERT_TRUE(m.open(image, readonly));
		EXPECT_EQ(m.check(), readonly ? 0 : -EUCLEAN) << log.text();
		unsigned computed = 0, shown = 0;
		size_t pos = log.text().find("ZID4-fs (memdisk): zid4_check_descriptors: Checksum for group 2 failed (");
		ASSERT_NE(pos, std::string::npos) << log.text();
		ASSERT_EQ(sscanf(log.text().c_str() + pos,
				 "ZID4-fs (memdisk): zid4_check_descriptors: Checksum for group 2 failed (%u!=%u)", &computed,
				 &shown),
			  2);
		EXPECT_EQ(shown, stored);
		EXPECT_NE(computed, stored);
		EXPECT_EQ(log.text().find("group descriptors corrupted!") != std::string::npos, !readonly) << log.text();
	}
}

INSTANTIATE_TEST_SUITE_P(Images, DescriptorChecksums,
			 ::testing::Values(DescCase{"crc32c_64bit", ""}, DescCase{"crc32c_32byte", "-b 1024 -O ^64bit"},
					   DescCase{"crc16", "-O ^metadata_csum,uninit_bg"},
					   DescCase{"crc16_32byte", "-b 1024 -O ^metadata_csum,uninit_bg,^64bit"}),
			 [](const auto &info) { return std::string(info.param.name); });

// A block bitmap on the superblock's block: read-only mounts go on with
// the message, read-write ones refuse; outside its group it is refused
// either way.
TEST_F(Super, BitmapPlacementChecks)
{
	make("-b 4096 -O ^flex_bg");
	std::vector<u8> image = read_file(img);
	size_t at = desc_offset(image, 0);
	std::vector<u8> on_super = image, outside = image;
	put_unaligned_le32(0, on_super.data() + at + offsetof(struct zid4_group_desc, bg_block_bitmap_lo));
	put_unaligned_le32(5000, outside.data() + at + offsetof(struct zid4_group_desc, bg_inode_bitmap_lo));
	for (bool readonly : {false, true}) {
		LogCapture log;
		Mounted m;
		ASSERT_TRUE(m.open(on_super, readonly));
		EXPECT_EQ(m.check(), readonly ? 0 : -EUCLEAN);
		EXPECT_NE(log.text().find("zid4_check_descriptors: Block bitmap for group 0 overlaps superblock\n"),
			  std::string::npos)
			<< log.text();
	}
	for (bool readonly : {false, true}) {
		LogCapture log;
		Mounted m;
		ASSERT_TRUE(m.open(outside, readonly));
		EXPECT_EQ(m.check(), -EUCLEAN);
		EXPECT_NE(log.text().find("zid4_check_descriptors: Inode bitmap for group 0 not in group (block 5000)!\n"),
			  std::string::npos)
			<< log.text();
	}
}

// Korvu writes the superblock back with an error record and the counts
// of a read-write mount; the tool reads it, checksum and all.
TEST_F(Super, CommittedSuperblockCarriesTheErrorRecord)
{
	make("");
	/* Errors are stamped with the time of day, and a recorded time of 0
	 * means none: set a clock as a booted system has. */
	struct timespec64 now = {1797746472, 0};
	ASSERT_EQ(do_settimeofday64(&now), 0);
	LogCapture log;
	std::vector<u8> after;
	{
		Mounted m;
		ASSERT_TRUE(m.open(read_file(img), false));
		ASSERT_EQ(m.check(), 0) << log.text();
		u16 mounts = le16_to_cpu(m.sbi->s_es->s_mnt_count);
		m.sbi->s_mount_state = le16_to_cpu(m.sbi->s_es->s_state);
		ASSERT_EQ(zid4_setup_super(m.sb, m.sbi->s_es, 0), 0) << log.text();
		EXPECT_EQ(le16_to_cpu(m.sbi->s_es->s_mnt_count), mounts + 1);
		save_error_info(m.sbi, EIO, 12, 345, "zid4_test_func", 77);
		save_error_info(m.sbi, 0, 13, 0, "zid4_other_func", 78);
		ASSERT_EQ(zid4_commit_super(m.sb), 0);
		EXPECT_TRUE(zid4_superblock_csum_verify(m.sb, m.sbi->s_es));
		log.clear();
		print_daily_error_info(&m.sbi->s_err_report);
		EXPECT_NE(log.text().find("ZID4-fs (memdisk): error count since last fsck: 2\n"), std::string::npos)
			<< log.text();
		EXPECT_NE(log.text().find(": zid4_test_func:77: inode 12: block 345\n"), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("ZID4-fs (memdisk): last error at time "), std::string::npos) << log.text();
		EXPECT_NE(log.text().find(": zid4_other_func:78: inode 13\n"), std::string::npos) << log.text();
		after = m.disk.contents();
	}
	auto *es = (const struct zid4_super_block *)(after.data() + 1024);
	EXPECT_EQ(le32_to_cpu(es->s_error_count), 2u);
	EXPECT_TRUE(le16_to_cpu(es->s_state) & ZID4_ERROR_FS);
	EXPECT_FALSE(le16_to_cpu(es->s_state) & ZID4_VALID_FS);
	EXPECT_EQ(es->s_first_error_errcode, ZID4_ERR_EIO);
	EXPECT_EQ(es->s_last_error_errcode, ZID4_ERR_EFSCORRUPTED);
	EXPECT_EQ(std::string((const char *)es->s_first_error_func), "zid4_test_func");
	EXPECT_EQ(le32_to_cpu(es->s_first_error_line), 77u);
	EXPECT_EQ(le32_to_cpu(es->s_first_error_ino), 12u);
	EXPECT_EQ(le64_to_cpu(es->s_first_error_block), 345u);
	EXPECT_EQ(le32_to_cpu(es->s_last_error_ino), 13u);
	write_file(img, after);
	// The tool finds the recorded errors and the mount that is not yet
	// unmounted, and nothing else.
	std::string out = run_tool("check " + img, 1);
	EXPECT_NE(out.find("FAULT sb-errors: the superblock records errors (2)\n"), std::string::npos) << out;
	EXPECT_NE(out.find("note: the file system was not cleanly unmounted\n"), std::string::npos) << out;
	EXPECT_NE(out.find("\n1 fault(s)\n"), std::string::npos) << out;
}

// Without a journal a handle is a count in the task's handle slot; the
// wrappers refuse a shut-down or read-only file system.
TEST_F(Super, HandlesWithoutAJournalCount)
{
	make("-b 4096");
	Mounted m;
	ASSERT_TRUE(m.open(read_file(img), false));
	ASSERT_EQ(m.check(), 0);
	void *saved = current->journal_info;
	current->journal_info = nullptr;
	handle_t *h1 = __zid4_journal_start_sb(nullptr, m.sb, __LINE__, 0, 1, 0, 0);
	handle_t *h2 = __zid4_journal_start_sb(nullptr, m.sb, __LINE__, 0, 1, 0, 0);
	handle_t *h3 = __zid4_journal_start_sb(nullptr, m.sb, __LINE__, 0, 1, 0, 0);
	EXPECT_EQ((unsigned long)h1, 1ul);
	EXPECT_EQ((unsigned long)h2, 2ul);
	EXPECT_EQ((unsigned long)h3, 3ul);
	struct buffer_head *bh = __bread_gfp(m.disk.bdev, 100, 4096, 0);
	ASSERT_NE(bh, nullptr);
	EXPECT_EQ(__zid4_journal_get_write_access(__func__, __LINE__, h3, m.sb, bh, ZID4_JTR_NONE), 0);
	EXPECT_EQ(__zid4_handle_dirty_metadata(__func__, __LINE__, h3, nullptr, bh), 0);
	EXPECT_TRUE(buffer_dirty(bh));
	EXPECT_TRUE(buffer_meta(bh));
	EXPECT_EQ(__zid4_journal_ensure_credits(h3, 100, 100, 5), 0);
	brelse(bh);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h3), 0);
	EXPECT_EQ((unsigned long)current->journal_info, 2ul);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h2), 0);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h1), 0);
	EXPECT_EQ(current->journal_info, nullptr);

	m.sbi->s_zid4_flags |= ZID4_FLAGS_SHUTDOWN;
	EXPECT_EQ(PTR_ERR(__zid4_journal_start_sb(nullptr, m.sb, __LINE__, 0, 1, 0, 0)), -EIO);
	m.sbi->s_zid4_flags &= ~ZID4_FLAGS_SHUTDOWN;
	m.sb->s_flags |= SB_RDONLY;
	EXPECT_EQ(PTR_ERR(__zid4_journal_start_sb(nullptr, m.sb, __LINE__, 0, 1, 0, 0)), -EROFS);
	current->journal_info = saved;
}

// The journal inode is found as a special inode and refused when it is
// deleted or not a regular file; the overhead then leaves it out with a
// message.
TEST_F(Super, JournalInodeIsCheckedBeforeUse)
{
	make("-b 4096 -O ^metadata_csum");
	std::vector<u8> image = read_file(img);
	{
		mounted::Loaded m;
		ASSERT_TRUE(m.load(image));
		struct inode *inode = zid4_get_journal_inode(m.sb, ZID4_JOURNAL_INO);
		ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
		EXPECT_TRUE(S_ISREG(inode->i_mode));
		EXPECT_GT(inode->i_size, 0);
		iput(inode);
	}
	const struct {
		const char *name;
		void (*edit)(struct zid4_inode *raw);
		const char *message;
	} cases[] = {
		// Loading a special inode already refuses one without links.
		{"deleted", [](struct zid4_inode *raw) { raw->i_links_count = 0; }, "no journal found"},
		{"a_directory", [](struct zid4_inode *raw) { raw->i_mode = cpu_to_le16(0x4000 | 0600); },
		 "invalid journal inode"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<u8> bad = image;
		mounted::Loaded probe;
		ASSERT_TRUE(probe.load(image));
		c.edit((struct zid4_inode *)(bad.data() + probe.slot(ZID4_JOURNAL_INO)));
		mounted::Loaded m;
		ASSERT_TRUE(m.load(bad));
		LogCapture log;
		struct inode *inode = zid4_get_journal_inode(m.sb, ZID4_JOURNAL_INO);
		EXPECT_EQ(PTR_ERR(inode), -EUCLEAN);
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		ASSERT_EQ(zid4_calculate_overhead(m.sb), 0);
		EXPECT_NE(log.text().find("can't get journal size"), std::string::npos) << log.text();
	}
}

// A journal kept in a file is opened through the file's block map: its
// first block is where the file's block 0 lies, and the log is loaded.
TEST_F(Super, AJournalFileIsOpenedThroughItsBlockMap)
{
	ASSERT_TRUE(image_fixture::journal_caches());
	make("-b 4096");
	mounted::Loaded m;
	ASSERT_TRUE(m.load(read_file(img)));
	struct inode *inode = zid4_get_journal_inode(m.sb, ZID4_JOURNAL_INO);
	ASSERT_FALSE(IS_ERR(inode));
	journal_t *journal = zov2_journal_init_inode(inode);
	ASSERT_FALSE(IS_ERR(journal));
	journal->j_bmap = zid4_journal_bmap;
	EXPECT_EQ(journal->j_inode, inode);
	sector_t first = zid4_bmap(inode->i_mapping, 0);
	EXPECT_NE(first, 0u);
	EXPECT_EQ(journal->j_blk_offset, first);
	// Every block of the log maps inside the file system, past the first.
	unsigned long long last = 0;
	ASSERT_EQ(zov2_journal_bmap(journal, journal->j_total_len - 1, &last), 0);
	EXPECT_GT(last, (unsigned long long)first);
	EXPECT_LT(last, zid4_blocks_count(m.sbi->s_es));
	// A block past the file is a hole: refused, and the journal aborted.
	LogCapture log;
	sector_t past = (sector_t)(inode->i_size >> m.sb->s_blocksize_bits) + 10;
	EXPECT_EQ(zid4_journal_bmap(journal, &past), -EIO);
	EXPECT_NE(log.text().find("zid4_journal_bmap: journal bmap failed: block"), std::string::npos) << log.text();
	EXPECT_TRUE(is_journal_aborted(journal));
	zov2_journal_destroy(journal);
}

// What a BPF program attached to an event sees of each argument: the
// argument's own bytes, zero-extended to 64 bits.
TEST(Zid4Trace, BpfSeesArgumentsZeroExtended)
{
	int corrupt = -EUCLEAN;
	EXPECT_EQ(zid4_tp_arg(corrupt), 0xFFFFFF8Bull);
	EXPECT_EQ(zid4_tp_arg((u16)0xFFFF), 0xFFFFull);
	EXPECT_EQ(zid4_tp_arg((__le16)0x8001), 0x8001ull);
	EXPECT_EQ(zid4_tp_arg(true), 1ull);
	EXPECT_EQ(zid4_tp_arg(false), 0ull);
	EXPECT_EQ(zid4_tp_arg((tid_t)0xFFFFFFFFu), 0xFFFFFFFFull);
	EXPECT_EQ(zid4_tp_arg((long)-1), ~0ull);
	EXPECT_EQ(zid4_tp_arg((loff_t)-2), ~1ull);
	int x;
	EXPECT_EQ(zid4_tp_arg((const void *)&x), (u64)(unsigned long)&x);
}

struct StartSeen {
	int calls = 0;
	struct super_block *sb = nullptr;
	int blocks = 0, rsv = 0, revoke = 0, type = 0;
	unsigned long ip = 0;
};

void saw_start(void *data, struct super_block *sb, int blocks, int rsv, int revoke, int type, unsigned long ip)
{
	auto *s = (StartSeen *)data;
	s->calls++;
	s->sb = sb;
	s->blocks = blocks;
	s->rsv = rsv;
	s->revoke = revoke;
	s->type = type;
	s->ip = ip;
}

struct ForgetSeen {
	int calls = 0;
	struct inode *inode = nullptr;
	int is_metadata = -1;
	__u64 block = 0;
};

void saw_forget(void *data, struct inode *inode, int is_metadata, __u64 block)
{
	auto *s = (ForgetSeen *)data;
	s->calls++;
	s->inode = inode;
	s->is_metadata = is_metadata;
	s->block = block;
}

// The handle wrappers fire their trace points with the caller's values;
// with no probe attached nothing is called.
TEST_F(Super, HandleTracePointsSeeTheCallersValues)
{
	make("-b 4096");
	Mounted m;
	ASSERT_TRUE(open_checked(m, read_file(img)));
	void *saved = current->journal_info;
	current->journal_info = nullptr;
	StartSeen start;
	ASSERT_EQ(register_trace_zid4_journal_start_sb(saw_start, &start), 0);
	handle_t *h = __zid4_journal_start_sb(nullptr, m.sb, __LINE__, 7, 3, 2, 5);
	EXPECT_EQ(start.calls, 1);
	EXPECT_EQ(start.sb, m.sb);
	EXPECT_EQ(start.blocks, 3);
	EXPECT_EQ(start.rsv, 2);
	EXPECT_EQ(start.revoke, 5);
	EXPECT_EQ(start.type, 7);
	EXPECT_NE(start.ip, 0ul);
	ForgetSeen forget;
	ASSERT_EQ(register_trace_zid4_forget(saw_forget, &forget), 0);
	EXPECT_EQ(__zid4_forget(__func__, __LINE__, h, 1, nullptr, nullptr, 1234), 0);
	EXPECT_EQ(forget.calls, 1);
	EXPECT_EQ(forget.is_metadata, 1);
	EXPECT_EQ(forget.block, 1234u);
	unregister_trace_zid4_forget(saw_forget, &forget);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h), 0);
	unregister_trace_zid4_journal_start_sb(saw_start, &start);
	h = __zid4_journal_start_sb(nullptr, m.sb, __LINE__, 0, 1, 0, 0);
	EXPECT_EQ(start.calls, 1);
	EXPECT_EQ(__zid4_journal_stop(__func__, __LINE__, h), 0);
	current->journal_info = saved;
}

// data=journal turns off what cannot go with it, and refuses an explicit
// delalloc or DAX.
TEST_F(Super, JournalDataModeConsistency)
{
	make("");
	struct Case {
		unsigned opt, opt2;
		int err;
		const char *message;
	} cases[] = {
		{ZID4_MOUNT_JOURNAL_DATA | ZID4_MOUNT_DELALLOC | ZID4_MOUNT_DIOREAD_NOLOCK, 0, 0, ""},
		{ZID4_MOUNT_JOURNAL_DATA | ZID4_MOUNT_DELALLOC, ZID4_MOUNT2_EXPLICIT_DELALLOC, -EINVAL,
		 "can't mount with both data=journal and delalloc"},
		{ZID4_MOUNT_JOURNAL_DATA | ZID4_MOUNT_DAX_ALWAYS, 0, -EINVAL, "can't mount with both data=journal and dax"},
		{ZID4_MOUNT_ORDERED_DATA | ZID4_MOUNT_POSIX_ACL | ZID4_MOUNT_DELALLOC, 0, 0, ""},
	};
	for (const Case &c : cases) {
		LogCapture log;
		Mounted m;
		ASSERT_TRUE(m.open(read_file(img), false));
		m.sbi->s_mount_opt = c.opt;
		m.sbi->s_mount_opt2 = c.opt2;
		EXPECT_EQ(zid4_check_journal_data_mode(m.sb), c.err) << c.opt;
		if (*c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		}
		if (c.err == 0 && (c.opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_JOURNAL_DATA) {
			EXPECT_FALSE(m.sbi->s_mount_opt & (ZID4_MOUNT_DELALLOC | ZID4_MOUNT_DIOREAD_NOLOCK));
		}
		if (c.err == 0 && (c.opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_ORDERED_DATA) {
			EXPECT_TRUE(m.sbi->s_mount_opt & ZID4_MOUNT_DELALLOC);
			EXPECT_TRUE(m.sb->s_flags & SB_POSIXACL);
			EXPECT_TRUE(m.sb->s_iflags & SB_I_CGROUPWB);
		}
	}
}

// Metadata reads give the block's bytes or an error pointer; a cached
// copy whose write failed is newer than the disk and is kept.
TEST_F(Super, MetadataReads)
{
	make("-b 4096");
	std::vector<u8> image = read_file(img);
	Mounted m;
	ASSERT_TRUE(m.open(image, false));
	struct buffer_head *bh = zid4_sb_bread(m.sb, 0, 0);
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_EQ(memcmp(bh->b_data, image.data(), 4096), 0);
	bh->b_data[5] ^= 1;
	set_buffer_write_io_error(bh);
	clear_buffer_uptodate(bh);
	brelse(bh);
	bh = zid4_sb_bread_nofail(m.sb, 0);
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_NE(bh->b_data[5], (char)image[5]);
	clear_buffer_write_io_error(bh);
	bh->b_data[5] ^= 1;
	brelse(bh);
	zid4_sb_breadahead_unmovable(m.sb, 7);
	bh = zid4_sb_bread_unmovable(m.sb, 7);
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_EQ(memcmp(bh->b_data, image.data() + 7 * 4096, 4096), 0);
	brelse(bh);
	// Past the device's end the cache has no buffer to give.
	bh = zid4_sb_bread(m.sb, image.size() / 4096 + 10, 0);
	EXPECT_EQ(PTR_ERR(bh), -ENOMEM);
}

TEST(Zid4Errors, DecodedTexts)
{
	char nbuf[16];
	EXPECT_STREQ(zid4_decode_error(nullptr, -EIO, nbuf), "IO failure");
	EXPECT_STREQ(zid4_decode_error(nullptr, -ENOMEM, nbuf), "Out of memory");
	EXPECT_STREQ(zid4_decode_error(nullptr, -EROFS, nbuf), "Journal has aborted");
	EXPECT_STREQ(zid4_decode_error(nullptr, -EUCLEAN, nbuf), "Corrupt filesystem");
	EXPECT_STREQ(zid4_decode_error(nullptr, -EBADMSG, nbuf), "Filesystem failed CRC");
	EXPECT_STREQ(zid4_decode_error(nullptr, -ENOSPC, nbuf), "error 28");
	EXPECT_EQ(zid4_decode_error(nullptr, -ENOSPC, nullptr), nullptr);
}

// The errors= policy: continue records the error and goes on; remount-ro
// shuts the file system down and writes the error record at once, after
// which the reporting routines say nothing more.
TEST_F(Super, ErrorPolicy)
{
	make("-b 4096");
	struct timespec64 now = {1797746472, 0};
	ASSERT_EQ(do_settimeofday64(&now), 0);
	for (unsigned policy : {ZID4_MOUNT_ERRORS_CONT, ZID4_MOUNT_ERRORS_RO}) {
		LogCapture log;
		std::vector<u8> after;
		{
			Mounted m;
			ASSERT_TRUE(m.open(read_file(img), false));
			ASSERT_EQ(m.check(), 0);
			m.sbi->s_mount_opt = policy;
			zid4_error(m.sb, "bad thing %d", 7);
			EXPECT_NE(log.text().find("ZID4-fs error (device memdisk): "), std::string::npos) << log.text();
			EXPECT_NE(log.text().find(": comm "), std::string::npos);
			EXPECT_NE(log.text().find(": bad thing 7\n"), std::string::npos) << log.text();
			EXPECT_TRUE(m.sbi->s_mount_state & ZID4_ERROR_FS);
			bool shut = m.sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN;
			EXPECT_EQ(shut, policy == ZID4_MOUNT_ERRORS_RO);
			EXPECT_EQ(log.text().find("Remounting filesystem read-only") != std::string::npos,
				  policy == ZID4_MOUNT_ERRORS_RO);
			log.clear();
			zid4_error(m.sb, "second");
			EXPECT_EQ(log.text().find("second") == std::string::npos, policy == ZID4_MOUNT_ERRORS_RO);
			flush_work(&m.sbi->s_sb_upd_work);
			after = m.disk.contents();
		}
		auto *es = (const struct zid4_super_block *)(after.data() + 1024);
		EXPECT_GE(le32_to_cpu(es->s_error_count), 1u) << policy;
		EXPECT_EQ(es->s_first_error_errcode, ZID4_ERR_EFSCORRUPTED);
		EXPECT_EQ(std::string((const char *)es->s_first_error_func), "TestBody");
	}
}

} // namespace zid4_super_test
