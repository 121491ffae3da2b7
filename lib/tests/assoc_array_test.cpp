/*
 * Drives the associative array in user space and compares it, after nearly every change, with a
 * std::map that holds the same objects. Array wraps each insertion and removal so that tree and
 * map move together, and its agree() runs the structural Checker, looks up every key of the map
 * and compares a full walk. A global count of live objects ties the tests together: the fixture
 * zeroes it before a test and expects zero afterwards, when the Array has been destroyed and a
 * grace period has passed. Tests that collect, clear or apply edits directly must update the map
 * themselves.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alloc_failures.h"
#include <korvu/assoc_array.h>
#include <korvu/err.h>
#include <korvu/rcupdate.h>

namespace assoc_array_test {

namespace {

constexpr int kWords = 3;

// The order serves std::map alone and compares w[0] first as a whole number, whereas the tree
// consumes a key from its lowest bits upwards.
struct Key {
	u64 w[kWords];
	bool operator<(const Key &o) const
	{
		for (int i = 0; i < kWords; i++)
			if (w[i] != o.w[i])
				return w[i] < o.w[i];
		return false;
	}
};

struct Obj {
	Key key;
	int id;
};

// Raised by new_obj and lowered wherever an object is deleted, be it by free_object or by a caller
// whose object did not stay in a tree. A leak leaves it above zero, an extra free below.
int live_objects;
// Addresses for membership tests only: the objects behind them are gone and must not be
// dereferenced.
std::set<const Obj *> freed;
/* Shortcuts the checker met ending inside the first key word and past it. */
long short_shortcuts, long_shortcuts;

// Levels from 192 on read as zero, so callers may ask beyond the end of the key.
unsigned long key_chunk(const Key *k, int level)
{
	int w = level / 64;
	return w < kWords ? k->w[w] : 0;
}

// Finds the lowest differing bit over the whole key, or -1 when equal. Keys that differ first at
// bit 8 of w[1] give 64 + 8 = 72.
int first_difference(const Key *a, const Key *b)
{
	for (int w = 0; w < kWords; w++)
		if (a->w[w] != b->w[w])
			return w * 64 + __builtin_ctzll(a->w[w] ^ b->w[w]);
	return -1;
}

const struct assoc_array_ops kOps = {
	.get_key_chunk = [](const void *k, int level) { return key_chunk((const Key *)k, level); },
	.get_object_key_chunk = [](const void *o, int level) { return key_chunk(&((const Obj *)o)->key, level); },
	.compare_object =
		[](const void *o, const void *k) { return first_difference(&((const Obj *)o)->key, (const Key *)k) < 0; },
	.diff_objects = [](const void *o, const void *k) { return first_difference(&((const Obj *)o)->key, (const Key *)k); },
	.free_object =
		[](void *o) {
			freed.insert((const Obj *)o);
			live_objects--;
			delete (Obj *)o;
		},
};

Obj *new_obj(const Key &k, int id)
{
	live_objects++;
	return new Obj{k, id};
}

// The four key bits that choose a slot at this level: 0xabc gives 0xc at level 0 and 0xb at level
// 4. Levels are multiples of 4, so a segment does not straddle two words.
int segment(const Key &k, int level) { return (key_chunk(&k, level) >> (level % 64)) & 15; }

/* Whether a and b agree on bits [from, to). */
bool same_bits(const Key &a, const unsigned long *b, int from, int to)
{
	for (int bit = from; bit < to; bit++)
		if (((key_chunk(&a, bit) >> (bit % 64)) & 1) != ((b[bit / 64] >> (bit % 64)) & 1))
			return false;
	return true;
}

/* Walks the whole structure: links both ways, counts, every leaf placed by
 * its key, every shortcut's key shared below it. Empty when all holds. */
struct Checker {
	std::string fault;
	std::vector<const Obj *> leaves;
	// Set for a check right after a collection, when a branch of 16 leaves or fewer must have been
	// folded into one node. Plain deletions need not reach that state, so other checks leave it
	// off.
	bool compacted = false;

	// The first fault is kept, since later ones may merely follow from it.
	void fail(const std::string &what)
	{
		if (fault.empty())
			fault = what;
	}

