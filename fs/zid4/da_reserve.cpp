/*
 * Delayed allocation: a buffered write into a block that has no disk
 * block yet reserves a free cluster and records a delayed extent rather
 * than allocating; write-back allocates later, and the reservation is
 * settled when allocated blocks replace delayed ones or given back when
 * delayed extents go away. The reservation is counted per inode and in
 * the file system's dirty-clusters counter, which allocations subtract
 * from the free space they may use.
 */
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/percpu_counter.h>
#include <korvu/printk.h>
#include <korvu/quotaops.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/writeback.h>
#include <trace/events/zid4.h>

#include "mballoc.h"
#include "zid4.h"

/* Logical block to cluster. */
static zid4_lblk_t zid4_b2c(struct zid4_sb_info *sbi, zid4_lblk_t lblk) { return lblk >> sbi->s_cluster_bits; }

/* Clusters to bytes. */
static s64 zid4_c2bytes(struct inode *inode, int clusters)
{
	return (s64)clusters << ZID4_SB(inode->i_sb)->s_cluster_bits << inode->i_blkbits;
}

int zid4_da_reserve_space(struct inode *inode, int nr_resv)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	/* The reservation is charged first: over quota, nothing is taken. */
	int ret = __dquot_alloc_space(inode, zid4_c2bytes(inode, nr_resv), DQSPACE_WARN | DQSPACE_RESERVE);
	if (ret)
		return ret;
	{
		Guard<spinlock_t> g(&ei->i_block_reservation_lock);
		if (!zid4_claim_free_clusters(sbi, nr_resv, 0)) {
			ei->i_reserved_data_blocks += (unsigned int)nr_resv;
			trace_zid4_da_reserve_space(inode, nr_resv);
			return 0;
		}
	}
	__dquot_free_space(inode, zid4_c2bytes(inode, nr_resv), DQSPACE_RESERVE);
	return -ENOSPC;
}

void zid4_da_release_space(struct inode *inode, int to_free)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (!to_free)
		return;
	{
		Guard<spinlock_t> g(&ei->i_block_reservation_lock);
		trace_zid4_da_release_space(inode, to_free);
		if (unlikely((unsigned int)to_free > ei->i_reserved_data_blocks)) {
			/* More than is reserved: release what is, and say so. */
			__zid4_warning(inode->i_sb, "zid4_da_release_space", __LINE__,
				       "zid4_da_release_space: ino %lu, to_free %d with only %d reserved data blocks",
				       inode->i_ino, to_free, (int)ei->i_reserved_data_blocks);
			WARN_ON(1);
			to_free = (int)ei->i_reserved_data_blocks;
		}
		ei->i_reserved_data_blocks -= (unsigned int)to_free;
		percpu_counter_sub(&sbi->s_dirtyclusters_counter, to_free);
	}
	__dquot_free_space(inode, zid4_c2bytes(inode, to_free), DQSPACE_RESERVE);
}

void zid4_da_update_reserve_space(struct inode *inode, int used, int quota_claim)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	{
		Guard<spinlock_t> g(&ei->i_block_reservation_lock);
		trace_zid4_da_update_reserve_space(inode, used, quota_claim);
		if (unlikely((unsigned int)used > ei->i_reserved_data_blocks)) {
			__zid4_warning(inode->i_sb, "zid4_da_update_reserve_space", __LINE__,
				       "%s: ino %lu, used %d with only %d reserved data blocks",
				       "zid4_da_update_reserve_space", inode->i_ino, used, (int)ei->i_reserved_data_blocks);
			WARN_ON(1);
			used = (int)ei->i_reserved_data_blocks;
		}
		ei->i_reserved_data_blocks -= (unsigned int)used;
		percpu_counter_sub(&sbi->s_dirtyclusters_counter, used);
	}
	/* Claimed: the allocation was charged to the reservation; else the
	 * allocator charged it itself and the reservation goes back. */
	if (quota_claim) {
		dquot_claim_space_nodirty(inode, zid4_c2bytes(inode, used));
		mark_inode_dirty_sync(inode);
	} else {
		__dquot_free_space(inode, zid4_c2bytes(inode, used), DQSPACE_RESERVE);
	}
	if (ei->i_reserved_data_blocks == 0 && atomic_read(&inode->i_writecount) <= 0)
		zid4_discard_preallocations(inode);
}

static int zid4_es_is_mapped_pred(struct extent_status *es) { return zid4_es_is_mapped(es); }

int zid4_clu_alloc_state(struct inode *inode, zid4_lblk_t lblk)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (zid4_es_scan_clu(inode, &zid4_es_is_delayed, lblk))
		return 1;
	if (zid4_es_scan_clu(inode, &zid4_es_is_mapped_pred, lblk))
		return 2;
	int ret = zid4_clu_mapped(inode, zid4_b2c(sbi, lblk));
	if (ret < 0)
		return ret;
	return ret ? 2 : 0;
}

/* Reserves the clusters of a run of new delayed blocks not accounted for
 * yet, and records the run; under i_data_sem exclusive. */
