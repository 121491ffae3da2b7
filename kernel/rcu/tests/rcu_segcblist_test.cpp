#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include <korvu/rcu_segcblist.h>

#include "../rcu.h"

namespace rcu_segcblist_test {

namespace {

struct cb {
	struct rcu_head head;
	int id;
	bool entrained;
	bool accel_seen; // an accelerate ran after it was queued
	unsigned long first_accel;
};

int id_of(struct rcu_head *h) { return container_of(h, struct cb, head)->id; }

// The list walked segment by segment: ids of each segment in list order.
// Fails the test if the tails are out of list order or the end is not NULL.
std::vector<std::vector<int>> segments(struct rcu_segcblist *l)
{
	std::vector<std::vector<int>> segs(RCU_CBLIST_NSEGS);
	struct rcu_head **pos = &l->head;
	int seg = 0;

	for (;;) {
		while (seg < RCU_CBLIST_NSEGS && l->tails[seg] == pos)
			seg++;
		if (!*pos)
			break;
		EXPECT_LT(seg, RCU_CBLIST_NSEGS) << "a callback lies beyond the last tail";
		if (seg >= RCU_CBLIST_NSEGS)
			break;
		segs[seg].push_back(id_of(*pos));
		pos = &(*pos)->next;
	}
	EXPECT_EQ(seg, RCU_CBLIST_NSEGS) << "a tail points outside the list or out of order";
	EXPECT_EQ(*l->tails[RCU_NEXT_TAIL], nullptr);
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++)
		EXPECT_EQ(l->seglen[i], (long)segs[i].size()) << "segment " << i;
	return segs;
}

std::vector<int> ids(struct rcu_cblist *l)
{
	std::vector<int> out;
	struct rcu_head **pos = &l->head;

	while (*pos) {
		out.push_back(id_of(*pos));
		pos = &(*pos)->next;
	}
	EXPECT_EQ(l->tail, pos);
	return out;
}

struct Fixture : ::testing::Test {
	struct rcu_segcblist l;
	cb cbs[64];
	int next_id = 0;

	void SetUp() override
	{
		l.flags = 0;
		rcu_segcblist_init(&l);
	}

	cb *fresh()
	{
		cb *c = &cbs[next_id];
		c->id = next_id++;
		return c;
	}

	void enqueue(int n)
	{
		for (int i = 0; i < n; i++)
			rcu_segcblist_enqueue(&l, &fresh()->head);
	}

	std::vector<int> extract_done()
	{
		struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done);

		rcu_segcblist_extract_done_cbs(&l, &done);
		EXPECT_EQ(done.len, (long)ids(&done).size());
		return ids(&done);
	}
};

using V = std::vector<int>;
using Segs = std::vector<std::vector<int>>;

const unsigned long s = 0xfffffffffffffff8UL; // one grace period before the wrap
const unsigned long r = s - 4;

TEST(RcuCblist, FlushEnqueueAndDequeue)
{
	struct rcu_cblist src = RCU_CBLIST_INITIALIZER(src), dst = RCU_CBLIST_INITIALIZER(dst);
	cb c[4] = {};

	for (int i = 0; i < 3; i++) {
		c[i].id = i;
		c[i].head.next = nullptr;
		rcu_cblist_enqueue(&src, &c[i].head);
	}
	c[3].id = 3;
	c[3].head.next = &c[0].head; // stale link must be cleared
	rcu_cblist_flush_enqueue(&dst, &src, &c[3].head);
	EXPECT_EQ(ids(&dst), (V{0, 1, 2}));
	EXPECT_EQ(dst.len, 3);
	EXPECT_EQ(ids(&src), (V{3}));
	EXPECT_EQ(src.len, 1);

	EXPECT_EQ(rcu_cblist_dequeue(&src), &c[3].head);
	EXPECT_EQ(rcu_cblist_dequeue(&src), nullptr);
	EXPECT_EQ(src.tail, &src.head);

	// An empty source leaves the destination empty, not pointing at the source.
	rcu_cblist_flush_enqueue(&dst, &src, nullptr);
	EXPECT_EQ(dst.head, nullptr);
	EXPECT_EQ(dst.tail, &dst.head);
	EXPECT_EQ(dst.len, 0);
	EXPECT_EQ(src.tail, &src.head);
}

