// Maple tree gap tracking and free-range allocation.
//
// A gap-tracking tree records, for each child of an internal node, the size
// of the largest empty range in the child's subtree, and in the node's
// metadata which child has the largest. Searches for a free window skip
// every subtree whose gap is too small.
#include "maple_tree_internal.h"

extern "C" {

unsigned long mas_leaf_max_gap(struct ma_state *mas)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *mn = mas_mn(mas);
	void **slots = ma_slots(mn, mt);
	unsigned long *pivots = ma_pivots(mn, mt);
	unsigned char end = ma_data_end(mn, mt, pivots, mas->max);
	unsigned long max_gap = 0;

	for (unsigned char i = 0; i <= end; i++) {
		unsigned long lo, hi, gap;

		if (slots[i])
			continue;
		lo = mas_safe_min(mas, pivots, i);
		hi = mas_slot_max(mas, pivots, i, end, mt);
		gap = hi - lo + 1;
		if (!gap) /* the whole index space */
			gap = ULONG_MAX;
		if (gap > max_gap)
			max_gap = gap;
	}
	return max_gap;
}

/* The largest gap of a node, and its offset: the highest among equals. */
unsigned long ma_max_gap(struct maple_node *node, unsigned long *gaps, enum maple_type mt, unsigned char *off)
{
	unsigned char offset, i;
	unsigned long max_gap = 0;

	i = offset = ma_meta_end(node, mt);
	do {
		if (gaps[i] > max_gap) {
			max_gap = gaps[i];
			offset = i;
		}
	} while (i--);

	*off = offset;
	return max_gap;
}

unsigned long mas_max_gap(struct ma_state *mas)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node;

	if (ma_is_leaf(mt))
		return mas_leaf_max_gap(mas);

	node = mas_mn(mas);
	BUG_ON(mt != maple_arange_64);
	return ma_gaps(node, mt)[ma_meta_gap(node)];
}

}

/* Records a child's new largest gap and carries the change upward. */
static void mas_parent_gap(struct ma_state *mas, unsigned char offset, unsigned long new_gap)
{
	unsigned long meta_gap;
	struct maple_node *pnode;
	struct maple_enode *penode;
	unsigned long *pgaps;
	unsigned char meta_offset;
	enum maple_type pmt;

	pnode = mte_parent(mas->node);
	pmt = mas_parent_type(mas, mas->node);
	penode = mt_mk_node(pnode, pmt);
	pgaps = ma_gaps(pnode, pmt);

	for (;;) {
		BUG_ON(pmt != maple_arange_64);
		meta_offset = ma_meta_gap(pnode);
		meta_gap = pgaps[meta_offset];

		pgaps[offset] = new_gap;

		if (meta_gap == new_gap)
			return;

		if (offset != meta_offset) {
			if (meta_gap > new_gap)
				return;
			ma_meta(pnode, pmt)->gap = offset;
		} else if (new_gap < meta_gap) {
			new_gap = ma_max_gap(pnode, pgaps, pmt, &meta_offset);
			ma_meta(pnode, pmt)->gap = meta_offset;
		}

		if (ma_is_root(pnode))
			return;

		pnode = mte_parent(penode);
		pmt = mas_parent_type(mas, penode);
		pgaps = ma_gaps(pnode, pmt);
		offset = mte_parent_slot(penode);
		penode = mt_mk_node(pnode, pmt);
	}
}

extern "C" {

void mas_update_gap(struct ma_state *mas)
{
	unsigned char pslot;
	unsigned long p_gap;
	unsigned long max_gap;

	if (!mt_is_alloc(mas->tree))
		return;
	if (mte_is_root(mas->node))
		return;

	max_gap = mas_max_gap(mas);
	pslot = mte_parent_slot(mas->node);
	p_gap = ma_gaps(mte_parent(mas->node), mas_parent_type(mas, mas->node))[pslot];
	if (p_gap != max_gap)
		mas_parent_gap(mas, pslot, max_gap);
}

}

/* Moves past the current node: up while at a node's end, then one slot on. */
static bool mas_skip_node(struct ma_state *mas)
{
	if (mas_is_err(mas))
		return false;

	do {
		if (mte_is_root(mas->node)) {
			if (mas->offset >= mas_data_end(mas)) {
				mas_set_err(mas, -EBUSY);
				return false;
			}
		} else {
			mas_ascend(mas);
		}
	} while (mas->offset >= mas_data_end(mas));

	mas->offset++;
	return true;
}

