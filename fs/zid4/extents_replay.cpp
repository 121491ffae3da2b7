/* Extent-tree edits for fast-commit replay, which rebuilds inodes before
 * the file system is in use and without journal handles: exact range
 * updates, merging extents back together, recounting i_blocks, and
 * releasing an inode's blocks before its record is rewritten. */
#include <korvu/err.h>
#include <korvu/rwsem.h>

#include "zid4.h"

/* The extent that holds lblk, or none. */
static struct zid4_ext_path *zid4_replay_find(struct inode *inode, zid4_lblk_t lblk, struct zid4_ext_path *path,
					      int flags, struct zid4_extent **ex)
{
	path = zid4_find_extent(inode, lblk, path, flags);
	*ex = IS_ERR(path) ? nullptr : path[path->p_depth].p_ext;
	return path;
}

/* Splits the extent at split, then finds start again. */
static struct zid4_ext_path *zid4_replay_split(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t split,
					       int marks, zid4_lblk_t start, struct zid4_extent **ex)
{
	const int flags = ZID4_EX_NOCACHE | EX_NOFAIL | ZID4_GET_BLOCKS_METADATA_NOFAIL | ZID4_GET_BLOCKS_PRE_IO;
	down_write(&ZID4_I(inode)->i_data_sem);
	path = zid4_split_extent_at(nullptr, inode, path, split, marks, flags);
	up_write(&ZID4_I(inode)->i_data_sem);
	if (IS_ERR(path))
		return path;
	return zid4_replay_find(inode, start, path, 0, ex);
}

