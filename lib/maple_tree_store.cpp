// Maple tree stores: the write walk, the classification of a store into one
// of ten kinds, the stores that change at most one leaf, preallocation, bulk
// insertion and the public store, insert and erase calls.
//
// Every node a store may need is taken into the state's pool before the
// first write, so a store that has begun never fails.
#include "maple_tree_internal.h"

/* Scans the current node from the state's offset for the slot of index. */
static void mas_wr_node_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char count, offset;

	count = mas->end = ma_data_end(wr_mas->node, wr_mas->type, wr_mas->pivots, mas->max);
	offset = mas->offset;

	while (offset < count && mas->index > wr_mas->pivots[offset])
		offset++;

	wr_mas->r_max = offset < count ? wr_mas->pivots[offset] : mas->max;
	wr_mas->r_min = mas_safe_min(mas, wr_mas->pivots, offset);
	wr_mas->offset_end = mas->offset = offset;
}

extern "C" {

void mas_wr_walk_descend(struct ma_wr_state *wr_mas)
{
	wr_mas->type = mte_node_type(wr_mas->mas->node);
	wr_mas->node = mas_mn(wr_mas->mas);
	wr_mas->pivots = ma_pivots(wr_mas->node, wr_mas->type);
	mas_wr_node_walk(wr_mas);
	wr_mas->slots = ma_slots(wr_mas->node, wr_mas->type);
}

}

static void mas_wr_walk_traverse(struct ma_wr_state *wr_mas)
{
	wr_mas->mas->max = wr_mas->r_max;
	wr_mas->mas->min = wr_mas->r_min;
	wr_mas->mas->node = (struct maple_enode *)wr_mas->content;
	wr_mas->mas->offset = 0;
	wr_mas->mas->depth++;
}

/*
 * Whether the store reaches beyond the current slot. A NULL that ends a leaf
 * other than the rightmost one counts as reaching beyond it: the empty
 * range must be merged with what follows.
 */
static bool mas_is_span_wr(struct ma_wr_state *wr_mas)
{
	unsigned long max = wr_mas->r_max;
	unsigned long last = wr_mas->mas->last;
	void *entry = wr_mas->entry;

	if (last < max)
		return false;

	if (ma_is_leaf(wr_mas->type)) {
		max = wr_mas->mas->max;
		if (last < max)
			return false;
	}

	if (last == max) {
		if (entry || last == ULONG_MAX)
			return false;
	}

	trace_ma_write("mas_is_span_wr", wr_mas->mas, wr_mas->r_max, entry);
	return true;
}

/* Down to the leaf of the store; false when the store spans nodes. */
static bool mas_wr_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	for (;;) {
		mas_wr_walk_descend(wr_mas);
		if (unlikely(mas_is_span_wr(wr_mas)))
			return false;

		wr_mas->content = mas_slot_locked(mas, wr_mas->slots, mas->offset);
		if (ma_is_leaf(wr_mas->type))
			return true;

		mas_wr_walk_traverse(wr_mas);
	}
}

extern "C" {

/* Down to the leaf holding index, whatever the range. */
void mas_wr_walk_index(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	for (;;) {
		mas_wr_walk_descend(wr_mas);
		wr_mas->content = mas_slot_locked(mas, wr_mas->slots, mas->offset);
		if (ma_is_leaf(wr_mas->type))
			return;
		mas_wr_walk_traverse(wr_mas);
	}
}

}

extern "C" {

void mas_wr_end_piv(struct ma_wr_state *wr_mas)
{
	while ((wr_mas->offset_end < wr_mas->mas->end) && (wr_mas->mas->last > wr_mas->pivots[wr_mas->offset_end]))
		wr_mas->offset_end++;

	if (wr_mas->offset_end < wr_mas->mas->end)
		wr_mas->end_piv = wr_mas->pivots[wr_mas->offset_end];
	else
		wr_mas->end_piv = wr_mas->mas->max;
}

}

