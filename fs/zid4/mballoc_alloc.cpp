/*
 * The allocator's face to the rest of zid4: allocating a run of clusters
 * for a file with free-space accounting, preallocations, the search and
 * retries; freeing blocks, held back from reuse until the freeing
 * transaction commits; and adding blocks to a group.
 */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/guard.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/quotaops.h>

#include <trace/events/zid4.h>

#include "mballoc.h"

namespace {

struct zid4_free_data *efd_of(struct rb_node *n) { return rb_entry(n, struct zid4_free_data, efd_node); }

// Runs last in the release, when the extents are final. A failed request still counts in
// s_bal_reqs but adds nothing to s_bal_allocated, because its length has been zeroed.
void zid4_mb_collect_stats(struct zid4_allocation_context *ac)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	if (!sbi->s_mb_stats || ac->ac_g_ex.fe_len < 1)
		return;
	atomic_inc(&sbi->s_bal_reqs);
	atomic_add(ac->ac_b_ex.fe_len, &sbi->s_bal_allocated);
	if (ac->ac_b_ex.fe_len >= ac->ac_o_ex.fe_len)
		atomic_inc(&sbi->s_bal_success);
	atomic_add(ac->ac_found, &sbi->s_bal_ex_scanned);
	for (int i = 0; i < ZID4_MB_NUM_CRS; i++)
		atomic_add(ac->ac_cX_found[i], &sbi->s_bal_cX_ex_scanned[i]);
	atomic_add(ac->ac_groups_scanned, &sbi->s_bal_groups_scanned);
	// A goal hit needs both the group and the start to match, since a start is only relative to
	// its group.
	if (ac->ac_g_ex.fe_start == ac->ac_b_ex.fe_start && ac->ac_g_ex.fe_group == ac->ac_b_ex.fe_group)
		atomic_inc(&sbi->s_bal_goals);
	if (ac->ac_f_ex.fe_len == ac->ac_orig_goal_len)
		atomic_inc(&sbi->s_bal_len_goals);
	if (ac->ac_found > sbi->s_mb_max_to_scan)
		atomic_inc(&sbi->s_bal_breaks);
	if (ac->ac_op == ZID4_MB_HISTORY_ALLOC)
		trace_zid4_mballoc_alloc(ac);
	else
		trace_zid4_mballoc_prealloc(ac);
}

// Gives up all that the context holds. The preallocation comes first, because requeueing it
// belongs under the locality-group mutex, which is unlocked only afterwards. After a failure
// ac_b_ex.fe_len is 0, so the arithmetic below changes nothing.
void zid4_mb_release_context(struct zid4_allocation_context *ac)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	struct zid4_prealloc_space *pa = ac->ac_pa;
	if (pa) {
		if (pa->pa_type == MB_GROUP_PA) {
			/* The taken clusters leave the front of the preallocation. */
			{
				// The four fields move together under pa_lock so that they keep describing the
				// same remaining space. With one block per cluster, taking 3 from start 1000,
				// length 8 and free 8 leaves start 1003, length 5 and free 5.
				Guard<spinlock_t> g(&pa->pa_lock);
				pa->pa_pstart += ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_b_ex.fe_len);
				pa->pa_lstart += (zid4_lblk_t)ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_b_ex.fe_len);
				pa->pa_free -= ac->ac_b_ex.fe_len;
				pa->pa_len -= ac->ac_b_ex.fe_len;
			}
			// The lists are sorted by the order of the free count, which has just dropped, so the
			// entry is unlinked and filed again. One that is used up is not requeued.
			if (likely(pa->pa_free)) {
				{
					Guard<spinlock_t> g(pa->pa_node_lock.lg_lock);
					list_del_rcu(&pa->pa_node.lg_list);
				}
				zid4_mb_add_n_trim(ac);
			}
		}
		// Must follow the requeueing: until here the context's reference keeps the preallocation
		// alive.
		zid4_mb_put_pa(ac, ac->ac_sb, pa);
	}
	if (ac->ac_bitmap_folio)
		folio_put(ac->ac_bitmap_folio);
	if (ac->ac_buddy_folio)
		folio_put(ac->ac_buddy_folio);
	if (ac->ac_flags & ZID4_MB_HINT_GROUP_ALLOC)
		mutex_unlock(&ac->ac_lg->lg_mutex);
	zid4_mb_collect_stats(ac);
}

