// Maple tree destruction and duplication.
//
// Destruction needs neither memory nor recursion: the walk marks every node
// dead and records the way back up in the dead nodes themselves (the
// freeing view of struct maple_node), then frees them at once or, while
// readers may still be inside, from an RCU callback that walks the same
// records. Duplication copies a tree node by node, redirecting the child
// and parent pointers of every copy.
#include "maple_tree_internal.h"

/* A slot that holds a node: slots past the data end hold NULL or metadata. */
static inline bool mte_valid_child(const void *entry)
{
	return mte_to_node((const struct maple_enode *)entry) && mte_node_type((const struct maple_enode *)entry);
}

extern "C" {

/*
 * Marks the subtree under enode dead and, with free set, frees it. In the
 * lowest internal level the child slots are replaced by the plain
 * addresses of the dead leaves, counted in slot_len; every internal node
 * records its kind, the node above it (piv_parent) and its slot there.
 */
void mt_destroy_walk(struct maple_enode *enode, struct maple_tree *mt, bool free)
{
	struct maple_node *node = mte_to_node(enode);
	struct maple_node *top = node;
	unsigned char offset = 0;

	mte_set_node_dead(enode);
	node->type = mte_node_type(enode);
	if (ma_is_leaf(node->type))
		goto out;

	node->piv_parent = nullptr;
	node->parent_slot = 0;
	for (;;) {
		void **slots = ma_slots(node, node->type);
		unsigned char count = mt_slots[node->type];

		if (mte_is_leaf((struct maple_enode *)slots[0])) {
			unsigned char len = 0;

			while (len < count && mte_valid_child(slots[len])) {
				struct maple_enode *leaf = (struct maple_enode *)slots[len];

				mte_set_node_dead(leaf);
				mte_to_node(leaf)->type = mte_node_type(leaf);
				slots[len] = mte_to_node(leaf);
				len++;
			}
			node->slot_len = len;
			if (free)
				kmem_cache_free_bulk(maple_node_cache, len, slots);
		} else if (offset < count && mte_valid_child(slots[offset])) {
			struct maple_enode *child = (struct maple_enode *)slots[offset];
			struct maple_node *cn = mte_to_node(child);

			mte_set_node_dead(child);
			cn->type = mte_node_type(child);
			cn->piv_parent = mt_mk_node(node, node->type);
			cn->parent_slot = offset;
			node = cn;
			offset = 0;
			continue;
		} else {
			node->slot_len = offset;
			/* The free walk must see where the slots end. */
			if (!free && node->type == maple_range_64 &&
			    !mte_valid_child(node->mr64.slot[MAPLE_RANGE64_SLOTS - 1]))
				node->mr64.meta = {0, 0};
		}

		/* This node is done: back to the one above it. */
		if (node == top)
			break;
		struct maple_node *parent = mte_to_node(node->piv_parent);

		offset = node->parent_slot + 1;
		if (free)
			kmem_cache_free(maple_node_cache, node);
		node = parent;
	}
out:
	if (free)
		kmem_cache_free(maple_node_cache, top);
}

/* RCU callback: frees a subtree that mt_destroy_walk marked. */
void mt_free_walk(struct rcu_head *head)
{
	struct maple_node *node = container_of(head, struct maple_node, rcu);
	struct maple_node *top = node;
	unsigned char offset = 0;

	if (ma_is_leaf(node->type))
		goto out;

	for (;;) {
		void **slots = ma_slots(node, node->type);

		if (!mte_valid_child(slots[0])) {
			kmem_cache_free_bulk(maple_node_cache, node->slot_len, slots);
		} else if (offset < mt_slots[node->type] && mte_valid_child(slots[offset])) {
			node = mte_to_node((struct maple_enode *)slots[offset]);
			offset = 0;
			continue;
		}

		if (node == top)
			break;
		struct maple_node *parent = mte_to_node(node->piv_parent);

		offset = node->parent_slot + 1;
		kmem_cache_free(maple_node_cache, node);
		node = parent;
	}
out:
	kmem_cache_free(maple_node_cache, top);
}

void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt)
{
	struct maple_node *node = mte_to_node(enode);

	if (mt_in_rcu(mt)) {
		mt_destroy_walk(enode, mt, false);
		call_rcu(&node->rcu, mt_free_walk);
	} else {
		mt_destroy_walk(enode, mt, true);
	}
}

