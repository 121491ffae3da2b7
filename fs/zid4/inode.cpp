/*
 * zid4's inodes on disk: where an inode number's slot lies in its
 * group's inode table, how an in-memory inode is built from the slot and
 * checked before anyone sees it, how the slot is filled again from
 * memory, and how an inode is marked dirty in a journal handle, growing
 * the slot's extra part on the way.
 *
 * A new inode is private to its loader until unlock_new_inode; a failed
 * load marks it bad and drops it, so no half-built inode stays cached.
 * The inode-table buffer is locked while the no-read shortcut decides
 * and fills it. xattr_sem orders growth of the extra part against
 * attribute changes; marking dirty only try-locks it.
 */
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/kdev_t.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>
#include <trace/events/zid4.h>

#include "xattr.h"
#include "zid4.h"

/* The largest size of a file mapped through the extent tree or the block map. */
loff_t zid4_inode_max_bytes(struct inode *inode)
{
	// The EXTENTS flag picks the limit, so i_flags has to be loaded before this is called;
	// __zid4_iget sets the flags first and then checks i_size against the result.
	if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
		return inode->i_sb->s_maxbytes;
	return ZID4_SB(inode->i_sb)->s_bitmap_maxbytes;
}


static bool zid4_inode_csum_wanted(struct super_block *sb)
{
	// Both conditions must hold: a volume whose creator is another system is neither checked nor
	// refused, even with the checksum feature on.
	return le32_to_cpu(ZID4_SB(sb)->s_es->s_creator_os) == ZID4_OS_KORVU && zid4_metadata_csum_on(sb);
}

/* Only the low half is compared where the slot has no room for the high. */
static bool zid4_inode_csum_verify(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	// Where no checksum is kept the slot passes, so a true result does not prove that anything was
	// compared.
	if (!zid4_inode_csum_wanted(inode->i_sb))
		return true;
	u32 provided = le16_to_cpu(raw->osd2.korvu2.l_i_checksum_lo);
	u32 calculated = zid4_inode_csum(inode, raw, ei);
	// The 32-bit sum is stored as two 16-bit halves, the high one in the extra part. For a sum of
	// 0x12345678, a slot with room compares all of it, and one without compares only 0x5678 on
	// both sides.
	if (ZID4_SB(inode->i_sb)->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE && ZID4_FITS_IN_INODE(raw, ei, i_checksum_hi))
		provided |= (u32)le16_to_cpu(raw->i_checksum_hi) << 16;
	else
		calculated &= 0xFFFF;
	return provided == calculated;
}

/* --- locating a slot --- */

int __zid4_get_inode_loc(struct super_block *sb, unsigned long ino, struct inode *inode, struct zid4_iloc *iloc,
			 zid4_fsblk_t *ret_block)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	// Cleared first so that each error return leaves a null buffer pointer in iloc; it is set only
	// at has_buffer, where the caller receives the reference.
	iloc->bh = nullptr;
	if (ino < ZID4_ROOT_INO || ino > le32_to_cpu(es->s_inodes_count))
		return -EFSCORRUPTED;
	// Inode numbers start at 1, hence ino - 1. With 8192 inodes per group, 16 per block and
	// 256-byte slots, inode 8211 gives 8210: group 1, index 18 in the group, second block of the
	// table, byte offset (18 % 16) * 256 = 512.
	iloc->block_group = (zid4_group_t)((ino - 1) / sbi->s_inodes_per_group);
	struct zid4_group_desc *gdp = zid4_get_group_desc(sb, iloc->block_group, nullptr);
	if (!gdp)
		return -EIO;
	unsigned long inodes_per_block = sbi->s_inodes_per_block;
	unsigned long inode_offset = (ino - 1) % sbi->s_inodes_per_group;
	iloc->offset = (inode_offset % inodes_per_block) * (unsigned long)sbi->s_inode_size;

	zid4_fsblk_t table = zid4_inode_table(sb, gdp);
	// The table's start comes from the group descriptor on disk, so a value outside the file
	// system is refused before it is used to address the device.
	if (table <= le32_to_cpu(es->s_first_data_block) || table >= zid4_blocks_count(es)) {
		zid4_error(sb, "Invalid inode table block %llu in block_group %u", table, iloc->block_group);
		return -EFSCORRUPTED;
	}
	zid4_fsblk_t block = table + inode_offset / inodes_per_block;

	// This yields a buffer for the block without reading it. GFP_NOFS keeps memory reclaim from
	// entering the file system again while its locks or a journal handle may be held.
	struct buffer_head *bh = bdev_getblk(sb->s_bdev, block, (unsigned int)sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
	if (!bh)
		return -ENOMEM;
	/* After a failed write the cached copy is newer than the disk. */
	if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
		set_buffer_uptodate(bh);
	if (buffer_uptodate(bh))
		goto has_buffer;
	// The state is tested again under the lock, because another task may have read or built the
	// block while this one waited.
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		goto has_buffer;
	}

	/* When every other inode of this table block is free, the block
	 * holds nothing worth reading: build it from this inode alone. */
	if (inode && !zid4_test_inode_state(inode, ZID4_STATE_XATTR)) {
		// The inode's attributes live in the slot and not in memory, so one with ZID4_STATE_XATTR
		// set must be read from disk. The bitmap is only looked up in the cache; if it is absent
		// or not up to date, the normal read follows, as reading it would cost what the shortcut
		// saves.
		struct buffer_head *bitmap_bh =
			__find_get_block(sb->s_bdev, zid4_inode_bitmap(sb, gdp), (unsigned int)sb->s_blocksize);
		if (bitmap_bh) {
			bool others_free = false;
			if (buffer_uptodate(bitmap_bh)) {
				// Masking rounds down to the block's first inode, which relies on a power of two
				// per block. Index 18 with 16 per block scans bits 16 to 31, skipping 18. A set
				// bit breaks out early, so only a full pass ends with i at 32.
				unsigned long start = inode_offset & ~(inodes_per_block - 1);
				unsigned long i;
				for (i = start; i < start + inodes_per_block; i++) {
					if (i == inode_offset)
						continue;
					if (bitmap_bh->b_data[i >> 3] & (1 << (i & 7)))
						break;
				}
				others_free = i == start + inodes_per_block;
			}
			brelse(bitmap_bh);
			if (others_free) {
				// Zeroing makes the other slots read as free. A new inode's own slot stays zero as
				// well, while an existing one is rebuilt from memory, since its disk copy was not
				// read.
				memset(bh->b_data, 0, bh->b_size);
				if (!zid4_test_inode_state(inode, ZID4_STATE_NEW))
					zid4_fill_raw_inode(inode, (struct zid4_inode *)(bh->b_data + iloc->offset));
				// Set only once the contents are complete: other tasks test this flag without
				// taking the lock and use the block at once.
				set_buffer_uptodate(bh);
				unlock_buffer(bh);
				goto has_buffer;
			}
		}
	}

	{
		// The plug gathers the readahead and the wanted block so that they reach the device
		// together. It is finished before the wait, so the request being waited for has been sent.
		struct blk_plug plug;
		blk_start_plug(&plug);
		if (sbi->s_inode_readahead_blks) {
			zid4_fsblk_t ra = sbi->s_inode_readahead_blks;
			// The window is aligned down to a multiple of its size, which relies on that size
			// being a power of two. With 32 blocks, block 1000 starts the window at 992; a start
			// before the table is moved up to the table.
			zid4_fsblk_t b = block & ~(ra - 1);
			if (b < table)
				b = table;
			zid4_fsblk_t end = b + ra;
			unsigned long num = sbi->s_inodes_per_group;
			// Slots at the tail of the table that the descriptor counts as unused need no
			// readahead, so they are taken off before the limit is computed.
			if (zid4_has_group_desc_csum(sb))
				num -= zid4_itable_unused_count(sb, gdp);
			zid4_fsblk_t limit = table + num / inodes_per_block;
			if (end > limit)
				end = limit;
			while (b <= end)
				zid4_sb_breadahead_unmovable(sb, b++);
		}
		trace_zid4_load_inode(sb, ino);
		// The buffer is still locked from above; completion of the read unlocks it, and that is
		// what wait_on_buffer waits for. Success is then judged by the uptodate flag.
		zid4_read_bh_nowait(bh, REQ_META | REQ_PRIO, nullptr, false);
		blk_finish_plug(&plug);
		wait_on_buffer(bh);
	}
	if (!buffer_uptodate(bh)) {
		// The block number is passed back only for a failed read; other errors leave the caller's
		// value alone.
		if (ret_block)
			*ret_block = block;
		brelse(bh);
		return -EIO;
	}
