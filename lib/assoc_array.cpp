/* Associative arrays.
 *
 * Data model. A node at level L (a multiple of 4) sorts its subtree by key
 * bits L to L + 3, the segment: a metadata slot s leads to every leaf of
 * the subtree whose segment is s. The node's own leaves may sit in any
 * slot that holds no metadata; their segments never name a metadata slot.
 * A shortcut standing at level L says that all leaves below share key
 * bits L up to skip_to_level; its node consumes the bits from there. Each
 * node counts the leaves of its branch. Children point back at their
 * parent (back_pointer, parent_slot) so that walks climb without a stack.
 *
 * Concurrency. One writer at a time, serialised by the owner. An edit
 * builds every new node and shortcut off to the side, then apply stores
 * the new leaf, the parent-slot byte, the back pointers and finally the
 * links, with release stores; a reader sees the old or the new shape.
 * Retired pieces are freed after a grace period. Readers visit a node's
 * leaves before its children, so a split racing with a walk can make it
 * meet a leaf twice but never miss one. */
#include <korvu/assoc_array.h>
#include <korvu/barrier.h>
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>

namespace {

enum class walk_status { tree_empty, found_terminal_node, found_wrong_shortcut };

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

struct assoc_array_delete_collapse_context {
	struct assoc_array_node *node;
	const void *skip_leaf;
	int slot;
};

/* Retiring a subtree whose leaves live on elsewhere frees none of them. */
const struct assoc_array_ops assoc_array_keep_objects_ops = {};

} // namespace

static int key_segment(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

static int object_segment(const struct assoc_array_ops *ops, const struct assoc_array_ptr *leaf, int level)
{
	return key_segment(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(leaf), level), level);
}

/* Words of a shortcut key covering bits 0 to skip_to_level - 1. */
static int shortcut_words(int skip_to_level)
{
	return (skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) / ASSOC_ARRAY_KEY_CHUNK_SIZE;
}

static struct assoc_array_shortcut *alloc_shortcut(int skip_to_level)
{
	return (struct assoc_array_shortcut *)kzalloc(
		sizeof(struct assoc_array_shortcut) + shortcut_words(skip_to_level) * sizeof(unsigned long),
		GFP_KERNEL);
}

/* Clears the key bits at and above skip_to_level in the last word. */
static void trim_shortcut_key(struct assoc_array_shortcut *sc)
{
	int shift = sc->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;

	if (shift)
		sc->index_key[shortcut_words(sc->skip_to_level) - 1] &= (1UL << shift) - 1;
}

/* A shortcut over the key bits of another up to skip_to_level. */
static struct assoc_array_shortcut *copy_shortcut(const struct assoc_array_shortcut *from, int skip_to_level,
						  struct assoc_array_ptr *back_pointer, int parent_slot,
						  struct assoc_array_ptr *next_node)
{
	struct assoc_array_shortcut *sc = alloc_shortcut(skip_to_level);

	if (!sc)
		return nullptr;
	sc->back_pointer = back_pointer;
	sc->parent_slot = parent_slot;
	sc->skip_to_level = skip_to_level;
	sc->next_node = next_node;
	for (int w = 0; w < shortcut_words(skip_to_level); w++)
		sc->index_key[w] = from->index_key[w];
	trim_shortcut_key(sc);
	return sc;
}

/* Where the parent holds the link to a node or shortcut. */
static struct assoc_array_ptr **parent_link(struct assoc_array *array, struct assoc_array_ptr *back_pointer,
					    int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(back_pointer))
		return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
	return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

static struct assoc_array_ptr *meta_back_pointer(const struct assoc_array_ptr *meta)
{
	if (assoc_array_ptr_is_shortcut(meta))
		return READ_ONCE(assoc_array_ptr_to_shortcut(meta)->back_pointer);
	return READ_ONCE(assoc_array_ptr_to_node(meta)->back_pointer);
}

