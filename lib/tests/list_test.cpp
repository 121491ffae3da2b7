/*
 * Exercises the kernel's intrusive lists: the circular list_head ring and its sort, then the
 * hlist, nulls-terminated and bit-locked variants. The links sit inside the test's own structs, so
 * the elements must stay at their addresses while linked, and walks recover each element from its
 * link. Ring contents are compared through keys_of and the back links through expect_consistent,
 * with standard containers and std::stable_sort as models. The death tests damage or misuse a list
 * on purpose and match the report; the fatal call runs in a child process, so the parent's list is
 * not changed by it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <korvu/list.h>
#include <korvu/list_bl.h>
#include <korvu/list_nulls.h>
#include <korvu/rculist.h>

namespace list_test {

namespace {

struct item {
	int key;
	// Insertion order, which tells items with equal keys apart when the sort's stability is
	// checked.
	int seq;
	struct list_head node;
	struct hlist_node hnode;
};

std::vector<int> keys_of(struct list_head *head)
{
	std::vector<int> out;
	struct item *it;

	list_for_each_entry(it, head, node)
		out.push_back(it->key);
	return out;
}

// Both directions of the ring agree and every link is mutual.
void expect_consistent(struct list_head *head, size_t n)
{
	size_t count = 0;
	for (struct list_head *p = head->next; p != head; p = p->next, count++) {
		ASSERT_EQ(p->next->prev, p);
		// Bounds the walk, so a ring that never returns to the head ends in a failure instead of
		// looping forever. A failed ASSERT leaves only this helper; the calling test goes on.
		ASSERT_LE(count, n);
	}
	EXPECT_EQ(count, n);
	EXPECT_EQ(list_count_nodes(head), n);
}

TEST(List, RandomOperationsMatchModel)
{
	// The fixed seed makes a failing sequence repeatable.
	std::mt19937 rng(1);
	// Sized once and never resized: the model, the unlinked stack and the list all hold pointers
	// into it.
	std::vector<item> pool(64);
	std::deque<item *> model;
	std::vector<item *> unlinked;
	LIST_HEAD(head);

	for (size_t i = 0; i < pool.size(); i++) {
		pool[i].key = (int)i;
		unlinked.push_back(&pool[i]);
	}

	for (int step = 0; step < 20000; step++) {
		// 0 adds at the front, 1 adds at the tail, 2 deletes and 3 moves to the tail. A step whose
		// operation has no item to work on changes nothing.
		int op = rng() % 4;
		if ((op == 0 || op == 1) && !unlinked.empty()) {
			item *it = unlinked.back();
			unlinked.pop_back();
			if (op == 0) {
				list_add(&it->node, &head);
				model.push_front(it);
			} else {
				list_add_tail(&it->node, &head);
				model.push_back(it);
			}
		} else if (op == 2 && !model.empty()) {
			size_t idx = rng() % model.size();
			item *it = model[idx];
			list_del(&it->node);
			// A deleted node is left poisoned, not as an empty ring. It can still go back to the
			// unlinked stack, because adding it again overwrites both links.
			EXPECT_EQ(it->node.next, LIST_POISON1);
			EXPECT_EQ(it->node.prev, LIST_POISON2);
			model.erase(model.begin() + idx);
			unlinked.push_back(it);
		} else if (op == 3 && !model.empty()) {
			size_t idx = rng() % model.size();
			item *it = model[idx];
			list_move_tail(&it->node, &head);
			model.erase(model.begin() + idx);
			model.push_back(it);
		}
		// The check walks the whole list, so it runs only at steps 0, 97, 194 and so on.
		if (step % 97 == 0) {
			std::vector<int> want;
			for (item *it : model)
				want.push_back(it->key);
			ASSERT_EQ(keys_of(&head), want);
			expect_consistent(&head, model.size());
		}
	}
}

TEST(List, SpliceAndDelInit)
{
	item a{1}, b{2}, c{3}, d{4};
	LIST_HEAD(x);
	LIST_HEAD(y);

	list_add_tail(&a.node, &x);
	list_add_tail(&b.node, &x);
	list_add_tail(&c.node, &y);
	list_add_tail(&d.node, &y);

	// The spliced items go in front of x's own and keep their order: 3, 4 before 1, 2. The init
	// form leaves y a valid empty list, which the next splice relies on.
	list_splice_init(&y, &x);
	EXPECT_TRUE(list_empty(&y));
	EXPECT_EQ(keys_of(&x), (std::vector<int>{3, 4, 1, 2}));
	expect_consistent(&x, 4);

	list_splice_tail_init(&y, &x); // an empty source changes nothing
	EXPECT_EQ(keys_of(&x), (std::vector<int>{3, 4, 1, 2}));

	// Unlike list_del, this leaves the node pointing at itself, so list_empty on the node is true.
	list_del_init(&d.node);
	EXPECT_TRUE(list_empty(&d.node));
	EXPECT_EQ(keys_of(&x), (std::vector<int>{3, 1, 2}));
	EXPECT_FALSE(list_is_singular(&x));
}

/* An entry type more aligned than the record holding the head (a network
 * device in a namespace, say): the end of each walk meets the head's
 * pseudo-entry, a misaligned address that must not be accessed as an
 * entry (the sanitizer stops the test if it is). */
