#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include <korvu/errno.h>
#include <korvu/generic-radix-tree.h>
#include <korvu/gfp.h>
#include <korvu/slab.h>

namespace genradix_test {

namespace {

// 24 bytes: 21 objects per node and 8 bytes left over in each.
struct Obj {
	unsigned long a, b, c;
};

struct Tree : genradix<Obj> {
	~Tree() { free(); }
	unsigned int depth() const { return (unsigned int)((unsigned long)tree.root & GENRADIX_DEPTH_MASK); }
	struct genradix_node *top() const
	{
		return (struct genradix_node *)((unsigned long)tree.root & ~GENRADIX_DEPTH_MASK);
	}
};

} // namespace

TEST(Genradix, GrowsFromOneLeaf)
{
	struct __genradix r = {};
	for (size_t off : {0ul, 1ul, 511ul, 4096ul, ~0ul})
		EXPECT_EQ(__genradix_ptr(&r, off), nullptr) << off;

	u8 *p0 = (u8 *)__genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL);
	ASSERT_NE(p0, nullptr);
	EXPECT_EQ((unsigned long)r.root & GENRADIX_DEPTH_MASK, 0u);
	EXPECT_EQ(__genradix_ptr(&r, 511), p0 + 511);
	EXPECT_EQ(__genradix_ptr(&r, 512), nullptr);

	u8 *p1 = (u8 *)__genradix_ptr_alloc(&r, 512 + 7, nullptr, GFP_KERNEL);
	ASSERT_NE(p1, nullptr);
	EXPECT_EQ((unsigned long)r.root & GENRADIX_DEPTH_MASK, 1u);
	auto *top = (struct genradix_node *)((unsigned long)r.root & ~GENRADIX_DEPTH_MASK);
	EXPECT_EQ((u8 *)top->children[0], p0);
	EXPECT_EQ((u8 *)top->children[1] + 7, p1);
	EXPECT_EQ(__genradix_ptr(&r, 0), p0) << "the old leaf keeps its address";
	EXPECT_EQ(__genradix_ptr(&r, 1024), nullptr);

	// The highest offset grows the tree to a depth that covers it all.
	u8 *hi = (u8 *)__genradix_ptr_alloc(&r, ~0ul, nullptr, GFP_KERNEL);
	ASSERT_NE(hi, nullptr);
	EXPECT_EQ((unsigned long)r.root & GENRADIX_DEPTH_MASK, 10u);
	EXPECT_EQ(__genradix_ptr(&r, ~0ul), hi);
	EXPECT_EQ(__genradix_ptr(&r, 0), p0);
	EXPECT_EQ(__genradix_ptr(&r, 519), p1);
	__genradix_free(&r);
	EXPECT_EQ(r.root, nullptr);
}

TEST(Genradix, PreallocatedNodeIsTaken)
{
	struct __genradix r = {};
	auto *node = (struct genradix_node *)kzalloc(sizeof(struct genradix_node), GFP_KERNEL);
	struct genradix_node *offer = node;
	u8 *p = (u8 *)__genradix_ptr_alloc(&r, 100, &offer, GFP_KERNEL);
	EXPECT_EQ(offer, nullptr);
	EXPECT_EQ(p, node->data + 100);
	// An offer the call does not need is freed (ASan reports a leak otherwise).
	offer = (struct genradix_node *)kzalloc(sizeof(struct genradix_node), GFP_KERNEL);
	EXPECT_EQ(__genradix_ptr_alloc(&r, 200, &offer, GFP_KERNEL), node->data + 200);
	EXPECT_EQ(offer, nullptr);
	__genradix_free(&r);

	EXPECT_EQ(__genradix_prealloc(&r, 0, GFP_KERNEL), 0);
	EXPECT_EQ(r.root, nullptr);
	EXPECT_EQ(__genradix_prealloc(&r, 512 * 70 + 1, GFP_KERNEL), 0);
	for (size_t off = 0; off < 512 * 71; off += 512)
		EXPECT_NE(__genradix_ptr(&r, off), nullptr) << off;
	EXPECT_EQ(__genradix_ptr(&r, 512 * 71), nullptr);
	__genradix_free(&r);
}