/* A NULL store swallows the empty ranges beside it. */
static void mas_wr_extend_null(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	if (!wr_mas->slots[wr_mas->offset_end]) {
		/* An empty slot has non-empty neighbours. */
		mas->last = wr_mas->end_piv;
	} else if ((mas->last == wr_mas->end_piv) && (mas->end != wr_mas->offset_end) &&
		   !wr_mas->slots[wr_mas->offset_end + 1]) {
		wr_mas->offset_end++;
		if (wr_mas->offset_end == mas->end)
			mas->last = mas->max;
		else
			mas->last = wr_mas->pivots[wr_mas->offset_end];
		wr_mas->end_piv = mas->last;
	}

	if (!wr_mas->content) {
		mas->index = wr_mas->r_min;
	} else if (mas->index == wr_mas->r_min && mas->offset && !wr_mas->slots[mas->offset - 1]) {
		mas->offset--;
		wr_mas->r_min = mas->index = mas_safe_min(mas, wr_mas->pivots, mas->offset);
		wr_mas->r_max = wr_mas->pivots[mas->offset];
	}
}

static unsigned char mas_wr_new_end(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end = mas->end + 2;

	new_end -= wr_mas->offset_end - mas->offset;
	if (wr_mas->r_min == mas->index)
		new_end--;
	if (wr_mas->end_piv == mas->last)
		new_end--;
	return new_end;
}

extern "C" {

void mas_wr_store_type(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end;

	if (unlikely(mas_is_none(mas) || mas_is_ptr(mas))) {
		mas->store_type = wr_store_root;
		return;
	}

	if (unlikely(!mas_wr_walk(wr_mas))) {
		mas->store_type = wr_spanning_store;
		return;
	}

	/* At the leaf to change. */
	mas_wr_end_piv(wr_mas);
	if (!wr_mas->entry)
		mas_wr_extend_null(wr_mas);

	/* NULL over everything empties the tree, even over a lone root slot. */
	if ((wr_mas->r_min == mas->index) && (wr_mas->r_max == mas->last) &&
	    (wr_mas->entry || mas->index || mas->last != ULONG_MAX)) {
		mas->store_type = wr_exact_fit;
		return;
	}

	if (unlikely(!mas->index && mas->last == ULONG_MAX)) {
		mas->store_type = wr_new_root;
		return;
	}

	new_end = mas_wr_new_end(wr_mas);
	if (new_end < mt_min_slots[wr_mas->type]) {
		if (!mte_is_root(mas->node) && !(mas->mas_flags & MAS_F_BULK))
			mas->store_type = wr_rebalance;
		else
			mas->store_type = wr_node_store;
		return;
	}

	if (new_end >= mt_slots[wr_mas->type]) {
		mas->store_type = wr_split_store;
		return;
	}

	if (mt_in_rcu(mas->tree)) {
		if (new_end == mas->end && wr_mas->offset_end - mas->offset == 1)
			mas->store_type = wr_slot_store;
		else
			mas->store_type = wr_node_store;
		return;
	}

	if (mas->offset == mas->end)
		mas->store_type = wr_append;
	else if (new_end == mas->end)
		mas->store_type = wr_slot_store;
	else
		mas->store_type = wr_node_store;
}

/* Positions the state for a store: keep the position only when it can serve. */
void mas_wr_prealloc_setup(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;

	if (!mas_is_active(mas)) {
		if (mas_is_start(mas))
			goto set_content;
		if (mas_is_paused(mas) || mas_is_none(mas) || mas_is_overflow(mas) || mas_is_underflow(mas) ||
		    mas_is_err(mas))
			goto reset;
		if (mas_is_ptr(mas))
			goto reset;
	}

	/* Stores that reach beyond this node start from the root. */
	if (mas->last > mas->max)
		goto reset;
	if (wr_mas->entry)
		goto set_content;
	if (mte_is_leaf(mas->node) && mas->last == mas->max)
		goto reset;
	goto set_content;

reset:
	mas_reset(mas);
set_content:
	wr_mas->content = mas_start(mas);
}

int mas_prealloc_calc(struct ma_state *mas, void *entry)
{
	int height = mas_mt_height(mas);
	int ret = height * 3 + 1;

	switch (mas->store_type) {
	case wr_invalid:
		WARN_ON_ONCE(1);
		break;
	case wr_new_root:
		ret = 1;
		break;
	case wr_store_root:
		if (likely((mas->last != 0) || (mas->index != 0)))
			ret = 1;
		else if (((unsigned long)(entry)&3) == 2)
			ret = 1;
		else
			ret = 0;
		break;
	case wr_spanning_store:
		ret = height * 3 + 1;
		break;
	case wr_split_store:
		ret = height * 2 + 1;
		break;
	case wr_rebalance:
		ret = height * 2 - 1;
		break;
	case wr_node_store:
		ret = mt_in_rcu(mas->tree) ? 1 : 0;
		break;
	case wr_append:
	case wr_exact_fit:
	case wr_slot_store:
		ret = 0;
		break;
	}
	return ret;
}

void mas_wr_preallocate(struct ma_wr_state *wr_mas, void *entry)
{
	struct ma_state *mas = wr_mas->mas;
	int request;

	mas_wr_prealloc_setup(wr_mas);
	mas_wr_store_type(wr_mas);
	request = mas_prealloc_calc(mas, entry);
	if (!request)
		return;
	mas_node_count(mas, request);
}

}

