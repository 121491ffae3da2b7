// The XArray: cursor operations and the whole-array operations built on them.
//
// Nodes have 64 slots and consume 6 index bits each. Writers hold xa_lock and
// publish every slot and the head with release stores after the node they
// point to is complete; readers walk under RCU and restart on the retry entry,
// which a writer leaves in every slot of a node it is about to free.
#include <korvu/find.h>
#include <korvu/kernel.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>
#include <korvu/xarray.h>

/* Marks, and the head-level summary bits in xa_flags. */

static inline void xa_mark_set(struct xarray *xa, xa_mark_t mark)
{
	if (!(xa->xa_flags & XA_FLAGS_MARK(mark)))
		xa->xa_flags |= XA_FLAGS_MARK(mark);
}

static inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark)
{
	if (xa->xa_flags & XA_FLAGS_MARK(mark))
		xa->xa_flags &= ~XA_FLAGS_MARK(mark);
}

static inline unsigned long *node_marks(struct xa_node *node, xa_mark_t mark)
{
	// One row per mark, one bit per slot.
	return node->marks[(unsigned int)mark];
}

static inline bool node_get_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	return test_bit(offset, node_marks(node, mark));
}

/* Both return whether the bit was set before. */
static inline bool node_set_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	return __test_and_set_bit(offset, node_marks(node, mark));
}

static inline bool node_clear_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	return __test_and_clear_bit(offset, node_marks(node, mark));
}

static inline bool node_any_mark(struct xa_node *node, xa_mark_t mark)
{
	// The 64 slots of a node fit in the first word.
	return node_marks(node, mark)[0] != 0;
}

static inline void node_mark_all(struct xa_node *node, xa_mark_t mark)
{
	node_marks(node, mark)[0] = ~0UL;
}

#define mark_inc(mark) ((mark) = (xa_mark_t)((unsigned int)(mark) + 1))

/* Geometry helpers. */

static inline unsigned int get_offset(unsigned long index, struct xa_node *node)
{
	// Extracts one 6-bit digit of the index: 4660 has digit 52 at shift 0, 8 at shift 6 and 1 at
	// shift 12.
	return (index >> node->shift) & XA_CHUNK_MASK;
}

static inline void xas_set_offset(struct xa_state *xas)
{
	xas->xa_offset = get_offset(xas->xa_index, xas->xa_node);
}

/* Moves the index to the start of slot offset of the cursor's node. */
static inline void xas_move_index(struct xa_state *xas, unsigned long offset)
{
	unsigned int shift = xas->xa_node->shift;

	// Clears this level's digit and all lower ones. An offset of 64 is allowed and carries into
	// the next digit: index 130 in a leaf moves to 128 + 64 = 192, the start of the next leaf.
	xas->xa_index &= ~XA_CHUNK_MASK << shift;
	xas->xa_index += offset << shift;
}

static inline void xas_next_offset(struct xa_state *xas)
{
	// May leave the offset at 64, which is no slot; the walking loops test for that and climb.
	xas->xa_offset++;
	xas_move_index(xas, xas->xa_offset);
}

static void *set_bounds(struct xa_state *xas)
{
	// Marks the cursor as outside the tree; returning null lets callers end with a single
	// statement.
	xas->xa_node = XAS_BOUNDS;
	return nullptr;
}

