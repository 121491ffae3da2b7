/* A group's buddy: the free clusters indexed by power-of-two order, built
 * from the bitmap copy and kept exact by every marking, under the group
 * lock. Bit n of a bitmap is bit n mod 8 of byte n / 8, wherever the
 * bitmap starts. */
#include <korvu/bitops.h>
#include <korvu/percpu-defs.h>
#include <korvu/timekeeping.h>
#include <korvu/unaligned.h>

#include <korvu/xarray.h>

#include "mballoc.h"

DEFINE_PER_CPU(u64, discard_pa_seq);

namespace {

bool mb_test_bit(int bit, const void *addr) { return (((const u8 *)addr)[bit >> 3] >> (bit & 7)) & 1; }
void mb_set_bit(int bit, void *addr) { ((u8 *)addr)[bit >> 3] |= (u8)(1u << (bit & 7)); }
void mb_clear_bit(int bit, void *addr) { ((u8 *)addr)[bit >> 3] &= (u8)~(1u << (bit & 7)); }

/* The first bit at or after start below max whose value is `value`;
 * whole bytes that cannot hold it are skipped. */
int mb_find_next(const void *addr, int max, int start, bool value)
{
	const u8 *p = (const u8 *)addr;
	const u8 skip = value ? 0x00 : 0xFF;
	int i = start;
	while (i < max) {
		if ((i & 7) == 0 && i + 8 <= max && p[i >> 3] == skip) {
			i += 8;
			continue;
		}
		if (mb_test_bit(i, addr) == value)
			return i;
		i++;
	}
	return max;
}

int mb_clusters(struct zid4_buddy *e4b) { return 1 << (e4b->bd_blkbits + 3); }

/* Clears a run and gives the first cluster of it that was already free,
 * or -1. */
int mb_test_and_clear_bits(void *bm, int cur, int len)
{
	int end = cur + len;
	int zero_bit = -1;
	while (cur < end) {
		if ((cur & 31) == 0 && end - cur >= 32) {
			u8 *w = (u8 *)bm + (cur >> 3);
			u32 v = get_unaligned_le32(w);
			if (v != 0xFFFFFFFFu && zero_bit == -1)
				zero_bit = cur + __builtin_ctz(~v);
			put_unaligned_le32(0, w);
			cur += 32;
			continue;
		}
		if (!mb_test_bit(cur, bm) && zero_bit == -1)
			zero_bit = cur;
		mb_clear_bit(cur, bm);
		cur++;
	}
	return zero_bit;
}

/* Bits of a run set or cleared a 32-bit word at a time where aligned. */
void mb_fill_bits(void *bm, int cur, int len, bool value)
{
	int end = cur + len;
	while (cur < end) {
		if ((cur & 31) == 0 && end - cur >= 32) {
			put_unaligned_le32(value ? 0xFFFFFFFFu : 0, (u8 *)bm + (cur >> 3));
			cur += 32;
			continue;
		}
		if (value)
			mb_set_bit(cur, bm);
		else
			mb_clear_bit(cur, bm);
		cur++;
	}
}

/* One border of a freed range at one order: a used neighbour leaves the
 * border buddy free on its own (+1); a free neighbour joins it and both
 * climb together (-1). */
int mb_buddy_adjust_border(int *bit, void *bitmap, int side)
{
	if (mb_test_bit(*bit + side, bitmap)) {
		mb_clear_bit(*bit, bitmap);
		*bit -= side;
		return 1;
	}
	*bit += side;
	mb_set_bit(*bit, bitmap);
	return -1;
}

void mb_buddy_mark_free(struct zid4_buddy *e4b, int first, int last)
{
	int max;
	int order = 1;
	void *buddy = mb_find_buddy(e4b, order, &max);
	while (buddy) {
		if (first & 1)
			e4b->bd_info->bb_counters[order] += mb_buddy_adjust_border(&first, buddy, -1);
		if (!(last & 1))
			e4b->bd_info->bb_counters[order] += mb_buddy_adjust_border(&last, buddy, 1);
		if (first > last)
			break;
		order++;
		void *next = mb_find_buddy(e4b, order, &max);
		if (!next) {
			/* The top order: what is left are whole free buddies. */
			mb_clear_bits(buddy, first, last - first + 1);
			e4b->bd_info->bb_counters[order - 1] += last - first + 1;
			break;
		}
		first >>= 1;
		last >>= 1;
		buddy = next;
	}
}

/* A rebuild from the bitmap copy, for fast-commit replay, which frees
 * blocks that may already be free. The bitmap is the truth here, so the
 * free count is taken from it too: the generator would otherwise find the
 * old count wrong and set a sound group aside. */
void mb_regenerate_buddy(struct zid4_buddy *e4b)
{
	struct zid4_group_info *grp = e4b->bd_info;
	int max = (int)ZID4_SB(e4b->bd_sb)->s_clusters_per_group;
	memset(e4b->bd_buddy, 0xFF, (size_t)1 << e4b->bd_blkbits);
	memset(grp->bb_counters, 0, sizeof(*grp->bb_counters) * (size_t)MB_NUM_ORDERS(e4b->bd_sb));
	grp->bb_fragments = 0;
	grp->bb_free = 0;
	for (int i = mb_find_next(e4b->bd_bitmap, max, 0, false); i < max;) {
		int end = mb_find_next(e4b->bd_bitmap, max, i, true);
		grp->bb_free += end - i;
		i = end < max ? mb_find_next(e4b->bd_bitmap, max, end, false) : max;
	}
	zid4_mb_generate_buddy(e4b->bd_sb, e4b->bd_buddy, e4b->bd_bitmap, e4b->bd_group, grp);
}

void mb_count_change(void) { this_cpu_inc(discard_pa_seq); }

} // namespace

