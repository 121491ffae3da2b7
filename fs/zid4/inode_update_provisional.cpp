/* Until zid4's inode update: the slot's checksum is complete; storing an
 * inode fills its slot, files the buffer in the handle, sets the
 * large-file feature and the inode's transaction ids, without the
 * fast-commit tracking or the lazy-time refresh of neighbouring inodes;
 * the VFS flags are derived without DAX.
 */
#include <korvu/errno.h>
#include <korvu/string.h>

#include "zid4.h"

// Computes and stores inode checksums, copies in-memory inodes into their on-disk slots, and
// derives VFS flags and the symlink kind from zid4's own fields. An inode is stored in two calls:
// zid4_reserve_inode_write finds the slot's buffer and gets write access to it, then
// zid4_mark_iloc_dirty fills the slot, files the buffer in the same handle and drops the buffer
// reference. i_raw_lock guards the slot while it is filled.
u32 zid4_inode_csum(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	const u8 *p = (const u8 *)raw;
	const __le16 zero = 0;
	unsigned int csum_lo = offsetof(struct zid4_inode, osd2.korvu2.l_i_checksum_lo);
	u32 csum = zid4_chksum(sbi, ei->i_csum_seed, p, csum_lo);
	// The checksum cannot cover itself, so two zero bytes are hashed in place of each stored half.
	// Setting and verifying therefore agree whatever the slot holds there.
	csum = zid4_chksum(sbi, csum, &zero, sizeof(zero));
	unsigned int offset = csum_lo + sizeof(zero);
	csum = zid4_chksum(sbi, csum, p + offset, ZID4_GOOD_OLD_INODE_SIZE - offset);
	unsigned int size = (unsigned int)sbi->s_inode_size;
	if (size > ZID4_GOOD_OLD_INODE_SIZE) {
		unsigned int hi = offsetof(struct zid4_inode, i_checksum_hi);
		csum = zid4_chksum(sbi, csum, p + ZID4_GOOD_OLD_INODE_SIZE, hi - ZID4_GOOD_OLD_INODE_SIZE);
		offset = hi;
		// A slot whose extra area does not reach the high half has other contents at that place,
		// and they are hashed as they stand.
		if (ZID4_FITS_IN_INODE(raw, ei, i_checksum_hi)) {
			csum = zid4_chksum(sbi, csum, &zero, sizeof(zero));
			offset += sizeof(zero);
		}
		csum = zid4_chksum(sbi, csum, p + offset, size - offset);
	}
	return csum;
}

static bool inode_csum_wanted(struct super_block *sb)
{
	return le32_to_cpu(ZID4_SB(sb)->s_es->s_creator_os) == ZID4_OS_KORVU && zid4_metadata_csum_on(sb);
}

void zid4_inode_csum_set(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	if (!inode_csum_wanted(inode->i_sb) || WARN_ON_ONCE(!ZID4_SB(inode->i_sb)->s_chksum_driver))
		return;
	u32 csum = zid4_inode_csum(inode, raw, ei);
	// The low half always has a place, the high half only in larger slots: 0x12345678 is stored as
	// 0x5678 here and 0x1234 above, and a small slot keeps just 0x5678.
	raw->osd2.korvu2.l_i_checksum_lo = cpu_to_le16((u16)csum);
	if (ZID4_SB(inode->i_sb)->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE && ZID4_FITS_IN_INODE(raw, ei, i_checksum_hi))
		raw->i_checksum_hi = cpu_to_le16((u16)(csum >> 16));
}

// On success iloc->bh carries a reference that zid4_mark_iloc_dirty later drops. If write access
// is refused, the reference is dropped here and the pointer cleared, so the caller has nothing to
// release.
int zid4_reserve_inode_write(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_iloc *iloc)
{
	if (ZID4_SB(inode->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)
		return -EIO;
	int err = zid4_get_inode_loc(inode, iloc);
	if (!err) {
		err = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc->bh, ZID4_JTR_NONE);
		if (err) {
			brelse(iloc->bh);
			iloc->bh = nullptr;
		}
	}
	if (err)
		__zid4_std_error(inode->i_sb, __func__, __LINE__, err);
	return err;
}

/* The size the slot recorded, read as a load reads it. */
static loff_t slot_size(struct super_block *sb, struct zid4_inode *raw)
{
	// The high half counts as size only for regular files, or for all types with the
	// large-directory feature. A high half of 1 and a low half of 0 then read as 4 GiB, and
	// otherwise as 0.
	if (ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_LARGEDIR) || S_ISREG(le16_to_cpu(raw->i_mode)))
		return (loff_t)(le32_to_cpu(raw->i_size_lo) | ((u64)le32_to_cpu(raw->i_size_high) << 32));
	return (loff_t)le32_to_cpu(raw->i_size_lo);
}

// The magnitude test comes first because a handle without a journal is a number and must not be
// dereferenced.
static bool handle_live(struct zov2_journal_handle *handle)
{
	return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT && !handle->h_aborted && handle->h_transaction &&
	       !is_journal_aborted(handle->h_transaction->t_journal);
}

