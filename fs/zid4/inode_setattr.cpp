/*
 * Size and attribute changes of zid4 inodes: truncation (the blocks past
 * i_size freed inside a handle, with the inode on the orphan list so that
 * a crash half way is finished at the next mount), hole punching, and the
 * setattr operation that drives them; the partial blocks at a range's
 * edges are zeroed and the page cache over it dropped.
 */
#include <korvu/attr.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/pagemap.h>
#include <korvu/posix_acl.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <korvu/quotaops.h>
#include <trace/events/zid4.h>

#include "zid4.h"

namespace {

// Resizes files, punches holes in them and applies ownership and mode changes, with each on-disk
// step made inside a journal handle. A size change in zid4_setattr first settles both sizes in one
// handle, then drops the page cache past the end, and only then lets zid4_truncate free blocks in
// a handle of its own. A punch follows a similar path: recorded size, page cache, edge zeroing,
// then block removal. Locks nest in one order: invalidate_lock, then the handle, then i_data_sem,
// which covers i_disksize and the block mapping.
constexpr int kHandleMisc = 0, kHandleInode = 1, kHandleTruncate = 5, kHandleQuota = 6;
constexpr zid4_lblk_t kEndOfFile = 0xFFFFFFFEu;

// Without a journal a handle is a small number and not a pointer, so this test has to come before
// any access to its fields, such as h_sync.
bool real_handle(struct zov2_journal_handle *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }

bool synchronous(struct inode *inode) { return IS_SYNC(inode) || (inode->i_sb->s_flags & SB_SYNCHRONOUS); }

/* The credits of freeing an inode's blocks. */
int truncate_credits(struct inode *inode)
{
	if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return zid4_writepage_trans_blocks(inode);
	// i_blocks counts 512-byte units, so with 4096-byte blocks the shift is 3. A count of 80 gives
	// 10 credits, 8 gives 1 and is raised to 2, and 4000 gives 500 and is cut to 64.
	unsigned long needed = (unsigned long)(inode->i_blocks >> (inode->i_sb->s_blocksize_bits - 9));
	if (needed < 2)
		needed = 2;
	if (needed > 64)
		needed = 64;
	return (int)ZID4_DATA_TRANS_BLOCKS(inode->i_sb) + (int)needed;
}

// The last argument sets aside revoke records in proportion to the cluster ratio, apart from the
// ordinary credits. The result may be an error pointer, which callers test before use.
struct zov2_journal_handle *start(struct inode *inode, int type, int credits, unsigned line)
{
	return __zid4_journal_start_sb(inode, inode->i_sb, line, type, credits, 0,
				       (int)(8 * ZID4_SB(inode->i_sb)->s_cluster_ratio));
}

/* A folio over the range whose whole blocks were punched: its mappings
 * are made read-only so that a later store faults and allocates again. */
void mkclean_folio(struct address_space *mapping, pgoff_t index)
{
	// No cached folio at this index means no mapping to write-protect, so that is not an error.
	struct folio *folio = filemap_lock_folio(mapping, index);
	if (IS_ERR_OR_NULL(folio))
		return;
	// Cleaning the page tables removes their dirty marks. The folio is marked dirty in their
	// place, or stores made through a mapping to the part that stays would be forgotten.
	if (folio_mkclean(folio))
		folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
}

/* A journalled tail folio past the new size must leave the committing
 * transaction before the page cache can drop it. */
void wait_for_tail_page_commit(struct inode *inode)
{
	journal_t *journal = ZID4_SB(inode->i_sb)->s_journal;
	unsigned offset = (unsigned)(inode->i_size & (PAGE_SIZE - 1));
	// Only a page with at least one whole block past the new size needs the wait. With 4096-byte
	// pages and 1024-byte blocks, size 5000 gives offset 904 and goes on, while size 8000 gives
	// 3904, above 3072, and returns. With blocks as large as pages it returns for every size.
	if (!journal || !offset || offset > (PAGE_SIZE - inode->i_sb->s_blocksize))
		return;
	for (;;) {
		struct folio *folio = filemap_lock_folio(inode->i_mapping, (pgoff_t)(inode->i_size >> PAGE_SHIFT));
		if (IS_ERR_OR_NULL(folio))
			return;
		// -EBUSY means the committing transaction still holds buffers of this folio. The folio is
		// unlocked and released before the wait, and looked up afresh on the next pass because it
		// may be gone by then.
		int ret = __zid4_journalled_invalidate_folio(folio, offset, folio_size(folio) - offset);
		folio_unlock(folio);
		folio_put(folio);
		if (ret != -EBUSY)
			return;
		// Zero stands for no commit in progress. The commit may have ended since the -EBUSY, and
		// then the loop tries again without waiting.
		tid_t commit_tid = 0;
		read_lock(&journal->j_state_lock);
		if (journal->j_committing_transaction)
			commit_tid = journal->j_committing_transaction->t_tid;
		read_unlock(&journal->j_state_lock);
		if (commit_tid)
			zov2_log_wait_commit(journal, commit_tid);
	}
}

} // namespace

