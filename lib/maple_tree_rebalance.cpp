// Maple tree stores that rebuild more than one node: splitting an overfull
// leaf, rebalancing an under-full one, and stores spanning several leaves.
//
// The new contents of a level are assembled in a big node on the stack and
// written out into fresh nodes from the state's pool, level by level from the
// leaves up. The new subtree is then linked in with a single pointer store
// at its top; the parent pointers below it are fixed, and every replaced
// node is marked dead and freed.
//
// Here a big node's b_end counts its used slots.
#include "maple_tree_internal.h"

/* Up to three new nodes of one level: the children of the next level up. */
struct new_kids {
	struct maple_enode *node[3];
	int nr;
};

static struct maple_enode *mas_new_ma_node(struct ma_state *mas, struct maple_big_node *b_node)
{
	struct maple_node *node = mas_pop_node(mas);

	BUG_ON(!node);
	return mt_mk_node(node, b_node->type);
}

/*
 * Copies slots mas_start..mas_end (no further than the data end) of the
 * state's node into the big node from position mab_start, with their upper
 * bounds, and their gaps in a gap-tracking internal node. Returns the
 * position after the last slot written.
 */
static unsigned char mas_mab_cp(struct ma_state *mas, unsigned char mas_start, unsigned char mas_end,
				struct maple_big_node *b_node, unsigned char mab_start)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots = ma_pivots(node, mt);
	void **slots = ma_slots(node, mt);
	unsigned long *gaps = (!ma_is_leaf(mt) && mt_is_alloc(mas->tree)) ? ma_gaps(node, mt) : nullptr;
	unsigned char end = ma_data_end(node, mt, pivots, mas->max);
	unsigned char j = mab_start;

	if (mas_end > end)
		mas_end = end;
	for (int i = mas_start; i <= mas_end; i++, j++) {
		b_node->pivot[j] = mas_slot_max(mas, pivots, i, end, mt);
		b_node->slot[j] = (struct maple_enode *)slots[i];
		if (gaps)
			b_node->gap[j] = gaps[i];
	}
	return j;
}

/* The index of the largest gap, the highest one among equals. */
static unsigned char gap_offset(const unsigned long *gaps, unsigned char end)
{
	unsigned char offset = end;
	unsigned long max_gap = gaps[end];

	for (int i = end - 1; i >= 0; i--) {
		if (gaps[i] > max_gap) {
			max_gap = gaps[i];
			offset = i;
		}
	}
	return offset;
}

/* Writes big-node slots mab_start..mab_end into the state's new, zeroed node. */
static void mab_mas_cp(struct maple_big_node *b_node, unsigned char mab_start, unsigned char mab_end,
		       struct ma_state *mas, bool new_max)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	void **slots = ma_slots(node, mt);
	unsigned long *pivots = ma_pivots(node, mt);
	unsigned char count = mab_end - mab_start + 1;
	unsigned char end = count - 1;

	BUG_ON(mab_end < mab_start || count > mt_slots[mt]);
	for (unsigned char i = 0; i < count; i++) {
		slots[i] = b_node->slot[mab_start + i];
		if (i < mt_pivots[mt])
			pivots[i] = b_node->pivot[mab_start + i];
	}
	if (new_max)
		mas->max = b_node->pivot[mab_end];

	if (!ma_is_leaf(mt) && mt_is_alloc(mas->tree)) {
		unsigned long *gaps = ma_gaps(node, mt);

		for (unsigned char i = 0; i < count; i++)
			gaps[i] = b_node->gap[mab_start + i];
		ma_set_meta(node, mt, gap_offset(gaps, end), end);
	} else {
		mas_leaf_set_meta(node, mt, end);
	}
}

/* Makes room for shift slots at the front of the big node. */
static void mab_shift_right(struct maple_big_node *b_node, unsigned char shift)
{
	unsigned long size = b_node->b_end * sizeof(unsigned long);

	memmove(b_node->pivot + shift, b_node->pivot, size);
	memmove(b_node->slot + shift, b_node->slot, size);
	if (b_node->type == maple_arange_64)
		memmove(b_node->gap + shift, b_node->gap, size);
}

/* Appends a new node of the level below, with its bounds and largest gap. */
static void mab_append_node(struct maple_big_node *b_node, struct ma_state *mas)
{
	unsigned char end = b_node->b_end;

	if (mas_is_none(mas))
		return;
	b_node->slot[end] = mas->node;
	if (mt_is_alloc(mas->tree))
		b_node->gap[end] = mas_max_gap(mas);
	b_node->pivot[end] = mas->max;
	b_node->b_end++;
}

