/*
 * zid4's block groups: which group a block belongs to, the metadata a
 * group starts with, the free clusters of a group that was never
 * initialised, the bitmap checksums and the counting of free bits, and
 * the block bitmaps themselves: read (or built for a group never
 * initialised on disk), then checked once against their checksum and the
 * group's own metadata before anyone trusts them.
 *
 * A bitmap buffer moves from created to reading (locked, BH_New), then
 * to bitmap-up-to-date (read, or built here) and finally to verified.
 * The buffer lock lets one task read or build it; the group lock orders
 * building and checking against the allocator's bitmap updates.
 */
#include <korvu/bitops.h>
#include <korvu/blk_types.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp_types.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <trace/events/zid4.h>

#include "zid4.h"

// Blocks are counted from s_first_data_block, where group 0 begins. A block below it would wrap to
// a huge number, so callers must pass one at or above it.
zid4_group_t zid4_get_group_number(struct super_block *sb, zid4_fsblk_t block)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t b = block - le32_to_cpu(sbi->s_es->s_first_data_block);
	// A standard group is what one bitmap block can map, eight clusters per byte, so a shift
	// replaces the division. With 4096-byte blocks and one-block clusters the shift is 12 + 0 + 3
	// = 15, and block 100000 falls in group 3.
	if (sbi->s_mount_opt2 & ZID4_MOUNT2_STD_GROUP_SIZE)
		return (zid4_group_t)(b >> (sb->s_blocksize_bits + sbi->s_cluster_bits + 3));
	return (zid4_group_t)(b / sbi->s_blocks_per_group);
}

// Either output pointer may be null. The offset is in clusters, not blocks: with 32768 blocks per
// group and 16-block clusters, block 100000 is 1696 blocks into group 3, which is cluster 106.
void zid4_get_group_no_and_offset(struct super_block *sb, zid4_fsblk_t blocknr, zid4_group_t *blockgrpp,
				  u32 *offsetp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t b = blocknr - le32_to_cpu(sbi->s_es->s_first_data_block);
	if (offsetp)
		*offsetp = (u32)((b % sbi->s_blocks_per_group) >> sbi->s_cluster_bits);
	if (blockgrpp)
		*blockgrpp = (zid4_group_t)(b / sbi->s_blocks_per_group);
}

static zid4_fsblk_t group_first_block(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// The cast widens before multiplying; group 131072 times 32768 blocks is 2^32 and would wrap
	// to 0 in 32 bits.
	return (zid4_fsblk_t)group * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block);
}

static bool block_in_group(struct super_block *sb, zid4_fsblk_t block, zid4_group_t group)
{
	return zid4_get_group_number(sb, block) == group;
}

// Counts the blocks at the start of a group taken by the superblock copy, group descriptors and
// reserved descriptor blocks. Bitmaps and the inode table are not included, as their places come
// from the descriptor.
unsigned int zid4_num_base_meta_blocks(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	unsigned int num = zid4_bg_has_super(sb, group) ? 1 : 0;
	// In the classic layout, descriptors and their reserved blocks accompany a superblock copy, so
	// a group without a copy has none of the three.
	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_META_BG) ||
	    group < le32_to_cpu(es->s_first_meta_bg) * sbi->s_desc_per_block) {
		if (num)
			num += zid4_bg_num_gdb(sb, group) + le16_to_cpu(es->s_reserved_gdt_blocks);
	} else {
		// Under meta_bg, descriptor blocks are placed independently of superblock copies, and no
		// reserved blocks follow them.
		num += zid4_bg_num_gdb(sb, group);
	}
	return num;
}