	/* Leaves below ptr standing at level; prefix constraints checked by
	 * the caller on the returned leaves. */
	unsigned long visit(const struct assoc_array_ptr *ptr, const struct assoc_array_ptr *parent, int slot,
			    int level, std::vector<const Obj *> &below)
	{
		if (assoc_array_ptr_is_shortcut(ptr)) {
			const struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(ptr);

			(sc->skip_to_level > 64 ? long_shortcuts : short_shortcuts)++;

			// Back pointer and slot must name the very place the walk came from.
			if (sc->back_pointer != parent || sc->parent_slot != slot)
				fail("shortcut links back wrongly");
			// A shortcut has to advance, and to stop where a segment begins.
			if (sc->skip_to_level <= level || sc->skip_to_level % 4)
				fail("shortcut skips to " + std::to_string(sc->skip_to_level) + " from " +
				     std::to_string(level));
			// Rounds up to whole words: a skip to 12 or 64 needs one word, a skip to 68 two. For
			// 68 the second word may use its low 4 bits only; at an exact multiple of 64 the last
			// word is full and has no spare bits to test.
			int words = (sc->skip_to_level + 63) / 64;
			if (sc->skip_to_level % 64 && sc->index_key[words - 1] >> (sc->skip_to_level % 64))
				fail("shortcut key has bits past its level");
			const struct assoc_array_ptr *next = sc->next_node;
			// Two shortcuts in a row count as a fault, for they should have been merged; the
			// branch is then left unvisited.
			if (!assoc_array_ptr_is_node(next)) {
				fail("shortcut leads to a non-node");
				return 0;
			}
			std::vector<const Obj *> mine;
			// A node under a shortcut records slot 0, and its segment starts where the shortcut
			// ends.
			unsigned long n = visit(next, ptr, 0, sc->skip_to_level, mine);
			// The comparison starts at bit 0, so the shortcut's key must repeat the whole prefix
			// from the root, not just the part it skips.
			for (const Obj *o : mine)
				if (!same_bits(o->key, sc->index_key, 0, sc->skip_to_level))
					fail("leaf " + std::to_string(o->id) + " below a shortcut it does not share");
			if (compacted && n <= 16)
				fail("shortcut above a branch of " + std::to_string(n));
			below.insert(below.end(), mine.begin(), mine.end());
			return n;
		}
		const struct assoc_array_node *node = assoc_array_ptr_to_node(ptr);
		unsigned long n = 0;
		bool has_meta = false, has_any = false;

		if (node->back_pointer != parent || node->parent_slot != slot)
			fail("node links back wrongly");
		// Looks for child branches first, because the rule for small nodes below depends on
		// whether there are any.
		for (int i = 0; i < 16; i++)
			if (node->slots[i] && assoc_array_ptr_is_meta(node->slots[i]))
				has_meta = true;
		for (int i = 0; i < 16; i++) {
			const struct assoc_array_ptr *p = node->slots[i];

			if (!p)
				continue;
			has_any = true;
			if (assoc_array_ptr_is_leaf(p)) {
				const Obj *o = (const Obj *)assoc_array_ptr_to_leaf(p);
				// A leaf may sit in any free slot, but not while the slot of its own segment leads
				// to a branch: a lookup would go down there and miss it.
				const struct assoc_array_ptr *at = node->slots[segment(o->key, level)];
				if (at && assoc_array_ptr_is_meta(at))
					fail("leaf " + std::to_string(o->id) + " beside the branch of its segment");
				below.push_back(o);
				n++;
				continue;
			}
			std::vector<const Obj *> mine;
			// Each node uses up one segment of four bits, hence level + 4 for its children.
			n += visit(p, ptr, i, level + 4, mine);
			for (const Obj *o : mine)
				if (segment(o->key, level) != i)
					fail("leaf " + std::to_string(o->id) + " in the branch of another segment");
			below.insert(below.end(), mine.begin(), mine.end());
		}
		/* A branch emptied by deletions may stay below a large parent,
		 * never at the top. */
		if (!has_any && !parent)
			fail("empty root node");
		// The stored count covers the whole branch, leaves in child nodes included.
		if (node->nr_leaves_on_branch != n)
			fail("node counts " + std::to_string(node->nr_leaves_on_branch) + " leaves of " +
			     std::to_string(n));
		if (compacted && has_meta && n <= 16)
			fail("node with children holds only " + std::to_string(n));
		return n;
	}

