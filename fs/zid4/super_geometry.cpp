/*
 * What a mount derives from the groups once their descriptors are read:
 * the metadata overhead, the array of flexible-group records and the
 * per-CPU counters of free space.
 *
 * s_flex_groups is replaced under RCU when the file system grows; readers
 * hold rcu_read_lock, and an old array is freed after a grace period.
 */
#include <korvu/bitops.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zov2.h>

#include "zid4.h"

// Works out the metadata overhead of a mount, grows the array of flexible-group records, and seeds
// the per-CPU free-space counters. zid4_calculate_overhead lends count_overhead one zeroed page as
// a cluster bitmap for group after group, adds the space before the first data block and the
// journal, and stores the sum in s_overhead, in clusters. zid4_alloc_flex_bg_array builds a larger
// pointer array, carries the existing records over and publishes it through RCU.
// zid4_percpu_param_init writes its free counts into the in-memory superblock as well as into the
// counters.
static unsigned long b2c(struct zid4_sb_info *sbi, unsigned long long blocks) { return blocks >> sbi->s_cluster_bits; }

// One bit per cluster, lowest bit first: cluster 13 is bit 5 of byte 1. Marking a cluster again
// changes nothing, so metadata blocks that share a cluster count once.
static void mark_cluster(char *buf, unsigned long c) { buf[c >> 3] |= (char)(1u << (c & 7)); }

/* Clusters of group `grp` that hold metadata. With bigalloc a cluster may
 * hold several groups' bitmaps, so the clusters are marked in `buf` and
 * counted once each. */
static unsigned long count_overhead(struct super_block *sb, zid4_group_t grp, char *buf)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int has_super = zid4_bg_has_super(sb, grp);
	// Without bigalloc no two metadata blocks share a cluster, so a plain sum is enough and buf is
	// not touched. The 2 stands for the group's block bitmap and inode bitmap.
	if (!ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_BIGALLOC))
		return (has_super ? 1 + le16_to_cpu(sbi->s_es->s_reserved_gdt_blocks) : 0) + zid4_bg_num_gdb(sb, grp) +
		       sbi->s_itb_per_group + 2;
	zid4_fsblk_t first_block =
		le32_to_cpu(sbi->s_es->s_first_data_block) + (zid4_fsblk_t)grp * sbi->s_blocks_per_group;
	zid4_fsblk_t last_block = first_block + sbi->s_blocks_per_group - 1;
	unsigned long count = 0;
	// One group's bitmaps and inode table may lie inside another group, so the descriptors of the
	// whole file system are searched for blocks in this one. As the caller does this per group,
	// the cost grows with the square of the group count.
	for (zid4_group_t i = 0; i < sbi->s_groups_count; i++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, i, nullptr);
		if (!gdp)
			continue;
		zid4_fsblk_t b = zid4_block_bitmap(sb, gdp);
		if (b >= first_block && b <= last_block) {
			mark_cluster(buf, b2c(sbi, b - first_block));
			count++;
		}
		b = zid4_inode_bitmap(sb, gdp);
		if (b >= first_block && b <= last_block) {
			mark_cluster(buf, b2c(sbi, b - first_block));
			count++;
		}
		b = zid4_inode_table(sb, gdp);
		for (unsigned long j = 0; j < sbi->s_itb_per_group; j++, b++) {
			if (b >= first_block && b <= last_block) {
				mark_cluster(buf, b2c(sbi, b - first_block));
				count++;
			}
		}
	}
	unsigned long s = 0;
	if (has_super) {
		mark_cluster(buf, 0);
		count++;
		s = 1;
	}
	unsigned long j = zid4_bg_num_gdb(sb, grp);
	// The superblock copy and the descriptor blocks sit at the start of the group. An impossible
	// descriptor count is cut to what the group holds, which keeps the marking loop inside the
	// group's bits.
	if (s + j > sbi->s_blocks_per_group) {
		__zid4_error(sb, "count_overhead", 4171, false, 0, 0, "Invalid number of block group descriptor blocks: %d",
			     (int)j);
		j = sbi->s_blocks_per_group - s;
	}
	count += j;
	for (; j > 0; j--, s++)
		mark_cluster(buf, b2c(sbi, s));
	// count may include one cluster several times; it only tells whether anything was marked.
	// Returning 0 also tells the caller that buf is still zeroed.
	if (!count)
		return 0;
	// The marked clusters are what remains after the clear bits are taken away: 8192 clusters with
	// 8187 clear give 5. The bitmap is a single page, so s_clusters_per_group / 8 must not exceed
	// PAGE_SIZE.
	return sbi->s_clusters_per_group - zid4_count_free(buf, (unsigned int)(sbi->s_clusters_per_group / 8));
}