static unsigned int num_base_meta_clusters(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// Rounded up, since a partly used cluster is not free: 17 blocks in 16-block clusters take (17
	// + 15) >> 4 = 2.
	return (zid4_num_base_meta_blocks(sb, group) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

unsigned int num_clusters_in_group(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t blocks;
	// The last group ends where the filesystem does and may be short. A tail of 1700 blocks in
	// 16-block clusters counts as 1715 >> 4 = 107 clusters.
	if (group == sbi->s_groups_count - 1)
		blocks = zid4_blocks_count(sbi->s_es) - group_first_block(sb, group);
	else
		blocks = sbi->s_blocks_per_group;
	return (unsigned int)((blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
}

/* The cluster of a block, counted from the group's first block. */
static long cluster_in_group(struct super_block *sb, zid4_fsblk_t block, zid4_fsblk_t start)
{
	return (long)((block - start) >> ZID4_SB(sb)->s_cluster_bits);
}

// Takes the clusters holding metadata from the group's total, counting a shared cluster once. The
// result has to agree with the bits zid4_init_block_bitmap sets for the same group, or the free
// count and the bitmap would differ.
unsigned int zid4_free_clusters_after_init(struct super_block *sb, zid4_group_t block_group,
					   struct zid4_group_desc *gdp)
{
	zid4_fsblk_t start = group_first_block(sb, block_group);
	zid4_fsblk_t end = start + ZID4_SB(sb)->s_blocks_per_group - 1;
	unsigned int base = num_base_meta_clusters(sb, block_group);
	unsigned int overhead = base;
	// With -1 for "not in this group", the range tests below still work: any cluster at or past
	// base is greater than c2, and no real cluster equals cb.
	long c1 = -1, c2 = -1, cb = -1;
	zid4_fsblk_t itbl = zid4_inode_table(sb, gdp);
	zid4_fsblk_t itend = itbl + ZID4_SB(sb)->s_itb_per_group - 1;
	// The table may lie in another group or cross a boundary, so only the part inside this group
	// is counted.
	if (itbl <= end && itend >= start) {
		zid4_fsblk_t first = itbl < start ? start : itbl, last = itend > end ? end : itend;
		c1 = cluster_in_group(sb, first, start);
		c2 = cluster_in_group(sb, last, start);
		overhead += (unsigned int)(c2 - c1 + 1);
		// The table can begin in the last cluster of the base metadata, which was already counted.
		// With base 2 and a table in clusters 1 to 9, 2 + 9 - 1 gives the 10 clusters really used.
		if (c1 == (long)base - 1)
			overhead--;
	}
	zid4_fsblk_t b = zid4_block_bitmap(sb, gdp);
	if (block_in_group(sb, b, block_group)) {
		cb = cluster_in_group(sb, b, start);
		// A bitmap adds a cluster only when it lies outside both the base metadata and the table.
		if (cb >= (long)base && (cb < c1 || cb > c2))
			overhead++;
	}
	b = zid4_inode_bitmap(sb, gdp);
	if (block_in_group(sb, b, block_group)) {
		long ci = cluster_in_group(sb, b, start);
		// The two bitmaps can share one cluster when clusters span several blocks, hence the
		// comparison with cb.
		if (ci != cb && ci >= (long)base && (ci < c1 || ci > c2))
			overhead++;
	}
	return num_clusters_in_group(sb, block_group) - overhead;
}

// Counts clear bits as all bits minus the set ones; numchars is in bytes. For the two bytes 0xFF
// and 0x0F the result is 16 - 12 = 4.
unsigned int zid4_count_free(char *bitmap, unsigned int numchars)
{
	unsigned int set = 0;
	for (unsigned int i = 0; i < numchars; i++)
		set += hweight8((u8)bitmap[i]);
	return numchars * 8 - set;
}

/* A bitmap checksum: 32 bits when the descriptor has room for its high
 * half, else 16. */
static bool bitmap_csum_matches(struct super_block *sb, const char *bitmap, unsigned int len, __le16 lo, __le16 hi,
				unsigned int hi_end)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	u32 calculated = zid4_chksum(sbi, sbi->s_csum_seed, bitmap, len);
	u32 provided = le16_to_cpu(lo);
	// A descriptor too small for the high half stores only the low 16 bits, so the calculated
	// value is cut down to match.
	if (sbi->s_desc_size >= hi_end)
		provided |= (u32)le16_to_cpu(hi) << 16;
	else
		calculated &= 0xFFFF;
	return provided == calculated;
}

// Without the metadata_csum feature, verification reports success and the setters leave the
// descriptor alone. A missing checksum driver warns once and is treated the same way.
static bool bitmap_csum_wanted(struct super_block *sb)
{
	if (!ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
		return false;
	return !WARN_ON_ONCE(!ZID4_SB(sb)->s_chksum_driver);
}

// Returns 1 for a match or when checksums are not in use, 0 for a mismatch. Only the bytes
// covering the group's clusters are summed, so 32768 clusters mean 4096 bytes.
int zid4_block_bitmap_csum_verify(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh)
{
	if (!bitmap_csum_wanted(sb))
		return 1;
	return bitmap_csum_matches(sb, bh->b_data, ZID4_SB(sb)->s_clusters_per_group / 8, gdp->bg_block_bitmap_csum_lo,
				   gdp->bg_block_bitmap_csum_hi, ZID4_BG_BLOCK_BITMAP_CSUM_HI_END);
}

// Covers just the bits that stand for inodes: 8192 per group give 1024 bytes, and the rest of the
// block is not summed.
int zid4_inode_bitmap_csum_verify(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh)
{
	if (!bitmap_csum_wanted(sb))
		return 1;
	return bitmap_csum_matches(sb, bh->b_data, ZID4_SB(sb)->s_inodes_per_group / 8, gdp->bg_inode_bitmap_csum_lo,
				   gdp->bg_inode_bitmap_csum_hi, ZID4_BG_INODE_BITMAP_CSUM_HI_END);
}

// The writing side of bitmap_csum_matches. Seed, length and the test on hi_end must stay the same
// in both, or freshly written bitmaps would fail their check.
static void bitmap_csum_store(struct super_block *sb, const char *bitmap, unsigned int len, __le16 *lo, __le16 *hi,
			      unsigned int hi_end)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	u32 csum = zid4_chksum(sbi, sbi->s_csum_seed, bitmap, len);
	*lo = cpu_to_le16((u16)csum);
	if (sbi->s_desc_size >= hi_end)
		*hi = cpu_to_le16((u16)(csum >> 16));
}

void zid4_block_bitmap_csum_set(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh)
{
	if (bitmap_csum_wanted(sb))
		bitmap_csum_store(sb, bh->b_data, ZID4_SB(sb)->s_clusters_per_group / 8, &gdp->bg_block_bitmap_csum_lo,
				  &gdp->bg_block_bitmap_csum_hi, ZID4_BG_BLOCK_BITMAP_CSUM_HI_END);
}

void zid4_inode_bitmap_csum_set(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh)
{
	if (bitmap_csum_wanted(sb))
		bitmap_csum_store(sb, bh->b_data, ZID4_SB(sb)->s_inodes_per_group / 8, &gdp->bg_inode_bitmap_csum_lo,
				  &gdp->bg_inode_bitmap_csum_hi, ZID4_BG_INODE_BITMAP_CSUM_HI_END);
}

/* --- the remaining descriptor counts --- */

static u32 desc_count(struct super_block *sb, __le16 lo, __le16 hi)
{
	// The high half is read only when descriptors are large enough to contain it; in smaller ones
	// that field lies past the descriptor's end. Halves of 1 and 1 combine to 65537.
	return le16_to_cpu(lo) |
	       (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT ? (u32)le16_to_cpu(hi) << 16 : 0);
}

u32 zid4_free_group_clusters(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_count(sb, bg->bg_free_blocks_count_lo, bg->bg_free_blocks_count_hi);
}

// In small descriptors only the low 16 bits are kept, so there the count must fit in 16 bits.
void zid4_free_group_clusters_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count)
{
	bg->bg_free_blocks_count_lo = cpu_to_le16((u16)count);
	if (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT)
		bg->bg_free_blocks_count_hi = cpu_to_le16((u16)(count >> 16));
}

u32 zid4_free_inodes_count(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_count(sb, bg->bg_free_inodes_count_lo, bg->bg_free_inodes_count_hi);
}

u32 zid4_itable_unused_count(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_count(sb, bg->bg_itable_unused_lo, bg->bg_itable_unused_hi);
}

/* --- block bitmaps --- */

static bool map_test(const char *map, unsigned long nr) { return map[nr >> 3] & (1 << (nr & 7)); }
// Bits run from the lowest in each byte: cluster 10 is bit 2 of byte 1, mask 0x04. The update is a
// plain read and write, so the caller must keep others off the map.
static void map_set(char *map, unsigned long nr) { map[nr >> 3] |= (char)(1 << (nr & 7)); }

// The atomic test-and-set lets only the first report of a group adjust the global counter; without
// it, repeated reports would subtract the same free space or inodes again.
void zid4_mark_group_bitmap_corrupted(struct super_block *sb, zid4_group_t group, unsigned int flags)
{
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, nullptr);
	if (!grp || !gdp)
		return;
	/* A corrupt group's space no longer counts as free. */
	if ((flags & ZID4_GROUP_INFO_BBITMAP_CORRUPT) &&
	    !test_and_set_bit(ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state))
		percpu_counter_sub(&ZID4_SB(sb)->s_freeclusters_counter, grp->bb_free);
	if ((flags & ZID4_GROUP_INFO_IBITMAP_CORRUPT) &&
	    !test_and_set_bit(ZID4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &grp->bb_state))
		percpu_counter_sub(&ZID4_SB(sb)->s_freeinodes_counter, zid4_free_inodes_count(sb, gdp));
}

// Returns nullptr for a group out of range or when the table is absent, which callers must handle.
// The table has two levels: with 64 descriptors per block, group 133 is entry 133 & 63 = 5 of
// array 133 >> 6 = 2.
struct zid4_group_info *zid4_get_group_info(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (group >= sbi->s_groups_count)
		return nullptr;
	rcu_read_lock();
	// RCU covers reading the outer array, which may be replaced by another. The inner array is
	// used after the unlock, so it must outlive any such replacement.
	struct zid4_group_info ***outer = rcu_dereference(sbi->s_group_info);
	struct zid4_group_info **slot = outer ? outer[group >> sbi->s_desc_per_block_bits] : nullptr;
	rcu_read_unlock();
	return slot ? slot[group & (sbi->s_desc_per_block - 1)] : nullptr;
}

/* The first location of the group's own metadata that its bitmap does not
 * mark used, or 0 when all are marked. */
static zid4_fsblk_t zid4_valid_block_bitmap_padding_free(struct super_block *sb, struct zid4_group_desc *desc,
							 zid4_group_t group, struct buffer_head *bh)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t start = group_first_block(sb, group);
	long max = (long)sbi->s_clusters_per_group;
	// A location before the group or past its last cluster is bad too, and testing the range first
	// keeps map_test within the group's bits.
	auto bad = [&](zid4_fsblk_t blk) {
		long off = (long)(blk - start);
		if (off < 0)
			return true;
		long c = off >> sbi->s_cluster_bits;
		return c >= max || !map_test(bh->b_data, (unsigned long)c);
	};
	zid4_fsblk_t blk = zid4_block_bitmap(sb, desc);
	if (bad(blk))
		return blk;
	blk = zid4_inode_bitmap(sb, desc);
	if (bad(blk))
		return blk;
	blk = zid4_inode_table(sb, desc);
	long off = (long)(blk - start);
	if (off < 0)
		return blk;
	long first = off >> sbi->s_cluster_bits;
	// The last cluster is found from the table's last block, not by rounding its length. In
	// 16-block clusters, 30 blocks from offset 20 end at block 49 and so cover clusters 1 to 3.
	long last = (off + (long)sbi->s_itb_per_group - 1) >> sbi->s_cluster_bits;
	if (first >= max || last >= max)
		return blk;
	for (long c = first; c <= last; c++)
		if (!map_test(bh->b_data, (unsigned long)c))
			return blk;
	return 0;
}

