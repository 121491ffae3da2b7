/* Intrusive doubly linked lists and hash-bucket lists.
 *
 * The lists own nothing: the embedding record owns its link, the owner of the
 * collection owns the head, and the owner's lock protects every change. Every
 * insertion into and removal from a list_head is checked for corruption; a
 * failed check is reported and stops the current context. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/compiler.h>
#include <korvu/poison.h>
#include <korvu/types.h>

/* Links records into circular lists through an embedded list_head, and into hash buckets through
   an embedded hlist_node. A circular head is a link like the others, so an empty list points at
   itself and insertion and removal need no NULL cases. Single adds and deletes first check the
   neighbours and then write the pointers, and a move is a delete followed by an add; splices, cuts
   and replacements write the pointers without that check. The walk macros turn links back into
   records with container_of. A head must be initialised before its first use. */
struct list_head {
	struct list_head *next, *prev;
};

struct hlist_head {
	struct hlist_node *first;
};

struct hlist_node {
	/* pprev holds the address of whichever pointer leads here: the head's first, or the previous
	   node's next. NULL marks a node that is on no list. */
	struct hlist_node *next, **pprev;
};

extern "C" {
bool __list_add_valid_or_report(struct list_head *newe, struct list_head *prev,
				struct list_head *next);
bool __list_del_entry_valid_or_report(struct list_head *entry);

typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
}

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	/* WRITE_ONCE keeps this store whole for list_empty(), which reads next with READ_ONCE. */
	WRITE_ONCE(list->next, list);
	WRITE_ONCE(list->prev, list);
}

/* The common case inline; the out-of-line report decides (and never returns
 * false silently) when anything looks wrong. */
static __always_inline bool __list_add_valid(struct list_head *newe, struct list_head *prev,
					     struct list_head *next)
{
	/* The neighbours must point at each other and newe must be neither of them, which catches
	   adding an entry twice in the same place. prev and next may be equal: in an empty list both
	   are the head. */
	if (likely(prev && next && next->prev == prev && prev->next == next && newe != prev &&
		   newe != next))
		return true;
	return __list_add_valid_or_report(newe, prev, next);
}

static __always_inline bool __list_del_entry_valid(struct list_head *entry)
{
	struct list_head *prev = entry->prev;
	struct list_head *next = entry->next;

	/* The NULL and poison tests come before the dereferences, so an entry that list_del() has
	   already removed reaches the report instead of being followed through its poison pointers. */
	if (likely(next && prev && next != LIST_POISON1 && prev != LIST_POISON2 &&
		   prev->next == entry && next->prev == entry))
		return true;
	return __list_del_entry_valid_or_report(entry);
}

static inline void __list_add(struct list_head *newe, struct list_head *prev,
			      struct list_head *next)
{
	if (!__list_add_valid(newe, prev, next))
		return;
	next->prev = newe;
	newe->next = next;
	newe->prev = prev;
	/* Written last, because this store is what lets a forward walk reach newe; its own links are
	   filled in above. */
	WRITE_ONCE(prev->next, newe);
}

static inline void list_add(struct list_head *newe, struct list_head *head)
{
	/* Inserts right after the head, so the list acts as a stack: adding A and then B gives B, A. */
	__list_add(newe, head, head->next);
}

