// zid4's extent trees: every block of the files zid4-image wrote, looked
// up through trees of depth 0 to 2, reads as the source file; random trees
// answer lookups, goals and next-allocated queries as a flat list of
// extents does; damaged nodes are refused with their exact reports.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>

namespace zid4_extents_test {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;
using mounted::reseal;

class Extents : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::string dir, src;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		// Sparse files whose trees are one, two and three levels deep on
		// 1K blocks, and runs longer than one extent can hold.
		std::string py = ""
				 "os.makedirs(s)\n"
				 "open(s+'/flat','wb').write(os.urandom(7000))\n"
				 "f=open(s+'/s300','wb')\n"
				 "for i in range(300): f.seek(i*8192+(i%3)*1024); f.write(os.urandom(100+i))\n"
				 "f.close()\n"
				 "f=open(s+'/s1500','wb')\n"
				 "for i in range(1500): f.seek(i*8192); f.write(os.urandom(1000+i%7))\n"
				 "f.close()\n"
				 "f=open(s+'/long','wb')\n"
				 "f.write(os.urandom(33*1024*1024+333))\n"
				 "f.close()\n"
				 "os.makedirs(s+'-small')\n"
				 "os.link(s+'/s300', s+'-small/s300')\n";
		ASSERT_TRUE(scratch.make("zid4-ext", py));
		dir = scratch.dir;
		src = scratch.src;
	}
	static void TearDownTestSuite() { scratch.remove(); }

	std::vector<u8> make(const std::string &size, const std::string &opts, const std::string &tree = "")
	{
		std::string img = dir + "/img";
		run_tool("make " + img + " " + size + " -d " + (tree.empty() ? src : tree) + " " + opts);
		return read_file(img);
	}
};

// The block of the file that logical block lblk maps to, or 0 for a hole.
static zid4_fsblk_t mapped(struct zid4_ext_path *path, zid4_lblk_t lblk)
{
	struct zid4_extent *ex = path[path->p_depth].p_ext;
	if (!ex)
		return 0;
	zid4_lblk_t start = le32_to_cpu(ex->ee_block);
	if (lblk < start || lblk >= start + (zid4_lblk_t)zid4_ext_get_actual_len(ex))
		return 0;
	return zid4_ext_pblock(ex) + (lblk - start);
}

TEST_F(Extents, EveryBlockReadsAsTheSourceFile)
{
	const char *configs[] = {"-b 1024", "-b 4096", "-b 2048 -O ^64bit,^metadata_csum", "-b 4096 -O bigalloc"};
	std::map<u32, std::vector<u8>> sources;
	for (auto &e : std::filesystem::directory_iterator(src))
		sources[(u32)e.file_size()] = read_file(e.path());
	for (const char *opts : configs) {
		SCOPED_TRACE(opts);
		std::vector<u8> image = make("80M", opts);
		Loaded m;
		ASSERT_TRUE(m.load(image, true));
		unsigned bs = (unsigned)m.sb->s_blocksize;
		int deepest = 0;
		for (auto &[size, data] : sources) {
			SCOPED_TRACE(size);
			unsigned long ino = m.file_of_size(image, size);
			ASSERT_NE(ino, 0u);
			struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
			ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
			ASSERT_TRUE(zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS));
			deepest = max(deepest, (int)ext_depth(inode));
			struct zid4_ext_path *path = nullptr;
			zid4_lblk_t blocks = (zid4_lblk_t)((size + bs - 1) / bs);
			for (zid4_lblk_t lblk = 0; lblk < blocks; lblk++) {
				path = zid4_find_extent(inode, lblk, path, 0);
				ASSERT_FALSE(IS_ERR(path)) << PTR_ERR(path);
				ASSERT_EQ(path->p_depth, ext_depth(inode));
				size_t off = (size_t)lblk * bs, n = min_t(size_t, bs, size - off);
				zid4_fsblk_t pblk = mapped(path, lblk);
				std::vector<u8> want(data.begin() + (long)off, data.begin() + (long)(off + n));
				if (pblk) {
					std::vector<u8> got(image.begin() + (long)(pblk * bs), image.begin() + (long)(pblk * bs + n));
					ASSERT_EQ(got, want) << "block " << lblk;
				} else {
					ASSERT_EQ(want, std::vector<u8>(n, 0)) << "block " << lblk << " reads as a hole";
				}
			}
			zid4_free_ext_path(path);
			EXPECT_EQ(zid4_ext_precache(inode), 0);
			EXPECT_EQ(zid4_test_inode_state(inode, ZID4_STATE_EXT_PRECACHED), ext_depth(inode) > 0);
			iput(inode);
		}
		// Holes of the source tree are whole 4K pages, so the 1500 runs
		// of one file need three levels with 1K and 4K blocks alike.
		if (!strstr(opts, "bigalloc") && bs != 2048) {
			EXPECT_EQ(deepest, 2);
		}
	}
}

