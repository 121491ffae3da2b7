/* Interval trees over any record: closed intervals [start, last] in an
 * augmented red-black tree ordered by start, each node keeping the largest
 * last of its subtree so that overlap queries skip subtrees that cannot
 * hold an overlapping interval. Equal starts keep insertion order.
 *
 * INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST,
 *                      ITSTATIC, ITPREFIX) defines, for records of type
 * ITSTRUCT linked by the rb_node field ITRB with the summary field ITSUBTREE
 * of type ITTYPE and the start and last accessors ITSTART() and ITLAST():
 *   ITPREFIX_insert(node, root), ITPREFIX_remove(node, root),
 *   ITPREFIX_iter_first(root, start, last), ITPREFIX_iter_next(node, start, last)
 * with linkage ITSTATIC. The owner serialises changes and protects walks. */
#pragma once

#include <korvu/rbtree_augmented.h>

/* Insertion raises the summaries on its way down, before linking, so rebalancing starts from
   correct values. A search can commit to the left child once that summary reaches start: if the
   interval ending there begins after last, so does everything further right, so no backtracking is
   needed. iter_next climbs from the node's own links, so the node must still be in the tree. With
   root [4,4], left [1,8] and right [6,7], query [5,6] returns [1,8], then passes [4,4], which ends
   too early, and returns [6,7]; the next climb runs out of parents and gives null. */
#define INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST, ITSTATIC,     \
			     ITPREFIX)                                                          \
                                                                                                \
	RB_DECLARE_CALLBACKS_MAX(static, ITPREFIX##_augment_cb, ITSTRUCT, ITRB, ITTYPE, ITSUBTREE,  \
				 ITLAST)                                                        \
                                                                                                \
	ITSTATIC void ITPREFIX##_insert(ITSTRUCT *node, struct rb_root_cached *root)            \
	{                                                                                       \
		struct rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;          \
		ITTYPE start = ITSTART(node), last = ITLAST(node);                              \
		ITSTRUCT *parent;                                                               \
		bool leftmost = true;                                                           \
                                                                                                \
		/* Every node passed will have the new node in its subtree. */                 \
		while (*link) {                                                                 \
			rb_parent = *link;                                                      \
			parent = rb_entry(rb_parent, ITSTRUCT, ITRB);                           \
			if (parent->ITSUBTREE < last)                                           \
				parent->ITSUBTREE = last;                                       \
			if (start < ITSTART(parent)) {                                          \
				link = &parent->ITRB.rb_left;                                   \
			} else {                                                                \
				link = &parent->ITRB.rb_right;                                  \
				leftmost = false;                                               \
			}                                                                       \
		}                                                                               \
                                                                                                \
		node->ITSUBTREE = last;                                                         \
		rb_link_node(&node->ITRB, rb_parent, link);                                     \
		rb_insert_augmented_cached(&node->ITRB, root, leftmost, &ITPREFIX##_augment_cb);   \
	}                                                                                       \
                                                                                                \
	ITSTATIC void ITPREFIX##_remove(ITSTRUCT *node, struct rb_root_cached *root)            \
	{                                                                                       \
		rb_erase_augmented_cached(&node->ITRB, root, &ITPREFIX##_augment_cb);              \
	}                                                                                       \
                                                                                                \
	/* The overlapping interval of smallest start within node's subtree;              \
	 * node's summary must reach start. */                                                 \
	static ITSTRUCT *ITPREFIX##_subtree_search(ITSTRUCT *node, ITTYPE start, ITTYPE last)   \
	{                                                                                       \
		for (;;) {                                                                      \
			if (node->ITRB.rb_left) {                                               \
				ITSTRUCT *left = rb_entry(node->ITRB.rb_left, ITSTRUCT, ITRB);  \
				if (start <= left->ITSUBTREE) {                                 \
					node = left;                                            \
					continue;                                               \
				}                                                               \
			}                                                                       \
			if (ITSTART(node) <= last) {                                            \
				if (start <= ITLAST(node))                                      \
					return node;                                            \
				if (node->ITRB.rb_right) {                                      \
					node = rb_entry(node->ITRB.rb_right, ITSTRUCT, ITRB);   \
					if (start <= node->ITSUBTREE)                           \
						continue;                                       \
				}                                                               \
			}                                                                       \
			return nullptr;                                                         \
		}                                                                               \
	}                                                                                       \
                                                                                                \
	ITSTATIC ITSTRUCT *ITPREFIX##_iter_first(struct rb_root_cached *root, ITTYPE start,     \
						 ITTYPE last)                                   \
	{                                                                                       \
		ITSTRUCT *node, *leftmost;                                                      \
                                                                                                \
		if (!root->rb_root.rb_node)                                                     \
			return nullptr;                                                         \
                                                                                                \
		/* Nothing ends late enough, or nothing starts early enough. */                \
		node = rb_entry(root->rb_root.rb_node, ITSTRUCT, ITRB);                         \
		if (node->ITSUBTREE < start)                                                    \
			return nullptr;                                                         \
		leftmost = rb_entry(root->rb_leftmost, ITSTRUCT, ITRB);                         \
		if (ITSTART(leftmost) > last)                                                   \
			return nullptr;                                                         \
                                                                                                \
		return ITPREFIX##_subtree_search(node, start, last);                            \
	}                                                                                       \
                                                                                                \
	ITSTATIC ITSTRUCT *ITPREFIX##_iter_next(ITSTRUCT *node, ITTYPE start, ITTYPE last)      \
	{                                                                                       \
		struct rb_node *rb = node->ITRB.rb_right, *prev;                                \
                                                                                                \
		for (;;) {                                                                      \
			/* First the right subtree, if it can hold an overlap. */               \
			if (rb) {                                                               \
				ITSTRUCT *right = rb_entry(rb, ITSTRUCT, ITRB);                 \
				if (start <= right->ITSUBTREE)                                  \
					return ITPREFIX##_subtree_search(right, start, last);   \
			}                                                                       \
                                                                                                \
			/* Then the first ancestor node lies left of. */                        \
			do {                                                                    \
				rb = rb_parent(&node->ITRB);                                    \
				if (!rb)                                                        \
					return nullptr;                                         \
				prev = &node->ITRB;                                             \
				node = rb_entry(rb, ITSTRUCT, ITRB);                            \
				rb = node->ITRB.rb_right;                                       \
			} while (prev == rb);                                                   \
                                                                                                \
			if (last < ITSTART(node))                                               \
				return nullptr;                                                 \
			if (start <= ITLAST(node))                                              \
				return node;                                                    \
		}                                                                               \
	}