// Walks the groups until enough clusters are released, at most three times, and returns the total.
// If 10 are needed and two groups give 4 and 7, it stops with 11.
int zid4_mb_discard_preallocations(struct super_block *sb, int needed)
{
	zid4_group_t ngroups = ZID4_SB(sb)->s_groups_count;
	int freed = 0, busy = 0;
	trace_zid4_mb_discard_preallocations(sb, needed);
	// Zero asks for more than one whole group can hold, so the walk goes well past the first
	// group.
	if (!needed)
		needed = (int)ZID4_SB(sb)->s_clusters_per_group + 1;
	for (int walk = 0; walk < 3; walk++) {
		for (zid4_group_t i = 0; i < ngroups && needed > 0; i++) {
			int ret = zid4_mb_discard_group_preallocations(sb, i, &busy);
			freed += ret;
			needed -= ret;
			cond_resched();
		}
		// Another walk is worth it only if something was in use on this one; otherwise it would
		// find the same nothing.
		if (needed <= 0 || !busy)
			break;
		// Reset so that the next walk is judged by what it meets itself.
		busy = 0;
	}
	return freed;
}

bool zid4_mb_discard_preallocations_should_retry(struct super_block *sb, struct zid4_allocation_context *ac,
						 u64 *seq)
{
	// Any release at all is enough for a retry, even one smaller than the request, as it may
	// complete a free run.
	if (zid4_mb_discard_preallocations(sb, ac->ac_o_ex.fe_len))
		return true;
	/* Nothing released: retry once more under the group locks, and
	 * again only if some buddy changed meanwhile. */
	u64 seq_retry = zid4_get_discard_pa_seq_sum();
	// The first fruitless discard always passes, since the flag is still clear; it sets the flag
	// and records the sum. Later ones pass only if the sum has moved since, which keeps the caller
	// from repeating a search over unchanged groups.
	if (!(ac->ac_flags & ZID4_MB_STRICT_CHECK) || seq_retry != *seq) {
		ac->ac_flags |= ZID4_MB_STRICT_CHECK;
		*seq = seq_retry;
		return true;
	}
	return false;
}

/* During fast-commit replay: the first free block from the goal on that
 * the replay does not itself need. */
zid4_fsblk_t zid4_mb_new_blocks_simple(struct zid4_allocation_request *ar, int *errp)
{
	struct super_block *sb = ar->inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t goal = ar->goal;
	// A goal outside the file system falls back to the first data block instead of failing.
	if (goal < le32_to_cpu(sbi->s_es->s_first_data_block) || goal >= zid4_blocks_count(sbi->s_es))
		goal = le32_to_cpu(sbi->s_es->s_first_data_block);
	// Cleared first, so that each failing return below reports no blocks.
	ar->len = 0;
	zid4_group_t group;
	u32 blkoff;
	zid4_get_group_no_and_offset(sb, goal, &group, &blkoff);
	int max = (int)sbi->s_clusters_per_group;
	// Each group is visited at most once, starting with the goal's and wrapping from the last to
	// group 0. The offset within the group applies to the first one only.
	for (zid4_group_t n = 0; n < sbi->s_groups_count; n++) {
		struct buffer_head *bh = zid4_read_block_bitmap(sb, group);
		if (IS_ERR(bh)) {
			*errp = (int)PTR_ERR(bh);
			printk(KERN_WARNING "Failed to read block bitmap\n");
			return 0;
		}
		int i = (int)blkoff;
		zid4_fsblk_t block = 0;
		/* Free in the bitmap but named by the log: replay puts it back. */
		for (; (i = zid4_mb_find_next(bh->b_data, max, i, false)) < max; i++) {
			block = zid4_group_first_block_no(sb, group) + ZID4_C2B(sbi, (zid4_fsblk_t)i);
			if (!zid4_fc_replay_check_excluded(sb, block))
				break;
		}
		// The buffer can go here because i and block already hold the result; i equal to max means
		// this group had nothing usable.
		brelse(bh);
		if (i < max) {
			// Replay hands out one cluster at a time and marks it in the bitmap directly, past the
			// buddy, the quota and the counters.
			zid4_mb_mark_bb(sb, block, 1, true);
			ar->len = 1;
			*errp = 0;
			return block;
		}
		group = group + 1 >= sbi->s_groups_count ? 0 : group + 1;
		blkoff = 0;
	}
	*errp = -ENOSPC;
	return 0;
}