// A random extent list laid out as a tree of the given depth in free
// blocks of the disk, with the node capacities and tails a writer uses.
struct Tree {
	struct Ext {
		u32 lblk, len;
		u64 pblk;
		bool unwritten;
	};
	std::vector<Ext> list;
	std::vector<zid4_fsblk_t> blocks; // the tree blocks written
	int depth = 0;
};

static void put_header(u8 *p, unsigned entries, unsigned max, unsigned depth)
{
	put_unaligned_le16(ZID4_EXT_MAGIC, p);
	put_unaligned_le16((u16)entries, p + 2);
	put_unaligned_le16((u16)max, p + 4);
	put_unaligned_le16((u16)depth, p + 6);
	put_unaligned_le32(0, p + 8);
}

static Tree build_tree(Loaded &m, struct inode *inode, std::mt19937 &rng, zid4_fsblk_t *next_free)
{
	Tree t;
	unsigned bs = (unsigned)m.sb->s_blocksize, cap = (bs - 12) / 12;
	zid4_fsblk_t nblocks = zid4_blocks_count(m.sbi->s_es);
	std::uniform_int_distribution<int> kind(0, 5);
	int k = kind(rng);
	unsigned n = k == 0 ? 0 : k == 1 ? 1 + rng() % 4 : k == 2 ? 5 + rng() % 300 : 3000 + rng() % 10000;
	u32 at = rng() % 5000;
	for (unsigned i = 0; i < n; i++) {
		Tree::Ext e;
		e.lblk = at + (rng() % 3 ? 0 : rng() % 2000);
		e.unwritten = rng() % 4 == 0;
		u32 longest = e.unwritten ? 32767 : 32768;
		if (longest > nblocks / 4)
			longest = (u32)(nblocks / 4);
		e.len = 1 + (rng() % 8 == 0 ? rng() % longest : rng() % 40);
		e.pblk = 2 + rng() % (nblocks - 2 - e.len);
		t.list.push_back(e);
		at = e.lblk + e.len;
	}
	// Leaves, then index levels, each node filled to a random count.
	struct Item {
		u32 first;
		zid4_fsblk_t block;
	};
	auto write_node = [&](const std::vector<std::vector<u8>> &entries, unsigned level) {
		std::vector<u8> b(bs, 0);
		unsigned max = (unsigned)entries.size() + rng() % (cap - entries.size() + 1);
		put_header(b.data(), (unsigned)entries.size(), max, level);
		for (size_t i = 0; i < entries.size(); i++)
			memcpy(b.data() + 12 + 12 * i, entries[i].data(), 12);
		if (zid4_metadata_csum_on(m.sb)) {
			u32 c = __crc32c_le(ZID4_I(inode)->i_csum_seed, b.data(), 12 + 12 * max);
			put_unaligned_le32(c, b.data() + 12 + 12 * max);
		}
		zid4_fsblk_t blk = (*next_free)++;
		struct buffer_head *bh = bdev_getblk(m.sb->s_bdev, blk, bs, GFP_NOFS);
		memcpy(bh->b_data, b.data(), bs);
		set_buffer_uptodate(bh);
		brelse(bh);
		t.blocks.push_back(blk);
		return blk;
	};
	std::vector<std::vector<u8>> level;
	std::vector<u32> firsts;
	for (const Tree::Ext &e : t.list) {
		std::vector<u8> x(12);
		put_unaligned_le32(e.lblk, x.data());
		put_unaligned_le16((u16)(e.len + (e.unwritten ? ZID4_EXT_INIT_MAX_LEN : 0)), x.data() + 4);
		put_unaligned_le16((u16)(e.pblk >> 32), x.data() + 6);
		put_unaligned_le32((u32)e.pblk, x.data() + 8);
		level.push_back(x);
		firsts.push_back(e.lblk);
	}
	unsigned depth = 0;
	while (level.size() > 4) {
		std::vector<std::vector<u8>> up;
		std::vector<u32> up_firsts;
		for (size_t i = 0; i < level.size();) {
			// Nodes a quarter to half full, so that big lists grow deep.
			size_t fill = cap / 4 + rng() % (cap / 4 + 1);
			size_t take = min_t(size_t, level.size() - i, fill);
			std::vector<std::vector<u8>> node(level.begin() + (long)i, level.begin() + (long)(i + take));
			zid4_fsblk_t blk = write_node(node, depth);
			std::vector<u8> x(12, 0);
			put_unaligned_le32(firsts[i], x.data());
			put_unaligned_le32((u32)blk, x.data() + 4);
			put_unaligned_le16((u16)(blk >> 32), x.data() + 8);
			up.push_back(x);
			up_firsts.push_back(firsts[i]);
			i += take;
		}
		level = up;
		firsts = up_firsts;
		depth++;
	}
	u8 *root = (u8 *)ZID4_I(inode)->i_data;
	memset(root, 0, 60);
	put_header(root, (unsigned)level.size(), 4, depth);
	for (size_t i = 0; i < level.size(); i++)
		memcpy(root + 12 + 12 * i, level[i].data(), 12);
	t.depth = (int)depth;
	return t;
}

