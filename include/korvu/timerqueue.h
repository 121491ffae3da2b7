/* Timer queues: timed nodes in a red-black tree ordered by expiry time,
 * with the earliest cached so that it is read in constant time. Equal
 * expiry times keep insertion order. The owner's lock protects the queue. */
#pragma once

#include <korvu/rbtree.h>
#include <korvu/types.h>

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	struct rb_root_cached rb_root;
};

extern "C" {
/* True when the node became the earliest. */
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
/* True when the queue still holds nodes. */
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
}

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);

	return rb_entry_safe(leftmost, struct timerqueue_node, node);
}

static inline void timerqueue_init(struct timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }

static inline bool timerqueue_node_queued(struct timerqueue_node *node)
{
	return !RB_EMPTY_NODE(&node->node);
}

static inline ktime_t timerqueue_node_expires(struct timerqueue_node *node) { return node->expires; }

static inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->rb_root = RB_ROOT_CACHED;
}
