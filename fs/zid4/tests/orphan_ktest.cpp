// Orphans through a real journal and a multiple-mount take-over with a
// real update thread, on NVMe namespaces the host made (disk-boot.sh):
// - nvme0n2 (journal, orphan file): an orphan added in a handle lands in
//   the orphan file, the journal's trigger sums the block as it logs it;
//   removing it without a handle leaves the entry on disk; with the file
//   full the next orphan goes to the chain;
// - nvme0n3 (journal, no orphan file): an orphan goes on the chain from
//   the superblock, and stays there the same way; one whose link already
//   names an inode only joins the memory list; a second mount skips the
//   clean-up with its message;
// - nvme0n4 (an MMP block, the feature bit cleared so it mounts): the
//   take-over of a clean block starts kmmpd, which writes the block until
//   stopped and leaves it clean.
// The host checks all three images afterwards.
#include <korvu/blkdev.h>
#include <korvu/delay.h>
#include <korvu/init_syscalls.h>
#include <korvu/kdev_t.h>
#include <korvu/buffer_head.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/utsname.h>
#include <korvu/zov2.h>

#include "../zid4.h"
#include "disk_nodes.h"

namespace zid4_orphan_ktest {
namespace {

using zid4_disk_nodes::device_node;
using zid4_disk_nodes::mount_node;
using zid4_disk_nodes::node_of;

/* The file system on `dev`, and its file `name`, as a writer would have
 * them: writable for the duration of the case. */
struct writable {
	const char *node = nullptr;
	struct vfsmount *mnt = nullptr;
	struct super_block *sb = nullptr;
	struct inode *inode = nullptr;

	bool open(struct ktest *t, const char *dev, const char *name)
	{
		if (!device_node(t, dev, node_of(dev)))
			return false;
		node = node_of(dev);
		mnt = mount_node(node);
		if (IS_ERR(mnt)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(mnt), 0);
			mnt = nullptr;
			return false;
		}
		sb = mnt->mnt_sb;
		if (name) {
			struct dentry *d = lookup_one_unlocked(&nop_mnt_idmap, name, sb->s_root, (int)strlen(name));
			if (IS_ERR(d) || !d_inode(d)) {
				KTEST_EXPECT(t, !IS_ERR(d) && d_inode(d));
				if (!IS_ERR(d))
					dput(d);
				return false;
			}
			inode = igrab(d_inode(d));
			dput(d);
		}
		sb->s_flags &= ~SB_RDONLY;
		return true;
	}

	/* Everything logged reaches its place, then the mount goes. */
	void close()
	{
		if (sb && ZID4_SB(sb)->s_journal)
			zov2_journal_flush(ZID4_SB(sb)->s_journal, 0);
		if (inode)
			iput(inode);
		if (sb)
			sb->s_flags |= SB_RDONLY;
		if (mnt)
			kern_unmount(mnt);
		if (node)
			init_unlink(node);
	}
};

/* A fresh read of a block from the device, past the cached copy. */
struct buffer_head *reread(struct super_block *sb, sector_t block)
{
	struct buffer_head *bh = bdev_getblk(sb->s_bdev, block, (unsigned int)sb->s_blocksize, GFP_NOFS);
	if (!bh)
		return nullptr;
	lock_buffer(bh);
	clear_buffer_uptodate(bh);
	if (zid4_read_bh(bh, REQ_META, nullptr, false)) {
		brelse(bh);
		return nullptr;
	}
	return bh;
}

handle_t *start(struct super_block *sb, struct inode *inode)
{
	return __zid4_journal_start_sb(inode, sb, __LINE__, 0, 4, 0, 0);
}

} // namespace

