/*
 * Buffered writes into a regular file's page cache: write begin finds the
 * folio, maps or reserves the blocks the write covers and reads what the
 * write leaves of partly covered blocks; write end marks the data dirty
 * and moves the sizes. Delayed allocation reserves space here and
 * allocates at write-back; without it (or when space runs low) blocks are
 * allocated here inside a journal handle. Also the zeroing of a block's
 * tail for truncation and the forced allocation of delayed blocks.
 */
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/pagemap.h>
#include <korvu/percpu_counter.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <trace/events/zid4.h>

#include "mballoc.h"
#include "zid4.h"

/* The cookie write begin leaves for write end. */
enum { WRITE_DA = 0, FALL_BACK_TO_NONDELALLOC = 1 };

// The answer picks the way data is dirtied in write begin, in block zeroing and in page faults:
// through the running handle when true, as plain dirty buffers when false.
static bool zid4_journals_data(struct inode *inode)
{
	return zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE;
}

/* Merkle-tree blocks are being written past the end of the file. */
static bool zid4_verity_in_progress(struct inode *inode)
{
	return zid4_test_inode_state(inode, ZID4_STATE_VERITY_IN_PROGRESS);
}

/* Written blocks of this inode may be read without locks by direct I/O:
 * new blocks start unwritten and are converted once their data is on disk. */
static bool zid4_dioread_nolock(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	// Every condition must hold at once. If one fails, callers keep zid4_get_block instead of
	// zid4_get_block_unwritten.
	return (sbi->s_mount_opt & ZID4_MOUNT_DIOREAD_NOLOCK) && S_ISREG(inode->i_mode) &&
	       zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) && !zid4_journals_data(inode) &&
	       (sbi->s_mount_opt & ZID4_MOUNT_DELALLOC);
}

// A buffer without a disk block, or one already freed, has nothing to journal. Returning 0 for it
// lets zid4_walk_page_buffers go on to the next buffer.
int do_journal_get_write_access(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	return __zid4_journal_get_write_access("do_journal_get_write_access", __LINE__, handle, inode->i_sb, bh,
					       ZID4_JTR_NONE);
}

// Calls fn on each buffer that overlaps the byte range [from, to) of the folio and stops at the
// first error. Buffers outside the range are only looked at: one that is not uptodate sets
// *partial, which is never cleared here, so the caller must start it at 0. With 1024-byte blocks,
// from 1500 and to 2500, fn gets the buffers at 1024 and 2048, while those at 0 and 3072 are just
// checked.
int zid4_walk_page_buffers(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *head,
			   unsigned from, unsigned to, int *partial,
			   int (*fn)(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh))
{
	unsigned block_start = 0, block_end;
	int ret = 0;
	struct buffer_head *bh = head;
	do {
		// Read before fn runs, so the walk does not depend on what fn does to the buffer.
		struct buffer_head *next = bh->b_this_page;
		block_end = block_start + (unsigned)bh->b_size;
		if (block_end <= from || block_start >= to) {
			if (partial && !buffer_uptodate(bh))
				*partial = 1;
		} else {
			ret = fn(handle, inode, bh);
		}
		block_start = block_end;
		bh = next;
	} while (ret == 0 && bh != head);
	return ret;
}

// Second half of journalling a data buffer: do_journal_get_write_access must have run on it under
// the same handle before its contents changed.
int write_end_fn(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh)
{
	if (!buffer_mapped(bh) || buffer_freed(bh))
		return 0;
	set_buffer_uptodate(bh);
	if (S_ISREG(inode->i_mode))
		folio_mark_dirty(bh->b_folio);
	int ret = __zid4_handle_dirty_metadata("zid4_dirty_journalled_data", 1011, handle, nullptr, bh);
	// The block holds file data, so the metadata marks must not stay on it. The new flag goes too,
	// or a later pass of zid4_journalled_zero_new_buffers would zero the data just written.
	clear_buffer_meta(bh);
	clear_buffer_prio(bh);
	clear_buffer_new(bh);
	return ret;
}

