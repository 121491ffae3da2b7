/*
 * The allocator's module caches and its per-mount set-up: group records
 * from per-block-size caches, the buddy tables and cache inode, the
 * per-order group indexes, the per-CPU locality groups and the tunables;
 * and their tear-down at unmount.
 */
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>

#include <korvu/guard.h>

#include "mballoc.h"

// Builds and frees what the block allocator keeps in memory, at two levels. zid4_init_mballoc and
// zid4_exit_mballoc handle the caches shared by all mounts, while zid4_mb_init and zid4_mb_release
// handle one mount's tables, indexes, per-CPU groups and group records. The records hang off
// s_group_info, a two-level array indexed by the high and then the low bits of the group number;
// zid4_mb_alloc_groupinfo sizes its outer level before zid4_mb_add_groupinfo fills it. Set-up
// failures undo their own steps in reverse order and null the pointers.
struct kmem_cache *zid4_pspace_cachep;
struct kmem_cache *zid4_ac_cachep;
struct kmem_cache *zid4_free_data_cachep;

namespace {

/* One record cache per block size, 1 KiB to 128 KiB, made by the first
 * mount that needs it and kept until module exit. */
constexpr int NR_GRPINFO_CACHES = 8;
struct kmem_cache *groupinfo_caches[NR_GRPINFO_CACHES];
const char *const groupinfo_slab_names[NR_GRPINFO_CACHES] = {
	"zid4_groupinfo_1k",  "zid4_groupinfo_2k",  "zid4_groupinfo_4k",  "zid4_groupinfo_8k",
	"zid4_groupinfo_16k", "zid4_groupinfo_32k", "zid4_groupinfo_64k", "zid4_groupinfo_128k",
};
DEFINE_MUTEX(groupinfo_slab_lock);

// Index 0 is 1 KiB, so 4 KiB blocks (12 bits) give index 2. The result is null until
// zid4_groupinfo_create_slab has run for that size.
struct kmem_cache *get_groupinfo_cache(int blocksize_bits)
{
	int idx = blocksize_bits - 10;
	BUG_ON(idx < 0 || idx >= NR_GRPINFO_CACHES);
	return groupinfo_caches[idx];
}

int zid4_groupinfo_create_slab(size_t size)
{
	// The size must be a power of two, whose count of trailing zero bits is its logarithm: 4096
	// gives 12.
	int bits = __builtin_ctzl(size);
	int idx = bits - 10;
	if (idx < 0 || idx >= NR_GRPINFO_CACHES)
		return -EINVAL;
	// The record ends in an array of counters whose length depends on the block size: bits + 2
	// entries, or 14 for 4 KiB blocks. That is why each size needs its own cache.
	unsigned int slab_size =
		(unsigned int)(offsetof(struct zid4_group_info, bb_counters) + sizeof(zid4_grpblk_t) * (bits + 2));
	// Held over both the check and the creation, so two mounts of the same block size cannot each
	// make a cache.
	Guard<struct mutex> guard(&groupinfo_slab_lock);
	if (groupinfo_caches[idx])
		return 0;
	struct kmem_cache *cachep =
		kmem_cache_create(groupinfo_slab_names[idx], slab_size, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	// A failed creation stores null, so a later mount tries again.
	groupinfo_caches[idx] = cachep;
	if (!cachep) {
		printk(KERN_EMERG "ZID4-fs: no memory for groupinfo slab cache\n");
		return -ENOMEM;
	}
	return 0;
}

/* Where each order's bits lie in a buddy block: order k has B * 8 >> k
 * bits starting at byte B - (B >> (k - 1)). */
void mb_fill_tables(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int orders = MB_NUM_ORDERS(sb);
	unsigned int bits = sb->s_blocksize_bits;
	sbi->s_mb_maxs[0] = (unsigned int)sb->s_blocksize << 3;
	// Orders 0 and 1 both start at byte 0: order 0 has B * 8 bits and fills a whole block by
	// itself, so it cannot share the buddy block.
	sbi->s_mb_offsets[0] = 0;
	unsigned int offset = 0, max = (unsigned int)sb->s_blocksize << 2;
	for (int i = 1; i < orders; i++) {
		// With 4 KiB blocks, order 1 gets offset 0 and 16384 bits, order 2 offset 2048 and 8192
		// bits, order 3 offset 3072 and 4096 bits.
		sbi->s_mb_offsets[i] = (unsigned short)offset;
		sbi->s_mb_maxs[i] = max;
		// Nothing follows the last order, and with bits + 2 orders its shift count would fall
		// below zero.
		if (i < orders - 1)
			offset += 1u << (bits - (unsigned int)i);
		max >>= 1;
	}
}

// Also copes with a half-built array, as the failure path of zid4_mb_init_backend needs: missing
// blocks and records are skipped. The outer array may have more slots than the groups use, and
// those are null as well.
void free_group_records(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_info ***outer = sbi->s_group_info;
	if (!outer)
		return;
	struct kmem_cache *cachep = get_groupinfo_cache(sb->s_blocksize_bits);
	for (unsigned int i = 0; i < sbi->s_group_info_size; i++) {
		struct zid4_group_info **slot = outer[i];
		if (!slot)
			continue;
		for (unsigned long k = 0; k < sbi->s_desc_per_block; k++) {
			struct zid4_group_info *grp = slot[k];
			if (!grp)
				continue;
			// Rebuilds the group number from both indexes, the reverse of the split in
			// zid4_mb_add_groupinfo; it is needed to pick the group's lock.
			zid4_group_t group = (zid4_group_t)(i * sbi->s_desc_per_block + k);
			zid4_lock_group(sb, group);
			zid4_mb_cleanup_pa(grp);
			zid4_unlock_group(sb, group);
			kmem_cache_free(cachep, grp);
		}
		kfree(slot);
	}
	kfree(outer);
	sbi->s_group_info = nullptr;
	sbi->s_group_info_size = 0;
}

// The orders argument must be the count the arrays were allocated with. Either array may be
// missing after a failed set-up.
void free_indexes(struct zid4_sb_info *sbi, int orders)
{
	if (sbi->s_mb_avg_fragment_size) {
		for (int i = 0; i < orders; i++)
			xa_destroy(&sbi->s_mb_avg_fragment_size[i]);
		kfree(sbi->s_mb_avg_fragment_size);
		sbi->s_mb_avg_fragment_size = nullptr;
	}
	if (sbi->s_mb_largest_free_orders) {
		for (int i = 0; i < orders; i++)
			xa_destroy(&sbi->s_mb_largest_free_orders[i]);
		kfree(sbi->s_mb_largest_free_orders);
		sbi->s_mb_largest_free_orders = nullptr;
	}
}

// Nulling s_mb_offsets matters beyond the free: zid4_mb_release takes a non-null value as the sign
// that zid4_mb_init completed.
void free_tables(struct zid4_sb_info *sbi)
{
	kfree(sbi->s_mb_offsets);
	kfree(sbi->s_mb_maxs);
	sbi->s_mb_offsets = nullptr;
	sbi->s_mb_maxs = nullptr;
}

void drop_buddy_cache(struct zid4_sb_info *sbi)
{
	if (sbi->s_buddy_cache) {
		iput(sbi->s_buddy_cache);
		sbi->s_buddy_cache = nullptr;
	}
}

// Makes the record of each group, then derives the prefetch sizes. On failure it frees its own
// work, so the caller undoes only the earlier stages.
int zid4_mb_init_backend(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int err = zid4_mb_alloc_groupinfo(sb, sbi->s_groups_count);
	if (err)
		return err;
	/* The buddy cache's private inode, never on disk. */
	sbi->s_buddy_cache = new_inode(sb);
	if (!sbi->s_buddy_cache) {
		zid4_msg(sb, KERN_ERR, "can't get new inode");
		err = -ENOMEM;
		goto fail;
	}
	sbi->s_buddy_cache->i_ino = ZID4_BAD_INO;
	ZID4_I(sbi->s_buddy_cache)->i_disksize = 0;
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		struct zid4_group_desc *desc = zid4_get_group_desc(sb, g, nullptr);
		if (!desc) {
			zid4_msg(sb, KERN_ERR, "can't read descriptor %u", g);
			err = -ENOMEM;
			goto fail;
		}
		err = zid4_mb_add_groupinfo(sb, g, desc);
		if (err)
			goto fail;
	}
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_FLEX_BG)) {
		// Shifting a 32-bit 1 by 32 or more is undefined, so such a value is refused before the
		// shift below.
		if (sbi->s_log_groups_per_flex >= 32) {
			zid4_msg(sb, KERN_ERR, "too many log groups per flexible block group");
			err = -ENOMEM;
			goto fail;
		}
		unsigned int flex = 1u << sbi->s_log_groups_per_flex;
		unsigned int cap = 65536u >> (sb->s_blocksize_bits - 9);
		// With 16 groups per flexible group and 4 KiB blocks the cap is 65536 >> 3 = 8192, so the
		// smaller value 16 is used and the result is 128 groups.
		sbi->s_mb_prefetch = (flex < cap ? flex : cap) * 8;
	} else {
		sbi->s_mb_prefetch = 32;
	}
	// Neither value may exceed the number of groups: on a file system of 100 groups, 128 is cut to
	// 100, and the limit of 400 to 100 too.
	if (sbi->s_mb_prefetch > sbi->s_groups_count)
		sbi->s_mb_prefetch = sbi->s_groups_count;
	sbi->s_mb_prefetch_limit = sbi->s_mb_prefetch * 4;
	if (sbi->s_mb_prefetch_limit > sbi->s_groups_count)
		sbi->s_mb_prefetch_limit = sbi->s_groups_count;
	return 0;
