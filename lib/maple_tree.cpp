// The maple tree: nodes, the writer's node pool, walks, lookups and
// iteration. Stores are in maple_tree_store.cpp and maple_tree_rebalance.cpp,
// gap searches, destruction and duplication in maple_tree_gap.cpp and
// maple_tree_dup.cpp.
//
// Lock-free readers read each slot and then test whether the node they read
// it from is dead; a dead node means a writer replaced it, and the walk
// starts again from the root.
#include <korvu/init.h>

#include "maple_tree_internal.h"

extern "C" {

// This table and the next two are indexed by node type. A node has one pivot fewer than slots,
// because the last slot ends at the node's own maximum, which is known from the walk and not
// stored.
const unsigned char mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_ARANGE64_SLOTS};
const unsigned char mt_pivots[] = {0, MAPLE_RANGE64_SLOTS - 1, MAPLE_RANGE64_SLOTS - 1, MAPLE_ARANGE64_SLOTS - 1};
const unsigned char mt_min_slots[] = {MAPLE_NODE_SLOTS / 2, MAPLE_RANGE64_SLOTS / 2 - 2, MAPLE_RANGE64_SLOTS / 2 - 2,
				      MAPLE_ARANGE64_SLOTS / 2 - 1};

// Stops the build when a changed slot count would move these thresholds: 16 slots give 16 / 2 - 2
// = 6, and 10 slots give 10 / 2 - 1 = 4.
static_assert(MAPLE_RANGE64_SLOTS / 2 - 2 == 6 && MAPLE_ARANGE64_SLOTS / 2 - 1 == 4);

struct kmem_cache *maple_node_cache;

void __init maple_tree_init(void)
{
	// Nodes are aligned to their own size, which leaves the low address bits free for the node
	// type and flags packed into encoded pointers. SLAB_PANIC makes a failure fatal, so no result
	// is checked here.
	maple_node_cache = kmem_cache_create("maple_node", sizeof(struct maple_node), sizeof(struct maple_node),
					     SLAB_PANIC, nullptr);
}

/* Freeing nodes. */

void mt_free_rcu(struct rcu_head *head)
{
	struct maple_node *node = container_of(head, struct maple_node, rcu);

	kmem_cache_free(maple_node_cache, node);
}

/* The node goes back to the cache after every reader that may hold it. */
void ma_free_rcu(struct maple_node *node)
{
	// A parent word that refers to the node itself is the dead mark readers look for. The caller
	// should have set it already; it is written again here so that the node is surely dead while
	// it waits for the grace period.
	WARN_ON(node->parent != ma_parent_ptr(node));
	node->parent = ma_parent_ptr(node);
	call_rcu(&node->rcu, mt_free_rcu);
}

// Without RCU mode there are no lock-free readers to wait for, so the node goes straight into the
// pool and can serve the same writer again.
void mas_free(struct ma_state *mas, struct maple_enode *used)
{
	struct maple_node *tmp = mte_to_node(used);

	if (mt_in_rcu(mas->tree))
		ma_free_rcu(tmp);
	else
		mas_push_node(mas, tmp);
}

/*
 * The node pool. mas->alloc is NULL, a pending request n stored as 2n + 1,
 * or a head record: a node holding up to 30 further nodes in its slots, and
 * in slot 0 possibly the next head record.
 */

unsigned long mas_allocated(const struct ma_state *mas)
{
	// Bit 0 is clear in every real node address, so a set bit marks a stored request, which counts
	// as no nodes at all.
	if (!mas->alloc || ((unsigned long)mas->alloc & 0x1))
		return 0;
	return mas->alloc->total;
}

// The request lives in the pointer while the pool is empty and in the head record otherwise. A
// count of 3 is stored as 7, and mas_alloc_req shifts it back to 3.
void mas_set_alloc_req(struct ma_state *mas, unsigned long count)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 0x1)) {
		if (!count)
			mas->alloc = nullptr;
		else
			mas->alloc = (struct maple_alloc *)((count << 1U) | 1U);
		return;
	}
	mas->alloc->request_count = count;
}

static unsigned int mas_alloc_req(const struct ma_state *mas)
{
	if ((unsigned long)mas->alloc & 0x1)
		return (unsigned long)mas->alloc >> 1;
	if (mas->alloc)
		return mas->alloc->request_count;
	return 0;
}

// Hands out one zeroed node. The total and the request are read first, because the head that holds
// both may be the very node given away.
struct maple_node *mas_pop_node(struct ma_state *mas)
{
	struct maple_alloc *ret, *node = mas->alloc;
	unsigned long total = mas_allocated(mas);
	unsigned int req = mas_alloc_req(mas);

	if (WARN_ON(!total))
		return nullptr;

	// The head record is itself a usable node and is counted in total, so with a total of 1 it is
	// the node to return.
	if (total == 1) {
		mas->alloc = nullptr;
		ret = node;
	} else if (node->node_count == 1) {
		/* The head itself goes; the record in its slot 0 takes over. */
		mas->alloc = node->slot[0];
		// Only the head's total is kept up to date, so the record that takes over receives its
		// count here.
		mas->alloc->total = node->total - 1;
		ret = node;
	} else {
		node->total--;
		ret = node->slot[--node->node_count];
		node->slot[node->node_count] = nullptr;
	}

