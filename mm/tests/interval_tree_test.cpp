// The interval trees of mappings: regions of a file and chains of an
// anonymous record, keyed by page offset, against a plain list.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <korvu/mm.h>
#include <korvu/rmap.h>

namespace interval_tree_test {

namespace {

constexpr unsigned long K = 4096;

// Offsets and lengths are in pages, and the last page is inclusive: offset 10 with 5 pages covers
// 10 to 14. The trees are keyed by this range, so call it only while the mapping is out of them.
void set_range(struct vm_area_struct *v, unsigned long pgoff, unsigned long pages)
{
	v->vm_start = 0x100000;
	v->vm_end = v->vm_start + pages * K;
	v->vm_pgoff = pgoff;
}

// Both bounds are inclusive, and the result keeps the order in which the tree yields the mappings.
std::vector<struct vm_area_struct *> query(struct rb_root_cached *root, unsigned long first, unsigned long last)
{
	std::vector<struct vm_area_struct *> out;
	struct vm_area_struct *v;

	vma_interval_tree_foreach(v, root, first, last)
		out.push_back(v);
	return out;
}

/* Checks every subtree maximum against the nodes below it. */
unsigned long check_subtree(struct rb_node *n)
{
	// Zero for an empty subtree can never raise an unsigned maximum.
	if (!n)
		return 0;
	struct vm_area_struct *v = rb_entry(n, struct vm_area_struct, shared.rb);
	unsigned long max = v->vm_pgoff + vma_pages(v) - 1;

	unsigned long left = check_subtree(n->rb_left), right = check_subtree(n->rb_right);

	if (left > max)
		max = left;
	if (right > max)
		max = right;
	// The maximum is recomputed from the ranges, not from the children's stored values, so a stale
	// child does not hide or cause a mismatch here.
	EXPECT_EQ(v->shared.rb_subtree_last, max);
	return max;
}

TEST(VmaIntervalTree, QueriesMatchAListUnderRandomChanges)
{
	std::mt19937 rng(108);
	static struct vm_area_struct vmas[200] = {};
	std::vector<struct vm_area_struct *> in;
	struct rb_root_cached root = RB_ROOT_CACHED;

	for (int step = 0; step < 3000; step++) {
		// Two steps in three insert, so the tree fills up and then stays near 200 entries; an
		// empty tree forces an insert, a full one a removal.
		if (in.size() < std::size(vmas) && (in.empty() || rng() % 3)) {
			struct vm_area_struct *v = nullptr;

			// The size check above guarantees an unused entry, so v is set when the loop ends.
			for (auto &c : vmas)
				if (std::find(in.begin(), in.end(), &c) == in.end()) {
					v = &c;
					break;
				}
			set_range(v, rng() % 500, 1 + rng() % 40);
			vma_interval_tree_insert(v, &root);
			in.push_back(v);
		} else {
			size_t i = rng() % in.size();

			vma_interval_tree_remove(in[i], &root);
			in.erase(in.begin() + (long)i);
		}
		check_subtree(root.rb_root.rb_node);
		// Ranges end at 538 at most, so some queries start past every mapping and must come back
		// empty.
		unsigned long first = rng() % 560, last = first + rng() % 30;
		std::vector<struct vm_area_struct *> expect;

		for (auto *v : in)
			if (v->vm_pgoff <= last && v->vm_pgoff + vma_pages(v) - 1 >= first)
				expect.push_back(v);
		auto got = query(&root, first, last);
		/* Results come in start order. */
		for (size_t i = 1; i < got.size(); i++)
			EXPECT_LE(got[i - 1]->vm_pgoff, got[i]->vm_pgoff);
		// The list is in insertion order and the tree in start order, so both are sorted by
		// address to compare as sets, after the order check.
		std::sort(expect.begin(), expect.end());
		std::sort(got.begin(), got.end());
		ASSERT_EQ(got, expect) << step;
	}
}

TEST(VmaIntervalTree, EqualStartsKeepInsertionOrderAndInsertAfterFollows)
{
	struct vm_area_struct a = {}, b = {}, c = {}, d = {};
	struct rb_root_cached root = RB_ROOT_CACHED;

	set_range(&a, 10, 5);
	set_range(&b, 10, 2);
	set_range(&c, 10, 8);
	set_range(&d, 3, 1);
	vma_interval_tree_insert(&a, &root);
	vma_interval_tree_insert(&b, &root);
	vma_interval_tree_insert(&d, &root);
	/* A copy at fork goes right after its original. */
	vma_interval_tree_insert_after(&c, &a, &root);
	check_subtree(root.rb_root.rb_node);
	// b covers 10 to 11 and just reaches the query; c comes before it despite being inserted
	// later.
	EXPECT_EQ(query(&root, 11, 11), (std::vector<struct vm_area_struct *>{&a, &c, &b}));
	EXPECT_EQ(query(&root, 17, 17), (std::vector<struct vm_area_struct *>{&c}));
	/* Removing the node with the largest last lowers the maxima. */
	vma_interval_tree_remove(&c, &root);
	check_subtree(root.rb_root.rb_node);
	// Without c, which ended at 17, the furthest end is a's 14.
	EXPECT_TRUE(query(&root, 15, 100).empty());
	EXPECT_EQ(query(&root, 0, 3), (std::vector<struct vm_area_struct *>{&d}));
}

TEST(AnonIntervalTree, UpdatesAroundARangeChange)
{
	struct anon_vma av = {};
	struct vm_area_struct vma = {};
	struct anon_vma_chain avc = {};
	struct anon_vma_chain *found;

	av.rb_root = RB_ROOT_CACHED;
	INIT_LIST_HEAD(&vma.anon_vma_chain);
	set_range(&vma, 100, 10);
	avc.vma = &vma;
	avc.anon_vma = &av;
	// The update calls below get only the mapping, and reach its chains through this list.
	list_add(&avc.same_vma, &vma.anon_vma_chain);
	anon_vma_interval_tree_insert(&avc, &av.rb_root);
	EXPECT_EQ(anon_vma_interval_tree_iter_first(&av.rb_root, 105, 105), &avc);

	// The chain must leave the tree while its old range still holds, as its key comes from the
	// mapping.
	anon_vma_interval_tree_pre_update_vma(&vma);
	EXPECT_EQ(anon_vma_interval_tree_iter_first(&av.rb_root, 0, ULONG_MAX), nullptr);
	set_range(&vma, 300, 4);
	anon_vma_interval_tree_post_update_vma(&vma);
	EXPECT_EQ(anon_vma_interval_tree_iter_first(&av.rb_root, 105, 105), nullptr);
	// The new range is 300 to 303, so only its last page meets the query.
	found = anon_vma_interval_tree_iter_first(&av.rb_root, 303, 400);
	EXPECT_EQ(found, &avc);
	EXPECT_EQ(anon_vma_interval_tree_iter_next(found, 303, 400), nullptr);
}

} // namespace

} // namespace interval_tree_test
