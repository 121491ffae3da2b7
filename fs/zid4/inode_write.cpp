/*
 * Writing an inode back for the VFS: with a journal the slot is already
 * in a transaction (marking the inode dirty put it there), so a
 * data-integrity write waits for that transaction's commit; without one
 * the inode-table block is written out directly.
 */
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "zid4.h"

int zid4_can_truncate(struct inode *inode)
{
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		return 1;
	if (S_ISLNK(inode->i_mode))
		return !zid4_inode_is_fast_symlink(inode);
	return 0;
}

int zid4_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	/* Reclaim must not wait on the journal it may be freeing memory for. */
	if (WARN_ON_ONCE(current->flags & PF_MEMALLOC))
		return 0;
	if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;

	if (sbi->s_journal) {
		/* A handle held here could be the one the commit waits for. */
		if (current->journal_info) {
			dump_stack();
			return -EIO;
		}
		if (wbc->sync_mode != WB_SYNC_ALL || wbc->for_sync)
			return 0;
		return zid4_fc_commit(sbi->s_journal, ZID4_I(inode)->i_sync_tid);
	}

	struct zid4_iloc iloc;
	int err = __zid4_get_inode_loc_noinmem(inode, &iloc);
	if (err)
		return err;
	if (wbc->sync_mode == WB_SYNC_ALL)
		sync_dirty_buffer(iloc.bh);
	if (buffer_req(iloc.bh) && !buffer_uptodate(iloc.bh)) {
		__zid4_error_inode(inode, "zid4_write_inode", 5338, iloc.bh->b_blocknr, EIO, "IO error syncing inode");
		err = -EIO;
	}
	brelse(iloc.bh);
	return err;
}