// Lookups, goals and the next allocated block of random trees agree with
// a flat list, reusing the path between lookups, and no buffer reference
// outlives the path.
TEST_F(Extents, LookupAgreesWithAFlatList)
{
	for (const char *opts : {"-b 1024", "-b 4096 -O ^metadata_csum"}) {
		SCOPED_TRACE(opts);
		std::string img = dir + "/model";
		run_tool("make " + img + " 64M " + std::string(opts));
		Loaded m;
		ASSERT_TRUE(m.load(read_file(img), true));
		std::mt19937 rng(12345);
		zid4_fsblk_t next_free = zid4_blocks_count(m.sbi->s_es) / 2;
		int depths[6] = {};
		for (int round = 0; round < 60; round++) {
			SCOPED_TRACE(round);
			struct inode *inode = new_inode(m.sb);
			ASSERT_NE(inode, nullptr);
			inode->i_mode = S_IFREG | 0644;
			zid4_set_inode_flag(inode, ZID4_INODE_EXTENTS);
			ZID4_I(inode)->i_csum_seed = rng();
			Tree t = build_tree(m, inode, rng, &next_free);
			depths[t.depth]++;
			ASSERT_EQ(zid4_ext_check_inode(inode), 0);
			struct zid4_ext_path *path = nullptr;
			std::vector<u32> queries;
			for (const Tree::Ext &e : t.list)
				for (u32 q : {e.lblk - 1, e.lblk, e.lblk + e.len - 1, e.lblk + e.len})
					queries.push_back(q);
			for (int i = 0; i < 200; i++)
				queries.push_back(rng() % (t.list.empty() ? 100 : t.list.back().lblk + t.list.back().len + 100));
			std::shuffle(queries.begin(), queries.end(), rng);
			if (queries.size() > 1500)
				queries.resize(1500);
			for (u32 q : queries) {
				SCOPED_TRACE(q);
				if (rng() % 2) {
					zid4_free_ext_path(path);
					path = nullptr;
				}
				path = zid4_find_extent(inode, q, path, 0);
				ASSERT_FALSE(IS_ERR(path)) << PTR_ERR(path);
				ASSERT_EQ(path->p_depth, t.depth);
				struct zid4_extent *ex = path[t.depth].p_ext;
				if (t.list.empty()) {
					EXPECT_EQ(ex, nullptr);
					EXPECT_EQ(zid4_ext_next_allocated_block(path), ~0u);
					continue;
				}
				// The last extent starting at or below q, else the first.
				auto it = std::upper_bound(t.list.begin(), t.list.end(), q,
							   [](u32 v, const Tree::Ext &e) { return v < e.lblk; });
				size_t want = it == t.list.begin() ? 0 : (size_t)(it - t.list.begin()) - 1;
				const Tree::Ext &w = t.list[want];
				ASSERT_NE(ex, nullptr);
				EXPECT_EQ(le32_to_cpu(ex->ee_block), w.lblk);
				EXPECT_EQ(zid4_ext_pblock(ex), w.pblk);
				EXPECT_EQ((u32)zid4_ext_get_actual_len(ex), w.len);
				EXPECT_EQ(zid4_ext_is_unwritten(ex), w.unwritten);
				EXPECT_EQ(path[t.depth].p_block, w.pblk);
				u32 next = want + 1 < t.list.size() ? t.list[want + 1].lblk : ~0u;
				EXPECT_EQ(zid4_ext_next_allocated_block(path), next);
				zid4_fsblk_t goal = q > w.lblk ? w.pblk + (q - w.lblk) : w.pblk - (w.lblk - q);
				EXPECT_EQ(zid4_ext_find_goal(inode, path, q), goal);
			}
			zid4_free_ext_path(path);
			// Precaching walks every node: afterwards all are verified.
			EXPECT_EQ(zid4_ext_precache(inode), 0);
			for (zid4_fsblk_t b : t.blocks) {
				// The buffer stays with its page; only the lookup's own
				// reference and the recent-lookup array's are dropped.
				struct buffer_head *bh = __find_get_block(m.sb->s_bdev, b, (unsigned)m.sb->s_blocksize);
				ASSERT_NE(bh, nullptr);
				brelse(bh);
				invalidate_bh_lrus();
				EXPECT_EQ(atomic_read(&bh->b_count), 0) << "block " << b;
				EXPECT_TRUE(buffer_verified(bh));
			}
			iput(inode);
		}
		// Every depth from an empty root leaf to three levels (two with
		// 4K nodes) was walked.
		int deepest = m.sb->s_blocksize == 1024 ? 3 : 2;
		for (int d = 0; d <= deepest; d++)
			EXPECT_GT(depths[d], 0) << "depth " << d;
	}
}