int zid4_ext_replay_update_ex(struct inode *inode, zid4_lblk_t start, zid4_lblk_t len, int unwritten,
			      zid4_fsblk_t pblk)
{
	struct zid4_extent *ex;
	int ret = -EFSCORRUPTED;
	struct zid4_ext_path *path = zid4_replay_find(inode, start, nullptr, 0, &ex);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	/* The lookup's nearest extent need not hold the range: splitting one
	 * that does not would stretch it over blocks it never mapped. */
	if (!ex || start < le32_to_cpu(ex->ee_block) ||
	    start + len > le32_to_cpu(ex->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(ex))
		goto out;
	if (le32_to_cpu(ex->ee_block) != start || (zid4_lblk_t)zid4_ext_get_actual_len(ex) != len) {
		const int marks = zid4_ext_is_unwritten(ex) ? ZID4_EXT_MARK_UNWRIT1 | ZID4_EXT_MARK_UNWRIT2 : 0;
		path = zid4_replay_split(inode, path, start, marks, start, &ex);
		if (IS_ERR(path))
			return (int)PTR_ERR(path);
		if (!ex)
			goto out;
		WARN_ON(le32_to_cpu(ex->ee_block) != start);
		if ((zid4_lblk_t)zid4_ext_get_actual_len(ex) != len) {
			path = zid4_replay_split(inode, path, start + len, marks, start, &ex);
			if (IS_ERR(path))
				return (int)PTR_ERR(path);
			if (!ex)
				goto out;
		}
	}
	if (unwritten)
		zid4_ext_mark_unwritten(ex);
	else
		zid4_ext_mark_initialized(ex);
	zid4_ext_store_pblock(ex, pblk);
	down_write(&ZID4_I(inode)->i_data_sem);
	ret = zid4_ext_dirty(nullptr, inode, &path[path->p_depth]);
	up_write(&ZID4_I(inode)->i_data_sem);
out:
	zid4_free_ext_path(path);
	zid4_mark_inode_dirty(nullptr, inode);
	return ret;
}

void zid4_ext_replay_shrink_inode(struct inode *inode, zid4_lblk_t end)
{
	struct zid4_ext_path *path = nullptr;
	for (zid4_lblk_t cur = 0; cur < end;) {
		struct zid4_extent *ex;
		path = zid4_replay_find(inode, cur, nullptr, 0, &ex);
		if (IS_ERR(path))
			return;
		if (!ex) {
			zid4_free_ext_path(path);
			zid4_mark_inode_dirty(nullptr, inode);
			return;
		}
		const zid4_lblk_t next = le32_to_cpu(ex->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(ex);
		cur = next > cur ? next : cur + 1;
		zid4_ext_try_to_merge(nullptr, inode, path, ex);
		down_write(&ZID4_I(inode)->i_data_sem);
		zid4_ext_dirty(nullptr, inode, &path[path->p_depth]);
		up_write(&ZID4_I(inode)->i_data_sem);
		zid4_mark_inode_dirty(nullptr, inode);
		zid4_free_ext_path(path);
	}
}

/* The end of the last extent, 0 with none; negative on a failed lookup. */
static long zid4_ext_replay_last_end(struct inode *inode)
{
	struct zid4_extent *ex;
	struct zid4_ext_path *path = zid4_replay_find(inode, 0xFFFFFFFEu, nullptr, ZID4_EX_NOCACHE, &ex);
	if (IS_ERR(path))
		return PTR_ERR(path);
	long end = ex ? (long)le32_to_cpu(ex->ee_block) + zid4_ext_get_actual_len(ex) : 0;
	zid4_free_ext_path(path);
	return end;
}

/* Past a hole at cur, if there is one. */
static zid4_lblk_t zid4_replay_skip_hole(struct inode *inode, zid4_lblk_t cur)
{
	struct zid4_map_blocks map = {};
	map.m_lblk = cur;
	map.m_len = (unsigned int)(((i_size_read(inode) + (1 << inode->i_blkbits) - 1) >> inode->i_blkbits) - cur);
	if ((int)map.m_len <= 0)
		return cur;
	int ret = zid4_map_blocks(nullptr, inode, &map, 0);
	if (ret < 0)
		return cur;
	return ret == 0 ? cur + map.m_len : cur;
}

/* Each mapped run in [0, end): fn(map, number of blocks mapped). */
template <typename F> static void for_each_mapped_run(struct inode *inode, zid4_lblk_t end, F &&fn)
{
	for (zid4_lblk_t cur = 0; cur < end;) {
		struct zid4_map_blocks map = {};
		map.m_lblk = cur;
		map.m_len = end - cur;
		int ret = zid4_map_blocks(nullptr, inode, &map, 0);
		if (ret < 0)
			return;
		if (ret > 0)
			fn(map, ret);
		cur += map.m_len ? map.m_len : 1;
	}
}

int zid4_ext_replay_set_iblocks(struct inode *inode)
{
	long end = zid4_ext_replay_last_end(inode);
	if (end < 0)
		return (int)end;
	u64 numblks = 0;
	struct zid4_ext_path *path = nullptr, *path2 = nullptr;
	if (end > 0) {
		for_each_mapped_run(inode, (zid4_lblk_t)end,
				    [&](const struct zid4_map_blocks &, int mapped) { numblks += (u64)mapped; });
		/* Tree blocks: those on the path to the first leaf, then each one
		 * the next extent's path enters that the previous did not. */
		zid4_lblk_t cur = zid4_replay_skip_hole(inode, 0);
		struct zid4_extent *ex;
		path = zid4_replay_find(inode, cur, nullptr, 0, &ex);
		if (IS_ERR(path)) {
			path = nullptr;
			goto set;
		}
		numblks += path->p_depth;
		while (cur < (zid4_lblk_t)end) {
			path = zid4_replay_find(inode, cur, path, 0, &ex);
			if (IS_ERR(path)) {
				path = nullptr;
				break;
			}
			if (!ex) {
				zid4_free_ext_path(path);
				zid4_free_ext_path(path2);
				return 0;
			}
			zid4_lblk_t next = le32_to_cpu(ex->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(ex);
			cur = next > cur + 1 ? next : cur + 1;
			cur = zid4_replay_skip_hole(inode, cur);
			if (cur >= (zid4_lblk_t)end)
				break;
			path2 = zid4_replay_find(inode, cur, path2, 0, &ex);
			if (IS_ERR(path2)) {
				path2 = nullptr;
				break;
			}
			const int depth = path->p_depth > path2->p_depth ? path->p_depth : path2->p_depth;
			for (int i = 0; i <= depth; i++) {
				zid4_fsblk_t a = i <= path->p_depth && path[i].p_bh ? path[i].p_bh->b_blocknr : 0;
				zid4_fsblk_t b = i <= path2->p_depth && path2[i].p_bh ? path2[i].p_bh->b_blocknr : 0;
				if (a != b && b != 0)
					numblks++;
			}
		}
	}
set:
	inode->i_blocks = numblks << (inode->i_blkbits - 9);
	zid4_mark_inode_dirty(nullptr, inode);
	zid4_free_ext_path(path);
	zid4_free_ext_path(path2);
	return 0;
}

void zid4_ext_mark_mapped_bb(struct inode *inode, zid4_lblk_t end, bool used)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_ext_path *path = nullptr;
	auto mark = [&](zid4_lblk_t lblk, zid4_fsblk_t pblk, int len) {
		zid4_mb_mark_bb(sb, pblk, len, used);
		if (!used)
			zid4_fc_record_regions(sb, (int)inode->i_ino, lblk, pblk, len, 1);
	};
	for_each_mapped_run(inode, end, [&](const struct zid4_map_blocks &map, int) {
		path = zid4_find_extent(inode, map.m_lblk, path, 0);
		if (!IS_ERR(path)) {
			/* The tree blocks on the way to the leaf go with the run. */
			for (int j = 0; j < path->p_depth; j++)
				mark(0, path[j].p_block, 1);
		} else {
			path = nullptr;
		}
		mark(map.m_lblk, map.m_pblk, (int)map.m_len);
	});
	zid4_free_ext_path(path);
}

int zid4_ext_clear_bb(struct inode *inode)
{
	if (zid4_has_inline_data(inode))
		return 0;
	long end = zid4_ext_replay_last_end(inode);
	if (end <= 0)
		return (int)end;
	zid4_ext_mark_mapped_bb(inode, (zid4_lblk_t)end, false);
	return 0;
}