// Checks a bitmap in three steps, checksum, own metadata and tail padding, and remembers success
// in the buffer's verified flag. On failure the group is marked corrupt, and the caller keeps its
// buffer reference either way.
int zid4_validate_block_bitmap(struct super_block *sb, struct zid4_group_desc *desc, zid4_group_t block_group,
			       struct buffer_head *bh)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// During fast-commit replay the checks are skipped, and the buffer is not marked verified.
	if (sbi->s_mount_state & ZID4_FC_REPLAY)
		return 0;
	struct zid4_group_info *grp = zid4_get_group_info(sb, block_group);
	if (buffer_verified(bh))
		return 0;
	// Once a group is marked corrupt, its unverified bitmap is refused without being checked
	// again.
	if (!grp || ZID4_MB_GRP_BBITMAP_CORRUPT(grp))
		return -EFSCORRUPTED;
	zid4_lock_group(sb, block_group);
	// Another task may have finished the checks while this one waited for the group lock.
	if (buffer_verified(bh)) {
		zid4_unlock_group(sb, block_group);
		return 0;
	}
	if (!zid4_block_bitmap_csum_verify(sb, desc, bh)) {
		zid4_unlock_group(sb, block_group);
		zid4_error(sb, "bg %u: bad block bitmap checksum", block_group);
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
		return -EFSBADCRC;
	}
	/* With flex_bg a group's metadata may live in another group. */
	if (!ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_FLEX_BG)) {
		zid4_fsblk_t blk = zid4_valid_block_bitmap_padding_free(sb, desc, block_group, bh);
		if (blk) {
			zid4_unlock_group(sb, block_group);
			zid4_error(sb, "bg %u: block %llu: invalid block bitmap", block_group, blk);
			zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
			return -EFSCORRUPTED;
		}
	}
	// Bits past the group's last cluster must be set, or a search for free bits could find
	// clusters that do not exist. With 4096-byte blocks and 1696 clusters in the last group, bits
	// 1696 to 32767 are checked.
	unsigned long size = sb->s_blocksize * 8;
	unsigned long first = num_clusters_in_group(sb, block_group);
	for (unsigned long bit = first; bit < size; bit++) {
		if (map_test(bh->b_data, bit))
			continue;
		if (bit) {
			zid4_unlock_group(sb, block_group);
			zid4_error(sb, "bg %u: block %llu: padding at end of block bitmap is not set", block_group,
				   (unsigned long long)bit);
			zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
			return -EFSCORRUPTED;
		}
		break;
	}
	// Set last and under the group lock, because later callers take this flag as proof that every
	// check passed.
	set_buffer_verified(bh);
	zid4_unlock_group(sb, block_group);
	return 0;
}