// A damaged tree block is refused when the lookup reads it, with the
// report its check gives; the root's depth limit is the lookup's.
TEST_F(Extents, DamagedNodesAreRefused)
{
	struct Case {
		const char *what;
		bool in_root;			    // edit the root in the inode slot
		void (*edit)(u8 *node);		    // the first leaf, or the root
		bool reseal;			    // keep the tail checksum right
		int err;
		const char *msg;		    // "%llu" is the leaf's block
	} cases[] = {
		{"magic", false, [](u8 *n) { put_unaligned_le16(0x1234, n); }, true, -EUCLEAN,
		 "pblk %llu bad header/extent: invalid magic - magic 1234, entries %u, max 84(0), depth 0(0)"},
		{"depth", false, [](u8 *n) { put_unaligned_le16(1, n + 6); }, true, -EUCLEAN,
		 "pblk %llu bad header/extent: unexpected eh_depth - magic f30a, entries %u, max 84(0), depth 1(0)"},
		{"max 0", false, [](u8 *n) { put_unaligned_le16(0, n + 4); }, false, -EUCLEAN,
		 "pblk %llu bad header/extent: invalid eh_max - magic f30a, entries %u, max 0(0), depth 0(0)"},
		{"max too large", false, [](u8 *n) { put_unaligned_le16(85, n + 4); }, false, -EUCLEAN,
		 "pblk %llu bad header/extent: too large eh_max - magic f30a, entries %u, max 85(84), depth 0(0)"},
		{"entries over max", false, [](u8 *n) { put_unaligned_le16(85, n + 2); }, true, -EUCLEAN,
		 "pblk %llu bad header/extent: invalid eh_entries - magic f30a, entries 85, max 84(84), depth 0(0)"},
		{"child starts elsewhere", false, [](u8 *n) { put_unaligned_le32(get_unaligned_le32(n + 12) + 1, n + 12); },
		 true, -EUCLEAN, "pblk %llu bad header/extent: invalid extent entries"},
		{"overlap", false,
		 [](u8 *n) { put_unaligned_le32(get_unaligned_le32(n + 12), n + 24); }, true, -EUCLEAN,
		 "pblk <second> bad header/extent: invalid extent entries - magic f30a, entries %u, max 84(84), depth 0(0)"},
		{"checksum", false, [](u8 *n) { n[12 + 8] ^= 1; }, false, -EBADMSG,
		 "pblk %llu bad header/extent: extent tree corrupted - magic f30a, entries %u, max 84(84), depth 0(0)"},
		{"root depth 6", true, [](u8 *n) { put_unaligned_le16(6, n + 6); }, true, -EUCLEAN,
		 "inode has invalid extent depth: 6"},
		{"root index empty", true, [](u8 *n) { put_unaligned_le16(0, n + 2); }, true, -EUCLEAN,
		 "pblk 0 bad header/extent: eh_entries is 0 but eh_depth is > 0 - magic f30a, entries 0, max 4(4), depth 1(1)"},
	};
	std::vector<u8> image = make("8M", "-b 1024", src + "-small");
	u32 size = 0;
	for (auto &e : std::filesystem::directory_iterator(src))
		if (e.path().filename() == "s300")
			size = (u32)e.file_size();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> copy = image;
		unsigned long ino;
		unsigned entries;
		zid4_fsblk_t leaf, second = 0;
		{
			Loaded probe;
			ASSERT_TRUE(probe.load(image, true));
			ino = probe.file_of_size(image, size);
			ASSERT_NE(ino, 0u);
			u8 *slot = copy.data() + probe.slot(ino);
			u8 *root = slot + 40;
			ASSERT_EQ(get_unaligned_le16(root + 6), 1u); // an index root over leaves
			leaf = get_unaligned_le32(root + 12 + 4) | ((zid4_fsblk_t)get_unaligned_le16(root + 12 + 8) << 32);
			u8 *node = c.in_root ? root : copy.data() + leaf * 1024;
			entries = get_unaligned_le16(copy.data() + leaf * 1024 + 2);
			second = get_unaligned_le32(copy.data() + leaf * 1024 + 24 + 8);
			c.edit(node);
			if (c.in_root) {
				reseal(slot, 256, probe.sbi->s_csum_seed, (u32)ino);
			} else if (c.reseal) {
				u8 le[4];
				put_unaligned_le32((u32)ino, le);
				u32 seed = __crc32c_le(probe.sbi->s_csum_seed, le, 4);
				seed = __crc32c_le(seed, slot + 100, 4);
				put_unaligned_le32(__crc32c_le(seed, node, 12 + 12 * 84), node + 12 + 12 * 84);
			}
		}
		Loaded m;
		ASSERT_TRUE(m.load(copy, true));
		LogCapture log;
		int err = 0;
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		if (IS_ERR(inode)) {
			err = (int)PTR_ERR(inode);
		} else {
			struct zid4_ext_path *path = zid4_find_extent(inode, 0, nullptr, 0);
			err = IS_ERR(path) ? (int)PTR_ERR(path) : 0;
			zid4_free_ext_path(path);
			iput(inode);
		}
		EXPECT_EQ(err, c.err);
		std::string msg = c.msg;
		auto put = [&](const std::string &key, const std::string &v) {
			size_t at = msg.find(key);
			if (at != std::string::npos)
				msg.replace(at, key.size(), v);
		};
		put("%llu", std::to_string(leaf));
		put("<second>", std::to_string(second));
		put("%u", std::to_string(entries));
		EXPECT_NE(log.text().find(msg), std::string::npos) << msg << "\n" << log.text();
	}
	// Without checksums the same damaged tail is accepted.
	std::vector<u8> plain = make("8M", "-b 1024 -O ^metadata_csum", src + "-small");
	Loaded m;
	ASSERT_TRUE(m.load(plain, true));
	unsigned long ino = m.file_of_size(plain, size);
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode));
	zid4_fsblk_t leaf = zid4_idx_pblock(EXT_FIRST_INDEX(ext_inode_hdr(inode)));
	struct buffer_head *bh = bdev_getblk(m.sb->s_bdev, leaf, 1024, GFP_NOFS);
	memcpy(bh->b_data, plain.data() + leaf * 1024, 1024);
	bh->b_data[12 + 84 * 12] ^= 1;
	set_buffer_uptodate(bh);
	brelse(bh);
	struct zid4_ext_path *path = zid4_find_extent(inode, 0, nullptr, 0);
	EXPECT_FALSE(IS_ERR(path));
	zid4_free_ext_path(path);
	iput(inode);
}

} // namespace zid4_extents_test

