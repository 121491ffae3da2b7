/* Interval trees of unsigned long ranges [start, last]. */
#pragma once

#include <korvu/rbtree.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start; /* first value of the interval */
	unsigned long last; /* last value, inclusive */
	unsigned long __subtree_last;
};

extern "C" {
void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root);
/* The overlapping interval with the smallest start, then the next ones in
 * tree order; an interval overlaps [start, last] when it starts at or
 * before last and ends at or after start. */
struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last);
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last);
void interval_tree_augment_rotate(struct rb_node *old, struct rb_node *newn);
}
