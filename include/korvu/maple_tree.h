/* The maple tree: non-overlapping closed ranges of unsigned long indices
 * mapped to pointer-sized entries, in a B-tree of 256-byte nodes keyed by
 * the ranges' upper bounds (pivots).
 *
 * Readers walk the tree under RCU alone and restart when they meet a node a
 * writer has replaced (marked dead). One writer at a time changes it under
 * the tree's lock. In RCU mode a node readers may see is changed in place
 * only by single-slot stores; everything else is built in new nodes that
 * replace the old ones in one pointer store. */
#pragma once

#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/xarray.h>

/* Slot counts of the node kinds; a node is always 256 bytes. */
#define MAPLE_NODE_SLOTS 31
#define MAPLE_RANGE64_SLOTS 16
#define MAPLE_ARANGE64_SLOTS 10
#define MAPLE_ALLOC_SLOTS (MAPLE_NODE_SLOTS - 1)
#define MAPLE_NODE_MASK 255UL
#define MAPLE_HEIGHT_MAX 31

struct maple_metadata {
	unsigned char end;
	unsigned char gap;
};

/* Encoded pointers: a node address with its kind in the low byte, and the
 * parent word of a node. Never dereferenced directly. */
struct maple_enode;
struct maple_pnode;

struct maple_range_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
	union {
		void __rcu *slot[MAPLE_RANGE64_SLOTS];
		struct {
			void __rcu *pad[MAPLE_RANGE64_SLOTS - 1];
			struct maple_metadata meta;
		};
	};
};

struct maple_arange_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
	void __rcu *slot[MAPLE_ARANGE64_SLOTS];
	unsigned long gap[MAPLE_ARANGE64_SLOTS];
	struct maple_metadata meta;
};

/* A node in a writer's pool of spare nodes. */
struct maple_alloc {
	unsigned long total;
	unsigned char node_count;
	unsigned int request_count;
	struct maple_alloc *slot[MAPLE_ALLOC_SLOTS];
};

/* A node on the list of dead subtrees of a replacement. */
struct maple_topiary {
	struct maple_pnode *parent;
	struct maple_enode *next;
};

enum maple_type {
	maple_dense,
	maple_leaf_64,
	maple_range_64,
	maple_arange_64,
};

enum store_type {
	wr_invalid,
	wr_new_root,
	wr_store_root,
	wr_exact_fit,
	wr_spanning_store,
	wr_split_store,
	wr_rebalance,
	wr_append,
	wr_node_store,
	wr_slot_store,
};

struct maple_node {
	union {
		struct {
			struct maple_pnode *parent;
			void __rcu *slot[MAPLE_NODE_SLOTS];
		};
		/* The view of a dead node while it is being destroyed. */
		struct {
			void *pad;
			struct rcu_head rcu;
			struct maple_enode *piv_parent;
			unsigned char parent_slot;
			enum maple_type type;
			unsigned char slot_len;
			unsigned int ma_flags;
		};
		struct maple_range_64 mr64;
		struct maple_arange_64 ma64;
		struct maple_alloc alloc;
	};
} __aligned(256);

static_assert(sizeof(struct maple_node) == 256);
static_assert(sizeof(struct maple_alloc) <= 256 && sizeof(struct maple_arange_64) <= 256);
static_assert(offsetof(struct maple_range_64, meta) == offsetof(struct maple_range_64, slot[15]));

/* Tree flags. */
#define MAPLE_TF_GAPS 0x01
#define MAPLE_TF_RCU 0x02
#define MAPLE_TF_HEIGHT 0x7C
#define MAPLE_TF_HEIGHT_OFFSET 2
#define MAPLE_TF_LOCK 0x300
#define MAPLE_TF_WRAPPED 0x800

#define MT_FLAGS_ALLOC_RANGE MAPLE_TF_GAPS
#define MT_FLAGS_USE_RCU MAPLE_TF_RCU
#define MT_FLAGS_HEIGHT_OFFSET MAPLE_TF_HEIGHT_OFFSET
#define MT_FLAGS_HEIGHT_MASK MAPLE_TF_HEIGHT
#define MT_FLAGS_LOCK_MASK MAPLE_TF_LOCK
#define MT_FLAGS_LOCK_IRQ 0x100
#define MT_FLAGS_LOCK_BH 0x200
#define MT_FLAGS_LOCK_EXTERN 0x300
#define MT_FLAGS_ALLOC_WRAPPED MAPLE_TF_WRAPPED

/* The record of an external lock, for lock checking; empty in this build. */
struct maple_external_lock {
};

struct maple_tree {
	union {
		spinlock_t ma_lock;
		struct maple_external_lock ma_external_lock;
	};
	unsigned int ma_flags;
	void __rcu *ma_root;
};

#define MTREE_INIT(name, __flags) { .ma_lock = __SPIN_LOCK_UNLOCKED((name).ma_lock), .ma_flags = (__flags), .ma_root = nullptr }
#define DEFINE_MTREE(name) struct maple_tree name = MTREE_INIT(name, 0)

static inline bool mt_external_lock(const struct maple_tree *mt)
{
	return (mt->ma_flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}

/* The tree's own lock; a tree whose writers hold an outside lock has none. */
static inline void mtree_lock(struct maple_tree *mt)
{
	if (!mt_external_lock(mt))
		spin_lock(&mt->ma_lock);
}

/* The lock of a second tree held with the first. */
static inline void mtree_lock_nested(struct maple_tree *mt, unsigned int subclass)
{
	if (!mt_external_lock(mt))
		spin_lock_nested(&mt->ma_lock, subclass);
}

static inline void mtree_unlock(struct maple_tree *mt)
{
	if (!mt_external_lock(mt))
		spin_unlock(&mt->ma_lock);
}

static inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
	mt->ma_flags = flags;
	if (!mt_external_lock(mt))
		spin_lock_init(&mt->ma_lock);
	rcu_assign_pointer(mt->ma_root, nullptr);
}