fail:
	free_group_records(sb);
	drop_buddy_cache(sbi);
	return err;
}

} // namespace

// Runs before the first mount. The labels fall through, so a failure destroys the caches made
// before it, last one first.
int zid4_init_mballoc(void)
{
	zid4_pspace_cachep = KMEM_CACHE(zid4_prealloc_space, SLAB_RECLAIM_ACCOUNT);
	if (!zid4_pspace_cachep)
		goto out;
	zid4_ac_cachep = KMEM_CACHE(zid4_allocation_context, SLAB_RECLAIM_ACCOUNT);
	if (!zid4_ac_cachep)
		goto out_pa;
	zid4_free_data_cachep = KMEM_CACHE(zid4_free_data, SLAB_RECLAIM_ACCOUNT);
	if (!zid4_free_data_cachep)
		goto out_ac;
	return 0;
out_ac:
	kmem_cache_destroy(zid4_ac_cachep);
	zid4_ac_cachep = nullptr;
out_pa:
	kmem_cache_destroy(zid4_pspace_cachep);
	zid4_pspace_cachep = nullptr;
out:
	return -ENOMEM;
}

void zid4_exit_mballoc(void)
{
	/* Group preallocations are freed after a grace period. */
	rcu_barrier();
	kmem_cache_destroy(zid4_ac_cachep);
	kmem_cache_destroy(zid4_pspace_cachep);
	kmem_cache_destroy(zid4_free_data_cachep);
	zid4_ac_cachep = zid4_pspace_cachep = zid4_free_data_cachep = nullptr;
	// Slots of block sizes that no mount used are still null here. All mounts must be gone by now,
	// as their records come from these caches.
	for (int i = 0; i < NR_GRPINFO_CACHES; i++) {
		kmem_cache_destroy(groupinfo_caches[i]);
		groupinfo_caches[i] = nullptr;
	}
}

