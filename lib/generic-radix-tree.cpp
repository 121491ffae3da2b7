/* Generic radix trees. The root word holds the top node and the depth
 * (depth 0: the top node is a leaf); a tree of depth d covers byte offsets
 * below 2^(9 + 6d). Nodes are published by compare-and-swap with release
 * ordering and read with acquire ordering, so readers need no lock and
 * see a node's zeroed contents before its address. */
#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/errno.h>
#include <korvu/generic-radix-tree.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>

/* From this depth on the tree reaches every offset a size_t can hold. */
static constexpr unsigned int genradix_full_depth = 10;

static unsigned int depth_shift(unsigned int depth)
{
	return GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

/* The bytes a node at this depth covers; depth below genradix_full_depth. */
static size_t depth_size(unsigned int depth)
{
	return (size_t)1 << depth_shift(depth);
}

static bool beyond_reach(unsigned int depth, size_t offset)
{
	return depth < genradix_full_depth && offset >= depth_size(depth);
}

static struct genradix_node *root_node(struct genradix_root *r)
{
	return (struct genradix_node *)((unsigned long)r & ~GENRADIX_DEPTH_MASK);
}

static unsigned int root_depth(struct genradix_root *r)
{
	return (unsigned int)((unsigned long)r & GENRADIX_DEPTH_MASK);
}

static struct genradix_root *make_root(struct genradix_node *n, unsigned int depth)
{
	return (struct genradix_root *)((unsigned long)n | depth);
}

static struct genradix_root *read_root(struct __genradix *radix)
{
	return __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
}

/* The top node and the depth; false for an empty tree. */
static bool read_top(struct __genradix *radix, struct genradix_node **n, unsigned int *level)
{
	struct genradix_root *r = read_root(radix);

	*n = root_node(r);
	*level = root_depth(r);
	return *n != nullptr;
}

static struct genradix_node *read_child(struct genradix_node *n, size_t i)
{
	return __atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE);
}

static struct genradix_node *genradix_alloc_node(gfp_t gfp)
{
	/* Allocations of this size are aligned well past the depth bits. */
	return (struct genradix_node *)kzalloc(sizeof(struct genradix_node), gfp);
}

extern "C" {

void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	struct genradix_node *n;
	unsigned int level;

	if (!read_top(radix, &n, &level) || beyond_reach(level, offset))
		return nullptr;
	while (level--) {
		n = read_child(n, offset >> depth_shift(level));
		offset &= depth_size(level) - 1;
		if (!n)
			return nullptr;
	}
	return &n->data[offset];
}

void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, struct genradix_node **preallocated,
			   gfp_t gfp)
{
	struct genradix_node *spare = nullptr;
	struct genradix_root *r;
	struct genradix_node *n;
	unsigned int level;

	if (preallocated) {
		spare = *preallocated;
		*preallocated = nullptr;
	}

	/* Grow until the top covers the offset. */
	for (;;) {
		r = read_root(radix);
		n = root_node(r);
		level = root_depth(r);
		if (n && !beyond_reach(level, offset))
			break;

		struct genradix_node *top = spare ? spare : genradix_alloc_node(gfp);

		spare = nullptr;
		if (!top)
			return nullptr;
		top->children[0] = n;
		if (__atomic_compare_exchange_n(&radix->root, &r, make_root(top, n ? level + 1 : 0), false,
						__ATOMIC_RELEASE, __ATOMIC_RELAXED))
			continue;
		/* Another thread changed the root first: keep the node. */
		top->children[0] = nullptr;
		spare = top;
	}

	while (level--) {
		struct genradix_node **p = &n->children[offset >> depth_shift(level)];
		struct genradix_node *child = __atomic_load_n(p, __ATOMIC_ACQUIRE);

		offset &= depth_size(level) - 1;
		if (!child) {
			if (!spare)
				spare = genradix_alloc_node(gfp);
			if (!spare)
				return nullptr;
			/* On a lost race child holds the winner's node. */
			if (__atomic_compare_exchange_n(p, &child, spare, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
				child = spare;
				spare = nullptr;
			}
		}
		n = child;
	}
	kfree(spare);
	return &n->data[offset];
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
	struct genradix_node *n;
	unsigned int level;

	if (iter->offset == SIZE_MAX)
		return nullptr;
restart:
	if (!read_top(radix, &n, &level) || beyond_reach(level, iter->offset))
		return nullptr;
	while (level--) {
		size_t step = depth_size(level);
		size_t i = (iter->offset >> depth_shift(level)) & (GENRADIX_ARY - 1);

		while (!read_child(n, i)) {
			size_t next = round_down(iter->offset, step) + step;

			if (next < iter->offset) {
				iter->offset = SIZE_MAX;
				iter->pos = SIZE_MAX;
				return nullptr;
			}
			iter->offset = next;
			iter->pos = (next >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (++i == GENRADIX_ARY)
				goto restart;
		}
		n = read_child(n, i);
	}
	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page,
				size_t obj_size_plus_page_remainder)
{
	struct genradix_node *n;
	unsigned int level;

	if (iter->offset == SIZE_MAX)
		return nullptr;
restart:
	if (!read_top(radix, &n, &level))
		return nullptr;
	if (beyond_reach(level, iter->offset)) {
		iter->offset = depth_size(level);
		iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
		iter->offset -= obj_size_plus_page_remainder;
		iter->pos--;
	}
	while (level--) {
		size_t step = depth_size(level);
		size_t i = (iter->offset >> depth_shift(level)) & (GENRADIX_ARY - 1);

		while (!read_child(n, i)) {
			iter->offset = round_down(iter->offset, step);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (!iter->offset)
				return nullptr;
			iter->offset -= obj_size_plus_page_remainder;
			iter->pos--;
			if (!i)
				goto restart;
			--i;
		}
		n = read_child(n, i);
	}
	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += GENRADIX_NODE_SIZE) {
		if (!__genradix_ptr_alloc(radix, offset, nullptr, gfp))
			return -ENOMEM;
		if (offset + GENRADIX_NODE_SIZE < offset)
			break;
	}
	return 0;
}

/* Frees a node and, at an interior level, every child below it. */
void genradix_free_recurse(struct genradix_node *node, unsigned int level)
{
	if (level) {
		for (size_t i = 0; i < GENRADIX_ARY; i++)
			if (node->children[i])
				genradix_free_recurse(node->children[i], level - 1);
	}
	kfree(node);
}

/* No other user of the tree may remain. */
void __genradix_free(struct __genradix *radix)
{
	struct genradix_root *r = xchg(&radix->root, nullptr);

	if (r)
		genradix_free_recurse(root_node(r), root_depth(r));
}

} // extern "C"