	// A node taken while a request is open raises that request by one. This also carries the
	// request over to the new head, or back into the tagged pointer when the pool has just run
	// empty.
	if (req)
		mas_set_alloc_req(mas, req + 1);

	memset(ret, 0, sizeof(*ret));
	return (struct maple_node *)ret;
}

// Puts a node into the pool, using the node's own memory as a record. Its old contents are lost,
// so nobody may still be reading it.
void mas_push_node(struct ma_state *mas, struct maple_node *used)
{
	struct maple_alloc *reuse = (struct maple_alloc *)used;
	struct maple_alloc *head = mas->alloc;
	unsigned long count;
	unsigned int requested = mas_alloc_req(mas);

	count = mas_allocated(mas);
	// Both counts must be cleared even when the node only fills a slot: if it sits in slot 0, it
	// may later become the head.
	reuse->request_count = 0;
	reuse->node_count = 0;
	if (count) {
		if (head->node_count < MAPLE_ALLOC_SLOTS) {
			head->slot[head->node_count++] = reuse;
			head->total++;
			goto done;
		}
		// A full head moves into slot 0 of the new node, which becomes the head. The chain of
		// records therefore runs through slot 0.
		reuse->slot[0] = head;
		reuse->node_count = 1;
	}
	reuse->total = count + 1;
	mas->alloc = reuse;
done:
	// When the pool was empty, storing the new head overwrote the tagged request, so what is left
	// of it is written back here.
	if (requested > 1)
		mas_set_alloc_req(mas, requested - 1);
}

// Fills the pool by the requested number of nodes. For 40 nodes and an empty pool, the head is the
// first, its slots take 30 more, and the record in its slot 0 takes the last 9. On failure the
// nodes already gained stay in the pool.
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp)
{
	struct maple_alloc *node;
	unsigned long allocated = mas_allocated(mas);
	unsigned int requested = mas_alloc_req(mas);
	unsigned int count;
	void **slots = nullptr;
	unsigned int max_req = 0;

	if (!requested)
		return;

	// Clears the request up front; the error path stores again whatever could not be met.
	mas_set_alloc_req(mas, 0);
	if (mas->mas_flags & MAS_F_PREALLOC) {
		/* A preallocated store that runs dry is a broken promise. */
		BUG_ON(!allocated);
		return;
	}

	// A new head is needed when there is none or when the present one is full. The head counts
	// towards the request.
	if (!allocated || mas->alloc->node_count == MAPLE_ALLOC_SLOTS) {
		node = (struct maple_alloc *)kmem_cache_alloc_noprof(maple_node_cache, gfp);
		if (!node)
			goto nomem_one;

		if (allocated) {
			node->slot[0] = mas->alloc;
			node->node_count = 1;
		} else {
			node->node_count = 0;
		}

		mas->alloc = node;
		node->total = ++allocated;
		node->request_count = 0;
		requested--;
	}

	node = mas->alloc;
	while (requested) {
		// Each bulk call fills at most the free slots of one record, so a large request takes
		// several rounds.
		max_req = MAPLE_ALLOC_SLOTS - node->node_count;
		slots = (void **)&node->slot[node->node_count];
		max_req = min(requested, max_req);
		count = kmem_cache_alloc_bulk_noprof(maple_node_cache, gfp, max_req, slots);
		if (!count)
			goto nomem_bulk;

		/* A fresh record in slot 0 starts empty. */
		if (node->node_count == 0) {
			// Bulk memory is not zeroed. Only the node in slot 0 can serve as a record while it is
			// in the pool, so only its counts need a defined start.
			node->slot[0]->node_count = 0;
			node->slot[0]->request_count = 0;
		}

		node->node_count += count;
		allocated += count;
		requested -= count;
		if (!requested)
			break;
		/* This record is full: continue in the one in its slot 0. */
		do {
			// Follows slot 0 past records that are full, down to one that still has room.
			node = node->slot[0];
		} while (unlikely(node->node_count == MAPLE_ALLOC_SLOTS));
	}
	mas->alloc->total = allocated;
	return;

nomem_bulk:
	// Slots beyond node_count must not keep pointers left by the failed bulk call.
	memset(slots, 0, max_req * sizeof(unsigned long));
	mas->alloc->total = allocated;
nomem_one:
	// Keeps the unmet part, so that mas_nomem can ask for exactly that much with other flags.
	mas_set_alloc_req(mas, requested);
	mas_set_err(mas, -ENOMEM);
}

// The count is the total wanted in the pool, not an addition: with 2 nodes present and a count of
// 5, 3 are requested. Callers learn of a failure through mas_is_err.
void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp)
{
	unsigned long allocated = mas_allocated(mas);

	if (allocated < (unsigned long)count) {
		mas_set_alloc_req(mas, count - allocated);
		mas_alloc_nodes(mas, gfp);
	}
}