/* Frees clusters at once in the buddy, after a discard when mounted so. */
int free_now_in_buddy(struct zid4_buddy *e4b, struct inode *inode, zid4_grpblk_t bit, zid4_grpblk_t count)
{
	struct super_block *sb = e4b->bd_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int err = 0;
	// The discard is sent while the buddy still shows the clusters as taken. Freed first, they
	// could be allocated again and the new owner's data discarded.
	if (sbi->s_mount_opt & ZID4_MOUNT_DISCARD) {
		zid4_fsblk_t start = zid4_group_first_block_no(sb, e4b->bd_group) + ZID4_C2B(sbi, (zid4_fsblk_t)bit);
		zid4_fsblk_t len = ZID4_C2B(sbi, (zid4_fsblk_t)count);
		trace_zid4_discard_blocks(sb, start, len);
		// The block layer counts in 512-byte sectors. With 4096-byte blocks the shift is 3, so
		// block 100 becomes sector 800.
		err = blkdev_issue_discard(sb->s_bdev, (sector_t)(start << (sb->s_blocksize_bits - 9)),
					   (sector_t)(len << (sb->s_blocksize_bits - 9)), GFP_NOFS);
		// A device without discard is no error. Other failures are logged and returned, but the
		// clusters are freed all the same.
		if (err == -EOPNOTSUPP)
			err = 0;
		else if (err)
			zid4_msg(sb, KERN_WARNING, "discard request in group:%u block:%d count:%lu failed with %d",
				 e4b->bd_group, bit, (unsigned long)len, err);
	}
	// The group is about to gain free clusters, so it can no longer count as fully trimmed.
	clear_bit(ZID4_GROUP_INFO_WAS_TRIMMED_BIT, &e4b->bd_info->bb_state);
	zid4_lock_group(sb, e4b->bd_group);
	mb_free_blocks(inode, e4b, bit, count);
	zid4_unlock_group(sb, e4b->bd_group);
	return err;
}

// Frees a range one group per pass: clears the bits on disk, then either queues the clusters until
// commit or gives them to the buddy at once, and last updates quota and counters. The range must
// already be rounded to clusters, as zid4_free_blocks does.
void zid4_mb_clear_bb(struct zov2_journal_handle *handle, struct inode *inode, zid4_fsblk_t block,
		      unsigned long count, int flags)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int err = 0;
	if (!(flags & ZID4_FREE_BLOCKS_VALIDATED) && !zid4_inode_block_valid(inode, block, (unsigned int)count)) {
		zid4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu", (unsigned long long)block,
			   count);
		return;
	}
	// The whole range has now been checked, so the first pass need not check again unless it
	// splits the range.
	flags |= ZID4_FREE_BLOCKS_VALIDATED;
	for (;;) {
		zid4_group_t group;
		u32 bit;
		unsigned long overflow = 0;
		zid4_get_group_no_and_offset(sb, block, &group, &bit);
		struct zid4_group_info *grp = zid4_get_group_info(sb, group);
		// A group known to be corrupt is left alone: nothing is freed, and neither quota nor
		// counters change.
		if (unlikely(!grp || ZID4_MB_GRP_BBITMAP_CORRUPT(grp)))
			return;
		/* Past the group's end: the rest goes to the next group. */
		if (ZID4_C2B(sbi, bit) + count > sbi->s_blocks_per_group) {
			// With 32768 blocks per group and one block per cluster, freeing 20 blocks from bit
			// 32760 leaves 12 over and 8 for this pass. Each part is then checked for itself.
			overflow = (unsigned long)(ZID4_C2B(sbi, bit) + count - sbi->s_blocks_per_group);
			count -= overflow;
			flags &= ~ZID4_FREE_BLOCKS_VALIDATED;
		}
		zid4_grpblk_t count_clusters = (zid4_grpblk_t)ZID4_NUM_B2C(sbi, count);
		trace_zid4_mballoc_free(sb, inode, group, (zid4_grpblk_t)bit, count_clusters);
		struct zid4_buddy e4b;
		err = zid4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
		if (err)
			break;
		if (!(flags & ZID4_FREE_BLOCKS_VALIDATED) && !zid4_inode_block_valid(inode, block, (unsigned int)count)) {
			zid4_error(sb, "Freeing blocks in system zone - Block = %llu, count = %lu",
				   (unsigned long long)block, count);
			zid4_mb_unload_buddy(&e4b);
			break;
		}
		zid4_grpblk_t changed = 0;
		err = zid4_mb_mark_context(handle, sb, false, group, (zid4_grpblk_t)bit, count_clusters, 0, &changed);
		// Stops only if no bit changed. Once bits are cleared on disk, the buddy and the counters
		// must follow despite the error, or they would disagree with the bitmap.
		if (err && !changed) {
			zid4_mb_unload_buddy(&e4b);
			break;
		}
		// Until the commit, a crash can bring back the old state in which these blocks are still
		// in use, so they must not be overwritten. Data blocks of a writeback-mode inode carry no
		// such promise and are freed at once, as is everything without a journal handle.
		if (zid4_handle_valid(handle) &&
		    ((flags & ZID4_FREE_BLOCKS_METADATA) || !(zid4_inode_journal_mode(inode) & ZID4_INODE_WRITEBACK_DATA_MODE))) {
			/* Kept from reuse until the freeing transaction commits. */
			auto *new_entry =
				(struct zid4_free_data *)kmem_cache_alloc(zid4_free_data_cachep, GFP_NOFS | __GFP_NOFAIL);
			new_entry->efd_start_cluster = (zid4_grpblk_t)bit;
			new_entry->efd_group = group;
			new_entry->efd_count = count_clusters;
			new_entry->efd_tid = handle->h_transaction->t_tid;
			zid4_lock_group(sb, group);
			zid4_mb_free_metadata(handle, &e4b, new_entry);
			zid4_unlock_group(sb, group);
		} else {
			int derr = free_now_in_buddy(&e4b, inode, (zid4_grpblk_t)bit, count_clusters);
			// The earlier error wins; a discard error is reported only if marking the bitmap went
			// well.
			if (!err)
				err = derr;
		}
		// A cluster that goes back to being reserved stays charged, so neither the quota nor the
		// free counter may be raised.
		if (!(flags & ZID4_FREE_BLOCKS_RERESERVE_CLUSTER)) {
			if (!(flags & ZID4_FREE_BLOCKS_NO_QUOT_UPDATE)) {
				dquot_free_space_nodirty(inode, zid4_clusters_to_bytes(sb, (unsigned int)count_clusters));
				zid4_mark_inode_dirty(handle, inode);
			}
			percpu_counter_add(&sbi->s_freeclusters_counter, count_clusters);
		}
		// Carries on at the next group's first block with what was left over. This group's buddy
		// is unloaded first, since the next pass loads its own. An error ends the loop with the
		// rest not freed.
		if (overflow && !err) {
			zid4_mb_unload_buddy(&e4b);
			block += count;
			count = overflow;
			continue;
		}
		zid4_mb_unload_buddy(&e4b);
		break;
	}
	if (err)
		__zid4_std_error(sb, __func__, __LINE__, err);
}

