/*
 * fallocate of zid4 files: preallocation as unwritten extents, zeroing a
 * range by turning it unwritten, punching (handed to the truncation
 * code), collapsing a range (the rest of the file moves left) and
 * inserting one (the rest moves right) by shifting extents; and the
 * mapping reports: fiemap over data or attribute storage, and the
 * extent-status cache in fiemap form.
 */
#include <korvu/attr.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fiemap.h>
#include <korvu/fs.h>
#include <korvu/iomap.h>
#include <korvu/pagemap.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <uapi/korvu/falloc.h>

#include "mballoc.h"
#include "zid4.h"

namespace {

constexpr int kHandleMisc = 0, kHandleTruncate = 5;
// The exclusive end of the block range. zid4_ext_shift_extents also uses it to mark that no
// restart position is stored yet; kLastBlock, one below, is the highest block it searches for.
constexpr unsigned kEndBlock = 0xFFFFFFFFu;
constexpr zid4_lblk_t kLastBlock = 0xFFFFFFFEu;
/* The longest unwritten extent. */
constexpr unsigned kMaxUnwrittenLen = 32767;
/* The status-cache report's own flag, beside the fiemap ones: a hole. */
constexpr u32 kExtHole = 0x08000000;

bool synchronous(struct inode *inode) { return IS_SYNC(inode) || (inode->i_sb->s_flags & SB_SYNCHRONOUS); }

handle_t *start(struct inode *inode, int type, int blocks, int revoke, unsigned line)
{
	return __zid4_journal_start_sb(inode, inode->i_sb, line, type, blocks, 0, revoke);
}

int revoke_records(struct inode *inode) { return (int)(8 * ZID4_SB(inode->i_sb)->s_cluster_ratio); }

/* The size after a change that must reach new_size, on the inode; the
 * page cache learns of growth. */
void update_sizes(struct inode *inode, loff_t new_size)
{
	if (new_size > i_size_read(inode))
		i_size_write(inode, new_size);
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (new_size > ei->i_disksize) {
		down_write(&ei->i_data_sem);
		// Tested again under i_data_sem, since another task may have raised i_disksize after the
		// first look; storing without the test could lower it.
		if (new_size > ei->i_disksize)
			ei->i_disksize = new_size;
		up_write(&ei->i_data_sem);
	}
}

/* The new size a range ending at offset + len asks for, or 0 to keep. */
int wanted_size(struct inode *inode, int mode, loff_t offset, loff_t len, loff_t *new_size)
{
	*new_size = 0;
	// i_disksize can lag behind i_size, so both are compared. With i_size 8192, i_disksize 4096
	// and a range ending at 6000, the result is 6000, and update_sizes then raises only
	// i_disksize.
	if (!(mode & FALLOC_FL_KEEP_SIZE) &&
	    (offset + len > i_size_read(inode) || offset + len > ZID4_I(inode)->i_disksize)) {
		*new_size = offset + len;
		return inode_newsize_ok(inode, *new_size);
	}
	return 0;
}

bool sync_file(struct file *file) { return file->f_flags & (O_SYNC | O_DSYNC); }

} // namespace

