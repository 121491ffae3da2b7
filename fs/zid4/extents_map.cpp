/* Mapping a run of an extent-mapped file's logical blocks to the device:
 * lookups, and the allocation of blocks for holes. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <trace/events/zid4.h>

#include "mballoc.h"

#include "zid4.h"

/* The gap around lblk that the leaf leaves unmapped, less any delayed
 * run in it, remembered as a hole; its length from lblk. */
static zid4_lblk_t zid4_ext_determine_insert_hole(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t lblk)
{
	struct zid4_extent *ex = path[path->p_depth].p_ext;
	zid4_lblk_t hole_start, len;
	// With no extent in the leaf, the gap is the whole file. Otherwise it runs from lblk up to an
	// extent on its right, or from the end of an extent on its left to the next allocated block.
	// For an extent over 10..19, the next one at 50 and lblk 30, hole_start is 20 and len is 30.
	if (!ex) {
		hole_start = 0;
		len = ZID4_MAX_LOGICAL_BLOCK;
	} else if (lblk < le32_to_cpu(ex->ee_block)) {
		hole_start = lblk;
		len = le32_to_cpu(ex->ee_block) - lblk;
	} else {
		hole_start = le32_to_cpu(ex->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(ex);
		zid4_lblk_t next = zid4_ext_next_allocated_block(path);
		len = next > hole_start ? next - hole_start : 0;
	}
	// The search below ends at hole_start + len - 1, which would lie before its start for an empty
	// gap.
	if (!len)
		return 0;
	for (;;) {
		struct extent_status es;
		zid4_es_find_extent_range(inode, &zid4_es_is_delayed, hole_start, hole_start + len - 1, &es);
		if (!es.es_len)
			break;
		// A delayed run wholly left of lblk cuts the gap to start at lblk, and the search is
		// repeated for a run further right. With the gap 20..49, lblk 30 and a delayed run 22..25,
		// the next search covers 30..49.
		if ((u64)es.es_lblk + es.es_len <= lblk) {
			len -= lblk - hole_start;
			hole_start = lblk;
			continue;
		}
		/* Data waiting for its blocks is no hole. */
		if (lblk - es.es_lblk < es.es_len)
			return es.es_lblk + es.es_len - lblk;
		// The delayed run starts right of lblk here, so the hole ends just before it. The unsigned
		// test above also rejects this case, because lblk - es.es_lblk wraps to a large value.
		len = es.es_lblk - hole_start;
		break;
	}
	zid4_es_insert_extent(inode, hole_start, len, ~0ull, EXTENT_STATUS_HOLE, 0);
	// The cached hole may start left of lblk, but the caller counts from lblk: a hole 20..49 with
	// lblk 30 gives 20.
	return len - (lblk - hole_start);
}

/* A block of a cluster another extent already occupies goes to that
 * cluster's physical block, without allocating. */
static int get_implied_cluster_alloc(struct super_block *sb, struct zid4_map_blocks *map, struct zid4_extent *ex,
				     struct zid4_ext_path *path)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	const zid4_lblk_t cmask = sbi->s_cluster_ratio - 1;
	zid4_lblk_t c_offset = map->m_lblk & cmask;
	zid4_lblk_t rr_cluster_start = map->m_lblk >> sbi->s_cluster_bits;
	zid4_lblk_t ex_cluster_start = le32_to_cpu(ex->ee_block) >> sbi->s_cluster_bits;
	unsigned int ee_len = (unsigned int)zid4_ext_get_actual_len(ex);
	zid4_lblk_t ex_cluster_end = (le32_to_cpu(ex->ee_block) + ee_len - 1) >> sbi->s_cluster_bits;
	zid4_fsblk_t ee_start = zid4_ext_pblock(ex);
	int ret = 0;
	// lblk itself is unmapped, so it can share a cluster with this extent only at one of the
	// extent's two ends.
	if (rr_cluster_start == ex_cluster_end || rr_cluster_start == ex_cluster_start) {
		if (rr_cluster_start == ex_cluster_end)
			ee_start += ee_len - 1;
		// With 16 blocks per cluster, an extent 32..35 at 160..163 and lblk 40, ee_start has
		// become 163, rounds down to 160 and gives 168. At most 16 - 8 = 8 blocks are then left in
		// the cluster.
		map->m_pblk = (ee_start & ~(zid4_fsblk_t)cmask) + c_offset;
		zid4_lblk_t len = sbi->s_cluster_ratio - c_offset;
		if (map->m_len > len)
			map->m_len = len;
		if (map->m_lblk < le32_to_cpu(ex->ee_block)) {
			zid4_lblk_t d = le32_to_cpu(ex->ee_block) - map->m_lblk;
			if (map->m_len > d)
				map->m_len = d;
		} else if (map->m_lblk >= le32_to_cpu(ex->ee_block) + ee_len) {
			// Another extent may begin later in the same cluster, and the new one must not run
			// into it.
			zid4_lblk_t next = zid4_ext_next_allocated_block(path);
			if (next > map->m_lblk && map->m_len > next - map->m_lblk)
				map->m_len = next - map->m_lblk;
		}
		ret = 1;
	}
	trace_zid4_get_implied_cluster_alloc_exit(sb, map, ret);
	return ret;
}