static void free_meta(struct assoc_array_ptr *meta)
{
	if (!meta)
		return;
	if (assoc_array_ptr_is_shortcut(meta))
		kfree(assoc_array_ptr_to_shortcut(meta));
	else
		kfree(assoc_array_ptr_to_node(meta));
}

static unsigned long branch_count(const struct assoc_array_ptr *meta)
{
	if (assoc_array_ptr_is_shortcut(meta))
		meta = assoc_array_ptr_to_shortcut(meta)->next_node;
	return assoc_array_ptr_to_node(meta)->nr_leaves_on_branch;
}

/* Follows the key down to the node where it would live, or to the
 * shortcut it leaves. */
static walk_status assoc_array_walk(const struct assoc_array *array, const struct assoc_array_ops *ops,
				    const void *index_key, struct assoc_array_walk_result *result)
{
	struct assoc_array_ptr *cursor = READ_ONCE(array->root);
	unsigned long chunk;
	int level = 0;

	if (!cursor)
		return walk_status::tree_empty;
	chunk = ops->get_key_chunk(index_key, level);
	for (;;) {
		if (assoc_array_ptr_is_shortcut(cursor)) {
			struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
			int skip = sc->skip_to_level;

			BUG_ON(skip <= level);
			/* The bits below level matched on the way down; the
			 * shortcut vouches for level up to skip_to_level. */
			for (int sc_level = level & ~ASSOC_ARRAY_KEY_CHUNK_MASK; sc_level < skip;
			     sc_level += ASSOC_ARRAY_KEY_CHUNK_SIZE) {
				unsigned long sc_segments = sc->index_key[sc_level / ASSOC_ARRAY_KEY_CHUNK_SIZE];
				unsigned long dissimilarity = ops->get_key_chunk(index_key, sc_level) ^ sc_segments;

				if (sc_level < level)
					dissimilarity &= ~((1UL << (level - sc_level)) - 1);
				if (skip - sc_level < ASSOC_ARRAY_KEY_CHUNK_SIZE)
					dissimilarity &= (1UL << (skip - sc_level)) - 1;
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = sc;
					result->wrong_shortcut.level = level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return walk_status::found_wrong_shortcut;
				}
			}
			level = skip;
			chunk = ops->get_key_chunk(index_key, level);
			cursor = READ_ONCE(sc->next_node);
		}

		struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
		int slot = key_segment(chunk, level);
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return walk_status::found_terminal_node;
		}
		cursor = ptr;
		level += ASSOC_ARRAY_LEVEL_STEP;
		if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
			chunk = ops->get_key_chunk(index_key, level);
	}
}

/* Visits every leaf below root, a node's leaves before its children,
 * climbing back through the back pointers; stop is root's parent. */
static int assoc_array_subtree_iterate(const struct assoc_array_ptr *root, const struct assoc_array_ptr *stop,
				       int (*iterator)(const void *leaf, void *iterator_data), void *iterator_data)
{
	const struct assoc_array_ptr *cursor = root;
	const struct assoc_array_node *node;
	int slot;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
	node = assoc_array_ptr_to_node(cursor);
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);

			if (ret)
				return ret;
		}
	}
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

		if (ptr && assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

	/* The slot is read after the back pointer: an edit that moves a
	 * node stores the slot first. */
	{
		const struct assoc_array_ptr *parent = smp_load_acquire(&node->back_pointer);

		slot = READ_ONCE(node->parent_slot);
		if (parent == stop)
			return 0;
		if (assoc_array_ptr_is_shortcut(parent)) {
			const struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(parent);

			parent = smp_load_acquire(&sc->back_pointer);
			slot = READ_ONCE(sc->parent_slot);
			if (parent == stop)
				return 0;
		}
		cursor = parent;
		slot++;
		goto continue_node;
	}
}

/* Frees a subtree, leaves first (with ops->free_object when set), each
 * node after its children. No reader may remain. */
static void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
	struct assoc_array_ptr *cursor = root;
	struct assoc_array_node *node;
	int slot;

	if (!cursor)
		return;
descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(cursor);
		struct assoc_array_ptr *next = sc->next_node;

		BUG_ON(assoc_array_ptr_to_node(next)->back_pointer != cursor);
		cursor = next;
	}
	node = assoc_array_ptr_to_node(cursor);
	slot = 0;
resume:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];

		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			BUG_ON(meta_back_pointer(ptr) != cursor);
			if (assoc_array_ptr_is_node(ptr))
				BUG_ON(assoc_array_ptr_to_node(ptr)->parent_slot != slot);
			else
				BUG_ON(assoc_array_ptr_to_shortcut(ptr)->parent_slot != slot);
			cursor = ptr;
			goto descend;
		}
		if (ops->free_object)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
		node->slots[slot] = nullptr;
	}

	/* The node is done: free it (and a shortcut above it) and carry on
	 * in the parent after the slot that led here. */
	for (;;) {
		struct assoc_array_ptr *done = cursor;
		struct assoc_array_ptr *parent = node->back_pointer;

		slot = node->parent_slot;
		kfree(node);
		if (done == root)
			return;
		if (assoc_array_ptr_is_shortcut(parent)) {
			struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(parent);

			BUG_ON(sc->next_node != done);
			done = parent;
			parent = sc->back_pointer;
			slot = sc->parent_slot;
			kfree(sc);
			if (done == root)
				return;
		}
		node = assoc_array_ptr_to_node(parent);
		BUG_ON(node->slots[slot] != done);
		node->slots[slot] = nullptr;
		cursor = parent;
		slot++;
		goto resume;
	}
}

extern "C" {

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key)
{
	struct assoc_array_walk_result result;

	if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node)
		return nullptr;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = READ_ONCE(result.terminal_node.node->slots[slot]);

		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			return assoc_array_ptr_to_leaf(ptr);
	}
	return nullptr;
}

int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data)
{
	struct assoc_array_ptr *root = READ_ONCE(array->root);

	if (!root)
		return 0;
	return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

} // extern "C"

static struct assoc_array_node *new_node(struct assoc_array_edit *edit, int i)
{
	struct assoc_array_node *node = (struct assoc_array_node *)kzalloc(sizeof(*node), GFP_KERNEL);

	if (node)
		edit->new_meta[i] = assoc_array_node_to_ptr(node);
	return node;
}

/* The new leaf goes into a full node: split it, behind a new shortcut
 * when all seventeen leaves share the node's segment. */