// Keeps stale disk contents from showing through blocks that were allocated but not filled. It
// zeroes just the overlap with [from, to), as write begin has already zeroed the rest of a new
// block. With 1024-byte blocks, from 1000 and to 3000, new blocks lose bytes 1000-1023, 1024-2047
// and 2048-2999.
void zid4_journalled_zero_new_buffers(struct zov2_journal_handle *handle, struct inode *inode, struct folio *folio,
				      unsigned from, unsigned to)
{
	unsigned block_start = 0;
	struct buffer_head *head = folio_buffers(folio), *bh = head;
	do {
		unsigned block_end = block_start + (unsigned)bh->b_size;
		if (buffer_new(bh) && block_end > from && block_start < to) {
			// An uptodate folio already holds valid bytes; zeroing would destroy them, so its new
			// buffers are just journalled.
			if (!folio_test_uptodate(folio)) {
				unsigned start = max(from, block_start);
				folio_zero_segment(folio, start, min(to, block_end));
			}
			// Cleared here too, because write_end_fn returns before its own clearing when the
			// buffer is unmapped or freed.
			clear_buffer_new(bh);
			write_end_fn(handle, inode, bh);
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}

// Prepares the folio's buffers for a copy into [pos, pos + len): maps each covered block with
// get_block, zeroes the uncovered edges of new blocks and reads existing blocks that are partly
// covered. The folio must be locked and the range must lie within one page. The folio stays locked
// on success and on failure, so the caller unlocks it. A null handle is passed by the delayed
// allocation path.
int zid4_block_write_begin(struct zov2_journal_handle *handle, struct folio *folio, loff_t pos, unsigned len,
			   get_block_t *get_block)
{
	// With 4096-byte pages, pos 5000 and len 3000 give from 904 and to 3904.
	const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	const unsigned to = from + len;
	struct inode *inode = folio->mapping->host;
	const unsigned blocksize = (unsigned)inode->i_sb->s_blocksize;
	struct buffer_head *wait[2];
	int nr_wait = 0, err = 0;

	BUG_ON(!folio_test_locked(folio));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		head = create_empty_buffers(folio, blocksize, 0);
	const bool journal_data = zid4_journals_data(inode);
	// First file block of the folio: with 4096-byte pages and 1024-byte blocks, folio index 3
	// starts at block 3 << 2 = 12.
	sector_t block = (sector_t)folio->index << (PAGE_SHIFT - inode->i_blkbits);
	struct buffer_head *bh = head;
	unsigned block_start = 0;
	do {
		const unsigned block_end = block_start + blocksize;
		if (block_end <= from || block_start >= to) {
			if (folio_test_uptodate(folio))
				set_buffer_uptodate(bh);
			goto next;
		}
		// A leftover new flag would make the error path zero a block that holds real data.
		if (WARN_ON_ONCE(buffer_new(bh)))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != blocksize);
			err = get_block(inode, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				// Write access comes before the zeroing below, since the journal must know of the
				// buffer before its contents change.
				if (journal_data)
					(void)do_journal_get_write_access(handle, inode, bh);
				/* Write end dirties it, or the error path zeroes it. */
				if (folio_test_uptodate(folio)) {
					set_buffer_uptodate(bh);
					goto next;
				}
				// Only the edges the copy will not fill are zeroed. A write to bytes 100-199 of a
				// new 1024-byte block clears 200-1023 here and 0-99 below, leaving the middle for
				// the caller's data.
				if (block_end > to)
					folio_zero_segment(folio, to, block_end);
				if (block_start < from)
					folio_zero_segment(folio, block_start, from);
				goto next;
			}
		}
		if (folio_test_uptodate(folio)) {
			set_buffer_uptodate(bh);
			goto next;
		}
		/* Only the first and last blocks can be partly covered. */
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			// The buffer is either uptodate by now, or comes back locked and is submitted for
			// reading without waiting.
			if (!bh_uptodate_or_lock(bh))
				__bh_read(bh, 0, false);
			// Two slots are enough, as a range has one first and one last block. Submitting both
			// reads before waiting lets them run together.
			wait[nr_wait++] = bh;
		}
	next:
		block_start = block_end;
		block++;
		bh = bh->b_this_page;
	} while (bh != head);

	// Runs even when get_block failed: reads already submitted must finish before the folio is
	// handed back. A failed read replaces any earlier error with -EIO.
	for (int i = 0; i < nr_wait; i++) {
		wait_on_buffer(wait[i]);
		if (!buffer_uptodate(wait[i]))
			err = -EIO;
	}
	if (unlikely(err)) {
		if (journal_data)
			zid4_journalled_zero_new_buffers(handle, inode, folio, from, to);
		else
			folio_zero_new_buffers(folio, from, to);
	}
	/* Until zid4's file encryption: no file's contents are encrypted, so
	 * what was read needs no decryption. */
	return err;
}

/* Drops what a failed or short write may have instantiated past i_size. */
void zid4_truncate_failed_write(struct inode *inode)
{
	// Page faults take this lock shared, so none can bring a page back between dropping the cached
	// pages and freeing their blocks. Callers must have unlocked their folio, because dropping the
	// pages takes folio locks.
	down_write(&inode->i_mapping->invalidate_lock);
	truncate_inode_pages(inode->i_mapping, inode->i_size);
	(void)zid4_truncate(inode);
	up_write(&inode->i_mapping->invalidate_lock);
}