KTEST_DESTRUCTIVE(zid4disk, orphan_file_entry_logged_with_its_checksum)
{
	struct writable w;
	if (!w.open(t, "/dev/nvme0n2", "f")) {
		w.close();
		return;
	}
	struct zid4_sb_info *sbi = ZID4_SB(w.sb);
	KTEST_ASSERT(t, sbi->s_journal != nullptr);
	KTEST_ASSERT(t, sbi->s_orphan_info.of_blocks > 0);
	KTEST_EXPECT_EQ(t, zid4_orphan_file_empty(w.sb), 1);

	handle_t *h = start(w.sb, w.inode);
	KTEST_ASSERT(t, !IS_ERR(h));
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_add(h, w.inode), 0);
	KTEST_EXPECT(t, zid4_test_inode_state(w.inode, ZID4_STATE_ORPHAN_FILE));
	/* Already an orphan: nothing more. */
	KTEST_EXPECT_EQ(t, zid4_orphan_add(h, w.inode), 0);
	inode_unlock(w.inode);
	KTEST_EXPECT_EQ(t, __zid4_journal_stop(__func__, __LINE__, h), 0);
	KTEST_EXPECT_EQ(t, zid4_orphan_file_empty(w.sb), 0);
	KTEST_EXPECT(t, list_empty(&sbi->s_orphan));
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), 0u);

	unsigned int per_block = (unsigned int)((w.sb->s_blocksize - 8) / 4);
	unsigned int idx = ZID4_I(w.inode)->i_orphan_idx;
	struct buffer_head *ob = sbi->s_orphan_info.of_binfo[idx / per_block].ob_bh;
	KTEST_EXPECT_EQ(t, le32_to_cpu(((__le32 *)ob->b_data)[idx % per_block]), (u32)w.inode->i_ino);
	sector_t where = ob->b_blocknr;

	/* Gone from memory only: the entry stays for the next mount. */
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_del(nullptr, w.inode), 0);
	inode_unlock(w.inode);
	KTEST_EXPECT(t, !zid4_test_inode_state(w.inode, ZID4_STATE_ORPHAN_FILE));
	zov2_journal_flush(sbi->s_journal, 0);

	struct buffer_head *disk = reread(w.sb, where);
	KTEST_ASSERT(t, disk != nullptr);
	KTEST_EXPECT_EQ(t, le32_to_cpu(((__le32 *)disk->b_data)[idx % per_block]), (u32)w.inode->i_ino);
	/* The trigger's sum, over the image the journal logged. */
	__le64 nr = cpu_to_le64((u64)where);
	u32 csum = zid4_chksum(sbi, sbi->s_orphan_info.of_csum_seed, &nr, sizeof(nr));
	csum = zid4_chksum(sbi, csum, disk->b_data, per_block * 4);
	KTEST_EXPECT_EQ(t, le32_to_cpu(*(__le32 *)(disk->b_data + w.sb->s_blocksize - 4)), csum);
	brelse(disk);

	/* A full orphan file sends the next orphan to the chain. */
	int saved[2];
	int blocks = min(sbi->s_orphan_info.of_blocks, 2);
	for (int i = 0; i < blocks; i++) {
		saved[i] = atomic_read(&sbi->s_orphan_info.of_binfo[i].ob_free_entries);
		atomic_set(&sbi->s_orphan_info.of_binfo[i].ob_free_entries, 0);
	}
	h = start(w.sb, w.inode);
	KTEST_ASSERT(t, !IS_ERR(h));
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_add(h, w.inode), 0);
	KTEST_EXPECT(t, !zid4_test_inode_state(w.inode, ZID4_STATE_ORPHAN_FILE));
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), (u32)w.inode->i_ino);
	KTEST_EXPECT_EQ(t, zid4_orphan_del(h, w.inode), 0);
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), 0u);
	inode_unlock(w.inode);
	KTEST_EXPECT_EQ(t, __zid4_journal_stop(__func__, __LINE__, h), 0);
	for (int i = 0; i < blocks; i++)
		atomic_set(&sbi->s_orphan_info.of_binfo[i].ob_free_entries, saved[i]);
	KTEST_EXPECT(t, list_empty(&sbi->s_orphan));

	pr_info("zid4disk: orphan inode %lu recorded in the orphan file\n", w.inode->i_ino);
	w.close();
}

