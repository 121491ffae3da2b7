/* Maple tree internals shared by lib/maple_tree*.cpp: node encodings, node
 * accessors and the write-side records. Nothing here is for other
 * subsystems. */
#pragma once

#include <korvu/kernel.h>
#include <korvu/maple_tree.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <trace/events/maple_tree.h>

/* Encoded node pointer: address | kind << 3 | 4; root value: that | 2. */
#define MAPLE_ENODE_TYPE_SHIFT 3
#define MAPLE_ENODE_TYPE_MASK 0x0f
/* Bit 2 is set in each encoded node, so a node at 0x1000 with kind value 2 becomes 0x1014, and the
   root pointer to it holds 0x1016. */
#define MAPLE_ENODE_NULL 0x04
#define MAPLE_ROOT_NODE 0x02

/* Parent word: tree | 1 at the root, else parent | slot << 3 | 6. */
#define MA_ROOT_PARENT 1
#define MAPLE_PARENT_SLOT_SHIFT 3
#define MAPLE_PARENT_SLOT_MASK 0xf8
#define MAPLE_PARENT_16B_SLOT_SHIFT 2
#define MAPLE_PARENT_16B_SLOT_MASK 0xfc
#define MAPLE_PARENT_RANGE64 0x06
/* Bit 1 selects how the slot is decoded: if set, shift 3 and mask 0xf8; if clear, shift 2 and mask
   0xfc. MAPLE_PARENT_RANGE64 includes this bit, so words written by mas_set_parent() decode with
   shift 3. */
#define MAPLE_PARENT_NOT_RANGE16 0x02

/* Internal values below this may not be stored by the allocating calls. */
#define MAPLE_RESERVED_RANGE 4096

#define MAPLE_BIG_NODE_SLOTS (MAPLE_RANGE64_SLOTS * 2 + 2)
#define MAPLE_BIG_NODE_GAPS (MAPLE_ARANGE64_SLOTS * 2 + 1)

extern "C" {
extern const unsigned char mt_slots[];
extern const unsigned char mt_pivots[];
/* Indexed by node type, like the two tables above. The rebuild code treats a level with this many
   slots or fewer as too small and pulls in a neighbour's slots, unless the level covers the whole
   index space. */
extern const unsigned char mt_min_slots[];
extern struct kmem_cache *maple_node_cache;
}

static inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
	/* Clears the kind and flag bits together, so this accepts both an encoded node and a root
	   value. */
	return (struct maple_node *)((unsigned long)entry & ~MAPLE_NODE_MASK);
}

static inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
	return (enum maple_type)(((unsigned long)entry >> MAPLE_ENODE_TYPE_SHIFT) & MAPLE_ENODE_TYPE_MASK);
}

static inline bool ma_is_leaf(enum maple_type type) { return type < maple_range_64; }
static inline bool mte_is_leaf(const struct maple_enode *entry) { return ma_is_leaf(mte_node_type(entry)); }

static inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << MAPLE_ENODE_TYPE_SHIFT) |
				      MAPLE_ENODE_NULL);
}

/* With the added 2 the low two bits read binary 10, which is the xarray pattern for an internal
   entry. Strip it with mte_safe_root() before using the value as mas->node. */
static inline void *mte_mk_root(const struct maple_enode *node) { return (void *)((unsigned long)node | MAPLE_ROOT_NODE); }

static inline struct maple_enode *mte_safe_root(const void *node)
{
	return (struct maple_enode *)((unsigned long)node & ~MAPLE_ROOT_NODE);
}

static inline struct maple_pnode *ma_parent_ptr(const void *node) { return (struct maple_pnode *)node; }

static inline bool mt_is_reserved(const void *entry)
{
	/* Both tests matter: 6 is internal and below the limit, so it is reserved; 8 is not internal,
	   and 4098 is internal but above the limit. */
	return ((unsigned long)entry < MAPLE_RESERVED_RANGE) && xa_is_internal(entry);
}

static inline struct maple_node *mas_mn(const struct ma_state *mas) { return mte_to_node(mas->node); }

static inline void mas_set_err(struct ma_state *mas, long err)
{
	/* The error takes the place of the node pointer, so the status has to be checked before
	   mas->node is decoded again. */
	mas->node = MA_ERROR(err);
	mas->status = ma_error;
}

