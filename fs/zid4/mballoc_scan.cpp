/*
 * The search for free space when no preallocation serves a request: the
 * goal extent first, then the groups under criteria from cheap and
 * demanding to thorough and lenient, with block bitmaps of unbuilt
 * groups prefetched on the way.
 */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/guard.h>
#include <korvu/sched.h>

#include "mballoc.h"

namespace {

// Callers use the result as the wrap point and upper end of their group ranges, so a goal group at
// or beyond it has to be reset before scanning. zid4_mb_scan_groups falls back to group 0 in that
// case.
zid4_group_t allocation_groups_count(struct zid4_allocation_context *ac)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	/* Block-mapped files reach only the groups of 32-bit blocks. */
	if (!zid4_test_inode_flag(ac->ac_inode, ZID4_INODE_EXTENTS))
		return sbi->s_blockfile_groups;
	return sbi->s_groups_count;
}

unsigned int stripe_clusters(struct zid4_sb_info *sbi)
{
	return (unsigned int)ZID4_NUM_B2C(sbi, sbi->s_stripe);
}

void stat_inc(struct zid4_sb_info *sbi, atomic_t *counter)
{
	if (sbi->s_mb_stats)
		atomic_inc(counter);
}

void stat_inc64(struct zid4_sb_info *sbi, atomic64_t *counter)
{
	if (sbi->s_mb_stats)
		atomic64_inc(counter);
}

// True when descriptor checksums are on and the descriptor marks the block bitmap as
// uninitialised. Such a bitmap need not be read from disk, so even a cheap criterion may build the
// group at once. Without checksums the flag is not relied on.
bool group_needs_no_read(struct super_block *sb, zid4_group_t group)
{
	struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, nullptr);
	return gdp && zid4_has_group_desc_csum(sb) && (gdp->bg_flags & cpu_to_le16(ZID4_BG_BLOCK_UNINIT));
}

/* Takes now, without further search, when the goal is covered or enough
 * extents were judged; stops the search past the scan limit. */
void zid4_mb_check_limits(struct zid4_allocation_context *ac, struct zid4_buddy *e4b, bool finish_group)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	if (ac->ac_status == AC_STATUS_FOUND)
		return;
	// A break leaves the best so far in ac_b_ex, and zid4_mb_regular_allocator retakes it
	// afterwards. First-fit requests are exempt, because that retake is skipped for them and a
	// break would end their search empty-handed.
	if (ac->ac_found > sbi->s_mb_max_to_scan && !(ac->ac_flags & ZID4_MB_HINT_FIRST)) {
		ac->ac_status = AC_STATUS_BREAK;
		return;
	}
	// A best shorter than the goal keeps the search going, even when the group is finished.
	if (ac->ac_b_ex.fe_len < ac->ac_g_ex.fe_len)
		return;
	/* A best of another group cannot be loaded under this group's lock:
	 * the end of the search retakes it. Here it is checked again, since
	 * it may have been found before the lock was last taken. */
	if ((finish_group || ac->ac_found > sbi->s_mb_min_to_scan) && ac->ac_b_ex.fe_group == e4b->bd_group) {
		struct zid4_free_extent ex;
		if (mb_find_extent(e4b, ac->ac_b_ex.fe_start, ac->ac_g_ex.fe_len, &ex) >= ac->ac_b_ex.fe_len)
			zid4_mb_use_best_found(ac, e4b);
	}
}

// Weighs one free extent against the best so far, with the group lock held. A first-fit request or
// an exact fit ends the search at once. Below the goal the longer extent wins, above it the
// shorter: with a goal of 32, candidates of 10, 20, 50 and 40 make the best 10, 20, 50 and then
// 40, unless the limits end the search earlier.
void zid4_mb_measure_extent(struct zid4_allocation_context *ac, struct zid4_free_extent *ex, struct zid4_buddy *e4b)
{
	struct zid4_free_extent *bex = &ac->ac_b_ex, *gex = &ac->ac_g_ex;
	ac->ac_found++;
	ac->ac_cX_found[ac->ac_criteria]++;
	if (unlikely(ac->ac_flags & ZID4_MB_HINT_FIRST)) {
		*bex = *ex;
		zid4_mb_use_best_found(ac, e4b);
		return;
	}
	if (ex->fe_len == gex->fe_len) {
		*bex = *ex;
		zid4_mb_use_best_found(ac, e4b);
		return;
	}
	// A length of 0 means that no best exists yet, so the first candidate is kept whatever its
	// size.
	if (bex->fe_len == 0) {
		*bex = *ex;
		return;
	}
	if (bex->fe_len < gex->fe_len) {
		if (ex->fe_len > bex->fe_len)
			*bex = *ex;
	} else if (ex->fe_len > gex->fe_len) {
		/* The tightest fit above the goal. */
		if (ex->fe_len < bex->fe_len)
			*bex = *ex;
	}
	zid4_mb_check_limits(ac, e4b, false);
}