	// A recorded fault is not reset here, so each check needs a fresh Checker, as check()
	// provides.
	std::string run(const struct assoc_array *array)
	{
		leaves.clear();
		if (!array->root) {
			if (array->nr_leaves_on_tree)
				fail("empty tree counts leaves");
			return fault;
		}
		unsigned long n = visit(array->root, nullptr, 0, 0, leaves);
		if (n != array->nr_leaves_on_tree)
			fail("tree counts " + std::to_string(array->nr_leaves_on_tree) + " of " + std::to_string(n));
		return fault;
	}
};

std::string check(const struct assoc_array *array, bool compacted = false)
{
	Checker c;
	c.compacted = compacted;
	return c.run(array);
}

// Expects a node or a shortcut, not a leaf. One step past a shortcut is enough, because it leads
// straight to a node.
unsigned long branch_leaves(const struct assoc_array_ptr *p)
{
	if (assoc_array_ptr_is_shortcut(p))
		p = assoc_array_ptr_to_shortcut(p)->next_node;
	return assoc_array_ptr_to_node(p)->nr_leaves_on_branch;
}

// A multiset, so that a leaf visited twice shows up as a difference from the model.
std::multiset<const Obj *> iterate_all(const struct assoc_array *array)
{
	std::multiset<const Obj *> seen;
	assoc_array_iterate(
		array,
		[](const void *o, void *d) {
			((std::multiset<const Obj *> *)d)->insert((const Obj *)o);
			return 0;
		},
		&seen);
	return seen;
}

/* An array with its model: key to object. */
struct Array {
	struct assoc_array a;
	std::map<Key, Obj *> model;

	Array() { assoc_array_init(&a); }
	// Replaced and removed objects are freed after a grace period, so waiting here lets the
	// fixture's TearDown find the count at zero.
	~Array()
	{
		assoc_array_destroy(&a, &kOps);
		synchronize_rcu();
	}

	int insert(const Key &k, int id)
	{
		Obj *o = new_obj(k, id);
		struct assoc_array_edit *e = assoc_array_insert(&a, &kOps, &k, o);
		// On failure the new object still belongs to the caller and the model stays untouched,
		// which lets the allocation test simply try again.
		if (IS_ERR(e)) {
			live_objects--;
			delete o;
			return PTR_ERR(e);
		}
		assoc_array_apply_edit(e);
		// If the key was present this overwrites the old pointer; the tree frees the replaced
		// object itself.
		model[k] = o;
		return 0;
	}

	int remove(const Key &k)
	{
		struct assoc_array_edit *e = assoc_array_delete(&a, &kOps, &k);
		// Null means that the key is absent, as opposed to an edit that could not be built.
		if (!e)
			return -ENOENT;
		if (IS_ERR(e))
			return PTR_ERR(e);
		assoc_array_apply_edit(e);
		model.erase(k);
		return 0;
	}

	std::string agree()
	{
		std::string f = check(&a);
		if (!f.empty())
			return f;
		if (a.nr_leaves_on_tree != model.size())
			return "tree holds " + std::to_string(a.nr_leaves_on_tree) + ", model " +
			       std::to_string(model.size());
		std::multiset<const Obj *> want;
		for (auto &[k, o] : model) {
			// Compares pointers rather than keys, so a stale object left behind by a replacement
			// is caught too.
			if (assoc_array_find(&a, &kOps, &k) != o)
				return "key of " + std::to_string(o->id) + " not found";
			want.insert(o);
		}
		if (iterate_all(&a) != want)
			return "a walk does not see each leaf once";
		return "";
	}
};

/* Keys from families that share long prefixes, so that the tree grows
 * shortcuts inside a word, across words, and splits them again. */
