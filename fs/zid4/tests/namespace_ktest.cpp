// Name-space calls on a writable mount with a journal, through the VFS
// (nvme0n9, made by disk-boot.sh): directories, files, hard and symbolic
// links, a truncation through setattr, a punched hole, their errors, an
// unnamed temporary file, and a file unlinked while open: both wait on
// the orphan list until their last close frees them.
// The host then checks the image and its dump.
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/ktest.h>
#include <korvu/percpu_counter.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../zid4.h"
#include "disk_nodes.h"

namespace zid4_namespace_ktest {
namespace {

using zid4_disk_nodes::device_node;

/* `n` bytes of a pattern written to a new file, which stays open. */
struct file *written_file(struct ktest *t, const char *path, size_t n)
{
	struct file *f = filp_open(path, O_CREAT | O_EXCL | O_RDWR, 0644);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return nullptr;
	char *buf = (char *)kmalloc(n, GFP_KERNEL);
	for (size_t i = 0; i < n; i++)
		buf[i] = (char)('a' + i % 23);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, n, &pos), (ssize_t)n);
	kfree(buf);
	/* The blocks are allocated now, not at some later write-back. */
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(f->f_mapping), 0);
	return f;
}

/* A kernel task's last put of a mount releases it from a work item
 * unless the mount is internal: marked so, the mount is gone, and its
 * image final, when the unmount returns. */
void unmount_now(struct ktest *t, const char *dir)
{
	struct path mp;
	KTEST_ASSERT(t, kern_path(dir, 0, &mp) == 0);
	mp.mnt->mnt_flags |= MNT_INTERNAL;
	path_put(&mp);
	KTEST_EXPECT_EQ(t, init_umount(dir, 0), 0);
}

} // namespace

KTEST_DESTRUCTIVE(zid4disk, namespace_calls_and_open_unlinked_file)
{
	const char *node = "/zid4kt-nvme0n9";
	KTEST_ASSERT(t, device_node(t, "/dev/nvme0n9", node));
	KTEST_ASSERT(t, init_mkdir("/zns", 0755) == 0);
	KTEST_ASSERT(t, init_mount(node, "/zns", "zid4", 0, nullptr) == 0);

	KTEST_EXPECT_EQ(t, init_mkdir("/zns/d", 0755), 0);
	KTEST_EXPECT_EQ(t, init_mkdir("/zns/d", 0755), -EEXIST);
	KTEST_EXPECT_EQ(t, init_mkdir("/zns/d/e", 0700), 0);
	struct file *big = written_file(t, "/zns/d/big", 64 * 1024);
	KTEST_ASSERT(t, big != nullptr);
	struct inode *bi = file_inode(big);
	blkcnt_t blocks = bi->i_blocks;
	KTEST_EXPECT_GE(t, blocks, (blkcnt_t)128);
	KTEST_EXPECT_EQ(t, vfs_truncate(&big->f_path, 5000), 0);
	KTEST_EXPECT_EQ(t, bi->i_size, (loff_t)5000);
	KTEST_EXPECT_LT(t, bi->i_blocks, blocks);
	KTEST_EXPECT_EQ(t, init_link("/zns/d/big", "/zns/big2"), 0);
	KTEST_EXPECT_EQ(t, bi->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, init_symlink("short-target", "/zns/s1"), 0);
	char longt[101];
	memset(longt, 'L', 100);
	longt[100] = 0;
	KTEST_EXPECT_EQ(t, init_symlink(longt, "/zns/s2"), 0);
	KTEST_EXPECT_EQ(t, init_rmdir("/zns/d"), -ENOTEMPTY);
	KTEST_EXPECT_EQ(t, init_rmdir("/zns/d/e"), 0);
	KTEST_EXPECT_EQ(t, init_unlink("/zns/nothing"), -ENOENT);
	KTEST_EXPECT_EQ(t, init_unlink("/zns/big2"), 0);
	KTEST_EXPECT_EQ(t, bi->i_nlink, 1u);

	// A hole punched across blocks: whole blocks go, the edges are
	// zeroed, the rest reads back; growing zeroes nothing that was data.
	struct file *p = written_file(t, "/zns/punched", 40 * 1024);
	KTEST_ASSERT(t, p != nullptr);
	struct inode *pi = file_inode(p);
	blkcnt_t before = pi->i_blocks;
	inode_lock(pi);
	down_write(&pi->i_mapping->invalidate_lock);
	KTEST_EXPECT_EQ(t, zid4_punch_hole(p, 5000, 20000), 0);
	up_write(&pi->i_mapping->invalidate_lock);
	inode_unlock(pi);
	/* Blocks 5 to 23 of 1 KiB lie wholly inside [5000, 25000). */
	KTEST_EXPECT_EQ(t, pi->i_blocks, before - 19 * 2);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(p->f_mapping), 0);
	KTEST_EXPECT_EQ(t, vfs_truncate(&p->f_path, 50 * 1024), 0);
	{
		char *buf = (char *)kzalloc(50 * 1024, GFP_KERNEL);
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, kernel_read(p, buf, 50 * 1024, &pos), (ssize_t)(50 * 1024));
		int wrong = 0;
		for (int i = 0; i < 50 * 1024; i++) {
			char want = (i >= 5000 && i < 25000) || i >= 40 * 1024 ? 0 : (char)('a' + i % 23);
			wrong += buf[i] != want;
		}
		KTEST_EXPECT_EQ(t, wrong, 0);
		kfree(buf);
	}
	__fput_sync(p);

	// Unlinked while open: on the orphan list until its last close.
	struct file *gone = written_file(t, "/zns/gone", 20 * 1024);
	KTEST_ASSERT(t, gone != nullptr);
	struct inode *gi = file_inode(gone);
	struct super_block *sb = gi->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	const unsigned long ino = gi->i_ino;
	KTEST_EXPECT(t, sbi->s_journal != nullptr);
	KTEST_EXPECT_EQ(t, init_unlink("/zns/gone"), 0);
	KTEST_EXPECT_EQ(t, gi->i_nlink, 0u);
	KTEST_EXPECT(t, !list_empty(&ZID4_I(gi)->i_orphan));
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), (u32)ino);
	s64 free_clusters = percpu_counter_sum(&sbi->s_freeclusters_counter);
	s64 free_inodes = percpu_counter_sum(&sbi->s_freeinodes_counter);
	__fput_sync(gone);
	KTEST_EXPECT(t, list_empty(&sbi->s_orphan));
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), 0u);
	KTEST_EXPECT_GE(t, percpu_counter_sum(&sbi->s_freeclusters_counter), free_clusters + 20);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeinodes_counter), free_inodes + 1);

	// An unnamed file is an orphan from the start and goes at its close.
	struct file *tmp = filp_open("/zns/d", O_TMPFILE | O_RDWR, 0600);
	KTEST_EXPECT(t, !IS_ERR(tmp));
	if (!IS_ERR(tmp)) {
		struct inode *ti = file_inode(tmp);
		KTEST_EXPECT_EQ(t, ti->i_nlink, 0u);
		KTEST_EXPECT(t, !list_empty(&ZID4_I(ti)->i_orphan));
		KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), (u32)ti->i_ino);
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, kernel_write(tmp, "unnamed", 7, &pos), (ssize_t)7);
		free_inodes = percpu_counter_sum(&sbi->s_freeinodes_counter);
		__fput_sync(tmp);
		KTEST_EXPECT(t, list_empty(&sbi->s_orphan));
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeinodes_counter), free_inodes + 1);
	}

	__fput_sync(big);
	unmount_now(t, "/zns");
	init_rmdir("/zns");
	init_unlink(node);
	pr_info("zid4disk: name-space calls done, inode %lu freed at its last close\n", ino);
}