has_buffer:
	iloc->bh = bh;
	return 0;
}

/* A read failure is reported on the inode under the caller's name. */
static int get_inode_loc_reported(struct inode *inode, struct inode *in_mem, struct zid4_iloc *iloc,
				  const char *function, unsigned int line)
{
	// Zero stands for no known block: -EIO is also returned when the group descriptor cannot be
	// had, before any block number exists.
	zid4_fsblk_t err_blk = 0;
	int ret = __zid4_get_inode_loc(inode->i_sb, inode->i_ino, in_mem, iloc, &err_blk);
	if (ret == -EIO)
		__zid4_error_inode(inode, function, line, err_blk, EIO, "unable to read itable block");
	return ret;
}

int __zid4_get_inode_loc_noinmem(struct inode *inode, struct zid4_iloc *iloc)
{
	// A null in-memory inode turns the no-read shortcut off, so the slot's contents come from disk
	// or from a buffer already up to date. Loading needs this, as its inode has nothing in memory
	// yet.
	return get_inode_loc_reported(inode, nullptr, iloc, __func__, __LINE__);
}

int zid4_get_inode_loc(struct inode *inode, struct zid4_iloc *iloc)
{
	// Here the inode is already filled in memory, so its slot may be rebuilt from it instead of
	// being read.
	return get_inode_loc_reported(inode, inode, iloc, __func__, __LINE__);
}

int zid4_get_fc_inode_loc(struct super_block *sb, unsigned long ino, struct zid4_iloc *iloc)
{
	// Only a number is known here, so the shortcut is off and a read failure is returned without
	// being reported on an inode.
	return __zid4_get_inode_loc(sb, ino, nullptr, iloc, nullptr);
}

/* The old device encoding: major in bits 8-15, minor in bits 0-7. */
static dev_t zid4_old_decode_dev(u32 val) { return MKDEV((val >> 8) & 255, val & 255); }
// Valid only when major and minor are both below 256, which zid4_fill_raw_inode tests before
// choosing this form. Device 8:1 becomes 0x0801.
static u32 zid4_old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }

/* --- times and block counts --- */

/* Bits 0-1 of an _extra word extend the seconds past 2038; bits 2-31
 * hold the nanoseconds. */
static void zid4_decode_time(__le32 base, const __le32 *extra, time64_t *sec, u32 *nsec)
{
	*sec = (time64_t)(s32)le32_to_cpu(base);
	*nsec = 0;
	// The base word is signed, and the two extra bits add multiples of 2^32. Base 0x80000000 alone
	// means -2147483648; with the bits at 1 it means 2147483648, the first second past the signed
	// 32-bit range. Without the extra word nanoseconds read as 0.
	if (extra) {
		u32 e = le32_to_cpu(*extra);
		if (e & 3)
			*sec += (time64_t)(e & 3) << 32;
		*nsec = e >> 2;
	}
}

static __le32 zid4_encode_extra_time(time64_t sec, u32 nsec)
{
	// Subtracting the sign-extended low word leaves an exact multiple of 2^32, so decoding
	// restores the same seconds. For 2147483648 the low word is -2147483648, the difference is
	// 2^32 and the bits are 1; with 5 nanoseconds the word is 1 | (5 << 2) = 21.
	u32 extra = (u32)(((sec - (s32)sec) >> 32) & 3);
	return cpu_to_le32(extra | (nsec << 2));
}