namespace zid4_extents_test {

// An empty root written by zid4_ext_tree_init reaches the slot and loads
// back as a leaf without extents; a leaf changed under write access gets
// its tail checksum refreshed when dirtied, and is trusted again.
TEST_F(Extents, EmptyRootsAndDirtiedLeaves)
{
	std::vector<u8> image = make("8M", "-b 1024", src + "-small");
	u32 size = 0;
	for (auto &e : std::filesystem::directory_iterator(src + "-small"))
		size = (u32)e.file_size();
	Loaded m;
	ASSERT_TRUE(m.load(image));
	unsigned long ino = m.file_of_size(image, size);
	struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode);
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(inode, m.sb, __LINE__, 1, 8, 0, 0);
	ASSERT_FALSE(IS_ERR(handle));

	// A leaf: break its tail in memory, change an entry, dirty it.
	down_write(&ei->i_data_sem);
	struct zid4_ext_path *path = zid4_find_extent(inode, 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(path));
	ASSERT_EQ(path->p_depth, 1);
	struct buffer_head *leaf = path[1].p_bh;
	EXPECT_TRUE(buffer_verified(leaf));
	ASSERT_EQ(zid4_ext_get_access(handle, inode, path + 1), 0);
	EXPECT_FALSE(buffer_verified(leaf));
	path[1].p_ext->ee_len = cpu_to_le16(1);
	ASSERT_EQ(zid4_ext_dirty(handle, inode, path + 1), 0);
	EXPECT_TRUE(buffer_verified(leaf));
	zid4_fsblk_t leaf_nr = leaf->b_blocknr;
	zid4_free_ext_path(path);
	up_write(&ei->i_data_sem);

