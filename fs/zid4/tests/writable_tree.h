// A writable image the tool made, loaded with its allocator, a root
// dentry and name-space calls at hand; deleted inodes lose their blocks and
// numbers at their last reference, as deletion ends; and the image as
// written checked by the tool.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "mounted.h"

#include <korvu/namei.h>

namespace writable_tree {

using image_fixture::read_file;
using image_fixture::run_tool;
using image_fixture::write_file;
using mounted::Loaded;

class Namespace : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(scratch.make("zid4-wtree", "os.makedirs(s + '/d/sub')\n"
						    "open(s + '/d/file', 'wb').write(b'y' * 3000)\n"
						    "open(s + '/plain', 'wb').write(b'x' * 300)\n"));
	}
	static void TearDownTestSuite() { scratch.remove(); }

	// Eviction of an inode without links, as deletion ends: its blocks go,
	// the slot is marked deleted and the number freed.
	static void evict_deleting(struct inode *inode)
	{
		truncate_inode_pages_final(&inode->i_data);
		if (inode->i_nlink || is_bad_inode(inode)) {
			zid4_clear_inode(inode);
			return;
		}
		inode->i_size = 0;
		if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS)) {
			struct zov2_journal_handle *h =
				__zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 5, 8, 0, 0);
			down_write(&ZID4_I(inode)->i_data_sem);
			EXPECT_EQ(zid4_ext_truncate(h, inode), 0);
			up_write(&ZID4_I(inode)->i_data_sem);
			__zid4_journal_stop(__FILE__, __LINE__, h);
		}
		ZID4_I(inode)->i_dtime = 1700000000;
		zid4_mark_inode_dirty(nullptr, inode);
		zid4_free_inode(nullptr, inode);
	}

	void load(const std::string &opts, const std::string &size = "8M")
	{
		img = scratch.dir + "/img";
		run_tool("make " + img + " " + size + " -O ^has_journal" + opts + " -d " + scratch.src);
		image = read_file(img);
		ASSERT_TRUE(m.load(image, false));
		m.sops.evict_inode = evict_deleting;
		ASSERT_TRUE(mounted::mballoc_caches());
		zid4_mb_release(m.sb);
		ASSERT_EQ(zid4_mb_init(m.sb), 0);
		ASSERT_EQ(zid4_setup_system_zone(m.sb), 0);
		/* The flex groups' statistics, as a mount sums them. */
		if (ZID4_HAS_INCOMPAT(m.sbi->s_es, ZID4_FEATURE_INCOMPAT_FLEX_BG) && m.sbi->s_es->s_log_groups_per_flex) {
			m.sbi->s_log_groups_per_flex = m.sbi->s_es->s_log_groups_per_flex;
			ASSERT_EQ(zid4_alloc_flex_bg_array(m.sb, m.sbi->s_groups_count), 0);
			for (zid4_group_t i = 0; i < m.sbi->s_groups_count; i++) {
				struct zid4_group_desc *gdp = zid4_get_group_desc(m.sb, i, nullptr);
				struct flex_groups *fg = m.sbi->s_flex_groups[i >> m.sbi->s_log_groups_per_flex];
				atomic_add((int)zid4_free_inodes_count(m.sb, gdp), &fg->free_inodes);
				atomic64_add(zid4_free_group_clusters(m.sb, gdp), &fg->free_clusters);
				atomic_add((int)zid4_used_dirs_count(m.sb, gdp), &fg->used_dirs);
			}
		}
		root_inode = zid4_iget(m.sb, ZID4_ROOT_INO, ZID4_IGET_NORMAL);
		ASSERT_FALSE(IS_ERR(root_inode));
		root = d_make_root(root_inode);
		m.sb->s_root = root;
	}

	void TearDown() override
	{
		for (auto it = dentries.rbegin(); it != dentries.rend(); ++it)
			dput(*it);
		dentries.clear();
		if (root) {
			m.sb->s_root = nullptr;
			dput(root);
		}
		if (m.ready)
			zid4_release_system_zone(m.sb);
	}

	// The dentry of `name` in `parent`, looked up on disk; it stays
	// referenced until the test ends.
	struct dentry *child(struct dentry *parent, const std::string &name)
	{
		struct dentry *d = d_alloc_name(parent, name.c_str());
		struct dentry *res = d_inode(parent)->i_op->lookup(d_inode(parent), d, 0);
		EXPECT_FALSE(IS_ERR(res)) << name;
		if (res && !IS_ERR(res)) {
			dput(d);
			d = res;
		}
		dentries.push_back(d);
		return d;
	}
	// A fresh lookup of `name` in `parent`: the inode it names, or 0.
	unsigned long ino_of(struct dentry *parent, const std::string &name)
	{
		struct zid4_dir_entry_2 *de = nullptr;
		struct qstr q = QSTR_INIT(name.data(), (u32)name.size());
		struct buffer_head *bh = zid4_find_entry(d_inode(parent), &q, &de, nullptr);
		EXPECT_FALSE(IS_ERR(bh));
		if (IS_ERR_OR_NULL(bh))
			return 0;
		unsigned long ino = le32_to_cpu(de->inode);
		brelse(bh);
		return ino;
	}
	struct inode *dir(struct dentry *d) { return d_inode(d); }
	zid4_group_t group_of(struct dentry *d)
	{
		return (zid4_group_t)((d_inode(d)->i_ino - 1) / m.sbi->s_inodes_per_group);
	}

	int mkdir(struct dentry *parent, const std::string &name, struct dentry **out = nullptr)
	{
		struct dentry *d = child(parent, name);
		int err = zid4_mkdir(&nop_mnt_idmap, dir(parent), d, 0755);
		if (out)
			*out = d;
		return err;
	}
	int create(struct dentry *parent, const std::string &name, struct dentry **out = nullptr)
	{
		struct dentry *d = child(parent, name);
		int err = zid4_create(&nop_mnt_idmap, dir(parent), d, S_IFREG | 0644, true);
		if (out)
			*out = d;
		return err;
	}

	// The image as written now: the tool's check and its dump.
	std::string written(const std::string &name = "out")
	{
		EXPECT_EQ(zid4_commit_super(m.sb), 0);
		sync_blockdev(m.sb->s_bdev);
		std::string path = scratch.dir + "/" + name;
		write_file(path, m.disk.contents());
		run_tool("check " + path);
		return run_tool("dump " + path);
	}
	u32 sb_free_inodes() { return (u32)percpu_counter_sum(&m.sbi->s_freeinodes_counter); }

	Loaded m;
	std::string img;
	std::vector<u8> image;
	struct inode *root_inode = nullptr;
	struct dentry *root = nullptr;
	std::vector<struct dentry *> dentries;
};

// The dump's line for a path, or "".
inline std::string dump_line(const std::string &dump, const std::string &path)
{
	size_t at = 0;
	while ((at = dump.find(path, at)) != std::string::npos) {
		size_t end = at + path.size();
		if ((end == dump.size() || dump[end] == '\n' || dump[end] == ' ') && at > 0 && dump[at - 1] == ' ') {
			size_t start = dump.rfind('\n', at);
			start = start == std::string::npos ? 0 : start + 1;
			return dump.substr(start, dump.find('\n', at) - start);
		}
		at = end;
	}
	return "";
}

} // namespace writable_tree
