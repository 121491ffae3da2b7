/* Allocations and frees written to the on-disk block bitmap and its
 * group descriptor: the bitmap, the descriptor's count and both
 * checksums change together under the group lock, the journal calls
 * happen outside it. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/percpu_counter.h>
#include <korvu/rcupdate.h>

#include "mballoc.h"

namespace {

// Bits count from the low end of each byte: bit 10 sits in byte 10 >> 3 = 1 at position 10 & 7 =
// 2.
bool bit_is_set(const void *bm, unsigned int bit) { return (((const u8 *)bm)[bit >> 3] >> (bit & 7)) & 1; }

unsigned int count_bits_set(const void *bm, unsigned int first, unsigned int len)
{
	unsigned int n = 0;
	for (unsigned int i = first; i < first + len; i++)
		n += bit_is_set(bm, i);
	return n;
}

// Keeps the per-flex-group free total in step with one group's change; delta is negative for an
// allocation. With a shift of 4, group 35 counts towards flex group 35 >> 4 = 2. RCU keeps the
// array readable while it is in use, and a missing or too short array is skipped silently.
void flex_group_add(struct super_block *sb, zid4_group_t group, s64 delta)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!sbi->s_log_groups_per_flex)
		return;
	zid4_group_t flex = group >> sbi->s_log_groups_per_flex;
	rcu_read_lock();
	struct flex_groups **groups = rcu_dereference(sbi->s_flex_groups);
	if (groups && flex < sbi->s_flex_groups_allocated && groups[flex])
		atomic64_add(delta, &groups[flex]->free_clusters);
	rcu_read_unlock();
}

// With a handle the buffer is handed to the journal, which can fail; without one it is only marked
// dirty and the result is 0.
int dirty_buffer(struct zov2_journal_handle *handle, struct buffer_head *bh)
{
	if (handle)
		return __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, bh);
	mark_buffer_dirty(bh);
	return 0;
}

} // namespace

// A null handle bypasses the journal. ret_changed is zeroed first and filled in once the bitmap
// has been altered, so after an error a nonzero value tells the caller that the bits did change
// and only the dirtying failed.
int zid4_mb_mark_context(struct zov2_journal_handle *handle, struct super_block *sb, bool state,
			 zid4_group_t group, zid4_grpblk_t blkoff, zid4_grpblk_t len, int flags,
			 zid4_grpblk_t *ret_changed)
{
	if (ret_changed)
		*ret_changed = 0;
	struct buffer_head *bitmap_bh = zid4_read_block_bitmap(sb, group);
	if (IS_ERR(bitmap_bh))
		return (int)PTR_ERR(bitmap_bh);

	int err = 0;
	struct buffer_head *gdp_bh = nullptr;
	struct zid4_group_desc *gdp = nullptr;
	// Without ZID4_MB_BITMAP_MARKED_CHECK the caller vouches that the whole range flips, so all of
	// len is counted.
	zid4_grpblk_t changed = len;
	if (handle)
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bitmap_bh, ZID4_JTR_NONE);
	// Write access to both buffers is obtained before either is modified; a failure up to here
	// leaves bitmap and descriptor as they were.
	if (!err) {
		gdp = zid4_get_group_desc(sb, group, &gdp_bh);
		if (!gdp)
			err = -EIO;
	}
	if (!err && handle)
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, gdp_bh, ZID4_JTR_NONE);
	if (err)
		goto out;

	zid4_lock_group(sb, group);
	// The first use of an uninitialised group has to store its real starting count before the
	// change below is applied, or the sum would start from a meaningless value.
	if (zid4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT))) {
		gdp->bg_flags &= cpu_to_le16((u16)~ZID4_BG_BLOCK_UNINIT);
		zid4_free_group_clusters_set(sb, gdp, zid4_free_clusters_after_init(sb, group, gdp));
	}
	if (flags & ZID4_MB_BITMAP_MARKED_CHECK) {
		// The count must precede the bit updates. With len 8 and 3 bits already set, an allocation
		// changes 8 - 3 = 5 clusters and a free changes 3.
		unsigned int set = count_bits_set(bitmap_bh->b_data, (unsigned int)blkoff, (unsigned int)len);
		changed = state ? len - (zid4_grpblk_t)set : (zid4_grpblk_t)set;
	}
	if (state)
		mb_set_bits(bitmap_bh->b_data, blkoff, len);
	else
		mb_clear_bits(bitmap_bh->b_data, blkoff, len);
	if (state)
		zid4_free_group_clusters_set(sb, gdp, zid4_free_group_clusters(sb, gdp) - (u32)changed);
	else
		zid4_free_group_clusters_set(sb, gdp, zid4_free_group_clusters(sb, gdp) + (u32)changed);
	// The bitmap checksum is given gdp too, so it goes first: the descriptor checksum has to cover
	// the descriptor's final contents.
	zid4_block_bitmap_csum_set(sb, gdp, bitmap_bh);
	zid4_group_desc_csum_set(sb, group, gdp);
	zid4_unlock_group(sb, group);
	if (ret_changed)
		*ret_changed = changed;

	flex_group_add(sb, group, state ? -(s64)changed : (s64)changed);

	err = dirty_buffer(handle, bitmap_bh);
	if (!err)
		err = dirty_buffer(handle, gdp_bh);
	if (!err && (flags & ZID4_MB_SYNC_UPDATE)) {
		sync_dirty_buffer(bitmap_bh);
		sync_dirty_buffer(gdp_bh);
	}
out:
	// Reached with or without an error; gdp_bh came from the descriptor lookup and is not released
	// here.
	brelse(bitmap_bh);
	return err;
}

// Marks a range that may span groups, one group per pass, written synchronously without a journal
// handle. It returns nothing: the first failure ends the loop and groups already done stay marked.
void zid4_mb_mark_bb(struct super_block *sb, zid4_fsblk_t block, int len, bool state)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	while (len > 0) {
		zid4_group_t group;
		u32 blkoff;
		zid4_get_group_no_and_offset(sb, block, &group, &blkoff);
		/* This group's share, from the cluster's first block on. */
		long room = (long)sbi->s_blocks_per_group - ((long)blkoff << sbi->s_cluster_bits);
		// With 32768 blocks per group and single-block clusters, 20 blocks at offset 32760 become
		// 8 in this group and 12 in the next.
		int thisgrp_len = len < room ? len : (int)room;
		// Rounds up to whole clusters: 20 blocks in 16-block clusters give (20 + 15) >> 4 = 2.
		unsigned int clen = (unsigned int)((thisgrp_len + (1 << sbi->s_cluster_bits) - 1) >> sbi->s_cluster_bits);
		if (!zid4_sb_block_valid(sb, nullptr, block, (unsigned int)thisgrp_len)) {
			zid4_error(sb, "Marking blocks in system zone - Block = %llu, len = %u",
				   (unsigned long long)block, (unsigned int)thisgrp_len);
			break;
		}
		// Some bits may already be in the wanted state, so the check flag makes the free counts
		// move by real changes only.
		int err = zid4_mb_mark_context(nullptr, sb, state, group, (zid4_grpblk_t)blkoff, (zid4_grpblk_t)clen,
					       ZID4_MB_BITMAP_MARKED_CHECK | ZID4_MB_SYNC_UPDATE, nullptr);
		if (err)
			break;
		block += (zid4_fsblk_t)thisgrp_len;
		len -= thisgrp_len;
	}
}

