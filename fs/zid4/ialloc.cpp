/* zid4's inode bitmaps: read (or built for a group whose inodes were never
 * initialised), checked once against the descriptor's checksum, an inode's
 * bit given back when it is deleted, and the two bitmap helpers the block
 * bitmaps share. */
#include <korvu/bitops.h>
#include <korvu/blk_types.h>
#include <korvu/buffer_head.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp_types.h>
#include <korvu/string.h>
#include <korvu/quotaops.h>
#include <trace/events/zid4.h>

#include "zid4.h"

// Keeps the inode bitmaps trustworthy from disk to use. A bitmap is read or built, passes the
// checksum test once under the group lock, and is then marked verified so that later readers skip
// the test. Orphan lookup and inode deletion both fetch it through zid4_read_inode_bitmap, which
// hands back a referenced buffer or an error pointer. A bitmap that proves wrong gets its group
// flagged corrupt, and outside fast-commit replay such a group is refused from then on. Three
// buffer flags carry the state: buffer contents valid, bitmap contents valid, checksum verified.
void zid4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap)
{
	if (start_bit >= end_bit)
		return;
	int i;
	// Sets single bits up to the next byte boundary. With start_bit 13 and end_bit 32 this covers
	// bits 13 to 15, leaving i at 16.
	for (i = start_bit; i < ((start_bit + 7) & ~7) && i < end_bit; i++)
		bitmap[i >> 3] |= (char)(1 << (i & 7));
	// The rest goes in whole bytes, here two bytes from byte 2. Whole bytes suffice because the
	// inode bitmap's end, the block size times 8, is a multiple of 8.
	if (i < end_bit)
		memset(bitmap + (i >> 3), 0xff, (size_t)(end_bit - i) >> 3);
}

// Completion of a bitmap read. Both flags are set before the unlock, so a task waiting for the
// buffer lock finds them in place. After a failed read neither is set, which is how
// zid4_read_inode_bitmap recognises the failure.
void zid4_end_bitmap_read(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
		set_bitmap_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

int zid4_validate_inode_bitmap(struct super_block *sb, struct zid4_group_desc *desc, zid4_group_t block_group,
			       struct buffer_head *bh)
{
	// During fast-commit replay the checksum is not tested, since replay changes bitmaps and
	// descriptors step by step.
	if ((ZID4_SB(sb)->s_mount_state & ZID4_FC_REPLAY) || buffer_verified(bh))
		return 0;
	struct zid4_group_info *grp = zid4_get_group_info(sb, block_group);
	if (!grp || ZID4_MB_GRP_IBITMAP_CORRUPT(grp))
		return -EFSCORRUPTED;
	zid4_lock_group(sb, block_group);
	// Another task may have finished the check while this one waited for the group lock; testing
	// again avoids a second checksum pass.
	if (buffer_verified(bh)) {
		zid4_unlock_group(sb, block_group);
		return 0;
	}
	if (!zid4_inode_bitmap_csum_verify(sb, desc, bh)) {
		zid4_unlock_group(sb, block_group);
		zid4_error(sb, "Corrupt inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
			   (unsigned long long)zid4_inode_bitmap(sb, desc));
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_IBITMAP_CORRUPT);
		return -EFSBADCRC;
	}
	set_buffer_verified(bh);
	zid4_unlock_group(sb, block_group);
	return 0;
}

