/* Light-weight FIFO queues over lock-less lists: producers push without
 * locks; consumers take items one at a time, in arrival order, under a
 * spinlock only consumers use. */
#pragma once

#include <korvu/llist.h>
#include <korvu/spinlock.h>

struct lwq_node {
	struct llist_node node;
};

struct lwq {
	spinlock_t lock; /* consumers only */
	struct llist_node *ready; /* arrival order, waiting to be dequeued */
	struct llist_head newq; /* pushed since the last transfer, newest first */
};

extern "C" {
struct llist_node *__lwq_dequeue(struct lwq *q);
struct llist_node *lwq_dequeue_all(struct lwq *q);
}

static inline void lwq_init(struct lwq *q)
{
	spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->newq);
}

static inline bool lwq_empty(struct lwq *q)
{
	return !READ_ONCE(q->ready) && llist_empty(&q->newq);
}

#define lwq_dequeue(q, type, member) \
	({ struct llist_node *_n = __lwq_dequeue(q); _n ? container_of(_n, type, member.node) : nullptr; })

/* True when the queue may have been empty and consumers may need waking. */
static inline bool lwq_enqueue(struct lwq_node *n, struct lwq *q)
{
	return llist_add(&n->node, &q->newq) && READ_ONCE(q->ready) == nullptr;
}

static inline bool lwq_enqueue_batch(struct llist_node *n, struct lwq *q)
{
	struct llist_node *e = n;

	if (!n)
		return false;
	while (e->next)
		e = e->next;
	return llist_add_batch(n, e, &q->newq) && READ_ONCE(q->ready) == nullptr;
}
