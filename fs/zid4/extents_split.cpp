/* Unwritten extents becoming written ones and back: splitting an extent
 * at one or two blocks, writing zeroes instead where a split cannot get
 * space or costs more than the zeroes, and the conversion that follows
 * completed I/O. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/list.h>
#include <trace/events/zid4.h>

#include "zid4.h"

namespace {

struct Run {
	zid4_lblk_t lblk = 0;
	unsigned int len = 0;
	zid4_fsblk_t pblk = 0;
};

Run run_of(struct zid4_extent *ex)
{
	return {le32_to_cpu(ex->ee_block), (unsigned int)zid4_ext_get_actual_len(ex), zid4_ext_pblock(ex)};
}

int zero_run(struct inode *inode, const Run &r) { return zid4_issue_zeroout(inode, r.lblk, r.pblk, r.len); }

/* The last block an unwritten extent may be zeroed up to: past i_size
 * nothing is zeroed, since those blocks must keep reading as zeroes
 * without costing writes. */
zid4_lblk_t eof_block_for(struct inode *inode, const struct zid4_map_blocks *map)
{
	u64 eof = ((u64)ZID4_I(inode)->i_disksize + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits;
	u64 end = (u64)map->m_lblk + map->m_len;
	return (zid4_lblk_t)(eof > end ? eof : end);
}

struct zid4_ext_path *path_error(struct zid4_ext_path *path, int err)
{
	zid4_free_ext_path(path);
	return (struct zid4_ext_path *)ERR_PTR(err);
}

/* The path to map's first block again after a split reshaped the tree;
 * a split never leaves a hole there, so one is corruption. */
struct zid4_ext_path *refind_split_extent(struct inode *inode, const struct zid4_map_blocks *map,
					  struct zid4_ext_path *path, int flags)
{
	path = zid4_find_extent(inode, map->m_lblk, path, flags);
	if (IS_ERR(path))
		return path;
	if (!path[ext_depth(inode)].p_ext) {
		ZID4_ERROR_INODE(inode, "unexpected hole at %lu", (unsigned long)map->m_lblk);
		return path_error(path, -EFSCORRUPTED);
	}
	return path;
}

} // namespace

void zid4_update_inode_fsync_trans(struct zov2_journal_handle *handle, struct inode *inode, int datasync)
{
	if ((unsigned long)handle < ZID4_NOJOURNAL_MAX_REF_COUNT || handle->h_aborted || !handle->h_transaction ||
	    is_journal_aborted(handle->h_transaction->t_journal))
		return;
	ZID4_I(inode)->i_sync_tid = handle->h_transaction->t_tid;
	if (datasync)
		ZID4_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
}