// offset and len count blocks, new_size is in bytes, with 0 to leave the sizes alone. The work
// takes as many handles as needed, and each moves the sizes along with its own blocks. A failure
// midway therefore leaves the earlier chunks allocated and the sizes at their end.
int zid4_alloc_file_blocks(struct file *file, zid4_lblk_t offset, zid4_lblk_t len, loff_t new_size, int flags)
{
	struct inode *inode = file_inode(file);
	int ret = 0, ret2 = 0, retries = 0;
	// i_size moves on with each chunk, while the zeroing below has to start at the old end of the
	// file.
	const loff_t size_at_entry = i_size_read(inode);
	struct zid4_map_blocks map = {};
	// A request that fits in one unwritten extent is passed on as it is, without being normalized
	// to another size.
	if (len <= kMaxUnwrittenLen)
		flags |= ZID4_GET_BLOCKS_NO_NORMALIZE;
	map.m_lblk = offset;
	map.m_len = len;
	int depth = ext_depth(inode);
	int credits = zid4_chunk_trans_blocks(inode, (int)len);
retry:
	while (len) {
		// A chunk may have deepened the extent tree, and the credits depend on its depth.
		if (depth != ext_depth(inode)) {
			credits = zid4_chunk_trans_blocks(inode, (int)len);
			depth = ext_depth(inode);
		}
		handle_t *handle = start(inode, ZID4_HT_MAP_BLOCKS, credits, revoke_records(inode), __LINE__);
		if (IS_ERR(handle)) {
			ret = (int)PTR_ERR(handle);
			break;
		}
		ret = zid4_map_blocks(handle, inode, &map, flags);
		if (ret <= 0) {
			zid4_mark_inode_dirty(handle, inode);
			__zid4_journal_stop(__func__, __LINE__, handle);
			break;
		}
		// Progress was made, so a later shortage of space gets the full number of retries again.
		retries = 0;
		// Fewer blocks than asked may have been mapped; ret says how many, and the next round goes
		// on behind them.
		map.m_lblk += (zid4_lblk_t)ret;
		map.m_len = len = len - (zid4_lblk_t)ret;
		loff_t epos = (loff_t)map.m_lblk << inode->i_blkbits;
		inode_set_ctime_current(inode);
		if (new_size) {
			// The last block may reach past the wanted size. With 4096-byte blocks and new_size
			// 10000, three blocks end at 12288, and the size stops at 10000.
			if (epos > new_size)
				epos = new_size;
			const loff_t old = i_size_read(inode);
			update_sizes(inode, epos);
			if (i_size_read(inode) > old)
				inode_set_mtime_to_ts(inode, inode_get_ctime(inode));
			// The file now extends beyond its old end, so the rest of the old last block becomes
			// visible and has to read as zeros.
			if (epos > size_at_entry) {
				pagecache_isize_extended(inode, size_at_entry, epos);
				zid4_zero_partial_blocks(handle, inode, size_at_entry, epos - size_at_entry);
			}
		}
		ret2 = zid4_mark_inode_dirty(handle, inode);
		zid4_update_inode_fsync_trans(handle, inode, 1);
		int ret3 = __zid4_journal_stop(__func__, __LINE__, handle);
		ret2 = ret3 ? ret3 : ret2;
		if (unlikely(ret2))
			break;
	}
	// The retry goes on with the blocks that remain, since len and map already stand behind the
	// finished ones.
	if (ret == -ENOSPC && zid4_should_retry_alloc(inode->i_sb, &retries)) {
		ret = 0;
		goto retry;
	}
	// A positive ret is only the block count of the last chunk, so ret2 then holds the outcome.
	return ret > 0 ? ret2 : ret;
}

