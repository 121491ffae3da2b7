/* The one entry to a file's block mapping: a run of logical blocks in, the
 * physical run behind it (or the hole's length) out, checked against the
 * file system's metadata before anyone trusts it. */
#include <korvu/blkdev.h>
#include <korvu/fs.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/rwsem.h>
#include <korvu/buffer_head.h>
#include <korvu/sched.h>

#include "zid4.h"

int __check_block_validity(struct inode *inode, const char *func, unsigned int line, struct zid4_map_blocks *map)
{
	struct zid4_super_block *es = ZID4_SB(inode->i_sb)->s_es;
	/* The journal's blocks are its own business. */
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && inode->i_ino == le32_to_cpu(es->s_journal_inum))
		return 0;
	if (!zid4_inode_block_valid(inode, map->m_pblk, map->m_len)) {
		__zid4_error_inode(inode, func, line, map->m_pblk, 0, "lblock %lu mapped to illegal pblock %llu (length %d)",
				   (unsigned long)map->m_lblk, (unsigned long long)map->m_pblk, (int)map->m_len);
		return -EFSCORRUPTED;
	}
	return 0;
}

int zid4_map_query_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map)
{
	int retval = zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) ? zid4_ext_map_blocks(handle, inode, map, 0)
								      : zid4_ind_map_blocks(handle, inode, map, 0);
	if (retval > 0 && (unsigned int)retval != map->m_len) {
		__zid4_warning(inode->i_sb, "zid4_map_query_blocks", 480, "ES len assertion failed for inode %lu: retval %d != map->m_len %d",
			       inode->i_ino, retval, (int)map->m_len);
		WARN_ON(1);
	}
	if (retval > 0)
		zid4_es_insert_extent(inode, map->m_lblk, map->m_len, map->m_pblk,
				      (map->m_flags & ZID4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN,
				      0);
	return retval;
}

int zid4_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map, int flags)
{
	map->m_flags = 0;
	if (map->m_len > 0x7FFFFFFFu)
		map->m_len = 0x7FFFFFFFu;
	if (map->m_lblk == ZID4_MAX_LOGICAL_BLOCK)
		return -EFSCORRUPTED;
	int retval;
	struct extent_status es;
	if (!(ZID4_SB(inode->i_sb)->s_mount_state & ZID4_FC_REPLAY) &&
	    zid4_es_lookup_extent(inode, map->m_lblk, nullptr, &es)) {
		/* What the run holds from m_lblk on, cut to the request. */
		unsigned int avail = es.es_lblk + es.es_len - map->m_lblk;
		map->m_len = avail < map->m_len ? avail : map->m_len;
		if (zid4_es_is_written(&es) || zid4_es_is_unwritten(&es)) {
			map->m_pblk = zid4_es_pblock(&es) + map->m_lblk - es.es_lblk;
			map->m_flags |= zid4_es_is_written(&es) ? ZID4_MAP_MAPPED : ZID4_MAP_UNWRITTEN;
			retval = (int)map->m_len;
		} else if (zid4_es_is_delayed(&es) || zid4_es_is_hole(&es)) {
			map->m_pblk = 0;
			if (zid4_es_is_delayed(&es))
				map->m_flags |= ZID4_MAP_DELAYED;
			retval = 0;
		} else {
			BUG();
		}
		if (flags & ZID4_GET_BLOCKS_CACHED_ONLY)
			return retval;
	} else {
		if (flags & ZID4_GET_BLOCKS_CACHED_ONLY)
			return 0;
		down_read(&ZID4_I(inode)->i_data_sem);
		retval = zid4_map_query_blocks(handle, inode, map);
		up_read(&ZID4_I(inode)->i_data_sem);
	}
	if (retval > 0 && (map->m_flags & ZID4_MAP_MAPPED)) {
		int ret = __check_block_validity(inode, "zid4_map_blocks", 675, map);
		if (ret)
			return ret;
	}
	if (!(flags & ZID4_GET_BLOCKS_CREATE))
		return retval;
	if (retval > 0 && (map->m_flags & ZID4_MAP_MAPPED) && !(flags & ZID4_GET_BLOCKS_CONVERT_UNWRITTEN))
		return retval;
	if (inode->i_sb->s_flags & SB_RDONLY)
		return -EROFS;
	down_write(&ZID4_I(inode)->i_data_sem);
	/* Delayed blocks being allocated were reserved already. */
	if (map->m_flags & ZID4_MAP_DELAYED)
		flags |= ZID4_GET_BLOCKS_DELALLOC;
	map->m_flags = 0;
	retval = zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) ? zid4_ext_map_blocks(handle, inode, map, flags)
								  : zid4_ind_map_blocks(handle, inode, map, flags);
	if (retval > 0 && (flags & ZID4_GET_BLOCKS_ZERO) && (map->m_flags & ZID4_MAP_MAPPED) &&
	    (map->m_flags & ZID4_MAP_NEW)) {
		int ret = zid4_issue_zeroout(inode, map->m_lblk, map->m_pblk, map->m_len);
		if (ret) {
			up_write(&ZID4_I(inode)->i_data_sem);
			return ret;
		}
	}
	if (retval > 0) {
		struct extent_status es;
		/* Written already: a completion's conversion got there first. */
		if (!((flags & ZID4_GET_BLOCKS_PRE_IO) && zid4_es_lookup_extent(inode, map->m_lblk, nullptr, &es) &&
		      zid4_es_is_written(&es)))
			zid4_es_insert_extent(inode, map->m_lblk, map->m_len, map->m_pblk,
					      (map->m_flags & ZID4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN
										  : EXTENT_STATUS_WRITTEN,
					      flags);
	}
	up_write(&ZID4_I(inode)->i_data_sem);
	if (retval > 0 && (map->m_flags & ZID4_MAP_MAPPED)) {
		int ret = __check_block_validity(inode, "zid4_map_blocks", 709, map);
		if (ret)
			return ret;
		/* Ordered data: new blocks' contents reach the disk before the
		 * commit that makes them part of the file. */
		struct zid4_inode_info *ei = ZID4_I(inode);
		if ((map->m_flags & ZID4_MAP_NEW) && !(map->m_flags & ZID4_MAP_UNWRITTEN) &&
		    !(flags & ZID4_GET_BLOCKS_ZERO) && !zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE) &&
		    zid4_inode_journal_mode(inode) == ZID4_INODE_ORDERED_DATA_MODE &&
		    (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT && ei->jinode) {
			const loff_t start = (loff_t)map->m_lblk << inode->i_blkbits;
			const loff_t length = (loff_t)map->m_len << inode->i_blkbits;
			ret = (flags & ZID4_GET_BLOCKS_IO_SUBMIT)
				      ? zov2_journal_inode_ranged_wait(handle, ei->jinode, start, length)
				      : zov2_journal_inode_ranged_write(handle, ei->jinode, start, length);
			if (ret)
				return ret;
		}
	}
	/* The next fast commit records what this mapping changed. */
	if (retval > 0 && (map->m_flags & (ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN)) && zid4_handle_valid(handle))
		zid4_fc_track_range(handle, inode, map->m_lblk, map->m_lblk + map->m_len - 1);
	return retval;
}