struct zid4_ext_path *zid4_split_extent_at(struct zov2_journal_handle *handle, struct inode *inode,
					   struct zid4_ext_path *path, zid4_lblk_t split, int split_flag, int flags)
{
	int depth = ext_depth(inode);
	struct zid4_extent *ex = path[depth].p_ext;
	const Run orig = run_of(ex);
	const __le16 orig_raw_len = ex->ee_len;
	int err;
	flags |= ZID4_EX_NOCACHE;
	err = zid4_ext_get_access(handle, inode, path + depth);
	if (err)
		goto out;
	if (split == orig.lblk) {
		/* Nothing to cut: only the state changes. */
		if (split_flag & ZID4_EXT_MARK_UNWRIT2)
			zid4_ext_mark_unwritten(ex);
		else
			zid4_ext_mark_initialized(ex);
		if (!(flags & ZID4_GET_BLOCKS_PRE_IO))
			zid4_ext_try_to_merge(handle, inode, path, ex);
		err = zid4_ext_dirty(handle, inode, path + path->p_depth);
		if (err)
			goto out;
		return path;
	}
	{
		ex->ee_len = cpu_to_le16((u16)(split - orig.lblk));
		if (split_flag & ZID4_EXT_MARK_UNWRIT1)
			zid4_ext_mark_unwritten(ex);
		err = zid4_ext_dirty(handle, inode, path + depth);
		if (err)
			goto fix_extent_len;
		struct zid4_extent newex = {};
		newex.ee_block = cpu_to_le32(split);
		newex.ee_len = cpu_to_le16((u16)(orig.len - (split - orig.lblk)));
		zid4_ext_store_pblock(&newex, orig.pblk + (split - orig.lblk));
		if (split_flag & ZID4_EXT_MARK_UNWRIT2)
			zid4_ext_mark_unwritten(&newex);
		const Run second = run_of(&newex);
		path = zid4_ext_insert_extent(handle, inode, path, &newex, flags);
		if (!IS_ERR(path))
			return path;
		err = (int)PTR_ERR(path);
		path = nullptr;
		if (err != -ENOSPC && err != -EDQUOT && err != -ENOMEM)
			goto out;
		/* No room for the second half: find the first half again and
		 * either zero what must read as zeroes or undo the cut. */
		path = zid4_find_extent(inode, orig.lblk, nullptr, flags | EX_NOFAIL);
		if (IS_ERR(path)) {
			ZID4_ERROR_INODE(inode, "Failed split extent on %u, err %ld", split, PTR_ERR(path));
			err = (int)PTR_ERR(path);
			path = nullptr;
			goto out;
		}
		depth = ext_depth(inode);
		ex = path[depth].p_ext;
		if (!(split_flag & ZID4_EXT_MAY_ZEROOUT))
			goto fix_extent_len;
		Run zeroed;
		if (split_flag & (ZID4_EXT_DATA_ENTIRE_VALID1 | ZID4_EXT_DATA_PARTIAL_VALID1))
			zeroed = second;
		else if (split_flag & ZID4_EXT_DATA_VALID2)
			zeroed = run_of(ex);
		else
			zeroed = orig;
		int zerr = zero_run(inode, zeroed);
		if (zerr) {
			ex->ee_len = orig_raw_len;
			zid4_ext_dirty(handle, inode, path + path->p_depth);
			err = zerr;
			goto out;
		}
		if (split_flag & ZID4_EXT_DATA_PARTIAL_VALID1) {
			/* The caller's cut at its first block follows and
			 * settles the states. */
			zid4_es_remove_extent(inode, second.lblk, second.len);
			ex->ee_len = orig_raw_len;
			err = zid4_ext_dirty(handle, inode, path + path->p_depth);
			if (err)
				goto out;
			return path;
		}
		ex->ee_len = cpu_to_le16((u16)orig.len);
		zid4_ext_try_to_merge(handle, inode, path, ex);
		err = zid4_ext_dirty(handle, inode, path + path->p_depth);
		if (err)
			goto out;
		zid4_es_insert_extent(inode, zeroed.lblk, zeroed.len, zeroed.pblk, EXTENT_STATUS_WRITTEN, 0);
		return path;
	}
fix_extent_len:
	ex->ee_len = orig_raw_len;
	zid4_ext_dirty(handle, inode, path + path->p_depth);
out:
	/* Whatever the cache held for the extent may be stale now. */
	zid4_es_remove_extent(inode, orig.lblk, orig.len);
	return path_error(path, err);
}