/* Gives a pending entry's clusters to the buddy after its commit. */
void zid4_free_data_in_buddy(struct super_block *sb, struct zid4_free_data *entry)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_buddy e4b;
	int err = zid4_mb_load_buddy(sb, entry->efd_group, &e4b);
	/* The pending tree pins both pages: the load cannot fail. */
	BUG_ON(err != 0);
	{
		// s_md_lock guards the pending count, the group lock the tree and the buddy; here they are
		// taken one after the other, not nested.
		Guard<spinlock_t> g(&sbi->s_md_lock);
		sbi->s_mb_free_pending -= entry->efd_count;
	}
	struct zid4_group_info *db = e4b.bd_info;
	zid4_lock_group(sb, entry->efd_group);
	// The entry leaves the tree but is not freed, because zid4_process_freed_data still walks it
	// on its list.
	rb_erase(&entry->efd_node, &db->bb_free_root);
	mb_free_blocks(nullptr, &e4b, entry->efd_start_cluster, entry->efd_count);
	clear_bit(ZID4_GROUP_INFO_WAS_TRIMMED_BIT, &db->bb_state);
	if (!db->bb_free_root.rb_node) {
		/* The tree is empty: the pages may go again. */
		folio_put(e4b.bd_buddy_folio);
		folio_put(e4b.bd_bitmap_folio);
	}
	zid4_unlock_group(sb, entry->efd_group);
	zid4_mb_unload_buddy(&e4b);
}

} // namespace

// The counters are added up without a lock, so the sum is no exact count; it serves to tell
// whether something changed between two readings.
u64 zid4_get_discard_pa_seq_sum(void)
{
	u64 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(discard_pa_seq, cpu);
	return sum;
}

// Takes back an allocation that could not be completed. Without a preallocation the found extent
// returns to the buddy, and an inode preallocation gets its free count back. A group preallocation
// needs nothing here, because its counts are lowered only in zid4_mb_release_context, which the
// error path reaches with a length of 0.
void zid4_discard_allocated_blocks(struct zid4_allocation_context *ac)
{
	struct zid4_prealloc_space *pa = ac->ac_pa;
	if (!pa) {
		if (ac->ac_f_ex.fe_len == 0)
			return;
		struct zid4_buddy e4b;
		int err = zid4_mb_load_buddy(ac->ac_sb, ac->ac_f_ex.fe_group, &e4b);
		if (err) {
			pr_warn_ratelimited("zid4: mb_load_buddy failed (%d)", err);
			return;
		}
		zid4_lock_group(ac->ac_sb, ac->ac_f_ex.fe_group);
		mb_free_blocks(ac->ac_inode, &e4b, ac->ac_f_ex.fe_start, ac->ac_f_ex.fe_len);
		zid4_unlock_group(ac->ac_sb, ac->ac_f_ex.fe_group);
		zid4_mb_unload_buddy(&e4b);
		return;
	}
	if (pa->pa_type == MB_INODE_PA) {
		Guard<spinlock_t> g(&pa->pa_lock);
		pa->pa_free += ac->ac_b_ex.fe_len;
	}
}