/* The largest index a head entry covers. */
static unsigned long max_index(void *entry)
{
	// An entry kept directly in the head stands for index 0 only, and an empty head is treated
	// alike.
	if (!xa_is_node(entry))
		return 0;
	// A top node of shift 6 reaches 4095. At shift 60 the product wraps to 0 and the result is
	// ULONG_MAX, as it must be.
	return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

static inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

static void xas_update(struct xa_state *xas, struct xa_node *node)
{
	// Only an xa_update callback may keep nodes on a private list, so without one the list has to
	// be empty.
	if (xas->xa_update)
		xas->xa_update(node);
	else
		WARN_ON_ONCE(!list_empty(&node->private_list));
}

/* Number of indices the cursor addresses; 0 stands for the whole space. */
static unsigned long xas_size(const struct xa_state *xas)
{
	// Shift 6 with 3 siblings gives 4 * 64 = 256 indices.
	return (xas->xa_sibs + 1UL) << xas->xa_shift;
}

/*
 * The highest index the cursor's range reaches. A multi-index range that
 * starts at 0 asks for one more, so that it is never kept in the head; the
 * whole index space cannot ask for more than it has.
 */
static unsigned long xas_max(struct xa_state *xas)
{
	unsigned long max = xas->xa_index;

	// Index 0 with shift 6 spans 0 to 63. Asking for 64 makes xas_create build a node of shift 6,
	// whose slot 0 then holds the entry.
	if (xas->xa_shift || xas->xa_sibs) {
		unsigned long mask = xas_size(xas) - 1;

		max |= mask;
		if (mask == max && max != ULONG_MAX)
			max++;
	}
	return max;
}

static void *xas_result(struct xa_state *xas, void *curr)
{
	// A failed cursor carries its error in xa_node, and that encoded pointer becomes the result in
	// place of curr.
	if (xas_error(xas))
		curr = xas->xa_node;
	return curr;
}

static inline struct kmem_cache *node_cache(void) { return radix_tree_node_cachep; }

static gfp_t xas_gfp(struct xa_state *xas, gfp_t gfp)
{
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	return gfp;
}

/* Nodes go back to the cache after a grace period, never directly. */
static void xa_node_free(struct xa_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

extern "C" {

// Gives the entry where a walk begins. A positioned cursor rereads its own slot; any other starts
// from the head, and an index the tree does not cover puts it out of bounds.
void *xas_start(struct xa_state *xas)
{
	void *entry;

	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return nullptr;

	entry = xa_head(xas->xa);
	if (!xa_is_node(entry)) {
		// A lone head entry covers index 0 and nothing else.
		if (xas->xa_index)
			return set_bounds(xas);
	} else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		// Example: a top node of shift 6 ends at 4095, and index 4096 gives 4096 >> 6 = 64, one
		// past the last slot.
		return set_bounds(xas);
	}
	// Null means the cursor stands at the head itself, which is a valid position and not an error.
	xas->xa_node = nullptr;
	return entry;
}

// Goes down one level and follows siblings to their canonical slot.
static void *xas_descend(struct xa_state *xas, struct xa_node *node)
{
	unsigned int offset = get_offset(xas->xa_index, node);
	void *entry = xa_entry(xas->xa, node, offset);

	xas->xa_node = node;
	while (xa_is_sibling(entry)) {
		offset = xa_to_sibling(entry);
		entry = xa_entry(xas->xa, node, offset);
		/* A sibling chain that now names a node was re-used meanwhile. */
		if (node->shift && xa_is_node(entry))
			entry = XA_RETRY_ENTRY;
	}
	// The canonical offset is stored, not the one computed from the index, so later stores and
	// marks act on the entry itself.
	xas->xa_offset = offset;
	return entry;
}

// Walks down until it meets an entry, an empty slot or the level the cursor asks for.
void *xas_load(struct xa_state *xas)
{
	void *entry = xas_start(xas);

	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);

		// The cursor's range covers this whole node, so the node itself is returned. xas_store
		// relies on this to replace or erase a subtree in one step.
		if (xas->xa_shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

void xas_destroy(struct xa_state *xas)
{
	struct xa_node *next, *node = xas->xa_alloc;

	/* Spare nodes were never visible to readers: free them at once. */
	while (node) {
		WARN_ON_ONCE(!list_empty(&node->private_list));
		// Spare nodes are chained through their parent pointers.
		next = node->parent;
		radix_tree_node_rcu_free(&node->rcu_head);
		xas->xa_alloc = node = next;
	}
}

static bool xas_nomem_alloc(struct xa_state *xas, gfp_t gfp, unsigned int lock_type, bool drop_lock)
{
	struct xa_node *node;

	// Anything but -ENOMEM, success included, ends the caller's retry loop, and leftover spare
	// nodes are released here.
	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	gfp = xas_gfp(xas, gfp);
	// The lock is released and taken again in the same variant, as the caller still expects to
	// hold it afterwards.
	if (drop_lock) {
		if (lock_type == XA_LOCK_IRQ)
			xas_unlock_irq(xas);
		else if (lock_type == XA_LOCK_BH)
			xas_unlock_bh(xas);
		else
			xas_unlock(xas);
	}
	node = (struct xa_node *)kmem_cache_alloc_lru(node_cache(), xas->xa_lru, gfp);
	if (drop_lock) {
		if (lock_type == XA_LOCK_IRQ)
			xas_lock_irq(xas);
		else if (lock_type == XA_LOCK_BH)
			xas_lock_bh(xas);
		else
			xas_lock(xas);
	}
	// The cursor keeps -ENOMEM, which the caller then reports.
	if (!node)
		return false;
	node->parent = xas->xa_alloc;
	xas->xa_alloc = node;
	// The tree may have changed while the lock was dropped, so the next attempt must walk from the
	// head again.
	xas->xa_node = XAS_RESTART;
	return true;
}

// Meant for "do { ... } while (xas_nomem(...))": true means a node is in reserve and the whole
// operation has to be run again. The lock is not touched.
bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	return xas_nomem_alloc(xas, gfp, 0, false);
}

/* As xas_nomem, but a blocking allocation runs with xa_lock dropped. */
bool __xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	// The low two bits of xa_flags hold the lock type.
	unsigned int lock_type = xas->xa->xa_flags & 3;

	return xas_nomem_alloc(xas, gfp, lock_type, gfpflags_allow_blocking(gfp));
}

// Supplies a node below the cursor's current position, counts it in the parent and fills in its
// header. Linking it into a slot is left to the caller.
void *xas_alloc(struct xa_state *xas, unsigned int shift)
{
	struct xa_node *parent = xas->xa_node;
	struct xa_node *node = xas->xa_alloc;

	if (xas_invalid(xas))
		return nullptr;

	// A node reserved by xas_nomem goes first. Otherwise the allocation must not sleep, as xa_lock
	// is held.
	if (node) {
		xas->xa_alloc = node->parent;
	} else {
		node = (struct xa_node *)kmem_cache_alloc_lru(node_cache(), xas->xa_lru,
							     xas_gfp(xas, GFP_NOWAIT | __GFP_NOWARN));
		if (!node) {
			// Recorded in the cursor, so that xas_nomem can allocate under friendlier conditions
			// and have the operation repeated.
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}

	// With no parent the node is about to become the head.
	if (parent) {
		node->offset = xas->xa_offset;
		parent->count++;
		BUG_ON(parent->count > XA_CHUNK_SIZE);
		xas_update(xas, parent);
	}
	BUG_ON(shift > BITS_PER_LONG);
	WARN_ON_ONCE(!list_empty(&node->private_list));
	node->shift = shift;
	node->count = 0;
	node->nr_values = 0;
	node->parent = xas->xa_node;
	node->array = xas->xa;
	return node;
}

/*
 * Grows the tree until its head covers the cursor's range. Returns the shift
 * of the level above the top node (0 when the head alone suffices), or
 * -ENOMEM with the cursor in error.
 */
static int xas_expand(struct xa_state *xas, void *head)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = nullptr;
	unsigned int shift = 0;
	unsigned long max = xas_max(xas);

	// An empty tree needs no growth from below; only the height is computed and xas_create builds
	// downwards. For max 4096 the loop stops at shift 12 and 18 is returned, so the top node gets
	// shift 12.
	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		return shift + XA_CHUNK_SHIFT;
	} else if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_CHUNK_SHIFT;
	}
	// Makes xas_alloc treat each new node as having no parent.
	xas->xa_node = nullptr;

	// Each pass puts one node above the old head. With a leaf as head and max 5000, a node of
	// shift 6 reaches only 4095, so one of shift 12 follows and 18 is returned.
	while (max > max_index(head)) {
		xa_mark_t mark = 0;

		BUG_ON(shift > BITS_PER_LONG);
		node = (struct xa_node *)xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		RCU_INIT_POINTER(node->slots[0], head);

		/* The old head's summary marks move into slot 0. */
		for (;;) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				// The free mark works the other way round: slots 1 to 63 are new and free. Slot 0
				// loses the mark only if nothing below was free, and the array as a whole then has
				// free indices again.
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
			if (mark == XA_MARK_MAX)
				break;
			mark_inc(mark);
		}

		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			// The old head must have its parent before the new head is published, or a walk
			// climbing out of it would take it for the top.
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}

	xas->xa_node = node;
	return shift;
}