// Returns 1 when free space is too close to what is already reserved, so that callers allocate at
// once instead of reserving more.
int zid4_nonda_switch(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	s64 free_clusters = percpu_counter_read_positive(&sbi->s_freeclusters_counter);
	s64 dirty_clusters = percpu_counter_read_positive(&sbi->s_dirtyclusters_counter);
	/* Low on space: start writing back so the reservations turn real. */
	if (dirty_clusters && free_clusters < 2 * dirty_clusters)
		try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
	// The per-CPU counters are read without summing them, so the margin covers their possible
	// error. With a batch of 32 and 8 CPUs it is 1024 clusters: 2000 free and 1100 dirty pass the
	// first test (4000 against 3300) but fail the second (2000 < 2124), giving 1.
	const s64 watermark = 4ll * percpu_counter_batch * (s64)nr_cpu_ids;
	if (2 * free_clusters < 3 * dirty_clusters || free_clusters < dirty_clusters + watermark)
		return 1;
	return 0;
}

// On success it returns with the folio locked and referenced and the handle still running; write
// end finds that handle in current->journal_info and ends all three. On failure everything taken
// here has been released.
int zid4_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     struct folio **foliop, void **fsdata)
{
	(void)file;
	(void)fsdata;
	struct inode *inode = mapping->host;
	int ret, retries = 0;
	if (zid4_shut_down(inode->i_sb))
		return -EIO;
	trace_zid4_write_begin(inode, pos, len);
	// The error path adds the inode to the orphan list under this same handle, so the credits must
	// cover more than the mapping of the blocks.
	const int needed_blocks = zid4_writepage_trans_blocks(inode) + 1;
	const pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	const unsigned to = from + len;
	struct folio *folio;
	if (zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA)) {
		// A result of 1 means the inline path has prepared the write itself; 0 falls through to
		// ordinary blocks.
		ret = zid4_try_to_write_inline_data(mapping, inode, pos, len, foliop);
		if (ret < 0)
			return ret;
		if (ret == 1)
			return 0;
	}
	struct zov2_journal_handle *handle;
retry_grab:
	folio = __filemap_get_folio(mapping, index, FGP_WRITE_BEGIN, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	/* Buffers before the handle: their allocation may reclaim. */
	if (!folio_buffers(folio))
		create_empty_buffers(folio, inode->i_sb->s_blocksize, 0);
	// The order is handle first, folio lock second. Starting a handle can wait for a commit, which
	// must not be blocked by a folio locked here. The reference keeps the folio alive meanwhile.
	folio_unlock(folio);
retry_journal:
	handle = __zid4_journal_start_sb(inode, inode->i_sb, 1198, ZID4_HT_WRITE_PAGE, needed_blocks, 0, 0);
	if (IS_ERR(handle)) {
		folio_put(folio);
		return (int)PTR_ERR(handle);
	}
	folio_lock(folio);
	if (folio->mapping != mapping) {
		/* Truncated while unlocked. */
		folio_unlock(folio);
		folio_put(folio);
		__zid4_journal_stop("zid4_write_begin", 1209, handle);
		goto retry_grab;
	}
	// Waits out write-back where the device needs the page unchanged during I/O.
	folio_wait_stable(folio);
	ret = zid4_block_write_begin(handle, folio, pos, len,
				     zid4_dioread_nolock(inode) ? zid4_get_block_unwritten : zid4_get_block);
	// Existing blocks need journal access as well; zid4_block_write_begin asked for it only on new
	// ones.
	if (!ret && zid4_journals_data(inode))
		ret = zid4_walk_page_buffers(handle, inode, folio_buffers(folio), from, to, nullptr,
					     do_journal_get_write_access);
	if (ret) {
		const bool extended = pos + len > inode->i_size && !zid4_verity_in_progress(inode);
		folio_unlock(folio);
		/* Blocks past i_size may exist now: the orphan list trims
		 * them after a crash, the truncation below at once. */
		if (extended && zid4_can_truncate(inode))
			zid4_orphan_add(handle, inode);
		__zid4_journal_stop("zid4_write_begin", 1243, handle);
		if (extended) {
			zid4_truncate_failed_write(inode);
			// An inode without links has to stay on the orphan list, which is what gets it deleted
			// after a crash.
			if (inode->i_nlink)
				zid4_orphan_del(nullptr, inode);
		}
		// The folio reference is still held, so the retry goes straight to a new handle, then
		// locks the folio and checks its mapping again.
		if (ret == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries))
			goto retry_journal;
		folio_put(folio);
		return ret;
	}
	*foliop = folio;
	return 0;
}

