/* List operations that are safe against concurrent lock-free readers: links
 * are published with release ordering, and a removed node keeps its forward
 * link so that a reader standing on it can continue its walk. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/list.h>
#include <korvu/list_nulls.h>
#include <korvu/rcupdate.h>


static inline void list_add_rcu(struct list_head *newe, struct list_head *head)
{
	struct list_head *next = head->next;

	if (!__list_add_valid(newe, head, next))
		return;
	newe->next = next;
	newe->prev = head;
	rcu_assign_pointer(head->next, newe);
	next->prev = newe;
}

static inline void list_add_tail_rcu(struct list_head *newe, struct list_head *head)
{
	struct list_head *prev = head->prev;

	if (!__list_add_valid(newe, prev, head))
		return;
	newe->next = head;
	newe->prev = prev;
	rcu_assign_pointer(prev->next, newe);
	head->prev = newe;
}

static inline void list_del_rcu(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

/* Puts newe in old's place: a reader sees one or the other, and one on
 * old still walks on from it. */
static inline void list_replace_rcu(struct list_head *old, struct list_head *newe)
{
	newe->next = old->next;
	newe->prev = old->prev;
	rcu_assign_pointer(newe->prev->next, newe);
	newe->next->prev = newe;
	old->prev = (struct list_head *)LIST_POISON2;
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	rcu_assign_pointer(h->first, n);
	if (first)
		first->pprev = &n->next;
}

/* Inserts n before next, which is on a list readers may be walking. */
static inline void hlist_add_before_rcu(struct hlist_node *n, struct hlist_node *next)
{
	WRITE_ONCE(n->pprev, next->pprev);
	n->next = next;
	rcu_assign_pointer(*n->pprev, n);
	WRITE_ONCE(next->pprev, &n->next);
}

/* Inserts n after prev, which is on a list readers may be walking. */
static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	WRITE_ONCE(n->pprev, &prev->next);
	rcu_assign_pointer(prev->next, n);
	if (n->next)
		WRITE_ONCE(n->next->pprev, &n->next);
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_node **)LIST_POISON2);
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		WRITE_ONCE(n->pprev, nullptr);
	}
}

/* Readers under RCU (or SRCU): each link read once. */
#define hlist_for_each_entry_rcu(pos, head, member)                                             \
	for (pos = hlist_entry_safe(READ_ONCE((head)->first), __typeof__(*(pos)), member); pos; \
	     pos = hlist_entry_safe(READ_ONCE((pos)->member.next), __typeof__(*(pos)), member))

static inline void hlist_nulls_add_head_rcu(struct hlist_nulls_node *n,
					    struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;

	n->next = first;
	WRITE_ONCE(n->pprev, &h->first);
	rcu_assign_pointer(h->first, n);
	if (!is_a_nulls(first))
		WRITE_ONCE(first->pprev, &n->next);
}

static inline void hlist_nulls_add_tail_rcu(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *i, *last = nullptr;

	for (i = h->first; !is_a_nulls(i); i = i->next)
		last = i;
	if (last) {
		n->next = last->next;
		n->pprev = &last->next;
		rcu_assign_pointer(last->next, n);
	} else {
		hlist_nulls_add_head_rcu(n, h);
	}
}

static inline void hlist_nulls_del_rcu(struct hlist_nulls_node *n)
{
	__hlist_nulls_del(n);
	WRITE_ONCE(n->pprev, (struct hlist_nulls_node **)LIST_POISON2);
}

/* Unlinks n and marks it unhashed; readers that are on it still find the
 * rest of the list through its next link. */
static inline void hlist_nulls_del_init_rcu(struct hlist_nulls_node *n)
{
	if (!hlist_nulls_unhashed(n)) {
		__hlist_nulls_del(n);
		WRITE_ONCE(n->pprev, (struct hlist_nulls_node **)nullptr);
	}
}

/* Readers of a nulls list under RCU; pos ends on the list's end marker. */
#define hlist_nulls_for_each_entry_rcu(tpos, pos, head, member)                         \
	for (pos = READ_ONCE((head)->first);                                             \
	     (!is_a_nulls(pos)) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = READ_ONCE(pos->next))

/* Walks a list that writers change with the _rcu operations; the caller is
 * inside an RCU read-side section. */
#define list_for_each_entry_rcu(pos, head, member)                                          \
	for (pos = list_entry(READ_ONCE((head)->next), __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(READ_ONCE(pos->member.next), __typeof__(*pos), member))
