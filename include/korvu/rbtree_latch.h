/* Latch trees: two copies of a red-black tree and a sequence count, so
 * that lookups never block and never see a half-changed tree. A writer
 * (serialised by its own lock) bumps the count, changes copy 0, bumps it
 * again and changes copy 1; a reader searches the copy the count's low bit
 * names and retries when the count moved meanwhile. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/rbtree.h>

struct latch_tree_node {
	struct rb_node node[2];
};

struct latch_tree_root {
	unsigned int seq;
	struct rb_root tree[2];
};

struct latch_tree_ops {
	bool (*less)(struct latch_tree_node *a, struct latch_tree_node *b);
	int (*comp)(void *key, struct latch_tree_node *b);
};

static inline struct latch_tree_node *__lt_from_rb(struct rb_node *node, int idx)
{
	return (struct latch_tree_node *)((char *)node - idx * sizeof(struct rb_node));
}

static inline void __lt_insert(struct latch_tree_node *ltn, struct latch_tree_root *ltr, int idx,
			       bool (*less)(struct latch_tree_node *a, struct latch_tree_node *b))
{
	struct rb_root *root = &ltr->tree[idx];
	struct rb_node **link = &root->rb_node;
	struct rb_node *node = &ltn->node[idx];
	struct rb_node *parent = nullptr;

	while (*link) {
		parent = *link;
		if (less(ltn, __lt_from_rb(parent, idx)))
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node_rcu(node, parent, link);
	rb_insert_color(node, root);
}

static inline struct latch_tree_node *__lt_find(void *key, struct latch_tree_root *ltr, int idx,
						int (*comp)(void *key, struct latch_tree_node *node))
{
	struct rb_node *node = READ_ONCE(ltr->tree[idx].rb_node);

	while (node) {
		struct latch_tree_node *ltn = __lt_from_rb(node, idx);
		int c = comp(key, ltn);

		if (c < 0)
			node = READ_ONCE(node->rb_left);
		else if (c > 0)
			node = READ_ONCE(node->rb_right);
		else
			return ltn;
	}
	return nullptr;
}

static inline void __lt_bump(struct latch_tree_root *root)
{
	smp_wmb();
	WRITE_ONCE(root->seq, root->seq + 1);
	smp_wmb();
}

/* Writers hold their own lock. */
static inline void latch_tree_insert(struct latch_tree_node *node, struct latch_tree_root *root,
				     const struct latch_tree_ops *ops)
{
	__lt_bump(root);
	__lt_insert(node, root, 0, ops->less);
	__lt_bump(root);
	__lt_insert(node, root, 1, ops->less);
}

static inline void latch_tree_erase(struct latch_tree_node *node, struct latch_tree_root *root,
				    const struct latch_tree_ops *ops)
{
	__lt_bump(root);
	rb_erase(&node->node[0], &root->tree[0]);
	__lt_bump(root);
	rb_erase(&node->node[1], &root->tree[1]);
}

static inline struct latch_tree_node *latch_tree_find(void *key, struct latch_tree_root *root,
						      const struct latch_tree_ops *ops)
{
	struct latch_tree_node *node;
	unsigned int seq;

	do {
		seq = __atomic_load_n(&root->seq, __ATOMIC_ACQUIRE);
		node = __lt_find(key, root, seq & 1, ops->comp);
		smp_rmb();
	} while (READ_ONCE(root->seq) != seq);
	return node;
}