/* A new leaf from the pool that will be the root: the state moves onto it. */
static struct maple_node *mas_root_leaf(struct ma_state *mas)
{
	struct maple_node *node = mas_pop_node(mas);

	node->parent = ma_parent_ptr(mas_tree_parent(mas));
	mas->node = mt_mk_node(node, maple_leaf_64);
	mas->status = ma_active;
	mas->depth = 1;
	mas->min = 0;
	mas->max = ULONG_MAX;
	return node;
}

extern "C" {

/* Replaces the whole tree by one leaf holding entry, or by nothing. */
void mas_new_root(struct ma_state *mas, void *entry)
{
	struct maple_enode *root = (struct maple_enode *)mas_root_locked(mas);
	enum maple_type type = maple_leaf_64;
	struct maple_node *node;
	void **slots;
	unsigned long *pivots;

	WARN_ON_ONCE(mas->index || mas->last != ULONG_MAX);

	if (!entry) {
		mt_set_height(mas->tree, 0);
		rcu_assign_pointer(mas->tree->ma_root, entry);
		mas->status = ma_start;
		goto done;
	}

	node = mas_root_leaf(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);
	mas->offset = 0;
	mas->end = 0;
	rcu_assign_pointer(slots[0], entry);
	pivots[0] = mas->last;
	mt_set_height(mas->tree, 1);
	rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));

done:
	if (xa_is_node(root))
		mte_destroy_walk(root, mas->tree);
}

}

/* The first leaf of a tree that held nothing or one entry at index 0. */
static void mas_root_expand(struct ma_state *mas, void *entry)
{
	void *contents = mas_root_locked(mas);
	enum maple_type type = maple_leaf_64;
	struct maple_node *node;
	void **slots;
	unsigned long *pivots;
	int slot = 0;

	node = mas_root_leaf(mas);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);

	if (mas->index) {
		if (contents) {
			rcu_assign_pointer(slots[slot], contents);
			if (likely(mas->index > 1))
				slot++;
		}
		pivots[slot++] = mas->index - 1;
	}

	rcu_assign_pointer(slots[slot], entry);
	mas->offset = slot;
	pivots[slot] = mas->last;
	if (mas->last != ULONG_MAX)
		pivots[++slot] = ULONG_MAX;

	mas->end = slot;
	mt_set_height(mas->tree, 1);
	ma_set_meta(node, maple_leaf_64, 0, slot);
	rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
}

static void mas_store_root(struct ma_state *mas, void *entry)
{
	if (!entry) {
		if (!mas->index)
			rcu_assign_pointer(mas->tree->ma_root, nullptr);
	} else if (likely((mas->last != 0) || (mas->index != 0))) {
		mas_root_expand(mas, entry);
	} else if (((unsigned long)(entry)&3) == 2) {
		mas_root_expand(mas, entry);
	} else {
		rcu_assign_pointer(mas->tree->ma_root, entry);
		mas->status = ma_start;
	}
}

/* Adds one or two slots at the end of a leaf, in place (outside RCU mode). */
static void mas_wr_append(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	void **slots;
	unsigned char end = mas->end;

	if (new_end < mt_pivots[wr_mas->type]) {
		wr_mas->pivots[new_end] = wr_mas->pivots[end];
		ma_set_meta(wr_mas->node, wr_mas->type, 0, new_end);
	}

	slots = wr_mas->slots;
	if (new_end == end + 1) {
		if (mas->last == wr_mas->r_max) {
			/* The new range ends the old one. */
			rcu_assign_pointer(slots[new_end], wr_mas->entry);
			wr_mas->pivots[end] = mas->index - 1;
			mas->offset = new_end;
		} else {
			/* The new range starts the old one. */
			rcu_assign_pointer(slots[new_end], wr_mas->content);
			wr_mas->pivots[end] = mas->last;
			rcu_assign_pointer(slots[end], wr_mas->entry);
		}
	} else {
		/* Strictly inside the old range: it is cut in two around it. */
		rcu_assign_pointer(slots[new_end], wr_mas->content);
		wr_mas->pivots[end + 1] = mas->last;
		rcu_assign_pointer(slots[end + 1], wr_mas->entry);
		wr_mas->pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	}

	if (!wr_mas->content || !wr_mas->entry)
		mas_update_gap(mas);

	mas->end = new_end;
	trace_ma_write("mas_wr_append", mas, new_end, wr_mas->entry);
}

