/* Until zid4's allocator: each group gets a record with its free count
 * from the descriptor, its corrupt-bitmap flags and room for its buddy
 * counters, and the buddy tables and cache inode are made; no tunable,
 * index or preallocation list is set up and nothing allocates yet.
 */
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>

#include "zid4.h"

int zid4_mb_alloc_groupinfo(struct super_block *sb, zid4_group_t ngroups)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned int size = (unsigned int)((ngroups + sbi->s_desc_per_block - 1) >> sbi->s_desc_per_block_bits);
	if (size <= sbi->s_group_info_size)
		return 0;
	struct zid4_group_info ***arr =
		(struct zid4_group_info ***)kcalloc(size, sizeof(struct zid4_group_info **), GFP_KERNEL);
	if (!arr)
		return -ENOMEM;
	struct zid4_group_info ***old = sbi->s_group_info;
	if (old)
		memcpy(arr, old, sbi->s_group_info_size * sizeof(*arr));
	rcu_assign_pointer(sbi->s_group_info, arr);
	sbi->s_group_info_size = size;
	if (old) {
		synchronize_rcu();
		kfree(old);
	}
	return 0;
}

int zid4_mb_add_groupinfo(struct super_block *sb, zid4_group_t group, struct zid4_group_desc *desc)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned int idx = group >> sbi->s_desc_per_block_bits;
	struct zid4_group_info **slot = sbi->s_group_info[idx];
	if (!slot) {
		slot = (struct zid4_group_info **)kcalloc(sbi->s_desc_per_block, sizeof(*slot), GFP_KERNEL);
		if (!slot)
			return -ENOMEM;
		sbi->s_group_info[idx] = slot;
	}
	size_t size = sizeof(struct zid4_group_info) + sizeof(zid4_grpblk_t) * (size_t)MB_NUM_ORDERS(sb);
	struct zid4_group_info *grp = (struct zid4_group_info *)kzalloc(size, GFP_KERNEL);
	if (!grp)
		return -ENOMEM;
	set_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
	grp->bb_free = (zid4_grpblk_t)zid4_free_group_clusters(sb, desc);
	grp->bb_group = group;
	grp->bb_free_root = RB_ROOT;
	grp->bb_largest_free_order = -1;
	grp->bb_avg_fragment_size_order = -1;
	INIT_LIST_HEAD(&grp->bb_prealloc_list);
	init_rwsem(&grp->alloc_sem);
	slot[group & (sbi->s_desc_per_block - 1)] = grp;
	return 0;
}

void zid4_mb_release(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!sbi->s_group_info)
		return;
	for (unsigned int i = 0; i < sbi->s_group_info_size; i++) {
		struct zid4_group_info **slot = sbi->s_group_info[i];
		if (!slot)
			continue;
		for (unsigned long k = 0; k < sbi->s_desc_per_block; k++)
			kfree(slot[k]);
		kfree(slot);
	}
	kfree(sbi->s_group_info);
	sbi->s_group_info = nullptr;
	sbi->s_group_info_size = 0;
	if (sbi->s_buddy_cache) {
		iput(sbi->s_buddy_cache);
		sbi->s_buddy_cache = nullptr;
	}
	kfree(sbi->s_mb_offsets);
	kfree(sbi->s_mb_maxs);
	sbi->s_mb_offsets = nullptr;
	sbi->s_mb_maxs = nullptr;
}

/* Where each order's bits lie in a buddy block: order k has B * 8 >> k
 * bits starting at byte B - (B >> (k - 1)). */
static int mb_init_tables(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int orders = MB_NUM_ORDERS(sb);
	sbi->s_mb_offsets = (unsigned short *)kcalloc((size_t)orders, sizeof(*sbi->s_mb_offsets), GFP_KERNEL);
	sbi->s_mb_maxs = (unsigned int *)kcalloc((size_t)orders, sizeof(*sbi->s_mb_maxs), GFP_KERNEL);
	if (!sbi->s_mb_offsets || !sbi->s_mb_maxs)
		return -ENOMEM;
	unsigned int bits = sb->s_blocksize_bits;
	sbi->s_mb_maxs[0] = (unsigned int)sb->s_blocksize << 3;
	sbi->s_mb_offsets[0] = 0;
	unsigned int offset = 0, max = (unsigned int)sb->s_blocksize << 2;
	for (int i = 1; i < orders; i++) {
		sbi->s_mb_offsets[i] = (unsigned short)offset;
		sbi->s_mb_maxs[i] = max;
		if (i < orders - 1)
			offset += 1u << (bits - (unsigned int)i);
		max >>= 1;
	}
	return 0;
}

void zid4_discard_preallocations(struct inode *inode)
{
	(void)inode;
}

int zid4_mb_init(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int err = mb_init_tables(sb);
	if (!err) {
		/* The buddy cache's private inode, never on disk. */
		sbi->s_buddy_cache = new_inode(sb);
		if (!sbi->s_buddy_cache) {
			zid4_msg(sb, KERN_ERR, "can't get new inode");
			err = -ENOMEM;
		} else {
			sbi->s_buddy_cache->i_ino = ZID4_BAD_INO;
			ZID4_I(sbi->s_buddy_cache)->i_disksize = 0;
		}
	}
	if (!err)
		err = zid4_mb_alloc_groupinfo(sb, sbi->s_groups_count);
	for (zid4_group_t g = 0; !err && g < sbi->s_groups_count; g++)
		err = zid4_mb_add_groupinfo(sb, g, zid4_get_group_desc(sb, g, nullptr));
	if (err)
		zid4_mb_release(sb);
	return err;
}