// Serves power-of-two goals straight from the buddy bitmaps, without measuring extents. It starts
// at the goal's order and takes the first free chunk of the lowest order that has one. A goal of
// 16 clusters starts at order 4; if the first hit is bit 3 of order 6, the chunk begins at cluster
// 3 << 6 = 192, is 64 long and is cut to 16 by zid4_mb_use_best_found.
void zid4_mb_simple_scan_group(struct zid4_allocation_context *ac, struct zid4_buddy *e4b)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_group_info *grp = e4b->bd_info;
	BUG_ON(ac->ac_2order <= 0);
	for (int i = ac->ac_2order; i < MB_NUM_ORDERS(sb); i++) {
		if (grp->bb_counters[i] == 0)
			continue;
		int max;
		void *buddy = mb_find_buddy(e4b, i, &max);
		if (!buddy) {
			pr_warn_ratelimited("zid4: mb_simple_scan_group: mb_find_buddy failed, (%d)\n", i);
			continue;
		}
		int k = zid4_mb_find_next(buddy, max, 0, false);
		// The counter promised a chunk that the buddy bitmap does not hold. Marking the group
		// corrupt makes zid4_mb_good_group refuse it from then on.
		if (k >= max) {
			zid4_mark_group_bitmap_corrupted(sb, e4b->bd_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
			__zid4_grp_locked_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0,
						"%d free clusters of order %d. But found 0", grp->bb_counters[i], i);
			break;
		}
		ac->ac_found++;
		ac->ac_cX_found[ac->ac_criteria]++;
		ac->ac_b_ex.fe_len = 1 << i;
		ac->ac_b_ex.fe_start = k << i;
		ac->ac_b_ex.fe_group = e4b->bd_group;
		zid4_mb_use_best_found(ac, e4b);
		// Holds because an order of at least ac_2order gives a chunk no shorter than the goal, and
		// the call above trimmed it to the goal.
		BUG_ON(ac->ac_f_ex.fe_len != ac->ac_g_ex.fe_len);
		stat_inc(ZID4_SB(sb), &ZID4_SB(sb)->s_bal_2orders);
		break;
	}
}

// Walks the free runs of a group in bitmap order and has them weighed until the status changes or
// the free count is used up. The count starts at bb_free and shrinks by the clusters passed, so
// bitmap and group info check each other: running out of free bits early, or meeting a run longer
// than the remainder, marks the group corrupt. The caller holds the group lock.
void zid4_mb_complex_scan_group(struct zid4_allocation_context *ac, struct zid4_buddy *e4b)
{
	struct super_block *sb = ac->ac_sb;
	void *bitmap = e4b->bd_bitmap;
	int max = (int)ZID4_SB(sb)->s_clusters_per_group;
	int free = e4b->bd_info->bb_free;
	if (WARN_ON(free <= 0))
		return;
	int i = e4b->bd_info->bb_first_free;
	while (free && ac->ac_status == AC_STATUS_CONTINUE) {
		i = zid4_mb_find_next(bitmap, max, i, false);
		if (i >= max) {
			zid4_mark_group_bitmap_corrupted(sb, e4b->bd_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
			__zid4_grp_locked_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0,
						"%d free clusters as per group info. But bitmap says 0", free);
			break;
		}
		if (!zid4_mb_cr_expensive(ac->ac_criteria)) {
			/* Runs shorter than the goal cannot satisfy it. */
			int j = zid4_mb_find_next(bitmap, max, i + 1, true);
			// With a goal of 8, a free run from 100 up to a used bit at 105 is 5 long: free drops
			// by 5 and the walk resumes at 105 without a buddy lookup.
			if (j - i < ac->ac_g_ex.fe_len) {
				free -= j - i;
				i = j;
				continue;
			}
		}
		struct zid4_free_extent ex;
		mb_find_extent(e4b, i, ac->ac_g_ex.fe_len, &ex);
		if (WARN_ON(ex.fe_len <= 0))
			break;
		if (free < ex.fe_len) {
			zid4_mark_group_bitmap_corrupted(sb, e4b->bd_group, ZID4_GROUP_INFO_BBITMAP_CORRUPT);
			__zid4_grp_locked_error(__func__, __LINE__, sb, e4b->bd_group, 0, 0,
						"%d free clusters as per group info. But got %d blocks", free, ex.fe_len);
			break;
		}
		ex.fe_logical = ZID4_MB_COMPLEX_MARK;
		zid4_mb_measure_extent(ac, &ex, e4b);
		i += ex.fe_len;
		free -= ex.fe_len;
	}
	// The group is finished, so a best found in it that covers the goal can be taken while its
	// lock is still held. Leaving it for later would mean loading and checking the group again.
	zid4_mb_check_limits(ac, e4b, true);
}