/* The caller holds the writers' lock. */
void __mt_destroy(struct maple_tree *mt)
{
	void *root = mt->ma_root;

	rcu_assign_pointer(mt->ma_root, nullptr);
	if (xa_is_node(root))
		mte_destroy_walk((struct maple_enode *)root, mt);
	mt->ma_flags &= ~MAPLE_TF_HEIGHT;
}

void mtree_destroy(struct maple_tree *mt)
{
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

}

/* A byte copy whose parent word names the copy's own parent. */
static void mas_copy_node(struct ma_state *mas, struct ma_state *new_mas, struct maple_pnode *parent)
{
	struct maple_node *node = mte_to_node(mas->node);
	struct maple_node *new_node = mte_to_node(new_mas->node);
	unsigned long val;

	memcpy(new_node, node, sizeof(struct maple_node));
	val = (unsigned long)node->parent & MAPLE_NODE_MASK;
	new_node->parent = ma_parent_ptr((void *)(val | (unsigned long)parent));
}

/* Allocates every child of the copy in one go, as nodes of the same kinds. */
static void mas_dup_alloc(struct ma_state *mas, struct ma_state *new_mas, gfp_t gfp)
{
	struct maple_node *node = mte_to_node(mas->node);
	struct maple_node *new_node = mte_to_node(new_mas->node);
	enum maple_type type = mte_node_type(mas->node);
	unsigned char count = mas_data_end(mas) + 1;
	void **slots = ma_slots(node, type);
	void **new_slots = ma_slots(new_node, type);

	if (!kmem_cache_alloc_bulk_noprof(maple_node_cache, gfp, count, new_slots)) {
		/* The copied slots point into the source tree: clean-up must not. */
		memset(new_slots, 0, count * sizeof(void *));
		mas_set_err(mas, -ENOMEM);
		return;
	}

	for (unsigned char i = 0; i < count; i++) {
		unsigned long val = (unsigned long)mas_slot_locked(mas, slots, i) & MAPLE_NODE_MASK;

		new_slots[i] = (void *)((unsigned long)new_slots[i] | val);
	}
}

static void mas_dup_build(struct ma_state *mas, struct ma_state *new_mas, gfp_t gfp)
{
	struct maple_node *node;
	struct maple_pnode *parent = nullptr;
	void *root;
	enum maple_type type;

	if (unlikely(((mas->tree->ma_flags ^ new_mas->tree->ma_flags) & ~MAPLE_TF_HEIGHT) ||
		     !mtree_empty(new_mas->tree))) {
		mas_set_err(mas, -EINVAL);
		return;
	}

	root = mas_start(mas);
	if (mas_is_ptr(mas) || mas_is_none(mas))
		goto set_new_tree;

	node = (struct maple_node *)kmem_cache_alloc_noprof(maple_node_cache, gfp);
	if (!node) {
		new_mas->status = ma_none;
		mas_set_err(mas, -ENOMEM);
		return;
	}

	type = mte_node_type(mas->node);
	new_mas->node = mt_mk_node(node, type);
	new_mas->status = ma_active;
	new_mas->min = 0;
	new_mas->max = ULONG_MAX;
	root = mte_mk_root(new_mas->node);
	for (;;) {
		mas_copy_node(mas, new_mas, parent);
		if (!mte_is_leaf(mas->node)) {
			mas_dup_alloc(mas, new_mas, gfp);
			if (unlikely(mas_is_err(mas)))
				return;
		} else {
			if (mas->max == ULONG_MAX)
				break;
			/* Up to the next subtree on the right. */
			do {
				mas_ascend(mas);
				mas_ascend(new_mas);
			} while (mas->offset == mas_data_end(mas));
			mas->offset++;
			new_mas->offset++;
		}

		mas_descend(mas);
		parent = ma_parent_ptr(mte_to_node(new_mas->node));
		mas_descend(new_mas);
		mas->offset = 0;
		new_mas->offset = 0;
	}

	mte_to_node((struct maple_enode *)root)->parent = ma_parent_ptr(mas_tree_parent(new_mas));
set_new_tree:
	new_mas->tree->ma_flags = mas->tree->ma_flags;
	rcu_assign_pointer(new_mas->tree->ma_root, root);
}

