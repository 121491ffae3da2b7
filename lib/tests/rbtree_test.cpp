/*
 * Drives the red-black tree through inserts, erases, lookups, walks and node replacement, and
 * compares it with a std::set holding the same keys. After changes, validate_tree walks the whole
 * tree and checks links, key order, colours and black heights, and that the node count equals the
 * model's. Nodes are embedded in items that the tests own: the tree only links them, so an item
 * has to stay in place while it is linked. The model must be updated together with the tree before
 * each check.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include <host/fast_assert.h>
#include <korvu/rbtree_augmented.h>

namespace rbtree_test {

namespace {

// The key decides the node's place, so it must not change while the node is linked.
struct item {
	struct rb_node rb;
	int key;
};

item *entry(const struct rb_node *n) { return rb_entry(n, item, rb); }

bool less(struct rb_node *a, const struct rb_node *b) { return entry(a)->key < entry(b)->key; }

// Gives -1, 0 or 1; the second comparison yields 1 for a larger key and 0 for an equal one.
int cmp_key(const void *key, const struct rb_node *n)
{
	int k = *(const int *)key;
	return k < entry(n)->key ? -1 : k > entry(n)->key;
}

// Checks every invariant below node; returns the black height.
int validate(const struct rb_node *node, const struct rb_node *parent, long lo, long hi,
	     size_t *count)
{
	// A missing child counts as a black leaf of height 1. A black root with two red children thus
	// gets 1 from each side and returns 2.
	if (!node)
		return 1;
	EXPECT_EQ_FAST(rb_parent(node), parent);
	// The word holds the parent's address with the colour in bit 0; bit 1 belongs to neither and
	// must stay clear.
	EXPECT_EQ_FAST(node->__rb_parent_color & 2, 0u);
	// The bounds come from the ancestors, so a node misplaced deep in a subtree is caught even
	// when it is in order with its own parent.
	EXPECT_GE_FAST(entry(node)->key, lo);
	EXPECT_LE_FAST(entry(node)->key, hi);
	if (rb_is_red(node)) {
		EXPECT_TRUE_FAST(!node->rb_left || rb_is_black(node->rb_left)) << "red-red at " << entry(node)->key;
		EXPECT_TRUE_FAST(!node->rb_right || rb_is_black(node->rb_right)) << "red-red at " << entry(node)->key;
	}
	(*count)++;
	int l = validate(node->rb_left, node, lo, entry(node)->key, count);
	int r = validate(node->rb_right, node, entry(node)->key, hi, count);
	// Every path down must pass the same number of black nodes; comparing the two sides at each
	// node proves it for the whole tree.
	EXPECT_EQ_FAST(l, r) << "black heights differ at " << entry(node)->key;
	return l + rb_is_black(node);
}

// The count reveals nodes lost by a bad relink. A fatal failure leaves only this function, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void validate_tree(const struct rb_root *root, const std::set<int> &model)
{
	size_t count = 0;
	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node));
	}
	validate(root->rb_node, nullptr, LONG_MIN, LONG_MAX, &count);
	ASSERT_EQ(count, model.size());
}

std::vector<int> forward(const struct rb_root *root)
{
	std::vector<int> out;
	for (struct rb_node *n = rb_first(root); n; n = rb_next(n))
		out.push_back(entry(n)->key);
	return out;
}

std::vector<int> backward(const struct rb_root *root)
{
	std::vector<int> out;
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		out.push_back(entry(n)->key);
	return out;
}

TEST(Rbtree, RandomOperationsKeepInvariantsAndMatchModel)
{
	// The fixed seed repeats the same operations on every run.
	std::mt19937 rng(7);
	const int range = 2000;
	// Key k always sits in pool[k], so a node to erase is found without the tree. The vector never
	// grows, as moving the items would break the links.
	std::vector<item> pool(range);
	struct rb_root_cached root = RB_ROOT_CACHED;
	std::set<int> model;

	for (int i = 0; i < range; i++) {
		pool[i].key = i;
		RB_CLEAR_NODE(&pool[i].rb);
	}

	for (int step = 0; step < 30000; step++) {
		int k = rng() % range;
		// Bias towards growth first and shrinking later, so both deep
		// trees and the empty tree are reached.
		bool insert = (int)(rng() % 100) < (step < 15000 ? 65 : 35);
		if (insert && !model.count(k)) {
			// Returns the node if it became the leftmost one, otherwise null.
			struct rb_node *first = rb_add_cached(&pool[k].rb, &root, less);
			EXPECT_EQ(first != nullptr, k < *model.begin() || model.empty());
			model.insert(k);
		} else if (!insert && model.count(k)) {
			rb_erase_cached(&pool[k].rb, &root);
			RB_CLEAR_NODE(&pool[k].rb);
			model.erase(k);
		} else {
			// Inserting a present key or erasing an absent one becomes a lookup instead; the tree
			// is unchanged, so the checks below are skipped.
			struct rb_node *found = rb_find(&k, &root.rb_root, cmp_key);
			EXPECT_EQ(found != nullptr, model.count(k) == 1);
			continue;
		}
		ASSERT_NO_FATAL_FAILURE(validate_tree(&root.rb_root, model));
		if (model.empty()) {
			ASSERT_EQ(root.rb_leftmost, nullptr);
		} else {
			// The cached leftmost node has to follow when the smallest key is erased or a smaller
			// one arrives.
			ASSERT_EQ(entry(root.rb_leftmost)->key, *model.begin());
		}
		if (step % 500 == 0) {
			ASSERT_EQ(forward(&root.rb_root), std::vector<int>(model.begin(), model.end()));
			ASSERT_EQ(backward(&root.rb_root), std::vector<int>(model.rbegin(), model.rend()));
		}
	}
}

// Sequential keys drive the rotations of one side only, repeatedly.
TEST(Rbtree, AscendingAndDescendingInsertsThenEraseFromBothEnds)
{
	for (bool ascending : {true, false}) {
		std::vector<item> pool(1000);
		struct rb_root root = RB_ROOT;
		std::set<int> model;
		for (int i = 0; i < 1000; i++) {
			pool[i].key = ascending ? i : 999 - i;
			rb_add(&pool[i].rb, &root, less);
			model.insert(pool[i].key);
		}
		ASSERT_NO_FATAL_FAILURE(validate_tree(&root, model));
		for (int i = 0; i < 500; i++) {
			// Takes the smallest and largest keys left: 0 and 999 first, 499 and 500 last, so 500
			// rounds empty the tree.
			for (int k : {i, 999 - i}) {
				// In the descending run key k was stored at pool[999 - k], so the index is
				// mirrored to erase the key that the model drops.
				rb_erase(&pool[ascending ? k : 999 - k].rb, &root);
				model.erase(k);
			}
			ASSERT_NO_FATAL_FAILURE(validate_tree(&root, model));
		}
		EXPECT_EQ(root.rb_node, nullptr);
	}
}

TEST(Rbtree, EdgeCases)
{
	item a{{}, 1}, b{{}, 2}, c{{}, 3};
	struct rb_root root = RB_ROOT;

	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);
	EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

	// The first node becomes the black root: no parent, colour 1.
	rb_add(&a.rb, &root, less);
	EXPECT_EQ(a.rb.__rb_parent_color, 1u);
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);

	// Erasing the only node empties the root.
	rb_erase(&a.rb, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));

	// A cleared node has no neighbours.
	RB_CLEAR_NODE(&a.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&a.rb));
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);

	// b at the root, a left, c right: erasing b makes c (its successor
	// and right child) the root, keeping its place.
	rb_add(&b.rb, &root, less);
	rb_add(&a.rb, &root, less);
	rb_add(&c.rb, &root, less);
	rb_erase(&b.rb, &root);
	EXPECT_EQ(root.rb_node, &c.rb);
	EXPECT_EQ(c.rb.rb_left, &a.rb);
	EXPECT_EQ(rb_parent(&a.rb), &c.rb);
	ASSERT_NO_FATAL_FAILURE(validate_tree(&root, {1, 3}));
}

TEST(Rbtree, PostorderVisitsChildrenFirstAndAllowsFreeing)
{
	std::mt19937 rng(8);
	struct rb_root root = RB_ROOT;
	std::set<int> keys;
	// The set swallows repeated draws, so this goes on until there are 500 distinct keys.
	while (keys.size() < 500)
		keys.insert(rng() % 100000);
	for (int k : keys) {
		item *it = new item{{}, k};
		rb_add(&it->rb, &root, less);
	}

	// Record the children of every node before the walk frees them.
	std::set<const struct rb_node *> seen;
	size_t visited = 0;
	for (struct rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
		if (n->rb_left) {
			// A child has to be in seen already when its parent comes up.
			EXPECT_TRUE(seen.count(n->rb_left));
		}
		if (n->rb_right) {
			EXPECT_TRUE(seen.count(n->rb_right));
		}
		// The insertion fails for a node visited before, so a repeat is caught here and a missed
		// node by the count.
		EXPECT_TRUE(seen.insert(n).second);
		visited++;
	}
	EXPECT_EQ(visited, keys.size());

	item *pos, *n;
	size_t freed = 0;
	// The next entry is fetched before the body runs, so pos may be freed. Since a parent comes
	// after its children, the walk never needs a node already deleted. The root is left dangling
	// and must not be used again.
	rbtree_postorder_for_each_entry_safe(pos, n, &root, rb)
	{
		delete pos; // the sanitizer catches any later use
		freed++;
	}
	EXPECT_EQ(freed, keys.size());
}

TEST(Rbtree, ReplaceKeepsShapeAndColours)
{
	std::vector<item> pool(50);
	struct rb_root root = RB_ROOT;
	std::set<int> model;
	for (int i = 0; i < 50; i++) {
		pool[i].key = i * 2;
		rb_add(&pool[i].rb, &root, less);
		model.insert(i * 2);
	}

	// Covers both ends and two keys between; index 0 takes the RCU variant and the odd ones the
	// plain one.
	for (int i : {0, 17, 31, 49}) {
		item *victim = &pool[i];
		item *repl = new item{{}, victim->key};
		// Read before the swap, because the replacement has to take over the victim's colour for
		// the black heights to stay equal.
		unsigned long colour = rb_color(&victim->rb);
		if (i % 2)
			rb_replace_node(&victim->rb, &repl->rb, &root);
		else
			rb_replace_node_rcu(&victim->rb, &repl->rb, &root);
		EXPECT_EQ(rb_color(&repl->rb), colour);
		ASSERT_NO_FATAL_FAILURE(validate_tree(&root, model));
		// The key is the same, so comparing addresses is what shows that the new node was linked
		// in.
		EXPECT_EQ(rb_find(&repl->key, &root, cmp_key), &repl->rb);
		// Unlinked before the delete, or the tree would point to freed memory.
		rb_erase(&repl->rb, &root);
		model.erase(repl->key);
		delete repl;
	}
	ASSERT_NO_FATAL_FAILURE(validate_tree(&root, model));
}

} // namespace

} // namespace rbtree_test
