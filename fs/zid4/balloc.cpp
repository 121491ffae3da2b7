/*
 * zid4's block groups: which group a block belongs to, the metadata a
 * group starts with, the free clusters of a group that was never
 * initialised, the bitmap checksums and the counting of free bits.
 */
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/printk.h>

#include "zid4.h"

zid4_group_t zid4_get_group_number(struct super_block *sb, zid4_fsblk_t block)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t b = block - le32_to_cpu(sbi->s_es->s_first_data_block);
	if (sbi->s_mount_opt2 & ZID4_MOUNT2_STD_GROUP_SIZE)
		return (zid4_group_t)(b >> (sb->s_blocksize_bits + sbi->s_cluster_bits + 3));
	return (zid4_group_t)(b / sbi->s_blocks_per_group);
}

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
	return (zid4_fsblk_t)group * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block);
}

static bool block_in_group(struct super_block *sb, zid4_fsblk_t block, zid4_group_t group)
{
	return zid4_get_group_number(sb, block) == group;
}

unsigned int zid4_num_base_meta_blocks(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	unsigned int num = zid4_bg_has_super(sb, group) ? 1 : 0;
	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_META_BG) ||
	    group < le32_to_cpu(es->s_first_meta_bg) * sbi->s_desc_per_block) {
		if (num)
			num += zid4_bg_num_gdb(sb, group) + le16_to_cpu(es->s_reserved_gdt_blocks);
	} else {
		num += zid4_bg_num_gdb(sb, group);
	}
	return num;
}

static unsigned int num_base_meta_clusters(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	return (zid4_num_base_meta_blocks(sb, group) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

unsigned int num_clusters_in_group(struct super_block *sb, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t blocks;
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

unsigned int zid4_free_clusters_after_init(struct super_block *sb, zid4_group_t block_group,
					   struct zid4_group_desc *gdp)
{
	zid4_fsblk_t start = group_first_block(sb, block_group);
	zid4_fsblk_t end = start + ZID4_SB(sb)->s_blocks_per_group - 1;
	unsigned int base = num_base_meta_clusters(sb, block_group);
	unsigned int overhead = base;
	long c1 = -1, c2 = -1, cb = -1;
	zid4_fsblk_t itbl = zid4_inode_table(sb, gdp);
	zid4_fsblk_t itend = itbl + ZID4_SB(sb)->s_itb_per_group - 1;
	if (itbl <= end && itend >= start) {
		zid4_fsblk_t first = itbl < start ? start : itbl, last = itend > end ? end : itend;
		c1 = cluster_in_group(sb, first, start);
		c2 = cluster_in_group(sb, last, start);
		overhead += (unsigned int)(c2 - c1 + 1);
		if (c1 == (long)base - 1)
			overhead--;
	}
	zid4_fsblk_t b = zid4_block_bitmap(sb, gdp);
	if (block_in_group(sb, b, block_group)) {
		cb = cluster_in_group(sb, b, start);
		if (cb >= (long)base && (cb < c1 || cb > c2))
			overhead++;
	}
	b = zid4_inode_bitmap(sb, gdp);
	if (block_in_group(sb, b, block_group)) {
		long ci = cluster_in_group(sb, b, start);
		if (ci != cb && ci >= (long)base && (ci < c1 || ci > c2))
			overhead++;
	}
	return num_clusters_in_group(sb, block_group) - overhead;
}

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
	if (sbi->s_desc_size >= hi_end)
		provided |= (u32)le16_to_cpu(hi) << 16;
	else
		calculated &= 0xFFFF;
	return provided == calculated;
}

static bool bitmap_csum_wanted(struct super_block *sb)
{
	if (!ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM))
		return false;
	return !WARN_ON_ONCE(!ZID4_SB(sb)->s_chksum_driver);
}

int zid4_block_bitmap_csum_verify(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh)
{
	if (!bitmap_csum_wanted(sb))
		return 1;
	return bitmap_csum_matches(sb, bh->b_data, ZID4_SB(sb)->s_clusters_per_group / 8, gdp->bg_block_bitmap_csum_lo,
				   gdp->bg_block_bitmap_csum_hi, ZID4_BG_BLOCK_BITMAP_CSUM_HI_END);
}

int zid4_inode_bitmap_csum_verify(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh)
{
	if (!bitmap_csum_wanted(sb))
		return 1;
	return bitmap_csum_matches(sb, bh->b_data, ZID4_SB(sb)->s_inodes_per_group / 8, gdp->bg_inode_bitmap_csum_lo,
				   gdp->bg_inode_bitmap_csum_hi, ZID4_BG_INODE_BITMAP_CSUM_HI_END);
}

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
	return le16_to_cpu(lo) |
	       (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT ? (u32)le16_to_cpu(hi) << 16 : 0);
}

u32 zid4_free_group_clusters(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_count(sb, bg->bg_free_blocks_count_lo, bg->bg_free_blocks_count_hi);
}

u32 zid4_free_inodes_count(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_count(sb, bg->bg_free_inodes_count_lo, bg->bg_free_inodes_count_hi);
}

u32 zid4_itable_unused_count(struct super_block *sb, struct zid4_group_desc *bg)
{
	return desc_count(sb, bg->bg_itable_unused_lo, bg->bg_itable_unused_hi);
}