// Claims free clusters and charges quota, tries the existing preallocations, and only then
// searches; the result is marked on disk before its block is returned. Failure returns 0 with
// *errp set and ar->len 0. The labels unwind in order: errout releases the context, and out gives
// back quota and the claim.
zid4_fsblk_t zid4_mb_new_blocks(struct zov2_journal_handle *handle, struct zid4_allocation_request *ar, int *errp)
{
	struct super_block *sb = ar->inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t block = 0;
	unsigned int reserv_clstrs = 0, inquota = 0;
	struct zid4_allocation_context *ac = nullptr;
	u64 seq;
	int retries = 0;
	trace_zid4_request_blocks(ar);
	if (sbi->s_mount_state & ZID4_FC_REPLAY)
		return zid4_mb_new_blocks_simple(ar, errp);
	*errp = 0;
	if (!(ar->flags & ZID4_MB_DELALLOC_RESERVED)) {
		while (ar->len && zid4_claim_free_clusters(sbi, ar->len, ar->flags)) {
			/* Short of space: ask for half. */
			cond_resched();
			// Halving ends quickly: 100 goes to 50, 25, 12, 6, 3, 1 and then 0, which means no
			// space.
			ar->len >>= 1;
		}
		if (!ar->len) {
			*errp = -ENOSPC;
			return 0;
		}
		// Kept apart from ar->len, which quota and the search may still lower; the whole claim
		// must be dropped at the end.
		reserv_clstrs = ar->len;
		if (ar->flags & ZID4_MB_USE_ROOT_BLOCKS) {
			// Users of the root reserve are charged even beyond their quota, so the length is not
			// cut here.
			__dquot_alloc_space(ar->inode, zid4_clusters_to_bytes(sb, ar->len), DQSPACE_WARN | DQSPACE_NOFAIL);
		} else {
			/* Over quota: ask for less, down to nothing. */
			while (ar->len && dquot_alloc_space_nodirty(ar->inode, zid4_clusters_to_bytes(sb, ar->len))) {
				// With quota this tight, space should not be set aside beyond the request.
				ar->flags |= ZID4_MB_HINT_NOPREALLOC;
				ar->len--;
			}
		}
		inquota = ar->len;
		if (!ar->len) {
			*errp = -EDQUOT;
			goto out;
		}
		zid4_mark_inode_dirty(handle, ar->inode);
	}
	// GFP_NOFS keeps memory reclaim from calling back into the file system in the middle of an
	// allocation.
	ac = (struct zid4_allocation_context *)kmem_cache_zalloc(zid4_ac_cachep, GFP_NOFS);
	if (!ac) {
		ar->len = 0;
		*errp = -ENOMEM;
		goto out;
	}
	zid4_mb_initialize_context(ac, ar);
	ac->ac_op = ZID4_MB_HISTORY_PREALLOC;
	seq = this_cpu_read(discard_pa_seq);
	if (!zid4_mb_use_preallocated(ac)) {
		// The operation was set to preallocation for the attempt above; it now has to say that a
		// search was made, as the statistics pick the trace event by it.
		ac->ac_op = ZID4_MB_HISTORY_ALLOC;
		zid4_mb_normalize_request(ac, ar);
		// Allocated before the search, for the space found beyond the request. If the found extent
		// is no longer than the request, it is dropped again below.
		ac->ac_pa = (struct zid4_prealloc_space *)kmem_cache_zalloc(zid4_pspace_cachep, GFP_NOFS);
		if (!ac->ac_pa) {
			*errp = -ENOMEM;
			goto errout;
		}
		atomic_set(&ac->ac_pa->pa_count, 1);
	repeat:
		*errp = zid4_mb_regular_allocator(ac);
		// A zero return does not mean that space was found; that is told by ac_status, checked
		// further down.
		if (*errp) {
			if (ac->ac_pa)
				zid4_mb_pa_put_free(ac);
			zid4_discard_allocated_blocks(ac);
			goto errout;
		}
		/* Nothing beyond the request was found: no preallocation. */
		if (ac->ac_status == AC_STATUS_FOUND && ac->ac_o_ex.fe_len >= ac->ac_f_ex.fe_len && ac->ac_pa)
			zid4_mb_pa_put_free(ac);
	}
	if (likely(ac->ac_status == AC_STATUS_FOUND)) {
		*errp = zid4_mb_mark_diskspace_used(ac, handle);
		// The clusters are already taken in the buddy or the preallocation, so a failure to mark
		// them on disk has to return them.
		if (*errp) {
			zid4_discard_allocated_blocks(ac);
			goto errout;
		}
		block = zid4_grp_offs_to_block(sb, &ac->ac_b_ex);
		ar->len = (unsigned int)ac->ac_b_ex.fe_len;
	} else {
		// Allows two repeats at most: the first and second failures may search again, the third
		// ends with -ENOSPC.
		if (++retries < 3 && zid4_mb_discard_preallocations_should_retry(sb, ac, &seq))
			goto repeat;
		if (ac->ac_pa)
			zid4_mb_pa_put_free(ac);
		*errp = -ENOSPC;
	}
errout:
	if (*errp) {
		// Must precede the release, which subtracts this length from a group preallocation and
		// adds it to the statistics.
		ac->ac_b_ex.fe_len = 0;
		ar->len = 0;
	}
	zid4_mb_release_context(ac);
	kmem_cache_free(zid4_ac_cachep, ac);
out:
	// Returns the quota for clusters charged but not allocated: with 16 charged and 10 allocated,
	// 6 go back, and after an error all 16.
	if (inquota && ar->len < inquota) {
		dquot_free_space_nodirty(ar->inode, zid4_clusters_to_bytes(sb, inquota - ar->len));
		zid4_mark_inode_dirty(handle, ar->inode);
	}
	// The claim only covered the time of the allocation, so all of it goes, whether or not the
	// clusters were obtained.
	if (reserv_clstrs)
		percpu_counter_sub(&sbi->s_dirtyclusters_counter, reserv_clstrs);
	trace_zid4_allocate_blocks(ar, block);
	return block;
}

