// A file's block mapping and the system zone over images that zid4-image
// made: every run the mapping answers reads as the source file and every
// hole it answers is zeros and maximal; the zone holds exactly the
// metadata blocks (group copies, bitmaps, tables, the journal's blocks),
// merged where they touch, and refuses overlapping metadata.
#include <cstring>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/dcache.h>
#include <korvu/stat.h>

namespace zid4_map_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

class MapAndZone : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::string dir, src;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::zid4_caches());
		// Sizes name the files: a dense one, a sparse one of 300 runs
		// whose tree has an index level, and one with a hole at its end.
		std::string py = ""
				 "import random\n"
				 "r=random.Random(5)\n"
				 "os.makedirs(s)\n"
				 "open(s+'/dense','wb').write(bytes(r.getrandbits(8) for _ in range(200000)))\n"
				 "f=open(s+'/sparse','wb')\n"
				 "for i in range(300): f.seek(i*12288+(i%3)*1024); f.write(bytes([i%251+1])*(1024+i*7))\n"
				 "f.close()\n"
				 "f=open(s+'/tail','wb'); f.write(b'x'*5000); f.truncate(70001); f.close()\n";
		ASSERT_TRUE(scratch.make("zid4-map", py));
		dir = scratch.dir;
		src = scratch.src;
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
	}

	std::vector<u8> make(const std::string &opts)
	{
		std::string img = dir + "/img";
		run_tool("make " + img + " 24M -d " + src + " " + opts);
		return read_file(img);
	}
};

struct Config {
	const char *opts;
	unsigned bs;
} const configs[] = {
	{"-b 1024", 1024},
	{"-b 4096", 4096},
	{"-b 1024 -O ^flex_bg,^metadata_csum", 1024},
	{"-b 2048 -O ^64bit", 2048},
};

// Walking each file with long requests, every mapped run reads as the
// source and every hole is zeros up to the next mapped block.
TEST_F(MapAndZone, EveryRunReadsAsTheSourceFile)
{
	for (const Config &c : configs) {
		SCOPED_TRACE(c.opts);
		std::vector<u8> image = make(c.opts);
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		for (const char *name : {"dense", "sparse", "tail"}) {
			SCOPED_TRACE(name);
			std::vector<u8> file = read_file(src + "/" + name);
			unsigned long ino = m.file_of_size(image, (u32)file.size());
			ASSERT_NE(ino, 0u);
			struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode));
			zid4_lblk_t n = (zid4_lblk_t)((file.size() + c.bs - 1) / c.bs);
			auto source_block = [&](zid4_lblk_t b) {
				std::vector<u8> out(c.bs, 0);
				size_t off = (size_t)b * c.bs;
				if (off < file.size())
					memcpy(out.data(), file.data() + off, std::min<size_t>(c.bs, file.size() - off));
				return out;
			};
			zid4_lblk_t lblk = 0;
			bool last_was_hole = false;
			unsigned runs = 0, holes = 0;
			while (lblk < n) {
				struct zid4_map_blocks map = {};
				map.m_lblk = lblk;
				map.m_len = n - lblk;
				int ret = zid4_map_blocks(nullptr, inode, &map, 0);
				ASSERT_GE(ret, 0) << lblk;
				ASSERT_GT(map.m_len, 0u);
				ASSERT_LE(map.m_len, n - lblk);
				if (ret > 0) {
					EXPECT_EQ((unsigned)ret, map.m_len);
					EXPECT_EQ(map.m_flags, ZID4_MAP_MAPPED);
					for (unsigned i = 0; i < map.m_len; i++)
						ASSERT_EQ(0, memcmp(image.data() + (map.m_pblk + i) * c.bs,
								    source_block(lblk + i).data(), c.bs))
							<< "block " << lblk + i;
					last_was_hole = false;
					runs++;
				} else {
					EXPECT_EQ(map.m_pblk, 0u);
					EXPECT_EQ(map.m_flags, 0u);
					// Two holes in a row would mean the first was cut short.
					EXPECT_FALSE(last_was_hole) << lblk;
					for (unsigned i = 0; i < map.m_len; i++)
						ASSERT_EQ(source_block(lblk + i), std::vector<u8>(c.bs, 0)) << lblk + i;
					last_was_hole = true;
					holes++;
				}
				lblk += map.m_len;
			}
			EXPECT_GT(runs, 0u);
			if (strcmp(name, "dense")) {
				EXPECT_GT(holes, 0u);
			}
			// A one-block request inside a run answers one block.
			struct zid4_map_blocks one = {};
			one.m_len = 1;
			EXPECT_EQ(zid4_map_blocks(nullptr, inode, &one, 0), 1);
			// Past the end, the hole runs to the largest logical block.
			struct zid4_map_blocks past = {};
			past.m_lblk = n + 10;
			past.m_len = 0xFFFFFFFFu;
			EXPECT_EQ(zid4_map_blocks(nullptr, inode, &past, 0), 0);
			EXPECT_EQ(past.m_len, 0x7FFFFFFFu);
			struct zid4_map_blocks last = {};
			last.m_lblk = ZID4_MAX_LOGICAL_BLOCK;
			last.m_len = 1;
			EXPECT_EQ(zid4_map_blocks(nullptr, inode, &last, 0), -EUCLEAN);
			// Nothing is allocated on a read-only mount.
			past.m_len = 1;
			EXPECT_EQ(zid4_map_blocks(nullptr, inode, &past, ZID4_GET_BLOCKS_CREATE), -EROFS);
			iput(inode);
		}
		zid4_release_system_zone(m.sb);
		EXPECT_EQ(m.sbi->s_system_blks, nullptr);
	}
}

