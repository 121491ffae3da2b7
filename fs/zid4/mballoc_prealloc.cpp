/*
 * Allocation requests made into contexts: whether a request is served
 * per file or per CPU, how a data request is enlarged so files grow in
 * aligned chunks, and the preallocations that keep the surplus, from
 * their creation to their use, trimming and discarding.
 */
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/guard.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

#include <trace/events/zid4.h>

#include "mballoc.h"

namespace {

// Passes null through, so tree walks can test the result at either end; rb_entry on a null node
// would not reliably give null.
struct zid4_prealloc_space *pa_of(struct rb_node *node)
{
	return node ? rb_entry(node, struct zid4_prealloc_space, pa_node.inode_node) : nullptr;
}

bool zid4_fs_is_busy(struct zid4_sb_info *sbi) { return atomic_read(&sbi->s_lock_busy) > 2; }

/* Per file or per CPU: closed files being completed get neither;
 * small files share their CPU's locality group. */
void zid4_mb_group_or_file(struct zid4_allocation_context *ac)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	int bsbits = ac->ac_sb->s_blocksize_bits;
	// Requests without the data hint, and those bound to their goal, keep their flags and get no
	// locality group.
	if (!(ac->ac_flags & ZID4_MB_HINT_DATA) || (ac->ac_flags & ZID4_MB_HINT_GOAL_ONLY))
		return;
	// Both values are in blocks: size is where the request ends, isize the file size rounded up.
	// With 4096-byte blocks a 10000-byte file has isize 3, so one block at logical 2 ends exactly
	// at the file's end.
	loff_t size = (loff_t)ac->ac_o_ex.fe_logical + (loff_t)ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_o_ex.fe_len);
	loff_t isize = (i_size_read(ac->ac_inode) + ac->ac_sb->s_blocksize - 1) >> bsbits;
	bool inode_pa_eligible = true;
	if (size == isize && !zid4_fs_is_busy(sbi) && atomic_read(&ac->ac_inode->i_writecount) <= 0)
		inode_pa_eligible = false;
	// The larger of the two is compared, so a one-block write near the start of a big file is not
	// taken for a small file.
	bool group_pa_eligible = sbi->s_mb_group_prealloc > 0 && (size > isize ? size : isize) <= sbi->s_mb_stream_request;
	if (!group_pa_eligible) {
		// inode_pa_eligible counts only once the group path is ruled out; a small file with no
		// writers still goes to the locality group.
		if (inode_pa_eligible)
			ac->ac_flags |= ZID4_MB_STREAM_ALLOC;
		else
			ac->ac_flags |= ZID4_MB_HINT_NOPREALLOC;
		return;
	}
	// The task may move to another CPU after this; ac_lg remembers the group picked, and its
	// mutex, not the CPU, gives exclusion. The mutex is still held on return.
	ac->ac_lg = raw_cpu_ptr(sbi->s_locality_groups);
	ac->ac_flags |= ZID4_MB_HINT_GROUP_ALLOC;
	mutex_lock(&ac->ac_lg->lg_mutex);
}

// Sets only the physical position; fe_len and fe_logical keep their values.
void set_goal_block(struct super_block *sb, struct zid4_free_extent *ex, zid4_fsblk_t block)
{
	u32 off;
	zid4_get_group_no_and_offset(sb, block, &ex->fe_group, &off);
	ex->fe_start = (zid4_grpblk_t)off;
}

/* Narrows [start, end) to the gap between the file's preallocations
 * around the requested block. */
void zid4_mb_pa_adjust_overlap(struct zid4_allocation_context *ac, zid4_lblk_t *start, zid4_lblk_t *end)
{
	struct zid4_inode_info *ei = ZID4_I(ac->ac_inode);
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	zid4_lblk_t logical = ac->ac_o_ex.fe_logical;
	zid4_lblk_t new_start = *start, new_end = *end;
	Guard<rwlock_t, Read> g(&ei->i_prealloc_lock);
	struct zid4_prealloc_space *tmp = nullptr;
	// The last node visited is a direct neighbour of the block, on either side. With starts 0, 100
	// and 200, root 100 and block 150, the walk ends at 200, and rb_prev then supplies 100 as the
	// left one.
	for (struct rb_node *iter = ei->i_prealloc_node.rb_node; iter;) {
		tmp = pa_of(iter);
		iter = logical < tmp->pa_lstart ? iter->rb_left : iter->rb_right;
		Guard<spinlock_t> pl(&tmp->pa_lock);
		/* A live one covering the block would have been used. */
		WARN_ON_ONCE(!tmp->pa_deleted && logical >= tmp->pa_lstart && logical < pa_lend(sbi, tmp));
	}
	if (!tmp)
		return;
	struct zid4_prealloc_space *left, *right;
	if (tmp->pa_lstart < logical) {
		left = tmp;
		right = pa_of(rb_next(&tmp->pa_node.inode_node));
	} else {
		right = tmp;
		left = pa_of(rb_prev(&tmp->pa_node.inode_node));
	}
	auto deleted = [](struct zid4_prealloc_space *pa) {
		Guard<spinlock_t> pl(&pa->pa_lock);
		return pa->pa_deleted != 0;
	};
	// A deleted preallocation stays in the tree until its remover erases it, but it no longer
	// reserves its range, so the nearest live one sets the limit.
	while (left && deleted(left))
		left = pa_of(rb_prev(&left->pa_node.inode_node));
	while (right && deleted(right))
		right = pa_of(rb_next(&right->pa_node.inode_node));
	// A window of [0, 512) around block 150, with a left neighbour ending at 132 and a right one
	// starting at 200, shrinks to [132, 200).
	if (left && pa_lend(sbi, left) > new_start)
		new_start = (zid4_lblk_t)pa_lend(sbi, left);
	if (right && right->pa_lstart < new_end)
		new_end = right->pa_lstart;
	/* Nothing live may overlap what is left. */
	for (struct rb_node *n = rb_first(&ei->i_prealloc_node); n; n = rb_next(n)) {
		struct zid4_prealloc_space *pa = pa_of(n);
		Guard<spinlock_t> pl(&pa->pa_lock);
		WARN_ON_ONCE(!pa->pa_deleted && pa->pa_lstart < new_end && pa_lend(sbi, pa) > new_start);
	}
	*start = new_start;
	*end = new_end;
}