/* Moves one boundary (or two, outside RCU mode) without growing the leaf. */
static void mas_wr_slot_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char offset = mas->offset;
	void **slots = wr_mas->slots;
	bool gap = false;

	gap |= !mas_slot_locked(mas, slots, offset);
	gap |= !mas_slot_locked(mas, slots, offset + 1);

	if (wr_mas->offset_end - offset == 1) {
		/* The slot is written before the pivot, for lock-free readers. */
		if (mas->index == wr_mas->r_min) {
			rcu_assign_pointer(slots[offset], wr_mas->entry);
			wr_mas->pivots[offset] = mas->last;
		} else {
			rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
			wr_mas->pivots[offset] = mas->index - 1;
			mas->offset++;
		}
	} else if (!mt_in_rcu(mas->tree)) {
		gap |= !mas_slot_locked(mas, slots, offset + 2);
		rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
		wr_mas->pivots[offset] = mas->index - 1;
		wr_mas->pivots[offset + 1] = mas->last;
		mas->offset++;
	} else {
		return;
	}

	trace_ma_write("mas_wr_slot_store", mas, 0, wr_mas->entry);
	if (!wr_mas->entry || gap)
		mas_update_gap(mas);
}

/* A bulk insertion whose last leaf is now big enough needs no repair. */
static void mas_bulk_rebalance(struct ma_state *mas, unsigned char end, enum maple_type mt)
{
	if (!(mas->mas_flags & MAS_F_BULK))
		return;
	if (mte_is_root(mas->node))
		return;
	if (end > mt_min_slots[mt])
		mas->mas_flags &= ~MAS_F_REBALANCE;
}

/* Puts the state's (new) node where old_enode was and frees the old one. */
static void mas_replace_node(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height)
{
	mas_put_in_tree(mas, old_enode, new_height);
	mas_free(mas, old_enode);
}

/* Rebuilds the leaf: in a new node in RCU mode, else in place. */
static void mas_wr_node_store(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	void **dst_slots;
	unsigned long *dst_pivots;
	unsigned char dst_offset, offset_end = wr_mas->offset_end;
	struct maple_node reuse, *newnode;
	unsigned char copy_size, node_pivots = mt_pivots[wr_mas->type];
	bool in_rcu = mt_in_rcu(mas->tree);
	unsigned char height = mas_mt_height(mas);

	if (mas->last == wr_mas->end_piv)
		offset_end++; /* the last overwritten slot goes entirely */
	else if (unlikely(wr_mas->r_max == ULONG_MAX))
		mas_bulk_rebalance(mas, mas->end, wr_mas->type);

	if (in_rcu) {
		newnode = mas_pop_node(mas);
	} else {
		memset(&reuse, 0, sizeof(struct maple_node));
		newnode = &reuse;
	}

	newnode->parent = mas_mn(mas)->parent;
	dst_pivots = ma_pivots(newnode, wr_mas->type);
	dst_slots = ma_slots(newnode, wr_mas->type);
	memcpy(dst_pivots, wr_mas->pivots, sizeof(unsigned long) * mas->offset);
	memcpy(dst_slots, wr_mas->slots, sizeof(void *) * mas->offset);

	/* The first overwritten range keeps its start. */
	if (wr_mas->r_min < mas->index) {
		rcu_assign_pointer(dst_slots[mas->offset], wr_mas->content);
		dst_pivots[mas->offset++] = mas->index - 1;
	}

	if (mas->offset < node_pivots)
		dst_pivots[mas->offset] = mas->last;
	rcu_assign_pointer(dst_slots[mas->offset], wr_mas->entry);

	if (offset_end <= mas->end) {
		dst_offset = mas->offset + 1;
		copy_size = mas->end - offset_end + 1;
		memcpy(dst_slots + dst_offset, wr_mas->slots + offset_end, sizeof(void *) * copy_size);
		memcpy(dst_pivots + dst_offset, wr_mas->pivots + offset_end, sizeof(unsigned long) * (copy_size - 1));
		if (new_end < node_pivots)
			dst_pivots[new_end] = mas->max;
	}

	mas_leaf_set_meta(newnode, maple_leaf_64, new_end);
	if (in_rcu) {
		struct maple_enode *old_enode = mas->node;

		mas->node = mt_mk_node(newnode, wr_mas->type);
		mas_replace_node(mas, old_enode, height);
	} else {
		memcpy(wr_mas->node, newnode, sizeof(struct maple_node));
	}
	trace_ma_write("mas_wr_node_store", mas, 0, wr_mas->entry);
	mas_update_gap(mas);
	mas->end = new_end;
}