namespace {

long zid4_do_fallocate(struct file *file, loff_t offset, loff_t len, int mode)
{
	struct inode *inode = file_inode(file);
	if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return -EOPNOTSUPP;
	const unsigned blkbits = inode->i_blkbits;
	const zid4_lblk_t lblk = (zid4_lblk_t)(offset >> blkbits);
	// Counts each block the range touches. With 4096-byte blocks, offset 4000 and len 200 end at
	// 4200, which rounds up to block 2, so two blocks are needed for 200 bytes.
	const zid4_lblk_t count =
		(zid4_lblk_t)(ZID4_BLOCK_ALIGN(offset + len, blkbits) >> blkbits) - lblk;
	loff_t new_size;
	int ret = wanted_size(inode, mode, offset, len, &new_size);
	if (ret)
		return ret;
	ret = zid4_alloc_file_blocks(file, lblk, count, new_size, ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT);
	if (ret)
		return ret;
	// A file opened for synchronous writing needs the change on disk before the call returns.
	if (sync_file(file) && ZID4_SB(inode->i_sb)->s_journal)
		ret = zid4_fc_commit(ZID4_SB(inode->i_sb)->s_journal, ZID4_I(inode)->i_sync_tid);
	return ret;
}

// Whole blocks are turned unwritten and so read as zeros without data being written; only partial
// blocks at the edges are zeroed by content. zid4_fallocate holds the inode lock and
// invalidate_lock meanwhile, so page faults cannot refill the dropped range.
long zid4_zero_range(struct file *file, loff_t offset, loff_t len, int mode)
{
	struct inode *inode = file_inode(file);
	const unsigned blkbits = inode->i_blkbits;
	const loff_t end = offset + len;
	if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return -EOPNOTSUPP;
	loff_t new_size;
	int ret = wanted_size(inode, mode, offset, len, &new_size);
	if (ret)
		return ret;
	const int flags = ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT;
	/* Partial blocks at the edges need blocks to zero into. */
	if ((offset | end) & ((1 << blkbits) - 1)) {
		const zid4_lblk_t lblk = (zid4_lblk_t)(offset >> blkbits);
		const zid4_lblk_t count = (zid4_lblk_t)(ZID4_BLOCK_ALIGN(end, blkbits) >> blkbits) - lblk;
		ret = zid4_alloc_file_blocks(file, lblk, count, new_size, flags);
		if (ret)
			return ret;
	}
	// Done while the pages still exist: i_disksize may lag behind i_size, and dirty pages dropped
	// in the next step no longer raise it through write-back.
	ret = zid4_update_disksize_before_punch(inode, offset, len);
	if (ret)
		return ret;
	ret = zid4_truncate_page_cache_block_range(inode, offset, end);
	if (ret)
		return ret;
	// The start rounds up and the end down, so only whole blocks are converted. Bytes 1000 to
	// 10000 with 4096-byte blocks give first 1 and stop 2: block 1 is converted, 0 and 2 are
	// edges. For a range within one block stop is not above first, and nothing is converted.
	const zid4_lblk_t first = (zid4_lblk_t)(ZID4_BLOCK_ALIGN(offset, blkbits) >> blkbits);
	const zid4_lblk_t stop = (zid4_lblk_t)(end >> blkbits);
	if (stop > first) {
		ret = zid4_alloc_file_blocks(file, first, stop - first, new_size,
					     flags | ZID4_GET_BLOCKS_CONVERT_UNWRITTEN | ZID4_EX_NOCACHE);
		if (ret)
			return ret;
	}
	// With both ends on block boundaries there is no edge left to zero, and the allocation above
	// has already moved the sizes.
	if (!((offset | end) & ((1 << blkbits) - 1)))
		return 0;
	// Room for two separate edge blocks and the inode. When file data is journalled, the two data
	// blocks need credits as well.
	int credits = 2 * zid4_ext_index_trans_blocks(inode, 2) + 1;
	if (zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE)
		credits += 2;
	handle_t *handle = start(inode, kHandleMisc, credits, 0, __LINE__);
	if (IS_ERR(handle)) {
		ret = (int)PTR_ERR(handle);
		__zid4_std_error(inode->i_sb, __func__, __LINE__, ret);
		return ret;
	}
	ret = zid4_zero_partial_blocks(handle, inode, offset, len);
	if (!ret) {
		inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
		if (new_size)
			update_sizes(inode, new_size);
		ret = zid4_mark_inode_dirty(handle, inode);
		if (!ret) {
			zid4_update_inode_fsync_trans(handle, inode, 1);
			if (sync_file(file) && zid4_handle_valid(handle))
				handle->h_sync = 1;
		}
	}
	// The handle is stopped on failure too, and the earlier error is the one returned.
	int ret2 = __zid4_journal_stop(__func__, __LINE__, handle);
	return ret ? ret : ret2;
}

/* Writes back and drops the page cache from the page holding offset on
 * (keeping the data of [offset, skip_end) out of the write-back). */
int flush_from(struct inode *inode, loff_t offset, loff_t skip_end)
{
	// The page cache is dropped in whole pages. With 64 KiB pages, offset 20480 gives start 0, and
	// the valid bytes ahead of offset must be written first or they would go with the page. Data
	// behind the range is written too, as its pages will not match the shifted blocks. Nothing is
	// dropped if a write-back fails.
	const loff_t start = round_down(offset, (loff_t)PAGE_SIZE);
	int ret = filemap_write_and_wait_range(inode->i_mapping, start, offset);
	if (!ret)
		ret = filemap_write_and_wait_range(inode->i_mapping, skip_end, LLONG_MAX);
	if (!ret)
		truncate_pagecache(inode, start);
	return ret;
}

/* The sizes as an operation of the whole file leaves them. */
void finish_range_op(handle_t *handle, struct inode *inode)
{
	zid4_update_inode_fsync_trans(handle, inode, 1);
	if (synchronous(inode) && zid4_handle_valid(handle))
		handle->h_sync = 1;
}

/* The checks and start both shifting operations share: extent-mapped,
 * cluster aligned, inside the file (a collapse must also end inside it),
 * the page cache written back and dropped from the page holding offset,
 * a handle, and no fast commit of the transaction. */
handle_t *range_op_start(struct file *file, loff_t offset, loff_t len, bool collapse)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	const loff_t cluster = (loff_t)sb->s_blocksize << ZID4_SB(sb)->s_cluster_bits;
	if (!zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return (handle_t *)ERR_PTR(-EOPNOTSUPP);
	// One test for both values, as a low bit in either shows up in the OR. With 4096-byte blocks
	// and 16 blocks to a cluster, cluster is 65536, so a len of 4096 is refused.
	if ((offset | len) & (cluster - 1))
		return (handle_t *)ERR_PTR(-EINVAL);
	// A collapse that reaches the end of the file would have nothing to move and amount to a
	// truncation; it is refused.
	if ((collapse ? offset + len : offset) >= i_size_read(inode))
		return (handle_t *)ERR_PTR(-EINVAL);
	// Compared by subtraction, because the sum of i_size and len could overflow.
	if (!collapse && len > sb->s_maxbytes - i_size_read(inode))
		return (handle_t *)ERR_PTR(-EFBIG);
	// A collapse leaves out the bytes it is about to remove. An insertion passes offset twice and
	// so has everything from the page start on written.
	int ret = flush_from(inode, offset, collapse ? offset + len : offset);
	if (ret)
		return (handle_t *)ERR_PTR(ret);
	handle_t *handle = start(inode, kHandleTruncate, zid4_writepage_trans_blocks(inode), revoke_records(inode),
				 __LINE__);
	if (!IS_ERR(handle))
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_FALLOC_RANGE, handle);
	return handle;
}