// Matters only for goal-only requests, which must get exactly their goal blocks. If a
// preallocation of 50 single-block clusters maps logical 100 to physical 5000, a goal at logical
// 110 has to be physical 5010 and at most 40 clusters long.
bool zid4_mb_pa_goal_check(struct zid4_allocation_context *ac, struct zid4_prealloc_space *pa)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	if (likely(!(ac->ac_flags & ZID4_MB_HINT_GOAL_ONLY)))
		return true;
	zid4_fsblk_t start = pa->pa_pstart + (ac->ac_g_ex.fe_logical - pa->pa_lstart);
	if (zid4_grp_offs_to_block(ac->ac_sb, &ac->ac_g_ex) != start)
		return false;
	if (ac->ac_g_ex.fe_len >
	    pa->pa_len - (zid4_grpblk_t)ZID4_B2C(sbi, ac->ac_g_ex.fe_logical - pa->pa_lstart))
		return false;
	return true;
}

// Takes the request from the front of the preallocation. Unlike zid4_mb_use_inode_pa it leaves
// pa_free alone, and the caller must already hold the reference that goes with ac_pa.
void zid4_mb_use_group_pa(struct zid4_allocation_context *ac, struct zid4_prealloc_space *pa)
{
	set_goal_block(ac->ac_sb, &ac->ac_b_ex, pa->pa_pstart);
	ac->ac_b_ex.fe_len = ac->ac_o_ex.fe_len;
	ac->ac_status = AC_STATUS_FOUND;
	ac->ac_pa = pa;
}

/* Keeps the candidate nearest the goal, holding a reference on it only. */
struct zid4_prealloc_space *zid4_mb_check_group_pa(zid4_fsblk_t goal_block, struct zid4_prealloc_space *pa,
						   struct zid4_prealloc_space *cpa)
{
	if (!cpa) {
		atomic_inc(&pa->pa_count);
		return pa;
	}
	// Block numbers are unsigned, so the smaller is subtracted from the larger. For goal 1000, a
	// candidate at 1050 (distance 50) replaces one at 900 (distance 100); a tie keeps the earlier
	// one.
	zid4_fsblk_t cur = goal_block > cpa->pa_pstart ? goal_block - cpa->pa_pstart : cpa->pa_pstart - goal_block;
	zid4_fsblk_t now = goal_block > pa->pa_pstart ? goal_block - pa->pa_pstart : pa->pa_pstart - goal_block;
	if (cur <= now)
		return cpa;
	atomic_dec(&cpa->pa_count);
	atomic_inc(&pa->pa_count);
	return pa;
}

// The caller holds i_prealloc_lock for writing. Equal starts go right, the same turn the lookups
// take, so a deleted entry and its replacement can share a start.
void zid4_mb_pa_rb_insert(struct rb_root *root, struct rb_node *new_node)
{
	struct rb_node **iter = &root->rb_node, *parent = nullptr;
	struct zid4_prealloc_space *new_pa = pa_of(new_node);
	while (*iter) {
		parent = *iter;
		iter = new_pa->pa_lstart < pa_of(parent)->pa_lstart ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(new_node, parent, iter);
	rb_insert_color(new_node, root);
}

// Gives floor(log2(n)), capped at the last list: 20 yields fls(20) - 1 = 4. n must be at least 1,
// since 0 would give index -1.
int order_of(zid4_grpblk_t n)
{
	int order = fls((unsigned int)n) - 1;
	return order < PREALLOC_TB_SIZE - 1 ? order : PREALLOC_TB_SIZE - 1;
}

} // namespace

void zid4_mb_initialize_context(struct zid4_allocation_context *ac, struct zid4_allocation_request *ar)
{
	struct super_block *sb = ar->inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	unsigned int len = ar->len;
	// One extent lies within a single group, so a longer request is cut to a group's worth and the
	// caller may get less than it asked for.
	if (len >= sbi->s_clusters_per_group)
		len = (unsigned int)sbi->s_clusters_per_group;
	zid4_fsblk_t goal = ar->goal;
	// A goal outside the file system is only a bad hint, so the search starts at the first data
	// block instead of failing.
	if (goal < le32_to_cpu(es->s_first_data_block) || goal >= zid4_blocks_count(es))
		goal = le32_to_cpu(es->s_first_data_block);
	zid4_group_t group;
	u32 block;
	zid4_get_group_no_and_offset(sb, goal, &group, &block);

	// Rounds down to the cluster's first block, which relies on the ratio being a power of two:
	// with ratio 16, logical 37 becomes 32.
	ac->ac_b_ex.fe_logical = (zid4_lblk_t)(ar->logical & ~((zid4_lblk_t)sbi->s_cluster_ratio - 1));
	ac->ac_status = AC_STATUS_CONTINUE;
	ac->ac_sb = sb;
	ac->ac_inode = ar->inode;
	ac->ac_o_ex.fe_logical = ac->ac_b_ex.fe_logical;
	ac->ac_o_ex.fe_group = group;
	ac->ac_o_ex.fe_start = (zid4_grpblk_t)block;
	ac->ac_o_ex.fe_len = (zid4_grpblk_t)len;
	// ac_o_ex stays the caller's request from here on; normalising enlarges ac_g_ex only.
	ac->ac_g_ex = ac->ac_o_ex;
	ac->ac_orig_goal_len = (zid4_grpblk_t)len;
	ac->ac_flags = ar->flags;
	// Has to come last, as it reads the flags, inode and original extent set above.
	zid4_mb_group_or_file(ac);
}