/* Raises both sizes to cover a write that ended at new_size. */
static bool zid4_update_inode_size(struct inode *inode, loff_t new_size)
{
	bool changed = false;
	if (new_size > inode->i_size) {
		i_size_write(inode, new_size);
		changed = true;
	}
	struct zid4_inode_info *ei = ZID4_I(inode);
	// A cheap check without the lock; the comparison is repeated under i_data_sem because another
	// task may have raised i_disksize in between, and it must not go back down.
	if (new_size > READ_ONCE(ei->i_disksize)) {
		down_write(&ei->i_data_sem);
		if (new_size > ei->i_disksize)
			ei->i_disksize = new_size;
		up_write(&ei->i_data_sem);
		changed = true;
	}
	return changed;
}

/* What write end does once the folio is released: the gap before the
 * write zeroed, the inode stored, the handle stopped, the tail trimmed. */
static int zid4_finish_write_end(struct zov2_journal_handle *handle, struct inode *inode, loff_t old_size,
				 loff_t pos, unsigned len, bool size_changed, const char *func, unsigned dirty_line,
				 unsigned stop_line)
{
	int ret = 0;
	const bool verity = zid4_verity_in_progress(inode);
	// A write starting past the old end leaves a gap that must read as zeroes. With old_size 1000
	// and pos 5000 the 4000 bytes from 1000 on are handed over for zeroing of the partial blocks.
	if (old_size < pos && !verity) {
		pagecache_isize_extended(inode, old_size, pos);
		zid4_zero_partial_blocks(handle, inode, old_size, pos - old_size);
	}
	if (size_changed)
		ret = __zid4_mark_inode_dirty(handle, inode, func, dirty_line);
	// Uses the requested len, not what was copied, because write begin mapped blocks for the whole
	// request. At pos 8192 with len 4096 and 1000 bytes copied, the size becomes 9192, below
	// 12288, so blocks past the size are trimmed.
	const bool short_write = pos + len > inode->i_size && !verity;
	if (short_write && zid4_can_truncate(inode))
		zid4_orphan_add(handle, inode);
	int ret2 = __zid4_journal_stop(func, stop_line, handle);
	// The handle is stopped whatever happened before, and the first error is the one reported.
	if (!ret)
		ret = ret2;
	if (short_write) {
		zid4_truncate_failed_write(inode);
		if (inode->i_nlink)
			zid4_orphan_del(nullptr, inode);
	}
	return ret;
}

int zid4_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct folio *folio, void *fsdata)
{
	auto *handle = (struct zov2_journal_handle *)current->journal_info;
	struct inode *inode = mapping->host;
	const loff_t old_size = inode->i_size;
	bool size_changed = false;
	trace_zid4_write_end(inode, pos, len, copied);
	if (zid4_has_inline_data(inode) && zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA))
		return zid4_write_inline_data_end(inode, pos, len, copied, folio);
	// May return less than was copied: after a short copy into a folio that is not uptodate
	// nothing counts, and the caller must repeat the write.
	copied = (unsigned)block_write_end(file, mapping, pos, len, copied, folio, fsdata);
	/* Under the folio lock, so write-back sees the size covering it. */
	if (!zid4_verity_in_progress(inode))
		size_changed = zid4_update_inode_size(inode, pos + copied);
	folio_unlock(folio);
	folio_put(folio);
	int ret = zid4_finish_write_end(handle, inode, old_size, pos, len, size_changed, "zid4_write_end", 1331, 1340);
	return ret ? ret : (int)copied;
}

// Write end for inodes whose data is journalled: buffers are dirtied through write_end_fn under
// the handle from write begin, not by block_write_end.
int zid4_journalled_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			      unsigned copied, struct folio *folio, void *fsdata)
{
	(void)file;
	(void)fsdata;
	auto *handle = (struct zov2_journal_handle *)current->journal_info;
	struct inode *inode = mapping->host;
	const loff_t old_size = inode->i_size;
	const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
	const unsigned to = from + len;
	int ret = 0, partial = 0;
	bool size_changed = false;
	// Values below the limit are reference counts used when there is no journal, not pointers, and
	// this path needs a real handle.
	BUG_ON(!handle || (unsigned long)handle < ZID4_NOJOURNAL_MAX_REF_COUNT);
	trace_zid4_journalled_write_end(inode, pos, len, copied);
	if (zid4_has_inline_data(inode))
		return zid4_write_inline_data_end(inode, pos, len, copied, folio);
	// A short copy leaves parts of a block that were never read, so none of it is accepted and the
	// new blocks are zeroed. In an uptodate folio the uncopied bytes are valid, so the copied part
	// can stand.
	if (copied < len && !folio_test_uptodate(folio)) {
		copied = 0;
		zid4_journalled_zero_new_buffers(handle, inode, folio, from, to);
	} else {
		if (copied < len)
			zid4_journalled_zero_new_buffers(handle, inode, folio, from + copied, to);
		ret = zid4_walk_page_buffers(handle, inode, folio_buffers(folio), from, from + copied, &partial,
					     write_end_fn);
		// Every buffer outside the copied range was uptodate too, so the folio as a whole now is.
		if (!partial)
			folio_mark_uptodate(folio);
	}
	if (!zid4_verity_in_progress(inode))
		size_changed = zid4_update_inode_size(inode, pos + copied);
	// Records the transaction that fdatasync has to wait for to have this data on disk.
	if (handle->h_transaction)
		ZID4_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
	folio_unlock(folio);
	folio_put(folio);
	int ret2 = zid4_finish_write_end(handle, inode, old_size, pos, len, size_changed, "zid4_journalled_write_end",
					 1445, 1457);
	if (!ret)
		ret = ret2;
	return ret ? ret : (int)copied;
}