extern "C" {

void mas_wr_store_entry(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end = mas_wr_new_end(wr_mas);

	switch (mas->store_type) {
	case wr_invalid:
		BUG();
	case wr_new_root:
		mas_new_root(mas, wr_mas->entry);
		break;
	case wr_store_root:
		mas_store_root(mas, wr_mas->entry);
		break;
	case wr_exact_fit:
		rcu_assign_pointer(wr_mas->slots[mas->offset], wr_mas->entry);
		if (!!wr_mas->entry ^ !!wr_mas->content)
			mas_update_gap(mas);
		break;
	case wr_append:
		mas_wr_append(wr_mas, new_end);
		break;
	case wr_slot_store:
		mas_wr_slot_store(wr_mas);
		break;
	case wr_node_store:
		mas_wr_node_store(wr_mas, new_end);
		break;
	case wr_spanning_store:
		mas_wr_spanning_store(wr_mas);
		break;
	case wr_split_store:
	case wr_rebalance:
		mas_wr_bnode(wr_mas);
		break;
	}
}

void *mas_store(struct ma_state *mas, void *entry)
{
	int request;
	MA_WR_STATE(wr_mas, mas, entry);

	trace_ma_write("mas_store", mas, 0, entry);
	mas_wr_prealloc_setup(&wr_mas);
	mas_wr_store_type(&wr_mas);
	if (mas->mas_flags & MAS_F_PREALLOC) {
		mas_wr_store_entry(&wr_mas);
		BUG_ON(mas_is_err(mas));
		return wr_mas.content;
	}

	request = mas_prealloc_calc(mas, entry);
	if (request) {
		mas_node_count(mas, request);
		if (mas_is_err(mas))
			return nullptr;
	}

	mas_wr_store_entry(&wr_mas);
	mas_destroy(mas);
	return wr_mas.content;
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	unsigned long index = mas->index;
	unsigned long last = mas->last;
	MA_WR_STATE(wr_mas, mas, entry);
	int ret = 0;

retry:
	mas_wr_preallocate(&wr_mas, entry);
	if (unlikely(mas_nomem(mas, gfp))) {
		/* A NULL store may have widened the range: start from the caller's. */
		if (!entry)
			__mas_set_range(mas, index, last);
		goto retry;
	}

	if (mas_is_err(mas)) {
		ret = xa_err(mas->node);
		goto out;
	}

	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return ret;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	if (mas->store_type == wr_store_root) {
		mas_wr_prealloc_setup(&wr_mas);
		goto store;
	}

	mas_wr_walk_descend(&wr_mas);
	if (mas->store_type != wr_spanning_store) {
		wr_mas.content = mas_slot_locked(mas, wr_mas.slots, mas->offset);
		mas_wr_end_piv(&wr_mas);
	}

store:
	trace_ma_write("mas_store_prealloc", mas, 0, entry);
	mas_wr_store_entry(&wr_mas);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	MA_WR_STATE(wr_mas, mas, entry);
	int ret = 0;
	int request;

	mas_wr_prealloc_setup(&wr_mas);
	mas_wr_store_type(&wr_mas);
	request = mas_prealloc_calc(mas, entry);
	if (!request) {
		mas->mas_flags |= MAS_F_PREALLOC;
		return ret;
	}

	mas->mas_flags &= ~MAS_F_PREALLOC;
	mas_node_count_gfp(mas, request, gfp);
	if (mas_is_err(mas)) {
		mas_set_alloc_req(mas, 0);
		ret = xa_err(mas->node);
		mas_destroy(mas);
		mas_reset(mas);
		return ret;
	}

	mas->mas_flags |= MAS_F_PREALLOC;
	return ret;
}

void *mas_insert(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	/* An entry in the root itself covers index 0. */
	wr_mas.content = mas_start(mas);
	if (wr_mas.content)
		goto exists;

	mas_wr_preallocate(&wr_mas, entry);
	if (mas_is_err(mas))
		return nullptr;

	/* A spanning store always overwrites something. */
	if (mas->store_type == wr_spanning_store)
		goto exists;

	/*
	 * A new root over [0, ULONG_MAX] would replace a whole leaf root, so
	 * it is checked like any other store into a leaf.
	 */
	if (mas->store_type != wr_store_root) {
		wr_mas.offset_end = mas->offset;
		wr_mas.end_piv = wr_mas.r_max;
		if (wr_mas.content || (mas->last > wr_mas.r_max))
			goto exists;
	}

	mas_wr_store_entry(&wr_mas);
	return wr_mas.content;

exists:
	mas_set_err(mas, -EEXIST);
	return wr_mas.content;
}

void *mas_erase(struct ma_state *mas)
{
	void *entry;
	unsigned long index = mas->index;
	MA_WR_STATE(wr_mas, mas, nullptr);

	mas->status = ma_start;
write_retry:
	entry = mas_state_walk(mas);
	if (!entry)
		return nullptr;

	/* Walk again from the root, so that a spanning NULL store is seen. */
	mas_reset(mas);
	mas_wr_preallocate(&wr_mas, nullptr);
	if (mas_nomem(mas, GFP_KERNEL)) {
		mas->index = mas->last = index;
		goto write_retry;
	}

	if (mas_is_err(mas))
		goto out;

	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return entry;
}

int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, index, last);
	int ret;

	trace_ma_write(__func__, &mas, 0, entry);
	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (index > last)
		return -EINVAL;

	mtree_lock(mt);
	ret = mas_store_gfp(&mas, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
	MA_STATE(ms, mt, first, last);
	int ret = 0;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;

	mtree_lock(mt);
retry:
	mas_insert(&ms, entry);
	if (mas_nomem(&ms, gfp))
		goto retry;

	if (mas_is_err(&ms))
		ret = xa_err(ms.node);
	mas_destroy(&ms);
	mtree_unlock(mt);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	void *entry;
	MA_STATE(mas, mt, index, index);

	trace_ma_op(__func__, &mas);
	mtree_lock(mt);
	entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}