// A file mapped by indirect blocks, through the journal (nvme0n10, made
// without extents): written into its double-indirect range, truncated to
// its single-indirect range, then unlinked; each step gives blocks back.
KTEST_DESTRUCTIVE(zid4disk, indirect_file_written_truncated_and_removed)
{
	const char *node = "/zid4kt-nvme0n10";
	KTEST_ASSERT(t, device_node(t, "/dev/nvme0n10", node));
	KTEST_ASSERT(t, init_mkdir("/zind", 0755) == 0);
	KTEST_ASSERT(t, init_mount(node, "/zind", "zid4", 0, nullptr) == 0);
	/* 12 + 256 blocks of 1 KiB reach the double-indirect tree. */
	struct file *f = written_file(t, "/zind/big", 400 * 1024);
	KTEST_ASSERT(t, f != nullptr);
	struct inode *inode = file_inode(f);
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	KTEST_EXPECT(t, !zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS));
	KTEST_EXPECT(t, sbi->s_journal != nullptr);
	KTEST_EXPECT(t, ZID4_I(inode)->i_data[ZID4_IND_BLOCK + 1] != 0);
	/* Data, the single block, the double block and its leaves. */
	KTEST_EXPECT_EQ(t, inode->i_blocks, (blkcnt_t)(400 + 1 + 1 + 1) * 2);
	s64 free0 = percpu_counter_sum(&sbi->s_freeclusters_counter);
	KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, 100 * 1024), 0);
	KTEST_EXPECT_EQ(t, ZID4_I(inode)->i_data[ZID4_IND_BLOCK + 1], 0u);
	KTEST_EXPECT_EQ(t, inode->i_blocks, (blkcnt_t)(100 + 1) * 2);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeclusters_counter), free0 + 300 + 2);
	KTEST_EXPECT_EQ(t, init_unlink("/zind/big"), 0);
	__fput_sync(f);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeclusters_counter), free0 + 400 + 3);
	unmount_now(t, "/zind");
	init_rmdir("/zind");
	init_unlink(node);
	pr_info("zid4disk: indirect file written, truncated and removed\n");
}

} // namespace zid4_namespace_ktest