// Reserves space without starting a handle. The cookie in *fsdata must reach zid4_da_write_end
// unchanged, since it tells whether zid4_write_begin ran instead and left a handle to stop.
int zid4_da_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			struct folio **foliop, void **fsdata)
{
	struct inode *inode = mapping->host;
	int ret, retries = 0;
	if (zid4_shut_down(inode->i_sb))
		return -EIO;
	if (zid4_nonda_switch(inode->i_sb) || zid4_verity_in_progress(inode)) {
		*fsdata = (void *)FALL_BACK_TO_NONDELALLOC;
		return zid4_write_begin(file, mapping, pos, len, foliop, fsdata);
	}
	*fsdata = (void *)WRITE_DA;
	trace_zid4_da_write_begin(inode, pos, len);
	if (zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA)) {
		ret = zid4_da_write_inline_data_begin(mapping, inode, pos, len, foliop, fsdata);
		if (ret < 0)
			return ret;
		if (ret == 1)
			return 0;
	}
retry:
	struct folio *folio = __filemap_get_folio(mapping, (pgoff_t)(pos >> PAGE_SHIFT), FGP_WRITE_BEGIN,
						  mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	ret = zid4_block_write_begin(nullptr, folio, pos, len, zid4_da_get_block_prep);
	if (ret < 0) {
		folio_unlock(folio);
		folio_put(folio);
		// No handle is running and the folio is already unlocked, so the truncation can run
		// directly, without the orphan list steps of zid4_write_begin.
		if (pos + len > inode->i_size)
			zid4_truncate_failed_write(inode);
		if (ret == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries))
			goto retry;
		return ret;
	}
	*foliop = folio;
	return 0;
}

/* Whether the buffer holding the last written byte has a disk block the
 * size may cover at once: delayed and unwritten ones wait for write-back. */
static bool zid4_da_should_update_i_disksize(struct folio *folio, unsigned long offset)
{
	struct inode *inode = folio->mapping->host;
	struct buffer_head *bh = folio_buffers(folio);
	// Steps to the buffer holding the offset: with 1024-byte blocks, offset 2500 gives idx 2 and
	// two steps from the first buffer. The offset must lie inside the folio.
	for (unsigned long idx = offset >> inode->i_blkbits; idx; idx--)
		bh = bh->b_this_page;
	return buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh);
}

int zid4_da_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct folio *folio, void *fsdata)
{
	struct inode *inode = mapping->host;
	if ((unsigned long)fsdata == FALL_BACK_TO_NONDELALLOC)
		return zid4_write_end(file, mapping, pos, len, copied, folio, fsdata);
	trace_zid4_da_write_end(inode, pos, len, copied);
	if ((unsigned long)fsdata != ZID4_CONVERT_INLINE_DATA &&
	    zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA) && zid4_has_inline_data(inode))
		return zid4_write_inline_data_end(inode, pos, len, copied, folio);
	// Bytes that were neither copied nor read would be taken as valid, so a short copy counts as
	// nothing here.
	if (copied < len && !folio_test_uptodate(folio))
		copied = 0;
	if (unlikely(!folio_buffers(folio))) {
		folio_unlock(folio);
		folio_put(folio);
		return -EIO;
	}
	const loff_t old_size = inode->i_size;
	bool disksize_changed = false;
	copied = (unsigned)block_write_end(file, mapping, pos, len, copied, folio, fsdata);
	const loff_t new_size = pos + copied;
	if (new_size > inode->i_size) {
		i_size_write(inode, new_size);
		// The last written byte, not the one after it: a new_size of 4096 gives 4095 in this page,
		// where using 4096 would wrap to offset 0 and test the wrong buffer.
		const unsigned long end = (unsigned long)((new_size - 1) & (PAGE_SIZE - 1));
		if (copied && zid4_da_should_update_i_disksize(folio, end)) {
			struct zid4_inode_info *ei = ZID4_I(inode);
			down_write(&ei->i_data_sem);
			if (new_size > ei->i_disksize)
				ei->i_disksize = new_size;
			up_write(&ei->i_data_sem);
			disksize_changed = true;
		}
	}
	folio_unlock(folio);
	folio_put(folio);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	// A write that moved neither i_disksize nor left a gap needs no transaction, which keeps the
	// common delayed write free of the journal.
	if (disksize_changed || old_size < pos) {
		struct zov2_journal_handle *handle =
			__zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_INODE, 2, 0, 0);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
		if (old_size < pos)
			zid4_zero_partial_blocks(handle, inode, old_size, pos - old_size);
		(void)__zid4_mark_inode_dirty(handle, inode, "zid4_da_do_write_end", __LINE__);
		(void)__zid4_journal_stop("zid4_da_do_write_end", __LINE__, handle);
	}
	return (int)copied;
}