// Makes room for ngroups and may be called again to grow. It allocates only the outer array; the
// inner blocks come from zid4_mb_add_groupinfo.
int zid4_mb_alloc_groupinfo(struct super_block *sb, zid4_group_t ngroups)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// One slot covers s_desc_per_block groups, rounded up. With 64 per block, 1100 groups need 18
	// slots or 144 bytes; that is raised to 256 bytes, so 32 slots, and growth up to 2048 groups
	// then returns early.
	unsigned int size = (unsigned int)((ngroups + sbi->s_desc_per_block - 1) >> sbi->s_desc_per_block_bits);
	if (size <= sbi->s_group_info_size)
		return 0;
	/* The next power of two bytes at or above what the slots need. */
	size_t bytes = (size_t)1 << (64 - __builtin_clzl(size * sizeof(void *) - 1));
	struct zid4_group_info ***arr = (struct zid4_group_info ***)kzalloc(bytes, GFP_KERNEL);
	if (!arr) {
		zid4_msg(sb, KERN_ERR, "can't allocate buddy meta group");
		return -ENOMEM;
	}
	struct zid4_group_info ***old = sbi->s_group_info;
	// The old slots are copied before the new array is published, so a reader finds the existing
	// records through either array.
	if (old)
		memcpy(arr, old, sbi->s_group_info_size * sizeof(*arr));
	rcu_assign_pointer(sbi->s_group_info, arr);
	// Records the real capacity and not the slots asked for, since the early return above compares
	// against it.
	sbi->s_group_info_size = (unsigned int)(bytes / sizeof(*arr));
	if (old) {
		// Readers that fetched the old array under RCU may still be using it, so it is freed only
		// after a grace period.
		synchronize_rcu();
		kfree(old);
	}
	return 0;
}