// The zone holds every metadata block and nothing else, the journal's
// blocks only for the journal, in sorted, disjoint, merged ranges.
TEST_F(MapAndZone, ZoneIsExactlyTheMetadata)
{
	unsigned starts_free = 0;
	for (const Config &c : configs) {
		SCOPED_TRACE(c.opts);
		std::vector<u8> image = make(c.opts);
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct zid4_super_block *es = m.sbi->s_es;
		ASSERT_TRUE(ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL));
		zid4_fsblk_t blocks = zid4_blocks_count(es);
		zid4_fsblk_t first = le32_to_cpu(es->s_first_data_block);
		// Without a zone every in-bounds block is valid but the first.
		EXPECT_EQ(zid4_sb_block_valid(m.sb, nullptr, first, 1), 0);
		EXPECT_EQ(zid4_sb_block_valid(m.sb, nullptr, first + 1, 1), 1);
		EXPECT_EQ(zid4_sb_block_valid(m.sb, nullptr, blocks - 1, 1), 1);
		EXPECT_EQ(zid4_sb_block_valid(m.sb, nullptr, blocks - 1, 2), 0);
		EXPECT_EQ(zid4_sb_block_valid(m.sb, nullptr, ~0ull - 1, 4), 0);

		// What the zone must hold: 0 free, 1 group metadata, 2 journal.
		std::vector<u8> owner(blocks, 0);
		for (zid4_group_t g = 0; g < m.sbi->s_groups_count; g++) {
			struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, g, nullptr);
			zid4_fsblk_t start = first + (zid4_fsblk_t)g * m.sbi->s_blocks_per_group;
			for (unsigned i = 0; i < zid4_num_base_meta_blocks(m.sb, g); i++)
				owner[start + i] = 1;
			owner[zid4_block_bitmap(m.sb, gdp)] = 1;
			owner[zid4_inode_bitmap(m.sb, gdp)] = 1;
			for (unsigned i = 0; i < m.sbi->s_itb_per_group; i++)
				owner[zid4_inode_table(m.sb, gdp) + i] = 1;
		}
		u32 jino = le32_to_cpu(es->s_journal_inum);
		struct inode *journal = zid4_iget(m.sb, jino, ZID4_IGET_SPECIAL);
		ASSERT_FALSE(IS_ERR(journal));
		unsigned journal_blocks = 0;
		for (zid4_lblk_t b = 0; b < i_size_read(journal) / c.bs; b++) {
			struct zid4_map_blocks map = {};
			map.m_lblk = b;
			map.m_len = 1;
			ASSERT_EQ(zid4_map_blocks(nullptr, journal, &map, 0), 1);
			ASSERT_EQ(owner[map.m_pblk], 0) << "journal block " << map.m_pblk;
			owner[map.m_pblk] = 2;
			journal_blocks++;
		}
		EXPECT_GT(journal_blocks, 0u);
		unsigned long file = m.file_of_size(image, 200000);
		struct inode *data = zid4_iget(m.sb, file, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(data));

		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		ASSERT_NE(m.sbi->s_system_blks, nullptr);
		for (zid4_fsblk_t b = first + 1; b < blocks; b++) {
			ASSERT_EQ(zid4_sb_block_valid(m.sb, nullptr, b, 1), owner[b] == 0) << b;
			ASSERT_EQ(zid4_inode_block_valid(journal, b, 1), owner[b] != 1) << b;
			ASSERT_EQ(zid4_inode_block_valid(data, b, 1), owner[b] == 0) << b;
		}
		// The tree: sorted, disjoint, and no two touching ranges of one owner.
		unsigned entries = 0, expected = 0;
		for (zid4_fsblk_t b = first; b < blocks; b++)
			if (owner[b] && (b == first || owner[b] != owner[b - 1]))
				expected++;
		struct zid4_system_zone *prev = nullptr;
		for (struct rb_node *n = rb_first(&m.sbi->s_system_blks->root); n; n = rb_next(n)) {
			struct zid4_system_zone *z = rb_entry(n, struct zid4_system_zone, node);
			if (prev) {
				EXPECT_LE(prev->start_blk + prev->count, z->start_blk);
				if (prev->start_blk + prev->count == z->start_blk) {
					EXPECT_NE(prev->ino, z->ino);
				}
			}
			EXPECT_EQ(z->ino, owner[z->start_blk] == 2 ? jino : 0u);
			// A range that starts in free space and ends in this one is refused.
			if (z->start_blk > first + 1 && owner[z->start_blk - 1] == 0) {
				EXPECT_EQ(zid4_sb_block_valid(m.sb, nullptr, z->start_blk - 1, 2), 0) << z->start_blk;
				starts_free++;
			}
			prev = z;
			entries++;
		}
		EXPECT_EQ(entries, expected);

		// Block references: zeros pass, a bitmap block is reported.
		__le32 refs[4] = {};
		EXPECT_EQ(zid4_check_blockref("test", 1, data, refs, 4), 0);
		refs[2] = cpu_to_le32((u32)zid4_block_bitmap(m.sb, zid4_get_group_desc(m.sb, 0, nullptr)));
		{
			LogCapture log;
			EXPECT_EQ(zid4_check_blockref("test", 1, data, refs, 4), -EUCLEAN);
			EXPECT_NE(log.text().find("invalid block"), std::string::npos) << log.text();
			log.clear();
			EXPECT_EQ(zid4_check_blockref("test", 1, journal, refs, 4), 0);
		}
		iput(data);
		iput(journal);
		zid4_release_system_zone(m.sb);
	}
	// Some configuration has metadata after free space.
	EXPECT_GT(starts_free, 0u);
}