void mas_node_count(struct ma_state *mas, int count)
{
	// Must not sleep, since the tree lock may be a held spinlock. A failure is expected now and
	// then and is retried through mas_nomem, hence no warning.
	mas_node_count_gfp(mas, count, GFP_NOWAIT | __GFP_NOWARN);
}

// Returns true when the caller should run its operation again, false when there was no memory
// error or nothing could be allocated.
bool mas_nomem(struct ma_state *mas, gfp_t gfp)
{
	if (likely(mas->status != ma_error || mas->node != MA_ERROR(-ENOMEM)))
		return false;

	// A blocking allocation needs the tree's own lock dropped. An external lock belongs to the
	// caller and is kept.
	if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}

	if (!mas_allocated(mas))
		return false;

	// The tree may have changed while it was unlocked, so the old position is given up. A partly
	// filled pool is enough to go on, because the next attempt requests the remainder.
	mas->status = ma_start;
	return true;
}

// Ends the use of a state: finishes a bulk insertion if one was under way, then returns all unused
// pool nodes to the cache.
void mas_destroy(struct ma_state *mas)
{
	struct maple_alloc *node;
	unsigned long total;

	/* A bulk insertion may leave its last leaf short: top it up. */
	if (mas->mas_flags & MAS_F_REBALANCE) {
		unsigned char end;

		// mas_start acts only on a state in ma_start, so a leftover error would keep the walk from
		// happening.
		if (mas_is_err(mas))
			mas_reset(mas);
		mas_start(mas);
		if (mas_is_active(mas)) {
			mtree_range_walk(mas);
			// From here end is the number of slots in use, one more than the offset of the last
			// one.
			end = mas->end + 1;
			if (mas_is_active(mas) && !mte_is_root(mas->node) &&
			    end < mt_min_slots[mte_node_type(mas->node)] - 1) {
				/*
				 * In RCU mode the repair replaces both leaves and
				 * their parent; the bulk stores may have used the
				 * pool up. A short last leaf is still a valid tree.
				 */
				mas->mas_flags &= ~MAS_F_PREALLOC;
				if (mt_in_rcu(mas->tree))
					mas_node_count(mas, 3);
				if (!mas_is_err(mas))
					mas_destroy_rebalance(mas, end);
			}
		}
		mas->mas_flags &= ~MAS_F_REBALANCE;
	}
	mas->mas_flags &= ~(MAS_F_BULK | MAS_F_PREALLOC);

	total = mas_allocated(mas);
	while (total) {
		node = mas->alloc;
		// In the last record slot 0 may hold nothing meaningful. That does no harm, as total
		// reaches zero before the pointer is followed.
		mas->alloc = node->slot[0];
		if (node->node_count > 1) {
			size_t count = node->node_count - 1;

			// Slot 0 is left out because it has just become the next head. A head with 30 filled
			// slots thus frees 29 nodes here and itself below, 30 in all.
			kmem_cache_free_bulk(maple_node_cache, count, (void **)&node->slot[1]);
			total -= count;
		}
		kmem_cache_free(maple_node_cache, node);
		total--;
	}
	// Also drops a tagged request, which mas_allocated reports as zero nodes.
	mas->alloc = nullptr;
}

/* Walks. */

struct maple_enode *mas_start(struct ma_state *mas)
{
	// Does nothing unless the state is in ma_start. Otherwise it sets one of three states:
	// ma_active on the root node, ma_none for an empty tree, or ma_root for a lone entry.
	if (likely(mas_is_start(mas))) {
		struct maple_enode *root;

		mas->min = 0;
		mas->max = ULONG_MAX;
retry:
		mas->depth = 0;
		root = (struct maple_enode *)mas_root(mas);
		if (likely(xa_is_node(root))) {
			mas->depth = 1;
			mas->status = ma_active;
			mas->node = mte_safe_root(root);
			mas->offset = 0;
			// A writer replaced the root between the load and this test, so the root pointer is
			// read again.
			if (mte_dead_node(mas->node))
				goto retry;
			return nullptr;
		}

		mas->node = nullptr;
		if (unlikely(!root)) {
			mas->status = ma_none;
			mas->offset = MAPLE_NODE_SLOTS;
			return nullptr;
		}

		/* A single entry at index 0, held in the root itself. */
		mas->status = ma_root;
		mas->offset = MAPLE_NODE_SLOTS;
		// The status stays ma_root although nothing is stored at this index, so callers must test
		// mas_is_ptr and not only the returned entry.
		if (mas->index > 0)
			return nullptr;
		return root;
	}
	return nullptr;
}