struct alignas(64) wide_item {
	int key;
	struct list_head node;
};

TEST(List, WalksOverAlignedEntriesFromAPlainHolder)
{
	/* The head 16 bytes into an aligned block: its pseudo-entry sits 8
	 * bytes into it, never 64-aligned. */
	alignas(64) unsigned char block[128];
	struct list_head *head = new (block + 16) list_head;
	wide_item a{1, {}}, b{2, {}};
	wide_item *pos, *n;
	int sum = 0;

	INIT_LIST_HEAD(head);
	ASSERT_NE(reinterpret_cast<uintptr_t>(list_entry(head, wide_item, node)) % alignof(wide_item), 0u);
	// On an empty list neither body may run; one wrong pass would add 100 to the sum.
	list_for_each_entry(pos, head, node) sum += 100;
	list_for_each_entry_safe(pos, n, head, node) sum += 100;
	EXPECT_EQ(sum, 0);

	list_add_tail(&a.node, head);
	list_add_tail(&b.node, head);
	// Each visit appends a digit: forward gives 1, then 12, and the reverse walk continues with
	// 122, then 1221.
	list_for_each_entry(pos, head, node) sum = sum * 10 + pos->key;
	list_for_each_entry_reverse(pos, head, node) sum = sum * 10 + pos->key;
	EXPECT_EQ(sum, 1221);
	// The safe form fetches the next entry before the body runs; the plain one would follow the
	// link that list_del has just poisoned.
	list_for_each_entry_safe(pos, n, head, node) list_del(&pos->node);
	EXPECT_TRUE(list_empty(head));
}

using ListDeath = ::testing::Test;

TEST(ListDeath, DeletingTwiceIsReported)
{
	item a{1};
	LIST_HEAD(head);
	list_add(&a.node, &head);
	list_del(&a.node);
	EXPECT_DEATH(list_del(&a.node), "list_del corruption, [0-9a-f]{16}->next is LIST_POISON1 "
					"\\(dead000000000100\\).*kernel BUG at lib/list_debug.cpp");
}

TEST(ListDeath, DoubleAddIsReported)
{
	item a{1};
	LIST_HEAD(head);
	list_add(&a.node, &head);
	// The head's next is already a, so the node being added is the same as its own future
	// neighbour.
	EXPECT_DEATH(list_add(&a.node, &head), "list_add double add: new=[0-9a-f]{16}, prev=[0-9a-f]{16}, "
					       "next=[0-9a-f]{16}\\.");
}