long zid4_collapse_range(struct file *file, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	handle_t *handle = range_op_start(file, offset, len, true);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	int ret;
	const zid4_lblk_t first = (zid4_lblk_t)(offset >> sb->s_blocksize_bits);
	const zid4_lblk_t stop = (zid4_lblk_t)((offset + len) >> sb->s_blocksize_bits);
	struct zid4_inode_info *ei = ZID4_I(inode);
	down_write(&ei->i_data_sem);
	zid4_discard_preallocations(inode);
	// Blocks behind the range get new logical numbers, so each cached record from first on goes
	// stale. The length makes the last block cleared first + (kEndBlock - first) - 1, which is
	// kLastBlock.
	zid4_es_remove_extent(inode, first, kEndBlock - first);
	// The range must be empty before the shift, which refuses to move extents onto blocks in use.
	// The end is inclusive, hence stop - 1.
	ret = zid4_ext_remove_space(inode, first, stop - 1);
	if (!ret) {
		zid4_discard_preallocations(inode);
		ret = zid4_ext_shift_extents(inode, handle, stop, stop - first, SHIFT_LEFT);
	}
	// The sizes stay as they were, because extents may still lie at their old places near the old
	// end.
	if (ret) {
		up_write(&ei->i_data_sem);
		__zid4_journal_stop(__func__, __LINE__, handle);
		return ret;
	}
	const loff_t new_size = i_size_read(inode) - len;
	i_size_write(inode, new_size);
	ei->i_disksize = new_size;
	up_write(&ei->i_data_sem);
	inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	ret = zid4_mark_inode_dirty(handle, inode);
	if (!ret)
		finish_range_op(handle, inode);
	int ret2 = __zid4_journal_stop(__func__, __LINE__, handle);
	return ret ? ret : ret2;
}

// Opens a hole at offset: the file grows, an extent that straddles offset is split, and the
// extents from there on move right by len.
long zid4_insert_range(struct file *file, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	handle_t *handle = range_op_start(file, offset, len, false);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	int ret;
	/* The sizes grow first: a crash mid-shift leaves no extent past them. */
	struct zid4_inode_info *ei = ZID4_I(inode);
	i_size_write(inode, i_size_read(inode) + len);
	ei->i_disksize += len;
	inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
	ret = zid4_mark_inode_dirty(handle, inode);
	if (ret)
		goto out_stop;
	{
		const zid4_lblk_t first = (zid4_lblk_t)(offset >> sb->s_blocksize_bits);
		const zid4_lblk_t shift = (zid4_lblk_t)(len >> sb->s_blocksize_bits);
		down_write(&ei->i_data_sem);
		zid4_discard_preallocations(inode);
		struct zid4_ext_path *path = zid4_find_extent(inode, first, nullptr, 0);
		if (IS_ERR(path)) {
			up_write(&ei->i_data_sem);
			ret = (int)PTR_ERR(path);
			goto out_stop;
		}
		zid4_lblk_t from = first;
		struct zid4_extent *ex = path[path->p_depth].p_ext;
		if (ex) {
			const zid4_lblk_t ee_start = le32_to_cpu(ex->ee_block);
			const int ee_len = zid4_ext_get_actual_len(ex);
			// Only an extent that begins before first and runs past it is split. Extent 10-19 with
			// first 15 becomes 10-14, which stays, and 15-19, which moves.
			if (first > ee_start && first < ee_start + (zid4_lblk_t)ee_len) {
				// Both halves of an unwritten extent must stay unwritten, or old disk contents
				// would become readable as file data.
				const int split_flag =
					zid4_ext_is_unwritten(ex) ? ZID4_EXT_MARK_UNWRIT1 | ZID4_EXT_MARK_UNWRIT2 : 0;
				path = zid4_split_extent_at(handle, inode, path, first, split_flag,
							    ZID4_EX_NOCACHE | ZID4_GET_BLOCKS_PRE_IO |
								    ZID4_GET_BLOCKS_METADATA_NOFAIL);
			}
			// An extent found to start after first has a hole in front of it, so the shift can
			// begin at the extent itself.
			if (ee_start > from)
				from = ee_start;
		}
		if (IS_ERR(path)) {
			up_write(&ei->i_data_sem);
			ret = (int)PTR_ERR(path);
			goto out_stop;
		}
		zid4_free_ext_path(path);
		// Must happen along with the shift, or lookups would find the old block numbers in the
		// cache.
		zid4_es_remove_extent(inode, first, kEndBlock - first);
		ret = zid4_ext_shift_extents(inode, handle, from, shift, SHIFT_RIGHT);
		up_write(&ei->i_data_sem);
	}
	if (!ret)
		finish_range_op(handle, inode);
out_stop:
	int ret2 = __zid4_journal_stop(__func__, __LINE__, handle);
	return ret ? ret : ret2;
}