// Turns the goal into a larger aligned window that still contains the requested block. The window
// is trimmed against logical neighbours and existing preallocations before a physical goal is
// picked.
void zid4_mb_normalize_request(struct zid4_allocation_context *ac, struct zid4_allocation_request *ar)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	struct super_block *sb = ac->ac_sb;
	if (!(ac->ac_flags & ZID4_MB_HINT_DATA))
		return;
	if (unlikely(ac->ac_flags & ZID4_MB_HINT_GOAL_ONLY))
		return;
	if (ac->ac_flags & ZID4_MB_HINT_NOPREALLOC)
		return;
	if (ac->ac_flags & ZID4_MB_HINT_GROUP_ALLOC) {
		BUG_ON(!ac->ac_lg);
		// Group requests change only the length wanted; ac_orig_goal_len still holds the caller's
		// length.
		ac->ac_g_ex.fe_len = (zid4_grpblk_t)sbi->s_mb_group_prealloc;
		return;
	}
	int bsbits = sb->s_blocksize_bits;
	u64 logical = ac->ac_o_ex.fe_logical;
	u64 size = (logical + ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_o_ex.fe_len)) << bsbits;
	if (size < (u64)i_size_read(ac->ac_inode))
		size = (u64)i_size_read(ac->ac_inode);
	// Compared below to limit the window by block size. With 1 KiB blocks max is 2048, so anything
	// above 1 MiB gets a 2 MiB window; with 4 KiB blocks it is 8192, so the window never exceeds 8
	// MiB.
	u64 max = 2u << bsbits;
	u64 start_off = 0;
	constexpr u64 KiB = 1024, MiB = 1024 * 1024;
	// Up to 1 MiB the window starts at block 0 and is the next step up: an expected size of 20 KiB
	// gives 32 KiB.
	if (size <= 16 * KiB) {
		size = 16 * KiB;
	} else if (size <= 32 * KiB) {
		size = 32 * KiB;
	} else if (size <= 64 * KiB) {
		size = 64 * KiB;
	} else if (size <= 128 * KiB) {
		size = 128 * KiB;
	} else if (size <= 256 * KiB) {
		size = 256 * KiB;
	} else if (size <= 512 * KiB) {
		size = 512 * KiB;
	} else if (size <= 1 * MiB) {
		size = 1 * MiB;
	} else if (size <= 4 * MiB || max <= 2048) {
		// The two shifts align the start to 2 MiB. With 4 KiB blocks, logical 1000 gives 1000 >> 9
		// = 1, so the window starts at block 512 and covers 512 blocks. The branches below do the
		// same for 4 and 8 MiB.
		start_off = (logical >> (21 - bsbits)) << 21;
		size = 2 * MiB;
	} else if (size <= 8 * MiB || max <= 4096) {
		start_off = (logical >> (22 - bsbits)) << 22;
		size = 4 * MiB;
	} else if (ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_o_ex.fe_len) <= (8 * MiB) >> bsbits || max <= 8192) {
		start_off = (logical >> (23 - bsbits)) << 23;
		size = 8 * MiB;
	} else {
		// A request this large is taken as it stands, without alignment or surplus.
		start_off = logical << bsbits;
		size = ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_o_ex.fe_len) << bsbits;
	}
	u64 start = start_off >> bsbits;
	size >>= bsbits;
	/* Keep the window inside the request's group. */
	u64 group_start = logical - logical % sbi->s_blocks_per_group;
	// Needed because the later cap on size cuts from the tail. With 1024-block groups and block
	// 1500, a window [0, 2048) would be cut to [0, 1024) and lose the block; starting at 1024
	// keeps it.
	if (start < group_start)
		start = group_start;
	if (start + size > ZID4_MAX_LOGICAL_BLOCK)
		size = ZID4_MAX_LOGICAL_BLOCK - start;
	// A zero pleft or pright means no neighbour. With start 0, size 512 and lleft 99, the window
	// becomes 412 blocks from 100, its end unchanged.
	if (ar->pleft && start <= ar->lleft) {
		size -= ar->lleft + 1 - start;
		start = ar->lleft + 1;
	}
	// Leaves size equal to lright - start, so the window stops just before the right neighbour.
	if (ar->pright && start + size - 1 >= ar->lright)
		size -= start + size - ar->lright;
	if (size > sbi->s_blocks_per_group)
		size = sbi->s_blocks_per_group;
	zid4_lblk_t lstart = (zid4_lblk_t)start, lend = (zid4_lblk_t)(start + size);
	zid4_mb_pa_adjust_overlap(ac, &lstart, &lend);
	size = lend - lstart;
	// All trimming must leave the requested block inside the window; an allocation from any other
	// window would not serve the request, so this is fatal.
	if (lstart > ac->ac_o_ex.fe_logical || lend <= ac->ac_o_ex.fe_logical || size < 1 ||
	    size > sbi->s_blocks_per_group) {
		zid4_msg(sb, KERN_ERR, "start %lu, size %lu, fe_logical %lu", (unsigned long)lstart,
			 (unsigned long)size, (unsigned long)ac->ac_o_ex.fe_logical);
		BUG();
	}
	ac->ac_g_ex.fe_logical = lstart;
	ac->ac_g_ex.fe_len = (zid4_grpblk_t)ZID4_NUM_B2C(sbi, size);
	// Remembered so zid4_mb_new_inode_pa can tell when the search found less than the goal.
	ac->ac_orig_goal_len = ac->ac_g_ex.fe_len;

	/* Prefer continuing the left neighbour, else ending at the right one. */
	zid4_fsblk_t first_data = le32_to_cpu(sbi->s_es->s_first_data_block);
	// Aims so that the window's last block touches the right neighbour; the two comparisons stop
	// the subtraction from wrapping or landing before the first data block.
	if (ar->pright && lend == ar->lright && ar->pright >= size && ar->pright - size >= first_data) {
		set_goal_block(sb, &ac->ac_g_ex, ar->pright - size);
		ac->ac_flags |= ZID4_MB_HINT_TRY_GOAL;
	}
	// Runs second on purpose: when both neighbours qualify, this overwrites the goal set for the
	// right one.
	if (ar->pleft && ar->lleft + 1 == lstart && ar->pleft + 1 < zid4_blocks_count(sbi->s_es)) {
		set_goal_block(sb, &ac->ac_g_ex, ar->pleft + 1);
		ac->ac_flags |= ZID4_MB_HINT_TRY_GOAL;
	}
}