TEST(ListDeath, CorruptNeighboursAreReported)
{
	item a{1}, b{2};
	LIST_HEAD(head);
	list_add(&a.node, &head);
	list_add_tail(&b.node, &head);

	// The damage is done in the parent process, so it has to be undone by hand before the next
	// check.
	struct list_head saved = a.node;
	a.node.next = &head; // b's prev still points at a
	EXPECT_DEATH(list_del(&b.node), "list_del corruption\\. prev->next should be [0-9a-f]{16}, but "
					"was [0-9a-f]{16}\\. \\(prev=[0-9a-f]{16}\\)");
	a.node = saved;

	struct list_head stray;
	// a stands between the head and b, so b's prev is a and not the head passed in as prev.
	EXPECT_DEATH(__list_add(&stray, &head, &b.node),
		     "list_add corruption\\. next->prev should be prev \\([0-9a-f]{16}\\)");
	EXPECT_DEATH(__list_add(&stray, nullptr, &b.node), "list_add corruption\\. prev is NULL\\.");
	a.node.prev = nullptr;
	EXPECT_DEATH(list_del(&a.node), "->prev is NULL");
}

struct sort_ctx {
	int calls = 0;
	// Calls in which both arguments are the same node, which list_sort makes on purpose during a
	// long merge tail.
	int self_calls = 0;
};

int cmp_key(void *priv, const struct list_head *a, const struct list_head *b)
{
	auto *ctx = static_cast<sort_ctx *>(priv);
	ctx->calls++;
	if (a == b)
		ctx->self_calls++;
	// Positive puts a after b and zero keeps their order. The keys here are small and not
	// negative, so the subtraction cannot overflow.
	return list_entry(a, item, node)->key - list_entry(b, item, node)->key;
}

TEST(ListSort, SortsStablyAgainstModel)
{
	std::mt19937 rng(7);
	for (int n : {0, 1, 2, 3, 7, 64, 257, 1000}) {
		std::vector<item> items(n);
		LIST_HEAD(head);
		for (int i = 0; i < n; i++) {
			items[i].key = rng() % 10; // many equal keys
			items[i].seq = i;
			list_add_tail(&items[i].node, &head);
		}
		sort_ctx ctx;
		list_sort(&ctx, &head, cmp_key);

		// Sorting relinks the nodes but does not move the items, so the vector is still in
		// insertion order. The links copied with it are not used.
		std::vector<item> want = items;
		std::stable_sort(want.begin(), want.end(), [](const item &a, const item &b) { return a.key < b.key; });
		// Comparing the pairs catches an unstable sort: keys 3, 1, 3 must give (1,1), (3,0),
		// (3,2).
		std::vector<std::pair<int, int>> got, exp;
		struct item *it;
		list_for_each_entry(it, &head, node)
			got.push_back({it->key, it->seq});
		for (auto &w : want)
			exp.push_back({w.key, w.seq});
		ASSERT_EQ(got, exp) << "n=" << n;
		expect_consistent(&head, n);
		if (n < 2) {
			EXPECT_EQ(ctx.calls, 0);
		}
	}
}

TEST(ListSort, LongSortedTailGivesCmpAChanceToYield)
{
	// Already in order: the final merge exhausts the older half quickly and
	// links hundreds of remaining elements without comparing them.
	std::vector<item> items(1000);
	LIST_HEAD(head);
	for (int i = 0; i < 1000; i++) {
		items[i].key = i;
		list_add_tail(&items[i].node, &head);
	}
	sort_ctx ctx;
	list_sort(&ctx, &head, cmp_key);
	EXPECT_GE(ctx.self_calls, 1);
	EXPECT_EQ(list_first_entry(&head, item, node)->key, 0);
	EXPECT_EQ(list_last_entry(&head, item, node)->key, 999);
	expect_consistent(&head, 1000);
}