static inline bool mas_is_ptr(const struct ma_state *mas) { return mas->status == ma_root; }
static inline bool mas_is_start(const struct ma_state *mas) { return mas->status == ma_start; }
static inline bool mas_is_none(const struct ma_state *mas) { return mas->status == ma_none; }
static inline bool mas_is_paused(const struct ma_state *mas) { return mas->status == ma_pause; }
static inline bool mas_is_overflow(const struct ma_state *mas) { return mas->status == ma_overflow; }
static inline bool mas_is_underflow(const struct ma_state *mas) { return mas->status == ma_underflow; }

static inline bool ma_is_root(const struct maple_node *node)
{
	return (unsigned long)node->parent & MA_ROOT_PARENT;
}

static inline bool mte_is_root(const struct maple_enode *node) { return ma_is_root(mte_to_node(node)); }

/* Looks at the bounds and not at the parent word, so it also works for a freshly built node whose
   parent is not set yet. The combine loop relies on this to recognise a new root. */
static inline bool mas_is_root_limits(const struct ma_state *mas) { return !mas->min && mas->max == ULONG_MAX; }

static inline void *mas_tree_parent(const struct ma_state *mas)
{
	/* Bit 0 tells a tree pointer from a parent node, which relies on the tree's alignment leaving
	   that bit clear. */
	return (void *)((unsigned long)mas->tree | MA_ROOT_PARENT);
}

static inline unsigned int mte_parent_shift(unsigned long parent)
{
	return (parent & MAPLE_PARENT_NOT_RANGE16) ? MAPLE_PARENT_SLOT_SHIFT : MAPLE_PARENT_16B_SLOT_SHIFT;
}

static inline unsigned long mte_parent_slot_mask(unsigned long parent)
{
	return (parent & MAPLE_PARENT_NOT_RANGE16) ? MAPLE_PARENT_SLOT_MASK : MAPLE_PARENT_16B_SLOT_MASK;
}

static inline struct maple_node *mte_parent(const struct maple_enode *enode)
{
	return (struct maple_node *)((unsigned long)mte_to_node(enode)->parent & ~MAPLE_NODE_MASK);
}

static inline unsigned int mte_parent_slot(const struct maple_enode *enode)
{
	unsigned long val = (unsigned long)mte_to_node(enode)->parent;

	/* A root word holds a tree address, whose bits must not be read as a slot. The 0 returned
	   equals that of a real first slot, so callers that care must test for the root themselves. */
	if (unlikely(val & MA_ROOT_PARENT))
		return 0;
	return (val & mte_parent_slot_mask(val)) >> mte_parent_shift(val);
}

/* Parents are range nodes: of the allocation kind in a gap-tracking tree. */
static inline enum maple_type mas_parent_type(const struct ma_state *mas, const struct maple_enode *enode)
{
	unsigned long p = (unsigned long)mte_to_node(enode)->parent;

	if (WARN_ON(p & MA_ROOT_PARENT))
		return maple_dense;
	/* The parent word does not record the parent's kind, so it is derived from the tree's mode. */
	return mt_is_alloc(mas->tree) ? maple_arange_64 : maple_range_64;
}

static inline void mas_set_parent(const struct ma_state *mas, struct maple_enode *enode,
				  const struct maple_enode *parent, unsigned char slot)
{
	unsigned long val = (unsigned long)parent;
	enum maple_type p_type = mte_node_type(parent);

	BUG_ON(ma_is_leaf(p_type));
	/* The kind bits of the encoded parent have to go before the slot is put in the same place.
	   Parent 0x1014 with slot 5 becomes 0x1000 | 0x28 | 6 = 0x102e, and mte_parent_slot() gets
	   back (0x2e & 0xf8) >> 3 = 5. */
	val &= ~MAPLE_NODE_MASK;
	val |= ((unsigned long)slot << MAPLE_PARENT_SLOT_SHIFT) | MAPLE_PARENT_RANGE64;
	mte_to_node(enode)->parent = ma_parent_ptr((void *)val);
}

/* A dead node's parent word names the node itself. */
static inline bool ma_dead_node(const struct maple_node *node)
{
	struct maple_node *parent;

	/* Orders the caller's earlier reads from the node before the read of its parent word. A
	   lockless reader therefore fetches its data first and calls this afterwards; checking first
	   would prove nothing about data read later. */
	smp_rmb();
	parent = (struct maple_node *)((unsigned long)READ_ONCE(node->parent) & ~MAPLE_NODE_MASK);
	return parent == node;
}

