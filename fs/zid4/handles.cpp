/*
 * zid4's journal handles: every metadata change runs inside a handle from
 * __zid4_journal_start_sb. With a journal the wrappers hand over to it and
 * turn its errors into zid4 reports; without one a handle is a small
 * count in the task's handle slot (below 4096, never a pointer) and the
 * wrappers write buffers back the ordinary way.
 */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/errseq.h>
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/zov2.h>
#include <trace/events/zid4.h>

#include "zid4.h"


// Brackets metadata changes from start to stop and routes buffers either to the journal or
// straight to the block device. A caller starts a handle, asks for write or create access to a
// buffer before changing it, marks the buffer dirty afterwards and passes the same handle to the
// stop. A failure on the way is kept in h_err and h_aborted, which later calls on the handle test
// and which the stop returns. zid4_handle_valid tells a journal handle from a count and is asked
// before a handle is dereferenced. The test below also takes a handle without a transaction as
// aborted, because its journal is reached through that transaction.
static bool zid4_handle_aborted(handle_t *handle)
{
	return handle->h_aborted || !handle->h_transaction || is_journal_aborted(handle->h_transaction->t_journal);
}


// Gate for both ways of starting a handle: a shut-down file system gives -EIO, a read-only one or
// an aborted journal gives -EROFS. A completed freeze merely warns and lets the start go on.
int zid4_journal_check_start(struct super_block *sb)
{
	might_sleep();
	if (ZID4_SB(sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	if (WARN_ON_ONCE(sb->s_flags & SB_RDONLY))
		return -EROFS;
	WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
	journal_t *journal = ZID4_SB(sb)->s_journal;
	if (journal && is_journal_aborted(journal)) {
		// The report takes a positive errno, hence the sign change. The caller gets -EROFS
		// whatever error stopped the journal.
		__zid4_error(sb, "zid4_journal_check_start", __LINE__, true, -journal->j_errno, 0,
			     "Detected aborted journal");
		return -EROFS;
	}
	return 0;
}

// Nested starts count up in the task's slot and the new count is itself the handle: the first
// start returns 1, one inside it returns 2.
static handle_t *zid4_get_nojournal(void)
{
	unsigned long ref_cnt = (unsigned long)current->journal_info;
	// Stops the count one short of the limit, so the highest handle given out is 4095 and
	// zid4_handle_valid can still tell it from a pointer.
	BUG_ON(ref_cnt >= ZID4_NOJOURNAL_MAX_REF_COUNT - 1);
	ref_cnt++;
	current->journal_info = (void *)ref_cnt;
	return (handle_t *)ref_cnt;
}

// The new count comes from the handle passed in, not from the slot, so nested handles must be
// stopped innermost first: stopping 2 stores 1, then stopping 1 stores 0. Stopping a zero handle
// is a bug, as it was never started.
static void zid4_put_nojournal(handle_t *handle)
{
	unsigned long ref_cnt = (unsigned long)handle;
	BUG_ON(ref_cnt == 0);
	ref_cnt--;
	current->journal_info = (void *)ref_cnt;
}

handle_t *__zid4_journal_start_sb(struct inode *inode, struct super_block *sb, unsigned int line, int type,
				  int blocks, int rsv_blocks, int revoke_creds)
{
	if (inode)
		trace_zid4_journal_start_inode(inode, blocks, rsv_blocks, revoke_creds, type, _RET_IP_);
	else
		trace_zid4_journal_start_sb(sb, blocks, rsv_blocks, revoke_creds, type, _RET_IP_);
	int err = zid4_journal_check_start(sb);
	if (err < 0)
		return (handle_t *)ERR_PTR(err);
	journal_t *journal = ZID4_SB(sb)->s_journal;
	// Fast-commit replay gets a counted handle even when a journal exists, so changes made during
	// replay are written back directly instead of being logged.
	if (!journal || (ZID4_SB(sb)->s_mount_state & ZID4_FC_REPLAY))
		return zid4_get_nojournal();
	// GFP_NOFS keeps memory reclaim from re-entering the file system while this start is waiting
	// for memory.
	return zov2__journal_start(journal, blocks, rsv_blocks, revoke_creds, GFP_NOFS, type, line);
}

handle_t *__zid4_journal_start_reserved(handle_t *handle, unsigned int line, int type)
{
	if (!zid4_handle_valid(handle))
		return zid4_get_nojournal();
	/* A reserved handle holds its journal until it starts. */
	struct super_block *sb = (struct super_block *)handle->h_journal->j_private;
	trace_zid4_journal_start_reserved(sb, zid4_handle_buffer_credits(handle), _RET_IP_);
	int err = zid4_journal_check_start(sb);
	if (err < 0) {
		// The reservation belongs to a handle that will now not start, so it has to be given back
		// here; the caller receives just an error pointer and could not free it.
		zov2_journal_free_reserved(handle);
		return (handle_t *)ERR_PTR(err);
	}
	err = zov2_journal_start_reserved(handle, type, line);
	if (err < 0)
		return (handle_t *)ERR_PTR(err);
	return handle;
}

int __zid4_journal_stop(const char *where, unsigned int line, handle_t *handle)
{
	if (!zid4_handle_valid(handle)) {
		zid4_put_nojournal(handle);
		return 0;
	}
	// Everything needed from the handle is read before zov2_journal_stop, since the handle must
	// not be touched once it has been stopped. An error recorded earlier in h_err wins over the
	// result of the stop.
	int err = handle->h_err;
	if (!handle->h_transaction) {
		int rc = zov2_journal_stop(handle);
		return err ? err : rc;
	}
	struct super_block *sb = (struct super_block *)handle->h_transaction->t_journal->j_private;
	int rc = zov2_journal_stop(handle);
	if (!err)
		err = rc;
	if (err && sb)
		__zid4_std_error(sb, where, line, err);
	return err;
}

// Makes sure a running handle can still log enough blocks and revokes. It returns 0 at once when
// both budgets reach check_cred and revoke_cred, and otherwise asks for the missing part: with 5
// credits left, check_cred 8 and extend_cred 20, the extension is for 15.
int __zid4_journal_ensure_credits(handle_t *handle, int check_cred, int extend_cred, int revoke_cred)
{
	if (!zid4_handle_valid(handle))
		return 0;
	if (zid4_handle_aborted(handle))
		return -EROFS;
	if (zid4_handle_buffer_credits(handle) >= check_cred && handle->h_revoke_credits >= revoke_cred)
		return 0;
	extend_cred = max(0, extend_cred - zid4_handle_buffer_credits(handle));
	// Clamped at zero because one budget may be ample while the other is short.
	revoke_cred = max(0, revoke_cred - handle->h_revoke_credits);
	return zov2_journal_extend(handle, extend_cred, revoke_cred);
}

void zid4_journal_abort_handle(const char *where, unsigned int line, const char *func, handle_t *handle, int err)
{
	char nbuf[16];
	const char *errstr = zid4_decode_error(nullptr, err, nbuf);
	BUG_ON(!zid4_handle_valid(handle));
	// The first error is kept, because __zid4_journal_stop returns h_err and later failures are
	// often mere consequences of the first.
	if (!handle->h_err)
		handle->h_err = err;
	if (zid4_handle_aborted(handle))
		return;
	printk(KERN_ERR "ZID4-fs: %s:%d: aborting transaction: %s in %s\n", where, line, errstr, func);
	handle->h_aborted = 1;
}

static void zid4_check_bdev_write_error(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct address_space *mapping = sb->s_bdev->bd_mapping;
	// Cheap test without the lock, as this runs for each write access without a journal. The check
	// is repeated under the lock, where s_bdev_wb_err is also advanced, so tasks that race here do
	// not report the same error twice.
	if (!errseq_check(&mapping->wb_err, READ_ONCE(sbi->s_bdev_wb_err)))
		return;
	int err;
	{
		Guard<spinlock_t> g(&sbi->s_bdev_wb_lock);
		err = errseq_check_and_advance(&mapping->wb_err, &sbi->s_bdev_wb_err);
	}
	if (err)
		__zid4_error(sb, "zid4_check_bdev_write_error", __LINE__, false, -err, 0,
			     "Error while async write back metadata");
}

/* The commit-time callbacks a buffer of this type carries, with metadata
 * checksums. */
static int zid4_attach_trigger(handle_t *handle, struct super_block *sb, struct buffer_head *bh,
			       enum zid4_journal_trigger_type trigger_type)
{
	/* Without a journal nothing logs the buffer, so nothing would run a
	 * trigger: its writer sets the checksum itself. */
	if (!zid4_handle_valid(handle) || trigger_type == ZID4_JTR_NONE ||
	    !ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
		return 0;
	if (WARN_ON_ONCE(!ZID4_SB(sb)->s_chksum_driver))
		return 0;
	// The orphan file is the one trigger type expected here; another type would index a trigger
	// that this function is not prepared to attach.
	BUG_ON(trigger_type != ZID4_JTR_ORPHAN_FILE);
	zov2_journal_set_triggers(bh, &ZID4_SB(sb)->s_journal_triggers[trigger_type].tr_triggers);
	return 0;
}

int __zid4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
				    struct buffer_head *bh, enum zid4_journal_trigger_type trigger_type)
{
	might_sleep();
	if (zid4_handle_valid(handle)) {
		int err = zov2_journal_get_write_access(handle, bh);
		if (err) {
			zid4_journal_abort_handle(where, line, "__zid4_journal_get_write_access", handle, err);
			return err;
		}
	} else {
		// Without a journal, a failed background write of metadata has no commit to surface in, so
		// the next request for write access looks for one and reports it. Access is still granted.
		zid4_check_bdev_write_error(sb);
	}
	return zid4_attach_trigger(handle, sb, bh, trigger_type);
}

// For a buffer whose old contents do not matter because the caller fills it anew. Unlike write
// access, it skips the device error check when there is no journal.
int __zid4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct super_block *sb,
				     struct buffer_head *bh, enum zid4_journal_trigger_type trigger_type)
{
	if (!zid4_handle_valid(handle))
		return 0;
	int err = zov2_journal_get_create_access(handle, bh);
	if (err) {
		zid4_journal_abort_handle(where, line, "__zid4_journal_get_create_access", handle, err);
		return err;
	}
	return zid4_attach_trigger(handle, sb, bh, trigger_type);
}

// Picks how a file's data is written, first match winning. A regular file with its own journal
// flag on an ordered mount yields ordered mode under delayed allocation and journal mode without
// it; if it is encrypted, it yields ordered mode either way.
int zid4_inode_journal_mode(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (!sbi->s_journal)
		return ZID4_INODE_WRITEBACK_DATA_MODE;
	if (!S_ISREG(inode->i_mode))
		return ZID4_INODE_JOURNAL_DATA_MODE;
	unsigned int data = sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS;
	/* A file's own flag counts only without delayed allocation. */
	if (zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE) || data == ZID4_MOUNT_JOURNAL_DATA ||
	    (zid4_test_inode_flag(inode, ZID4_INODE_JOURNAL_DATA) && !(sbi->s_mount_opt & ZID4_MOUNT_DELALLOC)))
		return (inode->i_flags & S_ENCRYPTED) ? ZID4_INODE_ORDERED_DATA_MODE : ZID4_INODE_JOURNAL_DATA_MODE;
	if (data == ZID4_MOUNT_ORDERED_DATA)
		return ZID4_INODE_ORDERED_DATA_MODE;
	return ZID4_INODE_WRITEBACK_DATA_MODE;
}

