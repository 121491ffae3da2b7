// Timer queues: expiry-ordered red-black trees with the earliest cached.
#include <korvu/bug.h>
#include <korvu/timerqueue.h>

#define __node_2_tq(_n) container_of(_n, struct timerqueue_node, node)

static bool __timerqueue_less(struct rb_node *a, const struct rb_node *b)
{
	return __node_2_tq(a)->expires < __node_2_tq(b)->expires;
}

extern "C" {

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	/* A node already queued somewhere would be linked twice. */
	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

	return rb_add_cached(&node->node, &head->rb_root, __timerqueue_less);
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	/* A node marked empty is in no queue: erasing it would rewrite the
	 * stale links it kept from its last queue. */
	if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
		return !RB_EMPTY_ROOT(&head->rb_root.rb_root);

	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);

	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	struct rb_node *next;

	if (!node)
		return nullptr;
	next = rb_next(&node->node);
	if (!next)
		return nullptr;
	return container_of(next, struct timerqueue_node, node);
}

} // extern "C"