TEST_F(Fixture, AccelerateAdvanceExtractInQueueOrder)
{
	enqueue(3);
	EXPECT_EQ(segments(&l), (Segs{{}, {}, {}, {0, 1, 2}}));
	EXPECT_TRUE(rcu_segcblist_accelerate(&l, s));
	EXPECT_EQ(segments(&l), (Segs{{}, {0, 1, 2}, {}, {}}));
	EXPECT_EQ(l.gp_seq[1], s);
	EXPECT_EQ(l.gp_seq[2], s);
	unsigned long next;
	ASSERT_TRUE(rcu_segcblist_nextgp(&l, &next));
	EXPECT_EQ(next, s);

	rcu_segcblist_advance(&l, s - 4); // too early
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	rcu_segcblist_advance(&l, s);
	EXPECT_TRUE(rcu_segcblist_ready_cbs(&l));
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	EXPECT_EQ(extract_done(), (V{0, 1, 2}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 3); // the invoker subtracts what it ran
	EXPECT_TRUE(rcu_segcblist_empty(&l));
	EXPECT_EQ(segments(&l), (Segs{{}, {}, {}, {}}));
	rcu_segcblist_add_len(&l, -3);
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);
}

TEST_F(Fixture, AccelerateTable)
{
	struct Case {
		const char *what;
		unsigned long seg1, seg2; // 0: segment left empty
		bool want;
		Segs after;
		unsigned long gp1, gp2;
	} cases[] = {
		{"joins a segment waiting for the same grace period", s, 0, true, {{}, {0, 1}, {}, {}}, s, s},
		{"takes the next segment behind an older one", r, 0, true, {{}, {0}, {1}, {}}, r, s},
		{"no free segment: nothing changes", r - 4, r, false, {{}, {0}, {1}, {2}}, r - 4, r},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		next_id = 0;
		enqueue(1);
		ASSERT_TRUE(rcu_segcblist_accelerate(&l, c.seg1));
		if (c.seg2) {
			enqueue(1);
			ASSERT_TRUE(rcu_segcblist_accelerate(&l, c.seg2));
		}
		enqueue(1);
		EXPECT_EQ(rcu_segcblist_accelerate(&l, s), c.want);
		EXPECT_EQ(segments(&l), c.after);
		EXPECT_EQ(l.gp_seq[1], c.gp1);
		if (!c.after[2].empty()) {
			EXPECT_EQ(l.gp_seq[2], c.gp2);
		}
	}
}

TEST_F(Fixture, AdvanceSlidesTheStillWaitingSegmentDown)
{
	enqueue(1);
	rcu_segcblist_accelerate(&l, r);
	enqueue(1);
	rcu_segcblist_accelerate(&l, s);
	enqueue(1);
	rcu_segcblist_advance(&l, r);
	EXPECT_EQ(segments(&l), (Segs{{0}, {1}, {}, {2}}));
	EXPECT_EQ(l.gp_seq[1], s);
	// Segment 3 waits for no grace period and is never advanced.
	rcu_segcblist_advance(&l, s + 400);
	EXPECT_EQ(segments(&l), (Segs{{0, 1}, {}, {}, {2}}));
}