// Walks from mas->node to the leaf slot that covers mas->index. On success index and last are
// overwritten with the bounds of the range found. A NULL result can mean an empty range or a dead
// node; only the latter leaves the state in ma_start.
void *mtree_range_walk(struct ma_state *mas)
{
	unsigned long *pivots;
	unsigned char offset;
	struct maple_node *node;
	struct maple_enode *next, *last;
	enum maple_type type;
	void **slots;
	unsigned char end;
	unsigned long max, min;
	unsigned long prev_max, prev_min;

	next = mas->node;
	min = mas->min;
	max = mas->max;
	do {
		last = next;
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		prev_min = min;
		prev_max = max;
		// A pivot is the last index its slot covers, so the first pivot at or above the index
		// picks the slot. The first slot keeps the node's own min.
		if (pivots[0] >= mas->index) {
			offset = 0;
			max = pivots[0];
			goto next;
		}

		offset = 1;
		while (offset < end) {
			if (pivots[offset] >= mas->index) {
				max = pivots[offset];
				break;
			}
			offset++;
		}
		// With pivots 9, 19 and 29, index 12 stops at offset 1, giving min 10 and max 19. If the
		// loop runs out, offset equals end and max remains that of the node.
		min = pivots[offset - 1] + 1;
next:
		slots = ma_slots(node, type);
		next = (struct maple_enode *)mt_slot(mas->tree, slots, offset);
		// Tested after the slot has been read and before its value is used, as anything read from
		// a dead node may be stale.
		if (unlikely(ma_dead_node(node)))
			goto dead_node;
	} while (!ma_is_leaf(type));

	mas->end = end;
	mas->offset = offset;
	mas->index = min;
	mas->last = max;
	// The loop has already narrowed min and max to the slot, so the bounds of the leaf come from
	// the saved copies.
	mas->min = prev_min;
	mas->max = prev_max;
	mas->node = last;
	return (void *)next;

dead_node:
	mas_reset(mas);
	return nullptr;
}

// Makes a single attempt. A state still in ma_start afterwards means a dead node was met, and the
// caller has to loop.
void *mas_state_walk(struct ma_state *mas)
{
	void *entry;

	entry = mas_start(mas);
	if (mas_is_none(mas))
		return nullptr;
	if (mas_is_ptr(mas))
		return entry;
	return mtree_range_walk(mas);
}

// Looks up mas->index from the root whatever the state was before, and widens index and last to
// the range found, empty or not. Retrying works because a failed walk leaves index untouched.
void *mas_walk(struct ma_state *mas)
{
	void *entry;

	mas->status = ma_start;
retry:
	entry = mas_state_walk(mas);
	if (mas_is_start(mas)) {
		goto retry;
	} else if (mas_is_none(mas)) {
		mas->index = 0;
		mas->last = ULONG_MAX;
	} else if (mas_is_ptr(mas)) {
		if (!mas->index) {
			mas->last = 0;
			return entry;
		}
		// With a lone entry at 0, everything from 1 upwards is one empty range.
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	}
	return entry;
}

/* The lookup's own walk: no bounds, no data end, only pivots. */
static void *mtree_lookup_walk(struct ma_state *mas)
{
	unsigned long *pivots;
	unsigned char offset;
	struct maple_node *node;
	struct maple_enode *next;
	enum maple_type type;
	void **slots;
	unsigned char end;

	next = mas->node;
	do {
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		// Uses the pivot capacity in place of the real data end, which saves finding that end.
		// When no pivot stops the loop, offset lands on the last slot, which has no pivot.
		end = mt_pivots[type];
		offset = 0;
		do {
			if (pivots[offset] >= mas->index)
				break;
		} while (++offset < end);

		slots = ma_slots(node, type);
		next = (struct maple_enode *)mt_slot(mas->tree, slots, offset);
		if (unlikely(ma_dead_node(node)))
			goto dead_node;
	} while (!ma_is_leaf(type));

	return (void *)next;

dead_node:
	mas_reset(mas);
	return nullptr;
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	trace_ma_read(__func__, &mas);
	rcu_read_lock();
retry:
	entry = mas_start(&mas);
	if (unlikely(mas_is_none(&mas)))
		goto unlock;

	if (unlikely(mas_is_ptr(&mas))) {
		if (index)
			entry = nullptr;
		goto unlock;
	}

	entry = mtree_lookup_walk(&mas);
	// NULL alone is a valid answer for an empty range; only together with ma_start does it mean
	// that the walk was cut short.
	if (!entry && unlikely(mas_is_start(&mas)))
		goto retry;
unlock:
	rcu_read_unlock();
	// Zero entries mark reserved ranges. They are real entries to the mas_ functions, but this
	// interface reports them as absent.
	if (xa_is_zero(entry))
		return nullptr;
	return entry;
}

// Goes down one level through mas->offset and narrows the bounds to that child. There is no test
// for a dead node, so the caller must keep the node from being replaced.
void mas_descend(struct ma_state *mas)
{
	enum maple_type type;
	unsigned long *pivots;
	struct maple_node *node;
	void **slots;

	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	slots = ma_slots(node, type);

	// The first child starts where its parent starts, so offset 0 leaves min as it is.
	if (mas->offset)
		mas->min = pivots[mas->offset - 1] + 1;
	mas->max = mas_safe_pivot(mas, pivots, mas->offset, type);
	mas->node = (struct maple_enode *)mas_slot(mas, slots, mas->offset);
}