// Passes a null extra pointer when the slot has no room for that word, so its bytes are not taken
// for a time when they belong to something else.
#define ZID4_INODE_GET_XTIME(xtime, sec, nsec, raw, ei)                                                \
	zid4_decode_time((raw)->i_##xtime,                                                             \
			 ZID4_FITS_IN_INODE(raw, ei, i_##xtime##_extra) ? &(raw)->i_##xtime##_extra : nullptr, \
			 &(sec), &(nsec))

// The base word is stored without a room check, so a field whose base word itself lies in the
// extra part needs a check by the caller, as i_crtime has.
#define ZID4_INODE_SET_XTIME(xtime, sec, nsec, raw, ei)                                                \
	do {                                                                                           \
		(raw)->i_##xtime = cpu_to_le32((u32)(sec));                                            \
		if (ZID4_FITS_IN_INODE(raw, ei, i_##xtime##_extra))                                    \
			(raw)->i_##xtime##_extra = zid4_encode_extra_time((sec), (nsec));             \
	} while (0)

static blkcnt_t zid4_inode_blocks(struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	struct inode *inode = &ei->vfs_inode;
	u64 i_blocks = le32_to_cpu(raw->i_blocks_lo);
	// The high 16 bits count only with the huge-file feature. With 4096-byte blocks the shift is
	// 12 - 9 = 3, so a stored count of 10 file-system blocks becomes 80 units of 512 bytes.
	if (ZID4_HAS_RO_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_RO_COMPAT_HUGE_FILE)) {
		i_blocks |= (u64)le16_to_cpu(raw->osd2.korvu2.l_i_blocks_high) << 32;
		/* Counted in file-system blocks rather than 512-byte units. */
		if (zid4_test_inode_flag(inode, ZID4_INODE_HUGE_FILE))
			i_blocks <<= inode->i_blkbits - 9;
	}
	return (blkcnt_t)i_blocks;
}

static int zid4_inode_blocks_set(struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	struct inode *inode = &ei->vfs_inode;
	u64 i_blocks = (u64)inode->i_blocks;
	// The smallest form that holds the count is chosen: 32 bits, then 48 bits, then 48 bits of
	// file-system blocks. The HUGE_FILE flag is set or cleared to match, because zid4_inode_blocks
	// picks the unit by it.
	if (i_blocks <= ~0u) {
		raw->i_blocks_lo = cpu_to_le32((u32)i_blocks);
		raw->osd2.korvu2.l_i_blocks_high = 0;
		zid4_clear_inode_flag(inode, ZID4_INODE_HUGE_FILE);
		return 0;
	}
	// The count does not fit in 32 bits and the feature for more is off. The slot's block count is
	// left as it was and the caller gets the error.
	if (!ZID4_HAS_RO_COMPAT(ZID4_SB(inode->i_sb)->s_es, ZID4_FEATURE_RO_COMPAT_HUGE_FILE))
		return -EFSCORRUPTED;
	if (i_blocks <= 0xffffffffffffull) {
		zid4_clear_inode_flag(inode, ZID4_INODE_HUGE_FILE);
	} else {
		zid4_set_inode_flag(inode, ZID4_INODE_HUGE_FILE);
		// Memory counts 512-byte units, so the value is scaled to file-system blocks, the reverse
		// of the shift made on loading.
		i_blocks >>= inode->i_blkbits - 9;
	}
	raw->i_blocks_lo = cpu_to_le32((u32)i_blocks);
	raw->osd2.korvu2.l_i_blocks_high = cpu_to_le16((u16)(i_blocks >> 32));
	return 0;
}

static loff_t zid4_isize(struct super_block *sb, struct zid4_inode *raw)
{
	// The high size word is used for regular files, and for other types only with the
	// large-directory feature; otherwise it is ignored and the size stays below 4 GiB.
	if (ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_LARGEDIR) || S_ISREG(le16_to_cpu(raw->i_mode)))
		return (loff_t)(le32_to_cpu(raw->i_size_lo) | ((u64)le32_to_cpu(raw->i_size_high) << 32));
	return (loff_t)le32_to_cpu(raw->i_size_lo);
}

static bool zid4_hurd_compat(struct super_block *sb)
{
	return ZID4_SB(sb)->s_mount_opt2 & ZID4_MOUNT2_HURD_COMPAT;
}

/* An ordinary inode keeps its version shifted left by one, bit 0 being
 * the "queried" mark; an attribute-value inode keeps the raw value. */
static void zid4_inode_set_iversion_queried(struct inode *inode, u64 val)
{
	if (zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE))
		atomic64_set(&inode->i_version, (s64)val);
	else
		atomic64_set(&inode->i_version, (s64)((val << 1) | 1));
}

static u64 zid4_inode_peek_iversion(struct inode *inode)
{
	// Drops the mark to give the value that belongs on disk: 5 is loaded as 11, and 11 >> 1 is 5
	// again. An attribute-value inode is returned unshifted.
	u64 v = (u64)atomic64_read(&inode->i_version);
	return zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE) ? v : v >> 1;
}

/* --- loading --- */

int check_igot_inode(struct inode *inode, zid4_iget_flags flags, const char *function, unsigned int line)
{
	const char *err_str;
	// The caller's expectation and the inode's kind must agree in both directions. This runs on
	// cache hits as well as fresh loads, since the inode may have been cached by a caller with
	// other flags.
	if (flags & ZID4_IGET_EA_INODE) {
		if (!zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE)) {
			err_str = "missing EA_INODE flag";
			goto error;
		}
		// An attribute-value inode may carry no attributes of its own, neither in the slot nor in
		// a separate block.
		if (zid4_test_inode_state(inode, ZID4_STATE_XATTR) || ZID4_I(inode)->i_file_acl) {
			err_str = "ea_inode with extended attributes";
			goto error;
		}
	} else if (zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE)) {
		/* A file handle may name an attribute inode; it is simply stale. */
		if (flags & ZID4_IGET_HANDLE)
			return -ESTALE;
		err_str = "unexpected EA_INODE flag";
		goto error;
	}
	// The boot loader's inode may be made bad on purpose during loading, so callers ready for that
	// pass ZID4_IGET_BAD.
	if (is_bad_inode(inode) && !(flags & ZID4_IGET_BAD)) {
		err_str = "unexpected bad inode w/o ZID4_IGET_BAD";
		goto error;
	}
	return 0;