// Makes the path down to the cursor's order exist and returns what the target slot holds now. Null
// can mean an empty slot or a failure, so callers check the cursor.
void *xas_create(struct xa_state *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	void *entry;
	void **slot;
	struct xa_node *node = xas->xa_node;
	int shift;
	unsigned int order = xas->xa_shift;

	if (xas_top(node)) {
		entry = xa_head_locked(xa);
		xas->xa_node = nullptr;
		// In such an array index 0 is reserved although the head is null. The zero entry makes
		// xas_expand carry the reservation into slot 0.
		if (!entry && xa_zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return nullptr;
		// Forces one node even for index 0, for entries that may not sit in the head.
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		// xas_expand may have replaced the head, so it is read again.
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	} else if (xas_error(xas)) {
		return nullptr;
	} else if (node) {
		unsigned int offset = xas->xa_offset;

		shift = node->shift;
		entry = xa_entry_locked(xa, node, offset);
		slot = &node->slots[offset];
	} else {
		shift = 0;
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	}

	// From shift 12 down to order 0 this passes nodes of shift 6 and 0; existing ones are reused
	// and missing ones allocated.
	while (shift > (int)order) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = (struct xa_node *)xas_alloc(xas, shift);
			if (!node)
				break;
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			// Published only after the marks are set, so nobody finds a node whose free slots look
			// taken.
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			// A larger multi-index entry covers the index. The walk ends on its slot and the store
			// then replaces that entry.
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->xa_offset];
	}
	return entry;
}

// Creates the leaf nodes for the whole range, storing nothing, and works from the last index down
// to the first.
void xas_create_range(struct xa_state *xas)
{
	unsigned long index = xas->xa_index;
	unsigned char shift = xas->xa_shift;
	unsigned char sibs = xas->xa_sibs;

	// Index 0 with shift 6 and 7 siblings starts at 511, then takes 447, 383 and so on down to 63.
	xas->xa_index |= ((sibs + 1UL) << shift) - 1;
	if (xas_is_node(xas) && xas->xa_node->shift == xas->xa_shift)
		xas->xa_offset |= sibs;
	xas->xa_shift = 0;
	xas->xa_sibs = 0;

	for (;;) {
		xas_create(xas, true);
		if (xas_error(xas))
			goto restore;
		if (xas->xa_index <= (index | XA_CHUNK_MASK))
			goto success;
		xas->xa_index -= XA_CHUNK_SIZE;

		/* Climb to the level where the previous leaf hangs. */
		for (;;) {
			struct xa_node *node = xas->xa_node;

			if (node->shift >= shift)
				break;
			// Minus one names the slot before this node. If the node was in slot 0 there is none,
			// so the climb goes on and the wrapped offset is overwritten in the next round.
			xas->xa_node = xa_parent_locked(xas->xa, node);
			xas->xa_offset = node->offset - 1;
			if (node->offset != 0)
				break;
		}
	}

restore:
	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
	xas->xa_index = index;
	return;
// On success the index returns to its start, but shift and siblings stay 0: the cursor now
// addresses a single index.
success:
	xas->xa_index = index;
	if (xas->xa_node)
		xas_set_offset(xas);
}

// Frees a subtree without recursion: down into each child first, then the node itself once its 64
// slots are done. The caller must already have replaced the link to top.
void xas_free_nodes(struct xa_state *xas, struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *node = top;

	for (;;) {
		void *entry = xa_entry_locked(xas->xa, node, offset);

		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			// Parent, offset and the test for top are all read before the node is given up.
			struct xa_node *parent = xa_parent_locked(xas->xa, node);
			bool last = node == top;

			offset = node->offset + 1;
			// A count of 0 lets the xa_update callback see that the node is going away.
			node->count = 0;
			node->nr_values = 0;
			xas_update(xas, node);
			xa_node_free(node);
			if (last)
				return;
			node = parent;
		}
	}
}

/* Lets the tree lose levels while its top node holds only slot 0. */
static void xas_shrink(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;

	for (;;) {
		void *entry;

		BUG_ON(node->count > XA_CHUNK_SIZE);
		// More than one used slot, or one that is not slot 0, means this level is still needed.
		if (node->count != 1)
			break;
		entry = xa_entry_locked(xa, node, 0);
		if (!entry)
			break;
		// Above the leaf level such an entry covers many indices, while the head could express
		// only index 0.
		if (!xa_is_node(entry) && node->shift)
			break;
		// Here a null head already means that index 0 is reserved.
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->xa_node = XAS_BOUNDS;

		RCU_INIT_POINTER(xa->xa_head, entry);
		// Slots 1 to 63 disappear, so slot 0 alone decides whether the array still has a free
		// index.
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);

		node->count = 0;
		node->nr_values = 0;
		// A child node moves up and stays valid, so readers may still pass through slot 0. A plain
		// entry is replaced, which sends late readers back to the new head.
		if (!xa_is_node(entry))
			RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		node->parent = nullptr;
	}
}

