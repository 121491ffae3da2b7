/*
 * Checks the timer queue and the priority list against simple models. The random tests apply the
 * same operation to the structure and to a sorted vector of pointers, then compare the two, so the
 * vector must be updated in step with the structure. Fixed seeds make a failing run repeatable.
 * Smaller tests pin down ties, misuse and the promotion of nodes by hand-worked cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/plist.h>
#include <korvu/timerqueue.h>

namespace timerqueue_plist_test {

namespace {

// Collects the nodes in expiry order, starting from the earliest, so that a whole queue can be
// compared with a vector.
std::vector<struct timerqueue_node *> walk(struct timerqueue_head *head)
{
	std::vector<struct timerqueue_node *> out;
	for (auto *n = timerqueue_getnext(head); n; n = timerqueue_iterate_next(n))
		out.push_back(n);
	return out;
}

TEST(Timerqueue, RandomOperationsKeepExpiryOrder)
{
	std::mt19937 rng(31);
	std::vector<struct timerqueue_node> pool(300);
	std::vector<struct timerqueue_node *> model; // expiry order, ties by insertion
	struct timerqueue_head head;

	timerqueue_init_head(&head);
	for (auto &n : pool)
		timerqueue_init(&n);

	for (int step = 0; step < 5000; step++) {
		// A picked node is added if it is idle and removed if it is queued, so the queue keeps
		// growing and shrinking.
		auto *n = &pool[rng() % pool.size()];
		if (!timerqueue_node_queued(n)) {
			// The cast comes before the subtraction, so the range is -100 to 99; subtracting in
			// unsigned arithmetic would wrap. With 300 nodes over 200 values, ties are common.
			n->expires = (ktime_t)(rng() % 200) - 100; // negative times sort first
			// upper_bound lands after equal times, which gives ties their insertion order.
			auto pos = std::upper_bound(model.begin(), model.end(), n, [](auto *a, auto *b) {
				return a->expires < b->expires;
			});
			// Worked out before the insert, which may invalidate pos. A node that ties with the
			// first is not the earliest.
			bool earliest = pos == model.begin();
			model.insert(pos, n);
			EXPECT_EQ(timerqueue_add(&head, n), earliest);
		} else {
			model.erase(std::find(model.begin(), model.end(), n));
			// timerqueue_del reports whether nodes remain, so the model must already have dropped
			// n.
			EXPECT_EQ(timerqueue_del(&head, n), !model.empty());
			EXPECT_FALSE(timerqueue_node_queued(n));
		}
		ASSERT_EQ(timerqueue_getnext(&head), model.empty() ? nullptr : model.front());
		// The full walk is run only on every hundredth step; the head is compared on each one.
		if (step % 100 == 0) {
			ASSERT_EQ(walk(&head), model);
		}
	}
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

TEST(Timerqueue, EqualTimesAndMisuse)
{
	struct timerqueue_node a, b, c, early;
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	for (auto *n : {&a, &b, &c, &early})
		timerqueue_init(n);

	a.expires = b.expires = c.expires = 50;
	early.expires = 10;
	EXPECT_TRUE(timerqueue_add(&head, &a));
	EXPECT_FALSE(timerqueue_add(&head, &b));
	EXPECT_FALSE(timerqueue_add(&head, &c));
	EXPECT_EQ(walk(&head), (std::vector<struct timerqueue_node *>{&a, &b, &c}));
	EXPECT_TRUE(timerqueue_add(&head, &early));

	// b sits at the root with a and c below it; after its removal it still
	// holds links to them.
	EXPECT_EQ(head.rb_root.rb_root.rb_node, &b.node);
	EXPECT_TRUE(timerqueue_del(&head, &b));

	// Removing a node that is in no queue warns once and leaves the queue
	// alone.
	LogCapture log;
	// The answer is still true because early, a and c remain queued.
	EXPECT_TRUE(timerqueue_del(&head, &b));
	EXPECT_NE(log.text().find("WARNING:"), std::string::npos);
	EXPECT_EQ(walk(&head), (std::vector<struct timerqueue_node *>{&early, &a, &c}));

	EXPECT_TRUE(timerqueue_del(&head, &early));
	EXPECT_TRUE(timerqueue_del(&head, &a));
	EXPECT_FALSE(timerqueue_del(&head, &c));
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

// A list entry with an id, since nodes of equal priority could not be told apart by prio alone.
struct pitem {
	struct plist_node pn;
	int id;
};

std::vector<int> prios(const struct plist_head *head)
{
	std::vector<int> out;
	struct plist_node *pos;
	plist_for_each(pos, head)
		out.push_back(pos->prio);
	return out;
}

std::vector<int> ids(const struct plist_head *head)
{
	std::vector<int> out;
	struct plist_node *pos;
	plist_for_each(pos, head)
		out.push_back(container_of(pos, pitem, pn)->id);
	return out;
}

// The ring holds exactly the first node of every distinct priority, in
// ascending order; every other node's ring link is empty.
void check_rings(const struct plist_head *head)
{
	// Without this return, firsts[0] below would read from an empty vector.
	if (plist_head_empty(head))
		return;
	std::vector<const struct plist_node *> firsts;
	int last = 0;
	// Priorities can be zero or negative, so no value of last could mean "none seen yet".
	bool have = false;
	struct plist_node *pos;
	plist_for_each(pos, head) {
		if (!have || pos->prio != last) {
			firsts.push_back(pos);
			last = pos->prio;
			have = true;
		} else {
			EXPECT_TRUE(list_empty(&pos->prio_list)) << "prio " << pos->prio;
		}
	}
	const struct plist_node *first = firsts[0];
	// The ring has no separate head: the walk starts at the first node's own link and must be back
	// there after one step per distinct priority.
	const struct list_head *l = &first->prio_list;
	for (size_t i = 0; i < firsts.size(); i++) {
		EXPECT_EQ(container_of(l, struct plist_node, prio_list), firsts[i]);
		l = l->next;
	}
	EXPECT_EQ(l, &first->prio_list) << "ring longer than the distinct priorities";
}

TEST(Plist, RandomOperationsMatchStableOrder)
{
	std::mt19937 rng(41);
	std::vector<pitem> pool(200);
	std::vector<pitem *> model;
	PLIST_HEAD(head);

	for (size_t i = 0; i < pool.size(); i++) {
		plist_node_init(&pool[i].pn, 0);
		pool[i].id = (int)i;
	}

	for (int step = 0; step < 5000; step++) {
		pitem *it = &pool[rng() % pool.size()];
		// A queued node is requeued one time in three and otherwise deleted.
		int op = rng() % 3;
		if (plist_node_empty(&it->pn)) {
			// Twelve priorities, -3 to 8, among 200 nodes make long runs of equals.
			it->pn.prio = (int)(rng() % 12) - 3;
			plist_add(&it->pn, &head);
			auto pos = std::upper_bound(model.begin(), model.end(), it, [](auto *a, auto *b) {
				return a->pn.prio < b->pn.prio;
			});
			model.insert(pos, it);
		} else if (op == 0) {
			// Requeueing moves a node behind the others of its priority. The model does it by
			// erasing the entry first and then inserting it after its equals.
			plist_requeue(&it->pn, &head);
			model.erase(std::find(model.begin(), model.end(), it));
			auto pos = std::upper_bound(model.begin(), model.end(), it, [](auto *a, auto *b) {
				return a->pn.prio < b->pn.prio;
			});
			model.insert(pos, it);
		} else {
			plist_del(&it->pn, &head);
			// Both links must be empty again, because plist_node_empty decides above whether the
			// node may be added.
			EXPECT_TRUE(list_empty(&it->pn.prio_list));
			EXPECT_TRUE(plist_node_empty(&it->pn));
			model.erase(std::find(model.begin(), model.end(), it));
		}
		std::vector<int> want;
		for (auto *m : model)
			want.push_back(m->id);
		ASSERT_EQ(ids(&head), want);
		ASSERT_NO_FATAL_FAILURE(check_rings(&head));
	}
}

TEST(Plist, Examples)
{
	pitem n[4];
	int p[] = {5, 1, 5, 3};
	PLIST_HEAD(head);
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i].pn, p[i]);
		n[i].id = i;
		plist_add(&n[i].pn, &head);
	}
	EXPECT_EQ(prios(&head), (std::vector<int>{1, 3, 5, 5}));
	// Nodes 0 and 2 share priority 5 and keep the order in which they were added.
	EXPECT_EQ(ids(&head), (std::vector<int>{1, 3, 0, 2}));
	check_rings(&head);

	// Deleting the first of a run promotes the next of that run.
	plist_del(&n[0].pn, &head);
	// Node 2 was outside the ring while node 0 led the run; now it must be linked to the other
	// priorities.
	EXPECT_FALSE(list_empty(&n[2].pn.prio_list));
	check_rings(&head);

	// Requeueing the only node of its priority changes nothing.
	plist_requeue(&n[3].pn, &head);
	EXPECT_EQ(ids(&head), (std::vector<int>{1, 3, 2}));
	check_rings(&head);
}

} // namespace

} // namespace timerqueue_plist_test
