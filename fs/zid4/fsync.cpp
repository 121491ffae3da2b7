/*
 * fsync and fdatasync of zid4 files and directories. With a journal the
 * file's data is written and waited for, then the transaction that last
 * changed the inode (or, for fdatasync, its data-relevant part) is
 * committed; the device cache is flushed when that commit will not do it
 * itself. Without a journal no commit writes them: the file's buffers,
 * its inode's table block and, for a newly linked file, the directories
 * up to the first one that is not new are written here.
 */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "zid4.h"

/* A new file's entry lives in its directory's blocks, and a new
 * directory's in its parent's: each new level up the path must reach the
 * disk for the file to be found after a crash. */
static int zid4_sync_parent(struct inode *inode)
{
	if (!zid4_test_inode_state(inode, ZID4_STATE_NEWENTRY))
		return 0;
	struct dentry *dentry = d_find_any_alias(inode);
	if (!dentry)
		return 0;
	int ret = 0;
	while (zid4_test_inode_state(inode, ZID4_STATE_NEWENTRY)) {
		zid4_clear_inode_state(inode, ZID4_STATE_NEWENTRY);
		struct dentry *next = dget_parent(dentry);
		dput(dentry);
		dentry = next;
		/* The dentry holds its inode, so a parent removed meanwhile
		 * is still safe to write. */
		inode = d_inode(dentry);
		ret = sync_mapping_buffers(inode->i_mapping);
		if (ret)
			break;
		ret = sync_inode_metadata(inode, 1);
		if (ret)
			break;
	}
	dput(dentry);
	return ret;
}

int zid4_fsync_nojournal(struct file *file, loff_t start, loff_t end, int datasync, bool *needs_barrier)
{
	struct inode *inode = file->f_inode;
	int ret = generic_buffers_fsync_noflush(file, start, end, datasync);
	if (ret)
		return ret;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 0;
	ret = zid4_write_inode(inode, &wbc);
	if (ret)
		return ret;
	ret = zid4_sync_parent(inode);
	if (test_opt(inode->i_sb, BARRIER))
		*needs_barrier = true;
	return ret;
}

int zid4_sync_file(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	journal_t *journal = sbi->s_journal;
	bool needs_barrier = false;
	int ret = 0;

	if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	if (current->journal_info) {
		printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", "zid4_sync_file", "fs/zid4/fsync", 150,
		       "zid4_journal_current_handle() == NULL");
		BUG();
	}

	if (sb->s_flags & SB_RDONLY) {
		/* Nothing can be dirty; but a shut-down since is an error. */
		if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
			ret = -EROFS;
		goto out;
	}

	if (!journal) {
		ret = zid4_fsync_nojournal(file, start, end, datasync, &needs_barrier);
		goto flush;
	}

	ret = file_write_and_wait_range(file, start, end);
	if (ret)
		goto out;
	{
		tid_t commit_tid = datasync ? ZID4_I(inode)->i_datasync_tid : ZID4_I(inode)->i_sync_tid;
		if (!S_ISREG(inode->i_mode)) {
			/* A directory's changes are in the running transaction. */
			ret = zid4_force_commit(sb);
		} else {
			if ((journal->j_flags & JF_USE_FLUSH) && !zov2_trans_will_send_data_barrier(journal, commit_tid))
				needs_barrier = true;
			ret = zid4_fc_commit(journal, commit_tid);
		}
	}
flush:
	if (needs_barrier) {
		int err = blkdev_issue_flush(sb->s_bdev);
		if (!ret)
			ret = err;
	}
out:
	{
		int err = file_check_and_advance_wb_err(file);
		if (!ret)
			ret = err;
	}
	return ret;
}