/* Frees the cursor's node and its ancestors for as long as they are empty. */
static void xas_delete_node(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	for (;;) {
		struct xa_node *parent;

		BUG_ON(node->count > XA_CHUNK_SIZE);
		if (node->count)
			break;

		parent = xa_parent_locked(xas->xa, node);
		// The cursor moves to the slot that held the node, so it never points at freed memory.
		xas->xa_node = parent;
		xas->xa_offset = node->offset;
		xa_node_free(node);

		if (!parent) {
			xas->xa->xa_head = nullptr;
			xas->xa_node = XAS_BOUNDS;
			return;
		}

		// Clearing the link after xa_node_free is in time, since the memory outlives the current
		// readers.
		parent->slots[xas->xa_offset] = nullptr;
		parent->count--;
		BUG_ON(parent->count > XA_CHUNK_SIZE);
		node = parent;
		xas_update(xas, node);
	}

	// Only the top node can be dropped from above.
	if (!node->parent)
		xas_shrink(xas);
}

// Applies the change in used slots and in value entries. Only a loss of entries can leave a node
// empty, hence the test for a negative count.
static void update_node(struct xa_state *xas, struct xa_node *node, int count, int values)
{
	if (!node || (!count && !values))
		return;

	node->count += count;
	node->nr_values += values;
	BUG_ON(node->count > XA_CHUNK_SIZE);
	BUG_ON(node->nr_values > XA_CHUNK_SIZE);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

/* A multi-index entry keeps each mark on its canonical slot only. */
static void xas_squash_marks(const struct xa_state *xas)
{
	// Offset 8 with 3 siblings selects bits 8 to 11.
	unsigned long range = GENMASK(xas->xa_offset + xas->xa_sibs, xas->xa_offset);
	xa_mark_t mark = 0;

	for (;;) {
		unsigned long *marks = node_marks(xas->xa_node, mark);

		if (*marks & range) {
			*marks &= ~range;
			*marks |= 1UL << xas->xa_offset;
		}
		if (mark == XA_MARK_MAX)
			break;
		mark_inc(mark);
	}
}

// Replaces what the cursor's range holds and returns the entry that was at its start. Null erases.
// Afterwards the node's counts and marks agree with its slots, and emptied nodes are gone.
void *xas_store(struct xa_state *xas, void *entry)
{
	struct xa_node *node;
	void **slot = &xas->xa->xa_head;
	unsigned int offset, max;
	int count = 0;
	int values = 0;
	void *first, *cur, *next;
	bool value = xa_is_value(entry);

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);

		first = xas_create(xas, allow_root);
	} else {
		// Erasing never needs a new node, so it cannot run out of memory.
		first = xas_load(xas);
	}

	// Either creation failed, or the index to erase lies outside the tree and there is nothing to
	// do.
	if (xas_invalid(xas))
		return first;
	node = xas->xa_node;
	// The walk ended above the requested order, on a larger entry, so the sibling count no longer
	// describes slots of this node.
	if (node && (xas->xa_shift < node->shift))
		xas->xa_sibs = 0;
	// With siblings the other slots may still differ, so equality of the first one proves nothing.
	if ((first == entry) && !xas->xa_sibs)
		return first;

	cur = next = first;
	offset = xas->xa_offset;
	max = xas->xa_offset + xas->xa_sibs;
	if (node) {
		slot = &node->slots[offset];
		if (xas->xa_sibs)
			xas_squash_marks(xas);
	}
	// Marks are reset while the cursor still stands on the slot, because update_node below may
	// free the node.
	if (!entry)
		xas_init_marks(xas);

	for (;;) {
		/*
		 * A node replaced by a multi-index entry (or at the head) takes
		 * its whole subtree with it. Leaves hold no nodes.
		 */
		rcu_assign_pointer(*slot, entry);
		if (xa_is_node(next) && (!node || node->shift))
			xas_free_nodes(xas, xa_to_node(next));
		if (!node)
			break;
		// An empty slot that gets filled gives 1 - 0 = +1, an erased one 0 - 1 = -1, and a
		// replacement 0.
		count += !next - !entry;
		values += !xa_is_value(cur) - !value;
		if (entry) {
			// The first slot takes the entry, the rest up to max take siblings that point back to
			// it.
			if (offset == max)
				break;
			if (!xa_is_sibling(entry))
				entry = xa_mk_sibling(xas->xa_offset);
		} else {
			// Erasing goes on past max while siblings follow, so that none is left pointing at an
			// empty slot.
			if (offset == XA_CHUNK_MASK)
				break;
		}
		next = xa_entry_locked(xas->xa, node, ++offset);
		if (!xa_is_sibling(next)) {
			if (!entry && (offset > max))
				break;
			// cur stays on the last canonical entry, so sibling slots are counted by the type of
			// the entry they belong to.
			cur = next;
		}
		slot++;
	}

	/*
	 * A store into part of a larger multi-index entry replaces the whole
	 * entry: the siblings left behind now stand for the new entry, and the
	 * value count must say so for each of them.
	 */
	if (node && entry) {
		void *sib = xa_mk_sibling(xas->xa_offset);

		for (unsigned int o = offset + 1; o < XA_CHUNK_SIZE && node->slots[o] == sib; o++)
			values += !xa_is_value(first) - !value;
	}

	update_node(xas, node, count, values);
	return first;
}

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	// At the head the summary bit in xa_flags is the entry's own mark.
	if (!xas->xa_node)
		return xa_marked(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

// Sets the mark on the slot and on each ancestor's slot, then in xa_flags.
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;

	while (node) {
		// A marked slot implies marked ancestors, so the climb can stop at the first bit that was
		// already set.
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(xas->xa, node);
	}

	if (!xa_marked(xas->xa, mark))
		xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;

	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		// Another slot of this node still carries the mark, so the levels above must keep it.
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(xas->xa, node);
	}

	if (xa_marked(xas->xa, mark))
		xa_mark_clear(xas->xa, mark);
}