// Consumes the caller's buffer reference on failure, so each return in zid4_read_inode_bitmap can
// pass its result straight on.
static struct buffer_head *validated(struct super_block *sb, struct zid4_group_desc *desc, zid4_group_t group,
				     struct buffer_head *bh)
{
	int err = zid4_validate_inode_bitmap(sb, desc, group, bh);
	if (err) {
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

// Returns the bitmap with a reference the caller must drop, or an error pointer, never null. The
// flag is tested first without the buffer lock and again with it, so that one task reads or builds
// the bitmap while the others wait.
struct buffer_head *zid4_read_inode_bitmap(struct super_block *sb, zid4_group_t block_group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_desc *desc = zid4_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	zid4_fsblk_t bitmap_blk = zid4_inode_bitmap(sb, desc);
	// The block number comes from disk. One outside the file system's data blocks means a damaged
	// descriptor, and reading it could return an unrelated block.
	if (bitmap_blk <= le32_to_cpu(sbi->s_es->s_first_data_block) || bitmap_blk >= zid4_blocks_count(sbi->s_es)) {
		zid4_error(sb, "Invalid inode bitmap blk %llu in block_group %u", (unsigned long long)bitmap_blk,
			   block_group);
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_IBITMAP_CORRUPT);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	struct buffer_head *bh =
		bdev_getblk(sb->s_bdev, bitmap_blk, (unsigned int)sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
	if (!bh) {
		zid4_warning(sb, "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
			     (unsigned long long)bitmap_blk);
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	}
	if (bitmap_uptodate(bh))
		return validated(sb, desc, block_group, bh);
	lock_buffer(bh);
	if (bitmap_uptodate(bh)) {
		unlock_buffer(bh);
		return validated(sb, desc, block_group, bh);
	}
	// The uninitialised flag is tested under the group lock because allocating the first inode of
	// a group clears it under the same lock.
	zid4_lock_group(sb, block_group);
	if (ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM | ZID4_FEATURE_RO_COMPAT_GDT_CSUM) &&
	    (desc->bg_flags & cpu_to_le16(ZID4_BG_INODE_UNINIT))) {
		// Group 0 holds the reserved inodes, so it can never be wholly unused and the flag must be
		// wrong.
		if (block_group == 0) {
			zid4_unlock_group(sb, block_group);
			unlock_buffer(bh);
			zid4_error(sb, "Inode bitmap for bg 0 marked uninitialized");
			put_bh(bh);
			return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
		}
		/* Never initialised: every inode of the group is free. */
		memset(bh->b_data, 0, (sbi->s_inodes_per_group + 7) / 8);
		// Bits past the last inode are set so they do not look free. With 8192 inodes per group
		// and 4096-byte blocks, bytes 0 to 1023 are cleared and bytes 1024 to 4095 become 0xff.
		zid4_mark_bitmap_end((int)sbi->s_inodes_per_group, (int)(sb->s_blocksize * 8), bh->b_data);
		set_bitmap_uptodate(bh);
		set_buffer_uptodate(bh);
		// A bitmap built in memory has no checksum on disk to match, so it is marked verified
		// directly.
		set_buffer_verified(bh);
		zid4_unlock_group(sb, block_group);
		unlock_buffer(bh);
		return bh;
	}
	zid4_unlock_group(sb, block_group);
	if (buffer_uptodate(bh)) {
		/* Read through another path (the device's own cache). */
		set_bitmap_uptodate(bh);
		unlock_buffer(bh);
		return validated(sb, desc, block_group, bh);
	}
	trace_zid4_load_inode_bitmap(sb, block_group);
	// The completion callback drops the buffer lock taken above, which is why no unlock follows
	// here.
	zid4_read_bh(bh, REQ_META | REQ_PRIO, zid4_end_bitmap_read, false);
	if (!buffer_uptodate(bh)) {
		put_bh(bh);
		__zid4_error(sb, __func__, __LINE__, false, EIO, 0,
			     "Cannot read inode bitmap - block_group = %u, inode_bitmap = %llu", block_group,
			     (unsigned long long)bitmap_blk);
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_IBITMAP_CORRUPT);
		return (struct buffer_head *)ERR_PTR(-EIO);
	}
	return validated(sb, desc, block_group, bh);
}

/* Bit i of a bitmap block is bit i % 8 of byte i / 8. */
static int zid4_inode_bit(struct buffer_head *bh, int bit)
{
	return (((const u8 *)bh->b_data)[bit >> 3] >> (bit & 7)) & 1;
}

// Loads an inode named by the on-disk orphan list, whose entries are not taken on faith. The
// number must be in range, its bitmap bit set, and the inode either without links or able to be
// truncated. On success the caller owns a reference.
struct inode *zid4_orphan_get(struct super_block *sb, unsigned long ino)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned long max_ino = le32_to_cpu(sbi->s_es->s_inodes_count);
	struct buffer_head *bitmap_bh = nullptr;
	struct inode *inode = nullptr;
	zid4_group_t block_group = 0;
	int bit = 0;