// Looks for a free stripe on a boundary counted in file system blocks, not from the start of the
// group. With one block per cluster, a stripe of 16 and a group starting at block 32769, the first
// boundary is block 32784, so probing starts at cluster 15 and moves on by 16.
void zid4_mb_scan_aligned(struct zid4_allocation_context *ac, struct zid4_buddy *e4b)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	void *bitmap = e4b->bd_bitmap;
	zid4_fsblk_t first = zid4_group_first_block_no(sb, e4b->bd_group);
	zid4_fsblk_t a = (first + sbi->s_stripe - 1) / sbi->s_stripe * sbi->s_stripe;
	int i = (int)ZID4_B2C(sbi, a - first);
	int stripe = (int)stripe_clusters(sbi);
	int max = (int)sbi->s_clusters_per_group;
	while (i < max) {
		if (!zid4_mb_test_bit(i, bitmap)) {
			struct zid4_free_extent ex;
			int len = mb_find_extent(e4b, i, stripe, &ex);
			// The goal may be several stripes long, but a single aligned stripe is accepted.
			if (len >= stripe) {
				ac->ac_found++;
				ac->ac_cX_found[ac->ac_criteria]++;
				ex.fe_logical = ZID4_MB_ALIGNED_MARK;
				ac->ac_b_ex = ex;
				zid4_mb_use_best_found(ac, e4b);
				break;
			}
		}
		i += stripe;
	}
}

/* The cheap check before loading: built or not, promising or not. */
int zid4_mb_good_group_nolock(struct zid4_allocation_context *ac, zid4_group_t group, enum criteria cr)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	// Without the strict flag the counters are read unlocked. A stale value costs a wasted load or
	// a skipped group, since zid4_mb_scan_group checks again under the lock.
	bool should_lock = ac->ac_flags & ZID4_MB_STRICT_CHECK;
	int ret = 0;
	if (!grp)
		return -EFSCORRUPTED;
	stat_inc64(sbi, &sbi->s_bal_cX_groups_considered[ac->ac_criteria]);
	if (should_lock)
		zid4_lock_group(sb, group);
	zid4_grpblk_t free = grp->bb_free;
	if (free == 0 || (cr < CR_ANY_FREE && free < ac->ac_g_ex.fe_len) || ZID4_MB_GRP_BBITMAP_CORRUPT(grp))
		goto out;
	// The group lock is a spinlock and building the group may sleep, so the lock is dropped here
	// and retaken for the full check.
	if (should_lock)
		zid4_unlock_group(sb, group);
	if (unlikely(test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state))) {
		/* Cheap criteria read no bitmap except the first of a flex
		 * group, and groups that need no read at all. */
		if (!zid4_mb_cr_expensive(cr) &&
		    (!sbi->s_log_groups_per_flex || (group & ((1u << sbi->s_log_groups_per_flex) - 1)) != 0) &&
		    !group_needs_no_read(sb, group))
			return 0;
		// GFP_NOFS keeps memory reclaim from calling back into the file system in the middle of an
		// allocation.
		ret = zid4_mb_init_group(sb, group, GFP_NOFS);
		if (ret)
			return ret;
	}
	if (should_lock)
		zid4_lock_group(sb, group);
	ret = zid4_mb_good_group(ac, group, cr);
out:
	if (should_lock)
		zid4_unlock_group(sb, group);
	return ret;
}

// Starts a batch of bitmap reads when the scan arrives at ac_prefetch_grp. That field then moves
// to the group behind the batch, so the next batch starts when the scan gets there. Cheap criteria
// stop once s_mb_prefetch_limit reads were issued; expensive ones go on.
void zid4_mb_might_prefetch(struct zid4_allocation_context *ac, zid4_group_t group)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	if (ac->ac_prefetch_grp != group)
		return;
	if (!zid4_mb_cr_expensive(ac->ac_criteria) && ac->ac_prefetch_ios >= sbi->s_mb_prefetch_limit)
		return;
	unsigned int nr = sbi->s_mb_prefetch;
	if (ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_FLEX_BG)) {
		unsigned int flex = 1u << sbi->s_log_groups_per_flex;
		// Ends the batch at the flex group boundary. With 16 groups per flex group, group 21 has
		// offset 21 & 15 = 5, which leaves 11 groups, and nr becomes the smaller of 11 and
		// s_mb_prefetch.
		unsigned int rest = flex - (group & (flex - 1));
		if (rest < nr)
			nr = rest;
	}
	ac->ac_prefetch_nr = nr;
	ac->ac_prefetch_grp = zid4_mb_prefetch(ac->ac_sb, group, nr, (int *)&ac->ac_prefetch_ios);
}