// Absorbs entry into new_entry when the two touch and belong to the same transaction and group;
// otherwise nothing happens. An entry of 5 clusters at 10 and a new one of 3 at 15 become one of 8
// at 10. On a merge entry is freed, so the caller must not use it afterwards. The caller holds the
// group lock, which guards the tree.
void zid4_try_merge_freed_extent(struct zid4_sb_info *sbi, struct zid4_free_data *entry,
				 struct zid4_free_data *new_entry, struct rb_root *entry_rb_root)
{
	if (entry->efd_tid != new_entry->efd_tid || entry->efd_group != new_entry->efd_group)
		return;
	if (entry->efd_start_cluster + entry->efd_count == new_entry->efd_start_cluster) {
		// new_entry is already in the tree. Moving its start keeps the tree's order because it
		// only takes over its direct neighbour's range.
		new_entry->efd_start_cluster = entry->efd_start_cluster;
		new_entry->efd_count += entry->efd_count;
	} else if (new_entry->efd_start_cluster + new_entry->efd_count == entry->efd_start_cluster) {
		new_entry->efd_count += entry->efd_count;
	} else {
		return;
	}
	{
		Guard<spinlock_t> g(&sbi->s_md_lock);
		list_del(&entry->efd_list);
	}
	rb_erase(&entry->efd_node, entry_rb_root);
	kmem_cache_free(zid4_free_data_cachep, entry);
}

