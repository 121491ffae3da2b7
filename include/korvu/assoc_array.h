/* Associative arrays: a compressed 16-way radix tree over index keys of
 * any length, read under RCU without locks.
 *
 * The array holds the owner's object pointers and knows nothing of keys
 * beyond what the owner's operations record tells it: 64-bit chunks of a
 * key, equality and the first differing bit. Every level of the tree
 * consumes four key bits; shortcuts skip runs of bits that every leaf
 * below them shares.
 *
 * Writers are serialised by the owner. Each change is prepared as an edit
 * that holds all the memory it needs, then applied with a few pointer
 * stores (it cannot fail) or cancelled; the pieces it retires are freed
 * after a grace period. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

/* A tagged slot word. Bit 0 clear: the owner's object (at least 2-byte
 * aligned, never NULL). Bit 0 set: a node (bit 1 clear) or a shortcut
 * (bit 1 set). NULL: an empty slot. */
struct assoc_array_ptr;

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 64
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

struct assoc_array {
	struct assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

/* What the array needs of the owner's keys. A chunk holds key bits
 * 64 * (level / 64) to that plus 63; diff_objects gives the position of
 * the first bit in which the object's key and index_key differ. */
struct assoc_array_ops {
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	bool (*compare_object)(const void *object, const void *index_key);
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

struct assoc_array_node {
	struct assoc_array_ptr *back_pointer;
	u8 parent_slot;
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

/* Stands where a node consuming the bits at its own level would stand:
 * every leaf below shares the key bits up to skip_to_level, which
 * index_key holds from bit 0 on (the bits from skip_to_level on cleared). */
struct assoc_array_shortcut {
	struct assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;
	struct assoc_array_ptr *next_node;
	unsigned long index_key[];
};

struct assoc_array_edit {
	struct rcu_head rcu;
	struct assoc_array *array;
	const struct assoc_array_ops *ops;
	const struct assoc_array_ops *ops_for_excised_subtree;
	struct assoc_array_ptr *leaf;
	struct assoc_array_ptr **leaf_p;
	struct assoc_array_ptr *dead_leaf;
	struct assoc_array_ptr *new_meta[3];
	struct assoc_array_ptr *excised_meta[1];
	struct assoc_array_ptr *excised_subtree;
	struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *set_backpointers_to;
	struct assoc_array_node *adjust_count_on;
	long adjust_count_by;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} set[2];
	struct {
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline void assoc_array_init(struct assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

/* Decoding the slot words, for owners and checkers that look inside. */
static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x) { return (unsigned long)x & 1; }
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x) { return !assoc_array_ptr_is_meta(x); }
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x) { return ((unsigned long)x & 3) == 3; }
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x) { return ((unsigned long)x & 3) == 1; }
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x) { return (void *)x; }
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
	return (struct assoc_array_node *)((unsigned long)x - 1);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
	return (struct assoc_array_shortcut *)((unsigned long)x - 3);
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p) { return (struct assoc_array_ptr *)p; }
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
	return (struct assoc_array_ptr *)((unsigned long)p + 1);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
	return (struct assoc_array_ptr *)((unsigned long)p + 3);
}

extern "C" {
/* Readers: under rcu_read_lock() or the owner's write lock. A walk that
 * races with an edit may visit a leaf twice, never miss one present
 * throughout. iterate returns the first non-zero result of iterator. */
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key);
int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);

/* Writers: under the owner's lock from preparation to apply or cancel.
 * insert replaces an object of the same key (freed after a grace period);
 * delete and clear give NULL when there is nothing to remove. */
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);

/* Rebuilds the tree with the objects iterator keeps, compacted. The
 * objects it refuses leave the tree when gc returns 0 and stay the
 * owner's to release (after a grace period: readers may still see them);
 * on -ENOMEM the tree is as it was. */
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
/* Frees every node, shortcut and object at once: no reader may remain. */
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
}