static inline void list_add_tail(struct list_head *newe, struct list_head *head)
{
	/* In a circular list the place before the head is the end, so adding A and then B gives A, B,
	   as in a queue. */
	__list_add(newe, head->prev, head);
}

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(struct list_head *entry)
{
	if (!__list_del_entry_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
}

static inline void list_del(struct list_head *entry)
{
	__list_del_entry(entry);
	/* The poison makes a second list_del() fail its check. list_empty() on the entry does not
	   become true; use list_del_init() when the entry will be tested or deleted again. */
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
	__list_del_entry(entry);
	/* Pointing at itself, the entry tests as empty, and deleting it again passes the check and
	   changes nothing. */
	INIT_LIST_HEAD(entry);
}

static inline void list_replace(struct list_head *old, struct list_head *newe)
{
	/* The order of these steps also covers an empty old: the second store sets old->prev to newe,
	   the third copies that into newe->prev, and the last points newe->next at newe, leaving newe
	   a proper empty list. old keeps its stale pointers. */
	newe->next = old->next;
	newe->next->prev = newe;
	newe->prev = old->prev;
	newe->prev->next = newe;
}

static inline void list_replace_init(struct list_head *old, struct list_head *newe)
{
	list_replace(old, newe);
	INIT_LIST_HEAD(old);
}

static inline void list_move(struct list_head *list, struct list_head *head)
{
	__list_del_entry(list);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	__list_del_entry(list);
	list_add_tail(list, head);
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
	return list->next == head;
}

static inline bool list_is_head(const struct list_head *list, const struct list_head *head)
{
	return list == head;
}

static inline bool list_empty(const struct list_head *head)
{
	return READ_ONCE(head->next) == head;
}

/* Empty, judged from both pointers without the lock that guards the list:
 * pairs with a removal that publishes the entry's next pointer last. */
static inline bool list_empty_careful(const struct list_head *head)
{
	struct list_head *next = smp_load_acquire(&head->next);

	/* Both pointers must agree. list_del_init() resets next before prev, so between the two stores
	   next alone would already look empty while the remover is still writing to the entry. */
	return next == head && next == READ_ONCE(head->prev);
}

/* Unlinks and re-initialises entry as a waker's last access to it: next
 * is published last, with release ordering, to a lock-free
 * list_empty_careful(), after which its owner may free it. */
static inline void list_del_init_careful(struct list_head *entry)
{
	__list_del_entry(entry);
	/* prev is reset first, so a reader that acquires the new next also sees the new prev. */
	WRITE_ONCE(entry->prev, entry);
	smp_store_release(&entry->next, entry);
}

static inline bool list_is_singular(const struct list_head *head)
{
	/* An empty head has equal pointers too, hence the separate test for emptiness. */
	return !list_empty(head) && (head->next == head->prev);
}

static inline void __list_splice(const struct list_head *list, struct list_head *prev,
				 struct list_head *next)
{
	/* The list must not be empty, or first and last would be its own head and that head would be
	   linked in as an entry. The callers test this. */
	struct list_head *first = list->next;
	struct list_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	/* Keeps the order: splicing A, B into a list holding X gives A, B, X. The emptied head keeps
	   stale pointers, so it must be initialised before reuse, as list_splice_init() does. */
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
	/* Goes in before the head, so A, B spliced into a list holding X gives X, A, B. */
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

/* Moves the entries of head up to and including entry to list. */
static inline void list_cut_position(struct list_head *list, struct list_head *head, struct list_head *entry)
{
	/* Saved now because entry->next is redirected to list below. */
	struct list_head *new_first = entry->next;

	/* On these returns list is left as it was, not initialised. */
	if (list_empty(head) || (list_is_singular(head) && head->next != entry && head != entry))
		return;
	if (entry == head) {
		INIT_LIST_HEAD(list);
		return;
	}
	/* Cutting A, B, C at B leaves A, B on list and C on head. If entry is the last one, new_first
	   is head itself and the last two stores leave head empty. */
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry;
	entry->next = list;
	head->next = new_first;
	new_first->prev = head;
}

/* Moves the entries of head before entry to list (emptied first). */
static inline void list_cut_before(struct list_head *list, struct list_head *head, struct list_head *entry)
{
	/* Nothing precedes entry, which also covers an empty head passed as its own entry. With entry
	   equal to a non-empty head, the code below moves the whole list. */
	if (head->next == entry) {
		INIT_LIST_HEAD(list);
		return;
	}
	list->next = head->next;
	list->next->prev = list;
	list->prev = entry->prev;
	list->prev->next = list;
	head->next = entry;
	entry->prev = head;
}

static inline size_t list_count_nodes(const struct list_head *head)
{
	size_t count = 0;
	/* Walks the whole list, so the cost grows with its length and the list must not change
	   meanwhile. */
	for (const struct list_head *pos = head->next; pos != head; pos = pos->next)
		count++;
	return count;
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
/* On an empty list this yields the head dressed up as a record, not NULL; test first or use
   list_first_entry_or_null(). */
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
/* next is read once, so the test and the result concern the same link. */
#define list_first_entry_or_null(ptr, type, member)                            \
	({                                                                     \
		struct list_head *head__ = (ptr);                              \
		struct list_head *pos__ = READ_ONCE(head__->next);             \
		pos__ != head__ ? list_entry(pos__, type, member) : nullptr;   \
	})
/* The link inside pos, by address arithmetic: at the end of a walk pos is
 * the head's pseudo-entry, which is no object and may be misaligned for
 * an over-aligned entry type, so no member access may touch it. */
#define list_entry_link(pos, member) \
	((struct list_head *)((char *)(pos) + offsetof(__typeof__(*(pos)), member)))
#define list_next_entry(pos, member) list_entry(list_entry_link(pos, member)->next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry(list_entry_link(pos, member)->prev, __typeof__(*(pos)), member)
#define list_entry_is_head(pos, head, member) (list_entry_link(pos, member) == (head))

/* The step reads pos->next after the body, so the body must not remove pos. */
#define list_for_each(pos, head) for (pos = (head)->next; !list_is_head(pos, (head)); pos = pos->next)
#define list_for_each_prev(pos, head) \
	for (pos = (head)->prev; !list_is_head(pos, (head)); pos = pos->prev)
/* n is fetched before the body runs, so pos may be removed or freed, but n must stay on the list. */
#define list_for_each_safe(pos, n, head)                                   \
	for (pos = (head)->next, n = pos->next; !list_is_head(pos, (head)); \
	     pos = n, n = pos->next)

/* A walk that ends without a break leaves pos on the head's pseudo-entry, not NULL, so pos must
   not be used as a record afterwards. */
#define list_for_each_entry(pos, head, member)                               \
	for (pos = list_first_entry(head, __typeof__(*pos), member);          \
	     !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                       \
	for (pos = list_last_entry(head, __typeof__(*pos), member);           \
	     !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))
/* Starts with the entry after pos, so pos must already be set. */
#define list_for_each_entry_continue(pos, head, member)                      \
	for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, head, member); \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_continue_reverse(pos, head, member)              \
	for (pos = list_prev_entry(pos, member); !list_entry_is_head(pos, head, member); \
	     pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                       \
	for (pos = list_first_entry(head, __typeof__(*pos), member),          \
	    n = list_next_entry(pos, member);                                  \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))
/* From pos on (pos included), pos may be removed. */
#define list_for_each_entry_safe_from(pos, n, head, member)                  \
	for (n = list_next_entry(pos, member); !list_entry_is_head(pos, head, member); \
	     pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)               \
	for (pos = list_last_entry(head, __typeof__(*pos), member),           \
	    n = list_prev_entry(pos, member);                                  \
	     !list_entry_is_head(pos, head, member); pos = n, n = list_prev_entry(n, member))

/* Hash-bucket lists: a one-pointer head, and back-pointers so that a node
 * can unlink itself without knowing whether it is first. */
#define HLIST_HEAD_INIT { .first = nullptr }
#define HLIST_HEAD(name) struct hlist_head name = { .first = nullptr }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

/* next cannot answer this, as it is NULL in the last node of a bucket too. */
static inline bool hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
static inline bool hlist_unhashed_lockless(const struct hlist_node *h) { return !READ_ONCE(h->pprev); }
static inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;

	/* Works the same at any position: with A, B in a bucket, deleting A stores B into the head's
	   first and the address of first into B's pprev. */
	WRITE_ONCE(*pprev, next);
	if (next)
		WRITE_ONCE(next->pprev, pprev);
}

static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = (struct hlist_node *)LIST_POISON1;
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init(struct hlist_node *n)
{
	/* An unhashed node has a NULL pprev, which __hlist_del() would write through; the test makes a
	   repeated call harmless. */
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;

	/* Both links are set before the node becomes reachable. */
	n->next = first;
	n->pprev = &h->first;
	WRITE_ONCE(h->first, n);
	if (first)
		WRITE_ONCE(first->pprev, &n->next);
}

/* Inserts n before next, which must be linked. */
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
	WRITE_ONCE(n->pprev, next->pprev);
	WRITE_ONCE(n->next, next);
	WRITE_ONCE(next->pprev, &n->next);
	/* n->pprev is the head's first or the previous node's next, so inserting before the first node
	   needs no head argument. */
	WRITE_ONCE(*(n->pprev), n);
}

/* Inserts n after prev, which must be linked. */
static inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
	WRITE_ONCE(n->next, prev->next);
	WRITE_ONCE(prev->next, n);
	WRITE_ONCE(n->pprev, &prev->next);
	if (n->next)
		WRITE_ONCE(n->next->pprev, &n->next);
}

static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *newh)
{
	/* Only the first node refers to its head, so one back-pointer is corrected however long the
	   chain. Nodes already on newh are not merged; its first is overwritten. */
	newh->first = old->first;
	if (newh->first)
		newh->first->pprev = &newh->first;
	old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                               \
	({                                                                \
		__typeof__(ptr) ____ptr = (ptr);                          \
		____ptr ? hlist_entry(____ptr, type, member) : nullptr;   \
	})
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
/* n is read only once pos is known to be non-NULL, and the trailing 1 keeps the loop going at the
   last node, where n is NULL. */
#define hlist_for_each_safe(pos, n, head) \
	for (pos = (head)->first; pos && ({ n = pos->next; 1; }); pos = n)
#define hlist_for_each_entry(pos, head, member)                                     \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
	     pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                             \
	for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);        \
	     pos && ({ n = pos->member.next; 1; });                                  \
	     pos = hlist_entry_safe(n, __typeof__(*pos), member))