/* Points the new children of the level below at the new node holding them. */
static void mas_set_new_children(struct ma_state *mas, struct maple_enode *node, unsigned char count,
				 const struct new_kids *kids)
{
	void **slots;

	if (!node || mte_is_leaf(node) || !kids->nr)
		return;
	slots = ma_slots(mte_to_node(node), mte_node_type(node));
	for (unsigned char i = 0; i < count; i++) {
		for (int k = 0; k < kids->nr; k++) {
			if (slots[i] == kids->node[k])
				mas_set_parent(mas, kids->node[k], node, i);
		}
	}
}

static bool mab_middle_node(struct maple_big_node *b_node, int split, unsigned char slot_count)
{
	unsigned char size = b_node->b_end - 1;

	if (size >= 2 * slot_count)
		return true;
	if (!b_node->slot[split] && (size >= 2 * slot_count - 1))
		return true;
	return false;
}

/* Nodes never end on an empty slot: move the split off one. */
static int mab_no_null_split(struct maple_big_node *b_node, unsigned char split, unsigned char slot_count)
{
	if (!b_node->slot[split]) {
		if ((split < slot_count - 1) && (b_node->b_end - 1 - split) > mt_min_slots[b_node->type])
			split++;
		else
			split--;
	}
	return split;
}

static int mab_calc_split(struct ma_state *mas, struct maple_big_node *bn, unsigned char *mid_split)
{
	unsigned char b_end = bn->b_end - 1;
	int split = b_end / 2;
	unsigned char slot_count = mt_slots[bn->type];

	/* A bulk insertion fills the left node and leaves the minimum right. */
	if (unlikely((mas->mas_flags & MAS_F_BULK))) {
		*mid_split = 0;
		split = b_end - mt_min_slots[bn->type];
		if (!ma_is_leaf(bn->type))
			return split;
		mas->mas_flags |= MAS_F_REBALANCE;
		if (!bn->slot[split])
			split--;
		return split;
	}

	/* A store over the ends of two full nodes may need three. */
	if (unlikely(mab_middle_node(bn, split, slot_count))) {
		split = b_end / 3;
		*mid_split = split * 2;
	} else {
		*mid_split = 0;
	}

	split = mab_no_null_split(bn, split, slot_count);
	if (unlikely(*mid_split))
		*mid_split = mab_no_null_split(bn, *mid_split, slot_count);
	return split;
}

/*
 * The new contents of a leaf: the old slots around the stored range, the
 * start and end of partly overwritten ranges, and the entry.
 */
static void mas_store_b_node(struct ma_wr_state *wr_mas, struct maple_big_node *b_node, unsigned char offset_end)
{
	unsigned char slot, b_end;
	unsigned long piv;
	struct ma_state *mas = wr_mas->mas;

	b_node->type = wr_mas->type;
	b_end = 0;
	slot = mas->offset;
	if (slot) {
		b_end = mas_mab_cp(mas, 0, slot - 1, b_node, 0);
		piv = b_node->pivot[b_end - 1];
	} else {
		piv = mas->min - 1; /* wraps to ULONG_MAX for 0; only piv + 1 is used */
	}

	if (piv + 1 < mas->index) {
		b_node->slot[b_end] = (struct maple_enode *)wr_mas->content;
		b_node->pivot[b_end++] = mas->index - 1;
	}

	mas->offset = b_end;
	b_node->slot[b_end] = (struct maple_enode *)wr_mas->entry;
	b_node->pivot[b_end] = mas->last;

	if (mas->last >= mas->max)
		goto done;

	/* The last overwritten range keeps its end. */
	piv = mas_slot_max(mas, wr_mas->pivots, offset_end, mas->end, wr_mas->type);
	if (piv > mas->last) {
		/* wr_mas->content stays the first range's entry: the store reports it. */
		void *end_content = wr_mas->content;

		if (piv == ULONG_MAX && (mas->mas_flags & MAS_F_BULK) && !mte_is_root(mas->node) &&
		    slot > mt_min_slots[wr_mas->type])
			mas->mas_flags &= ~MAS_F_REBALANCE;

		if (offset_end != slot)
			end_content = mas_slot_locked(mas, wr_mas->slots, offset_end);
		b_node->slot[++b_end] = (struct maple_enode *)end_content;
		b_node->pivot[b_end] = piv;
	}

	slot = offset_end + 1;
	if (slot > mas->end)
		goto done;

	b_node->b_end = mas_mab_cp(mas, slot, mas->end, b_node, ++b_end);
	return;
done:
	b_node->b_end = b_end + 1;
}