// Tries one group: an unlocked look, loading the buddy, the lock, a second look, then the scan
// that suits the criterion. A return of 0 says nothing about success, which callers read from
// ac_status. A nonzero return means the buddy could not be loaded and ends the whole search.
int zid4_mb_scan_group(struct zid4_allocation_context *ac, zid4_group_t group)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	enum criteria cr = (enum criteria)ac->ac_criteria;
	zid4_mb_might_prefetch(ac, group);
	/* Cheap criteria never wait for a busy group. */
	if (cr < CR_ANY_FREE && spin_is_locked(zid4_group_lock_ptr(sb, group)))
		return 0;
	int ret = zid4_mb_good_group_nolock(ac, group, cr);
	// Zero means unsuitable and a negative value is an error; either way just this group is
	// skipped. The first error is kept, and zid4_mb_regular_allocator reports it if the search
	// finds nothing.
	if (ret <= 0) {
		if (!ac->ac_first_err)
			ac->ac_first_err = ret;
		return 0;
	}
	struct zid4_buddy *e4b = ac->ac_e4b;
	ret = zid4_mb_load_buddy(sb, group, e4b);
	if (ret)
		return ret;
	// The lock may have been taken since the look above. The stricter criteria then leave the
	// group alone, while CR_ANY_FREE waits, being the most lenient one.
	if (cr < CR_ANY_FREE) {
		if (!spin_trylock(zid4_group_lock_ptr(sb, group)))
			goto out_unload;
		if (atomic_read(&sbi->s_lock_busy) > 0)
			atomic_dec(&sbi->s_lock_busy);
	} else {
		zid4_lock_group(sb, group);
	}
	// The counters may have changed between the unlocked look and taking the lock, so the decision
	// is made again.
	if (zid4_mb_good_group(ac, group, cr)) {
		ac->ac_groups_scanned++;
		if (cr == CR_POWER2_ALIGNED) {
			zid4_mb_simple_scan_group(ac, e4b);
		} else {
			// Alignment is tried when the goal is a whole number of stripes. If no aligned stripe
			// is free, the status is still AC_STATUS_CONTINUE and the ordinary scan gets its turn.
			bool aligned = sbi->s_stripe && sbi->s_stripe >= sbi->s_cluster_ratio &&
				       !(ac->ac_g_ex.fe_len % stripe_clusters(sbi)) &&
				       (cr == CR_GOAL_LEN_FAST || cr == CR_BEST_AVAIL_LEN);
			if (aligned)
				zid4_mb_scan_aligned(ac, e4b);
			if (ac->ac_status == AC_STATUS_CONTINUE)
				zid4_mb_complex_scan_group(ac, e4b);
		}
	}
	zid4_unlock_group(sb, group);
out_unload:
	zid4_mb_unload_buddy(e4b);
	return 0;
}

// Visits count groups from *start, wrapping after the last. With 10 groups, a start of 8 and a
// count of 4 it visits 8, 9, 0 and 1 and leaves *start at 2, where an indexed scan can go on.
// *start is not moved when an extent is found or an error occurs.
int zid4_mb_scan_groups_linear(struct zid4_allocation_context *ac, zid4_group_t ngroups, zid4_group_t *start,
			       zid4_group_t count)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	enum criteria cr = (enum criteria)ac->ac_criteria;
	zid4_group_t group = *start;
	for (zid4_group_t i = 0; i < count; i++) {
		int ret = zid4_mb_scan_group(ac, group);
		if (ret)
			return ret;
		if (ac->ac_status != AC_STATUS_CONTINUE)
			return 0;
		group = group + 1 >= ngroups ? 0 : group + 1;
		cond_resched();
	}
	*start = group;
	// A full round has exhausted this criterion, so the next one is due. A shorter run leaves that
	// decision to the caller.
	if (count == ngroups) {
		ac->ac_criteria++;
		stat_inc64(sbi, &sbi->s_bal_cX_failed[cr]);
	}
	return 0;
}

int zid4_mb_scan_groups_xa_range(struct zid4_allocation_context *ac, struct xarray *xa, zid4_group_t start,
				 zid4_group_t end)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	zid4_group_t ngroups = allocation_groups_count(ac);
	if (WARN_ON_ONCE(end > ngroups || start >= end))
		return 0;
	unsigned long group;
	void *entry;
	// The upper bound of the range walk is inclusive, hence end - 1. The check above rules out an
	// empty range, where end - 1 would fall below start or wrap around.
	xa_for_each_range(xa, group, entry, start, end - 1) {
		stat_inc64(sbi, &sbi->s_bal_cX_groups_considered[ac->ac_criteria]);
		int ret = zid4_mb_scan_group(ac, (zid4_group_t)group);
		if (ret)
			return ret;
		if (ac->ac_status != AC_STATUS_CONTINUE)
			return 0;
		cond_resched();
	}
	return 0;
}

