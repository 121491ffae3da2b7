// A read-write zid4 mount with its journal on NVMe (nvme0n11, made by
// disk-boot.sh): the journal's thread runs under its device's name; a
// frozen mount holds a writer back until it is thawed, with the journal
// empty and the superblock clean meanwhile; remounts switch it read-only
// and back; a file's data journalling goes on and off with its page-cache
// operations; an emergency remount leaves it read-only. The host checks
// the image afterwards.
#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/init_syscalls.h>
#include <korvu/ktest.h>
#include <korvu/kthread.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>

#include "../zid4.h"
#include "disk_nodes.h"
#include "../../tests/freeze_writer.h"

namespace zid4_rw_ktest {
namespace {

constexpr const char *NODE = "/zid4kt-rw";

int remount(struct super_block *sb, unsigned int flags)
{
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, flags, SB_RDONLY);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	down_write(&sb->s_umount);
	int err = reconfigure_super(fc);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	return err;
}

} // namespace

KTEST_DESTRUCTIVE(zid4disk, read_write_mount_freezes_remounts_and_switches_journalling)
{
	KTEST_ASSERT(t, zid4_disk_nodes::device_node(t, "/dev/nvme0n11", NODE));
	/* Without delayed allocation a file's journalling flag counts. */
	char opts[] = "nodelalloc";
	struct vfsmount *mnt = vfs_kern_mount(&zid4_fs_type, 0, NODE, opts);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	mnt->mnt_flags |= MNT_INTERNAL;
	struct super_block *sb = mnt->mnt_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_ASSERT(t, sbi->s_journal != nullptr && sbi->s_journal->j_task != nullptr);
	KTEST_EXPECT_STREQ(t, sbi->s_journal->j_task->comm, "zov2/nvme0n11-8");
	/* In use while writable: the recovery flag is on disk. */
	KTEST_EXPECT(t, ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_RECOVER));

	/* Frozen: writers wait, the journal is empty and the disk clean. */
	KTEST_ASSERT_EQ(t, freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT(t, !ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_RECOVER));
	freeze_writer::writer w;
	KTEST_EXPECT(t, w.start_and_find_blocked(sb));
	KTEST_ASSERT_EQ(t, thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KTEST_EXPECT(t, w.finish());
	KTEST_EXPECT(t, ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_RECOVER));

	/* Read-only and back. */
	KTEST_EXPECT_EQ(t, remount(sb, SB_RDONLY), 0);
	KTEST_EXPECT(t, sb->s_flags & SB_RDONLY);
	KTEST_EXPECT(t, !ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_RECOVER));
	KTEST_EXPECT_EQ(t, remount(sb, 0), 0);
	KTEST_EXPECT(t, !(sb->s_flags & SB_RDONLY));
	KTEST_EXPECT(t, ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_RECOVER));

	/* Data journalling of one file, on and off. */
	struct dentry *d = lookup_one_unlocked(&nop_mnt_idmap, "f", sb->s_root, 1);
	KTEST_ASSERT(t, !IS_ERR(d) && d_inode(d));
	struct inode *inode = d_inode(d);
	const struct address_space_operations *normal = inode->i_mapping->a_ops;
	KTEST_EXPECT_EQ(t, zid4_change_inode_journal_flag(inode, 1), 0);
	KTEST_EXPECT(t, zid4_test_inode_flag(inode, ZID4_INODE_JOURNAL_DATA));
	KTEST_EXPECT_EQ(t, inode->i_mapping->a_ops, &zid4_journalled_aops);
	KTEST_EXPECT_EQ(t, zid4_change_inode_journal_flag(inode, 0), 0);
	KTEST_EXPECT(t, !zid4_test_inode_flag(inode, ZID4_INODE_JOURNAL_DATA));
	KTEST_EXPECT_EQ(t, inode->i_mapping->a_ops, normal);

	/* Layouts, under the invalidate lock (the host tests the refusal
	 * without it: this boot rejects every warning). */
	down_write(&inode->i_mapping->invalidate_lock);
	KTEST_EXPECT_EQ(t, zid4_break_layouts(inode), 0);
	up_write(&inode->i_mapping->invalidate_lock);
	dput(d);

	/* The emergency remount leaves it read-only, its disk clean. */
	emergency_remount();
	flush_workqueue(system_percpu_wq);
	KTEST_EXPECT(t, sb->s_flags & SB_RDONLY);
	KTEST_EXPECT(t, !ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_RECOVER));
	pr_info("zid4disk: read-write mount frozen, remounted and journalled\n");

	kern_unmount(mnt);
	init_unlink(NODE);
}

} // namespace zid4_rw_ktest