extern "C" {

void mas_adopt_children(struct ma_state *mas, struct maple_enode *parent)
{
	enum maple_type type = mte_node_type(parent);
	struct maple_node *node = mte_to_node(parent);
	void **slots = ma_slots(node, type);
	unsigned char offset;

	/* The metadata sits in slot 15 of a range node until it holds a child. */
	if (type == maple_arange_64 || !node->mr64.pivot[MAPLE_RANGE64_SLOTS - 2])
		offset = ma_meta_end(node, type);
	else if (mte_to_node((struct maple_enode *)slots[MAPLE_RANGE64_SLOTS - 1]))
		offset = MAPLE_RANGE64_SLOTS - 1;
	else
		offset = MAPLE_RANGE64_SLOTS - 2;

	do {
		mas_set_parent(mas, (struct maple_enode *)slots[offset], parent, offset);
	} while (offset--);
}

}

/* Finds the next child (from mas->offset) whose parent is this node. */
static bool mas_find_child(struct ma_state *mas, struct ma_state *child)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	void **slots = ma_slots(node, mt);
	unsigned long *pivots = ma_pivots(node, mt);
	unsigned char end = ma_data_end(node, mt, pivots, mas->max);

	for (unsigned char offset = mas->offset; offset <= end; offset++) {
		struct maple_enode *entry = (struct maple_enode *)mas_slot_locked(mas, slots, offset);

		if (mte_parent(entry) == node) {
			*child = *mas;
			mas->offset = offset + 1;
			child->offset = offset;
			mas_descend(child);
			child->offset = 0;
			return true;
		}
	}
	return false;
}

extern "C" {

/* Links the state's node in where old_enode was and marks old_enode dead. */
void mas_put_in_tree(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	unsigned char offset;
	void **slots;

	if (mte_is_root(mas->node)) {
		mas_mn(mas)->parent = ma_parent_ptr(mas_tree_parent(mas));
		rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
		mt_set_height(mas->tree, new_height);
	} else {
		offset = mte_parent_slot(mas->node);
		slots = ma_slots(mte_parent(mas->node), mas_parent_type(mas, mas->node));
		rcu_assign_pointer(slots[offset], mas->node);
	}
	mte_set_node_dead(old_enode);
}

}

static void mat_add(struct ma_topiary *mat, struct maple_enode *dead_enode)
{
	mte_set_node_dead(dead_enode);
	((struct maple_topiary *)mte_to_node(dead_enode))->next = nullptr;
	if (!mat->head) {
		mat->head = mat->tail = dead_enode;
		return;
	}
	((struct maple_topiary *)mte_to_node(mat->tail))->next = dead_enode;
	mat->tail = dead_enode;
}

static void mas_mat_destroy(struct ma_state *mas, struct ma_topiary *mat)
{
	struct maple_enode *next;

	while (mat->head) {
		next = ((struct maple_topiary *)mte_to_node(mat->head))->next;
		mte_destroy_walk(mat->head, mas->tree);
		mat->head = next;
	}
}

static void mas_topiary_node(struct ma_state *mas, struct ma_state *tmp_mas, bool in_rcu)
{
	struct maple_enode *enode;

	if (mas_is_none(tmp_mas))
		return;

	enode = tmp_mas->node;
	mte_set_node_dead(enode);
	if (in_rcu)
		ma_free_rcu(mte_to_node(enode));
	else
		mas_push_node(mas, mte_to_node(enode));
}

/*
 * Replaces old_enode by the new subtree at mas->node: link it in, point
 * every child of a new node at its new parent, then free the replaced
 * nodes. Old subtrees whose whole range was overwritten ([index, last] of
 * the state) are destroyed.
 */