Key random_key(std::mt19937_64 &rng)
{
	Key k = {};
	switch (rng() % 4) {
	case 0:
		// 4096 possible keys that differ in the low 12 bits, which makes the tree broad near the
		// root.
		k.w[0] = rng() % 4096;
		break;
	case 1:
		// These share their first 72 bits and differ in bits 72 to 77, so a shortcut above them
		// ends in the second word.
		k.w[0] = 0x5a5a5a5a5a5a5a5aULL;
		k.w[1] = (rng() % 64) << 8;
		break;
	case 2:
		// Shares w[0] and w[1] with one key of the family above and branches in the third word.
		// Shifted by 60, the top bit of the five falls off, so 3 and 19 give the same key; such
		// duplicates turn an insertion into a replacement.
		k.w[0] = 0x5a5a5a5a5a5a5a5aULL;
		k.w[1] = 0x100;
		k.w[2] = (rng() % 32) << (rng() % 2 ? 4 : 60);
		break;
	default:
		// The low 20 bits are zero and the keys differ in bits 20 to 25, with equal high bits that
		// no lookup needs to tell them apart.
		k.w[0] = 0x0123000000000000ULL | ((rng() % 48) << 20);
		break;
	}
	return k;
}

class AssocArrayTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		live_objects = 0;
		freed.clear();
	}
	void TearDown() override { EXPECT_EQ(live_objects, 0); }
};

TEST_F(AssocArrayTest, RandomOperationsMatchAMap)
{
	// A fixed seed makes a failing step repeatable.
	std::mt19937_64 rng(98);
	Array t;

	short_shortcuts = long_shortcuts = 0;
	for (int step = 0; step < 4000; step++) {
		Key k = random_key(rng);
		// Of ten values five insert, four remove, and 9 collects, but only on steps divisible by
		// 50; otherwise it changes nothing.
		unsigned op = rng() % 10;

		if (op < 5) {
			ASSERT_EQ(t.insert(k, step), 0);
		} else if (op < 9) {
			// Asked before the removal, which erases the key from the model.
			bool present = t.model.count(k);
			ASSERT_EQ(t.remove(k), present ? 0 : -ENOENT);
		} else if (step % 50 == 0) {
			/* Keep about two thirds; the refused go after a grace period. */
			std::vector<Obj *> refused;
			auto keep = [](void *o, void *d) {
				if (((Obj *)o)->id % 3)
					return true;
				((std::vector<Obj *> *)d)->push_back((Obj *)o);
				return false;
			};
			ASSERT_EQ(assoc_array_gc(&t.a, &kOps, keep, &refused), 0);
			ASSERT_EQ(check(&t.a, true), "") << "after gc at step " << step;
			synchronize_rcu();
			for (Obj *o : refused) {
				// The key is read from the object, so the model entry has to go before the object
				// is freed.
				t.model.erase(o->key);
				kOps.free_object(o);
			}
		}
		ASSERT_EQ(t.agree(), "") << "after step " << step << " op " << op;
	}
	EXPECT_GT(t.model.size(), 100u);
	// Shows that the random keys really produced shortcuts of both lengths; otherwise their checks
	// would have passed unused.
	EXPECT_GT(short_shortcuts, 0);
	EXPECT_GT(long_shortcuts, 0);
}

/* Sixteen keys sharing their low 12 bits fill the root; the seventeenth,
 * sharing them too, puts a shortcut to level 12 above two nodes. */
TEST_F(AssocArrayTest, SeventeenthSharedSegmentMakesAShortcut)
{
	Array t;

	for (int i = 0; i < 17; i++)
		ASSERT_EQ(t.insert(Key{{0xabcULL | (u64)i << 12}}, i), 0);
	ASSERT_EQ(t.agree(), "");
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(t.a.root));
	const struct assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(t.a.root);
	EXPECT_EQ(sc->skip_to_level, 12);
	EXPECT_EQ(sc->index_key[0], 0xabcu);
	// Key 16 is 0x10abc, whose segment at level 12 is 0 like that of key 0. Those two move into
	// one child node and the other fifteen stay as leaves: one child, 17 leaves in all.
	const struct assoc_array_node *main_node = assoc_array_ptr_to_node(sc->next_node);
	int children = 0;
	for (auto *p : main_node->slots)
		children += p && assoc_array_ptr_is_node(p);
	EXPECT_EQ(children, 1);
	EXPECT_EQ(main_node->nr_leaves_on_branch, 17u);

	/* A key that leaves the shortcut at bit 4 splits it. */
	ASSERT_EQ(t.insert(Key{{0xa0cULL}}, 100), 0);
	ASSERT_EQ(t.agree(), "");
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(t.a.root));
	EXPECT_EQ(assoc_array_ptr_to_shortcut(t.a.root)->skip_to_level, 4);

	/* Removing one of the seventeen folds their branch into one node. */
	ASSERT_EQ(t.remove(Key{{0xabcULL | 5ULL << 12}}), 0);
	ASSERT_EQ(t.agree(), "");
	// The node at level 4 counts the sixteen remaining keys plus 0xa0c, hence 17 again, while its
	// one branch holds 16.
	const struct assoc_array_node *top = assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(t.a.root)->next_node);
	EXPECT_EQ(top->nr_leaves_on_branch, 17u);
	for (auto *p : top->slots)
		if (p && assoc_array_ptr_is_meta(p))
			EXPECT_EQ(branch_leaves(p), 16u);
}