/* The new run [lblk, lblk + len) stops short of the next mapped cluster. */
static unsigned int zid4_ext_check_overlap(struct zid4_sb_info *sbi, struct zid4_extent *ex,
					   struct zid4_ext_path *path, zid4_lblk_t lblk, unsigned int len)
{
	const zid4_lblk_t cmask = sbi->s_cluster_ratio - 1;
	// The limit is rounded down to a cluster start because the cluster under the neighbour's first
	// block is already allocated. With 16 blocks per cluster, lblk 32, len 30 and the next extent
	// at 50, the limit is 48 and 16 is returned.
	zid4_lblk_t limit = le32_to_cpu(ex->ee_block) & ~cmask;
	if (limit < lblk) {
		zid4_lblk_t next = zid4_ext_next_allocated_block(path);
		if (next == ZID4_MAX_LOGICAL_BLOCK)
			return len;
		limit = next & ~cmask;
	}
	if ((u64)lblk + len > 0xFFFFFFFFull)
		len = 0xFFFFFFFFu - lblk;
	if ((u64)lblk + len > limit)
		len = limit - lblk;
	return len;
}

/* Blocks for a hole: allocated near their neighbours and inserted as one
 * extent; a failed insertion of new blocks gives them back. */
static int zid4_ext_allocate(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map,
			     struct zid4_ext_path **pathp, int flags)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_ext_path *path = *pathp;
	struct zid4_extent *ex = path[path->p_depth].p_ext;
	const zid4_lblk_t cmask = sbi->s_cluster_ratio - 1;
	const zid4_lblk_t cluster_offset = map->m_lblk & cmask;
	struct zid4_allocation_request ar = {};
	zid4_fsblk_t newblock = 0;
	unsigned int allocated;
	// Stays zero when the blocks come from a cluster already in use, so that a failed insertion
	// does not free what another extent holds.
	unsigned int alloc_clusters = 0;
	int err = 0;
	if (cluster_offset && ex && get_implied_cluster_alloc(inode->i_sb, map, ex, path)) {
		allocated = map->m_len;
		newblock = map->m_pblk;
		goto got_allocated_blocks;
	}
	{
		struct zid4_extent ex2 = {};
		ar.lleft = map->m_lblk;
		err = zid4_ext_search_left(inode, path, &ar.lleft, &ar.pleft);
		if (err)
			return err;
		ar.lright = map->m_lblk;
		err = zid4_ext_search_right(inode, path, &ar.lright, &ar.pright, &ex2);
		if (err < 0)
			return err;
		if (sbi->s_cluster_ratio > 1 && err && get_implied_cluster_alloc(inode->i_sb, map, &ex2, path)) {
			allocated = map->m_len;
			newblock = map->m_pblk;
			err = 0;
			goto got_allocated_blocks;
		}
		err = 0;
	}
	if (!(flags & ZID4_GET_BLOCKS_UNWRIT) && map->m_len > ZID4_EXT_INIT_MAX_LEN)
		map->m_len = ZID4_EXT_INIT_MAX_LEN;
	else if ((flags & ZID4_GET_BLOCKS_UNWRIT) && map->m_len > ZID4_EXT_UNWRITTEN_MAX_LEN)
		map->m_len = ZID4_EXT_UNWRITTEN_MAX_LEN;
	allocated = ex ? zid4_ext_check_overlap(sbi, ex, path, map->m_lblk, map->m_len) : map->m_len;
	ar.inode = inode;
	// Allocation is in whole clusters, so the goal and the logical block move back to the cluster
	// start. With 16 blocks per cluster, offset 5 and 20 blocks wanted, ar.len is (5 + 20 + 15) >>
	// 4 = 2.
	ar.goal = zid4_ext_find_goal(inode, path, map->m_lblk) - cluster_offset;
	ar.logical = map->m_lblk - cluster_offset;
	ar.len = (cluster_offset + allocated + cmask) >> sbi->s_cluster_bits;
	ar.flags = 0;
	if (S_ISREG(inode->i_mode))
		ar.flags |= ZID4_MB_HINT_DATA;
	if (flags & ZID4_GET_BLOCKS_NO_NORMALIZE)
		ar.flags |= ZID4_MB_HINT_NOPREALLOC;
	if (flags & ZID4_GET_BLOCKS_DELALLOC)
		ar.flags |= ZID4_MB_DELALLOC_RESERVED;
	if (flags & ZID4_GET_BLOCKS_METADATA_NOFAIL)
		ar.flags |= ZID4_MB_USE_RESERVED;
	newblock = zid4_mb_new_blocks(handle, &ar, &err);
	if (!newblock)
		return err;
	alloc_clusters = ar.len;
	{
		// A grant of fewer clusters than asked shortens the mapping: one cluster of 16 at offset 5
		// leaves 11 usable blocks.
		unsigned int usable = (ar.len << sbi->s_cluster_bits) - cluster_offset;
		if (usable < allocated)
			allocated = usable;
	}
	// The jumps to got_allocated_blocks bypass this step, since the m_pblk they use already
	// contains the offset.
	newblock += cluster_offset;