/* The result flags a mapping hands to a buffer's state. */
static void zid4_update_bh_state(struct buffer_head *bh, unsigned int flags)
{
	const unsigned long mask = ZID4_MAP_NEW | ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN | ZID4_MAP_BOUNDARY;
	bh->b_state = (bh->b_state & ~mask) | (flags & mask);
}

int _zid4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int flags)
{
	if (zid4_has_inline_data(inode))
		return -ERANGE;
	struct zid4_map_blocks map = {};
	map.m_lblk = (zid4_lblk_t)iblock;
	map.m_len = (unsigned int)(bh->b_size >> inode->i_blkbits);
	int ret = zid4_map_blocks((struct zov2_journal_handle *)current->journal_info, inode, &map, flags);
	if (ret > 0) {
		map_bh(bh, inode->i_sb->s_bdev, map.m_pblk);
		zid4_update_bh_state(bh, map.m_flags);
		bh->b_size = (size_t)inode->i_sb->s_blocksize * map.m_len;
		ret = 0;
	} else if (ret == 0) {
		/* A hole: say how far it runs, so a reader can skip it at once. */
		bh->b_size = (size_t)inode->i_sb->s_blocksize * map.m_len;
	}
	return ret;
}

int zid4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create)
{
	return _zid4_get_block(inode, iblock, bh_result, create ? ZID4_GET_BLOCKS_CREATE : 0);
}

int zid4_get_block_unwritten(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create)
{
	(void)create;
	int ret = _zid4_get_block(inode, iblock, bh_result, ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT);
	/* Write begin must zero what the write leaves of an unwritten block. */
	if (!ret && buffer_unwritten(bh_result))
		set_buffer_new(bh_result);
	return ret;
}

int zid4_issue_zeroout(struct inode *inode, zid4_lblk_t lblk, zid4_fsblk_t pblk, zid4_lblk_t len)
{
	(void)lblk;
	/* Until zid4's file encryption: no file is encrypted, so zeroes go
	 * to the device as they are. */
	const unsigned int shift = inode->i_blkbits - 9;
	int ret = blkdev_issue_zeroout(inode->i_sb->s_bdev, (sector_t)pblk << shift, (sector_t)len << shift, GFP_NOFS, 0);
	return ret > 0 ? 0 : ret;
}

int zid4_meta_trans_blocks(struct inode *inode, int lblocks, int pextents)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int idx = zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) ? zid4_ext_index_trans_blocks(inode, pextents)
								   : zid4_ind_trans_blocks(inode, lblocks);
	unsigned long groups = (unsigned long)(idx + pextents);
	unsigned long gdp = groups;
	if (groups > sbi->s_groups_count)
		groups = sbi->s_groups_count;
	if (groups > sbi->s_gdb_count)
		gdp = sbi->s_gdb_count;
	return idx + (int)groups + (int)gdp + (zid4_quota_in_use(inode->i_sb) ? 9 : 6);
}

/* A chunk of nrblocks in one extent, through the extent tree or the
 * indirect blocks whichever maps the file. */
int zid4_chunk_trans_blocks(struct inode *inode, int nrblocks) { return zid4_meta_trans_blocks(inode, nrblocks, 1); }