void mb_set_bits(void *bm, int cur, int len) { mb_fill_bits(bm, cur, len, true); }

void mb_clear_bits(void *bm, int cur, int len) { mb_fill_bits(bm, cur, len, false); }

void *mb_find_buddy(struct zid4_buddy *e4b, int order, int *max)
{
	WARN_ON(e4b->bd_bitmap == e4b->bd_buddy);
	if (order > e4b->bd_blkbits + 1) {
		*max = 0;
		return nullptr;
	}
	if (order == 0) {
		*max = mb_clusters(e4b);
		return e4b->bd_bitmap;
	}
	struct zid4_sb_info *sbi = ZID4_SB(e4b->bd_sb);
	*max = (int)sbi->s_mb_maxs[order];
	return (u8 *)e4b->bd_buddy + sbi->s_mb_offsets[order];
}

int mb_find_order_for_block(struct zid4_buddy *e4b, int block)
{
	WARN_ON(block >= mb_clusters(e4b));
	struct zid4_sb_info *sbi = ZID4_SB(e4b->bd_sb);
	for (int order = 1; order <= e4b->bd_blkbits + 1; order++)
		if (!mb_test_bit(block >> order, (u8 *)e4b->bd_buddy + sbi->s_mb_offsets[order]))
			return order;
	return 0;
}

int mb_find_extent(struct zid4_buddy *e4b, int block, int needed, struct zid4_free_extent *ex)
{
	if (mb_test_bit(block, e4b->bd_bitmap)) {
		ex->fe_len = 0;
		ex->fe_start = 0;
		ex->fe_group = 0;
		return 0;
	}
	int order = mb_find_order_for_block(e4b, block);
	ex->fe_len = (1 << order) - (block & ((1 << order) - 1));
	ex->fe_start = block;
	ex->fe_group = e4b->bd_group;
	block >>= order;

	int max;
	while (needed > ex->fe_len && mb_find_buddy(e4b, order, &max)) {
		if (block + 1 >= max)
			break;
		int next = (block + 1) * (1 << order);
		if (mb_test_bit(next, e4b->bd_bitmap))
			break;
		order = mb_find_order_for_block(e4b, next);
		block = next >> order;
		ex->fe_len += 1 << order;
	}

	if ((unsigned long)ex->fe_start + (unsigned long)ex->fe_len > ZID4_SB(e4b->bd_sb)->s_clusters_per_group) {
		/* Only damaged buddy data gets here. */
		WARN_ON(1);
		__zid4_grp_locked_error(__func__, __LINE__, e4b->bd_sb, e4b->bd_group, 0, 0,
					"corruption or bug in mb_find_extent block=%d, order=%d needed=%d ex=%u/%d/%d@%u",
					block, order, needed, ex->fe_group, ex->fe_start, ex->fe_len, ex->fe_logical);
		ex->fe_len = 0;
		ex->fe_start = 0;
		ex->fe_group = 0;
	}
	return ex->fe_len;
}

void zid4_mb_mark_free_simple(struct super_block *sb, void *buddy, zid4_grpblk_t first, zid4_grpblk_t len,
			      struct zid4_group_info *grp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	unsigned int border = 2u << sb->s_blocksize_bits;
	WARN_ON((unsigned long)len > sbi->s_clusters_per_group);
	while (len > 0) {
		/* The largest buddy that both the start's alignment and the
		 * length allow. */
		int max = __builtin_ctz((unsigned int)first | border);
		int min = fls((unsigned int)len) - 1;
		if (max < min)
			min = max;
		grp->bb_counters[min]++;
		if (min > 0)
			mb_clear_bit(first >> min, (u8 *)buddy + sbi->s_mb_offsets[min]);
		len -= 1 << min;
		first += 1 << min;
	}
}