error:
	__zid4_error_inode(inode, function, line, 0, EFSCORRUPTED, "%s", err_str);
	return -EFSCORRUPTED;
}

/* The in-inode attribute area after the extra part, when there is one. */
static int zid4_iget_extra_inode(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei)
{
	unsigned int end = ZID4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
	unsigned int inode_size = (unsigned int)ZID4_SB(inode->i_sb)->s_inode_size;
	// Room for the header and its padding is tested before the magic is read, so the read stays
	// inside the slot. With a 128-byte base, 32 extra bytes and a 256-byte slot, the area starts
	// at 160, and 168 fits.
	if (end + 8 <= inode_size && le32_to_cpu(*(__le32 *)((char *)raw + end)) == ZID4_XATTR_MAGIC) {
		struct zid4_xattr_ibody_header *header = (struct zid4_xattr_ibody_header *)((char *)raw + end);
		int err = __xattr_check_inode(inode, header, (char *)raw + inode_size, __func__, __LINE__);
		if (err)
			return err;
		// Set only after the entries have passed their check. Locating, growth and
		// check_igot_inode later rely on this state to know that the slot holds attributes.
		zid4_set_inode_state(inode, ZID4_STATE_XATTR);
		err = zid4_find_inline_data_nolock(inode);
		if (!err && zid4_has_inline_data(inode))
			zid4_set_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA);
		return err;
	}
	ei->i_inline_off = 0;
	return 0;
}