	zid4_ext_tree_init(handle, inode);
	__zid4_journal_stop(__func__, __LINE__, handle);
	iput(inode);

	std::vector<u8> out = m.disk.contents();
	const u8 *root = out.data() + m.slot(ino) + 40;
	EXPECT_EQ(get_unaligned_le16(root), ZID4_EXT_MAGIC);
	EXPECT_EQ(get_unaligned_le16(root + 2), 0u);
	EXPECT_EQ(get_unaligned_le16(root + 4), 4u);
	EXPECT_EQ(get_unaligned_le16(root + 6), 0u);
	const u8 *lb = out.data() + leaf_nr * 1024;
	EXPECT_EQ(get_unaligned_le16(lb + 12 + 4), 1u);

	// The leaf's tail covers its change.
	u8 le[4];
	put_unaligned_le32((u32)ino, le);
	u32 seed = __crc32c_le(__crc32c_le(m.sbi->s_csum_seed, le, 4), out.data() + m.slot(ino) + 100, 4);
	EXPECT_EQ(get_unaligned_le32(lb + 12 + 84 * 12), __crc32c_le(seed, lb, 12 + 84 * 12));

	// A fresh load finds the root empty.
	Loaded again;
	ASSERT_TRUE(again.load(out, true));
	struct inode *back = zid4_iget(again.sb, ino, ZID4_IGET_NORMAL);
	ASSERT_FALSE(IS_ERR(back)) << PTR_ERR(back);
	path = zid4_find_extent(back, 7, nullptr, 0);
	ASSERT_FALSE(IS_ERR(path));
	EXPECT_EQ(path->p_ext, nullptr);
	EXPECT_EQ(zid4_ext_next_allocated_block(path), ~0u);
	EXPECT_EQ(zid4_ext_find_goal(back, path, 7), zid4_inode_to_goal_block(back));
	zid4_free_ext_path(path);
	iput(back);
}

