/*
 * fsync and fdatasync of zid4 files and directories. With a journal the
 * file's data is written and waited for, then the transaction that last
 * changed the inode (or, for fdatasync, its data-relevant part) is
 * committed; the device cache is flushed when that commit will not do it
 * itself. Until the features issue: without a journal, the generic
 * write-and-wait of the file and its inode serves.
 */
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/zov2.h>

#include "zid4.h"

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
		ret = generic_file_fsync(file, start, end, datasync);
		goto out;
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
