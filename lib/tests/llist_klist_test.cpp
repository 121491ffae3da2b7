#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <host/log_capture.h>
#include <korvu/klist.h>
#include <korvu/llist.h>
#include <korvu/lwq.h>

namespace llist_klist_test {

namespace {

struct lnode {
	struct llist_node ll;
	struct lwq_node q;
	int id;
};

std::vector<int> chain_ids(struct llist_node *n)
{
	std::vector<int> out;
	lnode *pos;
	llist_for_each_entry(pos, n, ll)
		out.push_back(pos->id);
	return out;
}

std::vector<int> lwq_ids(struct llist_node *n)
{
	std::vector<int> out;
	for (; n; n = n->next)
		out.push_back(container_of(n, lnode, q.node)->id);
	return out;
}

TEST(Llist, StackOperations)
{
	lnode n[4];
	for (int i = 0; i < 4; i++)
		n[i].id = i;
	LLIST_HEAD(head);

	EXPECT_TRUE(llist_empty(&head));
	EXPECT_TRUE(llist_add(&n[0].ll, &head));
	EXPECT_FALSE(llist_add(&n[1].ll, &head));
	// A prepared chain 3 -> 2 goes in front at once.
	n[3].ll.next = &n[2].ll;
	EXPECT_FALSE(llist_add_batch(&n[3].ll, &n[2].ll, &head));
	EXPECT_EQ(chain_ids(head.first), (std::vector<int>{3, 2, 1, 0}));

	EXPECT_FALSE(llist_del_first_this(&head, &n[2].ll)); // not first: no change
	EXPECT_EQ(chain_ids(head.first), (std::vector<int>{3, 2, 1, 0}));
	EXPECT_TRUE(llist_del_first_this(&head, &n[3].ll));
	EXPECT_EQ(llist_del_first(&head), &n[2].ll);

	struct llist_node *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_EQ(chain_ids(llist_reverse_order(all)), (std::vector<int>{0, 1}));

	n[0].ll.next = nullptr;
	EXPECT_EQ(llist_reverse_order(&n[0].ll), &n[0].ll);
	EXPECT_EQ(n[0].ll.next, nullptr);
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, ConcurrentProducersLoseNothing)
{
	const int producers = 4, per = 20000;
	std::vector<lnode> nodes(producers * per);
	LLIST_HEAD(head);
	std::atomic<int> done{0};
	std::vector<int> seen(nodes.size());

	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++)
		threads.emplace_back([&, p] {
			for (int i = 0; i < per; i++) {
				lnode *n = &nodes[p * per + i];
				n->id = p * per + i;
				llist_add(&n->ll, &head);
			}
			done++;
		});
	// The consumer takes batches while producers push; within one batch,
	// reversed, each producer's items are in their push order.
	std::vector<int> last(producers, -1);
	auto drain = [&] {
		for (struct llist_node *n = llist_reverse_order(llist_del_all(&head)); n;) {
			lnode *it = container_of(n, lnode, ll);
			n = n->next;
			seen[it->id]++;
			int p = it->id / per;
			EXPECT_GT(it->id, last[p]);
			last[p] = it->id;
		}
	};
	while (done < producers)
		drain();
	for (auto &t : threads)
		t.join();
	drain();
	for (size_t i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], 1) << i;
}

TEST(Lwq, FifoOrder)
{
	lnode n[5];
	struct lwq q;
	lwq_init(&q);
	for (int i = 0; i < 5; i++)
		n[i].id = i;

	EXPECT_TRUE(lwq_empty(&q));
	EXPECT_EQ(__lwq_dequeue(&q), nullptr);
	EXPECT_EQ(lwq_dequeue_all(&q), nullptr);

	EXPECT_TRUE(lwq_enqueue(&n[0].q, &q)); // A
	lwq_enqueue(&n[1].q, &q);              // B
	lwq_enqueue(&n[2].q, &q);              // C
	lnode *got = lwq_dequeue(&q, lnode, q);
	EXPECT_EQ(got, &n[0]);
	lwq_enqueue(&n[3].q, &q); // D, after A was taken
	EXPECT_FALSE(lwq_empty(&q));
	EXPECT_EQ(lwq_dequeue(&q, lnode, q), &n[1]);

	// C is ready, D new, then E: all of them in arrival order.
	lwq_enqueue(&n[4].q, &q);
	EXPECT_EQ(lwq_ids(lwq_dequeue_all(&q)), (std::vector<int>{2, 3, 4}));
	EXPECT_TRUE(lwq_empty(&q));

	// B and C ready (one transfer done), D and E pushed since.
	for (int i : {1, 2})
		lwq_enqueue(&n[i].q, &q);
	lwq_enqueue(&n[0].q, &q);
	EXPECT_EQ(lwq_dequeue(&q, lnode, q), &n[1]);
	for (int i : {3, 4})
		lwq_enqueue(&n[i].q, &q);
	EXPECT_EQ(lwq_ids(lwq_dequeue_all(&q)), (std::vector<int>{2, 0, 3, 4}));
}