// Moves to the parent and sets offset to the slot the walk came from. Returns 1 when a dead node
// is met; the state may then be half updated and must be walked again from the root.
int mas_ascend(struct ma_state *mas)
{
	struct maple_enode *p_enode;
	struct maple_enode *a_enode;
	struct maple_node *a_node;
	struct maple_node *p_node;
	unsigned char a_slot;
	enum maple_type a_type;
	unsigned long min, max;
	unsigned long *pivots;
	bool set_max = false, set_min = false;

	a_node = mas_mn(mas);
	if (ma_is_root(a_node)) {
		mas->offset = 0;
		return 0;
	}

	p_node = mte_parent(mas->node);
	// A node that is its own parent is dead.
	if (unlikely(a_node == p_node))
		return 1;

	a_type = mas_parent_type(mas, mas->node);
	mas->offset = mte_parent_slot(mas->node);
	a_enode = mt_mk_node(p_node, a_type);

	/* The parent word must not have changed meanwhile. */
	if (p_node != mte_parent(mas->node))
		return 1;

	mas->node = a_enode;
	if (mte_is_root(a_enode)) {
		mas->max = ULONG_MAX;
		mas->min = 0;
		return 0;
	}

	min = 0;
	max = ULONG_MAX;
	// A child in slot 0 shares its parent's minimum, and a child that ends at ULONG_MAX shares its
	// maximum. In these cases that bound needs no search.
	if (!mas->offset) {
		min = mas->min;
		set_min = true;
	}
	if (mas->max == ULONG_MAX)
		set_max = true;

	/* The parent's bounds come from further up. */
	do {
		p_enode = a_enode;
		a_type = mas_parent_type(mas, p_enode);
		a_node = mte_parent(p_enode);
		a_slot = mte_parent_slot(p_enode);
		a_enode = mt_mk_node(a_node, a_type);
		pivots = ma_pivots(a_node, a_type);

		if (unlikely(ma_dead_node(a_node)))
			return 1;

		// The nearest ancestor entered by a slot other than 0 fixes min, and the nearest one whose
		// slot has a pivot fixes max. With pivots 99, 199 and 299 and slot 2, min becomes 200 and
		// max 299.
		if (!set_min && a_slot) {
			set_min = true;
			min = pivots[a_slot - 1] + 1;
		}

		if (!set_max && a_slot < mt_pivots[a_type]) {
			set_max = true;
			max = pivots[a_slot];
		}

		// The pivots were read after the previous test, so they count only if the node is still
		// alive now.
		if (unlikely(ma_dead_node(a_node)))
			return 1;

		// A bound still unset at the root keeps its default, 0 or ULONG_MAX.
		if (unlikely(ma_is_root(a_node)))
			break;
	} while (!set_min || !set_max);

	mas->max = max;
	mas->min = min;
	return 0;
}

// Looks only under the same parent, so the leftmost child has no previous sibling here. The result
// of mas_ascend is not used, so the tree must not change meanwhile; the same holds for
// mas_next_sibling.
bool mas_prev_sibling(struct ma_state *mas)
{
	unsigned int p_slot = mte_parent_slot(mas->node);

	if (mte_is_root(mas->node) || !p_slot)
		return false;

	mas_ascend(mas);
	mas->offset = p_slot - 1;
	mas_descend(mas);
	return true;
}

bool mas_next_sibling(struct ma_state *mas)
{
	// Works on a copy, so that mas is unchanged when there is no next sibling.
	struct ma_state parent = *mas;

	if (mte_is_root(mas->node))
		return false;

	mas_ascend(&parent);
	parent.offset = mte_parent_slot(mas->node) + 1;
	if (parent.offset > mas_data_end(&parent))
		return false;

	*mas = parent;
	mas_descend(mas);
	return true;
}

// Lets the caller drop its lock in the middle of an iteration. The node pointer could go stale and
// is given up; index and last stay, and the next call walks from the root again.
void mas_pause(struct ma_state *mas)
{
	mas->status = ma_pause;
	mas->node = nullptr;
}

/* Iteration. */

static void mas_rewalk(struct ma_state *mas, unsigned long index)
{
retry:
	// Sets both index and last to the single index; the walk then widens them to the whole range,
	// or leaves a state that is not active if the tree shrank.
	mas_set(mas, index);
	mas_state_walk(mas);
	if (mas_is_start(mas))
		goto retry;
}

static bool mas_rewalk_if_dead(struct ma_state *mas, struct maple_node *node, const unsigned long index)
{
	if (unlikely(ma_dead_node(node))) {
		mas_rewalk(mas, index);
		return true;
	}
	return false;
}

/*
 * Moves to the leaf after the current one, if it starts at or below max.
 * Returns 1 when a dead node was met (the caller walks again), else 0 with
 * the state on the new leaf or in overflow.
 */