/* One index per order from `first`, over [start, n) then [0, start). */
int scan_index_orders(struct zid4_allocation_context *ac, struct xarray *indexes, int first, zid4_group_t start,
		      zid4_group_t ngroups)
{
	// Goes through the orders for the groups from start onwards before wrapping, so a group behind
	// the goal is preferred to a tighter order in front of it. A start of 0 makes the second pass
	// empty.
	for (int pass = 0; pass < 2; pass++) {
		zid4_group_t lo = pass ? 0 : start, hi = pass ? start : ngroups;
		if (lo >= hi)
			continue;
		for (int i = first; i < MB_NUM_ORDERS(ac->ac_sb); i++) {
			if (xa_empty(&indexes[i]))
				continue;
			int ret = zid4_mb_scan_groups_xa_range(ac, &indexes[i], lo, hi);
			if (ret || ac->ac_status != AC_STATUS_CONTINUE)
				return ret;
		}
	}
	return 0;
}

// Shortens the goal order by order, looking for groups whose average fragment fits the shorter
// length, but never below the request itself. With a goal of 100, a request of 10, a trim limit of
// 3 and no stripe, order is 6 and min_order 3; 8 clusters are too few for 10, so min_order becomes
// 4 and lengths 64, 32 and 16 are tried.
int zid4_mb_scan_groups_best_avail(struct zid4_allocation_context *ac, zid4_group_t start, zid4_group_t ngroups)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	int order = fls((unsigned int)ac->ac_g_ex.fe_len) - 1;
	if (WARN_ON_ONCE(order - 1 > MB_NUM_ORDERS(ac->ac_sb)))
		order = MB_NUM_ORDERS(ac->ac_sb);
	int min_order = order - (int)sbi->s_mb_best_avail_max_trim_order;
	if (min_order < 0)
		min_order = 0;
	unsigned int stripe = sbi->s_stripe > 0 ? stripe_clusters(sbi) : 0;
	// The order just below the stripe is enough, because lengths are rounded up to whole stripes
	// further down. A stripe of 12 gives min_order 3, and 8 is rounded up to 12.
	if (stripe && (1u << min_order) < stripe)
		min_order = fls(stripe) - 1;
	if ((1 << min_order) < ac->ac_o_ex.fe_len)
		min_order = fls((unsigned int)ac->ac_o_ex.fe_len);
	for (int pass = 0; pass < 2; pass++) {
		zid4_group_t lo = pass ? 0 : start, hi = pass ? start : ngroups;
		if (lo >= hi)
			continue;
		for (int i = order; i >= min_order; i--) {
			int len = 1 << i;
			if (stripe)
				len = (int)(((unsigned int)len + stripe - 1) / stripe * stripe);
			// The shorter goal must be stored before the scan, since zid4_mb_good_group and the
			// extent scans measure against ac_g_ex. It stays in place when an extent is found.
			ac->ac_g_ex.fe_len = len;
			int frag_order = mb_avg_fragment_size_order(ac->ac_sb, len);
			int ret = zid4_mb_scan_groups_xa_range(ac, &sbi->s_mb_avg_fragment_size[frag_order], lo, hi);
			if (ret || ac->ac_status != AC_STATUS_CONTINUE)
				return ret;
		}
	}
	// The slower criteria have to look for the goal in its full length again, not for the last
	// trimmed one.
	ac->ac_g_ex.fe_len = ac->ac_orig_goal_len;
	stat_inc64(sbi, &sbi->s_bal_cX_failed[ac->ac_criteria]);
	ac->ac_criteria = CR_GOAL_LEN_SLOW;
	return 0;
}

// One round of the search for the current criterion. If it comes up empty it returns 0 with the
// status still AC_STATUS_CONTINUE and a later criterion set, and zid4_mb_regular_allocator calls
// it again.
int zid4_mb_scan_groups(struct zid4_allocation_context *ac)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	zid4_group_t ngroups = allocation_groups_count(ac);
	zid4_group_t start = ac->ac_g_ex.fe_group < ngroups ? ac->ac_g_ex.fe_group : 0;
	ac->ac_prefetch_grp = start;
	ac->ac_prefetch_nr = 0;
	bool optimize = (sbi->s_mount_opt2 & ZID4_MOUNT2_MB_OPTIMIZE_SCAN) && ac->ac_criteria < CR_GOAL_LEN_SLOW;
	if (!optimize)
		return zid4_mb_scan_groups_linear(ac, ngroups, &start, ngroups);
	// Groups next to the goal are looked at in order before the indexes pick groups that may lie
	// far away.
	if (sbi->s_mb_max_linear_groups) {
		zid4_group_t count = sbi->s_mb_max_linear_groups < ngroups ? sbi->s_mb_max_linear_groups : ngroups;
		int ret = zid4_mb_scan_groups_linear(ac, ngroups, &start, count);
		if (ret || ac->ac_status != AC_STATUS_CONTINUE)
			return ret;
	}
	int ret;
	switch (ac->ac_criteria) {
	case CR_POWER2_ALIGNED:
		// This index is keyed by the largest free order, so starting at ac_2order passes over
		// groups without a big enough chunk.
		ret = scan_index_orders(ac, sbi->s_mb_largest_free_orders, ac->ac_2order, start, ngroups);
		if (ret || ac->ac_status != AC_STATUS_CONTINUE)
			return ret;
		stat_inc64(sbi, &sbi->s_bal_cX_failed[ac->ac_criteria]);
		ac->ac_criteria = CR_GOAL_LEN_FAST;
		return 0;
	case CR_GOAL_LEN_FAST:
		ret = scan_index_orders(ac, sbi->s_mb_avg_fragment_size,
					mb_avg_fragment_size_order(ac->ac_sb, ac->ac_g_ex.fe_len), start, ngroups);
		if (ret || ac->ac_status != AC_STATUS_CONTINUE)
			return ret;
		stat_inc64(sbi, &sbi->s_bal_cX_failed[ac->ac_criteria]);
		/* Only data goals were normalised and may be trimmed. */
		ac->ac_criteria = (ac->ac_flags & ZID4_MB_HINT_DATA) ? CR_BEST_AVAIL_LEN : CR_GOAL_LEN_SLOW;
		return 0;
	case CR_BEST_AVAIL_LEN:
		return zid4_mb_scan_groups_best_avail(ac, start, ngroups);
	default:
		WARN_ON_ONCE(1);
		return 0;
	}
}

} // namespace

