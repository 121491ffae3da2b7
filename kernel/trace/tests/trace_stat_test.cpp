// The sorted snapshot of a statistics tracer: production order without a
// comparison, greatest first with one (equal records later-first), a
// rebuild at every open that releases the previous records, and an empty
// tree when the tracer has nothing.
#include <korvu/trace_stat.h>

#include <gtest/gtest.h>

#include <vector>

namespace trace_stat_test {

struct Rec {
	int count, id;
};

static std::vector<Rec> recs;
static int released;

static void *start(struct tracer_stat *) { return recs.empty() ? nullptr : &recs[0]; }
static void *next(void *prev, int idx) { return (size_t)idx < recs.size() ? &recs[idx] : nullptr; }
static int by_count(const void *a, const void *b) { return ((const Rec *)a)->count - ((const Rec *)b)->count; }
static void release(void *) { released++; }

static std::vector<int> listed(struct stat_session *s)
{
	std::vector<int> ids;
	for (struct rb_node *n = rb_first(&s->stat_root); n; n = rb_next(n))
		ids.push_back(((Rec *)rb_entry(n, struct stat_node, node)->stat)->id);
	return ids;
}

struct Session {
	struct tracer_stat ts = {};
	struct stat_session s = {};
	Session(int (*cmp)(const void *, const void *))
	{
		ts.name = "test";
		ts.stat_start = start;
		ts.stat_next = next;
		ts.stat_cmp = cmp;
		ts.stat_release = release;
		s.ts = &ts;
		s.stat_root = RB_ROOT;
		mutex_init(&s.stat_mutex);
	}
	~Session() { __reset_stat_session(&s); }
};

TEST(TraceStat, OrderOfTheListing)
{
	recs = {{3, 1}, {7, 2}, {3, 3}, {1, 4}, {7, 5}};
	Session plain(nullptr);
	ASSERT_EQ(stat_seq_init(&plain.s), 0);
	EXPECT_EQ(plain.ts.stat_cmp, dummy_cmp);
	EXPECT_EQ(listed(&plain.s), (std::vector<int>{1, 2, 3, 4, 5}));

	Session sorted(by_count);
	ASSERT_EQ(stat_seq_init(&sorted.s), 0);
	EXPECT_EQ(listed(&sorted.s), (std::vector<int>{5, 2, 3, 1, 4}));
}

TEST(TraceStat, EachOpenRebuildsAndReleases)
{
	recs = {{1, 1}, {2, 2}};
	Session s(by_count);
	released = 0;
	ASSERT_EQ(stat_seq_init(&s.s), 0);
	EXPECT_EQ(released, 0);
	recs.push_back({3, 3});
	ASSERT_EQ(stat_seq_init(&s.s), 0);
	EXPECT_EQ(released, 2);
	EXPECT_EQ(listed(&s.s), (std::vector<int>{3, 2, 1}));
	recs.clear();
	ASSERT_EQ(stat_seq_init(&s.s), 0);
	EXPECT_EQ(released, 5);
	EXPECT_TRUE(listed(&s.s).empty());
}

} // namespace trace_stat_test