void xas_init_marks(const struct xa_state *xas)
{
	xa_mark_t mark = 0;

	for (;;) {
		// A fresh slot counts as free, so in an allocating array this mark starts out set and the
		// others clear.
		if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
		if (mark == XA_MARK_MAX)
			break;
		mark_inc(mark);
	}
}

static unsigned int node_get_marks(struct xa_node *node, unsigned int offset)
{
	// Bit n stands for mark n.
	unsigned int marks = 0;
	xa_mark_t mark = XA_MARK_0;

	for (;;) {
		if (node_get_mark(node, offset, mark))
			marks |= 1 << (unsigned int)mark;
		if (mark == XA_MARK_MAX)
			break;
		mark_inc(mark);
	}
	return marks;
}

static void node_mark_slots(struct xa_node *node, unsigned int sibs, xa_mark_t mark)
{
	if (sibs == 0) {
		node_mark_all(node, mark);
		return;
	}
	// With 3 siblings only slots 0, 4, 8 and so on to 60 are canonical and get the mark.
	for (unsigned int i = 0; i < XA_CHUNK_SIZE; i += sibs + 1)
		node_set_mark(node, i, mark);
}

static void node_set_marks(struct xa_node *node, unsigned int offset, struct xa_node *child,
			   unsigned int sibs, unsigned int marks)
{
	xa_mark_t mark = XA_MARK_0;

	for (;;) {
		if (marks & (1 << (unsigned int)mark)) {
			node_set_mark(node, offset, mark);
			if (child)
				node_mark_slots(child, sibs, mark);
		}
		if (mark == XA_MARK_MAX)
			return;
		mark_inc(mark);
	}
}

// Prepares xas_split: order is that of the existing entry, while the cursor's shift and siblings
// describe the new size. From order 9 to order 0 the entry fills 8 slots of shift 6, so 8 filled
// leaves are put in reserve.
void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp)
{
	unsigned int sibs = (1 << (order % XA_CHUNK_SHIFT)) - 1;
	unsigned int mask = xas->xa_sibs;

	/* Only one level of new nodes can be built under the entry. */
	if (WARN_ON(xas->xa_shift + 2U * XA_CHUNK_SHIFT <= order))
		goto nomem;
	// The new pieces fit at the entry's own level and need no nodes.
	if ((unsigned int)(xas->xa_shift + XA_CHUNK_SHIFT) > order)
		return;

	do {
		void *sibling = nullptr;
		struct xa_node *node;

		node = (struct xa_node *)kmem_cache_alloc_lru(node_cache(), xas->xa_lru, xas_gfp(xas, gfp));
		if (!node)
			goto nomem;
		node->array = xas->xa;
		for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
			// For new order 2 the mask is 3, so slots 0, 4, 8 and so on hold the entry and the
			// rest refer back to them.
			if ((i & mask) == 0) {
				RCU_INIT_POINTER(node->slots[i], entry);
				sibling = xa_mk_sibling(i);
			} else {
				RCU_INIT_POINTER(node->slots[i], sibling);
			}
		}
		node->parent = xas->xa_alloc;
		xas->xa_alloc = node;
	} while (sibs-- > 0);

	return;
nomem:
	xas_destroy(xas);
	xas_set_err(xas, -ENOMEM);
}

// Replaces one large entry by smaller ones that inherit its marks. The nodes must have been
// reserved by xas_split_alloc with the same order, as nothing is allocated here.
void xas_split(struct xa_state *xas, void *entry, unsigned int order)
{
	unsigned int sibs = (1 << (order % XA_CHUNK_SHIFT)) - 1;
	unsigned int offset, marks;
	struct xa_node *node;
	void *curr = xas_load(xas);
	int values = 0;

	node = xas->xa_node;
	if (xas_top(node))
		return;

	// Read before the loop rewrites the slots.
	marks = node_get_marks(node, xas->xa_offset);

	// Runs from the last slot to the first. The old siblings resolve to the first slot, which
	// therefore has to be the last one replaced.
	offset = xas->xa_offset + sibs;
	do {
		if (xas->xa_shift < node->shift) {
			struct xa_node *child = xas->xa_alloc;

			BUG_ON(!child);
			xas->xa_alloc = child->parent;
			child->shift = node->shift - XA_CHUNK_SHIFT;
			child->offset = offset;
			child->count = XA_CHUNK_SIZE;
			child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
			RCU_INIT_POINTER(child->parent, node);
			node_set_marks(node, offset, child, xas->xa_sibs, marks);
			rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
			// A slot that held a value now holds a node and leaves the count; the child counts its
			// own values.
			if (xa_is_value(curr))
				values--;
			xas_update(xas, child);
		} else {
			// The inner loop below walks offset down to this slot, so the outer step lands on the
			// last slot of the piece before.
			unsigned int canon = offset - xas->xa_sibs;

			node_set_marks(node, canon, nullptr, 0, marks);
			rcu_assign_pointer(node->slots[canon], entry);
			while (offset > canon)
				rcu_assign_pointer(node->slots[offset--], xa_mk_sibling(canon));
			values += (xa_is_value(entry) - xa_is_value(curr)) * (xas->xa_sibs + 1);
		}
	} while (offset-- > xas->xa_offset);

	node->nr_values += values;
	xas_update(xas, node);
}