// Consumes the reference in iloc->bh on every path, including errors, so the caller must not touch
// the buffer afterwards.
int zid4_mark_iloc_dirty(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_iloc *iloc)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN) {
		put_bh(iloc->bh);
		return -EIO;
	}
	if (zid4_handle_valid(handle))
		zid4_fc_track_inode(handle, inode);
	struct zid4_inode *raw = zid4_raw_inode(iloc);
	spin_lock(&ei->i_raw_lock);
	// A new inode's slot may hold bytes of an earlier one, so it is cleared before the fields are
	// filled in.
	if (zid4_test_inode_state(inode, ZID4_STATE_NEW))
		memset(raw, 0, (size_t)sbi->s_inode_size);
	// Read before the fill overwrites it; the comparison below needs the size the slot had.
	loff_t old_size = slot_size(sb, raw);
	/* A size past 2 GiB needs the large-file feature on disk. */
	bool set_large_file = ei->i_disksize >= 0x80000000ll &&
			      (!ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_LARGE_FILE) ||
			       le32_to_cpu(sbi->s_es->s_rev_level) == ZID4_GOOD_OLD_REV);
	int err = zid4_fill_raw_inode(inode, raw);
	spin_unlock(&ei->i_raw_lock);
	if (err) {
		__zid4_error_inode(inode, "zid4_do_update_inode", __LINE__, 0, EFSCORRUPTED,
				   "corrupted inode contents");
		brelse(iloc->bh);
		return err;
	}
	err = __zid4_handle_dirty_metadata("zid4_do_update_inode", __LINE__, handle, nullptr, iloc->bh);
	zid4_clear_inode_state(inode, ZID4_STATE_NEW);
	if (!err && set_large_file) {
		err = __zid4_journal_get_write_access("zid4_do_update_inode", __LINE__, handle, sb, sbi->s_sbh,
						      ZID4_JTR_NONE);
		if (!err) {
			// The superblock buffer is locked so that the revision, the feature bit and the
			// checksum over them change as one. The checksum comes last because it must cover the
			// other two.
			lock_buffer(sbi->s_sbh);
			zid4_update_dynamic_rev(sb);
			sbi->s_es->s_feature_ro_compat |= cpu_to_le32(ZID4_FEATURE_RO_COMPAT_LARGE_FILE);
			zid4_superblock_csum_set(sb);
			unlock_buffer(sbi->s_sbh);
			if ((unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT)
				handle->h_sync = 1;
			err = __zid4_handle_dirty_metadata("zid4_do_update_inode", __LINE__, handle, nullptr, sbi->s_sbh);
		}
	}
	if (handle_live(handle)) {
		ei->i_sync_tid = handle->h_transaction->t_tid;
		// fdatasync only has to wait for this transaction if the recorded size changed; a change
		// of times alone moves just i_sync_tid.
		if (old_size != ei->i_disksize)
			ei->i_datasync_tid = handle->h_transaction->t_tid;
	}
	if (err)
		__zid4_std_error(sb, "zid4_do_update_inode", __LINE__, err);
	brelse(iloc->bh);
	return err;
}

void zid4_set_inode_flags(struct inode *inode, bool init)
{
	(void)init;
	unsigned long flags = ZID4_I(inode)->i_flags;
	unsigned int new_fl = 0;
	if (flags & (1ul << ZID4_INODE_SYNC))
		new_fl |= S_SYNC;
	if (flags & (1ul << ZID4_INODE_APPEND))
		new_fl |= S_APPEND;
	if (flags & (1ul << ZID4_INODE_IMMUTABLE))
		new_fl |= S_IMMUTABLE;
	if (flags & (1ul << ZID4_INODE_NOATIME))
		new_fl |= S_NOATIME;
	if (flags & (1ul << ZID4_INODE_DIRSYNC))
		new_fl |= S_DIRSYNC;
	if (flags & (1ul << ZID4_INODE_ENCRYPT))
		new_fl |= S_ENCRYPTED;
	if (flags & (1ul << ZID4_INODE_CASEFOLD))
		new_fl |= S_CASEFOLD;
	if (flags & (1ul << ZID4_INODE_VERITY))
		new_fl |= S_VERITY;
	// The mask names every flag handled here, so one that is no longer set in the zid4 flags is
	// also cleared in the VFS inode.
	inode_set_flags(inode, new_fl,
			S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC | S_ENCRYPTED | S_CASEFOLD | S_VERITY);
}

// Tells whether a symlink's text sits in i_data itself, where block numbers would otherwise be.
int zid4_inode_is_fast_symlink(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	// With attribute inodes the block count may include more than the one attribute block, so the
	// text length decides instead.
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE))
		return S_ISLNK(inode->i_mode) && inode->i_size && inode->i_size < (loff_t)sizeof(ZID4_I(inode)->i_data);
	if (zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && ZID4_I(inode)->i_inline_off)
		return 0;
	// A symlink with no blocks beyond its attribute block keeps its text inside the inode. That
	// block counts as a whole cluster in 512-byte units: 4096-byte blocks give 8 with cluster bits
	// 0, and 128 with cluster bits 4.
	blkcnt_t ea_blocks = ZID4_I(inode)->i_file_acl ? (blkcnt_t)((inode->i_sb->s_blocksize << sbi->s_cluster_bits) >> 9) : 0;
	return S_ISLNK(inode->i_mode) && inode->i_blocks == ea_blocks;
}