static inline bool mte_dead_node(const struct maple_enode *enode) { return ma_dead_node(mte_to_node(enode)); }

static inline void mte_set_node_dead(struct maple_enode *mn)
{
	/* This overwrites the parent address and slot, so whatever still needs them must read them
	   first. The barrier after it makes the mark visible before any later store, such as one that
	   reuses the node. */
	WRITE_ONCE(mte_to_node(mn)->parent, ma_parent_ptr(mte_to_node(mn)));
	smp_wmb();
}

static inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.pivot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.pivot;
	case maple_dense:
		break;
	}
	/* Dense nodes have no pivots; ma_data_end() takes the null pointer to mean that the data ends
	   at slot 0. */
	return nullptr;
}

static inline unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? node->ma64.gap : nullptr;
}

static inline void **ma_slots(struct maple_node *mn, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return mn->ma64.slot;
	case maple_range_64:
	case maple_leaf_64:
		return mn->mr64.slot;
	case maple_dense:
		break;
	}
	return mn->slot;
}

static inline struct maple_metadata *ma_meta(struct maple_node *mn, enum maple_type type)
{
	return type == maple_arange_64 ? &mn->ma64.meta : &mn->mr64.meta;
}

static inline void ma_set_meta(struct maple_node *mn, enum maple_type type, unsigned char gap, unsigned char end)
{
	struct maple_metadata *meta = ma_meta(mn, type);

	meta->gap = gap;
	meta->end = end;
}

static inline unsigned char ma_meta_end(struct maple_node *mn, enum maple_type type) { return ma_meta(mn, type)->end; }
/* Holds the slot index of the largest gap, not its size, and is read through the ma64 layout, so
   it is meaningful only for maple_arange_64 nodes. */
static inline unsigned char ma_meta_gap(struct maple_node *mn) { return mn->ma64.meta.gap; }

/* Range nodes keep their end in the metadata only while slot 15 is free. */
static inline void mas_leaf_set_meta(struct maple_node *node, enum maple_type type, unsigned char end)
{
	/* With 16 slots, an end of 14 is still recorded, but an end of 15 is not: the write would
	   overwrite the entry in the last slot. ma_data_end() recognises that case from the pivots
	   instead. */
	if (end < mt_slots[type] - 1)
		ma_set_meta(node, type, 0, end);
}

static inline unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
					unsigned long max)
{
	unsigned char offset;

	if (!pivots)
		return 0;
	if (type == maple_arange_64)
		return ma_meta_end(node, type);
	/* With 15 pivots, the last one (index 14) decides. Zero means it was never set, since only
	   slot 0 can end at 0, and the metadata is valid. Equal to max means slot 14 is the last one.
	   Any other value means that slot 15 is in use, so the caller must pass the node's true max. */
	offset = mt_pivots[type] - 1;
	if (likely(!pivots[offset]))
		return ma_meta_end(node, type);
	if (likely(pivots[offset] == max))
		return offset;
	return mt_pivots[type];
}

static inline unsigned char mas_data_end(const struct ma_state *mas)
{
	enum maple_type type = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots;

	if (type == maple_arange_64)
		return ma_meta_end(node, type);
	pivots = ma_pivots(node, type);
	/* The pivots are only judged if the node is still alive. The 0 returned for a dead node is
	   also a valid end, so lockless callers must check for a dead node themselves. */
	if (unlikely(ma_dead_node(node)))
		return 0;
	return ma_data_end(node, type, pivots, mas->max);
}

/* Upper bound of slot piv: its pivot, or the node's max past the pivots. */
static inline unsigned long mas_safe_pivot(const struct ma_state *mas, unsigned long *pivots, unsigned char piv,
					   enum maple_type type)
{
	if (piv >= mt_pivots[type])
		return mas->max;
	return pivots[piv];
}

/* Lower bound of slot offset. */
static inline unsigned long mas_safe_min(const struct ma_state *mas, unsigned long *pivots, unsigned char offset)
{
	/* Pivots are inclusive upper bounds: with pivots 9 and 19, slot 1 covers 10 to 19. Slot 0 has
	   no pivot before it and starts at the node's min. */
	if (likely(offset))
		return pivots[offset - 1] + 1;
	return mas->min;
}