bool zid4_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	WARN_ON_ONCE(!folio_test_locked(folio) && !folio_test_dirty(folio));
	WARN_ON_ONCE(!folio_buffers(folio));
	return block_dirty_folio(mapping, folio);
}

// Zeroes length bytes at from in the page cache and dirties them in the way the inode's journal
// mode asks. The range must stay within one block, since a single buffer is read, journalled and
// dirtied; zid4_block_zero_page_range sees to that.
static int __zid4_block_zero_page_range(struct zov2_journal_handle *handle, struct address_space *mapping,
					loff_t from, loff_t length)
{
	struct inode *inode = mapping->host;
	const unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	const unsigned blocksize = (unsigned)inode->i_sb->s_blocksize;
	int err = 0;
	// __GFP_FS is masked out so that reclaim for this allocation cannot re-enter the filesystem
	// while the caller's handle is running.
	struct folio *folio = __filemap_get_folio(mapping, (pgoff_t)(from >> PAGE_SHIFT),
						  FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE,
						  mapping_gfp_mask(mapping) & ~__GFP_FS);
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	sector_t iblock = (sector_t)folio->index << (PAGE_SHIFT - inode->i_blkbits);
	struct buffer_head *bh = folio_buffers(folio);
	if (!bh)
		bh = create_empty_buffers(folio, blocksize, 0);
	// Finds the buffer and block of the offset together: with 1024-byte blocks, offset 2500 passes
	// 1024 and 2048 and stops at 3072, two blocks in.
	for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
		bh = bh->b_this_page;
		iblock++;
	}
	/* Released in the running transaction: nothing to keep. */
	if (buffer_freed(bh))
		goto unlock;
	if (!buffer_mapped(bh)) {
		(void)_zid4_get_block(inode, iblock, bh, 0);
		if (!buffer_mapped(bh))
			goto unlock; /* a hole reads as zeroes already */
	}
	if (folio_test_uptodate(folio))
		set_buffer_uptodate(bh);
	// The bytes of the block that are kept must be read first, or the later write-back would store
	// garbage beside the zeroes.
	if (!buffer_uptodate(bh)) {
		if (!bh_uptodate_or_lock(bh)) {
			err = __bh_read(bh, 0, true);
			if (err < 0)
				goto unlock;
		}
		/* Until zid4's file encryption: nothing to decrypt. */
	}
	if (zid4_journals_data(inode)) {
		err = __zid4_journal_get_write_access("__zid4_block_zero_page_range", __LINE__, handle, inode->i_sb, bh,
						      ZID4_JTR_NONE);
		if (err)
			goto unlock;
	}
	folio_zero_segment(folio, offset, offset + (size_t)length);
	if (zid4_journals_data(inode)) {
		if (S_ISREG(inode->i_mode))
			folio_mark_dirty(folio);
		err = __zid4_handle_dirty_metadata("zid4_dirty_journalled_data", __LINE__, handle, nullptr, bh);
	} else {
		mark_buffer_dirty(bh);
		/* Ordered mode: the zeroes reach the disk before the commit
		 * that makes the smaller size durable. */
		struct zid4_inode_info *ei = ZID4_I(inode);
		if (zid4_inode_journal_mode(inode) == ZID4_INODE_ORDERED_DATA_MODE &&
		    (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT && ei->jinode)
			err = zov2_journal_inode_ranged_write(handle, ei->jinode, from, length);
	}
unlock:
	folio_unlock(folio);
	folio_put(folio);
	return err;
}