/* The bitmap of a group whose bitmap was never written: its fixed
 * metadata in use, the rest free. Buffer locked, group lock held. */
static int zid4_init_block_bitmap(struct super_block *sb, struct buffer_head *bh, zid4_group_t block_group,
				  struct zid4_group_desc *gdp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// The metadata locations used below come from the descriptor, so its checksum is tested first.
	// If it fails, neither bitmap of the group can be relied on and both are marked corrupt.
	if (!zid4_group_desc_csum_verify(sb, block_group, gdp)) {
		zid4_mark_group_bitmap_corrupted(sb, block_group,
						 ZID4_GROUP_INFO_BBITMAP_CORRUPT | ZID4_GROUP_INFO_IBITMAP_CORRUPT);
		return -EFSBADCRC;
	}
	memset(bh->b_data, 0, sb->s_blocksize);
	unsigned int n = num_base_meta_clusters(sb, block_group);
	// Keeps the loop below from writing past the buffer when the superblock's counts are absurd.
	if (n / 8 >= bh->b_size)
		return -EFSCORRUPTED;
	for (unsigned int i = 0; i < n; i++)
		map_set(bh->b_data, i);
	zid4_fsblk_t start = group_first_block(sb, block_group);
	zid4_fsblk_t blk = zid4_block_bitmap(sb, gdp);
	// Metadata placed in another group is skipped, since this bitmap has no bit for it.
	if (block_in_group(sb, blk, block_group))
		map_set(bh->b_data, (unsigned long)cluster_in_group(sb, blk, start));
	blk = zid4_inode_bitmap(sb, gdp);
	if (block_in_group(sb, blk, block_group))
		map_set(bh->b_data, (unsigned long)cluster_in_group(sb, blk, start));
	blk = zid4_inode_table(sb, gdp);
	// Going block by block handles a table that is only partly in this group; blocks sharing a
	// cluster just set the same bit again.
	for (zid4_fsblk_t b = blk; b < blk + sbi->s_itb_per_group; b++)
		if (block_in_group(sb, b, block_group))
			map_set(bh->b_data, (unsigned long)cluster_in_group(sb, b, start));
	// Sets the tail bits that zid4_validate_block_bitmap expects to find set.
	zid4_mark_bitmap_end((int)num_clusters_in_group(sb, block_group), (int)(sb->s_blocksize * 8), bh->b_data);
	return 0;
}