// The longest written extent is 32768 blocks; above that the length
// counts an unwritten extent; a root holding one of each passes.
TEST_F(Extents, LengthEncoding)
{
	struct Case {
		u16 raw;
		int len;
		bool unwritten;
	} cases[] = {{1, 1, false}, {32767, 32767, false}, {32768, 32768, false}, {32769, 1, true}, {65535, 32767, true}};
	for (const Case &c : cases) {
		struct zid4_extent ex = {};
		ex.ee_len = cpu_to_le16(c.raw);
		EXPECT_EQ(zid4_ext_get_actual_len(&ex), c.len) << c.raw;
		EXPECT_EQ(zid4_ext_is_unwritten(&ex), c.unwritten) << c.raw;
		zid4_ext_mark_initialized(&ex);
		EXPECT_EQ(le16_to_cpu(ex.ee_len), (u16)c.len);
		zid4_ext_mark_unwritten(&ex);
		EXPECT_EQ(zid4_ext_is_unwritten(&ex), c.len < 32768) << c.raw;
	}
	std::vector<u8> image = make("80M", "-b 1024", src + "-small");
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	struct inode *inode = new_inode(m.sb);
	zid4_set_inode_flag(inode, ZID4_INODE_EXTENTS);
	u8 *root = (u8 *)ZID4_I(inode)->i_data;
	put_header(root, 2, 4, 0);
	put_unaligned_le32(0, root + 12);
	put_unaligned_le16(32768, root + 16);
	put_unaligned_le32(100, root + 20);
	put_unaligned_le32(32768, root + 24);
	put_unaligned_le16(32769, root + 28);
	put_unaligned_le32(40000, root + 32);
	EXPECT_EQ(zid4_ext_check_inode(inode), 0);
	struct zid4_ext_path *path = zid4_find_extent(inode, 32768, nullptr, 0);
	ASSERT_FALSE(IS_ERR(path));
	EXPECT_EQ(le32_to_cpu(path->p_ext->ee_block), 32768u);
	EXPECT_TRUE(zid4_ext_is_unwritten(path->p_ext));
	// A root grown past the depth limit fails the next lookup, which
	// releases the path it was given (of two levels) by its own walk.
	put_unaligned_le16(6, root + 6);
	{
		LogCapture log;
		EXPECT_EQ(PTR_ERR(zid4_find_extent(inode, 0, path, 0)), -EUCLEAN);
		EXPECT_NE(log.text().find("inode has invalid extent depth: 6"), std::string::npos) << log.text();
	}
	put_unaligned_le16(0, root + 6);
	// One block more than the disk holds is not a valid extent.
	put_unaligned_le32((u32)zid4_blocks_count(m.sbi->s_es) - 32767, root + 20);
	LogCapture log;
	EXPECT_EQ(zid4_ext_check_inode(inode), -EUCLEAN);
	EXPECT_NE(log.text().find("invalid extent entries"), std::string::npos) << log.text();
	iput(inode);
}

// Journal credits: one extent into a leaf with room, index changes at the
// deepest tree, and the chunk estimate when the leaf is full.
TEST_F(Extents, Credits)
{
	std::vector<u8> image = make("8M", "-b 1024", src + "-small");
	Loaded m;
	ASSERT_TRUE(m.load(image, true));
	struct inode *inode = new_inode(m.sb);
	zid4_set_inode_flag(inode, ZID4_INODE_EXTENTS);
	struct zid4_extent_header *eh = ext_inode_hdr(inode);
	eh->eh_magic = cpu_to_le16(ZID4_EXT_MAGIC);
	eh->eh_max = cpu_to_le16(4);
	struct zid4_ext_path *path = zid4_find_extent(inode, 0, nullptr, 0);
	ASSERT_FALSE(IS_ERR(path));
	EXPECT_EQ(zid4_ext_calc_credits_for_single_extent(inode, 1, path), 8);
	m.sbi->s_mount_opt |= ZID4_MOUNT_QUOTA;
	EXPECT_EQ(zid4_ext_calc_credits_for_single_extent(inode, 1, path), 11);
	path->p_hdr->eh_entries = path->p_hdr->eh_max;
	EXPECT_EQ(zid4_ext_calc_credits_for_single_extent(inode, 1, path), zid4_chunk_trans_blocks(inode, 1));
	EXPECT_EQ(zid4_ext_calc_credits_for_single_extent(inode, 1, nullptr), zid4_chunk_trans_blocks(inode, 1));
	path->p_hdr->eh_entries = 0;
	zid4_free_ext_path(path);
	EXPECT_EQ(zid4_ext_index_trans_blocks(inode, 0), 10);
	EXPECT_EQ(zid4_ext_index_trans_blocks(inode, 1), 10);
	EXPECT_EQ(zid4_ext_index_trans_blocks(inode, 2), 15);
	zid4_set_inode_flag(inode, ZID4_INODE_INLINE_DATA);
	ZID4_I(inode)->i_inline_off = 60;
	EXPECT_EQ(zid4_ext_index_trans_blocks(inode, 2), 1);
	iput(inode);
}

} // namespace zid4_extents_test