// Queues freed clusters until their transaction commits, and takes over new_entry, which may be
// freed here on a conflict. The caller holds the group lock.
void zid4_mb_free_metadata(struct zov2_journal_handle *handle, struct zid4_buddy *e4b,
			   struct zid4_free_data *new_entry)
{
	(void)handle;
	struct super_block *sb = e4b->bd_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_group_info *db = e4b->bd_info;
	// Saved before the merges, which raise efd_count by clusters already pending. If 3 new
	// clusters join a run of 5, the pending count must rise by 3, not 8.
	zid4_grpblk_t clusters = new_entry->efd_count;
	BUG_ON(!e4b->bd_bitmap_folio || !e4b->bd_buddy_folio);
	if (!db->bb_free_root.rb_node) {
		/* The group must not be rebuilt from its on-disk bitmap, which
		 * already shows these clusters free, until they are committed. */
		folio_get(e4b->bd_buddy_folio);
		folio_get(e4b->bd_bitmap_folio);
	}
	struct rb_node **n = &db->bb_free_root.rb_node, *parent = nullptr;
	zid4_grpblk_t cluster = new_entry->efd_start_cluster;
	while (*n) {
		parent = *n;
		struct zid4_free_data *entry = efd_of(parent);
		if (cluster < entry->efd_start_cluster) {
			n = &(*n)->rb_left;
		} else if (cluster >= entry->efd_start_cluster + entry->efd_count) {
			n = &(*n)->rb_right;
		} else {
			// The new start lies inside a pending run, so the cluster is being freed twice. The
			// entry is dropped and the pending count stays as it is.
			__zid4_grp_locked_error(__func__, __LINE__, sb, e4b->bd_group, 0,
						zid4_group_first_block_no(sb, e4b->bd_group) +
							ZID4_C2B(sbi, (zid4_fsblk_t)cluster),
						"Block already on to-be-freed list");
			kmem_cache_free(zid4_free_data_cachep, new_entry);
			return;
		}
	}
	rb_link_node(&new_entry->efd_node, parent, n);
	rb_insert_color(&new_entry->efd_node, &db->bb_free_root);
	struct rb_node *node = rb_prev(&new_entry->efd_node);
	if (node)
		zid4_try_merge_freed_extent(sbi, efd_of(node), new_entry, &db->bb_free_root);
	// Looked up only after the first merge, which may have removed a node from the tree.
	node = rb_next(&new_entry->efd_node);
	if (node)
		zid4_try_merge_freed_extent(sbi, efd_of(node), new_entry, &db->bb_free_root);
	// Taken only now, because the merges take the same lock and a spinlock must not be taken twice
	// by one holder. Until this point new_entry is on no freed list.
	Guard<spinlock_t> g(&sbi->s_md_lock);
	// The low bit of the transaction number keeps the entries of two successive transactions on
	// separate lists.
	list_add_tail(&new_entry->efd_list, &sbi->s_freed_data_list[new_entry->efd_tid & 1]);
	sbi->s_mb_free_pending += clusters;
}

// Settles which blocks are meant, forgets their buffers if asked, rounds the range to whole
// clusters and passes it to zid4_mb_clear_bb. Both block and count are in blocks, not clusters.
void zid4_free_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh,
		      zid4_fsblk_t block, unsigned long count, int flags)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// A buffer head can supply the block number when block is 0; if both are given they must
	// agree.
	if (bh) {
		if (block)
			BUG_ON(block != bh->b_blocknr);
		else
			block = bh->b_blocknr;
	}
	if (sbi->s_mount_state & ZID4_FC_REPLAY) {
		/* Replay writes straight to the bitmaps. */
		zid4_group_t group;
		u32 blkoff;
		zid4_get_group_no_and_offset(sb, block, &group, &blkoff);
		zid4_mb_mark_context(nullptr, sb, false, group, (zid4_grpblk_t)blkoff,
				     (zid4_grpblk_t)ZID4_NUM_B2C(sbi, count),
				     ZID4_MB_BITMAP_MARKED_CHECK | ZID4_MB_SYNC_UPDATE, nullptr);
		return;
	}
	if (!(flags & ZID4_FREE_BLOCKS_VALIDATED) && !zid4_inode_block_valid(inode, block, (unsigned int)count)) {
		zid4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %lu", (unsigned long long)block,
			   count);
		return;
	}
	flags |= ZID4_FREE_BLOCKS_VALIDATED;
	trace_zid4_free_blocks(inode, block, count, flags);
	if (bh && (flags & ZID4_FREE_BLOCKS_FORGET)) {
		BUG_ON(count > 1);
		__zid4_forget(__func__, __LINE__, handle, flags & ZID4_FREE_BLOCKS_METADATA, inode, bh, block);
	}
	/* Partial clusters at either end. */
	unsigned int ratio = sbi->s_cluster_ratio;
	// The mask gives the offset within a cluster only because the ratio is a power of two.
	unsigned int overflow = (unsigned int)(block & (ratio - 1));
	if (overflow) {
		if (flags & ZID4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER) {
			overflow = ratio - overflow;
			block += overflow;
			// The range ends inside the cluster that must be kept, so nothing is left to free.
			if (count <= overflow)
				return;
			count -= overflow;
		} else {
			block -= overflow;
			count += overflow;
		}
		// The range is no longer the one that was checked, so zid4_mb_clear_bb has to check it
		// again.
		flags &= ~ZID4_FREE_BLOCKS_VALIDATED;
	}
	overflow = (unsigned int)(count & (ratio - 1));
	if (overflow) {
		if (flags & ZID4_FREE_BLOCKS_NOFREE_LAST_CLUSTER) {
			if (count <= overflow)
				return;
			count -= overflow;
		} else {
			count += ratio - overflow;
		}
		flags &= ~ZID4_FREE_BLOCKS_VALIDATED;
	}
	// Comes after the rounding, so blocks added to fill up a cluster are forgotten too. A buffer
	// is looked up only for metadata; for data the call gets a null one.
	if (!bh && (flags & ZID4_FREE_BLOCKS_FORGET)) {
		for (unsigned long i = 0; i < count; i++) {
			cond_resched();
			struct buffer_head *tbh = nullptr;
			if (flags & ZID4_FREE_BLOCKS_METADATA)
				tbh = __find_get_block(sb->s_bdev, block + i, (unsigned int)sb->s_blocksize);
			__zid4_forget(__func__, __LINE__, handle, flags & ZID4_FREE_BLOCKS_METADATA, inode, tbh,
				      block + i);
		}
	}
	zid4_mb_clear_bb(handle, inode, block, count, flags);
}