KTEST_DESTRUCTIVE(zid4disk, orphan_list_through_the_journal)
{
	struct writable w;
	if (!w.open(t, "/dev/nvme0n3", "f")) {
		w.close();
		return;
	}
	struct zid4_sb_info *sbi = ZID4_SB(w.sb);
	KTEST_ASSERT(t, sbi->s_journal != nullptr);
	KTEST_EXPECT_EQ(t, sbi->s_orphan_info.of_blocks, 0);

	handle_t *h = start(w.sb, w.inode);
	KTEST_ASSERT(t, !IS_ERR(h));
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_add(h, w.inode), 0);
	inode_unlock(w.inode);
	KTEST_EXPECT_EQ(t, __zid4_journal_stop(__func__, __LINE__, h), 0);
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), (u32)w.inode->i_ino);
	KTEST_EXPECT_EQ(t, NEXT_ORPHAN(w.inode), 0u);
	KTEST_EXPECT(t, !list_empty(&ZID4_I(w.inode)->i_orphan));

	/* Removed and added again in one handle: the chain ends as it began. */
	h = start(w.sb, w.inode);
	KTEST_ASSERT(t, !IS_ERR(h));
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_del(h, w.inode), 0);
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), 0u);
	KTEST_EXPECT_EQ(t, zid4_orphan_add(h, w.inode), 0);
	inode_unlock(w.inode);
	KTEST_EXPECT_EQ(t, __zid4_journal_stop(__func__, __LINE__, h), 0);

	/* Gone from memory only: the chain stays on disk. */
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_del(nullptr, w.inode), 0);
	inode_unlock(w.inode);
	KTEST_EXPECT(t, list_empty(&sbi->s_orphan));

	/* An inode whose link already names a valid inode is taken to be on
	 * the disk chain: only the memory list gets it. */
	NEXT_ORPHAN(w.inode) = ZID4_ROOT_INO;
	h = start(w.sb, w.inode);
	KTEST_ASSERT(t, !IS_ERR(h));
	inode_lock(w.inode);
	KTEST_EXPECT_EQ(t, zid4_orphan_add(h, w.inode), 0);
	KTEST_EXPECT(t, !list_empty(&ZID4_I(w.inode)->i_orphan));
	KTEST_EXPECT_EQ(t, le32_to_cpu(sbi->s_es->s_last_orphan), (u32)w.inode->i_ino);
	KTEST_EXPECT_EQ(t, NEXT_ORPHAN(w.inode), (u32)ZID4_ROOT_INO);
	KTEST_EXPECT_EQ(t, zid4_orphan_del(nullptr, w.inode), 0);
	inode_unlock(w.inode);
	KTEST_EXPECT_EQ(t, __zid4_journal_stop(__func__, __LINE__, h), 0);
	NEXT_ORPHAN(w.inode) = 0;
	KTEST_EXPECT(t, list_empty(&sbi->s_orphan));
	unsigned long ino = w.inode->i_ino;
	struct gendisk *disk = w.sb->s_bdev->bd_disk;
	w.close();

	/* The next mount finds it and, on a write-protected device, leaves
	 * it (a writable one would clean it up). */
	const char *node = node_of("/dev/nvme0n3");
	KTEST_ASSERT(t, device_node(t, "/dev/nvme0n3", node));
	set_disk_ro(disk, true);
	struct vfsmount *again = mount_node(node);
	init_unlink(node);
	if (!IS_ERR(again)) {
		KTEST_EXPECT_EQ(t, le32_to_cpu(ZID4_SB(again->mnt_sb)->s_es->s_last_orphan), (u32)ino);
		kern_unmount(again);
	}
	set_disk_ro(disk, false);
	KTEST_ASSERT(t, !IS_ERR(again));
	pr_info("zid4disk: orphan inode %lu on the orphan list\n", ino);
}

KTEST_DESTRUCTIVE(zid4disk, mmp_takeover_starts_and_stops_kmmpd)
{
	struct writable w;
	if (!w.open(t, "/dev/nvme0n4", nullptr)) {
		w.close();
		return;
	}
	struct zid4_sb_info *sbi = ZID4_SB(w.sb);
	zid4_fsblk_t blk = le64_to_cpu(sbi->s_es->s_mmp_block);
	KTEST_ASSERT(t, blk != 0);
	/* The thread stops when the feature is gone: put it back in memory. */
	sbi->s_es->s_feature_incompat |= cpu_to_le32(ZID4_FEATURE_INCOMPAT_MMP);

	KTEST_EXPECT_EQ(t, zid4_multi_mount_protect(w.sb, blk), 0);
	KTEST_ASSERT(t, sbi->s_mmp_tsk != nullptr);
	KTEST_EXPECT_EQ(t, memcmp(((struct mmp_struct *)sbi->s_mmp_bh->b_data)->mmp_bdevname, "nvme0n4", 8), 0);
	/* The buffer is the thread's while it runs (a read would replace
	 * what it is about to write): only the sequence is looked at. The
	 * take-over wrote a random one; the thread's first write counts
	 * from 1. A thread stopped before it ran would write nothing. */
	auto *live = (struct mmp_struct *)sbi->s_mmp_bh->b_data;
	u32 taken = le32_to_cpu(READ_ONCE(live->mmp_seq));
	KTEST_EXPECT_LT(t, taken, (u32)ZID4_MMP_SEQ_FSCK);
	for (int i = 0; i < 500 && le32_to_cpu(READ_ONCE(live->mmp_seq)) == taken; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, le32_to_cpu(READ_ONCE(live->mmp_seq)), 1u);

	zid4_stop_mmpd(sbi);
	KTEST_EXPECT(t, sbi->s_mmp_tsk == nullptr);
	struct buffer_head *bh = reread(w.sb, blk);
	KTEST_ASSERT(t, bh != nullptr);
	auto *mmp = (struct mmp_struct *)bh->b_data;
	KTEST_EXPECT_EQ(t, le32_to_cpu(mmp->mmp_seq), (u32)ZID4_MMP_SEQ_CLEAN);
	KTEST_EXPECT_EQ(t, memcmp(mmp->mmp_nodename, init_uts_ns.name.nodename, sizeof(mmp->mmp_nodename)), 0);
	KTEST_EXPECT_EQ(t, memcmp(mmp->mmp_bdevname, "nvme0n4", 8), 0);
	brelse(bh);
	sbi->s_es->s_feature_incompat &= cpu_to_le32(~ZID4_FEATURE_INCOMPAT_MMP);
	pr_info("zid4disk: kmmpd started and stopped clean\n");
	w.close();
}

} // namespace zid4_orphan_ktest