extern "C" {

// Gives the inode its journal record once, and returns 0 at once if it has one or the mount has no
// journal. Callers here run it before starting a handle, so its sleeping allocation does not
// happen inside a transaction.
int zid4_inode_attach_jinode(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (ei->jinode || !ZID4_SB(inode->i_sb)->s_journal)
		return 0;
	// Allocated before i_lock is taken, since GFP_KERNEL may sleep and a spinlock holder must not.
	// The result is checked only under the lock, because a failed allocation does not matter if
	// another task has installed a record.
	auto *jinode = (struct zov2_inode *)kzalloc(sizeof(struct zov2_inode), GFP_KERNEL);
	{
		Guard<spinlock_t> g(&inode->i_lock);
		if (!ei->jinode) {
			if (!jinode)
				return -ENOMEM;
			ei->jinode = jinode;
			zov2_journal_init_jbd_inode(ei->jinode, inode);
			jinode = nullptr;
		}
	}
	/* Another task installed one meanwhile. */
	kfree(jinode);
	return 0;
}

// Zeroes only the edge blocks that the range covers in part and leaves whole blocks to the caller.
// With 4096-byte blocks, lstart 1000 and length 10000 end at byte 10999: bytes 1000 to 4095 and
// 8192 to 10999 are zeroed, and block 1 is left alone. The length must be at least 1, as the last
// byte is computed from it.
int zid4_zero_partial_blocks(struct zov2_journal_handle *handle, struct inode *inode, loff_t lstart, loff_t length)
{
	struct address_space *mapping = inode->i_mapping;
	const loff_t mask = (loff_t)inode->i_sb->s_blocksize - 1;
	const loff_t partial_start = lstart & mask;
	const loff_t partial_end = (lstart + length - 1) & mask;
	const loff_t byte_end = lstart + length - 1;
	const loff_t start_block = lstart >> inode->i_sb->s_blocksize_bits;
	const loff_t end_block = byte_end >> inode->i_sb->s_blocksize_bits;
	int err = 0;
	// A range inside one block takes a single call, as the two edge calls below would reach
	// outside it. A range that is exactly one block falls through and zeroes nothing.
	if (start_block == end_block && (partial_start || partial_end != mask))
		return zid4_block_zero_page_range(handle, mapping, lstart, length);
	if (partial_start)
		err = zid4_block_zero_page_range(handle, mapping, lstart, (loff_t)inode->i_sb->s_blocksize - partial_start);
	if (!err && partial_end != mask)
		err = zid4_block_zero_page_range(handle, mapping, byte_end - partial_end, partial_end + 1);
	return err;
}

// i_disksize may trail i_size while written pages wait for writeback. The punch is about to drop
// such pages, so the recorded size is first raised to the end of the range, capped at i_size. With
// i_size 10000, i_disksize 4096 and a punch of 8192 bytes at 8192, it becomes 10000. The caller
// holds i_rwsem.
int zid4_update_disksize_before_punch(struct inode *inode, loff_t offset, loff_t len)
{
	WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
	loff_t size = i_size_read(inode);
	if (offset > size)
		return 0;
	loff_t end = offset + len < size ? offset + len : size;
	if (ZID4_I(inode)->i_disksize >= end)
		return 0;
	struct zov2_journal_handle *handle = start(inode, kHandleMisc, 1, __LINE__);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	down_write(&ZID4_I(inode)->i_data_sem);
	ZID4_I(inode)->i_disksize = end;
	up_write(&ZID4_I(inode)->i_data_sem);
	int ret = zid4_mark_inode_dirty(handle, inode);
	int ret2 = __zid4_journal_stop(__FILE__, __LINE__, handle);
	return ret ? ret : ret2;
}

// Drops the cached pages of a range whose end is exclusive; the page cache calls take an inclusive
// last byte, hence end - 1. Data-journalled pages are written out first, and a failure there
// leaves the cache untouched.
int zid4_truncate_page_cache_block_range(struct inode *inode, loff_t start, loff_t end)
{
	if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE) {
		int ret = filemap_write_and_wait_range(inode->i_mapping, start, end - 1);
		if (ret)
			return ret;
	}
	const loff_t bs = (loff_t)inode->i_sb->s_blocksize;
	// With blocks smaller than pages, an edge page stays cached although some of its blocks are
	// about to go. For 1024-byte blocks and 4096-byte pages, a range from 1024 to 11264 loses
	// whole blocks in pages 0 and 2, so both are write-protected, while page 1 is simply dropped.
	if (((start | end) & (PAGE_SIZE - 1)) && bs < (loff_t)PAGE_SIZE && start < i_size_read(inode)) {
		loff_t page_end = round_up(start + 1, (loff_t)PAGE_SIZE);
		loff_t limit = end < page_end ? end : page_end;
		if (round_up(start, bs) < round_down(limit, bs))
			mkclean_folio(inode->i_mapping, (pgoff_t)(start >> PAGE_SHIFT));
		if (end > page_end) {
			loff_t end_page_start = round_down(end, (loff_t)PAGE_SIZE);
			if (end_page_start < round_down(end, bs))
				mkclean_folio(inode->i_mapping, (pgoff_t)(end >> PAGE_SHIFT));
		}
	}
	truncate_pagecache_range(inode, start, end - 1);
	return 0;
}