// Maps the request through the fixed logical-to-physical offset and takes what fits. With logical
// 100 at physical 5000 and length 64, 20 blocks at 150 start at 5050 and stop at 5064, giving 14.
// The caller holds pa_lock, or owns a preallocation nobody else can reach yet.
void zid4_mb_use_inode_pa(struct zid4_allocation_context *ac, struct zid4_prealloc_space *pa)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	zid4_fsblk_t start = pa->pa_pstart + (ac->ac_o_ex.fe_logical - pa->pa_lstart);
	zid4_fsblk_t end = pa->pa_pstart + ZID4_C2B(sbi, (zid4_fsblk_t)pa->pa_len);
	zid4_fsblk_t want = start + ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_o_ex.fe_len);
	if (want < end)
		end = want;
	zid4_grpblk_t len = (zid4_grpblk_t)ZID4_NUM_B2C(sbi, end - start);
	set_goal_block(ac->ac_sb, &ac->ac_b_ex, start);
	ac->ac_b_ex.fe_len = len;
	ac->ac_status = AC_STATUS_FOUND;
	ac->ac_pa = pa;
	BUG_ON(len <= 0);
	BUG_ON(pa->pa_free < len);
	pa->pa_free -= len;
}

// Tries the file's own tree first, then the locality group. On true, ac_b_ex is filled in and
// ac_pa carries a counted reference that must be dropped later.
bool zid4_mb_use_preallocated(struct zid4_allocation_context *ac)
{
	struct zid4_sb_info *sbi = ZID4_SB(ac->ac_sb);
	if (!(ac->ac_flags & ZID4_MB_HINT_DATA))
		return false;
	struct zid4_inode_info *ei = ZID4_I(ac->ac_inode);
	zid4_lblk_t logical = ac->ac_o_ex.fe_logical;
	read_lock(&ei->i_prealloc_lock);
	struct zid4_prealloc_space *tmp = nullptr;
	for (struct rb_node *iter = ei->i_prealloc_node.rb_node; iter;) {
		tmp = pa_of(iter);
		iter = logical < tmp->pa_lstart ? iter->rb_left : iter->rb_right;
	}
	// The descent may stop on the right neighbour, which cannot cover the block, so one step back
	// finds the left one.
	if (tmp && tmp->pa_lstart > logical)
		tmp = pa_of(rb_prev(&tmp->pa_node.inode_node));
	/* The first live one at or left of the block, its lock kept. */
	while (tmp) {
		spin_lock(&tmp->pa_lock);
		if (!tmp->pa_deleted)
			break;
		spin_unlock(&tmp->pa_lock);
		tmp = pa_of(rb_prev(&tmp->pa_node.inode_node));
	}
	if (tmp) {
		bool usable = logical < pa_lend(sbi, tmp);
		/* Block-mapped files address only 32-bit blocks. */
		if (usable && !zid4_test_inode_flag(ac->ac_inode, ZID4_INODE_EXTENTS) &&
		    tmp->pa_pstart + ZID4_C2B(sbi, (zid4_fsblk_t)tmp->pa_len) > 0xFFFFFFFFull)
			usable = false;
		if (usable && tmp->pa_free && zid4_mb_pa_goal_check(ac, tmp)) {
			// Taken under pa_lock, the lock under which the discard paths test pa_count, so none
			// of them can claim this preallocation in between.
			atomic_inc(&tmp->pa_count);
			zid4_mb_use_inode_pa(ac, tmp);
			spin_unlock(&tmp->pa_lock);
			read_unlock(&ei->i_prealloc_lock);
			return true;
		}
		WARN_ON_ONCE(usable && tmp->pa_free == 0);
		spin_unlock(&tmp->pa_lock);
	}
	read_unlock(&ei->i_prealloc_lock);

	if (!(ac->ac_flags & ZID4_MB_HINT_GROUP_ALLOC) || !ac->ac_lg)
		return false;
	struct zid4_locality_group *lg = ac->ac_lg;
	zid4_fsblk_t goal_block = zid4_grp_offs_to_block(ac->ac_sb, &ac->ac_g_ex);
	struct zid4_prealloc_space *cpa = nullptr;
	// Lists are grouped by free space, so lower orders cannot fit. A request for 20 starts at list
	// 4, which begins at 16, so each entry's pa_free must still be checked. All higher lists are
	// searched too, for the start nearest the goal.
	for (int i = order_of(ac->ac_o_ex.fe_len); i < PREALLOC_TB_SIZE; i++) {
		rcu_read_lock();
		struct zid4_prealloc_space *pa;
		list_for_each_entry_rcu(pa, &lg->lg_prealloc_list[i], pa_node.lg_list) {
			Guard<spinlock_t> pl(&pa->pa_lock);
			if (!pa->pa_deleted && pa->pa_free >= ac->ac_o_ex.fe_len)
				cpa = zid4_mb_check_group_pa(goal_block, pa, cpa);
		}
		rcu_read_unlock();
	}
	if (!cpa)
		return false;
	// The reference taken on cpa keeps it alive after the RCU section and now passes to ac_pa.
	zid4_mb_use_group_pa(ac, cpa);
	return true;
}