static int mas_next_node(struct ma_state *mas, struct maple_node *node, unsigned long max)
{
	unsigned long min, nmax;
	unsigned long *pivots;
	struct maple_enode *enode;
	int level = 0;
	unsigned char node_end;
	enum maple_type mt;
	void **slots;

	if (mas->max >= max)
		goto overflow;

	min = mas->max + 1;
	do {
		// Every level up to the root was left by its last slot, so no leaf follows.
		if (ma_is_root(node))
			goto overflow;
		if (unlikely(mas_ascend(mas)))
			return 1;
		// Counts the levels climbed, so that the descent ends at leaf depth again: after 2 climbs,
		// one step goes to the neighbouring subtree and the loop below goes down once.
		level++;
		node = mas_mn(mas);
		mt = mte_node_type(mas->node);
		pivots = ma_pivots(node, mt);
		node_end = ma_data_end(node, mt, pivots, mas->max);
		if (unlikely(ma_dead_node(node)))
			return 1;
	} while (unlikely(mas->offset == node_end));

	slots = ma_slots(node, mt);
	mas->offset++;
	nmax = mas_slot_max(mas, pivots, mas->offset, node_end, mt);
	enode = (struct maple_enode *)mas_slot(mas, slots, mas->offset);
	if (unlikely(ma_dead_node(node)))
		return 1;

	/* Down along the first slots to the leaf level. */
	while (--level > 0) {
		node = mte_to_node(enode);
		mt = mte_node_type(enode);
		pivots = ma_pivots(node, mt);
		node_end = ma_data_end(node, mt, pivots, nmax);
		// A node with a single slot has no pivot to narrow the maximum, so the one from above
		// stays.
		if (node_end)
			nmax = pivots[0];
		slots = ma_slots(node, mt);
		enode = (struct maple_enode *)mas_slot(mas, slots, 0);
		if (unlikely(ma_dead_node(node)))
			return 1;
	}

	node = mte_to_node(enode);
	mt = mte_node_type(enode);
	pivots = ma_pivots(node, mt);
	mas->end = ma_data_end(node, mt, pivots, nmax);
	if (unlikely(ma_dead_node(node)))
		return 1;

	// Offset, index and last are left to mas_next_slot, which sets them for the first slot of the
	// new leaf.
	mas->node = enode;
	mas->min = min;
	mas->max = nmax;
	return 0;

overflow:
	// The verdict holds only if the node was still alive; otherwise the caller has to walk again.
	if (unlikely(ma_dead_node(node)))
		return 1;
	mas->status = ma_overflow;
	return 0;
}

/* The mirror image: to the leaf before the current one. */
static int mas_prev_node(struct ma_state *mas, unsigned long min)
{
	enum maple_type mt;
	int offset, level;
	void **slots;
	struct maple_node *node;
	struct maple_enode *enode;
	unsigned long *pivots;
	unsigned long max, nmin;
	unsigned char end;

	node = mas_mn(mas);
	if (!mas->min)
		goto no_entry;

	max = mas->min - 1;
	if (max < min)
		goto no_entry;

	level = 0;
	do {
		if (ma_is_root(node))
			goto no_entry;
		if (unlikely(mas_ascend(mas)))
			return 1;
		// Climbs until the path came in through a slot other than 0, which is the first place
		// where something lies to the left.
		offset = mas->offset;
		level++;
		node = mas_mn(mas);
	} while (!offset);

	offset--;
	mt = mte_node_type(mas->node);
	pivots = ma_pivots(node, mt);
	slots = ma_slots(node, mt);
	nmin = mas_safe_min(mas, pivots, offset);
	enode = (struct maple_enode *)mas_slot(mas, slots, offset);
	if (unlikely(ma_dead_node(node)))
		return 1;

	/* Down along the last slots to the leaf level. */
	while (--level > 0) {
		node = mte_to_node(enode);
		mt = mte_node_type(enode);
		pivots = ma_pivots(node, mt);
		end = ma_data_end(node, mt, pivots, max);
		if (end)
			nmin = pivots[end - 1] + 1;
		slots = ma_slots(node, mt);
		enode = (struct maple_enode *)mas_slot(mas, slots, end);
		if (unlikely(ma_dead_node(node)))
			return 1;
	}

	node = mte_to_node(enode);
	mt = mte_node_type(enode);
	pivots = ma_pivots(node, mt);
	end = ma_data_end(node, mt, pivots, max);
	if (unlikely(ma_dead_node(node)))
		return 1;

	mas->node = enode;
	mas->min = nmin;
	mas->max = max;
	// Unlike mas_next_node, this sets the offset as well, because the iteration enters the leaf at
	// its last slot.
	mas->offset = end;
	mas->end = end;
	return 0;

no_entry:
	if (unlikely(ma_dead_node(node)))
		return 1;
	mas->status = ma_underflow;
	return 0;
}

/*
 * One step forward: the next range (empty ones too when empty is set), up to
 * max. A dead node sends the walk back to the range it started from.
 */