struct zid4_ext_path *zid4_split_extent(struct zov2_journal_handle *handle, struct inode *inode,
					struct zid4_ext_path *path, struct zid4_map_blocks *map, int split_flag,
					int flags, unsigned int *allocated)
{
	int depth = ext_depth(inode);
	struct zid4_extent *ex = path[depth].p_ext;
	const Run orig = run_of(ex);
	bool unwritten = zid4_ext_is_unwritten(ex);
	flags |= ZID4_EX_NOCACHE;
	if ((u64)map->m_lblk + map->m_len < (u64)orig.lblk + orig.len) {
		int flag1 = split_flag & ZID4_EXT_MAY_ZEROOUT;
		if (unwritten)
			flag1 |= ZID4_EXT_MARK_UNWRIT1 | ZID4_EXT_MARK_UNWRIT2;
		if (split_flag & ZID4_EXT_DATA_VALID2)
			flag1 |= map->m_lblk > orig.lblk ? ZID4_EXT_DATA_PARTIAL_VALID1 : ZID4_EXT_DATA_ENTIRE_VALID1;
		path = zid4_split_extent_at(handle, inode, path, map->m_lblk + map->m_len, flag1,
					    flags | ZID4_GET_BLOCKS_PRE_IO);
		if (IS_ERR(path))
			return path;
		path = refind_split_extent(inode, map, path, flags);
		if (IS_ERR(path))
			return path;
		depth = ext_depth(inode);
		ex = path[depth].p_ext;
		unwritten = zid4_ext_is_unwritten(ex);
	}
	if (map->m_lblk >= orig.lblk) {
		int flag1 = split_flag & ZID4_EXT_DATA_VALID2;
		if (unwritten) {
			flag1 |= ZID4_EXT_MARK_UNWRIT1;
			flag1 |= split_flag & (ZID4_EXT_MAY_ZEROOUT | ZID4_EXT_MARK_UNWRIT2);
		}
		path = zid4_split_extent_at(handle, inode, path, map->m_lblk, flag1, flags);
		if (IS_ERR(path))
			return path;
	}
	if (allocated) {
		u64 end = (u64)orig.lblk + orig.len;
		*allocated = (u64)map->m_lblk + map->m_len > end ? (unsigned int)(end - map->m_lblk) : map->m_len;
	}
	return path;
}

struct zid4_ext_path *zid4_split_convert_extents(struct zov2_journal_handle *handle, struct inode *inode,
						 struct zid4_map_blocks *map, struct zid4_ext_path *path, int flags,
						 unsigned int *allocated)
{
	struct zid4_extent *ex = path[ext_depth(inode)].p_ext;
	const Run r = run_of(ex);
	int split_flag = 0;
	if (flags & ZID4_GET_BLOCKS_CONVERT_UNWRITTEN) {
		split_flag |= ZID4_EXT_DATA_ENTIRE_VALID1;
	} else if (flags & (ZID4_GET_BLOCKS_UNWRIT | ZID4_GET_BLOCKS_CONVERT)) {
		split_flag |= ZID4_EXT_MARK_UNWRIT2;
		if ((u64)r.lblk + r.len <= eof_block_for(inode, map))
			split_flag |= ZID4_EXT_MAY_ZEROOUT;
		if (flags & ZID4_GET_BLOCKS_CONVERT)
			split_flag |= ZID4_EXT_DATA_VALID2;
	}
	flags |= ZID4_GET_BLOCKS_PRE_IO;
	return zid4_split_extent(handle, inode, path, map, split_flag, flags, allocated);
}

/* Writing into an unwritten extent: hand the written blocks to an
 * adjoining written extent if one is there, else zero small remainders
 * and split off the rest. */