// Frees the blocks past i_size, which the caller has already set. It needs i_rwsem unless the
// inode is new or being freed and so has no other users. Other file types and fast symlinks own no
// data blocks and return 0.
int zid4_truncate(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	unsigned int credits;
	int err = 0, err2;
	struct zov2_journal_handle *handle;

	trace_zid4_truncate_enter(inode);
	if (!(inode->i_state & (I_NEW | I_FREEING)))
		WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
	if (!(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) ||
	      (S_ISLNK(inode->i_mode) && !zid4_inode_is_fast_symlink(inode))))
		return 0;
	if (inode->i_size == 0 && !test_opt(inode->i_sb, NO_AUTO_DA_ALLOC))
		zid4_set_inode_state(inode, ZID4_STATE_DA_ALLOC_CLOSE);
	// If has_inline is still set afterwards, the data remains in the inode and there are no blocks
	// to free. If it was cleared, the block path below goes on.
	if (zid4_has_inline_data(inode)) {
		int has_inline = 1;
		err = zid4_inline_data_truncate(inode, &has_inline);
		if (err || has_inline)
			goto out_trace;
	}
	if (inode->i_size & (inode->i_sb->s_blocksize - 1)) {
		err = zid4_inode_attach_jinode(inode);
		if (err)
			goto out_trace;
	}
	credits = (unsigned)truncate_credits(inode);
	handle = start(inode, kHandleTruncate, (int)credits, __LINE__);
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		goto out_trace;
	}
	// The rest of the last kept block is cleared, since a later extension would bring those bytes
	// back inside the file.
	if (inode->i_size & (inode->i_sb->s_blocksize - 1))
		zid4_block_truncate_page(handle, inode->i_mapping, inode->i_size);
	/* On the orphan list first: a crash before the end finishes the
	 * truncation at the next mount. */
	err = zid4_orphan_add(handle, inode);
	if (err)
		goto out_stop;
	// Held across both steps so that no one maps or allocates blocks while the tree is being cut.
	down_write(&ei->i_data_sem);
	zid4_discard_preallocations(inode);
	if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		err = zid4_ext_truncate(handle, inode);
	else
		zid4_ind_truncate(handle, inode);
	up_write(&ei->i_data_sem);
	if (err)
		goto out_stop;
	if (synchronous(inode) && real_handle(handle))
		handle->h_sync = 1;