// Metadata that overlaps is refused and nothing is published; the debug
// option lists the ranges.
TEST_F(MapAndZone, OverlapsAreRefusedAndDebugListsTheZone)
{
	std::vector<u8> image = make("-b 1024 -O ^metadata_csum");
	{
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		m.sbi->s_mount_opt |= ZID4_MOUNT_DEBUG;
		LogCapture log;
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		std::string text = log.text();
		EXPECT_NE(text.find("System zones: "), std::string::npos) << text;
		struct zid4_system_zone *z =
			rb_entry(rb_first(&m.sbi->s_system_blks->root), struct zid4_system_zone, node);
		char first[64];
		snprintf(first, sizeof(first), "System zones: %llu-%llu", (unsigned long long)z->start_blk,
			 (unsigned long long)(z->start_blk + z->count - 1));
		EXPECT_NE(text.find(first), std::string::npos) << text;
		zid4_release_system_zone(m.sb);
	}
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	// Group 1's inode bitmap placed on group 0's block bitmap.
	struct zid4_group_desc *g0 = zid4_get_group_desc(m.sb, 0, nullptr);
	struct zid4_group_desc *g1 = zid4_get_group_desc(m.sb, 1, nullptr);
	ASSERT_NE(g1, nullptr);
	g1->bg_inode_bitmap_lo = g0->bg_block_bitmap_lo;
	EXPECT_EQ(zid4_setup_system_zone(m.sb), -EUCLEAN);
	EXPECT_EQ(m.sbi->s_system_blks, nullptr);
}

} // namespace zid4_map_test

