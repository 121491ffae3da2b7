/* Intrusive red-black trees.
 *
 * The owner embeds an rb_node in its object, descends from the root with
 * its own comparison to find the leaf slot, links the node there
 * (rb_link_node) and asks the library to rebalance (rb_insert_color). The
 * tree has no lock: owners serialise changes. Only rb_replace_node_rcu may
 * run against lock-free readers.
 *
 * The parent word holds the parent's address with the colour in bit 0
 * (0 red, 1 black); bit 1 is always clear. A node whose word holds its own
 * address is in no tree. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

/* A root that also caches its first node, kept by the _cached wrappers. */
struct rb_root_cached {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
};

#define RB_ROOT (struct rb_root){ nullptr }
#define RB_ROOT_CACHED (struct rb_root_cached){ { nullptr }, nullptr }

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                      \
	({                                                    \
		__typeof__(ptr) ____ptr = (ptr);              \
		____ptr ? rb_entry(____ptr, type, member) : nullptr; \
	})

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
/* 'empty' nodes are nodes known not to be inserted in an rbtree */
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

extern "C" {
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

/* Children before parents: a whole tree can be freed during the walk. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* new takes victim's place without rebalancing; both must sort the same. */
void rb_replace_node(struct rb_node *victim, struct rb_node *newn, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *newn, struct rb_root *root);
}

/* Links a new red leaf into the slot the owner's descent found. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
				struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;

	*rb_link = node;
}

static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent,
				    struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;

	smp_store_release(rb_link, node);
}

#define rb_first_cached(root) (root)->rb_leftmost

static inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root,
					  bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}

/* Returns the node that became the first, if the erased one was. */
static inline struct rb_node *rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
	struct rb_node *leftmost = nullptr;

	if (root->rb_leftmost == node)
		leftmost = root->rb_leftmost = rb_next(node);

	rb_erase(node, &root->rb_root);

	return leftmost;
}

static inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *newn,
					  struct rb_root_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = newn;
	rb_replace_node(victim, newn, &root->rb_root);
}

/* Inserts in the order less() defines; equal keys go after existing ones.
 * Returns the node when it became the first. */
static __always_inline struct rb_node *rb_add_cached(struct rb_node *node,
						     struct rb_root_cached *tree,
						     bool (*less)(struct rb_node *,
								  const struct rb_node *))
{
	struct rb_node **link = &tree->rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (less(node, parent)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}

	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);

	return leftmost ? node : nullptr;
}

static __always_inline void rb_add(struct rb_node *node, struct rb_root *tree,
				   bool (*less)(struct rb_node *, const struct rb_node *))
{
	struct rb_node **link = &tree->rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		parent = *link;
		if (less(node, parent))
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}

	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
}

/* The node cmp(key, node) says is equal, or NULL. */
static __always_inline struct rb_node *rb_find(const void *key, const struct rb_root *tree,
					       int (*cmp)(const void *key,
							  const struct rb_node *))
{
	struct rb_node *node = tree->rb_node;

	while (node) {
		int c = cmp(key, node);

		if (c < 0)
			node = node->rb_left;
		else if (c > 0)
			node = node->rb_right;
		else
			return node;
	}

	return nullptr;
}

/* Post-order walk over entries that tolerates freeing each one. */
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                           \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);       \
	     pos && ({                                                                      \
		     n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
		     1;                                                                     \
	     });                                                                            \
	     pos = n)