TEST_F(Fixture, Entrain)
{
	cb *b = fresh();
	EXPECT_FALSE(rcu_segcblist_entrain(&l, &b->head));
	EXPECT_EQ(segments(&l), (Segs{{}, {}, {}, {}}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 0);

	enqueue(1);
	rcu_segcblist_accelerate(&l, s);
	rcu_segcblist_advance(&l, s);
	EXPECT_TRUE(rcu_segcblist_entrain(&l, &b->head));
	EXPECT_EQ(segments(&l), (Segs{{1, 0}, {}, {}, {}}));

	// Behind callbacks that wait, it shares their grace period.
	enqueue(1);
	rcu_segcblist_accelerate(&l, s + 4);
	cb *b2 = fresh();
	EXPECT_TRUE(rcu_segcblist_entrain(&l, &b2->head));
	EXPECT_EQ(segments(&l), (Segs{{1, 0}, {2, 3}, {}, {}}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4);
}

TEST_F(Fixture, ExtractPendAndInsertBack)
{
	enqueue(2);
	rcu_segcblist_accelerate(&l, s);
	rcu_segcblist_advance(&l, s);
	enqueue(1);
	rcu_segcblist_accelerate(&l, s + 4);
	enqueue(1);

	struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done), pend = RCU_CBLIST_INITIALIZER(pend);
	rcu_segcblist_extract_pend_cbs(&l, &pend);
	EXPECT_EQ(ids(&pend), (V{2, 3}));
	EXPECT_EQ(pend.len, 2);
	EXPECT_EQ(segments(&l), (Segs{{0, 1}, {}, {}, {}}));
	rcu_segcblist_extract_done_cbs(&l, &done);
	EXPECT_EQ(segments(&l), (Segs{{}, {}, {}, {}}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4);

	enqueue(1);
	rcu_segcblist_insert_done_cbs(&l, &done);
	EXPECT_EQ(done.head, nullptr);
	EXPECT_EQ(done.tail, &done.head);
	rcu_segcblist_insert_pend_cbs(&l, &pend);
	EXPECT_EQ(segments(&l), (Segs{{0, 1}, {}, {}, {4, 2, 3}}));
}

TEST_F(Fixture, MergeKeepsReadyOnesReady)
{
	struct rcu_segcblist src;
	src.flags = 0;
	rcu_segcblist_init(&src);
	cb *a = fresh(), *b = fresh(), *c = fresh();
	rcu_segcblist_enqueue(&src, &a->head);
	rcu_segcblist_accelerate(&src, s);
	rcu_segcblist_advance(&src, s);
	rcu_segcblist_enqueue(&src, &b->head);
	rcu_segcblist_accelerate(&src, s + 4);
	rcu_segcblist_enqueue(&src, &c->head);
	enqueue(1); // id 3 on the destination, waiting
	rcu_segcblist_accelerate(&l, s + 4);

	rcu_segcblist_merge(&l, &src);
	EXPECT_EQ(segments(&l), (Segs{{0}, {3}, {}, {1, 2}}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&l), 4);
	EXPECT_EQ(segments(&src), (Segs{{}, {}, {}, {}}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&src), 0);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&src));

	// An empty source changes nothing.
	rcu_segcblist_merge(&l, &src);
	EXPECT_EQ(segments(&l), (Segs{{0}, {3}, {}, {1, 2}}));
	EXPECT_TRUE(rcu_segcblist_is_enabled(&src));
}

TEST_F(Fixture, DisabledListAnswersEmpty)
{
	rcu_segcblist_disable(&l);
	EXPECT_FALSE(rcu_segcblist_is_enabled(&l));
	EXPECT_FALSE(rcu_segcblist_ready_cbs(&l));
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	EXPECT_EQ(rcu_segcblist_first_cb(&l), nullptr);
	EXPECT_EQ(rcu_segcblist_first_pend_cb(&l), nullptr);
	rcu_segcblist_init(&l);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&l));
}