static bool insert_into_full_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
				  const void *index_key, struct assoc_array_walk_result *result)
{
	struct assoc_array_node *node = result->terminal_node.node;
	struct assoc_array_ptr *node_ptr = assoc_array_node_to_ptr(node);
	int level = result->terminal_node.level;
	struct assoc_array_node *main_node = new_node(edit, 0), *side = new_node(edit, 1);
	struct assoc_array_ptr *link_to;
	bool only_leaves = true, one_segment = true;

	if (!main_node || !side)
		return false;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			only_leaves = false;
		} else {
			edit->segment_cache[i] = object_segment(ops, ptr, level);
		}
	}
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (edit->segment_cache[i] != edit->segment_cache[ASSOC_ARRAY_FAN_OUT])
			one_segment = false;

	main_node->back_pointer = node->back_pointer;
	main_node->parent_slot = node->parent_slot;
	link_to = assoc_array_node_to_ptr(main_node);

	if (only_leaves && one_segment) {
		/* A split at this level would leave the node as it was: skip to
		 * the first level at which some leaf parts from the new key. */
		int diff = INT_MAX;

		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			int d = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);

			BUG_ON(d < 0);
			if (d < diff)
				diff = d;
		}
		BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
		int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		struct assoc_array_shortcut *sc = alloc_shortcut(skip);

		if (!sc)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(sc);
		sc->back_pointer = node->back_pointer;
		sc->parent_slot = node->parent_slot;
		if (node->back_pointer && assoc_array_ptr_is_shortcut(node->back_pointer)) {
			/* Below a shortcut already: one longer shortcut replaces
			 * both, since every leaf below shares the new key's bits
			 * from the start. The old one and the node retire as a
			 * subtree whose leaves live on. */
			struct assoc_array_shortcut *above = assoc_array_ptr_to_shortcut(node->back_pointer);

			sc->back_pointer = above->back_pointer;
			sc->parent_slot = above->parent_slot;
			edit->excised_subtree = node->back_pointer;
			edit->ops_for_excised_subtree = &assoc_array_keep_objects_ops;
		}
		sc->skip_to_level = skip;
		sc->next_node = assoc_array_node_to_ptr(main_node);
		for (int w = 0; w < shortcut_words(skip); w++)
			sc->index_key[w] = ops->get_key_chunk(index_key, w * ASSOC_ARRAY_KEY_CHUNK_SIZE);
		trim_shortcut_key(sc);
		main_node->back_pointer = assoc_array_shortcut_to_ptr(sc);
		main_node->parent_slot = 0;
		link_to = assoc_array_shortcut_to_ptr(sc);

		level = skip;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			edit->segment_cache[i] = object_segment(ops, node->slots[i], level);
		edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = key_segment(ops->get_key_chunk(index_key, level), level);
	}

	/* The side node takes the first segment two leaves share; seventeen
	 * leaves over the free segments always give one. */
	int shared = -1;

	for (int i = 0; i <= ASSOC_ARRAY_FAN_OUT && shared < 0; i++) {
		if (edit->segment_cache[i] == 0xff)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++)
			if (edit->segment_cache[j] == edit->segment_cache[i]) {
				shared = edit->segment_cache[i];
				break;
			}
	}
	BUG_ON(shared < 0);

	main_node->nr_leaves_on_branch = node->nr_leaves_on_branch;
	side->back_pointer = assoc_array_node_to_ptr(main_node);
	side->parent_slot = shared;
	main_node->slots[shared] = assoc_array_node_to_ptr(side);

	int nr_backpointers = 0, side_slot = 0, main_slot = 0;
	auto next_main_slot = [&]() {
		while (main_slot < ASSOC_ARRAY_FAN_OUT && main_node->slots[main_slot])
			main_slot++;
		BUG_ON(main_slot >= ASSOC_ARRAY_FAN_OUT);
		return main_slot++;
	};

	/* Metadata keeps its slots, which the leaves must then avoid. */
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (edit->segment_cache[i] == 0xff) {
			main_node->slots[i] = ptr;
			if (assoc_array_ptr_is_node(ptr))
				edit->set_backpointers[nr_backpointers++] = &assoc_array_ptr_to_node(ptr)->back_pointer;
			else
				edit->set_backpointers[nr_backpointers++] =
					&assoc_array_ptr_to_shortcut(ptr)->back_pointer;
		}
	}
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (edit->segment_cache[i] == 0xff)
			continue;
		if (edit->segment_cache[i] == shared) {
			side->slots[side_slot++] = ptr;
			side->nr_leaves_on_branch++;
		} else {
			main_node->slots[next_main_slot()] = ptr;
		}
	}
	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == shared) {
		BUG_ON(side_slot >= ASSOC_ARRAY_FAN_OUT);
		edit->leaf_p = &side->slots[side_slot++];
		edit->adjust_count_on = side;
	} else {
		edit->leaf_p = &main_node->slots[next_main_slot()];
		edit->adjust_count_on = main_node;
	}
	BUG_ON(side_slot < 2);

	edit->set_backpointers_to = assoc_array_node_to_ptr(main_node);
	if (edit->excised_subtree) {
		struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(link_to);

		edit->set[0].ptr = parent_link(edit->array, sc->back_pointer, sc->parent_slot);
	} else {
		edit->set[0].ptr = parent_link(edit->array, node->back_pointer, node->parent_slot);
		edit->excised_meta[0] = node_ptr;
	}
	edit->set[0].to = link_to;
	return true;
}