/* Shifts the extents of one leaf from `start` on; index keys above move
 * along while the leaf's first extent moved. */
int zid4_ext_shift_path_extents(struct zid4_ext_path *path, zid4_lblk_t shift, struct inode *inode,
				handle_t *handle, int direction)
{
	// Works upwards from the leaf, with depth falling to 0 at the root. p_ext has to point at the
	// first extent to move; entries before it in the leaf keep their place.
	int depth = path->p_depth, err = 0;
	bool update = false;
	while (depth >= 0) {
		if (depth == path->p_depth) {
			struct zid4_extent *ex_start = path[depth].p_ext;
			if (!ex_start)
				return -EFSCORRUPTED;
			struct zid4_extent *ex_last = EXT_LAST_EXTENT(path[depth].p_hdr);
			// If the leaf's first extent moves, index keys may change on each level up to the
			// root, so the credits grow with the depth. Otherwise the leaf is the only tree block
			// changed.
			const int credits = ex_start == EXT_FIRST_EXTENT(path[depth].p_hdr) ? depth + 2 : 3;
			// Asked for before the leaf is touched, so a restart never finds it half shifted.
			err = zid4_datasem_ensure_credits(handle, inode, credits, zid4_writepage_trans_blocks(inode), 0);
			if (err) {
				/* The handle restarted: the walk starts over. */
				if (err > 0)
					err = -EAGAIN;
				return err;
			}
			err = zid4_ext_get_access(handle, inode, path + depth);
			if (err)
				return err;
			if (ex_start == EXT_FIRST_EXTENT(path[depth].p_hdr))
				update = true;
			// A left shift goes from the first extent to the last and a right shift from the last
			// to the first, so an extent never lands on one that has yet to move.
			while (ex_start <= ex_last) {
				if (direction == SHIFT_LEFT) {
					// After a merge the later entries slide down one slot. ex_start then already
					// points at the next extent, and ex_last drops by one instead.
					ex_start->ee_block = cpu_to_le32(le32_to_cpu(ex_start->ee_block) - shift);
					/* The extent before may take this one in. */
					if (ex_start > EXT_FIRST_EXTENT(path[depth].p_hdr) &&
					    zid4_ext_try_to_merge_right(inode, path, ex_start - 1))
						ex_last--;
					else
						ex_start++;
				} else {
					ex_last->ee_block = cpu_to_le32(le32_to_cpu(ex_last->ee_block) + shift);
					zid4_ext_try_to_merge_right(inode, path, ex_last);
					ex_last--;
				}
			}
			err = zid4_ext_dirty(handle, inode, path + depth);
			if (err)
				return err;
			// A leaf that is itself the root has no keys above it, and if its first extent stayed
			// in place, the parent's key still holds.
			if (--depth < 0 || !update)
				break;
		}
		/* The parent's key follows its first child. */
		err = zid4_ext_get_access(handle, inode, path + depth);
		if (err)
			return err;
		if (direction == SHIFT_LEFT)
			path[depth].p_idx->ei_block = cpu_to_le32(le32_to_cpu(path[depth].p_idx->ei_block) - shift);
		else
			path[depth].p_idx->ei_block = cpu_to_le32(le32_to_cpu(path[depth].p_idx->ei_block) + shift);
		err = zid4_ext_dirty(handle, inode, path + depth);
		if (err)
			return err;
		/* Keys above move only while this is the first entry. */
		if (path[depth].p_idx != EXT_FIRST_INDEX(path[depth].p_hdr))
			break;
		depth--;
	}
	return err;
}

} // namespace