/* Upper bound of a slot that the caller knows is in use. */
static inline unsigned long mas_slot_max(const struct ma_state *mas, unsigned long *pivots, unsigned char offset,
					 unsigned char end, enum maple_type type)
{
	/* The last used slot reaches the node's max whatever its own pivot holds, so that pivot is not
	   consulted. The end passed in must be the node's current data end. */
	if (offset >= end)
		return mas->max;
	return mas_safe_pivot(mas, pivots, offset, type);
}

static inline void *mt_slot(const struct maple_tree *mt, void **slots, unsigned char offset)
{
	return rcu_dereference(slots[offset]);
}

static inline void *mas_slot(const struct ma_state *mas, void **slots, unsigned char offset)
{
	return rcu_dereference(slots[offset]);
}

static inline void *mas_slot_locked(const struct ma_state *mas, void **slots, unsigned char offset)
{
	/* A plain load, for writers that already keep other writers out; lockless readers need
	   mas_slot() for its ordering. */
	return slots[offset];
}

static inline void *mas_root(const struct ma_state *mas) { return rcu_dereference(mas->tree->ma_root); }
static inline void *mas_root_locked(const struct ma_state *mas) { return mas->tree->ma_root; }

static inline unsigned int mas_mt_height(const struct ma_state *mas) { return mt_height(mas->tree); }

static inline void mt_set_height(struct maple_tree *mt, unsigned char height)
{
	unsigned int new_flags = mt->ma_flags;

	new_flags &= ~MAPLE_TF_HEIGHT;
	/* Checked before the shift, because a larger height would spill into the flag bits next to the
	   field. */
	BUG_ON(height > MAPLE_HEIGHT_MAX);
	new_flags |= (unsigned int)height << MAPLE_TF_HEIGHT_OFFSET;
	mt->ma_flags = new_flags;
}

/* Write side: the state of a store at one node. */
struct ma_wr_state {
	struct ma_state *mas;
	struct maple_node *node;
	/* Bounds of the existing range that holds mas->index; content is the entry stored there. A
	   NULL spanning store moves its start back to r_min when content is empty. */
	unsigned long r_min;
	unsigned long r_max;
	enum maple_type type;
	/* Slot of the last range the store touches, while mas->offset is the slot of the first. They
	   are equal when the store stays inside one range. */
	unsigned char offset_end;
	unsigned long *pivots;
	unsigned long end_piv;
	void **slots;
	void *entry;
	void *content;
};

#define MA_WR_STATE(name, ma_state, wr_entry) \
	struct ma_wr_state name = {           \
		.mas = ma_state,               \
		.node = nullptr,               \
		.r_min = 0,                    \
		.r_max = 0,                    \
		.type = maple_dense,           \
		.offset_end = 0,               \
		.pivots = nullptr,             \
		.end_piv = 0,                  \
		.slots = nullptr,              \
		.entry = wr_entry,             \
		.content = nullptr,            \
	}

/* Staging record for the data of up to two nodes and a bit more. */
struct maple_big_node {
	struct maple_pnode *parent;
	/* Inclusive upper bound of each slot, as in a real node, but kept for the last slot too, so
	   the max of a new node can be read from it. */
	unsigned long pivot[MAPLE_BIG_NODE_SLOTS - 1];
	union {
		struct maple_enode *slot[MAPLE_BIG_NODE_SLOTS];
		struct {
			/* Keeps the gaps clear of the first MAPLE_BIG_NODE_GAPS slots. Slots from that index
			   on share memory with gap[], so data that carries gaps must stay within that many
			   slots. */
			unsigned long padding[MAPLE_BIG_NODE_GAPS];
			unsigned long gap[MAPLE_BIG_NODE_GAPS];
		};
	};
	/* A count, whereas a node's data end is an index. For 17 slots of a 16-slot kind, the usual
	   split is 16 / 2 = 8: slots 0 to 8 go left and 9 to 16 go right, provided slot 8 is not
	   empty. */
	unsigned char b_end;
	enum maple_type type;
};

/* The edges of the rebuilt range and the new nodes of the current level. */
struct maple_subtree_state {
	/* Both edges climb the old tree in step, so they are on the same level whenever their parents'
	   slots are combined. The split path sets only l, r and bn, so helpers it uses must not touch
	   the other pointers. */
	struct ma_state *orig_l;
	struct ma_state *orig_r;
	struct ma_state *l;
	struct ma_state *m;
	struct ma_state *r;
	struct ma_topiary *free;
	struct ma_topiary *destroy;
	struct maple_big_node *bn;
};