// Decides from a group's counters whether scanning it under cr is worthwhile. It takes no lock, so
// an unlocked answer is a mere hint. With 100 free clusters in 20 fragments and a goal of 8, the
// average of 5 fails CR_GOAL_LEN_FAST, while CR_GOAL_LEN_SLOW accepts the group because 100 covers
// 8.
bool zid4_mb_good_group(struct zid4_allocation_context *ac, zid4_group_t group, enum criteria cr)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	struct zid4_group_info *grp = zid4_get_group_info(ac->ac_sb, group);
	BUG_ON(cr < CR_POWER2_ALIGNED || cr >= ZID4_MB_NUM_CRS);
	if (unlikely(!grp || ZID4_MB_GRP_BBITMAP_CORRUPT(grp)))
		return false;
	zid4_grpblk_t free = grp->bb_free, fragments = grp->bb_fragments;
	if (free == 0 || fragments == 0)
		return false;
	switch (cr) {
	case CR_POWER2_ALIGNED: {
		BUG_ON(ac->ac_2order == 0);
		unsigned int flex_size = 1u << sbi->s_log_groups_per_flex;
		/* The first group of a flex group is left to metadata. */
		if ((ac->ac_flags & ZID4_MB_HINT_DATA) && flex_size >= 4 && (group % flex_size) == 0)
			return false;
		if (free < ac->ac_g_ex.fe_len)
			return false;
		if (ac->ac_2order >= MB_NUM_ORDERS(ac->ac_sb))
			return true;
		return grp->bb_largest_free_order >= ac->ac_2order;
	}
	case CR_GOAL_LEN_FAST:
	case CR_BEST_AVAIL_LEN:
		return free / fragments >= ac->ac_g_ex.fe_len;
	case CR_GOAL_LEN_SLOW:
		return free >= ac->ac_g_ex.fe_len;
	case CR_ANY_FREE:
		return true;
	default:
		BUG();
	}
}

// Turns the best extent into the allocation: cuts it to the goal, marks it used in the buddy and
// copies it to ac_f_ex. The caller must hold the lock of the extent's group, with e4b loaded for
// that group, and the context must not have been served yet.
void zid4_mb_use_best_found(struct zid4_allocation_context *ac, struct zid4_buddy *e4b)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	BUG_ON(ac->ac_b_ex.fe_group != e4b->bd_group);
	BUG_ON(ac->ac_status == AC_STATUS_FOUND);
	if (ac->ac_b_ex.fe_len > ac->ac_g_ex.fe_len)
		ac->ac_b_ex.fe_len = ac->ac_g_ex.fe_len;
	ac->ac_b_ex.fe_logical = ac->ac_g_ex.fe_logical;
	int ret = mb_mark_used(e4b, &ac->ac_b_ex);
	ac->ac_f_ex = ac->ac_b_ex;
	ac->ac_status = AC_STATUS_FOUND;
	ac->ac_tail = (__u16)(ret & 0xffff);
	ac->ac_buddy = (__u16)(ret >> 16);
	/* Both pages stay until the context is released, so the group
	 * is never rebuilt from a bitmap that does not yet show this. */
	ac->ac_bitmap_folio = e4b->bd_bitmap_folio;
	folio_get(ac->ac_bitmap_folio);
	ac->ac_buddy_folio = e4b->bd_buddy_folio;
	folio_get(ac->ac_buddy_folio);
	// Leaves the position from which zid4_mb_regular_allocator starts the next stream allocation.
	// The lock keeps group and start a matching pair.
	if (ac->ac_flags & ZID4_MB_STREAM_ALLOC) {
		Guard<spinlock_t> g(&sbi->s_md_lock);
		sbi->s_mb_last_group = ac->ac_f_ex.fe_group;
		sbi->s_mb_last_start = (unsigned long)ac->ac_f_ex.fe_start;
	}
	// More was taken than requested, for example 16 clusters for a request of 5, so the extent is
	// recorded as a preallocation that can serve later requests.
	if (ac->ac_o_ex.fe_len < ac->ac_b_ex.fe_len) {
		if (ac->ac_flags & ZID4_MB_HINT_GROUP_ALLOC)
			zid4_mb_new_group_pa(ac);
		else
			zid4_mb_new_inode_pa(ac);
	}
}

