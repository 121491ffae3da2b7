/* The radix-tree interface over XArray nodes.
 *
 * Single-index entries only, tags set top-down by explicit calls, and node
 * allocation from a per-CPU preload pool, so that an insertion under a
 * spinlock cannot fail once a preload succeeded. The root is a struct
 * xarray whose xa_flags carry the allocation mask and the root tags. */
#pragma once

#include <korvu/local_lock.h>
#include <korvu/xarray.h>

/* Plain macros, so struct radix_tree_root is struct xarray itself and no conversion is needed
   between the two interfaces. */
#define radix_tree_root xarray
#define radix_tree_node xa_node

struct kmem_cache;

/* Bit value 4 of xa_flags marks an IDR root: tag 0 then marks free ids. */
#define ROOT_IS_IDR ((gfp_t)4)
/* Root tags sit in xa_flags above the allocation bits, tag t at bit ROOT_TAG_SHIFT + t, so the two
   can be masked apart. */
#define ROOT_TAG_SHIFT (__GFP_BITS_SHIFT)

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
/* Levels needed for a full index. Rounding up matters: 64 bits at 6 per level need 11 levels, the
   top one using only 4 bits. */
#define RADIX_TREE_MAX_PATH (DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT))

#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

/* Only the two low bits decide: 0x1002 is internal, while 0x1000, an aligned pointer, and 0x1001
   are not. */
static inline bool radix_tree_is_internal_node(const void *ptr)
{
	return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

static inline bool radix_tree_empty(const struct radix_tree_root *root) { return root->xa_head == nullptr; }

/* The per-CPU pool of preloaded nodes; spares are chained through parent. */
struct radix_tree_preload {
	/* Held from a successful preload until radix_tree_preload_end, so that nothing else on this
	   CPU uses up the nodes in between. */
	local_lock_t lock;
	unsigned int nr;
	struct radix_tree_node *nodes;
};

/* Walk state of radix_tree_next_chunk and the loops built on it. */
struct radix_tree_iter {
	/* Index of the slot the walk is at. */
	unsigned long index;
	/* One past the last index of the current chunk, and where the next chunk is looked up. */
	unsigned long next_index;
	/* Tag bits of the rest of the chunk in a tagged walk, with bit 0 standing for the current
	   slot. */
	unsigned long tags;
	struct radix_tree_node *node;
};

/* The tag number shares the flags word with the options: its low four bits hold the tag, which is
   why the options start at 0x10. */
#define RADIX_TREE_ITER_TAG_MASK 0x0f
#define RADIX_TREE_ITER_TAGGED 0x10
#define RADIX_TREE_ITER_CONTIG 0x20

extern "C" {
extern struct kmem_cache *radix_tree_node_cachep;
DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

void radix_tree_init(void);
void radix_tree_node_ctor(void *arg);
void radix_tree_node_rcu_free(struct rcu_head *head);
int radix_tree_cpu_dead(unsigned int cpu);
int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr);
/* After success the pool's local lock is held, so the caller must insert without sleeping and then
   call radix_tree_preload_end. */
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct radix_tree_node *node, void **slot, void *item);
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void **slot,
			     void *item);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
bool __radix_tree_delete(struct radix_tree_root *root, struct radix_tree_node *node, void **slot);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter, void **slot);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag);
void node_tag_clear(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
		    unsigned int offset);
void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift);
struct radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask, struct radix_tree_node *parent,
					      struct radix_tree_root *root, unsigned int shift,
					      unsigned int offset, unsigned int count, unsigned int nr_values);
bool delete_node(struct radix_tree_root *root, struct radix_tree_node *node);
}

/* The owner's half of a preload: releases the pool's local lock. */
static inline void radix_tree_preload_end(void) { local_unlock(&radix_tree_preloads.lock); }

/* For readers under RCU. The loaded entry still has to go through radix_tree_deref_retry before it
   is used as an item. */
static inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
/* A plain load is enough because the caller holds the tree's lock, which keeps writers out. The
   lock argument is not used or checked. */
static inline void *radix_tree_deref_slot_protected(void **slot, spinlock_t *treelock) { return *slot; }
/* An internal entry where an item was expected means the tree changed under the reader, so the
   lookup must be repeated. */
static inline int radix_tree_deref_retry(void *arg) { return unlikely(radix_tree_is_internal_node(arg)); }
/* Wider than the retry test: true for either low bit, so for internal entries and for value
   entries too. */
static inline int radix_tree_exception(void *arg) { return unlikely((unsigned long)arg & RADIX_TREE_ENTRY_MASK); }

static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	/* index 0 with next_index start: the first chunk is fetched at start. */
	iter->index = 0;
	iter->next_index = start;
	/* The null slot is what makes the loop macros call radix_tree_next_chunk before the first
	   pass. */
	return nullptr;
}

/* Makes the loop fetch the current chunk again (a retry entry was met). */
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
	/* Moves the next lookup back to the current index. With the null result the loop fetches from
	   there, so no index is skipped. */
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

/* Counts the indices from the current one to the chunk's end, the current one included. */
static inline long radix_tree_chunk_size(struct radix_tree_iter *iter)
{
	return iter->next_index - iter->index;
}

/* The rest of a chunk: the following (tagged) slots of the same leaf. */
static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		/* Drops the current slot's bit, so bit 0 now stands for the next slot. Zero means no
		   tagged slot is left in this chunk. */
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1ul)) {
			iter->index++;
			return slot + 1;
		}
		/* A contiguous walk ends at the first untagged slot and falls through to the null return. */
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned int offset = __ffs(iter->tags);

			/* The increment adds back the one position already shifted out above. With tags 0b1001
			   at index 8, the first shift leaves 0b100 and __ffs gives 2; tags become 1, offset 3,
			   and the walk moves to index 11. */
			iter->tags >>= offset++;
			iter->index += offset;
			return slot + offset;
		}
	} else {
		/* Taken once, before index moves. At index 5 with next_index 8 it is 3, and the
		   pre-decrement lets the loop look at 6 and 7 without running past the chunk. */
		long count = radix_tree_chunk_size(iter);

		while (--count > 0) {
			slot++;
			iter->index++;
			if (likely(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				/* Stops the walk for good instead of moving to the next chunk. Index has just been
				   incremented and is not 0, so this state differs from a fresh iterator starting
				   at 0. */
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

/* iter is a pointer here. Both chunk and slot steps live in one for statement, so break leaves the
   whole walk and continue moves on normally. To repeat a chunk, assign the result of
   radix_tree_iter_retry to slot and continue, since a null slot skips the step within the chunk
   only if it is not dereferenced first. */
#define radix_tree_for_each_slot(slot, root, iter, start)                          \
	for (slot = radix_tree_iter_init(iter, start);                               \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                  \
	     slot = radix_tree_next_slot(slot, iter, 0))

/* The same flags go to both steps, since radix_tree_next_slot relies on the tag bits that the
   chunk lookup left in iter. */
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                   \
	for (slot = radix_tree_iter_init(iter, start);                               \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | tag)); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | tag))