struct inode *__zid4_iget(struct super_block *sb, unsigned long ino, zid4_iget_flags flags, const char *function,
			  unsigned int line)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	struct zid4_iloc iloc;
	struct zid4_inode *raw_inode;
	struct zid4_inode_info *ei;
	struct inode *inode;
	uid_t i_uid;
	gid_t i_gid;
	projid_t i_projid;
	loff_t size;
	int ret;

	// Reserved numbers other than the root, and the quota and orphan files, need
	// ZID4_IGET_SPECIAL. The range test at the end applies to special loads too.
	if ((!(flags & ZID4_IGET_SPECIAL) &&
	     ((ino < (unsigned long)sbi->s_first_ino && ino != ZID4_ROOT_INO) ||
	      ino == le32_to_cpu(es->s_usr_quota_inum) || ino == le32_to_cpu(es->s_grp_quota_inum) ||
	      ino == le32_to_cpu(es->s_prj_quota_inum) || ino == le32_to_cpu(es->s_orphan_file_inum))) ||
	    ino < ZID4_ROOT_INO || ino > le32_to_cpu(es->s_inodes_count)) {
		// A file handle comes from outside and may be out of date, so a bad number in one is
		// answered as stale and not logged as corruption.
		if (flags & ZID4_IGET_HANDLE)
			return (struct inode *)ERR_PTR(-ESTALE);
		__zid4_error(sb, function, line, false, EFSCORRUPTED, 0, "inode #%lu: comm %s: iget: illegal inode #",
			     ino, current->comm);
		return (struct inode *)ERR_PTR(-EFSCORRUPTED);
	}

	// Returns either a cached inode or a new one, locked and marked I_NEW, which this task must
	// fill. Others asking for the same number wait until it is unlocked.
	inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(inode->i_state & I_NEW)) {
		ret = check_igot_inode(inode, flags, function, line);
		if (ret) {
			iput(inode);
			return (struct inode *)ERR_PTR(ret);
		}
		return inode;
	}

	ei = ZID4_I(inode);
	// The bad_inode path releases this pointer even if the lookup fails, so it must hold a defined
	// value.
	iloc.bh = nullptr;
	ret = __zid4_get_inode_loc_noinmem(inode, &iloc);
	if (ret < 0)
		goto bad_inode;
	raw_inode = zid4_raw_inode(&iloc);

	// Tested before the checksum, so a handle to a slot that is now free gets -ESTALE and not a
	// checksum error.
	if ((flags & ZID4_IGET_HANDLE) && raw_inode->i_links_count == 0 && raw_inode->i_mode == 0) {
		ret = -ESTALE;
		goto bad_inode;
	}

	if (sbi->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE) {
		// Later field checks and the attribute area's position are computed from this size, so one
		// that overruns the slot or is no multiple of 4 is refused before anything uses it.
		ei->i_extra_isize = le16_to_cpu(raw_inode->i_extra_isize);
		if (ZID4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > sbi->s_inode_size || (ei->i_extra_isize & 3)) {
			__zid4_error_inode(inode, function, line, 0, 0, "iget: bad extra_isize %u (inode size %u)",
					   ei->i_extra_isize, sbi->s_inode_size);
			ret = -EFSCORRUPTED;
			goto bad_inode;
		}
	} else {
		ei->i_extra_isize = 0;
	}

	// The seed chains the file system's seed, the inode number and the generation, tying the sum
	// to this inode. The generation is taken from the slot because inode->i_generation is filled
	// in only later.
	if (zid4_metadata_csum_on(sb)) {
		__le32 inum = cpu_to_le32((u32)inode->i_ino);
		u32 csum = zid4_chksum(sbi, sbi->s_csum_seed, &inum, sizeof(inum));
		ei->i_csum_seed = zid4_chksum(sbi, csum, &raw_inode->i_generation, sizeof(raw_inode->i_generation));
	}
	// While ZID4_FC_REPLAY is set a mismatch does not stop the load.
	if (!zid4_inode_csum_verify(inode, raw_inode, ei) && !(sbi->s_mount_state & ZID4_FC_REPLAY)) {
		__zid4_error_inode(inode, function, line, 0, EFSBADCRC, "iget: checksum invalid");
		ret = -EFSBADCRC;
		goto bad_inode;
	}

	inode->i_mode = le16_to_cpu(raw_inode->i_mode);
	i_uid = le16_to_cpu(raw_inode->i_uid);
	i_gid = le16_to_cpu(raw_inode->i_gid);
	// Each id is split into 16-bit halves: low 0x86A0 with high 1 gives 100000. With the NO_UID32
	// option only the low half counts.
	if (!(sbi->s_mount_opt & ZID4_MOUNT_NO_UID32)) {
		i_uid |= (uid_t)le16_to_cpu(raw_inode->osd2.korvu2.l_i_uid_high) << 16;
		i_gid |= (gid_t)le16_to_cpu(raw_inode->osd2.korvu2.l_i_gid_high) << 16;
	}
	/* The project id is read by the stored extra size. */
	if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_PROJECT) && sbi->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE &&
	    ZID4_FITS_IN_INODE(raw_inode, ei, i_projid))
		i_projid = (projid_t)le32_to_cpu(raw_inode->i_projid);
	else
		i_projid = 0;
	inode->i_uid = make_kuid(sb->s_user_ns, i_uid);
	inode->i_gid = make_kgid(sb->s_user_ns, i_gid);
	ei->i_projid = make_kprojid(&init_user_ns, i_projid);
	set_nlink(inode, le16_to_cpu(raw_inode->i_links_count));
	ei->i_inline_off = 0;
	ei->i_dir_start_lookup = 0;
	ei->i_dtime = le32_to_cpu(raw_inode->i_dtime);

	/* A deleted inode is loaded only as the boot loader's or while orphan
	 * recovery reads it. */
	if (inode->i_nlink == 0) {
		if ((inode->i_mode == 0 || (flags & ZID4_IGET_SPECIAL) || !(sbi->s_mount_state & ZID4_ORPHAN_FS)) &&
		    ino != ZID4_BOOT_LOADER_INO) {
			// A special inode with no links means damaged metadata and is reported; for other
			// callers the inode has merely been deleted, so the answer is a quiet -ESTALE.
			if (flags & ZID4_IGET_SPECIAL) {
				__zid4_error_inode(inode, function, line, 0, 0, "iget: special inode unallocated");
				ret = -EFSCORRUPTED;
			} else {
				ret = -ESTALE;
			}
			goto bad_inode;
		}
	}

	// Must come before the block count, size and mapping checks below, each of which tests these
	// flags.
	ei->i_flags = le32_to_cpu(raw_inode->i_flags);
	zid4_set_inode_flags(inode, true);
	// Inline data and an extent root both occupy i_block, so with both flags set its contents
	// would be ambiguous.
	if (zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS)) {
		__zid4_error_inode(inode, function, line, 0, 0, "inode has both inline data and extents flags");
		ret = -EFSCORRUPTED;
		goto bad_inode;
	}
	inode->i_blocks = zid4_inode_blocks(raw_inode, ei);
	ei->i_file_acl = le32_to_cpu(raw_inode->i_file_acl_lo);
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT))
		ei->i_file_acl |= (zid4_fsblk_t)le16_to_cpu(raw_inode->osd2.korvu2.l_i_file_acl_high) << 32;
	inode->i_size = zid4_isize(sb, raw_inode);
	size = i_size_read(inode);
	// A high size word with its top bit set turns negative in loff_t, which the first test
	// catches.
	if (size < 0 || size > zid4_inode_max_bytes(inode)) {
		__zid4_error_inode(inode, function, line, 0, 0, "iget: bad i_size value: %lld", (long long)size);
		ret = -EFSCORRUPTED;
		goto bad_inode;
	}
	// Without metadata checksums the same combination is let through.
	if (!ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_DIR_INDEX) && zid4_metadata_csum_on(sb) &&
	    zid4_test_inode_flag(inode, ZID4_INODE_INDEX)) {
		__zid4_error_inode(inode, function, line, 0, 0,
				   "iget: Dir with htree data on filesystem without dir_index feature.");
		ret = -EFSCORRUPTED;
		goto bad_inode;
	}
	// The two sizes start equal; zid4_fill_raw_inode writes i_disksize, not i_size.
	ei->i_disksize = inode->i_size;
	ei->i_reserved_quota = 0;
	inode->i_generation = le32_to_cpu(raw_inode->i_generation);
	ei->i_block_group = iloc.block_group;
	ei->i_last_alloc_group = ~0u;
	// Copied without byte swapping, so i_data stays in disk order and storing can copy it straight
	// back.
	memcpy(ei->i_data, raw_inode->i_block, sizeof(ei->i_data));
	INIT_LIST_HEAD(&ei->i_orphan);
	zid4_fc_init_inode(inode);

	// The slot does not say which transaction last changed it, so the newest candidate is assumed:
	// the running one, else the committing one, else the commit sequence. A later sync then waits
	// for too much rather than too little. The state lock keeps the transaction pointers valid
	// while t_tid is read.
	if (sbi->s_journal) {
		journal_t *journal = sbi->s_journal;
		tid_t tid;
		read_lock(&journal->j_state_lock);
		if (journal->j_running_transaction)
			tid = journal->j_running_transaction->t_tid;
		else if (journal->j_committing_transaction)
			tid = journal->j_committing_transaction->t_tid;
		else
			tid = journal->j_commit_sequence;
		read_unlock(&journal->j_state_lock);
		ei->i_sync_tid = tid;
		ei->i_datasync_tid = tid;
	}

	if (sbi->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE) {
		// The checksum was already verified with the stored size of 0. The size assumed here is
		// written to the slot the next time the inode is stored.
		if (ei->i_extra_isize == 0) {
			/* The extra part's fields are then read as they stand. */
			ei->i_extra_isize = sizeof(struct zid4_inode) - ZID4_GOOD_OLD_INODE_SIZE;
			ei->i_inline_off = 0;
		} else {
			ret = zid4_iget_extra_inode(inode, raw_inode, ei);
			if (ret)
				goto bad_inode;
		}
	}

	{
		// Has to follow the step that settles i_extra_isize, as that decides which extra time
		// words are present.
		time64_t sec;
		u32 nsec;
		ZID4_INODE_GET_XTIME(ctime, sec, nsec, raw_inode, ei);
		inode_set_ctime_to_ts(inode, {sec, (long)nsec});
		ZID4_INODE_GET_XTIME(atime, sec, nsec, raw_inode, ei);
		inode_set_atime_to_ts(inode, {sec, (long)nsec});
		ZID4_INODE_GET_XTIME(mtime, sec, nsec, raw_inode, ei);
		inode_set_mtime_to_ts(inode, {sec, (long)nsec});
		// The creation time lies wholly in the extra part, so without room there is no base word
		// to fall back on and it reads as 0.
		if (ZID4_FITS_IN_INODE(raw_inode, ei, i_crtime)) {
			ZID4_INODE_GET_XTIME(crtime, ei->i_crtime_sec, ei->i_crtime_nsec, raw_inode, ei);
		} else {
			ei->i_crtime_sec = 0;
			ei->i_crtime_nsec = 0;
		}
	}
	// In hurd-compat mode the version word is left alone on loading, and storing skips it
	// likewise.
	if (!zid4_hurd_compat(sb)) {
		u64 ivers = le32_to_cpu(raw_inode->osd1.korvu1.l_i_version);
		if (sbi->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE && ZID4_FITS_IN_INODE(raw_inode, ei, i_version_hi))
			ivers |= (u64)le32_to_cpu(raw_inode->i_version_hi) << 32;
		zid4_inode_set_iversion_queried(inode, ivers);
	}

	ret = 0;
	// A block number of 0 means no attribute block; another value must name a valid block before
	// anyone follows it.
	if (ei->i_file_acl && !zid4_inode_block_valid(inode, ei->i_file_acl, 1)) {
		__zid4_error_inode(inode, function, line, 0, 0, "iget: bad extended attribute block %llu",
				   ei->i_file_acl);
		ret = -EFSCORRUPTED;
		goto bad_inode;
	} else if (!zid4_has_inline_data(inode) && !(sbi->s_mount_state & ZID4_FC_REPLAY)) {
		// Only inodes whose i_block holds a block mapping are checked. A fast symlink keeps its
		// text there, which would be misread as block numbers, and inline data has no mapping at
		// all.
		if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) ||
		    (S_ISLNK(inode->i_mode) && !zid4_inode_is_fast_symlink(inode))) {
			if (zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS))
				ret = zid4_ext_check_inode(inode);
			else
				ret = zid4_check_blockref(__func__, __LINE__, inode, ei->i_data, ZID4_NDIR_BLOCKS);
		}
	}
	if (ret)
		goto bad_inode;

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = &zid4_file_inode_operations;
		inode->i_fop = &zid4_file_operations;
		zid4_set_aops(inode);
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &zid4_dir_inode_operations;
		inode->i_fop = &zid4_dir_operations;
	} else if (S_ISLNK(inode->i_mode)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode)) {
			__zid4_error_inode(inode, function, line, 0, 0,
					   "iget: immutable or append flags not allowed on symlinks");
			ret = -EFSCORRUPTED;
			goto bad_inode;
		}
		if (!(inode->i_flags & S_ENCRYPTED) && zid4_inode_is_fast_symlink(inode)) {
			/* The text lives in i_data, ended at its length or byte 59. */
			char *link = (char *)ei->i_data;
			loff_t end = inode->i_size < (loff_t)sizeof(ei->i_data) - 1 ? inode->i_size
										     : (loff_t)sizeof(ei->i_data) - 1;
			// i_link is read as a C string, and the slot does not guarantee a terminator.
			link[end] = '\0';
			inode->i_link = link;
			inode->i_op = &zid4_fast_symlink_inode_operations;
		} else if (!(inode->i_flags & S_ENCRYPTED)) {
			inode->i_op = &zid4_symlink_inode_operations;
		}
		/* Until zid4's file encryption: an encrypted link has no
		 * operations and cannot be followed. */
	} else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) ||
		   S_ISSOCK(inode->i_mode)) {
		inode->i_op = &zid4_special_inode_operations;
		// A nonzero first word means the old encoding, otherwise the second word holds the new
		// one, matching how the slot is filled. Device 0:0 stores 0 in both words and decodes to
		// 0:0 either way.
		if (raw_inode->i_block[0])
			init_special_inode(inode, inode->i_mode, zid4_old_decode_dev(le32_to_cpu(raw_inode->i_block[0])));
		else
			init_special_inode(inode, inode->i_mode, new_decode_dev(le32_to_cpu(raw_inode->i_block[1])));
	} else if (ino == ZID4_BOOT_LOADER_INO) {
		// The boot loader's inode may have no usual file type. It is kept as a bad inode, so
		// check_igot_inode below accepts it only for callers that passed ZID4_IGET_BAD.
		make_bad_inode(inode);
	} else {
		__zid4_error_inode(inode, function, line, 0, 0, "iget: bogus i_mode (%o)", inode->i_mode);
		ret = -EFSCORRUPTED;
		goto bad_inode;
	}
	if ((inode->i_flags & S_CASEFOLD) && !ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_CASEFOLD)) {
		__zid4_error_inode(inode, function, line, 0, 0, "casefold flag without casefold feature");
		ret = -EFSCORRUPTED;
		goto bad_inode;
	}

	// Done before the inode is unlocked, and after flags, attribute state and the bad mark are
	// final, since the check reads all three.
	ret = check_igot_inode(inode, flags, function, line);
	// The inode itself loaded well and is only the wrong kind for this caller, so it is unlocked
	// and released in the usual way without being marked bad.
	if (ret == -ESTALE) {
		brelse(iloc.bh);
		unlock_new_inode(inode);
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	if (ret)
		goto bad_inode;
	brelse(iloc.bh);
	// From here other tasks can use the inode, so nothing may be initialised after this.
	unlock_new_inode(inode);
	return inode;

bad_inode:
	brelse(iloc.bh);
	iget_failed(inode);
	return (struct inode *)ERR_PTR(ret);
}

