/* Lock-less singly linked lists.
 *
 * Any number of producers, in any context (interrupts and NMIs included),
 * push with one compare-and-exchange; a consumer usually takes everything
 * at once with one exchange and, since pushing prepends, reverses the chain
 * when it needs arrival order. llist_del_first and llist_del_first_this
 * must be serialised among themselves (a node taken and pushed back in
 * between would fool them); deleting all needs no such rule. Nodes are
 * embedded in the caller's objects. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/compiler.h>

struct llist_head {
	struct llist_node *first;
};

struct llist_node {
	struct llist_node *next;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

extern "C" {
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
bool llist_del_first_this(struct llist_head *head, struct llist_node *thisn);
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }

/* A node that points at itself is on no list. */
static inline void init_llist_node(struct llist_node *node) { node->next = node; }
static inline bool llist_on_list(const struct llist_node *node) { return node->next != node; }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

#define member_address_is_nonnull(ptr, member) ((uintptr_t)(ptr) + offsetof(__typeof__(*(ptr)), member) != 0)

#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                   \
	for ((pos) = llist_entry((node), __typeof__(*(pos)), member);             \
	     member_address_is_nonnull(pos, member);                              \
	     (pos) = llist_entry((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                           \
	for (pos = llist_entry((node), __typeof__(*pos), member);                 \
	     member_address_is_nonnull(pos, member) &&                            \
	     (n = llist_entry(pos->member.next, __typeof__(*n), member), true);   \
	     pos = n)

static inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }

static inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

/* True when the list was empty before. */
static inline bool llist_add(struct llist_node *newn, struct llist_head *head)
{
	return llist_add_batch(newn, newn, head);
}

/* The same for a list no one else touches. */
static inline bool __llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				     struct llist_head *head)
{
	new_last->next = head->first;
	head->first = new_first;
	return new_last->next == nullptr;
}

static inline bool __llist_add(struct llist_node *newn, struct llist_head *head)
{
	return __llist_add_batch(newn, newn, head);
}

/* Detaches the whole chain, newest first. */
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}

static inline struct llist_node *__llist_del_all(struct llist_head *head)
{
	struct llist_node *first = head->first;

	head->first = nullptr;
	return first;
}