static void mas_topiary_replace(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	struct ma_state tmp[3], tmp_next[3];
	struct ma_topiary subtrees = {nullptr, nullptr, mas->tree};
	bool in_rcu;
	int i, n;

	mas_put_in_tree(mas, old_enode, new_height);

	/* New children name their new parent already: find them, adopt all. */
	tmp[0] = *mas;
	tmp[0].offset = 0;
	tmp[1].status = ma_none;
	tmp[2].status = ma_none;
	while (!mte_is_leaf(tmp[0].node)) {
		n = 0;
		for (i = 0; i < 3; i++) {
			if (mas_is_none(&tmp[i]))
				continue;
			while (n < 3) {
				if (!mas_find_child(&tmp[i], &tmp_next[n]))
					break;
				n++;
			}
			mas_adopt_children(&tmp[i], tmp[i].node);
		}

		if (WARN_ON_ONCE(n == 0))
			break;
		while (n < 3)
			tmp_next[n++].status = ma_none;
		for (i = 0; i < 3; i++)
			tmp[i] = tmp_next[i];
	}

	if (mte_is_leaf(old_enode)) {
		mas_free(mas, old_enode);
		return;
	}

	/* Old nodes: their children that were not adopted are old too. */
	tmp[0] = *mas;
	tmp[0].offset = 0;
	tmp[0].node = old_enode;
	tmp[1].status = ma_none;
	tmp[2].status = ma_none;
	in_rcu = mt_in_rcu(mas->tree);
	for (;;) {
		n = 0;
		for (i = 0; i < 3; i++) {
			if (mas_is_none(&tmp[i]) || mte_is_leaf(tmp[i].node))
				continue;
			while (n < 3) {
				if (!mas_find_child(&tmp[i], &tmp_next[n]))
					break;
				if ((tmp_next[n].min >= mas->index) && (tmp_next[n].max <= mas->last)) {
					mat_add(&subtrees, tmp_next[n].node);
					tmp_next[n].status = ma_none;
				} else {
					n++;
				}
			}
		}
		while (n < 3)
			tmp_next[n++].status = ma_none;

		/* Each node goes only after its children were found. */
		for (i = 0; i < 3; i++) {
			mas_topiary_node(mas, &tmp[i], in_rcu);
			tmp[i] = tmp_next[i];
		}
		if (mas_is_none(&tmp[0]) && mas_is_none(&tmp[1]) && mas_is_none(&tmp[2]))
			break;
	}

	mas_mat_destroy(mas, &subtrees);
}

static void mas_wmb_replace(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	mas_topiary_replace(mas, old_enode, new_height);
	if (mte_is_leaf(mas->node))
		return;
	mas_update_gap(mas);
}

/*
 * Builds the parent level's big node: the parent's slots before the
 * replaced ones (skip of them, starting at l_off), the new left and right
 * nodes, then the parent's slots after them.
 */
static void mast_fill_bnode(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char skip,
			    unsigned char l_off)
{
	bool cp = true;
	struct maple_big_node *bn = mast->bn;

	memset(bn, 0, sizeof(*bn));
	if (mte_is_root(mas->node))
		cp = false;
	else
		mas_ascend(mas);

	if (cp && l_off)
		bn->b_end = mas_mab_cp(mas, 0, l_off - 1, bn, 0);
	mab_append_node(bn, mast->l);
	mab_append_node(bn, mast->r);
	if (bn->pivot[bn->b_end - 1] == mas->max)
		cp = false;
	if (cp)
		bn->b_end = mas_mab_cp(mas, l_off + skip, mt_slots[mte_node_type(mas->node)] - 1, bn, bn->b_end);

	if (cp || !mte_is_root(mas->node))
		bn->type = mte_node_type(mas->node);
	else
		bn->type = mt_is_alloc(mas->tree) ? maple_arange_64 : maple_range_64;
}

/* Writes the halves: slots 0..split to the left node, the rest to the right. */
static void mast_split_data(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char split,
			    const struct new_kids *kids)
{
	struct maple_big_node *bn = mast->bn;

	mab_mas_cp(bn, 0, split, mast->l, true);
	mast->r->min = mast->l->max + 1;
	mab_mas_cp(bn, split + 1, bn->b_end - 1, mast->r, false);
	mas_set_new_children(mas, mast->l->node, split + 1, kids);
	mas_set_new_children(mas, mast->r->node, bn->b_end - 1 - split, kids);
}

/* The node that ends a split: the parent level absorbed the halves. */
static struct maple_enode *mas_split_final_node(struct maple_subtree_state *mast, struct ma_state *mas,
						const struct new_kids *kids)
{
	struct maple_enode *ancestor;
	struct ma_state st = *mas;

	if (mte_is_root(mas->node))
		mast->bn->type = mt_is_alloc(mas->tree) ? maple_arange_64 : maple_range_64;

	ancestor = mas_new_ma_node(mas, mast->bn);
	mte_to_node(ancestor)->parent = mas_mn(mas)->parent;
	st.node = ancestor;
	mab_mas_cp(mast->bn, 0, mast->bn->b_end - 1, &st, false);
	mas_set_new_children(mas, ancestor, mast->bn->b_end, kids);
	mas->offset = mast->bn->b_end - 1;
	return ancestor;
}