TEST(Lwq, ConcurrentProducersAndConsumersKeepPerProducerOrder)
{
	const int producers = 3, consumers = 2, per = 20000;
	std::vector<lnode> nodes(producers * per);
	struct lwq q;
	lwq_init(&q);
	std::atomic<int> taken{0};
	std::vector<std::atomic<int>> seen(nodes.size());

	std::vector<std::thread> threads;
	for (int p = 0; p < producers; p++)
		threads.emplace_back([&, p] {
			for (int i = 0; i < per; i++) {
				lnode *n = &nodes[p * per + i];
				n->id = p * per + i;
				lwq_enqueue(&n->q, &q);
			}
		});
	for (int c = 0; c < consumers; c++)
		threads.emplace_back([&] {
			std::vector<int> last(producers, -1);
			while (taken < (int)nodes.size()) {
				lnode *n = lwq_dequeue(&q, lnode, q);
				if (!n)
					continue;
				seen[n->id]++;
				taken++;
				// One consumer sees each producer's items in order.
				EXPECT_GT(n->id, last[n->id / per]);
				last[n->id / per] = n->id;
			}
		});
	for (auto &t : threads)
		t.join();
	for (size_t i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], 1) << i;
}

struct kitem {
	struct klist_node kn;
	int id;
	std::atomic<int> gets{0}, puts{0};
};

kitem *kit(struct klist_node *n) { return container_of(n, kitem, kn); }
void kget(struct klist_node *n) { kit(n)->gets++; }
void kput(struct klist_node *n) { kit(n)->puts++; }

std::vector<int> walk(struct klist *k, struct klist_node *(*step)(struct klist_iter *) = klist_next)
{
	std::vector<int> out;
	struct klist_iter i;
	klist_iter_init(k, &i);
	while (struct klist_node *n = step(&i))
		out.push_back(kit(n)->id);
	klist_iter_exit(&i);
	return out;
}

std::vector<int> walk_back(struct klist *k) { return walk(k, klist_prev); }

class KlistTest : public testing::Test {
protected:
	void SetUp() override
	{
		klist_init(&k, kget, kput);
		for (int i = 0; i < 6; i++)
			n[i].id = i;
	}
	struct klist k;
	kitem n[6];
};