/* --- storing --- */

int zid4_fill_raw_inode(struct inode *inode, struct zid4_inode *raw_inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	uid_t i_uid = from_kuid(sb->s_user_ns, inode->i_uid);
	gid_t i_gid = from_kgid(sb->s_user_ns, inode->i_gid);
	projid_t i_projid = from_kprojid(&init_user_ns, ei->i_projid);

	// Runs first because it may change HUGE_FILE in the inode's flags, which are copied to the
	// slot further down. An error is kept and returned at the end; the rest of the slot is still
	// filled.
	int err = zid4_inode_blocks_set(raw_inode, ei);

	raw_inode->i_mode = cpu_to_le16(inode->i_mode);
	if (!(sbi->s_mount_opt & ZID4_MOUNT_NO_UID32)) {
		raw_inode->i_uid = cpu_to_le16((u16)i_uid);
		raw_inode->i_gid = cpu_to_le16((u16)i_gid);
		/* A deleted inode on no orphan list keeps no high halves, so
		 * old readers of the slot see it cleanly. */
		if (ei->i_dtime && list_empty(&ei->i_orphan) && !zid4_test_inode_state(inode, ZID4_STATE_ORPHAN_FILE)) {
			raw_inode->osd2.korvu2.l_i_uid_high = 0;
			raw_inode->osd2.korvu2.l_i_gid_high = 0;
		} else {
			raw_inode->osd2.korvu2.l_i_uid_high = cpu_to_le16((u16)(i_uid >> 16));
			raw_inode->osd2.korvu2.l_i_gid_high = cpu_to_le16((u16)(i_gid >> 16));
		}
	} else {
		// Only 16 bits can be stored here, so an id such as 70000 becomes the overflow id instead
		// of being cut to 4464, which could be another user.
		raw_inode->i_uid = cpu_to_le16((u16)((i_uid & ~0xffffu) ? (uid_t)fs_overflowuid : i_uid));
		raw_inode->i_gid = cpu_to_le16((u16)((i_gid & ~0xffffu) ? (gid_t)fs_overflowgid : i_gid));
		raw_inode->osd2.korvu2.l_i_uid_high = 0;
		raw_inode->osd2.korvu2.l_i_gid_high = 0;
	}
	raw_inode->i_links_count = cpu_to_le16((u16)inode->i_nlink);

	ZID4_INODE_SET_XTIME(ctime, inode->i_ctime_sec, inode->i_ctime_nsec, raw_inode, ei);
	ZID4_INODE_SET_XTIME(mtime, inode->i_mtime_sec, inode->i_mtime_nsec, raw_inode, ei);
	ZID4_INODE_SET_XTIME(atime, inode->i_atime_sec, inode->i_atime_nsec, raw_inode, ei);
	// The whole field lies in the extra part; storing it without this check could overwrite
	// attributes in a slot with a small extra part.
	if (ZID4_FITS_IN_INODE(raw_inode, ei, i_crtime))
		ZID4_INODE_SET_XTIME(crtime, ei->i_crtime_sec, ei->i_crtime_nsec, raw_inode, ei);

	raw_inode->i_dtime = cpu_to_le32(ei->i_dtime);
	raw_inode->i_flags = cpu_to_le32((u32)(ei->i_flags & 0xFFFFFFFF));
	raw_inode->i_file_acl_lo = cpu_to_le32((u32)ei->i_file_acl);
	if (!zid4_hurd_compat(sb))
		raw_inode->osd2.korvu2.l_i_file_acl_high = cpu_to_le16((u16)(ei->i_file_acl >> 32));
	raw_inode->i_size_lo = cpu_to_le32((u32)ei->i_disksize);
	raw_inode->i_size_high = cpu_to_le32((u32)((u64)ei->i_disksize >> 32));
	raw_inode->i_generation = cpu_to_le32(inode->i_generation);

	if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
		// Small device numbers use the old form in word 0, others the new form in word 1. The
		// unused word is cleared because loading chooses the form by whether word 0 is zero.
		if (MAJOR(inode->i_rdev) < 256 && MINOR(inode->i_rdev) < 256) {
			raw_inode->i_block[0] = cpu_to_le32(zid4_old_encode_dev(inode->i_rdev));
			raw_inode->i_block[1] = 0;
		} else {
			raw_inode->i_block[0] = 0;
			raw_inode->i_block[1] = cpu_to_le32(new_encode_dev(inode->i_rdev));
			raw_inode->i_block[2] = 0;
		}
	} else if (!zid4_has_inline_data(inode)) {
		// Skipped for inline data, whose content occupies i_block in the slot and would be
		// overwritten by the copy from memory.
		memcpy(raw_inode->i_block, ei->i_data, sizeof(ei->i_data));
	}

	if (!zid4_hurd_compat(sb)) {
		u64 ivers = zid4_inode_peek_iversion(inode);
		raw_inode->osd1.korvu1.l_i_version = cpu_to_le32((u32)ivers);
		// This is where a size grown in memory reaches the slot; the growth code itself changes
		// only ei->i_extra_isize when no attributes are in the way.
		if (ei->i_extra_isize) {
			if (ZID4_FITS_IN_INODE(raw_inode, ei, i_version_hi))
				raw_inode->i_version_hi = cpu_to_le32((u32)(ivers >> 32));
			raw_inode->i_extra_isize = cpu_to_le16(ei->i_extra_isize);
		}
	}
	// A project id cannot be recorded properly without the feature. An earlier error takes
	// precedence, and the slot is still completed.
	if (i_projid && !ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_PROJECT))
		err = err ? err : -EFSCORRUPTED;
	if (sbi->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE && ZID4_FITS_IN_INODE(raw_inode, ei, i_projid))
		raw_inode->i_projid = cpu_to_le32(i_projid);

	// Must stay last, as the sum covers the fields stored above; a later change to the slot would
	// make the next load fail its check.
	zid4_inode_csum_set(inode, raw_inode, ei);
	return err;
}

