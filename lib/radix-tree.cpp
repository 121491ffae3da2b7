// The radix-tree interface: the older index API over XArray nodes, with a
// per-CPU preload pool so that an insertion under a spinlock cannot fail for
// memory once a preload succeeded. Also the node cache both interfaces share,
// and the free-id search of the IDR, which walks the same nodes.
#include <korvu/find.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>
#include <korvu/string.h>

/* A full-depth path, twice, less the shared top. */
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

/* IDR ids are below 2^31: at most six levels. */
#define IDR_INDEX_BITS (8 * sizeof(int) - 1)
#define IDR_MAX_PATH (DIV_ROUND_UP(IDR_INDEX_BITS, RADIX_TREE_MAP_SHIFT))
#define IDR_PRELOAD_SIZE (IDR_MAX_PATH * 2 - 1)

// The values pin the level width: 31 id bits make six levels only at 6 bits a level, and a 64-bit
// index then makes 11, so the pools hold 2 * 11 - 1 = 21 and 2 * 6 - 1 = 11 nodes.
static_assert(RADIX_TREE_PRELOAD_SIZE == 21 && IDR_PRELOAD_SIZE == 11);
// The root keeps its tags in xa_flags above the gfp bits, so both together must fit in 32 bits.
static_assert(RADIX_TREE_MAX_TAGS + __GFP_BITS_SHIFT <= 32);
// The IDR mark sits among the zone bits, which root_gfp_mask strips, so it cannot reach the
// allocator as a zone request.
static_assert((ROOT_IS_IDR & ~GFP_ZONEMASK) == 0);

extern "C" {

// Objects in this cache rest in their constructed state; whoever frees a node must first empty its
// slots and tags.
struct kmem_cache *radix_tree_node_cachep;
// Each CPU's spare nodes form a stack linked through their parent fields, with nr as its depth.
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads) = { INIT_LOCAL_LOCK(lock), 0, nullptr };

}

static inline struct radix_tree_node *entry_to_node(void *ptr)
{
	return (struct radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}

static inline void *node_to_entry(void *ptr)
{
	return (void *)((unsigned long)ptr | RADIX_TREE_INTERNAL_NODE);
}

// The head slot has no node around it and counts as offset 0.
static inline unsigned long get_slot_offset(const struct radix_tree_node *parent, void **slot)
{
	return parent ? slot - parent->slots : 0;
}

// Picks the slot for index at this level and loads its entry. Index 200 takes slot 200 >> 6 = 3 in
// a node of shift 6, then slot 200 & 63 = 8 in the bottom node.
static unsigned int radix_tree_descend(const struct radix_tree_node *parent, struct radix_tree_node **nodep,
				       unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;

	*nodep = (struct radix_tree_node *)rcu_dereference_raw(parent->slots[offset]);
	return offset;
}

// Leaves only what the allocator may see: the tags above the gfp bits and the IDR mark in the zone
// bits are masked off.
static inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & (__GFP_BITS_MASK & ~GFP_ZONEMASK);
}

static inline void tag_set(struct radix_tree_node *node, unsigned int tag, int offset)
{
	__set_bit(offset, node->tags[tag]);
}

static inline void tag_clear(struct radix_tree_node *node, unsigned int tag, int offset)
{
	__clear_bit(offset, node->tags[tag]);
}

static inline int tag_get(const struct radix_tree_node *node, unsigned int tag, int offset)
{
	return test_bit(offset, node->tags[tag]);
}

static inline void root_tag_set(struct radix_tree_root *root, unsigned tag)
{
	root->xa_flags |= (gfp_t)(1 << (tag + ROOT_TAG_SHIFT));
}

static inline void root_tag_clear(struct radix_tree_root *root, unsigned tag)
{
	root->xa_flags &= (gfp_t)~(1 << (tag + ROOT_TAG_SHIFT));
}

static inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->xa_flags &= (gfp_t)((1 << ROOT_TAG_SHIFT) - 1);
}