int xas_get_order(struct xa_state *xas)
{
	int order = 0;

	if (!xas->xa_node)
		return 0;

	for (;;) {
		// Probes at distances 1, 2, 4 and so on, which suffices for sizes that are powers of two.
		// With siblings in 9 to 11, an entry at 8 finds 9 and 10 but not 12, giving order 2.
		unsigned int slot = xas->xa_offset + (1 << order);

		if (slot >= XA_CHUNK_SIZE)
			break;
		if (!xa_is_sibling(xa_entry(xas->xa, xas->xa_node, slot)))
			break;
		order++;
	}

	return order + xas->xa_node->shift;
}

// Lets the caller drop its lock in the middle of a walk: the cursor gives up its node and resumes
// behind the current entry.
void xas_pause(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (xas_invalid(xas))
		return;

	xas->xa_node = XAS_RESTART;
	if (node) {
		unsigned long offset = xas->xa_offset;

		while (++offset < XA_CHUNK_SIZE) {
			if (!xa_is_sibling(xa_entry(xas->xa, node, offset)))
				break;
		}
		// An entry in slot 8 of shift 6 with 3 siblings starts at 512; four slots further is 768.
		xas->xa_index &= ~0UL << node->shift;
		xas->xa_index += (offset - xas->xa_offset) << node->shift;
		// The index wrapped, so the entry was the last possible one and the walk is over.
		if (xas->xa_index == 0)
			xas->xa_node = XAS_BOUNDS;
	} else {
		xas->xa_index++;
	}
}

}

/* One index forward or back: the cursor's node and offset follow. */
static void *xas_step(struct xa_state *xas, bool forward)
{
	unsigned char edge = forward ? XA_CHUNK_SIZE : 255; /* one past either end */
	int dir = forward ? 1 : -1;
	void *entry;

	if (!xas_frozen(xas->xa_node))
		xas->xa_index += dir;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	// In a node above the leaves several indices share a slot: at shift 6, going from 64 to 65
	// stays in slot 1.
	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset += dir;

	// Leaves the node at its edge; the parent may be at its edge as well, hence a loop.
	while (xas->xa_offset == edge) {
		xas->xa_offset = xas->xa_node->offset + dir;
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

extern "C" {

void *__xas_prev(struct xa_state *xas)
{
	return xas_step(xas, false);
}

void *__xas_next(struct xa_state *xas)
{
	return xas_step(xas, true);
}

// Returns the next present entry up to max. After a restart the current index itself qualifies,
// otherwise the search begins behind the current slot.
void *xas_find(struct xa_state *xas, unsigned long max)
{
	void *entry;

	if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
		return nullptr;
	if (xas->xa_index > max)
		return set_bounds(xas);

	// The head entry at index 0 was already handed out, and nothing can follow it.
	if (!xas->xa_node) {
		xas->xa_index = 1;
		return set_bounds(xas);
	} else if (xas->xa_node == XAS_RESTART) {
		entry = xas_load(xas);
		if (entry || xas_not_node(xas->xa_node))
			return entry;
	} else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
		/* The caller moved the index: continue from there. */
		xas->xa_offset = ((xas->xa_index - 1) & XA_CHUNK_MASK) + 1;
	}

	xas_next_offset(xas);

	while (xas->xa_node && (xas->xa_index <= max)) {
		if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
			// The index needs no change: the step to offset 64 has already carried it to the next
			// node's start.
			xas->xa_offset = xas->xa_node->offset + 1;
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			continue;
		}

		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas->xa_offset = 0;
			continue;
		}
		if (entry && !xa_is_sibling(entry))
			return entry;

		xas_next_offset(xas);
	}

	// The walk fell off the top, so later calls end at once. When only max stopped it, the
	// position is kept.
	if (!xas->xa_node)
		xas->xa_node = XAS_BOUNDS;
	return nullptr;
}

// As xas_find, but skips by the mark bits. With the free mark in an allocating array the hit is
// usually an empty slot: null is returned, and the answer is in the cursor.
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	bool advance = true;
	unsigned int offset;
	void *entry;

	if (xas_error(xas))
		return nullptr;
	if (xas->xa_index > max)
		goto max;

	if (!xas->xa_node) {
		xas->xa_index = 1;
		goto out;
	} else if (xas_top(xas->xa_node)) {
		// A fresh start may return the current slot; a continued search looks from the next one
		// on.
		advance = false;
		entry = xa_head(xas->xa);
		xas->xa_node = nullptr;
		if (xas->xa_index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xas->xa, mark))
				return entry;
			// Index 1 is the first place past a lone head entry, and __xa_alloc makes use of it.
			xas->xa_index = 1;
			goto out;
		}
		xas->xa_node = xa_to_node(entry);
		xas->xa_offset = xas->xa_index >> xas->xa_node->shift;
	}

	while (xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
			xas->xa_offset = xas->xa_node->offset + 1;
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			if (!xas->xa_node)
				break;
			advance = false;
			continue;
		}

		/*
		 * Starting inside a multi-index entry: look at its canonical slot
		 * but keep the index, so that a caller can tell the entry began
		 * before the place it asked for (xa_find_after skips it).
		 */
		if (!advance) {
			entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
			if (xa_is_sibling(entry))
				xas->xa_offset = xa_to_sibling(entry);
		}

		// Checks the remaining slots in one step and gives 64 if none is marked, which leads to
		// the climb above.
		offset = find_next_bit(node_marks(xas->xa_node, mark), XA_CHUNK_SIZE, xas->xa_offset + advance);
		if (offset > xas->xa_offset) {
			advance = false;
			xas_move_index(xas, offset);
			/* The index wraps to 0 past the last slot of the top node. */
			if ((xas->xa_index - 1) >= max)
				goto max;
			xas->xa_offset = offset;
			if (offset == XA_CHUNK_SIZE)
				continue;
		}

		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!entry && !(xa_track_free(xas->xa) && mark == XA_FREE_MARK))
			continue;
		if (xa_is_sibling(entry))
			continue;
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}