// Called for a committed transaction: its clusters can now be reused. Each entry goes to its
// group's buddy first; the entries themselves are then freed or passed on to the discard list.
void zid4_process_freed_data(struct super_block *sb, tid_t commit_tid)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	LIST_HEAD(freed);
	/* The running transaction uses the other list. */
	list_splice_init(&sbi->s_freed_data_list[commit_tid & 1], &freed);
	struct zid4_free_data *entry, *tmp;
	list_for_each_entry(entry, &freed, efd_list)
		zid4_free_data_in_buddy(sb, entry);
	if (sbi->s_mount_opt & ZID4_MOUNT_DISCARD) {
		bool was_empty;
		{
			Guard<spinlock_t> g(&sbi->s_md_lock);
			// If the list was not empty, the work was queued when its first entries arrived, so it
			// is queued only on the change from empty.
			was_empty = list_empty(&sbi->s_discard_list);
			list_splice_tail_init(&freed, &sbi->s_discard_list);
		}
		if (was_empty)
			queue_work(system_unbound_wq, &sbi->s_discard_work);
		return;
	}
	// The safe walk is needed because each entry is freed while the list is being traversed.
	list_for_each_entry_safe(entry, tmp, &freed, efd_list)
		kmem_cache_free(zid4_free_data_cachep, entry);
}

// Makes a range free that no file owned, so there is no quota to return and no wait for a commit.
// The range must lie within one group, or -EINVAL is returned.
int zid4_group_add_blocks(struct zov2_journal_handle *handle, struct super_block *sb, zid4_fsblk_t block,
			  unsigned long count)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	zid4_fsblk_t last = block + count - 1;
	// Counts each cluster the range touches, not count divided by the ratio. With 16 blocks per
	// cluster, 4 blocks from block 14 end at block 17 and touch 2 clusters.
	zid4_grpblk_t clusters = (zid4_grpblk_t)(ZID4_B2C(sbi, last) - ZID4_B2C(sbi, block) + 1);
	if (count == 0 || clusters <= 0)
		return 0;
	zid4_group_t group;
	u32 bit;
	zid4_get_group_no_and_offset(sb, block, &group, &bit);
	if (bit + (unsigned int)clusters > sbi->s_clusters_per_group) {
		zid4_warning(sb, "too many blocks added to group %u", group);
		return -EINVAL;
	}
	struct zid4_buddy e4b;
	int err = zid4_mb_load_buddy(sb, group, &e4b);
	if (err)
		goto out;
	if (!zid4_sb_block_valid(sb, nullptr, block, (unsigned int)count)) {
		zid4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", (unsigned long long)block,
			   count);
		err = -EINVAL;
		goto unload;
	}
	{
		zid4_grpblk_t changed = 0;
		err = zid4_mb_mark_context(handle, sb, false, group, (zid4_grpblk_t)bit, clusters,
					   ZID4_MB_BITMAP_MARKED_CHECK, &changed);
		// As in zid4_mb_clear_bb, an error after bits have changed does not stop the update of the
		// buddy and the counter.
		if (err && !changed)
			goto unload;
		if (changed != clusters)
			zid4_error(sb, "bit already cleared in group %u", group);
		zid4_lock_group(sb, group);
		mb_free_blocks(nullptr, &e4b, (int)bit, clusters);
		zid4_unlock_group(sb, group);
		// Adds only the bits that really changed, so clusters that were free before are not
		// counted twice.
		percpu_counter_add(&sbi->s_freeclusters_counter, changed);
	}
unload:
	zid4_mb_unload_buddy(&e4b);
out:
	__zid4_std_error(sb, __func__, __LINE__, err);
	return err;
}