/* A full node of leaves below a shortcut, all sharing the node's segment
 * with the new key, needs a longer shortcut, not a second one below the
 * first. */
TEST_F(AssocArrayTest, ShortcutBelowAShortcutIsMerged)
{
	Array t;

	for (int i = 0; i < 17; i++)
		ASSERT_EQ(t.insert(Key{{0xabcULL | (u64)i << 12}}, i), 0);
	/* Deleting one folds the branch into one node below the shortcut. */
	ASSERT_EQ(t.remove(Key{{0xabcULL | 16ULL << 12}}), 0);
	// Leaves 0xabc alone. The next fifteen keys differ from it first at bit 20 or above, so the
	// node at level 12 becomes full with sixteen leaves that all have segment 0 there.
	for (int i = 1; i < 16; i++)
		ASSERT_EQ(t.remove(Key{{0xabcULL | (u64)i << 12}}), 0);
	for (int j = 1; j < 16; j++)
		ASSERT_EQ(t.insert(Key{{0xabcULL | (u64)j << 20}}, 100 + j), 0);
	ASSERT_EQ(t.agree(), "");
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(t.a.root));
	ASSERT_EQ(assoc_array_ptr_to_shortcut(t.a.root)->skip_to_level, 12);

	// The seventeenth key also has zeros in bits 12 to 19. Segments 12 and 16 cannot tell the keys
	// apart, so the shortcut must reach level 20.
	ASSERT_EQ(t.insert(Key{{0xabcULL | 16ULL << 20}}, 200), 0);
	ASSERT_EQ(t.agree(), "");
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(t.a.root));
	EXPECT_EQ(assoc_array_ptr_to_shortcut(t.a.root)->skip_to_level, 20);
	ASSERT_EQ(t.remove(Key{{0xabcULL | 3ULL << 20}}), 0);
	ASSERT_EQ(t.agree(), "");
}

TEST_F(AssocArrayTest, CollapseLeavesOneNodeOfSixteen)
{
	Array t;

	/* Keys 0 and 16 share the root's segment 0: a split puts them in a
	 * node of their own. */
	for (int i = 0; i < 17; i++)
		ASSERT_EQ(t.insert(Key{{(u64)i}}, i), 0);
	// Keys 0 to 15 differ in their lowest segment, so there is no common prefix to skip and the
	// root stays a node.
	ASSERT_TRUE(assoc_array_ptr_is_node(t.a.root));
	ASSERT_EQ(t.agree(), "");
	// With sixteen leaves left the child node is no longer needed, and each root slot must hold a
	// leaf.
	ASSERT_EQ(t.remove(Key{{3}}), 0);
	ASSERT_EQ(t.agree(), "");
	/* The root now holds sixteen leaves and nothing else. */
	const struct assoc_array_node *root = assoc_array_ptr_to_node(t.a.root);
	int leaves = 0;
	for (auto *p : root->slots) {
		ASSERT_TRUE(p);
		leaves += assoc_array_ptr_is_leaf(p);
	}
	EXPECT_EQ(leaves, 16);
}