/* --- marking dirty and growing the extra part --- */

static bool zid4_journal_handle(struct zov2_journal_handle *handle)
{
	// Without a journal the handle is no real pointer but a small reference count kept in one, so
	// values below the bound must not be dereferenced.
	return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT;
}

int __zid4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct zid4_iloc *iloc,
			      struct zov2_journal_handle *handle, int *no_expand)
{
	(void)handle;
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_inode *raw = zid4_raw_inode(iloc);
	unsigned int inode_size = (unsigned int)ZID4_SB(inode->i_sb)->s_inode_size;

	if ((ei->i_extra_isize & 3) || ZID4_GOOD_OLD_INODE_SIZE + (unsigned int)ei->i_extra_isize > inode_size) {
		__zid4_error_inode(inode, __func__, __LINE__, 0, 0, "bad extra_isize %u (inode size %u)",
				   ei->i_extra_isize, inode_size);
		return -EFSCORRUPTED;
	}
	// The part can only grow or keep its size, and has to end within the slot. An equal size
	// passes and clears zero bytes below.
	if (new_extra_isize < ei->i_extra_isize || new_extra_isize < 4 ||
	    new_extra_isize > inode_size - ZID4_GOOD_OLD_INODE_SIZE)
		return -EINVAL;
	char *end = (char *)raw + ZID4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
	if (!zid4_test_inode_state(inode, ZID4_STATE_XATTR) || le32_to_cpu(*(__le32 *)end) != ZID4_XATTR_MAGIC) {
		// The bytes gained become visible as fields, so leftovers must be cleared. Growing from 28
		// to 32 zeroes the 4 bytes after the old end. The caller then stores the inode to write
		// the new size out.
		memset(end, 0, new_extra_isize - ei->i_extra_isize);
		ei->i_extra_isize = (u16)new_extra_isize;
		return 0;
	}
	/* The attributes make room, moving out to the block if they must. */
	int error = zid4_expand_extra_isize_ea(inode, (int)new_extra_isize, raw, handle);
	// Tells the caller to leave NO_EXPAND set, so that later calls do not repeat an attempt that
	// failed for lack of room.
	if (error)
		*no_expand = 1;
	return error;
}