/*
 * Offers the data to a sibling: if the node and its left (or right)
 * neighbour hold little enough together, the two are rewritten as two new
 * nodes and the split stops rippling upward.
 */
static bool mas_push_data(struct ma_state *mas, struct maple_subtree_state *mast, bool left,
			  const struct new_kids *kids)
{
	struct maple_big_node *bn = mast->bn;
	unsigned char slot_total = bn->b_end - 1;
	unsigned char end, space, split, p_slot = mte_parent_slot(mas->node);
	unsigned char slots = mt_slots[bn->type];
	unsigned char l_off;
	struct ma_state tmp_mas = *mas;

	if (left && !mas_prev_sibling(&tmp_mas))
		return false;
	if (!left && !mas_next_sibling(&tmp_mas))
		return false;

	end = mas_data_end(&tmp_mas);
	slot_total += end;
	space = 2 * mt_slots[mte_node_type(mas->node)] - 2;
	/* Keep clear of a three-way split. */
	if (ma_is_leaf(bn->type))
		space--;
	if (mas->max == ULONG_MAX)
		space--;
	if (slot_total >= space)
		return false;

	if (left) {
		mab_shift_right(bn, end + 1);
		mas_mab_cp(&tmp_mas, 0, end, bn, 0);
		bn->b_end += end + 1;
		split = slots - 2;
		l_off = p_slot - 1;
		mast->l->min = tmp_mas.min;
		mast->r->max = mas->max;
	} else {
		bn->b_end = mas_mab_cp(&tmp_mas, 0, end, bn, bn->b_end);
		split = slot_total - (slots - 2);
		l_off = p_slot;
		mast->l->min = mas->min;
		mast->r->max = tmp_mas.max;
	}
	split = mab_no_null_split(bn, split, slots);

	mast_split_data(mast, mas, split, kids);
	mast_fill_bnode(mast, mas, 2, l_off);
	return true;
}

/* Splits upward from the leaf until a level absorbs the new nodes. */
static void mas_split(struct ma_state *mas, struct maple_big_node *b_node)
{
	struct maple_subtree_state mast;
	unsigned char height = mas_mt_height(mas), new_height = height;
	unsigned char mid_split, split;
	struct maple_enode *old, *top;
	struct new_kids kids = {{nullptr, nullptr, nullptr}, 0};
	struct ma_state l_mas = *mas, r_mas = *mas;

	trace_ma_op("mas_split", mas);
	mas->depth = height;
	mast.l = &l_mas;
	mast.r = &r_mas;
	mast.bn = b_node;

	for (;;) {
		unsigned char p_slot;

		if (b_node->b_end <= mt_slots[b_node->type]) {
			top = mas_split_final_node(&mast, mas, &kids);
			break;
		}

		l_mas = r_mas = *mas;
		l_mas.status = r_mas.status = ma_active;
		l_mas.node = mas_new_ma_node(mas, b_node);
		r_mas.node = mas_new_ma_node(mas, b_node);

		if (mas_push_data(mas, &mast, true, &kids) || mas_push_data(mas, &mast, false, &kids)) {
			kids.node[0] = l_mas.node;
			kids.node[1] = r_mas.node;
			kids.nr = 2;
			top = mas_split_final_node(&mast, mas, &kids);
			break;
		}

		split = mab_calc_split(mas, b_node, &mid_split);
		l_mas.min = mas->min;
		r_mas.max = mas->max;
		mast_split_data(&mast, mas, split, &kids);

		if (mte_is_root(mas->node))
			new_height++;
		p_slot = mte_parent_slot(mas->node);
		mast_fill_bnode(&mast, mas, 1, p_slot);
		kids.node[0] = l_mas.node;
		kids.node[1] = r_mas.node;
		kids.nr = 2;
	}

	old = mas->node;
	mas->node = top;
	mas->depth = new_height;
	mas_wmb_replace(mas, old, new_height);
	mtree_range_walk(mas);
}

/*
 * The combine loop's neighbour: climb both edges until one side has a
 * neighbour at that level, then go back down beside the edge and add that
 * node's slots to the data. The right side is preferred.
 */