// Turns the extent just found into a preallocation, serves the request from it and publishes the
// rest. ac_pa must already point to an allocated structure, and the extent must be longer than the
// request, or there would be no surplus to keep.
void zid4_mb_new_inode_pa(struct zid4_allocation_context *ac)
{
	struct super_block *sb = ac->ac_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	BUG_ON(ac->ac_o_ex.fe_len >= ac->ac_b_ex.fe_len);
	BUG_ON(ac->ac_status != AC_STATUS_FOUND);
	BUG_ON(!S_ISREG(ac->ac_inode->i_mode));
	BUG_ON(!ac->ac_pa);
	struct zid4_prealloc_space *pa = ac->ac_pa;
	if (ac->ac_b_ex.fe_len < ac->ac_orig_goal_len) {
		/* Less than the goal was found: place it inside the goal
		 * window, covering the requested block, as far right as that
		 * allows so the file keeps growing contiguously. */
		zid4_lblk_t found = (zid4_lblk_t)ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_b_ex.fe_len);
		zid4_lblk_t goal_end =
			ac->ac_g_ex.fe_logical + (zid4_lblk_t)ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_orig_goal_len);
		zid4_lblk_t o_end = ac->ac_o_ex.fe_logical + (zid4_lblk_t)ZID4_C2B(sbi, (zid4_fsblk_t)ac->ac_o_ex.fe_len);
		// For a goal window [0, 512) and 100 blocks found: a request at [450, 460) gives start
		// 412, flush with the window's end; one at [50, 60) gives 0; one at [150, 160) fits
		// neither and starts at 150 itself.
		zid4_lblk_t new_start = goal_end - found;
		if (new_start > ac->ac_o_ex.fe_logical) {
			new_start = ac->ac_g_ex.fe_logical;
			if (o_end > new_start + found)
				new_start = ac->ac_o_ex.fe_logical;
		}
		ac->ac_b_ex.fe_logical = new_start;
	}
	// Copied now because zid4_mb_use_inode_pa below rewrites ac_b_ex to just the part handed to
	// this request.
	pa->pa_lstart = ac->ac_b_ex.fe_logical;
	pa->pa_pstart = zid4_grp_offs_to_block(sb, &ac->ac_b_ex);
	pa->pa_len = ac->ac_b_ex.fe_len;
	pa->pa_free = pa->pa_len;
	spin_lock_init(&pa->pa_lock);
	INIT_LIST_HEAD(&pa->pa_group_list);
	pa->pa_deleted = 0;
	pa->pa_type = MB_INODE_PA;
	trace_zid4_mb_new_inode_pa(ac, pa);
	atomic_add(pa->pa_free, &sbi->s_mb_preallocated);
	// Done before the preallocation is linked anywhere: nobody else can see it, so pa_lock is not
	// needed and the request is certain to get its share.
	zid4_mb_use_inode_pa(ac, pa);

	struct zid4_group_info *grp = zid4_get_group_info(sb, ac->ac_b_ex.fe_group);
	if (!grp)
		return;
	struct zid4_inode_info *ei = ZID4_I(ac->ac_inode);
	// Other paths change this list under the group lock, so the caller has to hold it here.
	list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
	pa->pa_node_lock.inode_lock = &ei->i_prealloc_lock;
	pa->pa_inode = ac->ac_inode;
	{
		Guard<rwlock_t, Write> g(&ei->i_prealloc_lock);
		zid4_mb_pa_rb_insert(&ei->i_prealloc_node, &pa->pa_node.inode_node);
	}
	// Balanced by the decrement in zid4_mb_mark_pa_deleted.
	atomic_inc(&ei->i_prealloc_active);
}

// Only the group's list is joined here; zid4_mb_add_n_trim puts the preallocation on a locality
// list.
void zid4_mb_new_group_pa(struct zid4_allocation_context *ac)
{
	struct super_block *sb = ac->ac_sb;
	BUG_ON(ac->ac_o_ex.fe_len >= ac->ac_b_ex.fe_len);
	BUG_ON(ac->ac_status != AC_STATUS_FOUND);
	BUG_ON(!ac->ac_pa);
	struct zid4_prealloc_space *pa = ac->ac_pa;
	pa->pa_pstart = zid4_grp_offs_to_block(sb, &ac->ac_b_ex);
	// Blocks shared by many files have no logical position, so the physical start stands in;
	// pa_inode is null for the same reason.
	pa->pa_lstart = (zid4_lblk_t)pa->pa_pstart;
	pa->pa_len = ac->ac_b_ex.fe_len;
	pa->pa_free = pa->pa_len;
	spin_lock_init(&pa->pa_lock);
	INIT_LIST_HEAD(&pa->pa_node.lg_list);
	INIT_LIST_HEAD(&pa->pa_group_list);
	pa->pa_deleted = 0;
	pa->pa_type = MB_GROUP_PA;
	trace_zid4_mb_new_group_pa(ac, pa);
	zid4_mb_use_group_pa(ac, pa);
	atomic_add(pa->pa_free, &ZID4_SB(sb)->s_mb_preallocated);

	struct zid4_group_info *grp = zid4_get_group_info(sb, ac->ac_b_ex.fe_group);
	if (!grp)
		return;
	BUG_ON(!ac->ac_lg);
	list_add(&pa->pa_group_list, &grp->bb_prealloc_list);
	pa->pa_node_lock.lg_lock = &ac->ac_lg->lg_prealloc_lock;
	pa->pa_inode = nullptr;
}

// The caller holds pa_lock. Setting pa_deleted claims the removal: whoever sets it unlinks and
// frees, and others skip the entry. A second call only warns, so the active count drops once.
void zid4_mb_mark_pa_deleted(struct super_block *sb, struct zid4_prealloc_space *pa)
{
	if (pa->pa_deleted) {
		zid4_warning(sb, "deleted pa, type:%d, pblk:%llu, lblk:%u, len:%d\n", pa->pa_type,
			     (unsigned long long)pa->pa_pstart, pa->pa_lstart, pa->pa_len);
		return;
	}
	pa->pa_deleted = 1;
	if (pa->pa_type == MB_INODE_PA)
		atomic_dec(&ZID4_I(pa->pa_inode)->i_prealloc_active);
}