static struct zid4_ext_path *zid4_ext_convert_to_initialized(struct zov2_journal_handle *handle,
							     struct inode *inode, struct zid4_map_blocks *map,
							     struct zid4_ext_path *path, int flags,
							     unsigned int *allocp)
{
	int depth = ext_depth(inode);
	struct zid4_extent_header *eh = path[depth].p_hdr;
	struct zid4_extent *ex = path[depth].p_ext;
	const Run r = run_of(ex);
	const unsigned int map_len = map->m_len;
	struct zid4_extent *abut_ex = nullptr;
	unsigned int allocated = 0;
	int err;
	trace_zid4_ext_convert_to_initialized_enter(inode, map, ex);
	if (map->m_lblk == r.lblk && map_len < r.len && ex > EXT_FIRST_EXTENT(eh)) {
		struct zid4_extent *prev = ex - 1;
		const Run p = run_of(prev);
		if (!zid4_ext_is_unwritten(prev) && p.lblk + p.len == r.lblk && p.pblk + p.len == r.pblk &&
		    p.len < ZID4_EXT_INIT_MAX_LEN - map_len) {
			err = zid4_ext_get_access(handle, inode, path + depth);
			if (err)
				return path_error(path, err);
			trace_zid4_ext_convert_to_initialized_fastpath(inode, map, ex, prev);
			ex->ee_block = cpu_to_le32(r.lblk + map_len);
			zid4_ext_store_pblock(ex, r.pblk + map_len);
			ex->ee_len = cpu_to_le16((u16)(r.len - map_len));
			zid4_ext_mark_unwritten(ex);
			prev->ee_len = cpu_to_le16((u16)(p.len + map_len));
			abut_ex = prev;
			allocated = map_len;
		}
	} else if ((u64)map->m_lblk + map_len == (u64)r.lblk + r.len && map_len < r.len && ex < EXT_LAST_EXTENT(eh)) {
		struct zid4_extent *next = ex + 1;
		const Run n = run_of(next);
		if (!zid4_ext_is_unwritten(next) && map->m_lblk + map_len == n.lblk && r.pblk + r.len == n.pblk &&
		    n.len < ZID4_EXT_INIT_MAX_LEN - map_len) {
			err = zid4_ext_get_access(handle, inode, path + depth);
			if (err)
				return path_error(path, err);
			trace_zid4_ext_convert_to_initialized_fastpath(inode, map, ex, next);
			ex->ee_len = cpu_to_le16((u16)(r.len - map_len));
			zid4_ext_mark_unwritten(ex);
			next->ee_block = cpu_to_le32(n.lblk - map_len);
			zid4_ext_store_pblock(next, n.pblk - map_len);
			next->ee_len = cpu_to_le16((u16)(n.len + map_len));
			abut_ex = next;
			allocated = map_len;
		}
	}
	if (allocated) {
		err = zid4_ext_dirty(handle, inode, path + depth);
		if (err)
			return path_error(path, err);
		path[depth].p_ext = abut_ex;
		*allocp = allocated;
		return path;
	}

	allocated = r.len - (map->m_lblk - r.lblk);
	int split_flag = ZID4_EXT_DATA_VALID2;
	unsigned int max_zeroout = 0;
	if ((u64)r.lblk + r.len <= eof_block_for(inode, map)) {
		split_flag |= ZID4_EXT_MAY_ZEROOUT;
		max_zeroout = ZID4_SB(inode->i_sb)->s_extent_max_zeroout_kb >> (inode->i_blkbits - 10);
	}
	struct zid4_map_blocks split_map = {};
	split_map.m_lblk = map->m_lblk;
	split_map.m_len = map->m_len;
	Run tail, head;
	if (max_zeroout && allocated > map->m_len) {
		if (allocated <= max_zeroout) {
			Run t = {map->m_lblk + map->m_len, allocated - map->m_len,
				 r.pblk + (map->m_lblk + map->m_len - r.lblk)};
			if (zero_run(inode, t))
				goto split;
			tail = t;
			split_map.m_len = allocated;
		}
		if (split_map.m_lblk - r.lblk + split_map.m_len < max_zeroout) {
			if (split_map.m_lblk != r.lblk) {
				Run h = {r.lblk, map->m_lblk - r.lblk, r.pblk};
				if (zero_run(inode, h))
					goto split;
				head = h;
			}
			split_map.m_len += split_map.m_lblk - r.lblk;
			split_map.m_lblk = r.lblk;
			allocated = map->m_len;
		}
	}
split:
	path = zid4_split_extent(handle, inode, path, &split_map, split_flag, flags, nullptr);
	if (IS_ERR(path))
		return path;
	if (tail.len)
		zid4_es_insert_extent(inode, tail.lblk, tail.len, tail.pblk, EXTENT_STATUS_WRITTEN, 0);
	if (head.len)
		zid4_es_insert_extent(inode, head.lblk, head.len, head.pblk, EXTENT_STATUS_WRITTEN, 0);
	*allocp = allocated;
	return path;
}