// Growth is a best effort here: each way out leaves the inode usable, and the caller goes on to
// store it at whatever size it has. The iloc copy shares the caller's buffer, so it must not be
// released here.
static void zid4_try_to_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize,
					   struct zid4_iloc iloc, struct zov2_journal_handle *handle)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND))
		return;
	if (!(inode->i_sb->s_flags & SB_ACTIVE))
		return;
	// Moving attributes out can touch more blocks than the caller reserved, so a real handle needs
	// extra credits first. A nonzero result means they were not granted.
	if (zid4_journal_handle(handle) && zov2_journal_extend(handle, (int)ZID4_DATA_TRANS_BLOCKS(inode->i_sb), 0))
		return;
	// A blocking lock would deadlock if the task dirtying the inode already held xattr_sem.
	// Skipping is harmless, since NO_EXPAND is not set yet and a later dirtying can try again.
	if (!down_write_trylock(&ei->xattr_sem))
		return;
	bool was_set = zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND);
	// Set during the work so that dirtying the inode from within the attribute code does not start
	// another growth. It is cleared again only if it was clear before and the attempt did not fail
	// for the attributes.
	zid4_set_inode_state(inode, ZID4_STATE_NO_EXPAND);
	int no_expand = 0;
	__zid4_expand_extra_isize(inode, new_extra_isize, &iloc, handle, &no_expand);
	if (!was_set && !no_expand)
		zid4_clear_inode_state(inode, ZID4_STATE_NO_EXPAND);
	up_write(&ei->xattr_sem);
}

// The explicit form of growth: it starts its own handle and waits for xattr_sem. The caller gives
// up its reference on iloc->bh, which is released on each early failure and otherwise passed to
// zid4_mark_iloc_dirty.
int zid4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct zid4_iloc *iloc)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND)) {
		brelse(iloc->bh);
		return -EOVERFLOW;
	}
	struct zov2_journal_handle *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 1,
								     (int)ZID4_DATA_TRANS_BLOCKS(inode->i_sb), 0, 0);
	if (IS_ERR(handle)) {
		brelse(iloc->bh);
		return (int)PTR_ERR(handle);
	}
	down_write(&ei->xattr_sem);
	// Starting from the present state means a flag already set when the lock is obtained stays set
	// at the end.
	int no_expand = zid4_test_inode_state(inode, ZID4_STATE_NO_EXPAND);
	zid4_set_inode_state(inode, ZID4_STATE_NO_EXPAND);
	// Journal write access must be obtained before the slot's bytes are changed, and growth writes
	// to them directly.
	int error = __zid4_journal_get_write_access(__func__, __LINE__, handle, inode->i_sb, iloc->bh, ZID4_JTR_NONE);
	if (error) {
		brelse(iloc->bh);
	} else {
		error = __zid4_expand_extra_isize(inode, new_extra_isize, iloc, handle, &no_expand);
		// Done even if growth failed, because the attempt may already have altered the slot. The
		// growth error is the one returned when both fail.
		int rc = zid4_mark_iloc_dirty(handle, inode, iloc);
		if (!error)
			error = rc;
	}
	if (!no_expand)
		zid4_clear_inode_state(inode, ZID4_STATE_NO_EXPAND);
	up_write(&ei->xattr_sem);
	__zid4_journal_stop(__func__, __LINE__, handle);
	return error;
}

int __zid4_mark_inode_dirty(struct zov2_journal_handle *handle, struct inode *inode, const char *func,
			    unsigned int line)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	struct zid4_iloc iloc;
	trace_zid4_mark_inode_dirty(inode, _RET_IP_);
	// Fetches the slot's buffer and prepares it for writing under this handle; the steps below
	// work on that one iloc.
	int err = zid4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto out;
	// Growth comes before the slot is stored, so the new extra size and the fields it makes room
	// for go out in the same update. Its failure does not affect the result.
	if (ZID4_I(inode)->i_extra_isize < sbi->s_want_extra_isize)
		zid4_try_to_expand_extra_isize(inode, sbi->s_want_extra_isize, iloc, handle);
	err = zid4_mark_iloc_dirty(handle, inode, &iloc);
out:
	if (err)
		__zid4_error_inode(inode, func, line, 0, -err, "mark_inode_dirty error");
	return err;
}

void zid4_dirty_inode(struct inode *inode, int flags)
{
	(void)flags;
	// The hook returns nothing, so a handle that cannot be started means no update is made, while
	// errors after that are reported on the inode by __zid4_mark_inode_dirty.
	struct zov2_journal_handle *handle =
		__zid4_journal_start_sb(inode, inode->i_sb, __LINE__, 1, 2, 0, 8 * (int)ZID4_SB(inode->i_sb)->s_cluster_ratio);
	if (IS_ERR(handle))
		return;
	zid4_mark_inode_dirty(handle, inode);
	__zid4_journal_stop(__func__, __LINE__, handle);
}