// Puts the extent chosen in ac_b_ex on disk. The context must be in AC_STATUS_FOUND with a
// positive length.
int zid4_mb_mark_diskspace_used(struct zid4_allocation_context *ac, struct zov2_journal_handle *handle)
{
	BUG_ON(ac->ac_status != AC_STATUS_FOUND);
	BUG_ON(ac->ac_b_ex.fe_len <= 0);
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!zid4_get_group_desc(sb, ac->ac_b_ex.fe_group, nullptr))
		return -EIO;
	zid4_fsblk_t block = zid4_grp_offs_to_block(sb, &ac->ac_b_ex);
	// fe_len counts clusters, while the validity check and the message work in blocks.
	unsigned int len = (unsigned int)ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_b_ex.fe_len);
	zid4_grpblk_t changed = 0;
	if (!zid4_sb_block_valid(sb, ac->ac_inode, block, len)) {
		zid4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", (unsigned long long)block,
			   (unsigned long long)(block + len));
		/* The bitmap must agree with the buddy, which already holds
		 * the range; it stays lost until the file system is checked. */
		int err = zid4_mb_mark_context(handle, sb, true, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start,
					       ac->ac_b_ex.fe_len, 0, nullptr);
		// Even when the marking succeeds the caller gets an error, so it cannot go on to use
		// blocks that overlap metadata.
		return err ? err : -EFSCORRUPTED;
	}
	int err = zid4_mb_mark_context(handle, sb, true, ac->ac_b_ex.fe_group, ac->ac_b_ex.fe_start,
				       ac->ac_b_ex.fe_len, 0, &changed);
	// A nonzero changed beside an error means the bitmap was altered before the failure, and the
	// global counter still has to follow it.
	if (!err || changed)
		percpu_counter_sub(&sbi->s_freeclusters_counter, ac->ac_b_ex.fe_len);
	return err;
}