static bool mast_spanning_rebalance(struct maple_subtree_state *mast)
{
	struct ma_state r_tmp = *mast->orig_r;
	struct ma_state l_tmp = *mast->orig_l;
	struct maple_big_node *bn = mast->bn;
	unsigned char depth = 0;

	do {
		mas_ascend(mast->orig_r);
		mas_ascend(mast->orig_l);
		depth++;
		if (mast->orig_r->offset < mas_data_end(mast->orig_r)) {
			mast->orig_r->offset++;
			do {
				mas_descend(mast->orig_r);
				mast->orig_r->offset = 0;
			} while (--depth);

			bn->b_end = mas_mab_cp(mast->orig_r, 0, mt_slots[mte_node_type(mast->orig_r->node)] - 1, bn,
					       bn->b_end);
			mast->orig_r->last = mast->orig_r->max;
			*mast->orig_l = l_tmp;
			return true;
		} else if (mast->orig_l->offset != 0) {
			unsigned char end;

			mast->orig_l->offset--;
			do {
				mas_descend(mast->orig_l);
				mast->orig_l->offset = mas_data_end(mast->orig_l);
			} while (--depth);

			end = mas_data_end(mast->orig_l) + 1;
			mab_shift_right(bn, end);
			mas_mab_cp(mast->orig_l, 0, end - 1, bn, 0);
			bn->b_end += end;
			mast->orig_l->index = mast->orig_l->min;
			*mast->orig_r = r_tmp;
			return true;
		}
	} while (!mte_is_root(mast->orig_r->node));

	*mast->orig_r = r_tmp;
	*mast->orig_l = l_tmp;
	return false;
}

/* Writes the big node into one, two or three new nodes of this level. */
static void mas_mab_to_nodes(struct ma_state *mas, struct maple_subtree_state *mast, struct new_kids *kids)
{
	struct maple_big_node *bn = mast->bn;
	unsigned char split, mid_split = 0, last = bn->b_end - 1;
	struct maple_enode *left, *middle = nullptr, *right = nullptr;

	left = mas_new_ma_node(mas, bn);
	if (bn->b_end <= mt_slots[bn->type]) {
		split = last;
	} else {
		split = mab_calc_split(mas, bn, &mid_split);
		right = mas_new_ma_node(mas, bn);
		if (mid_split)
			middle = mas_new_ma_node(mas, bn);
	}

	*mast->l = *mast->orig_l;
	mast->l->status = ma_active;
	mast->l->node = left;
	mast->l->min = mast->orig_l->min;
	mast->m->status = ma_none;
	mast->r->status = ma_none;

	if (!right) {
		mast->l->max = mast->orig_r->max;
		mab_mas_cp(bn, 0, split, mast->l, false);
	} else {
		mab_mas_cp(bn, 0, split, mast->l, true);
	}
	mas_set_new_children(mas, left, split + 1, kids);

	if (middle) {
		*mast->m = *mast->l;
		mast->m->node = middle;
		mast->m->min = bn->pivot[split] + 1;
		mab_mas_cp(bn, split + 1, mid_split, mast->m, true);
		mas_set_new_children(mas, middle, mid_split - split, kids);
		split = mid_split;
	}

	if (right) {
		*mast->r = *mast->l;
		mast->r->node = right;
		mast->r->min = bn->pivot[split] + 1;
		mast->r->max = mast->orig_r->max;
		mab_mas_cp(bn, split + 1, last, mast->r, false);
		mas_set_new_children(mas, right, last - split, kids);
	}

	kids->nr = 0;
	kids->node[kids->nr++] = left;
	if (middle)
		kids->node[kids->nr++] = middle;
	if (right)
		kids->node[kids->nr++] = right;
}

/*
 * The combine loop shared by rebalancing and spanning stores: write the
 * level's data out, go up one level on both edges, and combine the parents'
 * remaining slots with the new nodes, until a level holds the data in one
 * node that replaces an old one.
 */