TEST(Genradix, ForwardIterationSkipsAbsentLeaves)
{
	Tree t;
	ASSERT_NE(t.ptr_alloc(0, GFP_KERNEL), nullptr);
	// The first object of leaf 64: 63 absent leaves lie between.
	ASSERT_NE(t.ptr_alloc(64 * 21, GFP_KERNEL), nullptr);
	std::vector<size_t> seen;
	struct genradix_iter it = t.iter_at(0);
	while (Obj *o = t.iter_peek(&it)) {
		EXPECT_EQ(o, t.ptr(it.pos));
		seen.push_back(it.pos);
		t.iter_advance(&it);
	}
	ASSERT_EQ(seen.size(), 42u);
	EXPECT_EQ(seen[20], 20u);
	EXPECT_EQ(seen[21], 64u * 21);
	EXPECT_EQ(seen[41], 65u * 21 - 1);

	// Past the tree's reach: NULL, and the iterator keeps its place.
	struct genradix_iter far = {512ul * 64 * 64, 99};
	EXPECT_EQ(t.iter_peek(&far), nullptr);
	EXPECT_EQ(far.offset, 512ul * 64 * 64);
}

TEST(Genradix, AdvanceThatWouldWrapEndsTheIterator)
{
	struct __genradix r = {};
	ASSERT_NE(__genradix_ptr_alloc(&r, ~0ul - 600, nullptr, GFP_KERNEL), nullptr);
	// The last leaf is absent: stepping past it would wrap the offset.
	struct genradix_iter it = {~0ul - 100, 0};
	EXPECT_EQ(__genradix_iter_peek(&it, &r, 1), nullptr);
	EXPECT_EQ(it.offset, ~0ul);
	EXPECT_EQ(it.pos, ~0ul);
	EXPECT_EQ(__genradix_iter_peek(&it, &r, 1), nullptr);
	EXPECT_EQ(__genradix_iter_peek_prev(&it, &r, 1, 1), nullptr);
	__genradix_free(&r);
}

// Random allocations of objects against a map of values and a set of the
// leaves that exist; iteration in both directions from random places is
// judged against the set.
TEST(Genradix, MatchesModel)
{
	for (int round = 0; round < 4; round++) {
		Tree t;
		std::map<size_t, unsigned long> values;
		std::set<size_t> leaves;
		std::mt19937_64 rng(round);
		const size_t span = round < 2 ? 21 * 200 : 21 * 70000;
		for (int step = 0; step < 3000; step++) {
			size_t idx = rng() % span;
			switch (rng() % 4) {
			case 0: {
				Obj *o = t.ptr_alloc(idx, GFP_KERNEL);
				ASSERT_NE(o, nullptr);
				if (!values.count(idx)) {
					ASSERT_EQ(o->a, 0u) << "new objects are zeroed";
				}
				o->a = rng();
				values[idx] = o->a;
				leaves.insert(idx / 21);
				// A tree grows from a first node that becomes the leaf at offset 0.
				leaves.insert(0);
				break;
			}
			case 1: {
				Obj *o = t.ptr(idx);
				ASSERT_EQ(o != nullptr, leaves.count(idx / 21) == 1) << idx;
				if (values.count(idx)) {
					ASSERT_EQ(o->a, values[idx]);
				}
				break;
			}
			case 2: {
				struct genradix_iter it = t.iter_at(idx);
				Obj *o = t.iter_peek(&it);
				auto l = leaves.lower_bound(idx / 21);
				if (l == leaves.end()) {
					ASSERT_EQ(o, nullptr);
					break;
				}
				size_t want = *l == idx / 21 ? idx : *l * 21;
				ASSERT_EQ(it.pos, want);
				ASSERT_EQ(it.offset, t.offset_of(want));
				ASSERT_EQ(o, t.ptr(want));
				break;
			}
			case 3: {
				struct genradix_iter it = t.iter_at(idx);
				Obj *o = t.iter_peek_prev(&it);
				auto l = leaves.upper_bound(idx / 21);
				if (l == leaves.begin()) {
					ASSERT_EQ(o, nullptr) << idx << " pos " << it.pos << " first " << (leaves.empty() ? -1 : (long)*leaves.begin());
					break;
				}
				--l;
				size_t want = *l == idx / 21 ? idx : *l * 21 + 20;
				ASSERT_EQ(it.pos, want) << idx;
				ASSERT_EQ(it.offset, t.offset_of(want));
				ASSERT_EQ(o, t.ptr(want));
				break;
			}
			}
		}
		// A backward walk from beyond the reach visits every object of every leaf.
		struct genradix_iter it = {~0ul - 1, 0};
		size_t count = 0;
		while (Obj *o = t.iter_peek_prev(&it)) {
			ASSERT_EQ(o, t.ptr(it.pos));
			if (values.count(it.pos)) {
				ASSERT_EQ(o->a, values[it.pos]);
			}
			count++;
			t.iter_rewind(&it);
		}
		EXPECT_EQ(count, leaves.size() * 21);
	}
}

} // namespace genradix_test