static int zid4_insert_delayed_blocks(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	bool lclu_allocated = false, end_allocated = false;
	zid4_lblk_t end = lblk + len - 1;
	int ret;

	if (sbi->s_cluster_ratio == 1) {
		ret = zid4_da_reserve_space(inode, (int)len);
		if (ret)
			return ret;
	} else {
		int resv_clu = (int)(zid4_b2c(sbi, end) - zid4_b2c(sbi, lblk) + 1);
		ret = zid4_clu_alloc_state(inode, lblk);
		if (ret < 0)
			return ret;
		if (ret > 0) {
			resv_clu--;
			lclu_allocated = ret == 2;
		}
		if (zid4_b2c(sbi, end) != zid4_b2c(sbi, lblk)) {
			ret = zid4_clu_alloc_state(inode, end);
			if (ret < 0)
				return ret;
			if (ret > 0) {
				resv_clu--;
				end_allocated = ret == 2;
			}
		}
		if (resv_clu) {
			ret = zid4_da_reserve_space(inode, resv_clu);
			if (ret)
				return ret;
		}
	}
	zid4_es_insert_delayed_extent(inode, lblk, len, lclu_allocated, end_allocated);
	return 0;
}

/* The block number a delayed buffer is mapped to: above every real one. */
static zid4_fsblk_t zid4_invalid_block(struct super_block *sb)
{
	zid4_fsblk_t marker = ~0xffffull;
	return marker < zid4_blocks_count(ZID4_SB(sb)->s_es) ? ~0ull : marker;
}

/* Whether the map request's block lies in a cached extent: fills the
 * request from it (0), or says it is a hole (1). */
static int zid4_da_from_es(struct extent_status *es, struct zid4_map_blocks *map)
{
	if (zid4_es_is_hole(es))
		return 1;
	if (zid4_es_is_delayed(es)) {
		map->m_flags |= ZID4_MAP_DELAYED;
		return 0;
	}
	map->m_pblk = zid4_es_pblock(es) + map->m_lblk - es->es_lblk;
	if (zid4_es_is_written(es))
		map->m_flags |= ZID4_MAP_MAPPED;
	else if (zid4_es_is_unwritten(es))
		map->m_flags |= ZID4_MAP_UNWRITTEN;
	else
		BUG();
	return 0;
}

static int zid4_da_map_blocks(struct inode *inode, struct zid4_map_blocks *map)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct extent_status es;
	int retval;

	if (zid4_es_lookup_extent(inode, map->m_lblk, nullptr, &es)) {
		zid4_lblk_t left = es.es_lblk + es.es_len - map->m_lblk;
		if (map->m_len > left)
			map->m_len = left;
		if (!zid4_da_from_es(&es, map))
			return 0;
	} else {
		down_read(&ei->i_data_sem);
		retval = zid4_has_inline_data(inode) ? 0 : zid4_map_query_blocks(nullptr, inode, map);
		up_read(&ei->i_data_sem);
		if (retval)
			return retval < 0 ? retval : 0;
	}

	/* A hole: look again with the map held still, then reserve. */
	down_write(&ei->i_data_sem);
	if (zid4_es_lookup_extent(inode, map->m_lblk, nullptr, &es)) {
		if (!zid4_es_is_hole(&es)) {
			up_write(&ei->i_data_sem);
			zid4_da_from_es(&es, map);
			return 0;
		}
	} else if (!zid4_has_inline_data(inode)) {
		retval = zid4_map_query_blocks(nullptr, inode, map);
		if (retval) {
			up_write(&ei->i_data_sem);
			return retval < 0 ? retval : 0;
		}
	}
	map->m_flags |= ZID4_MAP_DELAYED;
	retval = zid4_insert_delayed_blocks(inode, map->m_lblk, map->m_len);
	up_write(&ei->i_data_sem);
	return retval;
}

int zid4_da_get_block_prep(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	struct zid4_map_blocks map = {};
	if (!create || bh->b_size != inode->i_sb->s_blocksize) {
		printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", "zid4_da_get_block_prep",
		       "fs/zid4/da_reserve", __LINE__, "create != 0 && bh->b_size == inode->i_sb->s_blocksize");
		BUG();
	}
	map.m_lblk = (zid4_lblk_t)iblock;
	map.m_len = 1;
	int ret = zid4_da_map_blocks(inode, &map);
	if (ret < 0)
		return ret;
	if (map.m_flags & ZID4_MAP_DELAYED) {
		map_bh(bh, inode->i_sb->s_bdev, zid4_invalid_block(inode->i_sb));
		set_buffer_new(bh);
		set_buffer_delay(bh);
		return 0;
	}
	map_bh(bh, inode->i_sb->s_bdev, map.m_pblk);
	bh->b_state = (bh->b_state & ~(ZID4_MAP_MAPPED | ZID4_MAP_UNWRITTEN | ZID4_MAP_NEW | ZID4_MAP_BOUNDARY)) |
		      map.m_flags;
	if (buffer_unwritten(bh)) {
		set_buffer_new(bh);
		set_buffer_mapped(bh);
	}
	return 0;
}
