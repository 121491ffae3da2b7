// An extent tree of its own on a writable image the tool made: extents
// inserted directly, the whole tree walked and checked (seals, checksums,
// index keys, order), and block bitmap bits looked up.
#pragma once

#include <string>
#include <vector>

#include "mounted.h"

namespace extent_tree {

using image_fixture::read_file;
using image_fixture::run_tool;
using mounted::Loaded;

struct Ext {
	zid4_lblk_t lblk;
	unsigned len;
	zid4_fsblk_t pblk;
	// Defaults to false so that a written run can be listed with three values, as in {0, 10,
	// 1000}.
	bool unwritten = false;
	bool operator==(const Ext &o) const
	{
		return lblk == o.lblk && len == o.len && pblk == o.pblk && unwritten == o.unwritten;
	}
};

inline std::ostream &operator<<(std::ostream &os, const Ext &e)
{
	return os << "{" << e.lblk << "+" << e.len << "@" << e.pblk << (e.unwritten ? " u" : "") << "}";
}

// SetUp leaves the inode with an empty tree and its i_data_sem held for writing, so a test body
// can insert and walk without locking; TearDown releases it.
class Tree : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	Loaded m;
	struct inode *inode = nullptr;
	// Parents come before their children. The root sits in the inode and is not listed; an insert
	// after the walk leaves this list out of date.
	std::vector<zid4_fsblk_t> tree_blocks; // as the last walk found them

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::mballoc_caches());
		ASSERT_TRUE(scratch.make("zid4-insert", "os.makedirs(s)\nopen(s + '/f', 'wb').write(b'x' * 5000)\n"));
	}
	static void TearDownTestSuite()
	{
		scratch.remove();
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
		// 5000 is the size of the file that SetUpTestSuite wrote, which is how its inode is found.
		unsigned long ino = m.file_of_size(image, 5000);
		ASSERT_NE(ino, 0u);
		inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(inode));
		// An empty tree of its own (the file's blocks are left alone).
		down_write(&ZID4_I(inode)->i_data_sem);
		zid4_ext_tree_init(nullptr, inode);
		// Statuses cached for the file's former blocks would otherwise outlast the tree they
		// described.
		zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
	}

	void TearDown() override
	{
		// The semaphore is held only if SetUp got past zid4_iget, which this test stands for. It
		// is released before iput because that may drop the last reference.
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
			// Containment, not equality, since the run may have merged: {10, 5, 1010} after {0,
			// 10, 1000} ends up in 0+15, which starts at or below 10 and ends at 15.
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
		// With 1024-byte blocks this is (1024 - 12) / 12 = 84 entries, leaving 4 bytes over for
		// the checksum tail.
		ASSERT_EQ(le16_to_cpu(eh->eh_max), is_root ? 4u : (m.sb->s_blocksize - 12) / 12);
		if (!is_root) {
			ASSERT_GT(le16_to_cpu(eh->eh_entries), 0);
		}
		if (depth == 0) {
			for (int i = 0; i < le16_to_cpu(eh->eh_entries); i++) {
				struct zid4_extent *ex = EXT_FIRST_EXTENT(eh) + i;
				// The root has no parent index, so the key passed for it means nothing and is not
				// compared.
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
			// The sum runs from the block's start up to the tail and is seeded from this inode, so
			// the stored checksum itself is left out.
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
		// Each level down must record a depth one less than its parent, starting from what the
		// root claims.
		walk(root(), le16_to_cpu(root()->eh_depth), 0, true, out);
		// Compares last blocks, not ends: 0+10 followed by 10+5 passes as 9 < 10, while a shared
		// block fails.
		for (size_t i = 1; i < out.size(); i++)
			EXPECT_LT(out[i - 1].lblk + out[i - 1].len - 1, out[i].lblk) << "extents out of order at " << i;
		return out;
	}

	bool block_used(zid4_fsblk_t b) { return m.block_in_use(b); }
};

} // namespace extent_tree