/* The range of map becomes an extent of its own (split off with
 * split_flags, found again with find_flags), marked unwritten or
 * initialized and merged with its neighbours. */
static struct zid4_ext_path *convert_mapped_range(struct zov2_journal_handle *handle, struct inode *inode,
						  struct zid4_map_blocks *map, struct zid4_ext_path *path,
						  int split_flags, int find_flags, bool to_unwritten)
{
	int depth = ext_depth(inode);
	struct zid4_extent *ex = path[depth].p_ext;
	const Run r = run_of(ex);
	if (r.lblk != map->m_lblk || r.len > map->m_len) {
		path = zid4_split_convert_extents(handle, inode, map, path, split_flags, nullptr);
		if (IS_ERR(path))
			return path;
		path = refind_split_extent(inode, map, path, find_flags);
		if (IS_ERR(path))
			return path;
		depth = ext_depth(inode);
		ex = path[depth].p_ext;
	}
	int err = zid4_ext_get_access(handle, inode, path + depth);
	if (err)
		return path_error(path, err);
	if (to_unwritten)
		zid4_ext_mark_unwritten(ex);
	else
		zid4_ext_mark_initialized(ex);
	zid4_ext_try_to_merge(handle, inode, path, ex);
	err = zid4_ext_dirty(handle, inode, path + path->p_depth);
	if (err)
		return path_error(path, err);
	return path;
}

/* Completed I/O into an unwritten extent: the written range becomes an
 * extent of its own, now initialized. */
static struct zid4_ext_path *zid4_convert_unwritten_extents_endio(struct zov2_journal_handle *handle,
								  struct inode *inode, struct zid4_map_blocks *map,
								  struct zid4_ext_path *path)
{
	return convert_mapped_range(handle, inode, map, path,
				    ZID4_GET_BLOCKS_CONVERT | ZID4_GET_BLOCKS_METADATA_NOFAIL, 0, false);
}

struct zid4_ext_path *zid4_convert_initialized_extent(struct zov2_journal_handle *handle, struct inode *inode,
						      struct zid4_map_blocks *map, struct zid4_ext_path *path,
						      int flags, unsigned int *allocated)
{
	if (map->m_len > ZID4_EXT_UNWRITTEN_MAX_LEN)
		map->m_len = ZID4_EXT_UNWRITTEN_MAX_LEN / 2;
	path = convert_mapped_range(handle, inode, map, path, flags, flags, true);
	if (IS_ERR(path))
		return path;
	zid4_update_inode_fsync_trans(handle, inode, 1);
	map->m_flags |= ZID4_MAP_UNWRITTEN;
	if (*allocated > map->m_len)
		*allocated = map->m_len;
	map->m_len = *allocated;
	return path;
}