TEST_F(KlistTest, AddsInEveryPosition)
{
	klist_add_tail(&n[1].kn, &k);
	klist_add_head(&n[0].kn, &k);
	klist_add_tail(&n[3].kn, &k);
	klist_add_behind(&n[4].kn, &n[3].kn);
	klist_add_before(&n[2].kn, &n[3].kn);
	EXPECT_EQ(walk(&k), (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(walk_back(&k), (std::vector<int>{4, 3, 2, 1, 0}));
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(n[i].gets, 1);
		EXPECT_TRUE(klist_node_attached(&n[i].kn));
	}

	klist_del(&n[2].kn);
	EXPECT_FALSE(klist_node_attached(&n[2].kn));
	EXPECT_EQ(n[2].puts, 1);
	klist_remove(&n[0].kn); // nobody iterates: returns at once
	EXPECT_EQ(n[0].puts, 1);
	EXPECT_EQ(walk(&k), (std::vector<int>{1, 3, 4}));
}

TEST_F(KlistTest, DeletedNodeStaysUntilTheIteratorMovesOn)
{
	for (int i = 0; i < 4; i++)
		klist_add_tail(&n[i].kn, &k);

	struct klist_iter it;
	klist_iter_init(&k, &it);
	EXPECT_EQ(klist_next(&it), &n[0].kn);
	EXPECT_EQ(klist_next(&it), &n[1].kn);

	klist_del(&n[1].kn);
	EXPECT_TRUE(klist_node_attached(&n[1].kn)); // still linked, but dead
	EXPECT_EQ(n[1].puts, 0);
	EXPECT_EQ(walk(&k), (std::vector<int>{0, 2, 3})); // other walkers skip it

	// Delete the next one too: the iterator steps over it.
	klist_del(&n[2].kn);
	EXPECT_EQ(n[2].puts, 1);
	EXPECT_EQ(klist_next(&it), &n[3].kn);
	EXPECT_FALSE(klist_node_attached(&n[1].kn));
	EXPECT_EQ(n[1].puts, 1);
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	EXPECT_EQ(walk(&k), (std::vector<int>{0, 3}));
}

TEST_F(KlistTest, StartingOnANode)
{
	for (int i = 0; i < 3; i++)
		klist_add_tail(&n[i].kn, &k);

	struct klist_iter it;
	klist_iter_init_node(&k, &it, &n[1].kn);
	EXPECT_EQ(it.i_cur, &n[1].kn);
	EXPECT_EQ(klist_next(&it), &n[2].kn);
	klist_iter_exit(&it);

	// A node whose count already reached zero is not started on.
	struct klist_node gone = {};
	refcount_set(&gone.n_ref.refcount, 0);
	klist_iter_init_node(&k, &it, &gone);
	EXPECT_EQ(it.i_cur, nullptr);
	EXPECT_EQ(klist_next(&it), &n[0].kn);
	klist_iter_exit(&it);
}

TEST_F(KlistTest, AllDeadListWalksEmpty)
{
	std::vector<struct klist_iter> its(3);
	for (int i = 0; i < 3; i++) {
		klist_add_tail(&n[i].kn, &k);
		klist_iter_init_node(&k, &its[i], &n[i].kn); // holds it
		klist_del(&n[i].kn);
	}
	EXPECT_EQ(walk(&k), std::vector<int>{});
	EXPECT_EQ(walk_back(&k), std::vector<int>{});
	for (auto &it : its)
		klist_iter_exit(&it);
	EXPECT_TRUE(list_empty(&k.k_list));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(n[i].puts, 1);
}

TEST_F(KlistTest, KillingTwiceWarnsEveryTime)
{
	LogCapture log;
	klist_add_tail(&n[0].kn, &k);
	std::vector<struct klist_iter> its(2);
	for (auto &it : its)
		klist_iter_init_node(&k, &it, &n[0].kn);
	klist_del(&n[0].kn);
	klist_del(&n[0].kn);
	klist_del(&n[0].kn);
	auto warnings = [&] {
		size_t c = 0;
		for (size_t p = log.text().find("WARNING:"); p != std::string::npos;
		     p = log.text().find("WARNING:", p + 1))
			c++;
		return c;
	};
	EXPECT_EQ(warnings(), 2u);
	EXPECT_FALSE(klist_node_attached(&n[0].kn));
	EXPECT_EQ(n[0].puts, 1);
}

TEST_F(KlistTest, RemoveWaitsForTheIterator)
{
	for (int i = 0; i < 3; i++)
		klist_add_tail(&n[i].kn, &k);

	struct klist_iter it;
	klist_iter_init(&k, &it);
	EXPECT_EQ(klist_next(&it), &n[0].kn);
	EXPECT_EQ(klist_next(&it), &n[1].kn);

	std::atomic<bool> removed{false};
	std::thread remover([&] {
		klist_remove(&n[1].kn);
		removed = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(removed);
	EXPECT_TRUE(klist_node_attached(&n[1].kn));

	EXPECT_EQ(klist_next(&it), &n[2].kn);
	remover.join();
	EXPECT_TRUE(removed);
	EXPECT_FALSE(klist_node_attached(&n[1].kn));
	klist_iter_exit(&it);
}

// Once klist_remove returns the node is detached and the caller's again:
// added anew at once, it stays attached, also when the last reference was
// a walker's and the walker's step released it while the remover waited.
TEST_F(KlistTest, NodeAddedAgainAfterRemoveStaysAttached)
{
	std::atomic<bool> stop{false};
	std::thread walker([&] {
		while (!stop) {
			struct klist_iter it;
			klist_iter_init(&k, &it);
			while (klist_next(&it))
				;
			klist_iter_exit(&it);
		}
	});
	// The first failure ends the rounds: a detached node cannot be removed.
	[&] {
		for (int round = 0; round < 100000; round++) {
			klist_add_tail(&n[0].kn, &k);
			ASSERT_TRUE(klist_node_attached(&n[0].kn)) << round;
			klist_remove(&n[0].kn);
			ASSERT_FALSE(klist_node_attached(&n[0].kn)) << round;
		}
	}();
	stop = true;
	walker.join();
	EXPECT_EQ(n[0].gets, n[0].puts);
}

// Walkers run while a writer adds and removes: the list survives its
// integrity checks, every node a walker holds stays attached, and every
// node's gets and puts balance at the end.
TEST_F(KlistTest, ConcurrentWalksAndChanges)
{
	const int pool_size = 32;
	std::vector<kitem> pool(pool_size);
	for (int i = 0; i < pool_size; i++)
		pool[i].id = i;
	std::atomic<bool> stop{false};

	std::vector<std::thread> walkers;
	for (int w = 0; w < 2; w++)
		walkers.emplace_back([&] {
			while (!stop) {
				struct klist_iter it;
				klist_iter_init(&k, &it);
				// A node removed behind the walker and added again at
				// the tail is met twice; only valid nodes are met.
				while (struct klist_node *n = klist_next(&it)) {
					int id = kit(n)->id;
					EXPECT_TRUE(id >= 0 && id < pool_size);
					EXPECT_TRUE(klist_node_attached(n));
				}
				klist_iter_exit(&it);
			}
		});

	std::vector<bool> on(pool_size);
	unsigned int seed = 1;
	for (int step = 0; step < 20000; step++) {
		seed = seed * 1103515245 + 12345;
		int i = (seed >> 16) % pool_size;
		if (!on[i]) {
			klist_add_tail(&pool[i].kn, &k);
			on[i] = true;
		} else {
			klist_remove(&pool[i].kn); // reuse only once it is gone
			on[i] = false;
		}
	}
	stop = true;
	for (auto &t : walkers)
		t.join();
	for (int i = 0; i < pool_size; i++)
		EXPECT_EQ(pool[i].gets - pool[i].puts, on[i] ? 1 : 0) << i;
}

} // namespace

} // namespace llist_klist_test