int zid4_block_zero_page_range(struct zov2_journal_handle *handle, struct address_space *mapping, loff_t from,
			       loff_t length)
{
	struct inode *inode = mapping->host;
	const unsigned blocksize = (unsigned)inode->i_sb->s_blocksize;
	// Bytes left in the block: from 5000 with 4096-byte blocks is 904 into its block, so max is
	// 3192. A longer or negative length is cut to this.
	const loff_t max = blocksize - (from & (blocksize - 1));
	if (length > max || length < 0)
		length = max;
	/* Until DAX: no inode is a DAX inode. */
	return __zid4_block_zero_page_range(handle, mapping, from, length);
}

void zid4_block_truncate_page(struct zov2_journal_handle *handle, struct address_space *mapping, loff_t from)
{
	const unsigned blocksize = (unsigned)mapping->host->i_sb->s_blocksize;
	/* Until zid4's file encryption: every inode's key is present. */
	(void)zid4_block_zero_page_range(handle, mapping, from, blocksize - (from & (blocksize - 1)));
}

int __zid4_journalled_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
	journal_t *journal = ZID4_SB(folio->mapping->host->i_sb)->s_journal;
	trace_zid4_journalled_invalidate_folio(folio, offset, length);
	/* The whole folio goes: its pending request to journal goes too. */
	if (offset == 0 && length == folio_size(folio))
		clear_bit(PG_checked, &folio->flags);
	return zov2_journal_invalidate_folio(journal, folio, offset, length);
}

void zid4_journalled_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
	// This hook returns nothing, so a failure can only be warned about; callers that need the
	// error use the function above.
	WARN_ON(__zid4_journalled_invalidate_folio(folio, offset, length) < 0);
}

void zid4_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
	trace_zid4_invalidate_folio(folio, offset, length);
	/* Journalled data goes through the journalled table. */
	WARN_ON(folio_buffers(folio) && buffer_jbd(folio_buffers(folio)));
	block_invalidate_folio(folio, offset, length);
}

bool zid4_release_folio(struct folio *folio, gfp_t wait)
{
	(void)wait;
	journal_t *journal = ZID4_SB(folio->mapping->host->i_sb)->s_journal;
	trace_zid4_release_folio(folio->mapping->host, folio);
	/* Waiting to be journalled whole: never released meanwhile. */
	if (test_bit(PG_checked, &folio->flags))
		return false;
	// Buffers may still belong to a transaction, so with a journal it is the journal that decides
	// whether they can go.
	if (journal)
		return zov2_journal_try_to_free_buffers(journal, folio);
	return try_to_free_buffers(folio);
}

bool zid4_journalled_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	WARN_ON_ONCE(!folio_buffers(folio));
	/* Perhaps written through a pin: journal it whole at write-back. */
	if (folio_maybe_dma_pinned(folio))
		set_bit(PG_checked, &folio->flags);
	return filemap_dirty_folio(mapping, folio);
}

int zid4_alloc_da_blocks(struct inode *inode)
{
	trace_zid4_alloc_da_blocks(inode);
	if (!ZID4_I(inode)->i_reserved_data_blocks)
		return 0;
	// Starts write-back, which does the allocation, but does not wait for it to finish.
	return filemap_flush(inode->i_mapping);
}

/* Whether every buffer covering [0, len) of the folio has its block. */
static bool zid4_folio_mapped(struct folio *folio, size_t len)
{
	// A folio without buffers says nothing about its blocks and counts as unmapped, which sends
	// the caller down the allocating path.
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return false;
	struct buffer_head *bh = head;
	size_t start = 0;
	do {
		if (start < len && !buffer_mapped(bh))
			return false;
		start += bh->b_size;
		bh = bh->b_this_page;
	} while (bh != head);
	return true;
}