/* One node of the forward search: true when a fit or an error was found. */
static bool mas_anode_descend(struct ma_state *mas, unsigned long size)
{
	enum maple_type type = mte_node_type(mas->node);
	unsigned long pivot, min, gap = 0;
	unsigned char offset, data_end;
	unsigned long *gaps, *pivots;
	void **slots;
	struct maple_node *node;
	bool found = false;

	node = mas_mn(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	gaps = ma_gaps(node, type);
	offset = mas->offset;
	min = mas_safe_min(mas, pivots, offset);
	data_end = ma_data_end(node, type, pivots, mas->max);
	for (; offset <= data_end; offset++) {
		pivot = mas_slot_max(mas, pivots, offset, data_end, type);

		if (mas->index > pivot)
			goto next_slot;

		if (gaps)
			gap = gaps[offset];
		else if (!mas_slot(mas, slots, offset))
			gap = min(pivot, mas->last) - max(mas->index, min) + 1;
		else
			goto next_slot;

		if (gap >= size) {
			if (ma_is_leaf(type)) {
				found = true;
				break;
			}
			mas->node = (struct maple_enode *)mas_slot(mas, slots, offset);
			mas->min = min;
			mas->max = pivot;
			offset = 0;
			break;
		}
next_slot:
		min = pivot + 1;
		if (mas->last <= pivot) {
			mas_set_err(mas, -EBUSY);
			return true;
		}
	}

	mas->offset = offset;
	return found;
}

static void mas_awalk(struct ma_state *mas, unsigned long size)
{
	struct maple_enode *last = nullptr;

	/* A node that comes back without progress is passed over. */
	while (!mas_is_err(mas) && !mas_anode_descend(mas, size)) {
		if (last == mas->node)
			mas_skip_node(mas);
		else
			last = mas->node;
	}
}

/* A tree without nodes: everything is free but a root entry's index 0. */
static int mas_sparse_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size, bool fwd)
{
	if (!mas_is_none(mas) && min == 0) {
		min++;
		if (min > max || max - min + 1 < size)
			return -EBUSY;
	}

	if (fwd) {
		mas->index = min;
		mas->last = min + size - 1;
	} else {
		mas->last = max;
		mas->index = max - size + 1;
	}
	return 0;
}

/* Moves before the current node: up while at a node's first slot, then back one. */
static bool mas_rewind_node(struct ma_state *mas)
{
	unsigned char slot;

	do {
		if (mte_is_root(mas->node)) {
			slot = mas->offset;
			if (!slot)
				return false;
		} else {
			mas_ascend(mas);
			slot = mas->offset;
		}
	} while (!slot);

	mas->offset = --slot;
	return true;
}

/* One node of the reverse search: true when a fit or an error was found. */
static bool mas_rev_awalk(struct ma_state *mas, unsigned long size, unsigned long *gap_min, unsigned long *gap_max)
{
	enum maple_type type = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots, *gaps;
	void **slots;
	unsigned long gap = 0;
	unsigned long max, min;
	unsigned char offset;

	if (unlikely(mas_is_err(mas)))
		return true;

	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	gaps = ma_gaps(node, type);
	offset = mas->offset;
	min = mas_safe_min(mas, pivots, offset);
	/* Skip the slots that start above the window. */
	while (mas->last < min) {
		if (!offset)
			goto ascend;
		min = mas_safe_min(mas, pivots, --offset);
	}

	max = mas_safe_pivot(mas, pivots, offset, type);
	while (mas->index <= max) {
		gap = 0;
		if (gaps)
			gap = gaps[offset];
		else if (!mas_slot(mas, slots, offset))
			gap = max - min + 1;

		if (gap) {
			if ((size <= gap) && (size <= mas->last - min + 1))
				break;

			if (!gaps) {
				/* The slot before an empty one is not empty. */
				if (offset < 2)
					goto ascend;
				offset -= 2;
				max = pivots[offset];
				min = mas_safe_min(mas, pivots, offset);
				continue;
			}
		}

		if (!offset)
			goto ascend;

		offset--;
		max = min - 1;
		min = mas_safe_min(mas, pivots, offset);
	}

	if (unlikely((mas->index > max) || (size - 1 > max - mas->index)))
		goto no_space;

	if (unlikely(ma_is_leaf(type))) {
		mas->offset = offset;
		*gap_min = min;
		*gap_max = min + gap - 1;
		return true;
	}

	mas->node = (struct maple_enode *)mas_slot(mas, slots, offset);
	mas->min = min;
	mas->max = max;
	mas->offset = mas_data_end(mas);
	return false;

ascend:
	if (!mte_is_root(mas->node))
		return false;

no_space:
	mas_set_err(mas, -EBUSY);
	return false;
}