// Expects zid4_mb_alloc_groupinfo to have covered this group, and one call per group, since the
// slot is overwritten. With 64 descriptors per block, group 130 goes to outer slot 2, inner slot
// 2.
int zid4_mb_add_groupinfo(struct super_block *sb, zid4_group_t group, struct zid4_group_desc *desc)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned int idx = group >> sbi->s_desc_per_block_bits;
	// Remembers whether this call made the inner block. On failure only a new block may be freed,
	// because an older one holds the records of other groups.
	bool made_slot = false;
	if (!sbi->s_group_info[idx]) {
		auto **slot = (struct zid4_group_info **)kcalloc(sbi->s_desc_per_block, sizeof(void *), GFP_NOFS);
		if (!slot) {
			zid4_msg(sb, KERN_ERR, "can't allocate mem for a buddy group");
			return -ENOMEM;
		}
		sbi->s_group_info[idx] = slot;
		made_slot = true;
	}
	struct zid4_group_info **slot = sbi->s_group_info[idx];
	/* Tests and mounts may set up records without the caches of a mount. */
	if (zid4_groupinfo_create_slab(sb->s_blocksize)) {
		if (made_slot) {
			kfree(slot);
			sbi->s_group_info[idx] = nullptr;
		}
		return -ENOMEM;
	}
	auto *grp = (struct zid4_group_info *)kmem_cache_zalloc(get_groupinfo_cache(sb->s_blocksize_bits), GFP_NOFS);
	if (!grp) {
		zid4_msg(sb, KERN_ERR, "can't allocate buddy mem");
		if (made_slot) {
			kfree(slot);
			sbi->s_group_info[idx] = nullptr;
		}
		return -ENOMEM;
	}
	// Only the free count is filled in here, from the descriptor; this bit marks the rest as still
	// to be built.
	set_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
	// A group flagged BLOCK_UNINIT has its free count computed and not read from the descriptor;
	// the flag counts only where descriptors carry checksums.
	if (zid4_has_group_desc_csum(sb) && (desc->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT)))
		grp->bb_free = (zid4_grpblk_t)zid4_free_clusters_after_init(sb, group, desc);
	else
		grp->bb_free = (zid4_grpblk_t)zid4_free_group_clusters(sb, desc);
	INIT_LIST_HEAD(&grp->bb_prealloc_list);
	init_rwsem(&grp->alloc_sem);
	grp->bb_free_root = RB_ROOT;
	// Orders start at 0, so -1 says the group is in none of the per-order indexes yet.
	grp->bb_largest_free_order = -1;
	grp->bb_avg_fragment_size_order = -1;
	grp->bb_group = group;
	slot[group & (sbi->s_desc_per_block - 1)] = grp;
	return 0;
}