// Moves the extents from start on by shift blocks, one leaf per round: upwards from start for a
// left shift, downwards from the last extent for a right one. Returns -EINVAL before changing
// anything if there is no room for the move. The caller holds i_data_sem and has to drop the stale
// status records.
int zid4_ext_shift_extents(struct inode *inode, handle_t *handle, zid4_lblk_t start, zid4_lblk_t shift,
			   enum SHIFT_DIRECTION direction)
{
	struct zid4_ext_path *path;
	int ret = 0;
	zid4_lblk_t stop, *iterator, ex_start, ex_end, tmp = kEndBlock;
	ret = 0;
	/* The last extent bounds the walk. */
	path = zid4_find_extent(inode, kLastBlock, nullptr, ZID4_EX_NOCACHE);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	{
		const int depth = path->p_depth;
		struct zid4_extent *extent = path[depth].p_ext;
		// A file without extents has nothing to move, and ret is still 0.
		if (!extent)
			goto out;
		stop = le32_to_cpu(extent->ee_block);
		if (direction == SHIFT_LEFT) {
			path = zid4_find_extent(inode, start - 1, path, ZID4_EX_NOCACHE);
			if (IS_ERR(path))
				return (int)PTR_ERR(path);
			extent = path[path->p_depth].p_ext;
			if (extent) {
				ex_start = le32_to_cpu(extent->ee_block);
				ex_end = ex_start + (zid4_lblk_t)zid4_ext_get_actual_len(extent);
			} else {
				ex_start = 0;
				ex_end = 0;
			}
			// The gap in front of start must be at least shift blocks wide. If the extent before
			// it ends at block 9, ex_end is 10; with start 14 a shift of 4 fits, while 5 is
			// refused.
			if ((start == ex_start && shift > ex_start) || shift > start - ex_end) {
				ret = -EINVAL;
				goto out;
			}
		} else {
			// After the move the last extent may end at kEndBlock at most. The subtraction keeps
			// the test itself from overflowing.
			if (shift > kEndBlock - (stop + (zid4_lblk_t)zid4_ext_get_actual_len(extent))) {
				ret = -EINVAL;
				goto out;
			}
		}
	}
again:
	/* From the start, or after a restarted handle from the remembered
	 * block. */
	iterator = direction == SHIFT_LEFT ? &start : &stop;
	// Leaves already shifted must not be shifted twice, so a restart resumes at the leaf being
	// worked on and not at the beginning.
	if (tmp != kEndBlock)
		*iterator = tmp;
	while (iterator && start <= stop) {
		path = zid4_find_extent(inode, *iterator, path, ZID4_EX_NOCACHE);
		if (IS_ERR(path))
			return (int)PTR_ERR(path);
		const int depth = path->p_depth;
		struct zid4_extent *extent = path[depth].p_ext;
		if (!extent) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, EFSCORRUPTED, "unexpected hole at %lu",
					   (unsigned long)*iterator);
			ret = -EFSCORRUPTED;
			goto out;
		}
		if (direction == SHIFT_LEFT && *iterator > le32_to_cpu(extent->ee_block)) {
			/* A hole: on to the next extent. */
			if (extent < EXT_LAST_EXTENT(path[depth].p_hdr)) {
				path[depth].p_ext++;
			} else {
				*iterator = zid4_ext_next_allocated_block(path);
				// The loop condition decides: if the next extent lies past stop, the walk is over.
				continue;
			}
		}
		// Stored before the iterator advances, as the shift below may ask for a restart of this
		// same round.
		tmp = *iterator;
		if (direction == SHIFT_LEFT) {
			// Read before the leaf is shifted, as the leaves behind it still carry their old
			// numbers. The next round starts right after this leaf's last extent.
			extent = EXT_LAST_EXTENT(path[depth].p_hdr);
			*iterator = le32_to_cpu(extent->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(extent);
		} else {
			extent = EXT_FIRST_EXTENT(path[depth].p_hdr);
			// If the leaf begins after start, all of it moves and the walk goes on with the block
			// before it. If it begins at start, this is the last round. If it begins earlier, the
			// extents are stepped back to the first one at or after start, also for a last round;
			// without such an extent nothing is left to do.
			if (le32_to_cpu(extent->ee_block) > start) {
				*iterator = le32_to_cpu(extent->ee_block) - 1;
			} else if (le32_to_cpu(extent->ee_block) == start) {
				iterator = nullptr;
			} else {
				extent = EXT_LAST_EXTENT(path[depth].p_hdr);
				while (le32_to_cpu(extent->ee_block) >= start)
					extent--;
				if (extent == EXT_LAST_EXTENT(path[depth].p_hdr))
					break;
				extent++;
				iterator = nullptr;
			}
			path[depth].p_ext = extent;
		}
		ret = zid4_ext_shift_path_extents(path, shift, inode, handle, direction);
		if (ret == -EAGAIN)
			goto again;
		if (ret)
			break;
	}