// Final step of each removal: no references may remain and pa_deleted must be set.
void zid4_mb_pa_free(struct zid4_prealloc_space *pa)
{
	BUG_ON(!pa);
	BUG_ON(atomic_read(&pa->pa_count));
	BUG_ON(pa->pa_deleted == 0);
	kmem_cache_free(zid4_pspace_cachep, pa);
}

void zid4_mb_pa_callback(struct rcu_head *head)
{
	zid4_mb_pa_free(container_of(head, struct zid4_prealloc_space, u.pa_rcu));
}

// Gives back a preallocation structure that was prepared but not used. An unexpected count is
// warned about and forced to zero, because zid4_mb_pa_free insists on that.
void zid4_mb_pa_put_free(struct zid4_allocation_context *ac)
{
	struct zid4_prealloc_space *pa = ac->ac_pa;
	ac->ac_pa = nullptr;
	if (WARN_ON(!atomic_dec_and_test(&pa->pa_count)))
		atomic_set(&pa->pa_count, 0);
	/* It was never linked anywhere. */
	pa->pa_deleted = 1;
	zid4_mb_pa_free(pa);
}

void zid4_mb_put_pa(struct zid4_allocation_context *ac, struct super_block *sb, struct zid4_prealloc_space *pa)
{
	(void)ac;
	spin_lock(&pa->pa_lock);
	// The decrement stands first, so the reference is dropped whatever the other tests say. Only
	// the last user of a used-up, still live preallocation goes on to remove it.
	if (!atomic_dec_and_test(&pa->pa_count) || pa->pa_free != 0 || pa->pa_deleted) {
		spin_unlock(&pa->pa_lock);
		return;
	}
	zid4_mb_mark_pa_deleted(sb, pa);
	// Must be released before the group lock is taken: zid4_mb_discard_group_preallocations nests
	// pa_lock inside the group lock. Being marked deleted keeps others off in the meantime.
	spin_unlock(&pa->pa_lock);
	/* A used-up group preallocation's start points past its end. */
	zid4_fsblk_t grp_blk = pa->pa_pstart;
	// If the last block used was 32767 with 32768 blocks per group, the start is now 32768, in
	// group 1; one less names group 0, whose list holds the entry.
	if (pa->pa_type == MB_GROUP_PA)
		grp_blk--;
	zid4_group_t grp = zid4_get_group_number(sb, grp_blk);
	zid4_lock_group(sb, grp);
	list_del(&pa->pa_group_list);
	zid4_unlock_group(sb, grp);
	if (pa->pa_type == MB_INODE_PA) {
		{
			Guard<rwlock_t, Write> g(pa->pa_node_lock.inode_lock);
			rb_erase(&pa->pa_node.inode_node, &ZID4_I(pa->pa_inode)->i_prealloc_node);
		}
		// Tree readers hold i_prealloc_lock, so once erased it can be freed at once. Locality
		// lists are walked under RCU only, hence the deferred free in the other branch.
		zid4_mb_pa_free(pa);
	} else {
		{
			Guard<spinlock_t> g(pa->pa_node_lock.lg_lock);
			list_del_rcu(&pa->pa_node.lg_list);
		}
		call_rcu(&pa->u.pa_rcu, zid4_mb_pa_callback);
	}
}

// Files the preallocation by its remaining space, then trims the list if it has grown too long.
void zid4_mb_add_n_trim(struct zid4_allocation_context *ac)
{
	struct zid4_prealloc_space *pa = ac->ac_pa;
	struct zid4_locality_group *lg = ac->ac_lg;
	int order = order_of(pa->pa_free);
	int count = 1;
	bool added = false;
	{
		Guard<spinlock_t> g(&lg->lg_prealloc_lock);
		struct zid4_prealloc_space *tmp;
		// The walk goes on after the insertion because count needs every live entry; it starts at
		// 1 for the new one.
		list_for_each_entry(tmp, &lg->lg_prealloc_list[order], pa_node.lg_list) {
			Guard<spinlock_t> pl(&tmp->pa_lock);
			if (tmp->pa_deleted)
				continue;
			if (!added && pa->pa_free < tmp->pa_free) {
				/* Before the first larger one: the list stays sorted. */
				list_add_tail_rcu(&pa->pa_node.lg_list, &tmp->pa_node.lg_list);
				added = true;
			}
			count++;
		}
		if (!added)
			list_add_tail_rcu(&pa->pa_node.lg_list, &lg->lg_prealloc_list[order]);
	}
	// Called after the guard's scope ends, since the discard takes lg_prealloc_lock itself.
	if (count > ZID4_MB_LG_LIST_TRIM)
		zid4_mb_discard_lg_preallocations(ac->ac_sb, lg, order, count);
}