static void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty)
{
	void **slots;
	unsigned long *pivots;
	unsigned long pivot;
	enum maple_type type;
	struct maple_node *node;
	// The range the caller last saw. After a dead node the scan begins again from there, so no
	// entry after it is skipped.
	unsigned long save_point = mas->last;
	void *entry;

retry:
	if (unlikely(!mas_is_active(mas)))
		return nullptr;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	if (unlikely(mas_rewalk_if_dead(mas, node, save_point)))
		goto retry;

	// Only a leaf that reaches max needs this test. If the current range already extends to the
	// limit, the state stays on it and no step is made.
	if (mas->max >= max) {
		pivot = mas->offset < mas->end ? pivots[mas->offset] : mas->max;
		if (unlikely(mas_rewalk_if_dead(mas, node, save_point)))
			goto retry;
		if (pivot >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
	}

	for (;;) {
		if (likely(mas->offset < mas->end)) {
			// The order counts: the old offset's pivot gives the new start, then the offset moves
			// on and gives the new end. The last slot has no pivot and ends at the leaf's maximum.
			mas->index = pivots[mas->offset] + 1;
			mas->offset++;
			mas->last = mas->offset < mas->end ? pivots[mas->offset] : mas->max;
		} else {
			if (mas->last >= max) {
				mas->status = ma_overflow;
				return nullptr;
			}
			if (mas_next_node(mas, node, max)) {
				mas_rewalk(mas, save_point);
				goto retry;
			}
			if (mas_is_overflow(mas))
				return nullptr;

			mas->offset = 0;
			mas->index = mas->min;
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->last = mas->end ? pivots[0] : mas->max;
		}

		slots = ma_slots(node, type);
		entry = mt_slot(mas->tree, slots, mas->offset);
		if (unlikely(mas_rewalk_if_dead(mas, node, save_point)))
			goto retry;

		// With ranges 0-9 A, 10-19 empty and 20-29 B, a step from A returns B at 20-29, or NULL at
		// 10-19 when empty is set.
		if (entry || empty)
			return entry;
		if (mas->last >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
	}
}

static void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty)
{
	void *entry;
	void **slots;
	unsigned long pivot;
	enum maple_type type;
	unsigned long *pivots;
	struct maple_node *node;
	// The mirror of mas_next_slot: a repeated walk goes back to the start of the range last seen.
	unsigned long save_point = mas->index;

retry:
	if (unlikely(!mas_is_active(mas)))
		return nullptr;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	if (unlikely(mas_rewalk_if_dead(mas, node, save_point)))
		goto retry;

	if (mas->min <= min) {
		pivot = mas_safe_min(mas, pivots, mas->offset);
		if (unlikely(mas_rewalk_if_dead(mas, node, save_point)))
			goto retry;
		if (pivot <= min)
			goto underflow;
	}

	for (;;) {
		if (likely(mas->offset)) {
			mas->offset--;
			// Must come before index is overwritten, as the new range ends just below the old
			// start.
			mas->last = mas->index - 1;
			mas->index = mas_safe_min(mas, pivots, mas->offset);
		} else {
			if (mas->index <= min)
				goto underflow;
			if (mas_prev_node(mas, min)) {
				mas_rewalk(mas, save_point);
				goto retry;
			}
			if (mas_is_underflow(mas))
				return nullptr;

			mas->last = mas->max;
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->index = mas_safe_min(mas, pivots, mas->offset);
		}

		slots = ma_slots(node, type);
		entry = mas_slot(mas, slots, mas->offset);
		if (unlikely(mas_rewalk_if_dead(mas, node, save_point)))
			goto retry;

		if (entry || empty)
			return entry;
		if (mas->index <= min)
			goto underflow;
	}

underflow:
	mas->status = ma_underflow;
	return nullptr;
}

// Brings any state to one from which a step forward can be made. Returns true when the call is
// already settled, with the answer in *entry, and false when mas_next_slot should go on.
static bool mas_next_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	bool was_none = mas_is_none(mas);

	if (unlikely(mas->last >= max)) {
		mas->status = ma_overflow;
		return true;
	}

	switch (mas->status) {
	case ma_active:
		return false;
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		[[fallthrough]];
	case ma_start:
		// Only finds the range at the current index. Its entry is not returned, since mas_next
		// means the one after it.
		mas_walk(mas);
		break;
	case ma_overflow:
		/* An earlier call stopped at a smaller limit. */
		mas->status = ma_active;
		break;
	case ma_underflow:
		/* The state sits one range before where the caller expects it. */
		mas->status = ma_active;
		*entry = mas_walk(mas);
		// After an underflow the entry at the current position has not been handed out yet, so it
		// is the next one.
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (likely(mas_is_active(mas)))
		return false;

	if (mas_is_ptr(mas)) {
		*entry = nullptr;
		if (was_none && mas->index == 0) {
			mas->index = mas->last = 0;
			return true;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return true;
	}

	return true;
}

// Returns the next entry after the current range, skipping empty ranges; max is inclusive.
// mas_next_range stops at empty ranges too, so its NULL may be a range and not the end.
void *mas_next(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, false);
}

void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

// The backward counterpart of mas_next_setup, with the same meaning of the return value.
static bool mas_prev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	if (unlikely(mas->index <= min)) {
		mas->status = ma_underflow;
		return true;
	}

	switch (mas->status) {
	case ma_active:
		return false;
	case ma_start:
		break;
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		break;
	case ma_underflow:
		/* An earlier call stopped at a larger limit. */
		mas->status = ma_active;
		break;
	case ma_overflow:
		/* The state sits one range after where the caller expects it. */
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas))
		mas_walk(mas);

	if (unlikely(mas_is_ptr(mas))) {
		// Nothing can come before index 0. From any higher index the lone entry is the previous
		// one.
		if (!mas->index) {
			mas->status = ma_none;
			return true;
		}
		mas->index = mas->last = 0;
		*entry = mas_root(mas);
		return true;
	}

	if (mas_is_none(mas)) {
		if (mas->index) {
			/* The walk left the single entry at index 0 behind. */
			mas->index = mas->last = 0;
			mas->status = ma_root;
			*entry = mas_root(mas);
			return true;
		}
		return true;
	}

	return false;
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