// Retakes a best extent whose group lock was dropped during the search. Its clusters may have been
// used since, so it is measured again, and even a shorter remainder is taken. If nothing is left
// or the group cannot be used, the status does not become AC_STATUS_FOUND and the caller falls
// back to first fit.
void zid4_mb_try_best_found(struct zid4_allocation_context *ac, struct zid4_buddy *e4b)
{
	struct zid4_free_extent ex = ac->ac_b_ex;
	zid4_group_t group = ex.fe_group;
	BUG_ON(ex.fe_len <= 0);
	if (zid4_mb_load_buddy(ac->ac_sb, group, e4b))
		return;
	zid4_lock_group(ac->ac_sb, group);
	if (!ZID4_MB_GRP_BBITMAP_CORRUPT(e4b->bd_info)) {
		int max = mb_find_extent(e4b, ex.fe_start, ex.fe_len, &ex);
		if (max > 0) {
			ac->ac_b_ex = ex;
			zid4_mb_use_best_found(ac, e4b);
		}
	}
	zid4_unlock_group(ac->ac_sb, group);
	zid4_mb_unload_buddy(e4b);
}

// Tries the very place named by the goal before any search. A return of 0 covers both hit and
// miss; ac_status tells them apart.
int zid4_mb_find_by_goal(struct zid4_allocation_context *ac, struct zid4_buddy *e4b)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_group_t group = ac->ac_g_ex.fe_group;
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	if (!grp)
		return -EFSCORRUPTED;
	if (!(ac->ac_flags & (ZID4_MB_HINT_TRY_GOAL | ZID4_MB_HINT_GOAL_ONLY)))
		return 0;
	if (grp->bb_free == 0)
		return 0;
	int err = zid4_mb_load_buddy(sb, group, e4b);
	if (err) {
		// A corrupt goal group need not fail a request that can be served elsewhere. A goal-only
		// request has no alternative and gets the error.
		if (ZID4_MB_GRP_BBITMAP_CORRUPT(grp) && !(ac->ac_flags & ZID4_MB_HINT_GOAL_ONLY))
			return 0;
		return err;
	}
	zid4_lock_group(sb, group);
	if (!ZID4_MB_GRP_BBITMAP_CORRUPT(e4b->bd_info)) {
		struct zid4_free_extent ex;
		int max = mb_find_extent(e4b, ac->ac_g_ex.fe_start, ac->ac_g_ex.fe_len, &ex);
		ex.fe_logical = ZID4_MB_GOAL_MARK;
		bool take = false;
		if (max >= ac->ac_g_ex.fe_len && sbi->s_stripe && ac->ac_g_ex.fe_len == (int)stripe_clusters(sbi)) {
			/* A stripe-sized goal only on a stripe boundary. */
			take = zid4_grp_offs_to_block(sb, &ex) % sbi->s_stripe == 0;
		} else if (max >= ac->ac_g_ex.fe_len) {
			take = true;
		} else if (max > 0 && (ac->ac_flags & ZID4_MB_HINT_MERGE)) {
			// For a merge request the position outranks the length: with a goal of 16 and 3 free
			// clusters at this place, the 3 are taken.
			take = true;
		}
		if (take) {
			ac->ac_found++;
			ac->ac_b_ex = ex;
			zid4_mb_use_best_found(ac, e4b);
		}
	}
	zid4_unlock_group(sb, group);
	zid4_mb_unload_buddy(e4b);
	return 0;
}

int zid4_mb_regular_allocator(struct zid4_allocation_context *ac)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_buddy e4b;
	// Points into this stack frame, so ac_e4b is valid only until this function returns.
	ac->ac_e4b = &e4b;
	BUG_ON(ac->ac_status == AC_STATUS_FOUND);
	int err = zid4_mb_find_by_goal(ac, &e4b);
	if (err || ac->ac_status == AC_STATUS_FOUND)
		goto out;
	if (unlikely(ac->ac_flags & ZID4_MB_HINT_GOAL_ONLY))
		goto out;
	{
		// ac_2order is the exponent of a power-of-two goal, or 0 to rule out the buddy search. A
		// goal of 16 has fls 5 and gets order 4, provided s_mb_order2_reqs is at most 5; a goal of
		// 24 gets 0.
		ac->ac_2order = 0;
		int i = fls((unsigned int)ac->ac_g_ex.fe_len);
		if (i >= (int)sbi->s_mb_order2_reqs && i <= MB_NUM_ORDERS(sb) &&
		    (ac->ac_g_ex.fe_len & (ac->ac_g_ex.fe_len - 1)) == 0)
			ac->ac_2order = (__u8)(i - 1);
	}
	if (ac->ac_flags & ZID4_MB_STREAM_ALLOC) {
		Guard<spinlock_t> g(&sbi->s_md_lock);
		ac->ac_g_ex.fe_group = (zid4_group_t)sbi->s_mb_last_group;
		ac->ac_g_ex.fe_start = (zid4_grpblk_t)sbi->s_mb_last_start;
	}
	ac->ac_criteria = ac->ac_2order ? CR_POWER2_ALIGNED : CR_GOAL_LEN_FAST;
	ac->ac_prefetch_ios = 0;
	ac->ac_first_err = 0;
