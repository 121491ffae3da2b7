/* Until zid4's module frame: of its routines only the metadata buffer
 * reads and the inode records are here, which inodes, bitmaps and
 * extent trees use.
 */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "zid4.h"

static void zid4_read_bh_start(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail)
{
	BUG_ON(!buffer_locked(bh));
	/* Its data is still in memory after a failed write. */
	if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
		set_buffer_uptodate(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return;
	}
	if (simu_fail) {
		clear_buffer_uptodate(bh);
		unlock_buffer(bh);
		return;
	}
	/* What is read now must be checked again. */
	clear_buffer_verified(bh);
	bh->b_end_io = end_io ? end_io : end_buffer_read_sync;
	get_bh(bh);
	submit_bh(REQ_OP_READ | op_flags, bh);
}

void zid4_read_bh_nowait(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail)
{
	zid4_read_bh_start(bh, op_flags, end_io, simu_fail);
}

int zid4_read_bh(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail)
{
	zid4_read_bh_start(bh, op_flags, end_io, simu_fail);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int zid4_read_bh_lock(struct buffer_head *bh, blk_opf_t op_flags, bool wait)
{
	lock_buffer(bh);
	if (!wait) {
		zid4_read_bh_nowait(bh, op_flags, nullptr, false);
		return 0;
	}
	return zid4_read_bh(bh, op_flags, nullptr, false);
}

/* Until zid4's module frame: inode records come from the general
 * allocator rather than their own cache, with only the fields inodes,
 * bitmaps and extent trees use set up. */
struct inode *zid4_alloc_inode(struct super_block *sb)
{
	(void)sb;
	auto *ei = (struct zid4_inode_info *)kzalloc(sizeof(struct zid4_inode_info), GFP_NOFS);
	if (!ei)
		return nullptr;
	inode_init_once(&ei->vfs_inode);
	init_rwsem(&ei->xattr_sem);
	init_rwsem(&ei->i_data_sem);
	INIT_LIST_HEAD(&ei->i_orphan);
	spin_lock_init(&ei->i_raw_lock);
	atomic64_set(&ei->vfs_inode.i_version, 1);
	return &ei->vfs_inode;
}

void zid4_free_in_core_inode(struct inode *inode)
{
	kfree(ZID4_I(inode));
}
