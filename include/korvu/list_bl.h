/* Hash-bucket lists with a bit lock in bit 0 of the head pointer, so that a
 * large hash table needs no separate lock per bucket. Every change of the
 * head pointer under the lock keeps bit 0 set. */
#pragma once

#include <korvu/barrier.h>
#include <korvu/bug.h>
#include <korvu/list.h>
#include <korvu/preempt.h>

/* Keeps each hash bucket as a chain whose head pointer doubles as a spinlock. Node addresses are
   aligned, leaving bit 0 free for the lock; hlist_bl_first() masks it off and hlist_bl_set_first()
   puts it back. Callers take hlist_bl_lock(), change the chain, then call hlist_bl_unlock() on the
   same head. */
#define LIST_BL_LOCKMASK 1UL

struct hlist_bl_head {
	struct hlist_bl_node *first;
};

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};

#define INIT_HLIST_BL_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

static inline bool hlist_bl_unhashed(const struct hlist_bl_node *h) { return !h->pprev; }

static inline bool hlist_bl_is_locked(struct hlist_bl_head *b)
{
	return __atomic_load_n((unsigned long *)&b->first, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK;
}

static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
	return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
	BUG_ON((unsigned long)n & LIST_BL_LOCKMASK);
	/* Stops a change made with the bucket unlocked. A set bit shows that the lock is held, not
	   that this caller holds it. */
	BUG_ON(((unsigned long)h->first & LIST_BL_LOCKMASK) != LIST_BL_LOCKMASK);
	WRITE_ONCE(h->first, (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK));
}

static inline bool hlist_bl_empty(const struct hlist_bl_head *h)
{
	return !((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

static inline void hlist_bl_add_head(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);

	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	hlist_bl_set_first(h, n);
}

static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
	struct hlist_bl_node *next = n->next;
	/* For a node further down, pprev addresses a next pointer, whose bit 0 is clear, so the store
	   below adds no lock bit there. */
	struct hlist_bl_node **pprev = n->pprev;

	BUG_ON((unsigned long)n & LIST_BL_LOCKMASK);
	/* Keep the lock bit of whatever pprev points at (the head's first). */
	WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next |
						     ((unsigned long)*pprev & LIST_BL_LOCKMASK)));
	if (next)
		next->pprev = pprev;
}

static inline void hlist_bl_del(struct hlist_bl_node *n)
{
	__hlist_bl_del(n);
	n->next = (struct hlist_bl_node *)LIST_POISON1;
	n->pprev = (struct hlist_bl_node **)LIST_POISON2;
}

static inline void hlist_bl_del_init(struct hlist_bl_node *n)
{
	if (!hlist_bl_unhashed(n)) {
		__hlist_bl_del(n);
		INIT_HLIST_BL_NODE(n);
	}
}

static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
	unsigned long *word = (unsigned long *)&b->first;

	/* Comes before the first attempt, so the holder is not preempted while other CPUs spin. */
	preempt_disable();
	/* The old word tells who won: bit 0 clear means this caller set it. Otherwise the inner loop
	   waits with plain loads, sparing the cache line repeated atomic writes. */
	while (__atomic_fetch_or(word, LIST_BL_LOCKMASK, __ATOMIC_ACQUIRE) & LIST_BL_LOCKMASK) {
		while (__atomic_load_n(word, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK)
			__builtin_ia32_pause();
	}
}

static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
	/* Clears bit 0 alone, keeping the chain pointer; release ordering shows the changes to the
	   next locker. */
	__atomic_fetch_and((unsigned long *)&b->first, ~LIST_BL_LOCKMASK, __ATOMIC_RELEASE);
	preempt_enable();
}

#define hlist_bl_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_bl_for_each_entry(tpos, pos, head, member)                       \
	for (pos = hlist_bl_first(head);                                       \
	     pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); 1; }); \
	     pos = pos->next)