repeat:
	while (ac->ac_criteria < ZID4_MB_NUM_CRS) {
		err = zid4_mb_scan_groups(ac);
		if (err)
			goto out;
		if (ac->ac_status != AC_STATUS_CONTINUE)
			break;
	}
	// The search ended holding a best that was not taken on the spot, perhaps from a group scanned
	// long before.
	if (ac->ac_b_ex.fe_len > 0 && ac->ac_status != AC_STATUS_FOUND && !(ac->ac_flags & ZID4_MB_HINT_FIRST)) {
		zid4_mb_try_best_found(ac, &e4b);
		if (ac->ac_status != AC_STATUS_FOUND) {
			/* Someone took those clusters meanwhile: take the first fit. */
			atomic_inc(&sbi->s_mb_lost_chunks);
			ac->ac_b_ex.fe_group = 0;
			ac->ac_b_ex.fe_start = 0;
			ac->ac_b_ex.fe_len = 0;
			ac->ac_status = AC_STATUS_CONTINUE;
			// Makes zid4_mb_measure_extent take the first extent it sees. The test for this flag
			// above also keeps the retry from happening twice.
			ac->ac_flags |= ZID4_MB_HINT_FIRST;
			ac->ac_criteria = CR_ANY_FREE;
			goto repeat;
		}
	}
	if (sbi->s_mb_stats && ac->ac_status == AC_STATUS_FOUND)
		atomic_inc(&sbi->s_bal_cX_hits[ac->ac_criteria]);
out:
	// An error met on the way counts only if no space was found; a hit in another group hides it.
	if (!err && ac->ac_status != AC_STATUS_FOUND && ac->ac_first_err)
		err = ac->ac_first_err;
	if (ac->ac_prefetch_nr)
		zid4_mb_prefetch_fini(sb, ac->ac_prefetch_grp, ac->ac_prefetch_nr);
	return err;
}

// Issues the bitmap reads for nr groups without waiting and returns the group behind them. With 10
// groups, a start of 8 and nr 4 it covers 8, 9, 0 and 1 and returns 2. The plug lets the block
// layer merge the requests.
zid4_group_t zid4_mb_prefetch(struct super_block *sb, zid4_group_t group, unsigned int nr, int *cnt)
{
	zid4_group_t ngroups = ZID4_SB(sb)->s_groups_count;
	struct blk_plug plug;
	blk_start_plug(&plug);
	while (nr-- > 0) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, nullptr);
		struct zid4_group_info *grp = zid4_get_group_info(sb, group);
		// The prefetch bit is set on the first visit, so other searches passing this group do not
		// issue the read again while it is set.
		if (gdp && grp && !test_and_set_bit(ZID4_MB_PREFETCH_BIT, &grp->bb_state) &&
		    test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state) && zid4_free_group_clusters(sb, gdp) > 0) {
			struct buffer_head *bh = zid4_read_block_bitmap_nowait(sb, group, true);
			if (!IS_ERR_OR_NULL(bh)) {
				// A bitmap that is already up to date needed no read and does not count towards
				// the caller's limit.
				if (!buffer_uptodate(bh) && cnt)
					(*cnt)++;
				brelse(bh);
			}
		}
		if (++group >= ngroups)
			group = 0;
	}
	blk_finish_plug(&plug);
	return group;
}

// Takes the group behind the batch, as zid4_mb_prefetch returned it, and walks back: 2 with nr 4
// and 10 groups gives 1, 0, 9 and 8. A failure merely ends the loop, because the scan builds
// groups on demand anyway.
void zid4_mb_prefetch_fini(struct super_block *sb, zid4_group_t group, unsigned int nr)
{
	zid4_group_t ngroups = ZID4_SB(sb)->s_groups_count;
	while (nr-- > 0) {
		group = group == 0 ? ngroups - 1 : group - 1;
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, group, nullptr);
		struct zid4_group_info *grp = zid4_get_group_info(sb, group);
		if (grp && gdp && test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state) &&
		    zid4_free_group_clusters(sb, gdp) > 0) {
			if (zid4_mb_init_group(sb, group, GFP_NOFS))
				break;
		}
	}
}