out_stop:
	/* An inode being deleted keeps its entry for eviction. */
	if (inode->i_nlink)
		zid4_orphan_del(handle, inode);
	// Failures after the handle was started come through here too, so the inode is still written
	// and the handle stopped. The first error is the one returned.
	inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	err2 = zid4_mark_inode_dirty(handle, inode);
	if (unlikely(err2 && !err))
		err = err2;
	err2 = __zid4_journal_stop(__FILE__, __LINE__, handle);
	if (!err)
		err = err2;
out_trace:
	trace_zid4_truncate_exit(inode);
	return err;
}

int zid4_punch_hole(struct file *file, loff_t offset, loff_t length)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	struct zov2_journal_handle *handle;
	loff_t end, max_length;
	zid4_lblk_t first_block, stop_block;
	int ret = 0, ret2;

	WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
	trace_zid4_punch_hole(inode, offset, length, 0);
	// A block-mapped file has a lower limit than an extent-mapped one, and the range is clipped to
	// it below.
	if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		max_length = sb->s_maxbytes;
	else
		max_length = ZID4_SB(sb)->s_bitmap_maxbytes - (loff_t)sb->s_blocksize;
	if (offset >= inode->i_size || offset >= max_length)
		return 0;
	end = offset + length;
	// A hole running past the end stops at the end of the page holding i_size. With size 10000 and
	// 4096-byte pages, a 1 MiB punch at 4096 gets end 12288 and length 8192.
	if (end > inode->i_size)
		end = round_up(inode->i_size, (loff_t)PAGE_SIZE);
	if (end > max_length)
		end = max_length;
	length = end - offset;

	if ((offset | end) & ((loff_t)sb->s_blocksize - 1)) {
		ret = zid4_inode_attach_jinode(inode);
		if (ret < 0)
			return ret;
	}
	// This must come before the page cache is dropped, because afterwards no dirty page is left to
	// carry the size forward.
	ret = zid4_update_disksize_before_punch(inode, offset, length);
	if (ret)
		return ret;
	ret = zid4_truncate_page_cache_block_range(inode, offset, end);
	if (ret)
		return ret;
	handle = start(inode, kHandleTruncate, truncate_credits(inode), __LINE__);
	if (IS_ERR(handle)) {
		ret = (int)PTR_ERR(handle);
		__zid4_std_error(sb, __func__, __LINE__, ret);
		return ret;
	}
	ret = zid4_zero_partial_blocks(handle, inode, offset, length);
	if (ret)
		goto out_handle;

	// The start is rounded up and the end down, so only whole blocks are freed. With 4096-byte
	// blocks, 1000 to 11000 gives first 1 and stop 2, one block; 100 to 200 gives 1 and 0, and
	// only the zeroing applies.
	first_block = (zid4_lblk_t)((offset + (loff_t)sb->s_blocksize - 1) >> sb->s_blocksize_bits);
	stop_block = (zid4_lblk_t)(end >> sb->s_blocksize_bits);
	if (stop_block > first_block) {
		zid4_lblk_t hole_len = stop_block - first_block;
		down_write(&ZID4_I(inode)->i_data_sem);
		zid4_discard_preallocations(inode);
		// Cached mappings go before the blocks do, so that no lookup returns a freed block. The
		// hole is recorded only after a successful removal. The extent call takes an inclusive
		// last block, the indirect one an exclusive end.
		zid4_es_remove_extent(inode, first_block, hole_len);
		if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
			ret = zid4_ext_remove_space(inode, first_block, stop_block - 1);
		else
			ret = zid4_ind_remove_space(handle, inode, first_block, stop_block);
		if (!ret)
			zid4_es_insert_extent(inode, first_block, hole_len, ~0ull, EXTENT_STATUS_HOLE, 0);
		up_write(&ZID4_I(inode)->i_data_sem);
	}
	zid4_fc_track_range(handle, inode, first_block, stop_block);
	inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	ret2 = zid4_mark_inode_dirty(handle, inode);
	if (unlikely(ret2))
		ret = ret2;
	// The transaction ids tell a later fsync or fdatasync which commit to wait for.
	if (ret >= 0 && real_handle(handle) && !handle->h_aborted && handle->h_transaction) {
		ZID4_I(inode)->i_sync_tid = handle->h_transaction->t_tid;
		ZID4_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
		if (synchronous(inode))
			handle->h_sync = 1;
	}