/* Gives back, at unmount, the preallocations still listed in a group
 * (group lock held). */
void zid4_mb_cleanup_pa(struct zid4_group_info *grp)
{
	struct list_head *cur, *tmp;
	// The safe form of the walk keeps the next entry in tmp, because each pass frees the current
	// one.
	list_for_each_safe(cur, tmp, &grp->bb_prealloc_list) {
		struct zid4_prealloc_space *pa = list_entry(cur, struct zid4_prealloc_space, pa_group_list);
		list_del(&pa->pa_group_list);
		kmem_cache_free(zid4_pspace_cachep, pa);
	}
}

// Sets up in stages, with the group records last because they can fail after everything else is
// ready. Each error label undoes its stage and falls through to the earlier ones.
int zid4_mb_init(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int orders = MB_NUM_ORDERS(sb);
	int err;
	sbi->s_mb_offsets = (unsigned short *)kcalloc((size_t)orders, sizeof(*sbi->s_mb_offsets), GFP_KERNEL);
	sbi->s_mb_maxs = (unsigned int *)kcalloc((size_t)orders, sizeof(*sbi->s_mb_maxs), GFP_KERNEL);
	if (!sbi->s_mb_offsets || !sbi->s_mb_maxs) {
		err = -ENOMEM;
		goto out_tables;
	}
	err = zid4_groupinfo_create_slab(sb->s_blocksize);
	// Any failure is reported as -ENOMEM, including the -EINVAL for a block size outside the range
	// of the caches.
	if (err) {
		err = -ENOMEM;
		goto out_tables;
	}
	mb_fill_tables(sb);

	sbi->s_mb_avg_fragment_size = (struct xarray *)kcalloc((size_t)orders, sizeof(struct xarray), GFP_KERNEL);
	sbi->s_mb_largest_free_orders = (struct xarray *)kcalloc((size_t)orders, sizeof(struct xarray), GFP_KERNEL);
	if (!sbi->s_mb_avg_fragment_size || !sbi->s_mb_largest_free_orders) {
		err = -ENOMEM;
		goto out_indexes;
	}
	for (int i = 0; i < orders; i++) {
		xa_init(&sbi->s_mb_avg_fragment_size[i]);
		xa_init(&sbi->s_mb_largest_free_orders[i]);
	}

	spin_lock_init(&sbi->s_md_lock);
	sbi->s_mb_free_pending = 0;
	INIT_LIST_HEAD(&sbi->s_freed_data_list[0]);
	INIT_LIST_HEAD(&sbi->s_freed_data_list[1]);
	INIT_LIST_HEAD(&sbi->s_discard_list);
	INIT_WORK(&sbi->s_discard_work, zid4_discard_work);
	atomic_set(&sbi->s_retry_alloc_pending, 0);
	sbi->s_mb_max_to_scan = MB_DEFAULT_MAX_TO_SCAN;
	sbi->s_mb_min_to_scan = MB_DEFAULT_MIN_TO_SCAN;
	sbi->s_mb_stats = MB_DEFAULT_STATS;
	sbi->s_mb_stream_request = MB_DEFAULT_STREAM_THRESHOLD;
	sbi->s_mb_order2_reqs = MB_DEFAULT_ORDER2_REQS;
	sbi->s_mb_best_avail_max_trim_order = MB_DEFAULT_BEST_AVAIL_TRIM_ORDER;
	// The shift turns a number of blocks into clusters; large clusters could bring it near zero,
	// hence the minimum of 32.
	sbi->s_mb_group_prealloc = MB_DEFAULT_GROUP_PREALLOC >> sbi->s_cluster_bits;
	if (sbi->s_mb_group_prealloc < 32)
		sbi->s_mb_group_prealloc = 32;
	/* A stripe-wide file system preallocates whole stripes per CPU. */
	if (sbi->s_stripe > 1) {
		// The stripe is converted to clusters, rounded up, and the preallocation is then raised to
		// a multiple of it. With a stripe of 48 and single-block clusters, 512 becomes 11 * 48 =
		// 528.
		unsigned int stripe = (unsigned int)((sbi->s_stripe + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
		sbi->s_mb_group_prealloc = (sbi->s_mb_group_prealloc + stripe - 1) / stripe * stripe;
	}
	sbi->s_mb_last_group = 0;
	sbi->s_mb_last_start = 0;

	sbi->s_locality_groups = alloc_percpu(struct zid4_locality_group);
	if (!sbi->s_locality_groups) {
		err = -ENOMEM;
		goto out_indexes;
	}
	{
		unsigned int cpu;
		// Covers possible CPUs and not just those online, so a CPU brought up later finds its lock
		// and lists ready.
		for_each_possible_cpu(cpu) {
			struct zid4_locality_group *lg = per_cpu_ptr(sbi->s_locality_groups, cpu);
			mutex_init(&lg->lg_mutex);
			for (auto &list : lg->lg_prealloc_list)
				INIT_LIST_HEAD(&list);
			spin_lock_init(&lg->lg_prealloc_lock);
		}
	}
	{
		// Without a block device the queue is null and the mount is treated as non-rotational,
		// which sets the linear limit to 0.
		struct request_queue *q = sb->s_bdev ? bdev_get_queue(sb->s_bdev) : nullptr;
		bool rotational = q && (q->limits.features & QUEUE_FEAT_ROTATIONAL);
		sbi->s_mb_max_linear_groups = rotational ? MB_DEFAULT_LINEAR_LIMIT : 0;
	}
	err = zid4_mb_init_backend(sb);
	if (err)
		goto out_lg;
	return 0;
out_lg:
	free_percpu(sbi->s_locality_groups);
	sbi->s_locality_groups = nullptr;
out_indexes:
	free_indexes(sbi, orders);
out_tables:
	free_tables(sbi);
	return err;
}

void zid4_mb_release(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// The discard work is initialised only by zid4_mb_init, so it may be flushed only then. The
	// flush comes first so that no queued work runs while the structures below are being freed.
	if (sbi->s_mb_offsets) {
		/* Set up by zid4_mb_init (tests may make bare records only). */
		flush_work(&sbi->s_discard_work);
		WARN_ON_ONCE(!list_empty(&sbi->s_discard_list));
	}
	free_group_records(sb);
	free_indexes(sbi, MB_NUM_ORDERS(sb));
	free_tables(sbi);
	drop_buddy_cache(sbi);
	// The counters live in sbi itself, so they can still be read after the records and indexes are
	// gone.
	if (sbi->s_mb_stats) {
		zid4_msg(sb, KERN_INFO, "mballoc: %u blocks %u reqs (%u success)", atomic_read(&sbi->s_bal_allocated),
			 atomic_read(&sbi->s_bal_reqs), atomic_read(&sbi->s_bal_success));
		zid4_msg(sb, KERN_INFO,
			 "mballoc: %u extents scanned, %u groups scanned, %u goal hits, %u 2^N hits, %u breaks, %u lost",
			 atomic_read(&sbi->s_bal_ex_scanned), atomic_read(&sbi->s_bal_groups_scanned),
			 atomic_read(&sbi->s_bal_goals), atomic_read(&sbi->s_bal_2orders),
			 atomic_read(&sbi->s_bal_breaks), atomic_read(&sbi->s_mb_lost_chunks));
		zid4_msg(sb, KERN_INFO, "mballoc: %u generated and it took %llu",
			 atomic_read(&sbi->s_mb_buddies_generated),
			 (unsigned long long)atomic64_read(&sbi->s_mb_generation_time));
		zid4_msg(sb, KERN_INFO, "mballoc: %u preallocated, %u discarded", atomic_read(&sbi->s_mb_preallocated),
			 atomic_read(&sbi->s_mb_discarded));
	}
	free_percpu(sbi->s_locality_groups);
	sbi->s_locality_groups = nullptr;
}