// Returns the unused clusters to the buddy. The caller holds the group lock and has marked the
// preallocation deleted.
void zid4_mb_release_inode_pa(struct zid4_buddy *e4b, struct buffer_head *bitmap_bh,
			      struct zid4_prealloc_space *pa)
{
	struct super_block *sb = e4b->bd_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	BUG_ON(pa->pa_deleted == 0);
	zid4_group_t group;
	u32 bit32;
	zid4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit32);
	BUG_ON(group != e4b->bd_group && pa->pa_len != 0);
	int bit = (int)bit32, end = bit + pa->pa_len;
	int free = 0;
	/* Clusters handed out are set on disk; the clear ones were never used. */
	while (bit < end) {
		bit = zid4_mb_find_next(bitmap_bh->b_data, end, bit, false);
		if (bit >= end)
			break;
		// For clusters 100 to 109 with 100 to 103 set, the first clear bit is 104 and the run ends
		// at 110, so 6 are freed.
		int next = zid4_mb_find_next(bitmap_bh->b_data, end, bit, true);
		free += next - bit;
		zid4_fsblk_t start = zid4_group_first_block_no(sb, group) + ZID4_C2B(sbi, (zid4_fsblk_t)bit);
		trace_zid4_mballoc_discard(sb, nullptr, group, bit, next - bit);
		trace_zid4_mb_release_inode_pa(pa, start, (unsigned int)(next - bit));
		mb_free_blocks(pa->pa_inode, e4b, bit, next - bit);
		// The bit at next is set or past the end, so it need not be looked at again.
		bit = next + 1;
	}
	// The clear bits must match the free count kept in memory; a mismatch is reported, and the
	// statistics use the number found in the bitmap.
	if (free != pa->pa_free) {
		zid4_msg(sb, KERN_CRIT, "pa %p: logic %lu, phys. %lu, len %d", (void *)pa, (unsigned long)pa->pa_lstart,
			 (unsigned long)pa->pa_pstart, pa->pa_len);
		__zid4_grp_locked_error(__func__, __LINE__, sb, group, 0, 0, "free %u, pa_free %u", free, pa->pa_free);
	}
	atomic_add(free, &sbi->s_mb_discarded);
}

// Frees pa_len clusters from pa_pstart in one piece without consulting the bitmap, so those fields
// must describe only the unused remainder.
void zid4_mb_release_group_pa(struct zid4_buddy *e4b, struct zid4_prealloc_space *pa)
{
	struct super_block *sb = e4b->bd_sb;
	zid4_group_t group;
	u32 bit;
	trace_zid4_mb_release_group_pa(sb, pa);
	zid4_get_group_no_and_offset(sb, pa->pa_pstart, &group, &bit);
	// An empty preallocation may point into the next group, so only a nonempty one counts as
	// misplaced.
	if (unlikely(group != e4b->bd_group && pa->pa_len != 0)) {
		zid4_warning(sb, "bad group: expected %u, group %u, pa_start %llu", e4b->bd_group, group,
			     (unsigned long long)pa->pa_pstart);
		return;
	}
	mb_free_blocks(pa->pa_inode, e4b, (int)bit, pa->pa_len);
	atomic_add(pa->pa_len, &ZID4_SB(sb)->s_mb_discarded);
	trace_zid4_mballoc_discard(sb, nullptr, group, (zid4_grpblk_t)bit, pa->pa_len);
}

// Returns the clusters freed, and 0 also when the bitmap or buddy cannot be loaded. busy is only
// ever set to 1, so the caller must clear it beforehand.
int zid4_mb_discard_group_preallocations(struct super_block *sb, zid4_group_t group, int *busy)
{
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	if (!grp || list_empty(&grp->bb_prealloc_list))
		return 0;
	struct buffer_head *bitmap_bh = zid4_read_block_bitmap(sb, group);
	if (IS_ERR(bitmap_bh)) {
		int err = (int)PTR_ERR(bitmap_bh);
		__zid4_error(sb, __func__, __LINE__, false, -err, 0, "Error %d reading block bitmap for %u", err, group);
		return 0;
	}
	struct zid4_buddy e4b;
	int err = zid4_mb_load_buddy(sb, group, &e4b);
	if (err) {
		zid4_warning(sb, "Error %d loading buddy information for %u", err, group);
		brelse(bitmap_bh);
		return 0;
	}
	int free = 0;
	LIST_HEAD(list);
	zid4_lock_group(sb, group);
	struct zid4_prealloc_space *pa, *tmp;
	list_for_each_entry_safe(pa, tmp, &grp->bb_prealloc_list, pa_group_list) {
		spin_lock(&pa->pa_lock);
		if (atomic_read(&pa->pa_count)) {
			spin_unlock(&pa->pa_lock);
			*busy = 1;
			continue;
		}
		// Another path has claimed it and will take it off this list once it gets the group lock.
		if (pa->pa_deleted) {
			spin_unlock(&pa->pa_lock);
			continue;
		}
		zid4_mb_mark_pa_deleted(sb, pa);
		if (!free)
			this_cpu_inc(discard_pa_seq);
		free += pa->pa_free;
		spin_unlock(&pa->pa_lock);
		list_del(&pa->pa_group_list);
		// Claimed entries move to a private list, so the second loop can take the tree and
		// locality locks without holding any pa_lock.
		list_add(&pa->u.pa_tmp_list, &list);
	}
	list_for_each_entry_safe(pa, tmp, &list, u.pa_tmp_list) {
		list_del(&pa->u.pa_tmp_list);
		if (pa->pa_type == MB_GROUP_PA) {
			{
				// This nests inside the group lock, an order the other discard paths must not
				// reverse.
				Guard<spinlock_t> g(pa->pa_node_lock.lg_lock);
				list_del_rcu(&pa->pa_node.lg_list);
			}
			zid4_mb_release_group_pa(&e4b, pa);
			call_rcu(&pa->u.pa_rcu, zid4_mb_pa_callback);
		} else {
			{
				Guard<rwlock_t, Write> g(pa->pa_node_lock.inode_lock);
				rb_erase(&pa->pa_node.inode_node, &ZID4_I(pa->pa_inode)->i_prealloc_node);
			}
			zid4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
			zid4_mb_pa_free(pa);
		}
	}
	zid4_unlock_group(sb, group);
	zid4_mb_unload_buddy(&e4b);
	brelse(bitmap_bh);
	return free;
}

