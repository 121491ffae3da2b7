/* Until zid4's inode update: the slot's checksum is complete; storing an
 * inode fills its slot and files the buffer in the handle, without the
 * fast-commit tracking, the lazy-time refresh of neighbouring inodes or
 * the large-file feature update; the VFS flags are derived without DAX.
 */
#include <korvu/errno.h>
#include <korvu/string.h>

#include "zid4.h"

u32 zid4_inode_csum(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	const u8 *p = (const u8 *)raw;
	const __le16 zero = 0;
	unsigned int csum_lo = offsetof(struct zid4_inode, osd2.korvu2.l_i_checksum_lo);
	u32 csum = zid4_chksum(sbi, ei->i_csum_seed, p, csum_lo);
	csum = zid4_chksum(sbi, csum, &zero, sizeof(zero));
	unsigned int offset = csum_lo + sizeof(zero);
	csum = zid4_chksum(sbi, csum, p + offset, ZID4_GOOD_OLD_INODE_SIZE - offset);
	unsigned int size = (unsigned int)sbi->s_inode_size;
	if (size > ZID4_GOOD_OLD_INODE_SIZE) {
		unsigned int hi = offsetof(struct zid4_inode, i_checksum_hi);
		csum = zid4_chksum(sbi, csum, p + ZID4_GOOD_OLD_INODE_SIZE, hi - ZID4_GOOD_OLD_INODE_SIZE);
		offset = hi;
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
	raw->osd2.korvu2.l_i_checksum_lo = cpu_to_le16((u16)csum);
	if (ZID4_SB(inode->i_sb)->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE && ZID4_FITS_IN_INODE(raw, ei, i_checksum_hi))
		raw->i_checksum_hi = cpu_to_le16((u16)(csum >> 16));
}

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

int zid4_mark_iloc_dirty(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_iloc *iloc)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (ZID4_SB(inode->i_sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN) {
		put_bh(iloc->bh);
		return -EIO;
	}
	struct zid4_inode *raw = zid4_raw_inode(iloc);
	spin_lock(&ei->i_raw_lock);
	if (zid4_test_inode_state(inode, ZID4_STATE_NEW))
		memset(raw, 0, (size_t)ZID4_SB(inode->i_sb)->s_inode_size);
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
	if (err)
		__zid4_std_error(inode->i_sb, "zid4_do_update_inode", __LINE__, err);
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
	inode_set_flags(inode, new_fl,
			S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC | S_ENCRYPTED | S_CASEFOLD | S_VERITY);
}

/* Until zid4's block mapping: the credits of mapping a chunk of an
 * extent-mapped file; an indirect-mapped file gets the same estimate. */
int zid4_chunk_trans_blocks(struct inode *inode, int nrblocks)
{
	(void)nrblocks;
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	int idx = zid4_ext_index_trans_blocks(inode, 1);
	int groups = idx + 1, gdp = groups;
	if (groups > (int)sbi->s_groups_count)
		groups = (int)sbi->s_groups_count;
	if (groups > (int)sbi->s_gdb_count)
		gdp = (int)sbi->s_gdb_count;
	return idx + groups + gdp + (int)ZID4_META_TRANS_BLOCKS(inode->i_sb);
}

int zid4_inode_is_fast_symlink(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE))
		return S_ISLNK(inode->i_mode) && inode->i_size && inode->i_size < (loff_t)sizeof(ZID4_I(inode)->i_data);
	if (zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && ZID4_I(inode)->i_inline_off)
		return 0;
	blkcnt_t ea_blocks = ZID4_I(inode)->i_file_acl ? (blkcnt_t)((inode->i_sb->s_blocksize << sbi->s_cluster_bits) >> 9) : 0;
	return S_ISLNK(inode->i_mode) && inode->i_blocks == ea_blocks;
}