	if (ino < ZID4_FIRST_INO(sb) || ino > max_ino)
		goto bad_orphan;
	// Inode numbers start at 1 and bits at 0: with 8192 inodes per group, inode 8193 is bit 0 of
	// group 1.
	block_group = (zid4_group_t)((ino - 1) / sbi->s_inodes_per_group);
	bit = (int)((ino - 1) % sbi->s_inodes_per_group);
	bitmap_bh = zid4_read_inode_bitmap(sb, block_group);
	if (IS_ERR(bitmap_bh))
		return (struct inode *)bitmap_bh;
	/* Orphans being truncated keep their links, so only the bit counts. */
	if (!zid4_inode_bit(bitmap_bh, bit))
		goto bad_orphan;
	inode = __zid4_iget(sb, ino, ZID4_IGET_NORMAL, "zid4_orphan_get", __LINE__);
	if (IS_ERR(inode)) {
		int err = (int)PTR_ERR(inode);
		__zid4_error(sb, "zid4_orphan_get", __LINE__, false, -err, 0, "couldn't read orphan inode %lu (err %d)",
			     ino, err);
		brelse(bitmap_bh);
		return inode;
	}
	// A next pointer beyond the last inode would lead the walk along the orphan list astray, so it
	// condemns this entry too.
	if ((inode->i_nlink && !zid4_can_truncate(inode)) || is_bad_inode(inode) || NEXT_ORPHAN(inode) > max_ino)
		goto bad_orphan;
	brelse(bitmap_bh);
	return inode;

bad_orphan:
	zid4_error(sb, "bad orphan inode %lu", ino);
	// The bitmap is null when the number itself was out of range, so the bit is printed just when
	// it was looked up.
	if (bitmap_bh)
		printk(KERN_ERR "zid4_test_bit(bit=%d, block=%llu) = %d\n", bit, (unsigned long long)bitmap_bh->b_blocknr,
		       zid4_inode_bit(bitmap_bh, bit));
	if (inode) {
		printk(KERN_ERR "is_bad_inode(inode)=%d\n", is_bad_inode(inode));
		printk(KERN_ERR "NEXT_ORPHAN(inode)=%u\n", NEXT_ORPHAN(inode));
		printk(KERN_ERR "max_ino=%lu\n", max_ino);
		printk(KERN_ERR "i_nlink=%u\n", inode->i_nlink);
		/* Eviction must not free blocks of an inode it cannot trust. */
		if (inode->i_nlink == 0)
			inode->i_blocks = 0;
		iput(inode);
	}
	brelse(bitmap_bh);
	return (struct inode *)ERR_PTR(-EFSCORRUPTED);
}