static inline int root_tag_get(const struct radix_tree_root *root, unsigned tag)
{
	return !!(root->xa_flags & (gfp_t)(1 << (tag + ROOT_TAG_SHIFT)));
}

static inline unsigned root_tags_get(const struct radix_tree_root *root)
{
	return (unsigned)root->xa_flags >> ROOT_TAG_SHIFT;
}

static inline bool is_idr(const struct radix_tree_root *root) { return !!(root->xa_flags & ROOT_IS_IDR); }

// One word is enough, as the 64 slots of a node fit in a single long.
static inline int any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
	return node->tags[tag][0] != 0;
}

static inline void all_tag_set(struct radix_tree_node *node, unsigned int tag) { node->tags[tag][0] = ~0UL; }

static unsigned int iter_offset(const struct radix_tree_iter *iter)
{
	return iter->index & RADIX_TREE_MAP_MASK;
}

// The largest index a tree with a top node of this shift can hold: 63 for shift 0, 4095 for shift
// 6. At shift 60 the shifted size wraps to 0, and less 1 that gives the largest unsigned long, so
// the growth loop ends.
static inline unsigned long shift_maxindex(unsigned int shift)
{
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

static inline unsigned long node_maxindex(const struct radix_tree_node *node)
{
	return shift_maxindex(node->shift);
}

// First index under the slot at offset. For index 200 in a node of shift 6, offset 5 gives 0 + (5
// << 6) = 320. Offset 64 gives the first index after the node, which wraps to 0 at the very end of
// the range.
static unsigned long next_index(unsigned long index, const struct radix_tree_node *node, unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

// Bit 0 of iter->tags stands for the current slot and higher bits for those after it, hence the
// shift by offset. A head entry has no neighbours, so only bit 0 is set.
static void set_iter_tags(struct radix_tree_iter *iter, struct radix_tree_node *node, unsigned offset,
			  unsigned tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	iter->tags = node->tags[tag][0] >> offset;
}

/* Returns the shift of the level above the top node, 0 for a head entry. */
static unsigned radix_tree_load_root(const struct radix_tree_root *root, struct radix_tree_node **nodep,
				     unsigned long *maxindex)
{
	struct radix_tree_node *node = (struct radix_tree_node *)rcu_dereference_raw(root->xa_head);

	*nodep = node;
	// Anything but a node in the head, NULL included, makes a tree that covers index 0 alone.
	if (likely(radix_tree_is_internal_node(node))) {
		node = entry_to_node(node);
		*maxindex = node_maxindex(node);
		// One level above the top, because callers subtract a level before each step down.
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

// Readers under RCU may still be walking the node, so it is only reset and released after a grace
// period.
static void radix_tree_node_free(struct radix_tree_node *node)
{
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// With no node the slot is the head, whose tags are the root's own.
static bool node_tag_get(const struct radix_tree_root *root, const struct radix_tree_node *node,
			 unsigned int tag, unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

// Tags the slot and every ancestor up to the root. A tagged slot implies tagged ancestors, so the
// climb can stop at the first one that is set already.
static void node_tag_set(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
			 unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

extern "C" {

// The cache runs this when it creates an object, not on each allocation, which is why
// radix_tree_node_rcu_free has to restore the same state.
void radix_tree_node_ctor(void *arg)
{
	struct radix_tree_node *node = (struct radix_tree_node *)arg;

	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

/* Hands a node back to the cache in its constructed state. */
void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);

	// A freed node can still hold a retry entry or free tags. The next user gets its slots and
	// tags as they are left here, since radix_tree_node_alloc fills in only the header fields.
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->tags, 0, sizeof(node->tags));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

// Returns a node with its header filled in but not yet linked anywhere, or NULL. Slots and tags
// are empty from the constructed state.
struct radix_tree_node *radix_tree_node_alloc(gfp_t gfp_mask, struct radix_tree_node *parent,
					      struct radix_tree_root *root, unsigned int shift,
					      unsigned int offset, unsigned int count, unsigned int nr_values)
{
	struct radix_tree_node *ret = nullptr;

	/*
	 * A caller that cannot block relies on its preload; the cache is tried
	 * first all the same, so that the node is charged to the right owner.
	 */
	if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
		struct radix_tree_preload *rtp;

		// A failure here is no cause for a warning, as the pool may still supply the node.
		ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask | __GFP_NOWARN);
		if (ret)
			goto out;

		// A successful preload returns with the local lock held, so the task is still on the CPU
		// whose pool it filled.
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr) {
			ret = rtp->nodes;
			// In the pool, parent is the link to the next spare node; the real parent is written
			// over it below.
			rtp->nodes = ret->parent;
			rtp->nr--;
		}
		goto out;
	}
	// Interrupts come here too and leave the pool alone, so they cannot use up nodes that the
	// interrupted task has preloaded.
	ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
out:
	// The bit that marks a node entry must be clear in the address itself, or node_to_entry and
	// entry_to_node would not undo each other.
	BUG_ON(radix_tree_is_internal_node(ret));
	if (ret) {
		ret->shift = shift;
		ret->offset = offset;
		ret->count = count;
		ret->nr_values = nr_values;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

// Fills this CPU's pool to at least nr nodes. On success it returns 0 with the local lock held,
// and the caller must release it after inserting; on -ENOMEM the lock is already released and the
// nodes gained so far stay in the pool.
int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
	struct radix_tree_preload *rtp;
	struct radix_tree_node *node;

	/* Preloaded nodes serve any owner: do not charge them to this one. */
	gfp_mask &= ~__GFP_ACCOUNT;

	local_lock(&radix_tree_preloads.lock);
	rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		// The allocation may sleep, so the lock is dropped around it. The task can wake on another
		// CPU, hence the pool is looked up and its depth tested again afterwards.
		local_unlock(&radix_tree_preloads.lock);
		node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
		if (!node)
			return -ENOMEM;
		local_lock(&radix_tree_preloads.lock);
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			// The pool found after the allocation is full enough already, so the extra node goes
			// back.
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	/* Only a caller that may sleep can wait for the pool to fill. */
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

// Returns 0 with the local lock held even if nothing was preloaded, so callers unlock the same way
// in both cases. A caller that cannot block has to make do with what the pool holds.
int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	local_lock(&radix_tree_preloads.lock);
	return 0;
}

// A failed fill is not reported here: the later allocation simply finds fewer spare nodes and may
// return -ENOMEM itself.
void idr_preload(gfp_t gfp_mask)
{
	/* The caller's idr_preload_end always balances, even after failure. */
	if (__radix_tree_preload(gfp_mask, IDR_PRELOAD_SIZE))
		local_lock(&radix_tree_preloads.lock);
}

// Takes no lock, so the given CPU must no longer be running or using its pool.
int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
	struct radix_tree_node *node;

	while (rtp->nr) {
		node = rtp->nodes;
		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

// Adds levels on top until index fits, and returns the shift above the new top or -ENOMEM. For
// index 5000 over a head entry, 63 and 4095 are too small, so nodes of shift 0, 6 and 12 are
// stacked and 18 is returned. An empty tree gets no nodes here; the caller builds them downwards.
// Levels added before a failure stay, each of them complete.
int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
	void *entry;
	unsigned int maxshift;

	maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	/* An empty IDR whose free tag is clear holds id 0 in its head. */
	entry = rcu_dereference_raw(root->xa_head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		struct radix_tree_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);

		if (!node)
			return -ENOMEM;

		// In the new top every id is free except perhaps those under slot 0. A clear root tag
		// means the old tree was full, so slot 0 is marked full, and the root is marked free again
		// for the other 63 slots.
		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			// The old tree now hangs under slot 0, which takes over the root's tags so that each
			// tagged path stays unbroken from the top.
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) {
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
			}
		}

		BUG_ON(shift > BITS_PER_LONG);
		if (radix_tree_is_internal_node(entry))
			entry_to_node(entry)->parent = node;
		else if (xa_is_value(entry))
			node->nr_values = 1;
		/* The entry was already visible: no ordering needed for it. */
		node->slots[0] = entry;
		entry = node_to_entry(node);
		// Published only once the node is filled in: a reader finds the old entries through either
		// the old head or the new one.
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return maxshift + RADIX_TREE_MAP_SHIFT;
}

}

/* Lets the tree lose levels while its top node holds only slot 0. */
static bool radix_tree_shrink(struct radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		struct radix_tree_node *node = (struct radix_tree_node *)rcu_dereference_raw(root->xa_head);
		void *child;

		if (!radix_tree_is_internal_node(node))
			break;
		node = entry_to_node(node);

		// With more than one slot in use the level is still needed.
		if (node->count != 1)
			break;
		// If the one entry is not in slot 0, its index needs this level, and the tree keeps its
		// height.
		child = rcu_dereference_raw(node->slots[0]);
		if (!child)
			break;

		/* An IDR keeps id 0 in a node: its head cannot say "allocated". */
		if (!node->shift && is_idr(root))
			break;

		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;

		// The child was reachable before and its contents are long published, so a plain store is
		// enough.
		root->xa_head = child;
		// The top's slot 0 tag moves to the root: if it was clear, no id is free in what remains.
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		/* A reader still holding the old slot 0 must walk again. */
		node->count = 0;
		// A child node can still be followed from the old top, but a bare entry now lives in the
		// head, and a copy left here would miss later changes to it.
		if (!radix_tree_is_internal_node(child))
			node->slots[0] = RADIX_TREE_RETRY;

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		shrunk = true;
	}

	return shrunk;
}

extern "C" {

// Frees node if it is empty, then each ancestor that this empties, and stops at the first one
// still in use. If that is the top, the tree may also lose levels. True means that nodes were
// freed, so the caller must not rely on its node pointer any more.
bool delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		struct radix_tree_node *parent;

		if (node->count) {
			if (node_to_entry(node) == rcu_dereference_raw(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		parent = node->parent;
		if (parent) {
			// Unlinked before it is freed, so new readers cannot reach the node while old ones
			// finish with it.
			parent->slots[node->offset] = nullptr;
			parent->count--;
		} else {
			/* An IDR's root free tag stays: every id is free again. */
			if (!is_idr(root))
				root_tag_clear_all(root);
			root->xa_head = nullptr;
		}

		WARN_ON_ONCE(!list_empty(&node->private_list));
		radix_tree_node_free(node);
		deleted = true;

		node = parent;
	} while (node);

	return deleted;
}

}

/*
 * A new empty node, complete (in an IDR, every id below it free) before it
 * is published in *slot of node (NULL: the head).
 */
static struct radix_tree_node *radix_tree_add_node(struct radix_tree_root *root, gfp_t gfp,
						   struct radix_tree_node *node, void **slot, unsigned int shift,
						   unsigned int offset, bool all_free)
{
	struct radix_tree_node *child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);

	if (!child)
		return nullptr;
	// With clear tags, idr_get_free would take the new subtree for fully allocated.
	if (all_free)
		all_tag_set(child, IDR_FREE);
	rcu_assign_pointer(*slot, node_to_entry(child));
	if (node)
		node->count++;
	return child;
}

// Walks to the slot for index, adding the missing nodes on the way. Index 0 in a tree without
// nodes yields the head slot and a NULL node. Nodes linked before an -ENOMEM stay in the tree.
static int __radix_tree_create(struct radix_tree_root *root, unsigned long index, struct radix_tree_node **nodep,
			       void ***slotp)
{
	struct radix_tree_node *node = nullptr, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex;
	unsigned int shift, offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	shift = radix_tree_load_root(root, &child, &maxindex);

	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);

		if (error < 0)
			return error;
		// A result that is not negative is the shift above the new top, where the descent starts.
		shift = error;
		child = (struct radix_tree_node *)rcu_dereference_raw(root->xa_head);
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_add_node(root, gfp, node, slot, shift, offset, false);
			if (!child)
				return -ENOMEM;
		} else if (!radix_tree_is_internal_node(child)) {
			// An item above the bottom level ends the walk, and the slot returned is the one that
			// holds it.
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

static void replace_slot(void **slot, void *item, struct radix_tree_node *node, int count, int values)
{
	// The head slot has no counters to keep.
	if (node && (count || values)) {
		node->count += count;
		node->nr_values += values;
	}
	rcu_assign_pointer(*slot, item);
}

/* In an IDR, count follows allocation: an allocated id counts whatever it holds. */
static int calculate_count(struct radix_tree_root *root, struct radix_tree_node *node, void **slot, void *item,
			   void *old)
{
	if (is_idr(root)) {
		unsigned offset = get_slot_offset(node, slot);
		bool free = node_tag_get(root, node, IDR_FREE, offset);

		// The id is allocated and counted already, so changing its pointer, even to NULL, leaves
		// the count alone. The tag is read as it stands before the store: a caller that allocates
		// must clear it only after replacing the slot, or the id is not counted.
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

extern "C" {

// Returns 0, -EEXIST if the slot holds an entry, or -ENOMEM. The item must not look like an
// internal node.
int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void **slot;
	int error;

	BUG_ON(radix_tree_is_internal_node(item));

	error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;

	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned offset = get_slot_offset(node, slot);

		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
		// Outside an IDR, deletion clears a slot's tags, so a tag on an empty slot means the tree
		// is corrupt.
		BUG_ON(tag_get(node, 0, offset));
		BUG_ON(tag_get(node, 1, offset));
		BUG_ON(tag_get(node, 2, offset));
	} else {
		// A head entry is tagged through the root, which must be just as bare.
		BUG_ON(root_tags_get(root));
	}

	return 0;
}

// Returns the entry or NULL. The node and slot are stored only if index is within the tree's
// range, even if the slot is empty; radix_tree_delete_item tells the two cases apart by that. The
// node is NULL for a head entry.
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;
	void **slot;

restart:
	parent = nullptr;
	slot = (void **)&root->xa_head;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		unsigned offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		// radix_tree_shrink has moved this entry to the head, so the walk starts over from there.
		if ((void *)node == RADIX_TREE_RETRY)
			goto restart;
		// Slots of a bottom node hold items, so the walk ends before one could be followed as a
		// node.
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

// An empty slot gives NULL too, so this cannot be used to find a place for a new entry.
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

// Stores item and adjusts the node's counts by the difference from the old entry: a value replaced
// by NULL outside an IDR gives -1 for both.
void __radix_tree_replace(struct radix_tree_root *root, struct radix_tree_node *node, void **slot, void *item)
{
	void *old = rcu_dereference_raw(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	/* Without its node, a count change cannot be recorded. */
	WARN_ON_ONCE(!node && (slot != (void **)&root->xa_head) && (count || values));
	replace_slot(slot, item, node, count, values);

	if (!node)
		return;

	// Storing NULL may have emptied the node, which can be gone after this call.
	delete_node(root, node);
}

// Passes no node, so below the head this suits only exchanges that leave the counts alone, such as
// pointer for pointer, and not storing NULL outside an IDR.
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

// The iterator knows the node, so changes of the count are recorded here.
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void **slot,
			     void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

// Clears the tag upwards until a node has another slot with it. The root's tag goes only when the
// top node has none left, which keeps an ancestor's tag equal to "something below is tagged".
void node_tag_clear(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
		    unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;

		offset = node->offset;
		node = node->parent;
	}

	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

// Index must hold an entry: one out of range or an empty slot on the path is a BUG. Tags are set
// from the top down, the root last.
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		unsigned offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);

		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);

	return node;
}