extern "C" {

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	unsigned char offset;
	unsigned long *pivots;
	enum maple_type mt;
	struct maple_node *node;

	if (min > max)
		return -EINVAL;
	if (size == 0 || max - min < size - 1)
		return -EINVAL;

	if (mas_is_start(mas))
		mas_start(mas);
	else if (mas->offset >= 2)
		mas->offset -= 2;
	else if (!mas_skip_node(mas))
		return -EBUSY;

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, true);

	/* The window starts somewhere in [min, max]. */
	mas->index = min;
	mas->last = max;
	mas_awalk(mas, size);

	if (unlikely(mas_is_err(mas)))
		return xa_err(mas->node);

	offset = mas->offset;
	node = mas_mn(mas);
	mt = mte_node_type(mas->node);
	pivots = ma_pivots(node, mt);
	min = mas_safe_min(mas, pivots, offset);
	if (mas->index < min)
		mas->index = min;
	mas->last = mas->index + size - 1;
	mas->end = ma_data_end(node, mt, pivots, mas->max);
	return 0;
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	struct maple_enode *last = mas->node;

	if (min > max)
		return -EINVAL;
	if (size == 0 || max - min < size - 1)
		return -EINVAL;

	if (mas_is_start(mas)) {
		mas_start(mas);
		if (mas_is_active(mas))
			mas->offset = mas_data_end(mas);
	} else if (mas->offset >= 2) {
		mas->offset -= 2;
	} else if (!mas_rewind_node(mas)) {
		return -EBUSY;
	}

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, false);

	mas->index = min;
	mas->last = max;

	while (!mas_rev_awalk(mas, size, &min, &max)) {
		if (last == mas->node) {
			if (!mas_rewind_node(mas))
				return -EBUSY;
		} else {
			last = mas->node;
		}
	}

	if (mas_is_err(mas))
		return xa_err(mas->node);

	if (unlikely(mas->offset == MAPLE_NODE_SLOTS))
		return -EBUSY;

	/* The window ends at the empty range's end, or at the limit. */
	if (max < mas->last)
		mas->last = max;
	mas->index = mas->last - size + 1;
	mas->end = mas_data_end(mas);
	return 0;
}

/* Allocation needs a gap-tracking tree and an entry a lookup can return. */
static int mtree_alloc_check(struct maple_tree *mt, void *entry)
{
	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	return 0;
}

static int mtree_alloc_area(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
			    unsigned long min, unsigned long max, gfp_t gfp, bool fwd)
{
	int ret = mtree_alloc_check(mt, entry);
	MA_STATE(mas, mt, 0, 0);

	if (ret)
		return ret;

	mtree_lock(mt);
retry:
	ret = fwd ? mas_empty_area(&mas, min, max, size) : mas_empty_area_rev(&mas, min, max, size);
	if (ret)
		goto unlock;

	mas_insert(&mas, entry);
	/* The lock may have been dropped: search again from scratch. */
	if (mas_nomem(&mas, gfp))
		goto retry;

	if (mas_is_err(&mas))
		ret = xa_err(mas.node);
	else
		*startp = mas.index;

unlock:
	mas_destroy(&mas);
	mtree_unlock(mt);
	return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_area(mt, startp, entry, size, min, max, gfp, true);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_area(mt, startp, entry, size, min, max, gfp, false);
}

int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	unsigned long min = range_lo;
	int ret = 0;

	range_lo = max(min, *next);
	ret = mas_empty_area(mas, range_lo, range_hi, 1);
	if (ret < 0 && range_lo > min) {
		mas_reset(mas);
		ret = mas_empty_area(mas, min, range_hi, 1);
		if (ret == 0)
			ret = 1;
	}
	if (ret < 0) {
		mas_destroy(mas);
		return ret;
	}

	do {
		mas_insert(mas, entry);
	} while (mas_nomem(mas, gfp));
	if (mas_is_err(mas)) {
		ret = xa_err(mas->node);
		mas_destroy(mas);
		return ret;
	}

	/* Handing out the last index makes the next allocation report a wrap. */
	if ((mas->tree->ma_flags & MAPLE_TF_WRAPPED) && ret == 0) {
		mas->tree->ma_flags &= ~MAPLE_TF_WRAPPED;
		ret = 1;
	}
	*startp = mas->index;
	*next = *startp + 1;
	if (*next == 0)
		mas->tree->ma_flags |= MAPLE_TF_WRAPPED;

	mas_destroy(mas);
	return ret;
}

int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	int ret = mtree_alloc_check(mt, entry);
	MA_STATE(mas, mt, 0, 0);

	if (ret)
		return ret;
	mtree_lock(mt);
	ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
	mtree_unlock(mt);
	return ret;
}

} // extern "C"