out_handle:
	ret2 = __zid4_journal_stop(__FILE__, __LINE__, handle);
	return ret ? ret : ret2;
}

int zid4_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error, rc = 0;
	bool orphan = false;
	const unsigned int ia_valid = attr->ia_valid;
	bool inc_ivers = true;

	if (ZID4_SB(inode->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	if (IS_APPEND(inode) && (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)))
		return -EPERM;
	error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;
	/* Until zid4's file encryption and verity: neither kind of inode
	 * exists, so neither has a check of its own. */
	if (is_quota_modification(idmap, inode, attr)) {
		error = dquot_initialize(inode);
		if (error)
			return error;
	}

	if (((ia_valid & ATTR_UID) && !uid_eq(attr->ia_uid, inode->i_uid)) ||
	    ((ia_valid & ATTR_GID) && !gid_eq(attr->ia_gid, inode->i_gid))) {
		/* Records of the new owners may be created in the quota files. */
		const int credits = 3 + 2 * ZID4_QUOTA_INIT_BLOCKS(inode->i_sb);
		// The quota transfer and the new ids on the inode share this handle, so a crash cannot
		// keep one without the other.
		struct zov2_journal_handle *handle = start(inode, kHandleQuota, credits, __LINE__);
		if (IS_ERR(handle)) {
			error = (int)PTR_ERR(handle);
			goto err_out;
		}
		error = dquot_transfer(idmap, inode, attr);
		if (error) {
			__zid4_journal_stop(__FILE__, __LINE__, handle);
			return error;
		}
		down_read(&ZID4_I(inode)->xattr_sem);
		if (ia_valid & ATTR_UID)
			inode->i_uid = attr->ia_uid;
		if (ia_valid & ATTR_GID)
			inode->i_gid = attr->ia_gid;
		up_read(&ZID4_I(inode)->xattr_sem);
		error = zid4_mark_inode_dirty(handle, inode);
		__zid4_journal_stop(__FILE__, __LINE__, handle);
		if (unlikely(error))
			return error;
	}

	if (ia_valid & ATTR_SIZE) {
		struct zov2_journal_handle *handle;
		loff_t oldsize = inode->i_size;
		const loff_t mask = (loff_t)inode->i_sb->s_blocksize - 1;
		bool shrink = attr->ia_size < inode->i_size;

		if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) &&
		    attr->ia_size > ZID4_SB(inode->i_sb)->s_bitmap_maxbytes)
			return -EFBIG;
		if (!S_ISREG(inode->i_mode))
			return -EINVAL;
		// A truncate to the current size changes no contents, so the inode version is left alone,
		// though the block freeing further down still runs.
		if (attr->ia_size == inode->i_size)
			inc_ivers = false;
		/* Beyond the inline area the file needs its block. */
		if (zid4_has_inline_data(inode) && attr->ia_size > zid4_get_inline_size(inode)) {
			error = zid4_convert_inline_data(inode);
			if (error)
				return error;
		}
		if (shrink) {
			// In ordered mode a commit may still owe this inode's data to the disk, so the journal
			// deals with pages past the new size before they are discarded.
			if (zid4_inode_journal_mode(inode) == ZID4_INODE_ORDERED_DATA_MODE && ZID4_I(inode)->jinode &&
			    ZID4_SB(inode->i_sb)->s_journal) {
				trace_zid4_begin_ordered_truncate(inode, attr->ia_size);
				error = zov2_journal_begin_ordered_truncate(ZID4_SB(inode->i_sb)->s_journal,
									    ZID4_I(inode)->jinode, attr->ia_size);
				if (error)
					goto err_out;
			}
			// Direct I/O already under way could otherwise still be writing to blocks that are
			// about to be freed.
			inode_dio_wait(inode);
		}
		// Keeps page faults from bringing pages back between the size change and the freeing of
		// their blocks; it is released at out_mmap_sem on success and failure alike.
		down_write(&inode->i_mapping->invalidate_lock);
		/* Until DAX: no file has layouts to break. */
		if (attr->ia_size != inode->i_size) {
			if ((oldsize & mask) || (attr->ia_size & mask)) {
				error = zid4_inode_attach_jinode(inode);
				if (error)
					goto out_mmap_sem;
			}
			handle = start(inode, kHandleInode, 3, __LINE__);
			if (IS_ERR(handle)) {
				error = (int)PTR_ERR(handle);
				goto out_mmap_sem;
			}
			// The orphan entry joins the transaction that records the smaller size, so a crash
			// before the blocks are freed leaves a trace for the next mount.
			if (real_handle(handle) && shrink) {
				error = zid4_orphan_add(handle, inode);
				orphan = true;
			}
			if (!shrink) {
				inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
				if (oldsize & mask)
					zid4_block_truncate_page(handle, inode->i_mapping, oldsize);
			}
			// The tracked range starts at the last block kept: with 4096-byte blocks, a new size
			// of 5000 gives block 1, and size 0 gives block 0.
			if (shrink)
				zid4_fc_track_range(handle, inode,
						    (zid4_lblk_t)(attr->ia_size > 0 ? (attr->ia_size - 1) >>
											   inode->i_sb->s_blocksize_bits
										    : 0),
						    kEndOfFile);
			else
				zid4_fc_track_range(handle, inode, (zid4_lblk_t)((oldsize - 1) >> inode->i_sb->s_blocksize_bits),
						    (zid4_lblk_t)((attr->ia_size - 1) >> inode->i_sb->s_blocksize_bits));
			// The inode is written from i_disksize, so that is set first and put back if the write
			// fails.
			down_write(&ZID4_I(inode)->i_data_sem);
			loff_t old_disksize = ZID4_I(inode)->i_disksize;
			ZID4_I(inode)->i_disksize = attr->ia_size;
			rc = zid4_mark_inode_dirty(handle, inode);
			if (!error)
				error = rc;
			/* Both sizes change together, or neither does. */
			if (!error)
				i_size_write(inode, attr->ia_size);
			else
				ZID4_I(inode)->i_disksize = old_disksize;
			up_write(&ZID4_I(inode)->i_data_sem);
			rc = __zid4_journal_stop(__FILE__, __LINE__, handle);
			if (!error)
				error = rc;
			if (error)
				goto out_mmap_sem;
			if (!shrink)
				pagecache_isize_extended(inode, oldsize, inode->i_size);
			else if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE)
				wait_for_tail_page_commit(inode);
		}
		// Runs after i_size has changed, so that no page past the new end is instantiated again
		// once dropped.
		truncate_pagecache(inode, inode->i_size);
		/* Also at the same size: blocks preallocated past the end go. */
		if (attr->ia_size <= oldsize) {
			rc = zid4_truncate(inode);
			if (rc)
				error = rc;
		}
	out_mmap_sem:
		up_write(&inode->i_mapping->invalidate_lock);
	}

	if (!error) {
		if (inc_ivers)
			inode_maybe_inc_iversion(inode, true);
		setattr_copy(idmap, inode, attr);
		mark_inode_dirty(inode);
	}
	/* The orphan entry of a shrink goes once the inode is whole again. */
	if (orphan && inode->i_nlink)
		zid4_orphan_del(nullptr, inode);
	// The ACL is rewritten from i_mode, so this has to follow setattr_copy.
	if (!error && (ia_valid & ATTR_MODE))
		rc = posix_acl_chmod(idmap, dentry, inode->i_mode);
err_out:
	if (error)
		__zid4_std_error(inode->i_sb, "zid4_setattr", __LINE__, error);
	// rc can hold an ACL failure here; it is returned but not reported as a filesystem error.
	if (!error)
		error = rc;
	return error;
}

} // extern "C"