// Goes down first to find the slot, then clears from the bottom up, as each parent depends on what
// its child has left. An empty slot changes nothing and gives NULL.
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;
	int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	parent = nullptr;
	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}

	if (node)
		node_tag_clear(root, parent, tag, offset);

	return node;
}

void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter, unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter_offset(iter));
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *node, *parent;
	unsigned long maxindex;

	// A clear root tag settles the answer without a walk.
	if (!root_tag_get(root, tag))
		return 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		unsigned offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);

		if (!tag_get(parent, tag, offset))
			return 0;
		// A retry entry looks like an internal node but cannot be followed; the tags passed so far
		// decide.
		if ((void *)node == RADIX_TREE_RETRY)
			break;
	}

	return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

// Empties the slot and returns whether nodes were freed. The tags are settled first, while the
// node is certain to exist.
bool __radix_tree_delete(struct radix_tree_root *root, struct radix_tree_node *node, void **slot)
{
	void *old = rcu_dereference_raw(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned offset = get_slot_offset(node, slot);

	if (is_idr(root)) {
		// For an id, deletion means marking it free all the way up, so that idr_get_free can find
		// it again.
		node_tag_set(root, node, IDR_FREE, offset);
	} else {
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	}

	// The count drops even if the slot held NULL, because an IDR counts an allocated id whatever
	// it holds.
	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter, void **slot)
{
	// If nodes were freed, the rest of the chunk is skipped and the walk looks up its place again
	// from next_index.
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

// Removes the entry at index and returns it. A non-NULL item makes this conditional: if something
// else is stored there, nothing changes and NULL comes back.
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node = nullptr;
	void **slot = nullptr;
	void *entry;

	entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	/* An IDR id allocated with a NULL pointer is released all the same. */
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
		return nullptr;

	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

// Finds the first entry, or tagged slot, from iter->next_index on and describes the rest of its
// node as one chunk. Starting at 70 with a bottom node there and slot 6 in use, index is 70 and
// next_index 128. Returns NULL at the end, and with RADIX_TREE_ITER_CONTIG at the first hole.
void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags)
{
	unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct radix_tree_node *node, *child;
	unsigned long index, offset, maxindex;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	/* The previous chunk ended at the largest index. */
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	// A lone head entry is a chunk of one, from 0 up to 1.
	if (!radix_tree_is_internal_node(child)) {
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return (void **)&root->xa_head;
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;

			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE) {
					if (rcu_dereference_raw(node->slots[offset]))
						break;
				}
			}
			// Moves to the first index under the slot found: offset 5 in a first node of shift 6
			// gives 320. If none was found, offset is 64 and this is the first index after the
			// node.
			index &= ~node_maxindex(node);
			index += offset << node->shift;
			// The index wrapped past the largest one, so nothing is left to visit.
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
		}

		// The slot was emptied while the walk was on its way; try again from the head.
		if (!child)
			goto restart;
		// The retry entry is handed to the caller, which has to recognise it and repeat the
		// lookup, as gang_lookup does.
		if ((void *)child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | offset;
	// One past the node's last index. After the last possible node this wraps to 0, which the test
	// at the top of the next call takes as the end.
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;

	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);

	return node->slots + offset;
}