/* The new key leaves a shortcut part way: a node at the first differing
 * level takes the shortcut's place, with what is left of the shortcut on
 * either side of it. */
static bool insert_at_wrong_shortcut(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
				     struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *sc = result->wrong_shortcut.shortcut;
	int level = result->wrong_shortcut.level;
	int diff = (__ffs(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
		   result->wrong_shortcut.sc_level;
	struct assoc_array_node *target = assoc_array_ptr_to_node(sc->next_node);
	struct assoc_array_node *main_node;

	BUG_ON(sc->back_pointer && assoc_array_ptr_is_shortcut(sc->back_pointer));
	main_node = new_node(edit, 0);
	if (!main_node)
		return false;
	main_node->back_pointer = sc->back_pointer;
	main_node->parent_slot = sc->parent_slot;
	main_node->nr_leaves_on_branch = target->nr_leaves_on_branch;
	edit->set[0].ptr = parent_link(edit->array, sc->back_pointer, sc->parent_slot);
	edit->set[0].to = assoc_array_node_to_ptr(main_node);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(sc);

	if (diff > level) {
		struct assoc_array_shortcut *before =
			copy_shortcut(sc, diff, sc->back_pointer, sc->parent_slot, assoc_array_node_to_ptr(main_node));

		if (!before)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(before);
		main_node->back_pointer = assoc_array_shortcut_to_ptr(before);
		main_node->parent_slot = 0;
		edit->set[0].to = assoc_array_shortcut_to_ptr(before);
	}

	int sc_slot = key_segment(sc->index_key[diff / ASSOC_ARRAY_KEY_CHUNK_SIZE], diff);

	if (diff + ASSOC_ARRAY_LEVEL_STEP < sc->skip_to_level) {
		struct assoc_array_shortcut *after = copy_shortcut(sc, sc->skip_to_level, assoc_array_node_to_ptr(main_node),
								   sc_slot, sc->next_node);

		if (!after)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(after);
		main_node->slots[sc_slot] = assoc_array_shortcut_to_ptr(after);
		edit->set_backpointers[0] = &target->back_pointer;
		edit->set_backpointers_to = assoc_array_shortcut_to_ptr(after);
	} else {
		main_node->slots[sc_slot] = sc->next_node;
		edit->set_parent_slot[0].p = &target->parent_slot;
		edit->set_parent_slot[0].to = sc_slot;
		edit->set_backpointers[0] = &target->back_pointer;
		edit->set_backpointers_to = assoc_array_node_to_ptr(main_node);
	}

	edit->leaf_p = &main_node->slots[sc_slot == 0 ? 1 : 0];
	edit->adjust_count_on = main_node;
	return true;
}

extern "C" {

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	struct assoc_array_walk_result result;
	struct assoc_array_edit *edit;
	bool ok = true;

	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case walk_status::tree_empty: {
		struct assoc_array_node *node = new_node(edit, 0);

		if (!node) {
			ok = false;
			break;
		}
		edit->leaf_p = &node->slots[0];
		edit->adjust_count_on = node;
		edit->set[0].ptr = &array->root;
		edit->set[0].to = assoc_array_node_to_ptr(node);
		break;
	}
	case walk_status::found_terminal_node: {
		struct assoc_array_node *node = result.terminal_node.node;
		int free_slot = -1;

		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			struct assoc_array_ptr *ptr = node->slots[i];

			if (!ptr) {
				free_slot = i;
			} else if (assoc_array_ptr_is_leaf(ptr) &&
				   ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
				edit->leaf_p = &node->slots[i];
				edit->dead_leaf = ptr;
				return edit;
			}
		}
		if (free_slot >= 0) {
			edit->leaf_p = &node->slots[free_slot];
			edit->adjust_count_on = node;
		} else {
			ok = insert_into_full_node(edit, ops, index_key, &result);
		}
		break;
	}
	case walk_status::found_wrong_shortcut:
		ok = insert_at_wrong_shortcut(edit, ops, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

} // extern "C"

static int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	struct assoc_array_delete_collapse_context *collapse =
		(struct assoc_array_delete_collapse_context *)iterator_data;

	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

/* Parent node of a node, stepping over a shortcut; NULL at the root. */
static struct assoc_array_node *parent_node(const struct assoc_array_node *node)
{
	struct assoc_array_ptr *parent = node->back_pointer;

	if (parent && assoc_array_ptr_is_shortcut(parent))
		parent = assoc_array_ptr_to_shortcut(parent)->back_pointer;
	return parent ? assoc_array_ptr_to_node(parent) : nullptr;
}

extern "C" {

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key)
{
	struct assoc_array_walk_result result;
	struct assoc_array_edit *edit;
	struct assoc_array_node *node;
	int slot = -1;

	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->ops_for_excised_subtree = &assoc_array_keep_objects_ops;
	edit->adjust_count_by = -1;

	if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node)
		goto not_found;
	node = result.terminal_node.node;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];

		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			slot = i;
			break;
		}
	}
	if (slot < 0)
		goto not_found;

	BUG_ON(array->nr_leaves_on_tree == 0);
	edit->dead_leaf = node->slots[slot];
	edit->leaf_p = &node->slots[slot];
	edit->adjust_count_on = node;

	if (array->nr_leaves_on_tree == 1) {
		/* The last leaf: the whole tree goes. */
		edit->set[0].ptr = &array->root;
		edit->excised_subtree = array->root;
		edit->leaf_p = nullptr;
		edit->adjust_count_on = nullptr;
		return edit;
	}

	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
		struct assoc_array_node *top = node, *up;
		bool has_meta = false;

		while ((up = parent_node(top)) && up->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1)
			top = up;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			if (node->slots[i] && assoc_array_ptr_is_meta(node->slots[i]))
				has_meta = true;
		if (top != node || has_meta) {
			/* What is left of the subtree fits in one node. */
			struct assoc_array_node *repl = new_node(edit, 0);
			struct assoc_array_delete_collapse_context collapse;

			if (!repl) {
				assoc_array_cancel_edit(edit);
				return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
			}
			repl->back_pointer = top->back_pointer;
			repl->parent_slot = top->parent_slot;
			repl->nr_leaves_on_branch = top->nr_leaves_on_branch;
			collapse.node = repl;
			collapse.skip_leaf = assoc_array_ptr_to_leaf(edit->dead_leaf);
			collapse.slot = 0;
			assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer,
						    assoc_array_delete_collapse_iterator, &collapse);
			BUG_ON((unsigned long)collapse.slot != top->nr_leaves_on_branch - 1);

			edit->set[0].ptr = parent_link(array, top->back_pointer, top->parent_slot);
			edit->set[0].to = assoc_array_node_to_ptr(repl);
			edit->excised_subtree = assoc_array_node_to_ptr(top);
			edit->leaf_p = nullptr;
			edit->adjust_count_on = repl;
		}
	}
	return edit;

