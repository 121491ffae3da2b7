// Lock-less lists and the light-weight queue built on them.
#include <korvu/llist.h>
#include <korvu/lwq.h>

extern "C" {

/* Links new_first..new_last in front of the list; true when it was empty. */
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);

	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));

	return !first;
}

/* Consumers of this must be serialised; see the header. */
struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry, *next;

	entry = smp_load_acquire(&head->first);
	do {
		if (!entry)
			return nullptr;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));

	return entry;
}

/* Removes the first node only if it is thisn. */
bool llist_del_first_this(struct llist_head *head, struct llist_node *thisn)
{
	struct llist_node *entry, *next;

	entry = smp_load_acquire(&head->first);
	do {
		if (entry != thisn)
			return false;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));

	return true;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;

	while (head) {
		struct llist_node *tmp = head;

		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}

	return new_head;
}

struct llist_node *__lwq_dequeue(struct lwq *q)
{
	struct llist_node *thisn;

	if (lwq_empty(q))
		return nullptr;

	Guard<spinlock_t> guard(&q->lock);
	thisn = q->ready;
	if (!thisn && !llist_empty(&q->newq)) {
		/* A marker, so that a lockless emptiness test never sees the
		 * queue empty in the middle of the transfer. */
		smp_store_release(&q->ready, (struct llist_node *)1);
		thisn = llist_reverse_order(llist_del_all(&q->newq));
		if (!thisn)
			q->ready = nullptr;
	}
	if (thisn)
		q->ready = llist_next(thisn);
	return thisn;
}

struct llist_node *lwq_dequeue_all(struct lwq *q)
{
	struct llist_node *r, *t, **ep;

	if (lwq_empty(q))
		return nullptr;

	spin_lock(&q->lock);
	r = q->ready;
	q->ready = nullptr;
	t = llist_del_all(&q->newq);
	spin_unlock(&q->lock);

	/* The ready chain is already in order; the new one follows it. */
	ep = &r;
	while (*ep)
		ep = &(*ep)->next;
	*ep = llist_reverse_order(t);
	return r;
}

} // extern "C"