out:
	zid4_free_ext_path(path);
	return ret;
}

long zid4_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	const int supported = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE |
			      FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE;
	if ((inode->i_flags & S_ENCRYPTED) && (mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE)))
		return -EOPNOTSUPP;
	if (mode & ~supported)
		return -EOPNOTSUPP;
	inode_lock(inode);
	// The operations below work on extents, so data kept inside the inode has to move out to
	// blocks first.
	long ret = zid4_convert_inline_data(inode);
	if (ret)
		goto out_inode;
	// Direct I/O already under way could otherwise still write to blocks that are about to be
	// freed or moved.
	inode_dio_wait(inode);
	ret = file_modified(file);
	if (ret)
		goto out_inode;
	// Plain preallocation drops no pages, so it can do without invalidate_lock.
	if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE))) {
		ret = zid4_do_fallocate(file, offset, len, mode);
		goto out_inode;
	}
	// Keeps page faults from bringing pages back while the blocks beneath them are removed or
	// moved.
	down_write(&inode->i_mapping->invalidate_lock);
	ret = zid4_break_layouts(inode);
	if (!ret) {
		if (mode & FALLOC_FL_PUNCH_HOLE)
			ret = zid4_punch_hole(file, offset, len);
		else if (mode & FALLOC_FL_COLLAPSE_RANGE)
			ret = zid4_collapse_range(file, offset, len);
		else if (mode & FALLOC_FL_INSERT_RANGE)
			ret = zid4_insert_range(file, offset, len);
		else
			ret = zid4_zero_range(file, offset, len, mode);
	}
	up_write(&inode->i_mapping->invalidate_lock);
out_inode:
	inode_unlock(inode);
	return ret;
}

/* --- mapping reports --- */

int zid4_iomap_xattr_begin(struct inode *inode, loff_t offset, loff_t length, unsigned flags, struct iomap *iomap,
			   struct iomap *srcmap)
{
	(void)length;
	(void)flags;
	(void)srcmap;
	struct zid4_inode_info *ei = ZID4_I(inode);
	u64 addr;
	u64 len;
	u16 type;
	// Attribute space inside the inode takes precedence: if it is in use, a separate attribute
	// block is not reported.
	if (zid4_test_inode_state(inode, ZID4_STATE_XATTR)) {
		struct zid4_iloc iloc;
		int error = zid4_get_inode_loc(inode, &iloc);
		if (error)
			return error;
		// The address is the inode's place on disk plus its fixed part and extra fields, and the
		// length is what remains of the inode. A 256-byte inode with a 128-byte fixed part and
		// i_extra_isize 32 leaves 96 bytes.
		addr = ((u64)iloc.bh->b_blocknr << inode->i_sb->s_blocksize_bits) + iloc.offset +
		       ZID4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
		len = (u64)ZID4_SB(inode->i_sb)->s_inode_size - ZID4_GOOD_OLD_INODE_SIZE - ei->i_extra_isize;
		type = IOMAP_INLINE;
		brelse(iloc.bh);
	} else if (ei->i_file_acl) {
		addr = (u64)ei->i_file_acl << inode->i_sb->s_blocksize_bits;
		len = inode->i_sb->s_blocksize;
		type = IOMAP_MAPPED;
	} else {
		return -ENOENT;
	}
	iomap->addr = addr;
	iomap->offset = 0;
	iomap->length = len;
	iomap->type = type;
	iomap->flags = 0;
	// The storage is one run from offset 0, so a request at or past its length finds nothing more.
	if ((u64)offset >= iomap->length)
		return -ENOENT;
	return 0;
}

const struct iomap_ops zid4_iomap_xattr_ops = {
	.iomap_begin = zid4_iomap_xattr_begin,
	.iomap_end = nullptr,
};