int __zid4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
		  struct buffer_head *bh, zid4_fsblk_t blocknr)
{
	might_sleep();
	trace_zid4_forget(inode, is_metadata, blocknr);
	if (!zid4_handle_valid(handle)) {
		if (bh) {
			// The block is being freed, so a pending write of the old contents would be wasted or
			// could land on its next owner. Dirty is cleared first, then any write already under
			// way is waited for.
			clear_buffer_dirty(bh);
			wait_on_buffer(bh);
			__bforget(bh);
		}
		return 0;
	}
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	// Forgetting the buffer is enough when the mount journals all data, or for data blocks that
	// are not journalled. Other blocks may have an older copy in the log, and the revoke keeps a
	// replay from writing it over a reused block.
	if ((sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_JOURNAL_DATA ||
	    (!is_metadata && !(zid4_inode_journal_mode(inode) & ZID4_INODE_JOURNAL_DATA_MODE))) {
		if (!bh)
			return 0;
		int err = zov2_journal_forget(handle, bh);
		if (err)
			zid4_journal_abort_handle(where, line, "__zid4_forget", handle, err);
		return err;
	}
	int err = zov2_journal_revoke(handle, blocknr, bh);
	if (err) {
		zid4_journal_abort_handle(where, line, "__zid4_forget", handle, err);
		__zid4_error(inode->i_sb, where, line, true, -err, 0, "error %d when attempting revoke", err);
	}
	return err;
}

int __zid4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
				 struct buffer_head *bh)
{
	might_sleep();
	set_buffer_meta(bh);
	set_buffer_prio(bh);
	set_buffer_uptodate(bh);
	if (zid4_handle_valid(handle)) {
		int err = zov2_journal_dirty_metadata(handle, bh);
		// Tested before err: on a handle that is already aborted the failure is old news, so the
		// error is passed up without a warning or another report.
		if (zid4_handle_aborted(handle))
			return err;
		if (err) {
			WARN_ON_ONCE(1);
			zid4_journal_abort_handle(where, line, "__zid4_handle_dirty_metadata", handle, err);
			if (inode)
				__zid4_error_inode(inode, where, line, bh->b_blocknr, 0,
						   "journal_dirty_metadata failed: handle type %u started at line %u, credits %u/%u, errcode %d",
						   handle->h_type, handle->h_line_no, handle->h_requested_credits,
						   zid4_handle_buffer_credits(handle), err);
			else
				printk(KERN_ERR
				       "ZID4: zov2_journal_dirty_metadata failed: handle type %u started at line %u, credits %u/%u, errcode %d\n",
				       handle->h_type, handle->h_line_no, handle->h_requested_credits,
				       zid4_handle_buffer_credits(handle), err);
		}
		return err;
	}
	if (!inode) {
		mark_buffer_dirty(bh);
		return 0;
	}
	// Ties the buffer to the inode, so that an fsync of the inode also writes this block.
	mark_buffer_dirty_inode(bh, inode);
	if (inode_needs_sync(inode)) {
		sync_dirty_buffer(bh);
		// A buffer that was submitted and is no longer up to date after the synchronous write has
		// failed to reach the disk.
		if (buffer_req(bh) && !buffer_uptodate(bh)) {
			__zid4_error_inode(inode, where, line, bh->b_blocknr, EIO, "IO error syncing itable block");
			return -EIO;
		}
	}
	return 0;
}