/* Validation of a read buffer, consuming the reference on failure. */
static struct buffer_head *validated(struct super_block *sb, struct zid4_group_desc *desc, zid4_group_t group,
				     struct buffer_head *bh)
{
	int err = zid4_validate_block_bitmap(sb, desc, group, bh);
	if (err) {
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

// Returns an error pointer, nullptr when ignore_locked is set and the buffer is busy, or a
// referenced buffer. That buffer may still be under read, so its contents must not be used before
// zid4_wait_block_bitmap has returned 0.
struct buffer_head *zid4_read_block_bitmap_nowait(struct super_block *sb, zid4_group_t block_group,
						  bool ignore_locked)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_desc *desc = zid4_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	zid4_fsblk_t bitmap_blk = zid4_block_bitmap(sb, desc);
	// The location comes from disk; it must lie after the first data block and inside the
	// filesystem before anything is read from it.
	if (bitmap_blk <= le32_to_cpu(sbi->s_es->s_first_data_block) || bitmap_blk >= zid4_blocks_count(sbi->s_es)) {
		zid4_error(sb, "Invalid block bitmap block %llu in block_group %u", bitmap_blk, block_group);
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	struct buffer_head *bh =
		bdev_getblk(sb->s_bdev, bitmap_blk, (unsigned int)sb->s_blocksize, GFP_NOFS | __GFP_NOFAIL);
	if (!bh) {
		zid4_warning(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu",
			     block_group, bitmap_blk);
		return (struct buffer_head *)ERR_PTR(-ENOMEM);
	}
	if (ignore_locked && buffer_locked(bh)) {
		/* A read is already under way (a prefetch asks here). */
		put_bh(bh);
		return nullptr;
	}
	if (bitmap_uptodate(bh) && buffer_uptodate(bh))
		return validated(sb, desc, block_group, bh);
	lock_buffer(bh);
	// Whoever held the buffer lock may have read or built the bitmap in the meantime.
	if (bitmap_uptodate(bh) && buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return validated(sb, desc, block_group, bh);
	}
	zid4_lock_group(sb, block_group);
	// The flag is tested under the group lock, which stays held until the bitmap is built and
	// flagged, so nobody holding that lock sees it half made.
	if (zid4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT))) {
		int err;
		// Group 0 may not be uninitialised, so the flag there is treated as corruption instead of
		// being acted on.
		if (block_group == 0) {
			zid4_unlock_group(sb, block_group);
			unlock_buffer(bh);
			zid4_error(sb, "Block bitmap for bg 0 marked uninitialized");
			err = -EFSCORRUPTED;
			goto out;
		}
		err = zid4_init_block_bitmap(sb, bh, block_group, desc);
		if (err) {
			zid4_unlock_group(sb, block_group);
			unlock_buffer(bh);
			zid4_error(sb, "Failed to init block bitmap for group %u: %d", block_group, err);
			goto out;
		}
		set_bitmap_uptodate(bh);
		set_buffer_uptodate(bh);
		// A bitmap just built from a checked descriptor needs no validation. BH_New is not set on
		// this path, so zid4_wait_block_bitmap returns at once.
		set_buffer_verified(bh);
		zid4_unlock_group(sb, block_group);
		unlock_buffer(bh);
		return bh;
	out:
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	zid4_unlock_group(sb, block_group);
	if (buffer_uptodate(bh)) {
		/* Read through another path (the device's own cache). */
		set_bitmap_uptodate(bh);
		unlock_buffer(bh);
		return validated(sb, desc, block_group, bh);
	}
	// BH_New tells zid4_wait_block_bitmap that this buffer still has to be waited for and
	// validated.
	set_buffer_new(bh);
	trace_zid4_read_block_bitmap_load(sb, block_group, ignore_locked);
	bh->b_end_io = zid4_end_bitmap_read;
	// This extra reference belongs to the read, while the caller keeps the one from bdev_getblk.
	// The buffer stays locked on return; completion of the read unlocks it.
	get_bh(bh);
	submit_bh(REQ_OP_READ | REQ_META | REQ_PRIO | (ignore_locked ? REQ_RAHEAD : 0), bh);
	return bh;
}

// Completes what zid4_read_block_bitmap_nowait began. It does not drop the reference on failure;
// the caller does that.
int zid4_wait_block_bitmap(struct super_block *sb, zid4_group_t block_group, struct buffer_head *bh)
{
	// Without BH_New the buffer was already built or validated before it was handed out.
	if (!buffer_new(bh))
		return 0;
	struct zid4_group_desc *desc = zid4_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return -EFSCORRUPTED;
	wait_on_buffer(bh);
	// A failed read marks the group corrupt, so its space stops counting as free.
	if (!buffer_uptodate(bh)) {
		__zid4_error(sb, __func__, __LINE__, false, EIO, 0,
			     "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", block_group,
			     (unsigned long long)bh->b_blocknr);
		zid4_mark_group_bitmap_corrupted(sb, block_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
		return -EIO;
	}
	clear_buffer_new(bh);
	return zid4_validate_block_bitmap(sb, desc, block_group, bh);
}

// Returns a validated bitmap with a reference for the caller, or an error pointer. As
// ignore_locked is false, the first step never yields nullptr and IS_ERR is enough.
struct buffer_head *zid4_read_block_bitmap(struct super_block *sb, zid4_group_t block_group)
{
	struct buffer_head *bh = zid4_read_block_bitmap_nowait(sb, block_group, false);
	if (IS_ERR(bh))
		return bh;
	int err = zid4_wait_block_bitmap(sb, block_group, bh);
	if (err) {
		put_bh(bh);
		return (struct buffer_head *)ERR_PTR(err);
	}
	return bh;
}

// Suggests where to start looking for blocks for an inode; it reserves nothing.
zid4_fsblk_t zid4_inode_to_goal_block(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	zid4_group_t group = ZID4_I(inode)->i_block_group;
	unsigned int flex = 1u << sbi->s_es->s_log_groups_per_flex;
	/* Regular files start from the second group of their flex group. */
	if (flex >= 4) {
		// Clearing the low bits gives the first group of the flex group, which works because flex
		// is a power of two. With flex 16, group 37 becomes 32, and 33 for a regular file.
		group &= ~(flex - 1);
		if (S_ISREG(inode->i_mode))
			group++;
	}
	zid4_fsblk_t start = group_first_block(inode->i_sb, group);
	// With delayed allocation the blocks are often assigned by writeback, whose pid says nothing
	// about the writer, so no spreading is done.
	if (sbi->s_mount_opt & ZID4_MOUNT_DELALLOC)
		return start;
	zid4_fsblk_t last = zid4_blocks_count(sbi->s_es) - 1;
	zid4_fsblk_t colour;
	// Tasks are spread over 16 slices of the group by pid to keep concurrent writers apart. With
	// 32768 blocks, pid 1005 gets slice 13, offset 13 * 2048 = 26624. A short last group is sliced
	// by what remains, so the goal stays inside the filesystem.
	if (start + sbi->s_blocks_per_group <= last)
		colour = (zid4_fsblk_t)(current->pid % 16) * (sbi->s_blocks_per_group / 16);
	else
		colour = (zid4_fsblk_t)(current->pid % 16) * ((last - start) / 16);
	return start + colour;
}