// The two exits differ for the caller: out of bounds means the index is past the tree but within
// max, restart means max was reached. __xa_alloc decides by this.
out:
	if (xas->xa_index > max)
		goto max;
	return set_bounds(xas);
max:
	xas->xa_node = XAS_RESTART;
	return nullptr;
}

// Returns the next entry that overlaps the cursor's range, so repeated calls visit them all; null
// means there are no more. Needs xa_lock.
void *xas_find_conflict(struct xa_state *xas)
{
	void *curr;

	if (xas_error(xas))
		return nullptr;
	if (!xas->xa_node)
		return nullptr;

	if (xas_top(xas->xa_node)) {
		curr = xas_start(xas);
		if (!curr)
			return nullptr;
		while (xa_is_node(curr)) {
			struct xa_node *node = xa_to_node(curr);

			curr = xas_descend(xas, node);
		}
		if (curr)
			return curr;
	}

	// The slot lies above the range's level and is empty, so it covers the whole range and nothing
	// conflicts.
	if (xas->xa_node->shift > xas->xa_shift)
		return nullptr;

	for (;;) {
		if (xas->xa_node->shift == xas->xa_shift) {
			// The last slot of the range has been looked at.
			if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
				break;
		} else if (xas->xa_offset == XA_CHUNK_MASK) {
			xas->xa_offset = xas->xa_node->offset;
			xas->xa_node = xa_parent_locked(xas->xa, xas->xa_node);
			if (!xas->xa_node)
				break;
			continue;
		}
		curr = xa_entry_locked(xas->xa, xas->xa_node, ++xas->xa_offset);
		if (xa_is_sibling(curr))
			continue;
		while (xa_is_node(curr)) {
			xas->xa_node = xa_to_node(curr);
			xas->xa_offset = 0;
			curr = xa_entry_locked(xas->xa, xas->xa_node, 0);
		}
		if (curr)
			return curr;
	}
	// Back to the first slot, ready for a store over the same range.
	xas->xa_offset -= xas->xa_sibs;
	return nullptr;
}

/* Whole-array operations. */

void *xa_load(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		// Reserved entries read as null. A retry entry resets the cursor, and the walk runs again
		// from the head.
		entry = xa_zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);

	return xas_result(&xas, xa_zero_to_null(xas_store(&xas, nullptr)));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	void *entry;

	xa_lock(xa);
	entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	// Storing null keeps the index in use here; xa_load still reports null for it.
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		// After a failed store the cursor is in error and this does nothing, so it can stand
		// inside the loop.
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	void *curr;

	xa_lock(xa);
	curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);

	do {
		// Loaded anew in each attempt, since __xas_nomem may have dropped the lock and another
		// writer may have changed the entry.
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			// An error other than -ENOMEM ends the loop and becomes the return value.
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

/*
 * Addresses the largest block that starts at first and ends at or before
 * last: one canonical slot and its siblings within a single node.
 */
static void xas_set_range(struct xa_state *xas, unsigned long first, unsigned long last)
{
	unsigned int shift = 0;
	unsigned long sibs = last - first;
	unsigned int offset = XA_CHUNK_MASK;

	xas_set(xas, first);

	// Goes up a level while the start is aligned and enough is left. First 0, last 511 gives shift
	// 6 and 7 siblings, which is the whole range.
	while ((first & XA_CHUNK_MASK) == 0) {
		if (sibs < XA_CHUNK_MASK)
			break;
		// Example: 0 to 4040 leaves 63 siblings at shift 6 with a partial last block. One more
		// level would leave 0 siblings, and the correction at the end would underflow.
		if ((sibs == XA_CHUNK_MASK) && (offset < XA_CHUNK_MASK))
			break;
		shift += XA_CHUNK_SHIFT;
		if (offset == XA_CHUNK_MASK)
			offset = sibs & XA_CHUNK_MASK;
		sibs >>= XA_CHUNK_SHIFT;
		first >>= XA_CHUNK_SHIFT;
	}

	offset = first & XA_CHUNK_MASK;
	// Siblings cannot reach into the next node.
	if (offset + sibs > XA_CHUNK_MASK)
		sibs = XA_CHUNK_MASK - offset;
	// The last block is only partly inside: 0 to 500 gives 7 siblings up to 511, cut to 6, up to
	// 447.
	if ((((first + sibs + 1) << shift) - 1) > last)
		sibs -= 1;

	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
}

void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	if (last < first)
		return XA_ERROR(-EINVAL);

	do {
		// Each attempt begins at first again. Blocks already stored are simply written once more.
		unsigned long start = first;

		xas_lock(&xas);
		if (entry) {
			unsigned int order = BITS_PER_LONG;

			// For last 511 the order is 9. If last + 1 wraps to 0, __ffs has no defined result, so
			// the full width is used.
			if (last + 1)
				order = __ffs(last + 1);
			// Creating the path to the end of the range first makes the tree tall enough for all
			// blocks.
			xas_set_order(&xas, last, order);
			xas_create(&xas, true);
			if (xas_error(&xas))
				goto unlock;
		}
		for (;;) {
			unsigned long end;

			// For 1 to 130 the blocks are 1 to 63, 64 to 127 and 128 to 130.
			xas_set_range(&xas, start, last);
			xas_store(&xas, entry);
			if (xas_error(&xas))
				goto unlock;
			/* A block reaching the top of the index space ends the walk. */
			end = start + xas_size(&xas) - 1;
			if (end >= last)
				break;
			start = end + 1;
		}
unlock:
		// Dropped before xas_nomem, which may sleep if gfp allows it.
		xas_unlock(&xas);
	} while (xas_nomem(&xas, gfp));

	return xas_result(&xas, nullptr);
}