int mb_mark_used(struct zid4_buddy *e4b, struct zid4_free_extent *ex)
{
	struct zid4_group_info *grp = e4b->bd_info;
	int start = ex->fe_start;
	int len = ex->fe_len;
	int max = mb_clusters(e4b);
	int ret = 0;
	WARN_ON(start + len > max);
	WARN_ON(ex->fe_group != e4b->bd_group);
	assert_spin_locked(zid4_group_lock_ptr(e4b->bd_sb, e4b->bd_group));

	mb_count_change();
	grp->bb_free -= len;
	if (grp->bb_first_free == start)
		grp->bb_first_free += len;

	bool left = start != 0 && !mb_test_bit(start - 1, e4b->bd_bitmap);
	bool right = start + len < max && !mb_test_bit(start + len, e4b->bd_bitmap);
	if (left && right)
		grp->bb_fragments++;
	else if (!left && !right)
		grp->bb_fragments--;

	int buddy_max;
	while (len) {
		int ord = mb_find_order_for_block(e4b, start);
		if (((start >> ord) << ord) == start && len >= (1 << ord)) {
			/* A whole buddy: one bit. */
			void *buddy = mb_find_buddy(e4b, ord, &buddy_max);
			mb_set_bit(start >> ord, buddy);
			grp->bb_counters[ord]--;
			start += 1 << ord;
			len -= 1 << ord;
			continue;
		}
		if (!ret)
			ret = len | (ord << 16);
		if (WARN_ON(ord <= 0))
			break;
		/* Split: take the buddy, give back what lies outside the range. */
		void *buddy = mb_find_buddy(e4b, ord, &buddy_max);
		mb_set_bit(start >> ord, buddy);
		grp->bb_counters[ord]--;
		int bs = (start >> ord) << ord;
		int be = bs + (1 << ord);
		zid4_mb_mark_free_simple(e4b->bd_sb, e4b->bd_buddy, bs, start - bs, grp);
		if (start + len < be) {
			zid4_mb_mark_free_simple(e4b->bd_sb, e4b->bd_buddy, start + len, be - start - len, grp);
			break;
		}
		len = start + len - be;
		start = be;
	}
	mb_set_largest_free_order(e4b->bd_sb, grp);
	mb_update_avg_fragment_size(e4b->bd_sb, grp);
	mb_set_bits(e4b->bd_bitmap, ex->fe_start, ex->fe_len);
	return ret;
}

void mb_free_blocks(struct inode *inode, struct zid4_buddy *e4b, int first, int count)
{
	struct super_block *sb = e4b->bd_sb;
	struct zid4_group_info *grp = e4b->bd_info;
	if (WARN_ON(count == 0))
		return;
	WARN_ON(first + count > mb_clusters(e4b));
	assert_spin_locked(zid4_group_lock_ptr(sb, e4b->bd_group));
	if (ZID4_MB_GRP_BBITMAP_CORRUPT(grp))
		return;

	int last = first + count - 1;
	bool left_is_free = first != 0 && !mb_test_bit(first - 1, e4b->bd_bitmap);
	int block = mb_test_and_clear_bits(e4b->bd_bitmap, first, count);
	bool right_is_free = last + 1 < mb_clusters(e4b) && !mb_test_bit(last + 1, e4b->bd_bitmap);

	if (block != -1) {
		if (ZID4_SB(sb)->s_mount_state & ZID4_FC_REPLAY) {
			mb_regenerate_buddy(e4b);
			return;
		}
		zid4_fsblk_t blocknr = zid4_group_first_block_no(sb, e4b->bd_group) +
				       ((zid4_fsblk_t)block << ZID4_SB(sb)->s_cluster_bits);
		set_bit(ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state);
		__zid4_grp_locked_error(__func__, __LINE__, sb, e4b->bd_group, inode ? inode->i_ino : 0, blocknr,
					"freeing already freed block (bit %u); block bitmap corrupt.", block);
		return;
	}

	mb_count_change();
	grp->bb_free += count;
	if (first < grp->bb_first_free)
		grp->bb_first_free = first;

	if (left_is_free && right_is_free)
		grp->bb_fragments--;
	else if (!left_is_free && !right_is_free)
		grp->bb_fragments++;

	/* Order 0: an odd first cluster pairs with a free left neighbour, or
	 * stays a single; an even last one likewise on the right. */
	if (first & 1) {
		if (left_is_free) {
			grp->bb_counters[0]--;
		} else {
			grp->bb_counters[0]++;
			first++;
		}
	}
	if (!(last & 1)) {
		if (right_is_free) {
			grp->bb_counters[0]--;
		} else {
			grp->bb_counters[0]++;
			last--;
		}
	}
	if (first <= last)
		mb_buddy_mark_free(e4b, first >> 1, last >> 1);

	mb_set_largest_free_order(sb, grp);
	mb_update_avg_fragment_size(sb, grp);
}