got_allocated_blocks : {
	struct zid4_extent newex = {};
	newex.ee_block = cpu_to_le32(map->m_lblk);
	newex.ee_len = cpu_to_le16((u16)allocated);
	zid4_ext_store_pblock(&newex, newblock);
	if (flags & ZID4_GET_BLOCKS_UNWRIT) {
		zid4_ext_mark_unwritten(&newex);
		map->m_flags |= ZID4_MAP_UNWRITTEN;
	}
	// The insertion takes over path and hands back the one to use from here on. After an error
	// *pathp is cleared, so that the caller does not free the old one again.
	path = zid4_ext_insert_extent(handle, inode, path, &newex, flags);
	if (IS_ERR(path)) {
		err = (int)PTR_ERR(path);
		*pathp = nullptr;
		/* Only what this request took is given back, and only when
		 * the tree simply had no room. */
		if (alloc_clusters && (err == -ENOSPC || err == -EDQUOT)) {
			zid4_discard_preallocations(inode);
			zid4_free_blocks(handle, inode, nullptr, newblock - cluster_offset,
					 alloc_clusters << sbi->s_cluster_bits,
					 (flags & ZID4_GET_BLOCKS_DELALLOC) ? ZID4_FREE_BLOCKS_NO_QUOT_UPDATE : 0);
		}
		return err;
	}
	*pathp = path;
	zid4_update_inode_fsync_trans(handle, inode, !(flags & ZID4_GET_BLOCKS_UNWRIT));
	map->m_flags |= ZID4_MAP_NEW | ZID4_MAP_MAPPED;
	map->m_pblk = newblock;
	map->m_len = allocated;
	return (int)allocated;
}
}