TEST(HList, AddDeleteAndIterate)
{
	item a{1}, b{2}, c{3};
	HLIST_HEAD(bucket);

	INIT_HLIST_NODE(&a.hnode);
	EXPECT_TRUE(hlist_unhashed(&a.hnode));
	// a goes in first, b in front of it and c behind b, which gives 2, 3, 1.
	hlist_add_head(&a.hnode, &bucket);
	hlist_add_head(&b.hnode, &bucket);
	hlist_add_behind(&c.hnode, &b.hnode);

	std::vector<int> keys;
	struct item *it;
	hlist_for_each_entry(it, &bucket, hnode)
		keys.push_back(it->key);
	EXPECT_EQ(keys, (std::vector<int>{2, 3, 1}));
	// pprev holds the address of the pointer that leads to the node, either the bucket's first or
	// the previous node's next. That is why hlist_del needs no bucket argument.
	EXPECT_EQ(b.hnode.pprev, &bucket.first);
	EXPECT_EQ(c.hnode.pprev, &b.hnode.next);

	hlist_del(&b.hnode);
	EXPECT_EQ(bucket.first, &c.hnode);
	EXPECT_EQ(c.hnode.pprev, &bucket.first);
	EXPECT_EQ((void *)b.hnode.next, (void *)LIST_POISON1);

	// The RCU form keeps the forward link for readers still on the node.
	hlist_del_rcu(&c.hnode);
	EXPECT_EQ(c.hnode.next, &a.hnode);
	EXPECT_EQ((void *)c.hnode.pprev, (void *)LIST_POISON2);
	EXPECT_EQ(bucket.first, &a.hnode);

	hlist_del_init(&a.hnode);
	EXPECT_TRUE(hlist_empty(&bucket));
	EXPECT_TRUE(hlist_unhashed(&a.hnode));
}

struct nitem {
	int key;
	struct hlist_nulls_node node;
};

TEST(HListNulls, ChainsEndInTheBucketMarker)
{
	struct hlist_nulls_head buckets[4];
	// Each bucket gets its own index as the value of its end marker.
	for (int i = 0; i < 4; i++)
		INIT_HLIST_NULLS_HEAD(&buckets[i], i);
	EXPECT_TRUE(hlist_nulls_empty(&buckets[2]));

	nitem a{10}, b{20};
	hlist_nulls_add_head_rcu(&a.node, &buckets[2]);
	hlist_nulls_add_head(&b.node, &buckets[2]);

	// A reader that walks off the end learns which bucket it was in.
	struct hlist_nulls_node *pos;
	struct nitem *it;
	std::vector<int> keys;
	hlist_nulls_for_each_entry(it, pos, &buckets[2], node)
		keys.push_back(it->key);
	EXPECT_EQ(keys, (std::vector<int>{20, 10}));
	// The walk leaves pos on the marker, not on null. A lockless reader whose node moved to
	// another chain sees a different value than it started with and can restart.
	EXPECT_TRUE(is_a_nulls(pos));
	EXPECT_EQ(get_nulls_value(pos), 2u);

	hlist_nulls_del_rcu(&b.node);
	EXPECT_EQ(buckets[2].first, &a.node);
	hlist_nulls_del(&a.node);
	EXPECT_TRUE(hlist_nulls_empty(&buckets[2]));
}

struct blitem {
	int key;
	struct hlist_bl_node node;
};

TEST(HListBl, LockBitSurvivesChanges)
{
	struct hlist_bl_head head;
	INIT_HLIST_BL_HEAD(&head);
	blitem a{1}, b{2};

	// The lock is the low bit of the head's first pointer, so every change of that pointer must
	// carry the bit over, and hlist_bl_first must mask it off.
	hlist_bl_lock(&head);
	EXPECT_TRUE(hlist_bl_is_locked(&head));
	hlist_bl_add_head(&a.node, &head);
	hlist_bl_add_head(&b.node, &head);
	EXPECT_TRUE(hlist_bl_is_locked(&head));
	EXPECT_EQ(hlist_bl_first(&head), &b.node);
	hlist_bl_del(&b.node);
	EXPECT_TRUE(hlist_bl_is_locked(&head));
	EXPECT_EQ(hlist_bl_first(&head), &a.node);
	hlist_bl_unlock(&head);

	// Unlocking clears only the bit; the remaining entry stays linked.
	EXPECT_FALSE(hlist_bl_is_locked(&head));
	EXPECT_EQ(hlist_bl_first(&head), &a.node);
}

TEST(HListBlDeath, ChangingTheHeadWithoutTheLockIsABug)
{
	struct hlist_bl_head head;
	INIT_HLIST_BL_HEAD(&head);
	blitem a{1};
	// The head was initialised but not locked, and adding to it requires the lock even with a
	// single thread.
	EXPECT_DEATH(hlist_bl_add_head(&a.node, &head), "kernel BUG at include/korvu/list_bl.h");
}

} // namespace

} // namespace list_test
