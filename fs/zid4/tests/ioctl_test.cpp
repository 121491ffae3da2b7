// zid4's file attributes and ioctl helpers on the host: the flag masks by
// inode type, the immutable rule, the flags reaching the VFS inode (so
// the VFS enforces them) and the disk; the shutdown modes; and a label
// written into the primary superblock and every backup, checked by the
// tool.
#include <string>
#include <vector>

#include "open_file.h"

#include <korvu/fileattr.h>
#include <korvu/mnt_idmapping.h>

namespace zid4_ioctl_test {

using mount_harness::Mount;

class Attributes : public open_file::WritableImage {
protected:
	void SetUp() override
	{
		WritableImage::SetUp();
		make_tree("printf data >f && mkdir d && ln -s f l");
	}
	static int set(struct inode *inode, u32 flags)
	{
		struct dentry *d = d_find_alias(inode);
		struct fileattr fa = {};
		fileattr_fill_flags(&fa, flags);
		int err = zid4_fileattr_set(&nop_mnt_idmap, d, &fa);
		dput(d);
		return err;
	}
	static u32 get(struct inode *inode)
	{
		struct dentry *d = d_find_alias(inode);
		struct fileattr fa = {};
		EXPECT_EQ(zid4_fileattr_get(d, &fa), 0);
		dput(d);
		return fa.flags;
	}
};

TEST_F(Attributes, FlagsByTypeAndTheImmutableRule)
{
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b 1024"), nullptr);
	struct inode *f = lookup(m.sb, "f"), *d = lookup(m.sb, "d"), *l = lookup(m.sb, "l");
	ASSERT_TRUE(f && d && l);
	const u32 ext = 1u << ZID4_INODE_EXTENTS;
	EXPECT_EQ(get(f), ext);
	const u32 dirsync = 1u << ZID4_INODE_DIRSYNC, topdir = 1u << ZID4_INODE_TOPDIR;
	struct Case {
		const char *name;
		struct inode *inode;
		u32 flags;
		int error;
		unsigned vfs_flags; // what the VFS inode carries after it
	} cases[] = {
		{"a bit no one may see", f, ext | 0x80000000u, -EOPNOTSUPP, 0},
		{"DIRSYNC on a regular file", f, ext | dirsync, -EOPNOTSUPP, 0},
		{"append-only and no-dump on a file", f, ext | FS_APPEND_FL | FS_NODUMP_FL, 0, S_APPEND},
		{"no-atime on a symlink", l, FS_NOATIME_FL, 0, S_NOATIME},
		{"append-only on a symlink", l, FS_APPEND_FL, -EOPNOTSUPP, S_NOATIME},
		{"DIRSYNC and TOPDIR on a directory", d, ext | dirsync | topdir, 0, S_DIRSYNC},
		{"immutable", f, ext | FS_IMMUTABLE_FL, 0, S_IMMUTABLE},
		{"an immutable file keeps its other flags", f, ext | FS_IMMUTABLE_FL | FS_NODUMP_FL, -EPERM,
		 S_IMMUTABLE},
		{"immutable cleared", f, ext, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(set(c.inode, c.flags), c.error);
		EXPECT_EQ(c.inode->i_flags & (S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC), c.vfs_flags);
		if (!c.error) {
			EXPECT_EQ(get(c.inode), c.flags);
		}
	}
	/* The extents flag changes only through a migration. */
	EXPECT_EQ(set(f, 0), -EOPNOTSUPP);
	EXPECT_TRUE(zid4_test_inode_flag(f, ZID4_INODE_EXTENTS));
	EXPECT_EQ(set(f, ext | FS_NODUMP_FL), 0);
	iput(f);
	iput(d);
	iput(l);
	commit_and_check(m);
	/* On the disk as set. */
	std::vector<u8> written = m.disk.data;
	m.unmount();
	Mount again;
	mount_writable(again, log, written, nullptr);
	f = lookup(again.sb, "f");
	d = lookup(again.sb, "d");
	ASSERT_TRUE(f && d);
	EXPECT_EQ(get(f), ext | FS_NODUMP_FL);
	EXPECT_EQ(get(d) & (dirsync | topdir), dirsync | topdir);
	iput(f);
	iput(d);
}

// Shutdown: a mode above 2 is refused; mode 2 twice succeeds both times
// and reports once; writes fail afterwards.
TEST_F(Attributes, ShutdownModes)
{
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b 1024"), nullptr);
	EXPECT_EQ(zid4_force_shutdown(m.sb, 3), -EINVAL);
	EXPECT_EQ(zid4_force_shutdown(m.sb, 2), 0);
	EXPECT_EQ(zid4_force_shutdown(m.sb, 2), 0);
	const std::string said = log.text();
	const std::string msg = "shut down requested (2)";
	ASSERT_NE(said.find(msg), std::string::npos) << said;
	EXPECT_EQ(said.find(msg, said.find(msg) + 1), std::string::npos) << said;
	struct inode *f = lookup(m.sb, "f");
	ASSERT_NE(f, nullptr);
	f->i_flags |= S_NOSEC;
	open_file::Open o(f);
	EXPECT_EQ(o.pwrite(0, "x"), -EIO);
	iput(f);
}

// A label goes to the primary superblock and every backup with their
// checksums; the tool finds the image clean and reads the label back.
TEST_F(Attributes, LabelReachesEveryBackup)
{
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b 1024", "24M"), nullptr);
	ASSERT_GT(m.sbi()->s_groups_count, 2u);
	char label[16] = "backups-too";
	ASSERT_EQ(zid4_update_superblocks_fn(m.sb, zid4_sb_setlabel, label), 0) << log.text();
	EXPECT_STREQ(m.sbi()->s_es->s_volume_name, "backups-too");
	commit_and_check(m);
	/* Every copy carries it: the image has them at group starts. */
	const unsigned bpg = m.sbi()->s_blocks_per_group;
	int copies = 0;
	for (zid4_group_t g = 0; g < m.sbi()->s_groups_count; g++) {
		if (!zid4_bg_has_super(m.sb, g))
			continue;
		size_t at = g ? ((size_t)g * bpg + 1) * 1024 : 1024;
		auto *es = (const struct zid4_super_block *)(m.disk.data.data() + at);
		EXPECT_EQ(std::string(es->s_volume_name, strnlen(es->s_volume_name, 16)), "backups-too") << g;
		EXPECT_EQ(es->s_checksum, cpu_to_le32(zid4_superblock_csum(m.sb, const_cast<zid4_super_block *>(es))))
			<< g;
		copies++;
	}
	EXPECT_GE(copies, 2);
}

} // namespace zid4_ioctl_test