static void mas_spanning_rebalance(struct ma_state *mas, struct maple_subtree_state *mast, unsigned char count)
{
	struct maple_big_node *bn = mast->bn;
	unsigned char new_height = 0;
	struct maple_enode *old_enode;
	struct new_kids kids = {{nullptr, nullptr, nullptr}, 0};
	struct ma_state l_mas = *mas, m_mas = *mas, r_mas = *mas;
	bool new_root = false;

	mast->l = &l_mas;
	mast->m = &m_mas;
	mast->r = &r_mas;
	l_mas.status = r_mas.status = m_mas.status = ma_none;

	/* Too little data for a node of its own: take a neighbour's too. */
	if (((mast->orig_l->min != 0) || (mast->orig_r->max != ULONG_MAX)) &&
	    unlikely(bn->b_end <= mt_min_slots[bn->type]))
		mast_spanning_rebalance(mast);

	while (count--) {
		bn->type = mte_node_type(mast->orig_l->node);
		mas_mab_to_nodes(mas, mast, &kids);
		new_height++;

		memset(bn, 0, sizeof(*bn));
		bn->type = mte_node_type(l_mas.node);

		/* One node for the whole index space is the new root. */
		if (mas_is_root_limits(mast->l)) {
			new_root = true;
			break;
		}

		/* Up one level on both edges; combine with the parents' data. */
		mas_ascend(mast->orig_l);
		mas_ascend(mast->orig_r);
		if (mast->orig_l->offset)
			bn->b_end = mas_mab_cp(mast->orig_l, 0, mast->orig_l->offset - 1, bn, 0);
		mab_append_node(bn, &l_mas);
		mab_append_node(bn, &m_mas);
		mab_append_node(bn, &r_mas);
		if (bn->pivot[bn->b_end - 1] < mast->orig_r->max)
			bn->b_end = mas_mab_cp(mast->orig_r, mast->orig_r->offset + 1,
					       mt_slots[mte_node_type(mast->orig_r->node)] - 1, bn, bn->b_end);
		bn->type = mte_node_type(mast->orig_l->node);

		if (bn->b_end > mt_min_slots[bn->type]) {
			if (bn->b_end > mt_slots[bn->type])
				continue;
			/* It fits in one node, which replaces the edges' common parent. */
			if (mast->orig_l->node == mast->orig_r->node)
				break;
			continue;
		}

		if (mte_is_root(mast->orig_l->node))
			break;

		mast_spanning_rebalance(mast);
		/* The neighbour's data may need another pass. */
		if (!count)
			count++;
	}

	if (!new_root) {
		/* The final node replaces the left edge node of this level. */
		struct ma_state top = *mast->orig_l;

		top.node = mt_mk_node(mas_pop_node(mas), mte_node_type(mast->orig_l->node));
		top.min = mast->orig_l->min;
		top.max = mast->orig_r->max;
		mab_mas_cp(bn, 0, bn->b_end - 1, &top, false);
		mas_set_new_children(mas, top.node, bn->b_end, &kids);
		new_height++;
		if (mas_is_root_limits(&top)) {
			mte_to_node(top.node)->parent = ma_parent_ptr(mas_tree_parent(mas));
			while (!mte_is_root(mast->orig_l->node))
				mas_ascend(mast->orig_l);
		} else {
			mte_to_node(top.node)->parent = mas_mn(mast->orig_l)->parent;
		}
		l_mas = top;
	} else {
		mas_mn(&l_mas)->parent = ma_parent_ptr(mas_tree_parent(mas));
		while (!mte_is_root(mast->orig_l->node))
			mas_ascend(mast->orig_l);
	}

	old_enode = mast->orig_l->node;
	mas->depth = l_mas.depth;
	mas->node = l_mas.node;
	mas->min = l_mas.min;
	mas->max = l_mas.max;
	mas->offset = l_mas.offset;
	mas->status = ma_active;
	mas_wmb_replace(mas, old_enode, new_height);
	mtree_range_walk(mas);
}

/* An under-full leaf is combined with its right sibling, or its left one. */
static void mas_rebalance(struct ma_state *mas, struct maple_big_node *b_node)
{
	unsigned char count = mas_mt_height(mas);
	struct maple_subtree_state mast;
	unsigned char shift, b_end = b_node->b_end;
	struct ma_state l_mas = *mas, r_mas = *mas;

	trace_ma_op("mas_rebalance", mas);

	mast.orig_l = &l_mas;
	mast.orig_r = &r_mas;
	mast.bn = b_node;
	mast.bn->type = mte_node_type(mas->node);

	if (mas_next_sibling(&r_mas)) {
		b_node->b_end = mas_mab_cp(&r_mas, 0, mt_slots[mte_node_type(r_mas.node)] - 1, b_node, b_end);
		r_mas.last = r_mas.index = r_mas.max;
	} else {
		BUG_ON(!mas_prev_sibling(&l_mas));
		shift = mas_data_end(&l_mas) + 1;
		mab_shift_right(b_node, shift);
		mas->offset += shift;
		mas_mab_cp(&l_mas, 0, shift - 1, b_node, 0);
		b_node->b_end = shift + b_end;
		l_mas.index = l_mas.last = l_mas.min;
	}

	mas_spanning_rebalance(mas, &mast, count);
}