TEST_F(AssocArrayTest, ReplacedObjectIsFreedAfterAGracePeriod)
{
	Array t;
	Key k{{42}};

	ASSERT_EQ(t.insert(k, 1), 0);
	// Saved now, because the replacement overwrites the model's pointer.
	Obj *old = t.model[k];
	rcu_read_lock();
	ASSERT_EQ(t.insert(k, 2), 0);
	EXPECT_EQ(t.a.nr_leaves_on_tree, 1u);
	EXPECT_EQ(((Obj *)assoc_array_find(&t.a, &kOps, &k))->id, 2);
	// Relies on synchronize_rcu returning here although this thread is inside a read section; in a
	// running kernel such a call would deadlock.
	synchronize_rcu(); /* a reader is still inside: nothing goes */
	EXPECT_FALSE(freed.count(old));
	rcu_read_unlock();
	synchronize_rcu();
	EXPECT_TRUE(freed.count(old));
}

TEST_F(AssocArrayTest, DeletingTheOnlyObjectEmptiesTheRoot)
{
	Array t;
	Key k{{7}};

	ASSERT_EQ(t.insert(k, 1), 0);
	EXPECT_EQ(t.remove(Key{{8}}), -ENOENT);
	ASSERT_EQ(t.remove(k), 0);
	EXPECT_EQ(t.a.root, nullptr);
	EXPECT_EQ(t.a.nr_leaves_on_tree, 0u);
	EXPECT_EQ(t.remove(k), -ENOENT);
	EXPECT_EQ(assoc_array_find(&t.a, &kOps, &k), nullptr);
	// The callback would return 1, so a result of 0 shows that it was not called.
	EXPECT_EQ(assoc_array_iterate(&t.a, [](const void *, void *) { return 1; }, nullptr), 0);
	synchronize_rcu();
	EXPECT_EQ(live_objects, 0);
}

TEST_F(AssocArrayTest, ClearEmptiesAndFreesAfterAGracePeriod)
{
	Array t;

	// Clearing an empty array yields no edit, so callers must test for null before applying.
	EXPECT_EQ(assoc_array_clear(&t.a, &kOps), nullptr);
	std::mt19937_64 rng(3);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(t.insert(random_key(rng), i), 0);
	struct assoc_array_edit *e = assoc_array_clear(&t.a, &kOps);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	// The read section holds back the frees, so the tree can be seen empty while its objects are
	// still alive.
	rcu_read_lock();
	assoc_array_apply_edit(e);
	t.model.clear();
	EXPECT_EQ(t.a.root, nullptr);
	EXPECT_EQ(t.a.nr_leaves_on_tree, 0u);
	EXPECT_GT(live_objects, 0);
	rcu_read_unlock();
	synchronize_rcu();
	EXPECT_EQ(live_objects, 0);
}

TEST_F(AssocArrayTest, IterationStopsAtTheFirstNonZero)
{
	Array t;

	for (int i = 0; i < 100; i++)
		ASSERT_EQ(t.insert(Key{{(u64)i * 0x1111}}, i), 0);
	int calls = 0;
	EXPECT_EQ(assoc_array_iterate(
			  &t.a,
			  [](const void *, void *d) {
				  int *n = (int *)d;
				  // The thirtieth call returns -7, which must come back as the result; a count
				  // beyond 30 would mean that the walk went on.
				  return ++*n == 30 ? -7 : 0;
			  },
			  &calls),
		  -7);
	EXPECT_EQ(calls, 30);
}

TEST_F(AssocArrayTest, GcKeepsAllOrNothing)
{
	std::mt19937_64 rng(11);
	Array t;

	for (int i = 0; i < 3000; i++) {
		Key k = random_key(rng);
		if (i % 3 == 2)
			t.remove(k);
		else
			ASSERT_EQ(t.insert(k, i), 0);
	}
	// Keeping everything still rebuilds the tree, so the strict check for folded branches applies
	// while the model stays valid.
	ASSERT_EQ(assoc_array_gc(&t.a, &kOps, [](void *, void *) { return true; }, nullptr), 0);
	ASSERT_EQ(check(&t.a, true), "");
	ASSERT_EQ(t.agree(), "");

	std::vector<Obj *> refused;
	ASSERT_EQ(assoc_array_gc(
			  &t.a, &kOps,
			  [](void *o, void *d) {
				  ((std::vector<Obj *> *)d)->push_back((Obj *)o);
				  return false;
			  },
			  &refused),
		  0);
	EXPECT_EQ(t.a.root, nullptr);
	EXPECT_EQ(t.a.nr_leaves_on_tree, 0u);
	EXPECT_EQ(refused.size(), t.model.size());
	synchronize_rcu();
	// A collection hands refused objects back instead of freeing them; this is the owner's part,
	// after the grace period.
	for (Obj *o : refused)
		kOps.free_object(o);
	t.model.clear();
	EXPECT_EQ(assoc_array_gc(&t.a, &kOps, [](void *, void *) { return true; }, nullptr), 0);
}

