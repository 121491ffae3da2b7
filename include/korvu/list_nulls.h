/* Hash-bucket lists whose chains end in an odd "nulls" marker instead of
 * NULL. A lock-free reader that ends on a marker naming another bucket knows
 * an entry it followed moved meanwhile, and restarts its walk. */
#pragma once

#include <korvu/list.h>

/* Links nodes forward by next and back by pprev, the address of the pointer leading to the node,
   so unlinking needs no bucket head. A forward link is an aligned node address or an odd marker,
   so is_a_nulls must come before a dereference. Nothing here locks; callers serialise writers. */
struct hlist_nulls_head {
	struct hlist_nulls_node *first;
};

struct hlist_nulls_node {
	struct hlist_nulls_node *next, **pprev;
};

/* Bucket 5 becomes (5 << 1) | 1 = 11, and get_nulls_value shifts 11 back to 5. */
#define NULLS_MARKER(value) (1UL | (((long)(value)) << 1))
#define INIT_HLIST_NULLS_HEAD(ptr, nulls) \
	((ptr)->first = (struct hlist_nulls_node *)NULLS_MARKER(nulls))

static inline bool is_a_nulls(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr & 1);
}

static inline unsigned long get_nulls_value(const struct hlist_nulls_node *ptr)
{
	return ((unsigned long)ptr) >> 1;
}

static inline bool hlist_nulls_unhashed(const struct hlist_nulls_node *h) { return !h->pprev; }

static inline bool hlist_nulls_empty(const struct hlist_nulls_head *h)
{
	return is_a_nulls(READ_ONCE(h->first));
}

static inline void hlist_nulls_add_head(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
	struct hlist_nulls_node *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	WRITE_ONCE(h->first, n);
	/* In an empty bucket first is the marker, which has no pprev to write. */
	if (!is_a_nulls(first))
		WRITE_ONCE(first->pprev, &n->next);
}

/* Leaves n->next intact, so a reader standing on n can still walk on. */
static inline void __hlist_nulls_del(struct hlist_nulls_node *n)
{
	struct hlist_nulls_node *next = n->next;
	struct hlist_nulls_node **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (!is_a_nulls(next))
		WRITE_ONCE(next->pprev, pprev);
}

static inline void hlist_nulls_del(struct hlist_nulls_node *n)
{
	__hlist_nulls_del(n);
	n->next = (struct hlist_nulls_node *)LIST_POISON1;
	n->pprev = (struct hlist_nulls_node **)LIST_POISON2;
}

#define hlist_nulls_entry(ptr, type, member) container_of(ptr, type, member)
/* After a full walk pos holds the end marker, ready for get_nulls_value. */
#define hlist_nulls_for_each_entry(tpos, pos, head, member)                    \
	for (pos = (head)->first;                                              \
	     (!is_a_nulls(pos)) && ({ tpos = hlist_nulls_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = pos->next)