int zid4_calculate_overhead(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	unsigned long overhead = b2c(sbi, le32_to_cpu(es->s_first_data_block));
	char *buf = (char *)get_zeroed_page(GFP_NOFS);
	if (!buf)
		return -ENOMEM;
	for (zid4_group_t i = 0; i < sbi->s_groups_count; i++) {
		unsigned long blks = count_overhead(sb, i, buf);
		overhead += blks;
		// The next group needs an empty bitmap; a result of 0 means this one was left untouched.
		if (blks)
			memset(buf, 0, PAGE_SIZE);
		cond_resched();
	}
	/* An internal journal's blocks are metadata too. */
	if (sbi->s_journal && !sbi->s_journal_bdev_file) {
		overhead += DIV_ROUND_UP(sbi->s_journal->j_total_len, sbi->s_cluster_ratio);
	} else if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && es->s_journal_inum) {
		// The journal exists but was not loaded, so its length is taken from its inode. With 16
		// blocks per cluster, 1025 blocks round up to 65 clusters. If the inode cannot be had, the
		// sum is stored without the journal.
		struct inode *j_inode = zid4_get_journal_inode(sb, le32_to_cpu(es->s_journal_inum));
		if (!IS_ERR(j_inode)) {
			unsigned long long j_blocks = j_inode->i_size >> sb->s_blocksize_bits;
			overhead += DIV_ROUND_UP(j_blocks, sbi->s_cluster_ratio);
			iput(j_inode);
		} else {
			zid4_msg(sb, KERN_ERR, "can't get journal size");
		}
	}
	sbi->s_overhead = overhead;
	free_page((unsigned long)buf);
	return 0;
}

int zid4_alloc_flex_bg_array(struct super_block *sb, zid4_group_t ngroup)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!sbi->s_log_groups_per_flex)
		return 0;
	// Rounds up to whole flexible groups: 33 groups at 16 per flexible group give (32 >> 4) + 1 =
	// 3. ngroup must be at least 1, or the subtraction wraps.
	zid4_group_t size = ((ngroup - 1) >> sbi->s_log_groups_per_flex) + 1;
	if (size <= sbi->s_flex_groups_allocated)
		return 0;
	size_t bytes = __roundup_pow_of_two((unsigned long)size * sizeof(struct flex_groups *));
	auto **new_groups = (struct flex_groups **)kvzalloc(bytes, GFP_KERNEL);
	if (!new_groups) {
		zid4_msg(sb, KERN_ERR, "not enough memory for %d flex group pointers", (int)size);
		return -ENOMEM;
	}
	// Only the slots past the old size get new records; the lower ones are filled from the old
	// array below. On failure just the new records are freed, and the live array stays as it was.
	for (zid4_group_t i = sbi->s_flex_groups_allocated; i < size; i++) {
		new_groups[i] = (struct flex_groups *)kvzalloc(sizeof(struct flex_groups), GFP_KERNEL);
		if (!new_groups[i]) {
			for (zid4_group_t j = sbi->s_flex_groups_allocated; j < i; j++)
				kvfree(new_groups[j]);
			kvfree(new_groups);
			zid4_msg(sb, KERN_ERR, "not enough memory for %d flex groups", (int)size);
			return -ENOMEM;
		}
	}
	struct flex_groups **old_groups;
	rcu_read_lock();
	old_groups = rcu_dereference(sbi->s_flex_groups);
	if (old_groups)
		memcpy(new_groups, old_groups, sbi->s_flex_groups_allocated * sizeof(struct flex_groups *));
	rcu_read_unlock();
	// The array is published only once each slot is filled, so a reader sees either the old array
	// or a complete new one.
	rcu_assign_pointer(sbi->s_flex_groups, new_groups);
	sbi->s_flex_groups_allocated = size;
	// Just the old pointer array goes; the records it pointed to now belong to the new one.
	if (old_groups)
		kvfree_rcu_mightsleep(old_groups);
	return 0;
}

static void free_blocks_count_set(struct zid4_super_block *es, zid4_fsblk_t blk)
{
	// The count is split into two 32-bit halves: 0x100000005 is stored as low 5 and high 1. The
	// high half is written only when the 64-bit feature says that the field is in use.
	es->s_free_blocks_count_lo = cpu_to_le32((u32)blk);
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT))
		es->s_free_blocks_count_hi = cpu_to_le32((u32)(blk >> 32));
}

int zid4_percpu_param_init(struct zid4_sb_info *sbi)
{
	struct super_block *sb = sbi->s_sb;
	// The count is in clusters. The per-CPU counter keeps that unit, while the superblock field
	// takes blocks, hence the shift.
	u64 block = zid4_count_free_clusters(sb);
	free_blocks_count_set(sbi->s_es, block << sbi->s_cluster_bits);
	int err = percpu_counter_init(&sbi->s_freeclusters_counter, (s64)block, GFP_KERNEL);
	if (!err) {
		unsigned long freei = zid4_count_free_inodes(sb);
		sbi->s_es->s_free_inodes_count = cpu_to_le32((u32)freei);
		err = percpu_counter_init(&sbi->s_freeinodes_counter, (s64)freei, GFP_KERNEL);
	}
	if (!err)
		err = percpu_counter_init(&sbi->s_dirs_counter, (s64)zid4_count_dirs(sb), GFP_KERNEL);
	if (!err)
		err = percpu_counter_init(&sbi->s_dirtyclusters_counter, 0, GFP_KERNEL);
	if (!err)
		err = percpu_counter_init(&sbi->s_sra_exceeded_retry_limit, 0, GFP_KERNEL);
	if (!err)
		err = percpu_init_rwsem(&sbi->s_writepages_rwsem);
	if (err)
		zid4_msg(sb, KERN_ERR, "insufficient memory");
	return err;
}

void zid4_percpu_param_destroy(struct zid4_sb_info *sbi)
{
	percpu_counter_destroy(&sbi->s_freeclusters_counter);
	percpu_counter_destroy(&sbi->s_freeinodes_counter);
	percpu_counter_destroy(&sbi->s_dirs_counter);
	percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
	percpu_counter_destroy(&sbi->s_sra_exceeded_retry_limit);
	percpu_free_rwsem(&sbi->s_writepages_rwsem);
}