not_found:
	assoc_array_cancel_edit(edit);
	return nullptr;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	struct assoc_array_edit *edit;

	if (!array->root)
		return nullptr;
	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->array = array;
	edit->ops = ops;
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;
	return edit;
}

} // extern "C"

static void assoc_array_rcu_cleanup(struct rcu_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf && edit->ops->free_object)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	free_meta(edit->excised_meta[0]);
	if (edit->excised_subtree) {
		struct assoc_array_ptr *sub = edit->excised_subtree;

		BUG_ON(assoc_array_ptr_is_leaf(sub));
		if (assoc_array_ptr_is_node(sub))
			assoc_array_ptr_to_node(sub)->back_pointer = nullptr;
		else
			assoc_array_ptr_to_shortcut(sub)->back_pointer = nullptr;
		assoc_array_destroy_subtree(sub, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

extern "C" {

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	struct assoc_array *array = edit->array;

	if (edit->leaf_p)
		smp_store_release(edit->leaf_p, edit->leaf);
	if (edit->set_parent_slot[0].p)
		WRITE_ONCE(*edit->set_parent_slot[0].p, edit->set_parent_slot[0].to);
	smp_wmb();
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (edit->set_backpointers[i])
			smp_store_release(edit->set_backpointers[i], edit->set_backpointers_to);
	for (int i = 0; i < 2; i++)
		if (edit->set[i].ptr)
			smp_store_release(edit->set[i].ptr, edit->set[i].to);

	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		struct assoc_array_node *node = edit->adjust_count_on;

		for (;;) {
			struct assoc_array_ptr *parent;

			node->nr_leaves_on_branch += edit->adjust_count_by;
			parent = node->back_pointer;
			if (!parent)
				break;
			if (assoc_array_ptr_is_shortcut(parent)) {
				parent = assoc_array_ptr_to_shortcut(parent)->back_pointer;
				BUG_ON(parent && assoc_array_ptr_is_shortcut(parent));
				if (!parent)
					break;
			}
			node = assoc_array_ptr_to_node(parent);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}
	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (int i = 0; i < 3; i++)
		free_meta(edit->new_meta[i]);
	kfree(edit);
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

} // extern "C"

/* Garbage collection copies the tree depth first, keeping the leaves the
 * iterator accepts, and compacts each copied node on the way back up. */
namespace {

struct gc_state {
	bool (*iterator)(void *object, void *iterator_data);
	void *iterator_data;
	bool nomem;
};

} // namespace

static void link_child(struct assoc_array_node *node, int slot, struct assoc_array_ptr *child)
{
	if (assoc_array_ptr_is_node(child)) {
		assoc_array_ptr_to_node(child)->back_pointer = assoc_array_node_to_ptr(node);
		assoc_array_ptr_to_node(child)->parent_slot = slot;
	} else {
		assoc_array_ptr_to_shortcut(child)->back_pointer = assoc_array_node_to_ptr(node);
		assoc_array_ptr_to_shortcut(child)->parent_slot = slot;
	}
	node->slots[slot] = child;
}

/* Moves the leaves of small children into the node's free slots, each
 * child's own slot counting as free. */
static void gc_compact(struct assoc_array_node *node)
{
	bool again;

	do {
		unsigned long count = 0;
		int free = 0;
		bool kept_child = false, folded = false;

		again = false;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			struct assoc_array_ptr *ptr = node->slots[i];

			if (!ptr)
				free++;
			else if (assoc_array_ptr_is_leaf(ptr))
				count++;
			else
				count += branch_count(ptr);
		}
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			struct assoc_array_ptr *ptr = node->slots[i];

			if (!ptr || assoc_array_ptr_is_leaf(ptr))
				continue;
			if (branch_count(ptr) > (unsigned long)free + 1) {
				kept_child = true;
				continue;
			}
			/* Small branches lost their shortcuts and their
			 * children when they were copied. */
			BUG_ON(assoc_array_ptr_is_shortcut(ptr));
			struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
			int to = 0;

			node->slots[i] = nullptr;
			free++;
			for (int j = 0; j < ASSOC_ARRAY_FAN_OUT; j++) {
				struct assoc_array_ptr *leaf = child->slots[j];

				if (!leaf)
					continue;
				BUG_ON(assoc_array_ptr_is_meta(leaf));
				while (to < ASSOC_ARRAY_FAN_OUT && node->slots[to])
					to++;
				BUG_ON(to >= ASSOC_ARRAY_FAN_OUT);
				node->slots[to] = leaf;
				free--;
			}
			kfree(child);
			folded = true;
		}
		node->nr_leaves_on_branch = count;
		if (kept_child && folded && count <= ASSOC_ARRAY_FAN_OUT)
			again = true;
	} while (again);
}