int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
	int nonleaf_cap = MAPLE_ARANGE64_SLOTS - 2;
	struct maple_enode *enode = mas->node;
	unsigned long nr_nodes;
	int ret;

	/* Splits fill the left node and leave the minimum on the right. */
	mas->mas_flags |= MAS_F_BULK;

	/* An empty range between entries and after the last one. */
	nr_nodes = max(nr_entries, nr_entries * 2 + 1);
	if (!mt_is_alloc(mas->tree))
		nonleaf_cap = MAPLE_RANGE64_SLOTS - 2;

	/* Leaves keep two slots free; then their parents. */
	nr_nodes = DIV_ROUND_UP(nr_nodes, MAPLE_RANGE64_SLOTS - 2);
	nr_nodes += DIV_ROUND_UP(nr_nodes, nonleaf_cap);
	/* Room for a split and new parents. */
	mas_node_count_gfp(mas, nr_nodes + 3, GFP_KERNEL);

	mas->mas_flags |= MAS_F_PREALLOC;
	if (!mas_is_err(mas))
		return 0;

	ret = xa_err(mas->node);
	mas->node = enode;
	mas_destroy(mas);
	return ret;
}

/*
 * The last leaf of a bulk insertion is short: it takes entries from its left
 * sibling, which keeps slots 0 to split.
 */