// Ends the current chunk just after this index. The NULL returned makes the loop look up a fresh
// slot, so the walk can go on even if the old node is freed meanwhile.
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter)
{
	iter->index++;
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

}

/* Entries (or, for slots, the slots themselves) of the walk from first_index. */
static unsigned int gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
				unsigned int max_items, unsigned int flags, bool slots)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	for (slot = radix_tree_iter_init(&iter, first_index); slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		// Slots are handed out unread, so the caller must cope with what it finds in them.
		if (slots) {
			results[ret] = slot;
		} else {
			results[ret] = rcu_dereference_raw(*slot);
			// Emptied since the chunk was found: skip it without using up a result.
			if (!results[ret])
				continue;
			// A retry entry: look the same index up again from the head.
			if (radix_tree_is_internal_node(results[ret])) {
				slot = radix_tree_iter_retry(&iter);
				continue;
			}
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

extern "C" {

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
				    unsigned int max_items)
{
	return gang_lookup(root, results, first_index, max_items, 0, false);
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag, false);
}

// The slots returned lie inside nodes, so they are usable only as long as RCU or the tree's lock
// keeps those nodes.
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, (void **)results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag, true);
}

// Finds the lowest free id from iter->next_index up to max, adding nodes as needed, and returns
// its slot or an ERR_PTR. The id is not yet taken: its free tag stays set until the caller clears
// it.
void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
	struct radix_tree_node *node = nullptr, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	// With the root tag clear, each id the tree covers is in use. A full bottom node alone has
	// maxindex 63, so the search goes on from 64.
	if (!radix_tree_tagged(root, IDR_FREE))
		start = max(start, maxindex + 1);
	if (start > max)
		return (void **)ERR_PTR(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);

		if (error < 0)
			return (void **)ERR_PTR(error);
		shift = error;
		child = (struct radix_tree_node *)rcu_dereference_raw(root->xa_head);
	}
	/* Ids live in nodes, even id 0: a head slot cannot carry a free tag. */
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_add_node(root, gfp, node, slot, shift, offset, true);
			if (!child)
				return (void **)ERR_PTR(-ENOMEM);
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		// No id is free under this slot, so move to the next slot with a free tag and to its first
		// id. In a bottom node with ids 5 to 8 taken, a start of 5 becomes 9.
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = find_next_bit(node->tags[IDR_FREE], RADIX_TREE_MAP_SIZE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return (void **)ERR_PTR(-ENOSPC);
			// The node has nothing free further on, so climb and take the slot after it in the
			// parent. That slot is not tested here: if it is full, the next pass finds no tag
			// below it and climbs again. Past the top, the tree has to grow.
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min(max, (start | node_maxindex(node)));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);

	return slot;
}

