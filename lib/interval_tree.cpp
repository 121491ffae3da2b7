// Interval trees of unsigned long ranges.
#include <korvu/interval_tree.h>
#include <korvu/interval_tree_generic.h>

#define START(node) ((node)->start)
#define LAST(node) ((node)->last)

extern "C" {

INTERVAL_TREE_DEFINE(struct interval_tree_node, rb, unsigned long, __subtree_last, START, LAST, ,
		     interval_tree)

/* The rotation callback of the tree: newn takes old's subtree maximum and
 * old's is recomputed from its own interval and its new children. */
void interval_tree_augment_rotate(struct rb_node *old, struct rb_node *newn)
{
	interval_tree_augment_cb_rotate(old, newn);
}

} // extern "C"