/* Dead subtrees of a replacement, linked through their second word. */
struct ma_topiary {
	/* A null head means an empty list, whatever tail holds. The link lies inside the dead node
	   itself, so the next one has to be read before a subtree is destroyed. */
	struct maple_enode *head;
	struct maple_enode *tail;
	struct maple_tree *mtree;
};

/* Functions shared between the maple tree's files. */
extern "C" {
void mt_free_rcu(struct rcu_head *head);
void ma_free_rcu(struct maple_node *node);
void mas_free(struct ma_state *mas, struct maple_enode *used);
struct maple_node *mas_pop_node(struct ma_state *mas);
/* Replaced nodes return to the state's pool this way only when the tree is not in RCU mode.
   Otherwise they go through ma_free_rcu(), because readers may still be inside them. */
void mas_push_node(struct ma_state *mas, struct maple_node *used);
unsigned long mas_allocated(const struct ma_state *mas);
void mas_set_alloc_req(struct ma_state *mas, unsigned long count);
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp);
void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp);
void mas_node_count(struct ma_state *mas, int count);

struct maple_enode *mas_start(struct ma_state *mas);
void *mtree_range_walk(struct ma_state *mas);
void *mas_state_walk(struct ma_state *mas);
/* The rebuild code puts the child's slot in mas->offset before the call and sets the offset afresh
   afterwards. */
void mas_descend(struct ma_state *mas);
int mas_ascend(struct ma_state *mas);
bool mas_prev_sibling(struct ma_state *mas);
bool mas_next_sibling(struct ma_state *mas);

unsigned long mas_leaf_max_gap(struct ma_state *mas);
unsigned long ma_max_gap(struct maple_node *node, unsigned long *gaps, enum maple_type mt, unsigned char *off);
/* Rewrites the parent word of each child, from the last used slot down to 0. The parent must be an
   internal node with at least one child. */
void mas_adopt_children(struct ma_state *mas, struct maple_enode *parent);
/* The new node's parent word must be set before the call, as it decides between replacing the root
   and replacing a parent's slot. The node is published before the old one is marked dead, so a
   reader that finds the old one dead can restart and reach the new one. The height is used only
   for a new root. */
void mas_put_in_tree(struct ma_state *mas, struct maple_enode *old_enode, unsigned char new_height);
unsigned long mas_max_gap(struct ma_state *mas);
void mas_update_gap(struct ma_state *mas);

void *mas_insert(struct ma_state *mas, void *entry);
void mas_new_root(struct ma_state *mas, void *entry);
void mas_wr_preallocate(struct ma_wr_state *wr_mas, void *entry);
void mas_wr_store_entry(struct ma_wr_state *wr_mas);
void mas_wr_prealloc_setup(struct ma_wr_state *wr_mas);
void mas_wr_store_type(struct ma_wr_state *wr_mas);
int mas_prealloc_calc(struct ma_state *mas, void *entry);
void mas_wr_walk_descend(struct ma_wr_state *wr_mas);
void mas_wr_walk_index(struct ma_wr_state *wr_mas);
void mas_wr_end_piv(struct ma_wr_state *wr_mas);
void mas_destroy_rebalance(struct ma_state *mas, unsigned char end);

void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt);
void mt_destroy_walk(struct maple_enode *enode, struct maple_tree *mt, bool free);
void mt_free_walk(struct rcu_head *head);
}

/* The two slow store paths of maple_tree_rebalance.cpp. */
extern "C" {
/* The walk results in wr_mas, the state's store_type and enough nodes in the pool must be in
   place, since running out of nodes is a BUG. Storing 5 to 6 inside an old range 0 to 9 stages
   three slots: 0 to 4, 5 to 6 and 7 to 9. The staged leaf is then merged with a sibling for
   wr_rebalance, or split otherwise. */
void mas_wr_bnode(struct ma_wr_state *wr_mas);
/* Walks to a left and a right leaf and joins what remains outside the range with the entry. For 10
   to 50 the right walk looks for 51; a last of ULONG_MAX is kept, as adding 1 would wrap to 0.
   With a NULL entry, mas->index and mas->last may come back wider than requested. A range covering
   everything simply becomes a new root. */
void mas_wr_spanning_store(struct ma_wr_state *wr_mas);
}