void zid4_mb_generate_buddy(struct super_block *sb, void *buddy, void *bitmap, zid4_group_t group,
			    struct zid4_group_info *grp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int max = (int)sbi->s_clusters_per_group;
	u64 started = ktime_get_ns();
	zid4_grpblk_t fragments = 0, free = 0;

	int i = mb_find_next(bitmap, max, 0, false);
	grp->bb_first_free = i;
	while (i < max) {
		fragments++;
		int first = i;
		i = mb_find_next(bitmap, max, i, true);
		int len = i - first;
		free += len;
		if (len > 1)
			zid4_mb_mark_free_simple(sb, buddy, first, len, grp);
		else
			grp->bb_counters[0]++;
		if (i < max)
			i = mb_find_next(bitmap, max, i, false);
	}
	grp->bb_fragments = fragments;

	if (free != grp->bb_free) {
		__zid4_grp_locked_error(__func__, __LINE__, sb, group, 0, 0,
					"block bitmap and bg descriptor inconsistent: %u vs %u free clusters", free,
					grp->bb_free);
		/* The bitmap is what allocation will go by. */
		grp->bb_free = free;
		set_bit(ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state);
	}
	mb_set_largest_free_order(sb, grp);
	mb_update_avg_fragment_size(sb, grp);
	clear_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state);
	atomic_inc(&sbi->s_mb_buddies_generated);
	atomic64_add((s64)(ktime_get_ns() - started), &sbi->s_mb_generation_time);
}

/* The per-order indexes hold groups only under mb_optimize_scan; a
 * failed insertion is left alone, since the linear scan still finds
 * the group. */
static bool mb_optimize_scan(struct super_block *sb)
{
	return ZID4_SB(sb)->s_mount_opt2 & ZID4_MOUNT2_MB_OPTIMIZE_SCAN;
}

void mb_set_largest_free_order(struct super_block *sb, struct zid4_group_info *grp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int order = -1;
	for (int i = MB_NUM_ORDERS(sb) - 1; i >= 0; i--)
		if (grp->bb_counters[i] > 0) {
			order = i;
			break;
		}
	int old = grp->bb_largest_free_order;
	if (order == old)
		return;
	if (old >= 0 && sbi->s_mb_largest_free_orders) {
		struct xarray *xa = &sbi->s_mb_largest_free_orders[old];
		if (!xa_empty(xa) && xa_load(xa, grp->bb_group))
			xa_erase(xa, grp->bb_group);
	}
	grp->bb_largest_free_order = order;
	if (order >= 0 && grp->bb_free && mb_optimize_scan(sb) && sbi->s_mb_largest_free_orders)
		xa_store(&sbi->s_mb_largest_free_orders[order], grp->bb_group, grp, GFP_ATOMIC);
}

int mb_avg_fragment_size_order(struct super_block *sb, zid4_grpblk_t len)
{
	int order = fls((unsigned int)len) - 2;
	if (order < 0)
		return 0;
	if (order == MB_NUM_ORDERS(sb))
		order--;
	if (WARN_ON_ONCE(order > MB_NUM_ORDERS(sb)))
		order = MB_NUM_ORDERS(sb) - 1;
	return order;
}

void mb_update_avg_fragment_size(struct super_block *sb, struct zid4_group_info *grp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!mb_optimize_scan(sb))
		return;
	int order = grp->bb_fragments == 0 ? -1 : mb_avg_fragment_size_order(sb, grp->bb_free / grp->bb_fragments);
	int old = grp->bb_avg_fragment_size_order;
	if (order == old)
		return;
	if (old >= 0 && sbi->s_mb_avg_fragment_size)
		xa_erase(&sbi->s_mb_avg_fragment_size[old], grp->bb_group);
	grp->bb_avg_fragment_size_order = order;
	if (order >= 0 && sbi->s_mb_avg_fragment_size)
		xa_store(&sbi->s_mb_avg_fragment_size[order], grp->bb_group, grp, GFP_ATOMIC);
}

int zid4_mb_find_next(const void *addr, int max, int start, bool value) { return mb_find_next(addr, max, start, value); }

bool zid4_mb_test_bit(int bit, const void *addr) { return mb_test_bit(bit, addr); }