namespace {

/* The range a report may cover: 0, -EINVAL for no length, -EFBIG for a
 * start past the largest file. */
int fiemap_range(struct inode *inode, u64 start, u64 *len)
{
	// Files without extents have a size limit of their own.
	const u64 maxbytes = zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) ? (u64)inode->i_sb->s_maxbytes
									     : (u64)ZID4_SB(inode->i_sb)->s_bitmap_maxbytes;
	if (*len == 0)
		return -EINVAL;
	if (start > maxbytes)
		return -EFBIG;
	// Avoids start + len, which could overflow. With maxbytes 1000, start 900 and len 200, 1000 -
	// 200 = 800 is below 900, so len becomes 1000 - 900 = 100.
	if (*len > maxbytes || maxbytes - *len < start)
		*len = maxbytes - start;
	return 0;
}

} // namespace

int zid4_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	// The flag asks for the extents to be loaded into the status cache. It is cleared once served,
	// so the mapping walk does not see it.
	if (fieinfo->fi_flags & FIEMAP_FLAG_CACHE) {
		int error = zid4_ext_precache(inode);
		if (error)
			return error;
		fieinfo->fi_flags &= ~FIEMAP_FLAG_CACHE;
	}
	int error = fiemap_range(inode, start, &len);
	if (error)
		return error;
	if (fieinfo->fi_flags & FIEMAP_FLAG_XATTR) {
		fieinfo->fi_flags &= ~FIEMAP_FLAG_XATTR;
		return iomap_fiemap(inode, fieinfo, start, len, &zid4_iomap_xattr_ops);
	}
	return iomap_fiemap(inode, fieinfo, start, len, &zid4_iomap_report_ops);
}

// Shows what the status cache knows and does not read the extent tree for blocks it lacks. The
// report ends at the first lookup that misses, so an uncached start block gives an empty one.
// Records are reported whole, even if the first begins before start.
int zid4_get_es_cache(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
	if (zid4_has_inline_data(inode)) {
		down_read(&ZID4_I(inode)->xattr_sem);
		// Looked at again under xattr_sem, since the data may have been moved out to blocks after
		// the first test.
		const bool has_inline = zid4_has_inline_data(inode);
		up_read(&ZID4_I(inode)->xattr_sem);
		if (has_inline)
			return 0;
	}
	if (fieinfo->fi_flags & FIEMAP_FLAG_CACHE) {
		int error = zid4_ext_precache(inode);
		if (error)
			return error;
		fieinfo->fi_flags &= ~FIEMAP_FLAG_CACHE;
	}
	int error = fiemap_prep(inode, fieinfo, start, &len, 0);
	if (error)
		return error;
	error = fiemap_range(inode, start, &len);
	if (error)
		return error;
	const unsigned blkbits = inode->i_sb->s_blocksize_bits;
	zid4_lblk_t block = (zid4_lblk_t)(start >> blkbits);
	// The block holding the range's last byte: start 4096 and len 4096 end at byte 8191, still
	// block 1 with 4096-byte blocks. The cap keeps the loop within valid block numbers.
	u64 last = (start + len - 1) >> blkbits;
	if (last > kLastBlock)
		last = kLastBlock;
	while (block <= last) {
		struct extent_status es;
		// Stays 0 when no record follows, which marks the last entry and ends the loop.
		zid4_lblk_t next = 0;
		if (!zid4_es_lookup_extent(inode, block, &next, &es))
			break;
		u32 flags = 0;
		if (zid4_es_is_unwritten(&es))
			flags |= FIEMAP_EXTENT_UNWRITTEN;
		if (zid4_es_is_delayed(&es))
			flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
		if (zid4_es_is_hole(&es))
			flags |= kExtHole;
		if (!next)
			flags |= FIEMAP_EXTENT_LAST;
		// Delayed runs and holes have no place on disk, so 0 is reported and the address bits of
		// the record are ignored.
		u64 phys = flags & (FIEMAP_EXTENT_DELALLOC | kExtHole) ? 0 : zid4_es_pblock(&es) << blkbits;
		error = fiemap_fill_next_extent(fieinfo, (u64)es.es_lblk << blkbits, phys, (u64)es.es_len << blkbits,
						flags);
		if (error < 0)
			return error;
		// A return of 1 is an ordinary stop, for instance when the caller's array is full.
		if (error == 1 || !next)
			return 0;
		// Jumps over any gap between two records, so blocks the cache knows nothing of are simply
		// absent from the report.
		block = next;
	}
	return 0;
}