void mas_destroy_rebalance(struct ma_state *mas, unsigned char end)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node reuse, *newnode, *parent, *new_left, *left, *node;
	struct maple_enode *eparent, *old_eparent;
	enum maple_type p_type;
	unsigned char offset, tmp, l_end, split = mt_slots[mt] / 2;
	void **l_slots, **slots;
	unsigned long *l_pivs, *pivs;
	bool in_rcu = mt_in_rcu(mas->tree);
	unsigned char new_height = mas_mt_height(mas);
	struct ma_state l_mas = *mas;

	if (!mas_prev_sibling(&l_mas))
		return;

	left = mas_mn(&l_mas);
	l_slots = ma_slots(left, mt);
	l_pivs = ma_pivots(left, mt);
	if (!l_slots[split])
		split++;
	l_end = mas_data_end(&l_mas);
	if (l_end <= split)
		return;

	if (in_rcu) {
		newnode = mas_pop_node(mas);
	} else {
		memset(&reuse, 0, sizeof(reuse));
		newnode = &reuse;
	}

	node = mas_mn(mas);
	newnode->parent = node->parent;
	slots = ma_slots(newnode, mt);
	pivs = ma_pivots(newnode, mt);
	tmp = l_end - split;

	/* The sibling's slots after split, then this leaf's own. */
	memcpy(slots, l_slots + split + 1, sizeof(void *) * tmp);
	memcpy(pivs, l_pivs + split + 1, sizeof(unsigned long) * (tmp - 1));
	pivs[tmp - 1] = l_mas.max;
	memcpy(slots + tmp, ma_slots(node, mt), sizeof(void *) * end);
	memcpy(pivs + tmp, ma_pivots(node, mt), sizeof(unsigned long) * end);

	l_mas.max = l_pivs[split];
	mas->min = l_mas.max + 1;
	offset = mte_parent_slot(mas->node);
	p_type = mas_parent_type(&l_mas, l_mas.node);
	old_eparent = mt_mk_node(mte_parent(l_mas.node), p_type);
	tmp += end;
	if (!in_rcu) {
		unsigned char max_p = mt_pivots[mt];
		unsigned char max_s = mt_slots[mt];

		if (tmp < max_p)
			memset(pivs + tmp, 0, sizeof(unsigned long) * (max_p - tmp));
		if (tmp < max_s)
			memset(slots + tmp, 0, sizeof(void *) * (max_s - tmp));

		memcpy(node, newnode, sizeof(struct maple_node));
		mas_leaf_set_meta(node, mt, tmp - 1);
		ma_pivots(mte_to_node(old_eparent), p_type)[offset - 1] = l_pivs[split];

		/* The sibling keeps slots 0 to split. */
		tmp = split + 1;
		memset(l_pivs + tmp, 0, sizeof(unsigned long) * (max_p - tmp));
		memset(l_slots + tmp, 0, sizeof(void *) * (max_s - tmp));
		mas_leaf_set_meta(left, mt, split);
		eparent = old_eparent;
	} else {
		/* Both leaves and their parent are replaced. */
		mas->node = mt_mk_node(newnode, mt);
		mas_leaf_set_meta(newnode, mt, tmp - 1);

		new_left = mas_pop_node(mas);
		new_left->parent = left->parent;
		slots = ma_slots(new_left, mt);
		pivs = ma_pivots(new_left, mt);
		memcpy(slots, l_slots, sizeof(void *) * (split + 1));
		memcpy(pivs, l_pivs, sizeof(unsigned long) * (split + 1));
		mas_leaf_set_meta(new_left, mt, split);
		l_mas.node = mt_mk_node(new_left, mt);

		parent = mas_pop_node(mas);
		memcpy(parent, mte_to_node(old_eparent), sizeof(struct maple_node));
		slots = ma_slots(parent, p_type);
		pivs = ma_pivots(parent, p_type);
		rcu_assign_pointer(slots[offset], mas->node);
		rcu_assign_pointer(slots[offset - 1], l_mas.node);
		pivs[offset - 1] = l_mas.max;
		eparent = mt_mk_node(parent, p_type);
	}

	if (mt_is_alloc(mas->tree)) {
		struct maple_node *pn = mte_to_node(eparent);
		unsigned long *gaps = ma_gaps(pn, p_type);

		gaps[offset] = mas_leaf_max_gap(mas);
		gaps[offset - 1] = mas_leaf_max_gap(&l_mas);
		ma_max_gap(pn, gaps, p_type, &pn->ma64.meta.gap);
	}

	if (in_rcu) {
		struct maple_enode *old_left = mt_mk_node(left, mt);
		struct maple_enode *old_leaf = mt_mk_node(node, mt);

		mas->node = eparent;
		mas_adopt_children(mas, eparent);
		mas_replace_node(mas, old_eparent, new_height);
		mte_set_node_dead(old_left);
		ma_free_rcu(left);
		mte_set_node_dead(old_leaf);
		ma_free_rcu(node);
	} else {
		mas->node = eparent;
	}
	mas_update_gap(mas);
}

} // extern "C"
