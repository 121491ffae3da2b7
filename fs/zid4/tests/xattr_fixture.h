// A writable image the tool made, loaded without a journal as a mount
// would with its attribute caches, and the files of its root found by
// their sizes; what the image looks like on disk afterwards, checked by
// the tool.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/dcache.h>
#include <korvu/posix_acl.h>

#include "../xattr.h"

namespace xattr_fixture {

using image_fixture::read_file;
using image_fixture::run_tool;
using image_fixture::write_file;

class XattrImage : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(mounted::mballoc_caches());
		// The kernel makes the cache entries' slab at boot.
		static const bool entries = mbcache_init() == 0;
		ASSERT_TRUE(entries);
	}

	// `files` regular files of sizes 1, 2, ... in the root; `opts` are the
	// tool's options.
	void load(const std::string &opts, unsigned files = 3)
	{
		std::string script = "os.makedirs(s)\nos.makedirs(s + '/dir')\n";
		script += "for i in range(" + std::to_string(files) + "):\n"
			  "    open(s + '/f%d' % i, 'wb').write(b'x' * (i + 1))\n";
		ASSERT_TRUE(scratch.make("zid4-xattr", script));
		img = scratch.dir + "/img";
		run_tool("make " + img + " 16M -O ^has_journal " + opts + " -d " + scratch.src);
		image = read_file(img);
		ASSERT_TRUE(m.load(image, false));
		// The allocator as a mount sets it up, so that blocks can be had.
		zid4_mb_release(m.sb);
		ASSERT_EQ(zid4_mb_init(m.sb), 0);
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		allocating = true;
		m.sbi->s_mount_opt |= ZID4_MOUNT_XATTR_USER | ZID4_MOUNT_POSIX_ACL;
		m.sb->s_flags |= SB_POSIXACL;
		m.sb->s_xattr = zid4_xattr_handlers;
		m.sbi->s_ea_block_cache = zid4_xattr_create_cache();
		ASSERT_NE(m.sbi->s_ea_block_cache, nullptr);
		if (ZID4_HAS_INCOMPAT(m.sbi->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE))
			m.sbi->s_ea_inode_cache = zid4_xattr_create_cache();
	}

	void TearDown() override
	{
		for (auto &d : dentries) {
			iput(d->d_inode);
			delete d;
		}
		dentries.clear();
		if (m.sbi) {
			evict_inodes(m.sb);
			zid4_xattr_destroy_caches(m.sbi);
		}
		if (allocating)
			zid4_release_system_zone(m.sb);
		scratch.remove();
	}

	// File i of the root (size i + 1), with a reference the fixture drops.
	struct inode *file(unsigned i)
	{
		unsigned long ino = m.file_of_size(image, i + 1);
		EXPECT_NE(ino, 0u);
		struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
		EXPECT_FALSE(IS_ERR(inode));
		dentry_of(inode);
		return inode;
	}

	struct inode *directory()
	{
		for (unsigned long ino : m.inodes_in_use(image)) {
			const u8 *s = image.data() + m.slot(ino);
			if ((s[1] & 0xF0) == 0x40 && ino >= ZID4_FIRST_INO(m.sb)) {
				struct inode *inode = zid4_iget(m.sb, ino, ZID4_IGET_NORMAL);
				EXPECT_FALSE(IS_ERR(inode));
				dentry_of(inode);
				return inode;
			}
		}
		ADD_FAILURE() << "no directory";
		return nullptr;
	}

	// A dentry as far as the listing and ACL calls look at one.
	struct dentry *dentry_of(struct inode *inode)
	{
		for (auto &d : dentries)
			if (d->d_inode == inode)
				return d;
		struct dentry *d = new struct dentry();
		d->d_inode = inode;
		d->d_sb = m.sb;
		dentries.push_back(d);
		return d;
	}

	// Under the inode's lock, as the VFS calls them.
	int set(struct inode *inode, const std::string &name, const std::string &value, int flags = 0,
		int index = ZID4_XATTR_INDEX_USER)
	{
		inode_lock(inode);
		int err = zid4_xattr_set(inode, index, name.c_str(), value.data(), value.size(), flags);
		inode_unlock(inode);
		return err;
	}

	int remove(struct inode *inode, const std::string &name, int index = ZID4_XATTR_INDEX_USER)
	{
		inode_lock(inode);
		int err = zid4_xattr_set(inode, index, name.c_str(), nullptr, 0, 0);
		inode_unlock(inode);
		return err;
	}

	// The value, or the error as a string "E<n>".
	std::string get(struct inode *inode, const std::string &name, int index = ZID4_XATTR_INDEX_USER)
	{
		int len = zid4_xattr_get(inode, index, name.c_str(), nullptr, 0);
		if (len < 0)
			return "E" + std::to_string(-len);
		std::string v(len, '\0');
		int got = zid4_xattr_get(inode, index, name.c_str(), v.data(), v.size());
		if (got < 0)
			return "E" + std::to_string(-got);
		v.resize(got);
		return v;
	}

	std::vector<std::string> list(struct inode *inode)
	{
		struct dentry *d = dentry_of(inode);
		ssize_t n = zid4_listxattr(d, nullptr, 0);
		EXPECT_GE(n, 0);
		std::string buf(n > 0 ? n : 0, '\0');
		EXPECT_EQ(zid4_listxattr(d, buf.data(), buf.size()), n);
		std::vector<std::string> names;
		for (size_t at = 0; at < buf.size(); at += names.back().size() + 1)
			names.push_back(buf.c_str() + at);
		return names;
	}

	// The attribute block's header fields, read through the buffer cache.
	struct Block {
		u32 refcount = 0, hash = 0;
		bool csum_ok = false;
	};
	Block block(zid4_fsblk_t nr)
	{
		Block b;
		struct buffer_head *bh = zid4_sb_bread(m.sb, nr, 0);
		EXPECT_FALSE(IS_ERR(bh));
		if (IS_ERR(bh))
			return b;
		b.refcount = le32_to_cpu(BHDR(bh)->h_refcount);
		b.hash = le32_to_cpu(BHDR(bh)->h_hash);
		struct inode probe = {};
		probe.i_sb = m.sb;
		b.csum_ok = zid4_metadata_csum_on(m.sb) ? zid4_xattr_block_csum(&probe, nr, BHDR(bh)) == BHDR(bh)->h_checksum
						       : !BHDR(bh)->h_checksum;
		brelse(bh);
		return b;
	}

	bool block_in_use(zid4_fsblk_t nr) { return m.block_in_use(nr); }

	// Everything on disk, as an unmount leaves it (each set wrote its
	// inode's slot), then checked by the tool.
	void check_image()
	{
		EXPECT_EQ(zid4_commit_super(m.sb), 0);
		sync_blockdev(m.sb->s_bdev);
		write_file(img, m.disk.contents());
		run_tool("check " + img);
	}

	static inline mounted::Scratch scratch;
	mounted::Loaded m;
	std::string img;
	std::vector<u8> image;
	std::vector<struct dentry *> dentries;
	bool allocating = false;
};

} // namespace xattr_fixture