namespace zid4_map_test {

// The usage figures: blocks less the overhead (unless minixdf), free less
// what delayed writes hold, the reserves kept from users, never negative,
// and the fsid folded from the two halves of the UUID.
TEST_F(MapAndZone, StatfsFigures)
{
	struct Case {
		const char *what;
		const char *opts;
		unsigned long overhead;
		s64 dirty;     // added to the dirty-cluster counter
		s64 take_free; // taken from the free-cluster counter, or -1 for all
		bool minixdf;
		u64 resv;
	} cases[] = {
		{"plain", "-b 4096 -E reserved_ratio=5", 100, 0, 0, false, 0},
		{"delayed writes", "-b 1024", 10, 300, 0, false, 0},
		{"more dirty than free", "-b 1024", 0, 1 << 30, 0, false, 0},
		{"minixdf", "-b 1024", 500, 0, 0, true, 0},
		{"free below the reserves", "-b 4096 -E reserved_ratio=5", 0, 0, -2, false, 40},
		{"clusters", "-b 4096 -O bigalloc -E cluster_size=16384", 7, 5, 0, false, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> image = make(c.opts);
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		struct zid4_super_block *es = m.sbi->s_es;
		m.sbi->s_overhead = c.overhead;
		if (c.minixdf)
			m.sbi->s_mount_opt |= ZID4_MOUNT_MINIX_DF;
		atomic64_set(&m.sbi->s_resv_clusters, (s64)c.resv);
		percpu_counter_add(&m.sbi->s_dirtyclusters_counter, c.dirty);
		u64 r_blocks = get_unaligned_le32(image.data() + 1024 + offsetof(struct zid4_super_block, s_r_blocks_count_lo));
		unsigned bits = m.sbi->s_cluster_bits;
		s64 free = percpu_counter_sum(&m.sbi->s_freeclusters_counter);
		if (c.take_free == -2) {
			// Leave fewer free blocks than the reserves.
			s64 keep = (s64)((r_blocks >> bits) / 2);
			percpu_counter_add(&m.sbi->s_freeclusters_counter, keep - free);
			free = keep;
		}
		struct dentry d = {};
		d.d_sb = m.sb;
		struct kstatfs st = {};
		ASSERT_EQ(zid4_statfs(&d, &st), 0);
		u64 blocks = get_unaligned_le32(image.data() + 1024 + offsetof(struct zid4_super_block, s_blocks_count_lo));
		EXPECT_EQ(st.f_type, 0xEF53);
		EXPECT_EQ(st.f_bsize, (long)m.sb->s_blocksize);
		EXPECT_EQ(st.f_blocks, blocks - (c.minixdf ? 0 : (u64)c.overhead << bits));
		u64 bfree = free > c.dirty ? (u64)(free - c.dirty) << bits : 0;
		EXPECT_EQ(st.f_bfree, bfree);
		u64 reserved = r_blocks + (c.resv << bits);
		EXPECT_EQ(st.f_bavail, bfree > reserved ? bfree - reserved : 0);
		if (c.take_free == -2) {
			EXPECT_EQ(st.f_bavail, 0u);
		}
		EXPECT_EQ(st.f_files, le32_to_cpu(es->s_inodes_count));
		EXPECT_EQ(st.f_ffree, (u64)percpu_counter_sum(&m.sbi->s_freeinodes_counter));
		EXPECT_EQ(st.f_namelen, 255);
		const u8 *uuid = image.data() + 1024 + offsetof(struct zid4_super_block, s_uuid);
		u64 lo = 0, hi = 0;
		for (int i = 7; i >= 0; i--) {
			lo = lo << 8 | uuid[i];
			hi = hi << 8 | uuid[8 + i];
		}
		EXPECT_EQ((u32)st.f_fsid.val[0], (u32)(lo ^ hi));
		EXPECT_EQ((u32)st.f_fsid.val[1], (u32)((lo ^ hi) >> 32));
	}
}

} // namespace zid4_map_test

namespace zid4_map_test {

// Buffers are mapped as the mapping answers: a run maps the buffer with
// the run's length, a hole leaves it unmapped with the hole's length.
TEST_F(MapAndZone, GetBlockMapsBuffersAsTheMappingAnswers)
{
	std::vector<u8> image = make("-b 1024");
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	std::vector<u8> file = read_file(src + "/sparse");
	struct inode *inode = zid4_iget(m.sb, m.file_of_size(image, (u32)file.size()), ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode));
	sector_t n = (file.size() + 1023) / 1024;
	unsigned mapped = 0, holes = 0;
	for (sector_t b = 0; b < n; b++) {
		SCOPED_TRACE(b);
		struct zid4_map_blocks map = {};
		map.m_lblk = (zid4_lblk_t)b;
		map.m_len = 8;
		int want = zid4_map_blocks(nullptr, inode, &map, 0);
		ASSERT_GE(want, 0);
		struct buffer_head *bh = alloc_buffer_head(GFP_KERNEL);
		bh->b_size = 8 * 1024;
		ASSERT_EQ(zid4_get_block(inode, b, bh, 0), 0);
		EXPECT_EQ(bh->b_size, (size_t)map.m_len * 1024);
		EXPECT_EQ(buffer_mapped(bh), want > 0);
		EXPECT_FALSE(buffer_new(bh));
		if (want > 0) {
			EXPECT_EQ(bh->b_blocknr, map.m_pblk);
			EXPECT_EQ(bh->b_bdev, m.sb->s_bdev);
			mapped++;
		} else {
			holes++;
		}
		// Nothing is created on a read-only mount, even over a hole.
		bh->b_size = 1024;
		bh->b_state = 0;
		EXPECT_EQ(zid4_get_block(inode, b, bh, 1), want > 0 ? 0 : -EROFS);
		free_buffer_head(bh);
	}
	EXPECT_GT(mapped, 0u);
	EXPECT_GT(holes, 0u);
	iput(inode);
}

} // namespace zid4_map_test