static inline void mt_init(struct maple_tree *mt) { mt_init_flags(mt, 0); }
static inline bool mtree_empty(const struct maple_tree *mt) { return mt->ma_root == nullptr; }
static inline bool mt_is_alloc(const struct maple_tree *mt) { return mt->ma_flags & MAPLE_TF_GAPS; }
static inline bool mt_in_rcu(const struct maple_tree *mt) { return mt->ma_flags & MAPLE_TF_RCU; }

static inline unsigned int mt_height(const struct maple_tree *mt)
{
	return (mt->ma_flags & MAPLE_TF_HEIGHT) >> MAPLE_TF_HEIGHT_OFFSET;
}

/* Switching RCU mode on or off takes the tree's lock. */
static inline void mt_set_in_rcu(struct maple_tree *mt)
{
	if (mt_in_rcu(mt))
		return;
	mtree_lock(mt);
	mt->ma_flags |= MAPLE_TF_RCU;
	mtree_unlock(mt);
}

static inline void mt_clear_in_rcu(struct maple_tree *mt)
{
	if (!mt_in_rcu(mt))
		return;
	mtree_lock(mt);
	mt->ma_flags &= ~MAPLE_TF_RCU;
	mtree_unlock(mt);
}

enum maple_status {
	ma_active,
	ma_start,
	ma_root,
	ma_none,
	ma_pause,
	ma_overflow,
	ma_underflow,
	ma_error,
};

#define MAS_F_BULK 0x01
#define MAS_F_REBALANCE 0x02
#define MAS_F_PREALLOC 0x04

/* The operation state: a cursor over a tree and a range of it. */
struct ma_state {
	struct maple_tree *tree;
	unsigned long index;
	unsigned long last;
	struct maple_enode *node;
	unsigned long min;
	unsigned long max;
	struct maple_alloc *alloc;
	enum maple_status status;
	unsigned char depth;
	unsigned char offset;
	unsigned char mas_flags;
	unsigned char end;
	enum store_type store_type;
};

#define MA_ERROR(err) ((struct maple_enode *)(((unsigned long)(err) << 2) | 2UL))

#define MA_STATE(name, __mt, __first, __last) \
	struct ma_state name = {                 \
		.tree = __mt,                    \
		.index = __first,                \
		.last = __last,                  \
		.node = nullptr,                 \
		.min = 0,                        \
		.max = ULONG_MAX,                \
		.alloc = nullptr,                \
		.status = ma_start,              \
		.depth = 0,                      \
		.offset = 0,                     \
		.mas_flags = 0,                  \
		.end = 0,                        \
		.store_type = wr_invalid,        \
	}

static inline bool mas_is_active(const struct ma_state *mas) { return mas->status == ma_active; }
static inline bool mas_is_err(const struct ma_state *mas) { return mas->status == ma_error; }

/* Forget the position: the next operation walks from the root. */
static inline void mas_reset(struct ma_state *mas)
{
	mas->status = ma_start;
	mas->node = nullptr;
}

/* Sets the range only; the caller knows the position is still right. */
static inline void __mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	mas->index = start;
	mas->last = last;
}

/*
 * Sets the range [start, last] for a store through a state that a lookup
 * has just placed. When the state sits in a node on a slot that starts at
 * or before start, in a node whose range reaches last, the store walks on
 * from that slot, as a walk from the root would have come to the same
 * node; otherwise the state is reset and the store walks from the root.
 * The tree must not have changed since the lookup. Returns whether the
 * position was kept.
 */
static inline bool mas_set_range_from_cursor(struct ma_state *mas, unsigned long start, unsigned long last)
{
	bool keep = mas->status == ma_active && mas->index <= start && last <= mas->max;

	if (!keep)
		mas_reset(mas);
	__mas_set_range(mas, start, last);
	return keep;
}

static inline void mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	mas_reset(mas);
	__mas_set_range(mas, start, last);
}

static inline void mas_set(struct ma_state *mas, unsigned long index) { mas_set_range(mas, index, index); }

extern "C" {
void maple_tree_init(void);

void *mtree_load(struct maple_tree *mt, unsigned long index);
int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_store_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);
int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long *next, gfp_t gfp);
int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
void mtree_destroy(struct maple_tree *mt);
void __mt_destroy(struct maple_tree *mt);

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);

void *mas_walk(struct ma_state *mas);
void *mas_store(struct ma_state *mas, void *entry);
int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(struct ma_state *mas, void *entry);
void *mas_erase(struct ma_state *mas);
int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries);
bool mas_nomem(struct ma_state *mas, gfp_t gfp);
void mas_destroy(struct ma_state *mas);
void mas_pause(struct ma_state *mas);

void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long *next, gfp_t gfp);
}

/* Iterate the present entries of a range, under RCU or the tree's lock. */
#define mas_for_each(__mas, __entry, __max) while (((__entry) = mas_find((__mas), (__max))) != nullptr)
#define mas_for_each_rev(__mas, __entry, __min) while (((__entry) = mas_find_rev((__mas), (__min))) != nullptr)

#define mt_for_each(__tree, __entry, __index, __max)                                \
	for (__entry = mt_find(__tree, &(__index), __max); __entry;                 \
	     __entry = mt_find_after(__tree, &(__index), __max))