// Random operations against a model of queue order and grace periods.
// Safety: a callback becomes ready only after an advance to a grace period
// at or after one it was given by an accelerate that ran after it was
// queued (entrained ones share the grace period of those ahead of them).
// Order: the list always holds the callbacks in the order they were added.
TEST(RcuSegcblistModel, RandomOperations)
{
	std::mt19937 rng(19);
	struct rcu_segcblist l;
	l.flags = 0;
	rcu_segcblist_init(&l);
	std::vector<cb> pool(4096);
	std::deque<cb *> model; // list order
	std::vector<int> invoked;
	int next = 0;
	long running = 0; // extracted, counted in len until "invoked"
	unsigned long seq = 0xfffffffffffffb50UL; // grace periods wrap mid-run
	unsigned long completed = seq - 4;
	unsigned long last_want = seq;

	auto check = [&]() {
		Segs segs = segments(&l);
		size_t k = 0;
		for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
			for (int id : segs[i]) {
				ASSERT_LT(k, model.size());
				ASSERT_EQ(id, model[k]->id) << "list order";
				cb *c = model[k++];
				if (i == RCU_DONE_TAIL && !c->entrained) {
					ASSERT_TRUE(c->accel_seen) << "cb " << id << " ready without a grace period";
					ASSERT_TRUE(ULONG_CMP_GE(completed, c->first_accel)) << "cb " << id << " ready early";
				}
			}
		}
		ASSERT_EQ(k, model.size());
		if (!segs[1].empty() && !segs[2].empty()) {
			ASSERT_TRUE(ULONG_CMP_LT(l.gp_seq[1], l.gp_seq[2]));
		}
		ASSERT_EQ(rcu_segcblist_n_cbs(&l), (long)model.size() + running);
	};

	for (int step = 0; step < 20000 && next < (int)pool.size() - 1; step++) {
		int op = rng() % 8;
		if (op <= 2) {
			cb *c = &pool[next];
			c->id = next++;
			c->entrained = c->accel_seen = false;
			rcu_segcblist_enqueue(&l, &c->head);
			model.push_back(c);
		} else if (op == 3) {
			cb *c = &pool[next];
			c->id = next++;
			c->entrained = true;
			if (rcu_segcblist_entrain(&l, &c->head))
				model.push_back(c);
			else
				ASSERT_EQ(running + (long)model.size(), 0);
		} else if (op == 4) {
			// A grace period not yet started, as the core would ask: the
			// answers never go backwards.
			unsigned long want = completed + 4 + 4 * (rng() % 2);
			if (ULONG_CMP_LT(want, last_want))
				want = last_want;
			last_want = want;
			rcu_segcblist_accelerate(&l, want);
			for (cb *c : model)
				if (!c->accel_seen) {
					c->accel_seen = true;
					c->first_accel = want;
				}
		} else if (op == 5) {
			completed += 4;
			rcu_segcblist_advance(&l, completed);
		} else if (op == 6) {
			struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done);
			rcu_segcblist_extract_done_cbs(&l, &done);
			for (struct rcu_head *h; (h = rcu_cblist_dequeue(&done));) {
				ASSERT_EQ(id_of(h), model.front()->id);
				model.pop_front();
				running++;
				invoked.push_back(id_of(h));
			}
		} else {
			rcu_segcblist_add_len(&l, -running);
			running = 0;
		}
		ASSERT_NO_FATAL_FAILURE(check()) << "step " << step << " op " << op;
	}
	// Every callback still queued becomes ready within two grace periods
	// of its acceleration.
	for (int i = 0; i < 3; i++) {
		unsigned long want = ULONG_CMP_LT(completed + 4, last_want) ? last_want : completed + 4;
		rcu_segcblist_accelerate(&l, want);
		for (cb *c : model)
			if (!c->accel_seen) {
				c->accel_seen = true;
				c->first_accel = want;
			}
		completed = want;
		rcu_segcblist_advance(&l, completed);
		ASSERT_NO_FATAL_FAILURE(check());
	}
	EXPECT_FALSE(rcu_segcblist_pend_cbs(&l));
	EXPECT_GT(invoked.size(), 1000u);
	for (size_t i = 1; i < invoked.size(); i++)
		ASSERT_LT(invoked[i - 1], invoked[i]);
}

} // namespace

} // namespace rcu_segcblist_test