// Differs from mas_next_setup in that a fresh state returns the entry at the index itself, so that
// a loop of mas_find calls also sees the first entry.
static bool mas_find_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	switch (mas->status) {
	case ma_active:
		if (mas->last < max)
			return false;
		return true;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->last >= max))
			return true;
		// Resumes just behind the range handed out before the pause. last is below max here, so
		// the increment cannot wrap.
		mas->index = ++mas->last;
		mas->status = ma_start;
		break;
	case ma_none:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = mas->last;
		mas->status = ma_start;
		break;
	case ma_underflow:
		if (unlikely(mas->index > max)) {
			mas->status = ma_overflow;
			return true;
		}
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_overflow:
		if (unlikely(mas->last >= max))
			return true;
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas)) {
		if (mas->index > max)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}

	if (unlikely(mas_is_ptr(mas))) {
		// The lone entry was either returned above or lies before the index, so the search is
		// over.
		mas->status = ma_none;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return true;
	}

	if (unlikely(mas_is_none(mas)))
		return true;

	// The walk found an empty range that starts at the limit, so nothing is left to search.
	if (mas->index == max)
		return true;

	return false;
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;

	entry = mas_next_slot(mas, max, false);
	/* Repeated calls with the same limit keep returning NULL in place. */
	if (mas_is_overflow(mas))
		mas->status = ma_active;
	return entry;
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;
	// The overflow status is left in place here, and callers can use it to tell the end from an
	// empty range.
	return mas_next_slot(mas, max, true);
}

static bool mas_find_rev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	switch (mas->status) {
	case ma_active:
		break;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		// Resumes just below the range handed out before the pause. index is above min here, so it
		// is at least 1 and cannot wrap.
		mas->last = --mas->index;
		mas->status = ma_start;
		break;
	case ma_none:
		if (mas->index <= min)
			return true;
		mas->last = mas->index;
		mas->status = ma_start;
		break;
	case ma_overflow:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->status = ma_active;
		break;
	case ma_underflow:
		if (unlikely(mas->index <= min))
			return true;
		mas->status = ma_active;
		break;
	case ma_root:
		// The lone entry is the lowest possible one and the state already sits on it, so the
		// search ends.
		mas->status = ma_none;
		return true;
	case ma_error:
		return true;
	}

	if (mas_is_start(mas)) {
		if (mas->index < min)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}

	if (unlikely(mas_is_ptr(mas))) {
		mas->status = ma_none;
		return true;
	}

	if (unlikely(mas_is_none(mas))) {
		/* Nothing at or after index 1: the single entry at 0 precedes. */
		mas->last = mas->index = 0;
		mas->status = ma_root;
		*entry = mas_root(mas);
		return true;
	}

	// The walk moved index down to the start of its range; a start below min means that this empty
	// range reaches past the limit.
	if (mas->index < min)
		return true;
	return false;
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

// Finds the first entry at or after *index, up to max, and moves *index one past its range, so
// that the caller can simply call again. Zero entries are skipped.
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	trace_ma_read(__func__, &mas);

	if ((*index) > max)
		return nullptr;

	rcu_read_lock();
retry:
	entry = mas_state_walk(&mas);
	if (mas_is_start(&mas))
		goto retry;

	if (unlikely(xa_is_zero(entry)))
		entry = nullptr;

	if (entry)
		goto unlock;

	while (mas_is_active(&mas) && (mas.last < max)) {
		entry = mas_next_slot(&mas, max, false);
		if (likely(entry && !xa_is_zero(entry)))
			break;
	}

	if (unlikely(!mas_is_active(&mas)))
		entry = nullptr;
unlock:
	rcu_read_unlock();
	// An entry that ends at ULONG_MAX makes this wrap to 0.
	if (likely(entry))
		*index = mas.last + 1;
	return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	// An index of 0 here can only come from that wrap, so it ends the loop; without the test the
	// iteration would begin again at the start.
	if (!(*index))
		return nullptr;
	return mt_find(mt, index, max);
}

// Looks strictly after the range that holds index, so an entry at index itself is not returned.
// mt_prev does the same downwards.
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	void *entry = nullptr;
	MA_STATE(mas, mt, index, index);

	rcu_read_lock();
	entry = mas_next(&mas, max);
	rcu_read_unlock();
	return entry;
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	void *entry = nullptr;
	MA_STATE(mas, mt, index, index);

	rcu_read_lock();
	entry = mas_prev(&mas, min);
	rcu_read_unlock();
	return entry;
}

} // extern "C"