/*
 * Frees a partial copy after an allocation failure at new_mas->node. Nodes
 * left of the path from the root to that node were copied with all their
 * children; nodes right of it were allocated but never filled in.
 */
static void mas_dup_free(struct ma_state *new_mas)
{
	struct frame {
		struct maple_node *node;
		enum maple_type type;
		unsigned char next;
		unsigned char path_slot; /* 255: every child was copied */
	} stack[MAPLE_HEIGHT_MAX + 1];
	unsigned char path[MAPLE_HEIGHT_MAX + 1];
	struct maple_enode *enode;
	int plen = 0, depth = 0;

	if (mas_is_none(new_mas))
		return;

	/* The failed node's slots were cleared; its ancestors name its path. */
	for (enode = new_mas->node; !mte_is_root(enode);) {
		path[plen++] = mte_parent_slot(enode);
		enode = mt_mk_node(mte_parent(enode), mas_parent_type(new_mas, enode));
	}

	stack[0] = {mte_to_node(enode), mte_node_type(enode), 0, (unsigned char)(plen ? path[plen - 1] : 255)};
	if (!plen)
		stack[0].path_slot = 0;
	while (depth >= 0) {
		struct frame *f = &stack[depth];
		void **slots = ma_slots(f->node, f->type);
		unsigned char count = 0;
		bool pushed = false;

		while (count < mt_slots[f->type] && mte_valid_child(slots[count]))
			count++;

		for (; f->next < count; f->next++) {
			unsigned char i = f->next;
			struct maple_enode *child = (struct maple_enode *)slots[i];
			bool on_path = f->path_slot != 255 && i == f->path_slot;

			if (mte_is_leaf(child) || (f->path_slot != 255 && i > f->path_slot))
				continue;
			/* A copied internal child: its children go first. */
			f->next++;
			depth++;
			stack[depth].node = mte_to_node(child);
			stack[depth].type = mte_node_type(child);
			stack[depth].next = 0;
			stack[depth].path_slot = 255;
			if (on_path) {
				int level = plen - 1 - depth;

				stack[depth].path_slot = level >= 0 ? path[level] : 0;
			}
			pushed = true;
			break;
		}
		if (pushed)
			continue;

		for (unsigned char i = 0; i < count; i++)
			slots[i] = mte_to_node((struct maple_enode *)slots[i]);
		kmem_cache_free_bulk(maple_node_cache, count, slots);
		if (!depth)
			kmem_cache_free(maple_node_cache, f->node);
		depth--;
	}
}

extern "C" {

int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	int ret = 0;
	MA_STATE(mas, mt, 0, 0);
	MA_STATE(new_mas, new_mt, 0, 0);

	mas_dup_build(&mas, &new_mas, gfp);
	if (unlikely(mas_is_err(&mas))) {
		ret = xa_err(mas.node);
		if (ret == -ENOMEM)
			mas_dup_free(&new_mas);
	}
	return ret;
}

int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	int ret = 0;
	MA_STATE(mas, mt, 0, 0);
	MA_STATE(new_mas, new_mt, 0, 0);

	mtree_lock(new_mt);
	mtree_lock_nested(mt, SINGLE_DEPTH_NESTING);
	mas_dup_build(&mas, &new_mas, gfp);
	mtree_unlock(mt);
	if (unlikely(mas_is_err(&mas))) {
		ret = xa_err(mas.node);
		if (ret == -ENOMEM)
			mas_dup_free(&new_mas);
	}
	mtree_unlock(new_mt);
	return ret;
}

} // extern "C"