/* A NULL spanning store swallows the empty ranges at both of its ends. */
static void mas_extend_spanning_null(struct ma_wr_state *l_wr_mas, struct ma_wr_state *r_wr_mas)
{
	struct ma_state *r_mas = r_wr_mas->mas;
	struct ma_state *l_mas = l_wr_mas->mas;
	unsigned char l_slot = l_mas->offset;

	if (!l_wr_mas->content)
		l_mas->index = l_wr_mas->r_min;

	if ((l_mas->index == l_wr_mas->r_min) && (l_slot && !mas_slot_locked(l_mas, l_wr_mas->slots, l_slot - 1))) {
		if (l_slot > 1)
			l_mas->index = l_wr_mas->pivots[l_slot - 2] + 1;
		else
			l_mas->index = l_mas->min;
		l_mas->offset = l_slot - 1;
	}

	if (!r_wr_mas->content) {
		if (r_mas->last < r_wr_mas->r_max)
			r_mas->last = r_wr_mas->r_max;
		r_mas->offset++;
	} else if ((r_mas->last == r_wr_mas->r_max) && (r_mas->last < r_mas->max) &&
		   !mas_slot_locked(r_mas, r_wr_mas->slots, r_mas->offset + 1)) {
		r_mas->last = mas_slot_max(r_mas, r_wr_mas->pivots, r_mas->offset + 1, r_mas->end, r_wr_mas->type);
		r_mas->offset++;
	}
}

extern "C" {

void mas_wr_spanning_store(struct ma_wr_state *wr_mas)
{
	struct maple_subtree_state mast;
	struct maple_big_node b_node;
	struct ma_state *mas = wr_mas->mas;
	unsigned char height;
	struct ma_state l_mas = *mas, r_mas = *mas;
	MA_WR_STATE(r_wr_mas, &r_mas, wr_mas->entry);
	MA_WR_STATE(l_wr_mas, &l_mas, wr_mas->entry);

	trace_ma_op("mas_wr_spanning_store", mas);

	/*
	 * The left edge: the leaf holding index. The walk that found the span
	 * stopped above the leaves, so the entry the store reports replacing
	 * is the one found here.
	 */
	mas_wr_walk_index(&l_wr_mas);
	wr_mas->content = l_wr_mas.content;

	if (unlikely(!mas->index && mas->last == ULONG_MAX)) {
		mas_new_root(mas, wr_mas->entry);
		return;
	}
	height = mas_mt_height(mas);

	/* The right edge: the leaf holding the index after the range. */
	if (r_mas.last + 1)
		r_mas.last++;
	r_mas.index = r_mas.last;
	mas_wr_walk_index(&r_wr_mas);
	r_mas.last = r_mas.index = mas->last;

	if (!wr_mas->entry) {
		mas_extend_spanning_null(&l_wr_mas, &r_wr_mas);
		mas->offset = l_mas.offset;
		mas->index = l_mas.index;
		mas->last = l_mas.last = r_mas.last;
	}

	if (!l_mas.index && r_mas.last == ULONG_MAX) {
		mas_set_range(mas, 0, ULONG_MAX);
		mas_new_root(mas, wr_mas->entry);
		return;
	}

	memset(&b_node, 0, sizeof(b_node));
	mas_store_b_node(&l_wr_mas, &b_node, l_mas.end);
	if (r_mas.max > r_mas.last)
		b_node.b_end = mas_mab_cp(&r_mas, r_mas.offset, r_mas.end, &b_node, b_node.b_end);

	/* Later searches look for the index only. */
	l_mas.index = l_mas.last = mas->index;

	mast.bn = &b_node;
	mast.orig_l = &l_mas;
	mast.orig_r = &r_mas;
	mas_spanning_rebalance(mas, &mast, height + 1);
}

void mas_wr_bnode(struct ma_wr_state *wr_mas)
{
	struct maple_big_node b_node;

	trace_ma_write("mas_wr_bnode", wr_mas->mas, 0, wr_mas->entry);
	memset(&b_node, 0, sizeof(struct maple_big_node));
	mas_store_b_node(wr_mas, &b_node, wr_mas->offset_end);

	if (wr_mas->mas->store_type == wr_rebalance) {
		mas_rebalance(wr_mas->mas, &b_node);
		return;
	}
	WARN_ON_ONCE(wr_mas->mas->store_type != wr_split_store);
	mas_split(wr_mas->mas, &b_node);
}

} // extern "C"
