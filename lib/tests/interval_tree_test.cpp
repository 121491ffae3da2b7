#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <korvu/interval_tree.h>
#include <korvu/rbtree_augmented.h>

namespace interval_tree_test {

namespace {

interval_tree_node *itn(const struct rb_node *n) { return rb_entry(n, interval_tree_node, rb); }

// Each node's summary is the largest last in its subtree; returns it.
unsigned long check_subtree(const struct rb_node *n, size_t *count)
{
	if (!n)
		return 0;
	(*count)++;
	unsigned long m = itn(n)->last;
	m = std::max(m, check_subtree(n->rb_left, count));
	m = std::max(m, check_subtree(n->rb_right, count));
	EXPECT_EQ(itn(n)->__subtree_last, m) << "node [" << itn(n)->start << ", " << itn(n)->last << "]";
	return m;
}

std::vector<interval_tree_node *> query(struct rb_root_cached *root, unsigned long s,
					unsigned long l)
{
	std::vector<interval_tree_node *> out;
	for (auto *n = interval_tree_iter_first(root, s, l); n; n = interval_tree_iter_next(n, s, l))
		out.push_back(n);
	return out;
}

TEST(IntervalTree, RandomOperationsMatchBruteForce)
{
	std::mt19937 rng(17);
	std::vector<interval_tree_node> pool(400);
	std::vector<interval_tree_node *> in; // in insertion order
	struct rb_root_cached root = RB_ROOT_CACHED;

	for (int step = 0; step < 6000; step++) {
		if ((rng() % 100 < 55 && in.size() < pool.size()) || in.empty()) {
			interval_tree_node *n = nullptr;
			for (auto &p : pool)
				if (std::find(in.begin(), in.end(), &p) == in.end()) {
					n = &p;
					break;
				}
			n->start = rng() % 1000;
			n->last = n->start + rng() % (rng() % 4 ? 20 : 300);
			interval_tree_insert(n, &root);
			in.push_back(n);
		} else {
			size_t i = rng() % in.size();
			interval_tree_remove(in[i], &root);
			in.erase(in.begin() + i);
		}

		size_t count = 0;
		check_subtree(root.rb_root.rb_node, &count);
		ASSERT_EQ(count, in.size());
		if (in.empty()) {
			ASSERT_EQ(root.rb_leftmost, nullptr);
		} else {
			unsigned long min_start = ~0UL;
			for (auto *n : in)
				min_start = std::min(min_start, n->start);
			ASSERT_EQ(itn(root.rb_leftmost)->start, min_start);
		}

		// Every overlap, in start order, equal starts in insertion order.
		unsigned long qs = rng() % 1100, ql = qs + rng() % 50;
		std::vector<interval_tree_node *> want;
		for (auto *n : in)
			if (n->start <= ql && n->last >= qs)
				want.push_back(n);
		std::stable_sort(want.begin(), want.end(),
				 [](auto *a, auto *b) { return a->start < b->start; });
		ASSERT_EQ(query(&root, qs, ql), want) << "query [" << qs << ", " << ql << "]";
	}
}

TEST(IntervalTree, Boundaries)
{
	interval_tree_node a{}, b{}, c{};
	struct rb_root_cached root = RB_ROOT_CACHED;

	EXPECT_EQ(interval_tree_iter_first(&root, 0, ~0UL), nullptr);

	a.start = 10, a.last = 20;
	b.start = 10, b.last = 15;
	c.start = 30, c.last = 30;
	interval_tree_insert(&a, &root);
	interval_tree_insert(&b, &root);
	interval_tree_insert(&c, &root);

	// Equal starts come back in insertion order.
	EXPECT_EQ(query(&root, 12, 12), (std::vector<interval_tree_node *>{&a, &b}));
	// Touching either end overlaps; one past does not.
	EXPECT_EQ(query(&root, 0, 10), (std::vector<interval_tree_node *>{&a, &b}));
	EXPECT_EQ(query(&root, 20, 29), (std::vector<interval_tree_node *>{&a}));
	EXPECT_EQ(query(&root, 21, 29), (std::vector<interval_tree_node *>{}));
	EXPECT_EQ(query(&root, 30, ~0UL), (std::vector<interval_tree_node *>{&c}));
	EXPECT_EQ(query(&root, 0, 9), (std::vector<interval_tree_node *>{}));

	// Removing the leftmost promotes its successor; removing the last
	// interval leaves the cache empty.
	EXPECT_EQ(root.rb_leftmost, &a.rb);
	interval_tree_remove(&a, &root);
	EXPECT_EQ(root.rb_leftmost, &b.rb);
	interval_tree_remove(&b, &root);
	EXPECT_EQ(root.rb_leftmost, &c.rb);
	interval_tree_remove(&c, &root);
	EXPECT_EQ(root.rb_leftmost, nullptr);
	EXPECT_EQ(root.rb_root.rb_node, nullptr);
}

// The exported rotation callback: the new top takes the old summary and the
// old node recomputes its own from its interval and children.
TEST(IntervalTree, RotateCallback)
{
	interval_tree_node top{}, child{}, grandchild{};
	top.last = 5, top.__subtree_last = 100;
	child.last = 7, child.__subtree_last = 0;
	grandchild.last = 9, grandchild.__subtree_last = 9;
	top.rb.rb_right = &grandchild.rb;
	interval_tree_augment_rotate(&top.rb, &child.rb);
	EXPECT_EQ(child.__subtree_last, 100u);
	EXPECT_EQ(top.__subtree_last, 9u);
}

} // namespace

} // namespace interval_tree_test
