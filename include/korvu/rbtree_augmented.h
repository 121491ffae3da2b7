/* Augmented red-black trees: the owner keeps a summary per subtree (the
 * interval tree keeps the largest interval end) and is called back on
 * every change of shape.
 *
 *   propagate(node, stop): recompute the summary from node upwards until
 *                          stop (NULL: to the root);
 *   copy(old, new):        new takes old's summary;
 *   rotate(old, new):      after a rotation in which new replaced old, new
 *                          takes old's summary and old's is recomputed.
 *
 * The unlinking half of an erase is inline here so that the owner's
 * callbacks inline into it; the rebalancing half is __rb_erase_color. */
#pragma once

#include <korvu/rbtree.h>

struct rb_augment_callbacks {
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	void (*copy)(struct rb_node *old, struct rb_node *newn);
	void (*rotate)(struct rb_node *old, struct rb_node *newn);
};

extern "C" {
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *newn));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *newn));
}

/* The node must already be linked with its summary set for itself alone,
 * and every ancestor's summary must already include it. */
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
					      bool newleft,
					      const struct rb_augment_callbacks *augment)
{
	if (newleft)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

#define RB_RED 0
#define RB_BLACK 1

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

/* Changes the parent address and keeps the colour. */
static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = rb_color(rb) + (unsigned long)p;
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p + color;
}

/* Points parent's child slot (or the root) that held old at new. */
static inline void __rb_change_child(struct rb_node *old, struct rb_node *newn,
				     struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, newn);
		else
			WRITE_ONCE(parent->rb_right, newn);
	} else {
		WRITE_ONCE(root->rb_node, newn);
	}
}

static inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *newn,
					 struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			smp_store_release(&parent->rb_left, newn);
		else
			smp_store_release(&parent->rb_right, newn);
	} else {
		smp_store_release(&root->rb_node, newn);
	}
}

/* The unlinking half of an erase. Returns the node at which a rebalance
 * must start (its subtree on one side is one black short), or NULL. */
static __always_inline struct rb_node *
__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
		     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		/* At most a right child, which (if present) is red with no
		 * children and simply takes the node's place and colour. */
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		/* Only a left child: it must be red, so no rebalance. */
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			/* The right child is the successor and keeps its own
			 * right subtree. */
			parent = successor;
			child2 = successor->rb_right;

			augment->copy(node, successor);
		} else {
			/* The successor is the leftmost of the right subtree:
			 * unlink it (its right child moves up) and give it the
			 * node's right subtree. */
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);

			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->__rb_parent_color = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);

	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node,
						      struct rb_root_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}

/* Callbacks for a summary that is the maximum of a per-node value over the
 * subtree: RBCOMPUTE(node) gives the node's own value. The upward
 * propagation stops at the first node whose summary does not change. */
#define RB_DECLARE_CALLBACKS_MAX(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBTYPE, RBAUGMENTED,  \
				 RBCOMPUTE)                                                   \
	static inline bool RBNAME##_compute_max(RBSTRUCT *node, bool exit)                  \
	{                                                                                   \
		RBSTRUCT *child;                                                            \
		RBTYPE max = RBCOMPUTE(node);                                               \
		if (node->RBFIELD.rb_left) {                                                \
			child = rb_entry(node->RBFIELD.rb_left, RBSTRUCT, RBFIELD);         \
			if (child->RBAUGMENTED > max)                                       \
				max = child->RBAUGMENTED;                                   \
		}                                                                           \
		if (node->RBFIELD.rb_right) {                                               \
			child = rb_entry(node->RBFIELD.rb_right, RBSTRUCT, RBFIELD);        \
			if (child->RBAUGMENTED > max)                                       \
				max = child->RBAUGMENTED;                                   \
		}                                                                           \
		if (exit && node->RBAUGMENTED == max)                                       \
			return true;                                                        \
		node->RBAUGMENTED = max;                                                    \
		return false;                                                               \
	}                                                                                   \
	static inline void RBNAME##_propagate(struct rb_node *rb, struct rb_node *stop)     \
	{                                                                                   \
		while (rb != stop) {                                                        \
			RBSTRUCT *node = rb_entry(rb, RBSTRUCT, RBFIELD);                   \
			if (RBNAME##_compute_max(node, true))                               \
				break;                                                      \
			rb = rb_parent(&node->RBFIELD);                                     \
		}                                                                           \
	}                                                                                   \
	static inline void RBNAME##_copy(struct rb_node *rb_old, struct rb_node *rb_new)    \
	{                                                                                   \
		RBSTRUCT *old = rb_entry(rb_old, RBSTRUCT, RBFIELD);                        \
		RBSTRUCT *newn = rb_entry(rb_new, RBSTRUCT, RBFIELD);                       \
		newn->RBAUGMENTED = old->RBAUGMENTED;                                       \
	}                                                                                   \
	static void RBNAME##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)         \
	{                                                                                   \
		RBSTRUCT *old = rb_entry(rb_old, RBSTRUCT, RBFIELD);                        \
		RBSTRUCT *newn = rb_entry(rb_new, RBSTRUCT, RBFIELD);                       \
		newn->RBAUGMENTED = old->RBAUGMENTED;                                       \
		RBNAME##_compute_max(old, false);                                           \
	}                                                                                   \
	RBSTATIC const struct rb_augment_callbacks RBNAME = {                               \
		.propagate = RBNAME##_propagate,                                            \
		.copy = RBNAME##_copy,                                                      \
		.rotate = RBNAME##_rotate,                                                  \
	};
