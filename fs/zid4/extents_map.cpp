/* Mapping a run of an extent-mapped file's logical blocks to the device:
 * the lookup side, which reads the tree and changes nothing. */
#include <korvu/errno.h>

#include "zid4.h"

/* The gap around lblk that the leaf leaves unmapped, less any delayed
 * run in it, remembered as a hole; its length from lblk. */
static zid4_lblk_t zid4_ext_determine_insert_hole(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t lblk)
{
	struct zid4_extent *ex = path[path->p_depth].p_ext;
	zid4_lblk_t hole_start, len;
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
	if (!len)
		return 0;
	for (;;) {
		struct extent_status es;
		zid4_es_find_extent_range(inode, &zid4_es_is_delayed, hole_start, hole_start + len - 1, &es);
		if (!es.es_len)
			break;
		if ((u64)es.es_lblk + es.es_len <= lblk) {
			len -= lblk - hole_start;
			hole_start = lblk;
			continue;
		}
		/* Data waiting for its blocks is no hole. */
		if (lblk - es.es_lblk < es.es_len)
			return es.es_lblk + es.es_len - lblk;
		len = es.es_lblk - hole_start;
		break;
	}
	zid4_es_insert_extent(inode, hole_start, len, ~0ull, EXTENT_STATUS_HOLE, 0);
	return len - (lblk - hole_start);
}

int zid4_ext_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map,
			int flags)
{
	(void)handle;
	/* Until zid4's allocator: this mount is read-only, nothing is
	 * allocated or converted. */
	if (flags & ZID4_GET_BLOCKS_CREATE)
		return -EROFS;
	struct zid4_ext_path *path = zid4_find_extent(inode, map->m_lblk, nullptr, 0);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	int depth = ext_depth(inode);
	struct zid4_extent *ex = path[depth].p_ext;
	int result = 0;
	if (!ex && depth != 0) {
		ZID4_ERROR_INODE(inode, "bad extent address lblock: %lu, depth: %d pblock %lld",
				 (unsigned long)map->m_lblk, depth, (long long)path[depth].p_block);
		result = -EFSCORRUPTED;
		goto out;
	}
	if (ex) {
		zid4_lblk_t ee_block = le32_to_cpu(ex->ee_block);
		unsigned int ee_len = (unsigned int)zid4_ext_get_actual_len(ex);
		if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
			zid4_fsblk_t newblock = zid4_ext_pblock(ex) + (map->m_lblk - ee_block);
			unsigned int allocated = ee_len - (map->m_lblk - ee_block);
			/* An unwritten extent reads as zeroes: found, but not mapped. */
			map->m_flags |= zid4_ext_is_unwritten(ex) ? ZID4_MAP_UNWRITTEN : ZID4_MAP_MAPPED;
			map->m_pblk = newblock;
			map->m_len = allocated < map->m_len ? allocated : map->m_len;
			result = (int)map->m_len;
			goto out;
		}
	}
	{
		zid4_lblk_t hole = zid4_ext_determine_insert_hole(inode, path, map->m_lblk);
		map->m_pblk = 0;
		map->m_len = hole < map->m_len ? hole : map->m_len;
	}
out:
	zid4_free_ext_path(path);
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
				zid4_lblk_t next = zid4_ext_next_allocated_block(path);
				if (next != ZID4_MAX_LOGICAL_BLOCK && (next >> sbi->s_cluster_bits) == lclu)
					mapped = 1;
			}
		}
	}
	zid4_free_ext_path(path);
	return mapped;
}