// total_entries is the caller's count of live entries. The list runs from least to most free
// space, so the smallest remainders go first: nine entries with a keep limit of five would lose
// four.
void zid4_mb_discard_lg_preallocations(struct super_block *sb, struct zid4_locality_group *lg, int order,
				       int total_entries)
{
	LIST_HEAD(discard_list);
	{
		Guard<spinlock_t> g(&lg->lg_prealloc_lock);
		struct zid4_prealloc_space *pa, *tmp;
		list_for_each_entry_safe(pa, tmp, &lg->lg_prealloc_list[order], pa_node.lg_list) {
			spin_lock(&pa->pa_lock);
			if (atomic_read(&pa->pa_count) || pa->pa_deleted) {
				/* In use, or being removed by someone else. */
				spin_unlock(&pa->pa_lock);
				continue;
			}
			BUG_ON(pa->pa_type != MB_GROUP_PA);
			zid4_mb_mark_pa_deleted(sb, pa);
			spin_unlock(&pa->pa_lock);
			list_del_rcu(&pa->pa_node.lg_list);
			list_add(&pa->u.pa_tmp_list, &discard_list);
			total_entries--;
			if (total_entries <= ZID4_MB_LG_LIST_KEEP)
				break;
		}
	}
	struct zid4_prealloc_space *pa, *tmp;
	// Runs after lg_prealloc_lock is dropped, because the group lock is taken here and the
	// per-group discard nests the two the other way round.
	list_for_each_entry_safe(pa, tmp, &discard_list, u.pa_tmp_list) {
		zid4_group_t group = zid4_get_group_number(sb, pa->pa_pstart);
		struct zid4_buddy e4b;
		list_del(&pa->u.pa_tmp_list);
		// The entries are already deleted and off their list, so nobody else would release them;
		// the load must therefore not fail for lack of memory. GFP_NOFS keeps reclaim from
		// re-entering the file system.
		int err = zid4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
		if (err) {
			__zid4_error(sb, __func__, __LINE__, false, -err, 0, "Error %d loading buddy information for %u",
				     err, group);
			continue;
		}
		zid4_lock_group(sb, group);
		list_del(&pa->pa_group_list);
		zid4_mb_release_group_pa(&e4b, pa);
		zid4_unlock_group(sb, group);
		zid4_mb_unload_buddy(&e4b);
		call_rcu(&pa->u.pa_rcu, zid4_mb_pa_callback);
	}
}

// Collects the file's preallocations under the tree lock, then releases them group by group
// without it. Only regular files have any, and fast-commit replay skips the work.
void zid4_discard_preallocations(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct super_block *sb = inode->i_sb;
	if (!S_ISREG(inode->i_mode))
		return;
	if (ZID4_SB(sb)->s_mount_state & ZID4_FC_REPLAY)
		return;
	trace_zid4_discard_preallocations(inode, (unsigned int)atomic_read(&ei->i_prealloc_active));
	LIST_HEAD(list);
repeat:
	// Each retry starts again from the first node, since the tree may have changed while unlocked;
	// entries already collected stay on the private list.
	write_lock(&ei->i_prealloc_lock);
	for (struct rb_node *iter = rb_first(&ei->i_prealloc_node); iter;) {
		struct zid4_prealloc_space *pa = pa_of(iter);
		// Fetched before the current node is erased, because rb_next needs its links.
		iter = rb_next(iter);
		spin_lock(&pa->pa_lock);
		if (atomic_read(&pa->pa_count)) {
			spin_unlock(&pa->pa_lock);
			write_unlock(&ei->i_prealloc_lock);
			printk(KERN_ERR "uh-oh! used pa while discarding\n");
			WARN_ON(1);
			// An allocation still holds a reference. Both locks are dropped before sleeping for a
			// second, so that its holder can finish.
			schedule_timeout_uninterruptible(HZ);
			goto repeat;
		}
		if (pa->pa_deleted) {
			/* Someone else is removing it; let them finish. */
			spin_unlock(&pa->pa_lock);
			write_unlock(&ei->i_prealloc_lock);
			schedule_timeout_uninterruptible(HZ);
			goto repeat;
		}
		zid4_mb_mark_pa_deleted(sb, pa);
		spin_unlock(&pa->pa_lock);
		rb_erase(&pa->pa_node.inode_node, &ei->i_prealloc_node);
		list_add(&pa->u.pa_tmp_list, &list);
	}
	write_unlock(&ei->i_prealloc_lock);

	struct zid4_prealloc_space *pa, *tmp;
	// i_prealloc_lock is no longer held: the group lock comes first wherever the two nest, so
	// taking it inside would risk a deadlock.
	list_for_each_entry_safe(pa, tmp, &list, u.pa_tmp_list) {
		BUG_ON(pa->pa_type != MB_INODE_PA);
		zid4_group_t group = zid4_get_group_number(sb, pa->pa_pstart);
		list_del(&pa->u.pa_tmp_list);
		struct zid4_buddy e4b;
		int err = zid4_mb_load_buddy_gfp(sb, group, &e4b, GFP_NOFS | __GFP_NOFAIL);
		if (err) {
			__zid4_error(sb, __func__, __LINE__, false, -err, 0, "Error %d loading buddy information for %u",
				     err, group);
			continue;
		}
		struct buffer_head *bitmap_bh = zid4_read_block_bitmap(sb, group);
		if (IS_ERR(bitmap_bh)) {
			err = (int)PTR_ERR(bitmap_bh);
			__zid4_error(sb, __func__, __LINE__, false, -err, 0, "Error %d reading block bitmap for %u", err,
				     group);
			zid4_mb_unload_buddy(&e4b);
			continue;
		}
		zid4_lock_group(sb, group);
		// Until now the entry was still on the group's list, where pa_deleted made a concurrent
		// group discard pass over it.
		list_del(&pa->pa_group_list);
		zid4_mb_release_inode_pa(&e4b, bitmap_bh, pa);
		zid4_unlock_group(sb, group);
		zid4_mb_unload_buddy(&e4b);
		brelse(bitmap_bh);
		// It is off both the tree and the group list, and both are read under locks, so no RCU
		// delay is needed.
		zid4_mb_pa_free(pa);
	}
}