// Makes a page writable for a store through a mapping: its blocks are reserved, found present or
// allocated before the store happens. VM_FAULT_LOCKED hands the folio back locked; VM_FAULT_NOPAGE
// makes the access fault again. The invalidate lock is held shared throughout, keeping truncation
// out.
unsigned int zid4_page_mkwrite(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio = page_folio(vmf->page);
	struct file *file = vma->vm_file;
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	get_block_t *get_block = zid4_get_block;
	int err = 0, retries = 0;
	vm_fault_t ret;
	size_t len = 0;

	if (unlikely(IS_IMMUTABLE(inode)))
		return VM_FAULT_SIGBUS;
	sb_start_pagefault(inode->i_sb);
	file_update_time(file);
	down_read(&mapping->invalidate_lock);
	/* A store through a mapping needs block 0 behind the page. */
	err = zid4_convert_inline_data(inode);
	if (err)
		goto out_ret;
	if (!zid4_journals_data(inode)) {
		if ((ZID4_SB(inode->i_sb)->s_mount_opt & ZID4_MOUNT_DELALLOC) && !zid4_nonda_switch(inode->i_sb)) {
			do {
				err = block_page_mkwrite(vma, vmf, zid4_da_get_block_prep);
			} while (err == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries));
			goto out_ret;
		}
		folio_lock(folio);
		const loff_t size = i_size_read(inode);
		if (folio->mapping != mapping || folio_pos(folio) > size) {
			folio_unlock(folio);
			ret = VM_FAULT_NOPAGE;
			goto out;
		}
		len = folio_size(folio);
		// The last folio may reach past the end of the file: with size 10000, a 4096-byte folio at
		// 8192 needs blocks for just 1808 bytes.
		if (folio_pos(folio) + (loff_t)len > size)
			len = (size_t)(size - folio_pos(folio));
		/* Every block is there: nothing to allocate, no transaction. */
		if (zid4_folio_mapped(folio, len)) {
			folio_wait_stable(folio);
			ret = VM_FAULT_LOCKED;
			goto out;
		}
		// The loop below starts a handle before it locks the folio, the same order as in
		// zid4_write_begin.
		folio_unlock(folio);
		if (zid4_dioread_nolock(inode))
			get_block = zid4_get_block_unwritten;
	}
	for (;;) {
		struct zov2_journal_handle *handle = __zid4_journal_start_sb(
			inode, inode->i_sb, 6308, ZID4_HT_WRITE_PAGE, zid4_writepage_trans_blocks(inode), 0, 0);
		if (IS_ERR(handle)) {
			ret = VM_FAULT_SIGBUS;
			goto out;
		}
		if (!zid4_journals_data(inode)) {
			err = block_page_mkwrite(vma, vmf, get_block);
		} else {
			folio_lock(folio);
			const loff_t size = i_size_read(inode);
			if (folio->mapping != mapping || folio_pos(folio) > size) {
				folio_unlock(folio);
				__zid4_journal_stop("zid4_page_mkwrite", 6355, handle);
				ret = VM_FAULT_NOPAGE;
				goto out;
			}
			len = folio_size(folio);
			if (folio_pos(folio) + (loff_t)len > size)
				len = (size_t)(size - folio_pos(folio));
			// The position is used only for its offset in the page, so 0 means the start of this
			// folio, wherever it lies in the file.
			err = zid4_block_write_begin(handle, folio, 0, (unsigned)len, zid4_get_block);
			if (!err) {
				if (zid4_journal_folio_buffers(handle, folio, len)) {
					folio_unlock(folio);
					__zid4_journal_stop("zid4_page_mkwrite", 6344, handle);
					ret = VM_FAULT_SIGBUS;
					goto out;
				}
			} else {
				folio_unlock(folio);
			}
		}
		__zid4_journal_stop("zid4_page_mkwrite", 6344, handle);
		// The handle is stopped before the retry check, because waiting for a commit to free space
		// while holding a handle open would block that commit.
		if (err != -ENOSPC || !zid4_should_retry_alloc(inode->i_sb, &retries))
			break;
	}
out_ret:
	switch (err) {
	case 0:
		ret = VM_FAULT_LOCKED;
		break;
	case -EFAULT:
	case -EAGAIN:
		ret = VM_FAULT_NOPAGE;
		break;
	case -ENOMEM:
		ret = VM_FAULT_OOM;
		break;
	default:
		ret = VM_FAULT_SIGBUS;
		break;
	}
out:
	up_read(&mapping->invalidate_lock);
	sb_end_pagefault(inode->i_sb);
	return ret;
}

// Journals the first len bytes of a locked folio in two walks: write access for the buffers, then
// dirtying. The second walk runs even if the first failed, and the earliest error is returned.
int zid4_journal_folio_buffers(struct zov2_journal_handle *handle, struct folio *folio, size_t len)
{
	struct buffer_head *page_bufs = folio_buffers(folio);
	struct inode *inode = folio->mapping->host;
	int ret = zid4_walk_page_buffers(handle, inode, page_bufs, 0, (unsigned)len, nullptr,
					 do_journal_get_write_access);
	int err = zid4_walk_page_buffers(handle, inode, page_bufs, 0, (unsigned)len, nullptr, write_end_fn);
	if (!ret)
		ret = err;
	// Without a journal the handle is a small count and must not be dereferenced, so the steps
	// that need a transaction are skipped.
	if ((unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT) {
		struct zid4_inode_info *ei = ZID4_I(inode);
		if (ei->jinode) {
			err = zov2_journal_inode_ranged_write(handle, ei->jinode, folio_pos(folio), (loff_t)len);
			if (!ret)
				ret = err;
		}
		if (handle->h_transaction)
			ei->i_datasync_tid = handle->h_transaction->t_tid;
	}
	return ret;
}