int xa_get_order(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	int order = 0;
	void *entry;

	rcu_read_lock();
	entry = xas_load(&xas);
	if (entry && xas.xa_node)
		order = xas_get_order(&xas);
	rcu_read_unlock();
	return order;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	// Absent indices are left alone, so an empty slot never gains a mark here.
	if (entry)
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry = xas_load(&xas);

	if (entry)
		xas_clear_mark(&xas, mark);
}

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	void *entry;
	bool found = false;

	rcu_read_lock();
	entry = xas_start(&xas);
	// A marked entry has the mark on every level above it, so the walk can stop at the first level
	// without it.
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry)) {
			found = true;
			break;
		}
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	rcu_read_unlock();
	return found;
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		// A filter below XA_MAX_MARKS selects by mark; other values match each present entry.
		if ((unsigned int)filter < XA_MAX_MARKS)
			entry = xas_find_marked(&xas, max, filter);
		else
			entry = xas_find(&xas, max);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	// *indexp is left as it was when nothing is found.
	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

/* Whether the cursor's index lies past the start of its canonical slot. */
static bool xas_sibling(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	unsigned long mask;

	if (!node)
		return false;
	mask = (XA_CHUNK_SIZE << node->shift) - 1;
	// Index 10 inside an entry whose canonical slot is 8 in a leaf gives 10 > 8, so the entry
	// began earlier.
	return (xas->xa_index & mask) > ((unsigned long)xas->xa_offset << node->shift);
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp + 1);
	void *entry;

	// *indexp was ULONG_MAX and nothing can follow it.
	if (xas.xa_index == 0)
		return nullptr;

	rcu_read_lock();
	for (;;) {
		if ((unsigned int)filter < XA_MAX_MARKS)
			entry = xas_find_marked(&xas, max, filter);
		else
			entry = xas_find(&xas, max);

		// Has to come first, as the test after it reads through xa_node.
		if (xas_invalid(&xas))
			break;
		// This entry contains *indexp + 1 but starts before it, so it was already reported; the
		// next round moves on.
		if (xas_sibling(&xas))
			continue;
		if (!xas_retry(&xas, entry))
			break;
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
			xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	bool marked = (unsigned int)filter < XA_MAX_MARKS;
	unsigned int i = 0;
	void *entry;

	// The loop stores before it compares i with n, so n = 0 has to be caught here.
	if (!n)
		return 0;

	rcu_read_lock();
	for (entry = marked ? xas_find_marked(&xas, max, filter) : xas_find(&xas, max); entry;
	     entry = marked ? xas_next_marked(&xas, max, filter) : xas_next_entry(&xas, max)) {
		if (xas_retry(&xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	rcu_read_unlock();
	return i;
}

// Erases the node's slot in its parent and thereby the node with everything below it. The caller
// holds xa_lock.
void xa_delete_node(struct xa_node *node, xa_update_node_t update)
{
	// One level above the node, which makes xas_load stop at the node instead of descending. A top
	// node may reach a shift of BITS_PER_LONG or more, and shifting by that is undefined.
	unsigned int shift = node->shift + XA_CHUNK_SHIFT;
	struct xa_state xas = {
		.xa = node->array,
		.xa_index = shift < BITS_PER_LONG ? (unsigned long)node->offset << shift : 0,
		.xa_shift = (unsigned char)shift,
		.xa_sibs = 0,
		.xa_offset = node->offset,
		.xa_pad = 0,
		.xa_node = xa_parent_locked(node->array, node),
		.xa_alloc = nullptr,
		.xa_update = update,
		.xa_lru = nullptr,
	};

	xas_store(&xas, nullptr);
}

void xa_destroy(struct xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;
	void *entry;

	// Places the cursor at the head, so xas_init_marks changes only the bits in xa_flags.
	xas.xa_node = nullptr;
	xas_lock_irqsave(&xas, flags);
	entry = xa_head_locked(xa);
	// Unlinked before the nodes are freed, so new readers see an empty array. The objects stored
	// in it are not freed.
	RCU_INIT_POINTER(xa->xa_head, nullptr);
	xas_init_marks(&xas);
	// Index 0 stays reserved, so an emptied array of this kind does not show its head as free.
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	xas_unlock_irqrestore(&xas, flags);
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (WARN_ON_ONCE(!xa_track_free(xa)))
		return -EINVAL;

	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		// Set in each attempt, because the search moves the index.
		xas.xa_index = limit.min;
		xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		// Restart means no free index up to limit.max. A free slot, or an index past the end of
		// the tree, can be used.
		if (xas.xa_node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = xas.xa_index;
		// With -EBUSY in the cursor neither the store nor the mark change has an effect.
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

// Searches from *next upwards and then once more from the lower limit. Returns 0, 1 if the
// numbering started over, or a negative error.
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp)
{
	u32 min = limit.min;
	int ret;

	limit.min = max(min, *next);
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	// An earlier call moved *next past the largest u32. This success is the first one after that,
	// so it reports the wrap and clears the flag.
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}

	// The second search makes sense only if the first one did not already begin at the lower
	// limit.
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}

	if (ret >= 0) {
		*next = *id + 1;
		// Id 0xffffffff makes *next 0, and the flag remembers that for the next call.
		if (*next == 0)
			xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}

} // extern "C"