// Gives a deleted inode's number back: quota first, then the in-memory inode, then the bitmap bit,
// the descriptor and the counters. The inode must have no links and no user besides the caller,
// otherwise it is reported and left alone.
void zid4_free_inode(struct zov2_journal_handle *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!sb) {
		printk(KERN_ERR "ZID4-fs: %s:%d: inode on nonexistent device\n", __func__, __LINE__);
		return;
	}
	if (atomic_read(&inode->i_count) > 1) {
		printk(KERN_ERR "%s:%d: inode #%lu: count=%d\n", __func__, __LINE__, inode->i_ino,
		       atomic_read(&inode->i_count));
		return;
	}
	if (inode->i_nlink) {
		printk(KERN_ERR "%s:%d: inode #%lu: nlink=%d\n", __func__, __LINE__, inode->i_ino, inode->i_nlink);
		return;
	}
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	trace_zid4_free_inode(inode);
	dquot_free_inode(inode);
	// Number and type are copied now because zid4_clear_inode tears down the in-memory inode
	// before the disk structures are updated.
	const unsigned long ino = inode->i_ino;
	const bool is_directory = S_ISDIR(inode->i_mode);
	/* The in-memory state goes first, whatever happens on disk. */
	zid4_clear_inode(inode);

	if (ino < ZID4_FIRST_INO(sb) || ino > le32_to_cpu(sbi->s_es->s_inodes_count)) {
		zid4_error(sb, "reserved or nonexistent inode %lu", ino);
		return;
	}
	const zid4_group_t block_group = (zid4_group_t)((ino - 1) / sbi->s_inodes_per_group);
	const int bit = (int)((ino - 1) % sbi->s_inodes_per_group);
	struct buffer_head *bitmap_bh = zid4_read_inode_bitmap(sb, block_group);
	struct buffer_head *bh2 = nullptr;
	struct zid4_group_desc *gdp = nullptr;
	bool cleared = false;
	int fatal = 0;
	if (IS_ERR(bitmap_bh)) {
		fatal = (int)PTR_ERR(bitmap_bh);
		bitmap_bh = nullptr;
		goto error_return;
	}
	if (!(sbi->s_mount_state & ZID4_FC_REPLAY)) {
		struct zid4_group_info *grp = zid4_get_group_info(sb, block_group);
		if (!grp || ZID4_MB_GRP_IBITMAP_CORRUPT(grp)) {
			fatal = -EFSCORRUPTED;
			goto error_return;
		}
	}
	// Access to the bitmap and to the descriptor block is obtained before the group lock, since
	// the request may sleep, and before either buffer changes.
	fatal = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bitmap_bh, ZID4_JTR_NONE);
	if (fatal)
		goto error_return;
	gdp = zid4_get_group_desc(sb, block_group, &bh2);
	if (gdp)
		fatal = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bh2, ZID4_JTR_NONE);
	else
		fatal = -ESRCH;

	zid4_lock_group(sb, block_group);
	cleared = zid4_inode_bit(bitmap_bh, bit);
	((u8 *)bitmap_bh->b_data)[bit >> 3] &= (u8) ~(1u << (bit & 7));
	if (fatal || !cleared) {
		zid4_unlock_group(sb, block_group);
		goto out;
	}
	// The read and write of each count form one step under the group lock, so parallel allocations
	// and frees in the group lose no update.
	zid4_free_inodes_set(sb, gdp, zid4_free_inodes_count(sb, gdp) + 1);
	if (is_directory) {
		zid4_used_dirs_set(sb, gdp, zid4_used_dirs_count(sb, gdp) - 1);
		if (percpu_counter_initialized(&sbi->s_dirs_counter))
			percpu_counter_dec(&sbi->s_dirs_counter);
	}
	// The bitmap's checksum is stored in the descriptor, so it is set before the checksum over the
	// descriptor itself.
	zid4_inode_bitmap_csum_set(sb, gdp, bitmap_bh);
	zid4_group_desc_csum_set(sb, block_group, gdp);
	zid4_unlock_group(sb, block_group);
	if (percpu_counter_initialized(&sbi->s_freeinodes_counter))
		percpu_counter_inc(&sbi->s_freeinodes_counter);
	if (sbi->s_log_groups_per_flex) {
		rcu_read_lock();
		struct flex_groups **groups = rcu_dereference(sbi->s_flex_groups);
		// Turns a group number into a flex group index: with s_log_groups_per_flex at 4, group 35
		// belongs to flex group 2.
		zid4_group_t f = block_group >> sbi->s_log_groups_per_flex;
		if (groups && f < sbi->s_flex_groups_allocated && groups[f]) {
			atomic_inc(&groups[f]->free_inodes);
			if (is_directory)
				atomic_dec(&groups[f]->used_dirs);
		}
		rcu_read_unlock();
	}
	fatal = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, bh2);
out:
	if (cleared) {
		int err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, bitmap_bh);
		// The bitmap is marked dirty even if the descriptor failed, and the earlier error is the
		// one kept.
		if (!fatal)
			fatal = err;
	} else {
		// A bit that was already clear means the bitmap and the inode disagree. The free counts
		// were left as they were, and the group is flagged corrupt so that its bitmap is not used
		// for allocation.
		zid4_error(sb, "bit already cleared for inode %lu", ino);
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_IBITMAP_CORRUPT);
	}
error_return:
	brelse(bitmap_bh);
	if (fatal)
		__zid4_std_error(sb, __func__, __LINE__, fatal);
}