/* Frees every node under a top node, leaves first, without recursion. */
static void radix_tree_free_nodes(struct radix_tree_node *node)
{
	unsigned offset = 0;
	struct radix_tree_node *top = entry_to_node(node);
	struct radix_tree_node *child = top;

	for (;;) {
		void *entry = rcu_dereference_raw(child->slots[offset]);

		// Only nodes above the bottom level have children to enter; items in the slots are not
		// freed.
		if (xa_is_node(entry) && child->shift) {
			child = entry_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct radix_tree_node *old = child;

			// The way back up is read before the node is handed over for freeing.
			offset = child->offset + 1;
			child = child->parent;
			WARN_ON_ONCE(!list_empty(&old->private_list));
			radix_tree_node_free(old);
			// Only the pointer is compared. Stopping here matters because the top has no parent to
			// continue in.
			if (old == top)
				return;
		}
	}
}

// Frees the nodes but not the objects the ids point to. The IDR is then empty with its free tag
// set, ready to hand out ids from the start. No lock is taken.
void idr_destroy(struct idr *idr)
{
	struct radix_tree_node *node = (struct radix_tree_node *)rcu_dereference_raw(idr->idr_rt.xa_head);

	if (radix_tree_is_internal_node(node))
		radix_tree_free_nodes(node);
	idr->idr_rt.xa_head = nullptr;
	root_tag_set(&idr->idr_rt, IDR_FREE);
}

// Must run before the first node is allocated. SLAB_PANIC stops the boot if the cache cannot be
// created, so the result needs no check.
void __init radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	/* The hot-plug teardown "lib/radix:dead" (radix_tree_cpu_dead) is
	 * registered once the CPU hot-plug state machine exists; with one CPU
	 * there is no pool to hand back. */
}

} // extern "C"