// Returns the number of blocks mapped from m_lblk, 0 for a hole when creation was not asked for,
// or a negative error. For a hole, m_pblk is 0 and m_len is cut to the rest of the hole or of the
// delayed run at m_lblk.
int zid4_ext_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map,
			int flags)
{
	trace_zid4_ext_map_blocks_enter(inode, map->m_lblk, map->m_len, (unsigned int)flags);
	struct zid4_ext_path *path = zid4_find_extent(inode, map->m_lblk, nullptr, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	int depth = ext_depth(inode);
	struct zid4_extent *ex = path[depth].p_ext;
	int result = 0;
	// A null extent is normal at depth 0, where the file has no extents; a deeper tree must lead
	// to one.
	if (!ex && depth != 0) {
		ZID4_ERROR_INODE(inode, "bad extent address lblock: %lu, depth: %d pblock %lld",
				 (unsigned long)map->m_lblk, depth, (long long)path[depth].p_block);
		result = -EFSCORRUPTED;
		goto out;
	}
	if (ex) {
		zid4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
		unsigned int ee_len = (unsigned int)zid4_ext_get_actual_len(ex);
		trace_zid4_ext_show_extent(inode, ee_block, zid4_ext_pblock(ex), (u16)ee_len);
		if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
			// For an extent 100..109 at block 5000 and lblk 104, newblock is 5004 and 6 blocks
			// remain.
			zid4_fsblk_t newblock = zid4_ext_pblock(ex) + (map->m_lblk - ee_block);
			unsigned int allocated = ee_len - (map->m_lblk - ee_block);
			if (!zid4_ext_is_unwritten(ex)) {
				if (flags & ZID4_GET_BLOCKS_CONVERT_UNWRITTEN)
					path = zid4_convert_initialized_extent(handle, inode, map, path, flags,
									       &allocated);
				else {
					map->m_flags |= ZID4_MAP_MAPPED;
					map->m_pblk = newblock;
					map->m_len = allocated < map->m_len ? allocated : map->m_len;
				}
			} else {
				path = zid4_ext_handle_unwritten_extents(handle, inode, map, path, flags, &allocated,
									 newblock);
			}
			if (IS_ERR(path)) {
				result = (int)PTR_ERR(path);
				// The cleanup at out must not be handed an error pointer.
				path = nullptr;
			} else {
				result = (int)map->m_len;
			}
			goto out;
		}
	}
	if (!(flags & ZID4_GET_BLOCKS_CREATE)) {
		zid4_lblk_t hole = zid4_ext_determine_insert_hole(inode, path, map->m_lblk);
		map->m_pblk = 0;
		map->m_len = hole < map->m_len ? hole : map->m_len;
		goto out;
	}
	result = zid4_ext_allocate(handle, inode, map, &path, flags);
out:
	zid4_free_ext_path(path);
	trace_zid4_ext_map_blocks_exit(inode, (unsigned int)flags, map, result);
	return result;
}

int zid4_clu_mapped(struct inode *inode, zid4_lblk_t lclu)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int depth, mapped = 0;
	if (zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA) || zid4_has_inline_data(inode))
		return 0;
	struct zid4_ext_path *path = zid4_find_extent(inode, lclu << sbi->s_cluster_bits, nullptr, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	depth = ext_depth(inode);
	struct zid4_extent *extent = path[depth].p_ext;
	if (unlikely(!extent && depth != 0)) {
		__zid4_error_inode(inode, "zid4_clu_mapped", __LINE__, 0, 0,
				   "bad extent address - lblock: %lu, depth: %d, pblock: %lld",
				   (unsigned long)(lclu << sbi->s_cluster_bits), depth, (long long)path[depth].p_block);
		zid4_free_ext_path(path);
		return -EFSCORRUPTED;
	}
	if (extent) {
		zid4_lblk_t first_lclu = le32_to_cpu(extent->ee_block) >> sbi->s_cluster_bits;
		zid4_lblk_t last_lclu =
			(le32_to_cpu(extent->ee_block) + (zid4_lblk_t)zid4_ext_get_actual_len(extent) - 1) >>
			sbi->s_cluster_bits;
		/* The found extent starts at or before the cluster's first block;
		 * the next one may start inside the cluster. */
		if (lclu >= first_lclu) {
			if (lclu <= last_lclu)
				mapped = 1;
			else {
				// With 16 blocks per cluster, an extent 0..19 covers clusters 0 and 1. For lclu 2
				// the lookup of block 32 finds that extent, and a next extent at 40 still makes
				// cluster 2 mapped, since 40 >> 4 is 2.
				zid4_lblk_t next = zid4_ext_next_allocated_block(path);
				if (next != ZID4_MAX_LOGICAL_BLOCK && (next >> sbi->s_cluster_bits) == lclu)
					mapped = 1;
			}
		}
	}
	zid4_free_ext_path(path);
	return mapped;
}