struct zid4_ext_path *zid4_ext_handle_unwritten_extents(struct zov2_journal_handle *handle, struct inode *inode,
							struct zid4_map_blocks *map, struct zid4_ext_path *path,
							int flags, unsigned int *allocated, zid4_fsblk_t newblock)
{
	flags |= ZID4_GET_BLOCKS_METADATA_NOFAIL;
	trace_zid4_ext_handle_unwritten_extents(inode, map, flags, *allocated, newblock);
	if (flags & ZID4_GET_BLOCKS_PRE_IO) {
		path = zid4_split_convert_extents(handle, inode, map, path, flags, allocated);
		if (IS_ERR(path))
			return path;
		if (!*allocated)
			goto no_allocation;
		map->m_flags |= ZID4_MAP_UNWRITTEN | ZID4_MAP_NEW | ZID4_MAP_MAPPED;
	} else if (flags & ZID4_GET_BLOCKS_CONVERT) {
		path = zid4_convert_unwritten_extents_endio(handle, inode, map, path);
		if (IS_ERR(path))
			return path;
		zid4_update_inode_fsync_trans(handle, inode, 1);
		map->m_flags |= ZID4_MAP_MAPPED;
	} else if (flags & ZID4_GET_BLOCKS_UNWRIT) {
		/* Asked again for what is already unwritten. */
		map->m_flags |= ZID4_MAP_UNWRITTEN | ZID4_MAP_MAPPED;
	} else if (!(flags & ZID4_GET_BLOCKS_CREATE)) {
		/* A read: the blocks are there but hold no data. */
		map->m_flags |= ZID4_MAP_UNWRITTEN;
	} else {
		path = zid4_ext_convert_to_initialized(handle, inode, map, path, flags, allocated);
		if (IS_ERR(path))
			return path;
		zid4_update_inode_fsync_trans(handle, inode, 1);
		if (!*allocated)
			goto no_allocation;
		map->m_flags |= ZID4_MAP_NEW | ZID4_MAP_MAPPED;
	}
	map->m_pblk = newblock;
	if (*allocated > map->m_len)
		*allocated = map->m_len;
	map->m_len = *allocated;
	return path;
no_allocation:
	ZID4_ERROR_INODE(inode, "unexpected allocated == 0, m_len = %u", map->m_len);
	return path_error(path, -EFSCORRUPTED);
}

int zid4_convert_unwritten_extents(struct zov2_journal_handle *handle, struct inode *inode, loff_t offset, ssize_t len)
{
	const unsigned int blkbits = inode->i_blkbits;
	struct zid4_map_blocks map = {};
	map.m_lblk = (zid4_lblk_t)(offset >> blkbits);
	unsigned int max_blocks = (unsigned int)((((u64)offset + (u64)len + (1u << blkbits) - 1) >> blkbits) - map.m_lblk);
	int credits = 0;
	if (!handle)
		credits = zid4_chunk_trans_blocks(inode, (int)max_blocks);
	int ret = 0, ret2 = 0;
	while (ret >= 0 && ret < (int)max_blocks) {
		map.m_lblk += (zid4_lblk_t)ret;
		map.m_len = max_blocks -= (unsigned int)ret;
		struct zov2_journal_handle *own = nullptr;
		if (credits) {
			own = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_MAP_BLOCKS, credits, 0,
						      8 * (int)ZID4_SB(inode->i_sb)->s_cluster_ratio);
			if (IS_ERR(own))
				return (int)PTR_ERR(own);
		}
		ret = zid4_map_blocks(own ? own : handle, inode, &map,
				      ZID4_GET_BLOCKS_CREATE | ZID4_GET_BLOCKS_UNWRIT | ZID4_GET_BLOCKS_CONVERT);
		if (ret <= 0)
			zid4_warning(inode->i_sb, "inode #%lu: block %u: len %u: zid4_ext_map_blocks returned %d",
				     inode->i_ino, map.m_lblk, map.m_len, ret);
		ret2 = zid4_mark_inode_dirty(own ? own : handle, inode);
		if (own) {
			int stop = __zid4_journal_stop(__func__, __LINE__, own);
			if (stop)
				ret2 = stop;
		}
		if (ret <= 0 || ret2)
			break;
	}
	return ret > 0 ? ret2 : ret;
}

int zid4_convert_unwritten_io_end_vec(struct zov2_journal_handle *handle, struct zid4_io_end *io_end)
{
	int ret = 0, err = 0;
	if (handle) {
		handle = __zid4_journal_start_reserved(handle, __LINE__, ZID4_HT_EXT_CONVERT);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
	}
	struct zid4_io_end_vec *vec;
	list_for_each_entry(vec, &io_end->list_vec, list) {
		ret = zid4_convert_unwritten_extents(handle, io_end->inode, vec->offset, vec->size);
		if (ret)
			break;
	}
	if (handle)
		err = __zid4_journal_stop(__func__, __LINE__, handle);
	return ret < 0 ? ret : err;
}