static struct assoc_array_ptr *gc_copy(const struct assoc_array_ptr *old, gc_state *gc);

/* The copy of a node, or NULL when nothing below it is kept. */
static struct assoc_array_ptr *gc_copy_node(const struct assoc_array_node *old, gc_state *gc)
{
	struct assoc_array_node *node = (struct assoc_array_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	int used = 0, last = -1;

	if (!node) {
		gc->nomem = true;
		return nullptr;
	}
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = old->slots[i];

		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (gc->iterator(assoc_array_ptr_to_leaf(ptr), gc->iterator_data))
				node->slots[i] = ptr;
			continue;
		}
		struct assoc_array_ptr *child = gc_copy(ptr, gc);

		if (gc->nomem) {
			assoc_array_destroy_subtree(assoc_array_node_to_ptr(node), &assoc_array_keep_objects_ops);
			return nullptr;
		}
		if (child)
			link_child(node, i, child);
	}
	gc_compact(node);
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (node->slots[i]) {
			used++;
			last = i;
		}
	if (!used) {
		kfree(node);
		return nullptr;
	}
	/* A node whose only slot leads to a shortcut gives way to it: the
	 * shortcut's key holds every bit from the start. */
	if (used == 1 && assoc_array_ptr_is_shortcut(node->slots[last])) {
		struct assoc_array_ptr *sc = node->slots[last];

		kfree(node);
		return sc;
	}
	return assoc_array_node_to_ptr(node);
}

