/*
 * Switching one file between data journalling and the mount's normal
 * data mode, and waiting out pinned DAX pages before a layout change.
 * The switch excludes every page writer (s_writepages_rwsem) and every
 * journal update while the flag and the address-space operations change.
 */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/pagemap.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/rwsem.h>
#include <korvu/sched/mm.h>
#include <korvu/zov2.h>

#include "zid4.h"

int zid4_change_inode_journal_flag(struct inode *inode, int val)
{
	journal_t *journal = ZID4_SB(inode->i_sb)->s_journal;
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);

	if (!journal)
		return 0;
	if (is_journal_aborted(journal))
		return -EROFS;

	inode_dio_wait(inode);

	/* Pages written so far go out in the mode they were dirtied in. */
	if (val) {
		down_write(&inode->i_mapping->invalidate_lock);
		int err = filemap_write_and_wait(inode->i_mapping);
		if (err < 0) {
			up_write(&inode->i_mapping->invalidate_lock);
			return err;
		}
	}

	unsigned int nofs = memalloc_nofs_save();
	percpu_down_write(&sbi->s_writepages_rwsem);
	zov2_journal_lock_updates(journal);
	if (val) {
		zid4_set_inode_flag(inode, ZID4_INODE_JOURNAL_DATA);
	} else {
		int err = zov2_journal_flush(journal, 0);
		if (err < 0) {
			zov2_journal_unlock_updates(journal);
			percpu_up_write(&sbi->s_writepages_rwsem);
			memalloc_nofs_restore(nofs);
			return err;
		}
		zid4_clear_inode_flag(inode, ZID4_INODE_JOURNAL_DATA);
	}
	zid4_set_aops(inode);
	zov2_journal_unlock_updates(journal);
	percpu_up_write(&sbi->s_writepages_rwsem);
	memalloc_nofs_restore(nofs);
	if (val)
		up_write(&inode->i_mapping->invalidate_lock);

	/* The flag itself reaches the disk synchronously. */
	handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 1, 1, 0, 0);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	zid4_fc_mark_ineligible(inode->i_sb, ZID4_FC_REASON_JOURNAL_FLAG_CHANGE, handle);
	int err = zid4_mark_inode_dirty(handle, inode);
	handle->h_sync = 1;
	__zid4_journal_stop("zid4_change_inode_journal_flag", __LINE__, handle);
	if (err)
		__zid4_std_error(inode->i_sb, "zid4_change_inode_journal_flag", __LINE__, err);
	return err;
}

int zid4_break_layouts(struct inode *inode)
{
	if (WARN_ON_ONCE(!rwsem_is_locked(&inode->i_mapping->invalidate_lock)))
		return -EINVAL;
	/* Until DAX: no device offers direct access, so no page of a file is
	 * pinned from outside the page cache. */
	return 0;
}
