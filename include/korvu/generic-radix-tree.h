/* Generic radix trees: a sparse, growable array of fixed-size objects
 * addressed by byte offset, in 512-byte nodes that never move once made.
 * Lookups and iteration take no lock and may run beside allocating
 * lookups; only freeing the whole tree needs its users gone. The typed
 * wrapper below turns object indices into byte offsets. */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/types.h>

#define GENRADIX_NODE_SHIFT 9
#define GENRADIX_NODE_SIZE (1UL << GENRADIX_NODE_SHIFT)
#define GENRADIX_ARY_SHIFT 6
#define GENRADIX_ARY (1UL << GENRADIX_ARY_SHIFT)
/* The depth kept in the root pointer's low bits. */
#define GENRADIX_DEPTH_MASK 0xfUL

struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_ARY];
		u8 data[GENRADIX_NODE_SIZE];
	};
};
static_assert(sizeof(struct genradix_node) == GENRADIX_NODE_SIZE);

struct genradix_root;

struct __genradix {
	struct genradix_root *root; /* top node | depth; 0 when empty */
};

struct genradix_iter {
	size_t offset; /* byte offset; all ones once run past the end */
	size_t pos;    /* object index */
};

extern "C" {
void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, struct genradix_node **preallocated,
			   gfp_t gfp);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page);
void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page,
				size_t obj_size_plus_page_remainder);
int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp);
void __genradix_free(struct __genradix *radix);
void genradix_free_recurse(struct genradix_node *node, unsigned int level);
}

/* A tree of T indexed by object number. Objects never straddle a node:
 * each node holds 512 / sizeof(T) of them and leaves the rest unused. */
template <typename T> struct genradix {
	static_assert(sizeof(T) <= GENRADIX_NODE_SIZE);
	static constexpr size_t objs_per_page = GENRADIX_NODE_SIZE / sizeof(T);
	static constexpr size_t page_remainder = GENRADIX_NODE_SIZE % sizeof(T);

	struct __genradix tree = {};

	static constexpr size_t offset_of(size_t idx)
	{
		return (idx / objs_per_page) * GENRADIX_NODE_SIZE + (idx % objs_per_page) * sizeof(T);
	}
	T *ptr(size_t idx) { return (T *)__genradix_ptr(&tree, offset_of(idx)); }
	T *ptr_alloc(size_t idx, gfp_t gfp) { return (T *)__genradix_ptr_alloc(&tree, offset_of(idx), nullptr, gfp); }
	int prealloc(size_t nr, gfp_t gfp) { return __genradix_prealloc(&tree, offset_of(nr), gfp); }
	void free() { __genradix_free(&tree); }

	static struct genradix_iter iter_at(size_t idx) { return {offset_of(idx), idx}; }
	T *iter_peek(struct genradix_iter *iter) { return (T *)__genradix_iter_peek(iter, &tree, objs_per_page); }
	T *iter_peek_prev(struct genradix_iter *iter)
	{
		return (T *)__genradix_iter_peek_prev(iter, &tree, objs_per_page, sizeof(T) + page_remainder);
	}
	/* The next object, skipping a node's unused tail. */
	static void iter_advance(struct genradix_iter *iter)
	{
		if (iter->offset + sizeof(T) < iter->offset) {
			iter->offset = iter->pos = SIZE_MAX;
			return;
		}
		iter->offset += sizeof(T);
		iter->pos++;
		if (iter->offset % GENRADIX_NODE_SIZE + sizeof(T) > GENRADIX_NODE_SIZE)
			iter->offset = (iter->offset + GENRADIX_NODE_SIZE - 1) & ~(GENRADIX_NODE_SIZE - 1);
	}
	/* The previous object, across a node's unused tail. */
	static void iter_rewind(struct genradix_iter *iter)
	{
		if (iter->offset == SIZE_MAX || !iter->offset) {
			iter->offset = iter->pos = SIZE_MAX;
			return;
		}
		if (iter->offset % GENRADIX_NODE_SIZE == 0)
			iter->offset -= sizeof(T) + page_remainder;
		else
			iter->offset -= sizeof(T);
		iter->pos--;
	}
};