/* Every allocation an operation makes may fail: the operation then
 * reports -ENOMEM and the tree is exactly as before. */
TEST_F(AssocArrayTest, AllocationFailuresLeaveTheTreeUnchanged)
{
	std::mt19937_64 rng(5);
	Array t;

	for (int i = 0; i < 400; i++)
		ASSERT_EQ(t.insert(random_key(rng), i), 0);
	for (int round = 0; round < 300; round++) {
		Key k = random_key(rng);
		bool present = t.model.count(k);
		// Each pass lets one more allocation through before the failure, until the operation
		// completes without meeting it.
		for (long after = 0;; after++) {
			int err;
			{
				// The scope ends before agree() runs, since that allocates memory of its own.
				AllocFailures fail(after, 1);
				err = round % 3 ? t.insert(k, 1000 + round) : t.remove(k);
			}
			ASSERT_EQ(t.agree(), "") << "round " << round << " failing allocation " << after;
			if (err != -ENOMEM) {
				// Reads as (round % 3 || present) ? 0 : -ENOENT: insertions must succeed, and a
				// removal must succeed just when the key was there. The earlier failed passes
				// changed nothing, so the value taken before the loop still holds.
				ASSERT_EQ(err, round % 3 || present ? 0 : -ENOENT);
				break;
			}
		}
	}
	for (long after = 0;; after++) {
		int err;
		{
			AllocFailures fail(after, 1);
			err = assoc_array_gc(&t.a, &kOps, [](void *, void *) { return true; }, nullptr);
		}
		ASSERT_EQ(t.agree(), "") << "gc failing allocation " << after;
		if (!err)
			break;
		ASSERT_EQ(err, -ENOMEM);
	}
	{
		// Clearing needs memory as well, and must report the failure before it touches the tree.
		AllocFailures fail(0, 1);
		EXPECT_EQ(PTR_ERR(assoc_array_clear(&t.a, &kOps)), -ENOMEM);
	}
	ASSERT_EQ(t.agree(), "");
}

TEST_F(AssocArrayTest, CancelledEditChangesNothing)
{
	Array t;
	std::mt19937_64 rng(8);

	for (int i = 0; i < 200; i++)
		ASSERT_EQ(t.insert(random_key(rng), i), 0);
	for (int i = 0; i < 200; i++) {
		Key k = random_key(rng);
		Obj *o = new_obj(k, -1);
		struct assoc_array_edit *e = assoc_array_insert(&t.a, &kOps, &k, o);
		ASSERT_FALSE(IS_ERR(e));
		assoc_array_cancel_edit(e);
		// The cancelled edit did not take the object, so it is deleted here without free_object.
		live_objects--;
		delete o;
		// Deleting an absent key gives null, and then there is nothing to cancel.
		if ((e = assoc_array_delete(&t.a, &kOps, &k)))
			assoc_array_cancel_edit(e);
		ASSERT_EQ(t.agree(), "");
	}
	/* The object an insertion stores may change until it is applied. */
	Key k{{0xfeed}};
	// Both objects carry the same key, as the place in the tree was chosen from it before the
	// swap.
	Obj *first = new_obj(k, 1), *second = new_obj(k, 2);
	struct assoc_array_edit *e = assoc_array_insert(&t.a, &kOps, &k, first);
	assoc_array_insert_set_object(e, second);
	assoc_array_apply_edit(e);
	EXPECT_EQ(assoc_array_find(&t.a, &kOps, &k), second);
	t.model[k] = second;
	// The first object was not stored in the tree, so it remains the caller's to delete.
	live_objects--;
	delete first;
	ASSERT_EQ(t.agree(), "");
}

} // namespace

} // namespace assoc_array_test