static struct assoc_array_ptr *gc_copy(const struct assoc_array_ptr *old, gc_state *gc)
{
	if (assoc_array_ptr_is_node(old))
		return gc_copy_node(assoc_array_ptr_to_node(old), gc);

	const struct assoc_array_shortcut *old_sc = assoc_array_ptr_to_shortcut(old);
	struct assoc_array_ptr *below = gc_copy_node(assoc_array_ptr_to_node(old_sc->next_node), gc);

	if (!below)
		return nullptr;
	/* A shortcut above a branch that fits in one node, or above another
	 * shortcut, is dropped: a node of leaves alone serves at any level. */
	if (assoc_array_ptr_is_shortcut(below) || branch_count(below) <= ASSOC_ARRAY_FAN_OUT)
		return below;

	struct assoc_array_shortcut *sc = copy_shortcut(old_sc, old_sc->skip_to_level, nullptr, 0, below);

	if (!sc) {
		gc->nomem = true;
		assoc_array_destroy_subtree(below, &assoc_array_keep_objects_ops);
		return nullptr;
	}
	assoc_array_ptr_to_node(below)->back_pointer = assoc_array_shortcut_to_ptr(sc);
	assoc_array_ptr_to_node(below)->parent_slot = 0;
	return assoc_array_shortcut_to_ptr(sc);
}

extern "C" {

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_edit *edit;
	struct assoc_array_ptr *new_root;
	gc_state gc = {iterator, iterator_data, false};

	if (!array->root)
		return 0;
	edit = (struct assoc_array_edit *)kzalloc(sizeof(*edit), GFP_KERNEL);
	if (!edit)
		return -ENOMEM;
	edit->array = array;
	edit->ops = ops;
	edit->ops_for_excised_subtree = &assoc_array_keep_objects_ops;
	edit->excised_subtree = array->root;

	new_root = gc_copy(array->root, &gc);
	if (gc.nomem) {
		kfree(edit);
		return -ENOMEM;
	}
	if (new_root) {
		if (assoc_array_ptr_is_node(new_root)) {
			assoc_array_ptr_to_node(new_root)->back_pointer = nullptr;
			assoc_array_ptr_to_node(new_root)->parent_slot = 0;
		} else {
			assoc_array_ptr_to_shortcut(new_root)->back_pointer = nullptr;
			assoc_array_ptr_to_shortcut(new_root)->parent_slot = 0;
		}
	}
	edit->set[0].ptr = &array->root;
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = new_root ? branch_count(new_root) : 0;
	return 0;
}

} // extern "C"
