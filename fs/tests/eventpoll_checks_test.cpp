// epoll's loop and path checks on made-up graphs of instances and files:
// the shapes that must be refused (a cycle, nesting too deep at either
// end, too many wake-up paths to one file), and random graphs built by
// insertions that are checked against a brute-force count of depths,
// cycles and paths.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "../eventpoll_checks.h"

namespace eventpoll_checks_test {

using epoll_checks::EP_MAX_NESTS;
using epoll_checks::path_limits;

struct Inst;
using Watchers = std::vector<Inst *>;

struct Inst {
	std::vector<Inst *> sub;      /* instances it watches */
	std::vector<int> files;       /* files it watches */
	Watchers refs;		      /* instances watching it */
	unsigned long long gen = 0;
	int depth = 0;
	int locked = 0;
};

/* A graph of instances and plain files, with the checks' state. */
struct Graph {
	using ep_t = Inst *;
	using head_t = Watchers *;
	using file_t = int;

	std::vector<std::unique_ptr<Inst>> insts;
	std::vector<Watchers> file_refs;
	unsigned long long check_gen = 0;
	Inst *into = nullptr;
	std::vector<int> listed;
	bool in_up = false;

	Graph(int ninst, int nfiles) : file_refs(nfiles)
	{
		for (int i = 0; i < ninst; i++)
			insts.push_back(std::make_unique<Inst>());
	}
	Inst *ep(int i) { return insts[i].get(); }

	bool visited(ep_t e) const { return e->gen == check_gen; }
	int cached_depth(ep_t e) const { return e->depth; }
	void stamp(ep_t e) { e->gen = check_gen; }
	void set_depth(ep_t e, int d) { e->depth = d; }
	void lock(ep_t e, int) { EXPECT_EQ(e->locked++, 0) << "instance locked twice"; }
	void unlock(ep_t e) { e->locked--; }
	ep_t inserting_into() const { return into; }
	template <typename F> void for_each_watched(ep_t e, F fn)
	{
		for (Inst *s : e->sub)
			if (!fn(s, -1))
				return;
		for (int f : e->files)
			if (!fn(nullptr, f))
				return;
	}
	void list_file(file_t f)
	{
		for (int l : listed)
			if (l == f)
				return;
		listed.push_back(f);
	}
	void up_begin() { in_up = true; }
	void up_end() { in_up = false; }
	head_t refs(ep_t e) { return &e->refs; }
	bool empty(head_t h) const { return h->empty(); }
	template <typename F> void for_each_watcher(head_t h, F fn)
	{
		for (Inst *w : *h)
			if (!fn(w))
				return;
	}

	/* One full check, as epoll_ctl makes it: the generation moves at
	 * the start and the end. */
	void begin()
	{
		check_gen++;
		listed.clear();
	}
	void end() { check_gen++; }

	/* Adds instance `target` to `e` if the checks allow it. */
	bool add_instance(Inst *e, Inst *target)
	{
		begin();
		into = e;
		bool ok = epoll_checks::loop_check(*this, e, target);
		if (ok) {
			link(e, target);
			ok = paths_ok();
			if (!ok)
				unlink(e, target);
		}
		end();
		return ok;
	}

	/* Adds plain file f to e; the path check runs when e is watched,
	 * as only then can the new item lengthen a path. */
	bool add_file(Inst *e, int f)
	{
		e->files.push_back(f);
		file_refs[f].push_back(e);
		if (e->refs.empty())
			return true;
		begin();
		list_file(f);
		bool ok = paths_ok();
		end();
		if (!ok) {
			e->files.pop_back();
			file_refs[f].pop_back();
		}
		return ok;
	}

	bool paths_ok()
	{
		for (int f : listed)
			if (!epoll_checks::reverse_path_check_one(*this, &file_refs[f]))
				return false;
		return true;
	}

	void link(Inst *e, Inst *t)
	{
		e->sub.push_back(t);
		t->refs.push_back(e);
	}
	void unlink(Inst *e, Inst *t)
	{
		e->sub.pop_back();
		t->refs.pop_back();
	}
};

/* ---- brute force ---- */

bool reaches(const Inst *from, const Inst *to)
{
	if (from == to)
		return true;
	for (const Inst *s : from->sub)
		if (reaches(s, to))
			return true;
	return false;
}

int down_depth(const Inst *e)
{
	int d = 0;
	for (const Inst *s : e->sub)
		d = std::max(d, down_depth(s) + 1);
	return d;
}

int up_depth(const Inst *e)
{
	int d = 0;
	for (const Inst *w : e->refs)
		d = std::max(d, up_depth(w) + 1);
	return d;
}

/* Counts paths from the watchers of one node upwards, by the number of
 * instances on them minus one; paths longer than the array are counted
 * in the last slot. */
void count_paths(const Watchers &head, int depth, std::vector<long> &count)
{
	for (const Inst *w : head) {
		if (w->refs.empty())
			count[std::min<int>(depth, (int)count.size() - 1)]++;
		else
			count_paths(w->refs, depth + 1, count);
	}
}

bool paths_within_limits(const Watchers &file_head)
{
	std::vector<long> count(EP_MAX_NESTS + 2, 0);

	count_paths(file_head, 0, count);
	for (int d = 1; d <= EP_MAX_NESTS; d++)
		if (count[d] > path_limits[d])
			return false;
	return count[EP_MAX_NESTS + 1] == 0;
}

/* ---- fixed shapes ---- */

TEST(EventpollChecks, TwoInstancesWatchingEachOtherIsALoop)
{
	Graph g(2, 0);
	EXPECT_TRUE(g.add_instance(g.ep(0), g.ep(1)));
	EXPECT_FALSE(g.add_instance(g.ep(1), g.ep(0)));
	EXPECT_EQ(g.ep(0)->locked + g.ep(1)->locked, 0);
}

TEST(EventpollChecks, LongerCycleIsALoop)
{
	Graph g(4, 0);
	EXPECT_TRUE(g.add_instance(g.ep(0), g.ep(1)));
	EXPECT_TRUE(g.add_instance(g.ep(1), g.ep(2)));
	EXPECT_TRUE(g.add_instance(g.ep(2), g.ep(3)));
	EXPECT_FALSE(g.add_instance(g.ep(3), g.ep(0)));
	EXPECT_FALSE(g.add_instance(g.ep(3), g.ep(1)));
}

/* A chain of five instances is allowed; a sixth level is not, at the top
 * or at the bottom, nor by joining two chains in the middle. */
TEST(EventpollChecks, NestingDepthLimit)
{
	struct Case {
		const char *name;
		int into, target; /* indices into a fresh chain 1..5 plus 0 and 6 */
	};
	const Case cases[] = {
		{"sixth at the bottom", 5, 6},
		{"sixth at the top", 0, 1},
	};
	for (const Case &c : cases) {
		Graph g(7, 0);
		for (int i = 1; i < 5; i++)
			ASSERT_TRUE(g.add_instance(g.ep(i), g.ep(i + 1))) << c.name << " link " << i;
		EXPECT_FALSE(g.add_instance(g.ep(c.into), g.ep(c.target))) << c.name;
	}

	/* Two chains of three: joining them makes six levels. */
	Graph g(6, 0);
	ASSERT_TRUE(g.add_instance(g.ep(0), g.ep(1)));
	ASSERT_TRUE(g.add_instance(g.ep(1), g.ep(2)));
	ASSERT_TRUE(g.add_instance(g.ep(3), g.ep(4)));
	ASSERT_TRUE(g.add_instance(g.ep(4), g.ep(5)));
	EXPECT_FALSE(g.add_instance(g.ep(2), g.ep(3)));
	/* Two and three levels make five: allowed. */
	Graph h(5, 0);
	ASSERT_TRUE(h.add_instance(h.ep(0), h.ep(1)));
	ASSERT_TRUE(h.add_instance(h.ep(2), h.ep(3)));
	ASSERT_TRUE(h.add_instance(h.ep(3), h.ep(4)));
	EXPECT_TRUE(h.add_instance(h.ep(1), h.ep(2)));
}

/* 500 instances, each watched by its own top-level instance, may watch
 * one file; the 501st pair is refused. Paths through one instance are
 * not limited. */
TEST(EventpollChecks, TooManyWakeupPathsToOneFile)
{
	const int n = path_limits[1] + 1;
	Graph g(2 * n, 1);

	for (int i = 0; i < n; i++) {
		Inst *inner = g.ep(2 * i), *top = g.ep(2 * i + 1);
		ASSERT_TRUE(g.add_file(inner, 0));
		bool ok = g.add_instance(top, inner);
		EXPECT_EQ(ok, i < path_limits[1]) << "pair " << i;
	}

	Graph flat(2000, 1);
	for (int i = 0; i < 2000; i++)
		EXPECT_TRUE(flat.add_file(flat.ep(i), 0));
}

/* Each depth has its own limit: 100 paths through three instances. */
TEST(EventpollChecks, PathLimitAtDepthTwo)
{
	const int n = path_limits[2] + 1;
	Graph g(3 * n, 1);

	for (int i = 0; i < n; i++) {
		Inst *a = g.ep(3 * i), *b = g.ep(3 * i + 1), *c = g.ep(3 * i + 2);
		ASSERT_TRUE(g.add_file(a, 0));
		ASSERT_TRUE(g.add_instance(b, a));
		EXPECT_EQ(g.add_instance(c, b), i < path_limits[2]) << "triple " << i;
	}
}

/* ---- random graphs against brute force ---- */

TEST(EventpollChecks, RandomInsertionsMatchBruteForce)
{
	std::mt19937 rng(4848);
	int accepted = 0, loops = 0, too_deep = 0;

	for (int round = 0; round < 300; round++) {
		const int ninst = 2 + (int)(rng() % 12), nfiles = 1 + (int)(rng() % 3);
		Graph g(ninst, nfiles);

		for (int step = 0; step < 40; step++) {
			Inst *e = g.ep((int)(rng() % ninst));
			if (rng() % 4 == 0) {
				int f = (int)(rng() % nfiles);
				Watchers before = g.file_refs[f];
				before.push_back(e);
				bool expect = e->refs.empty() || paths_within_limits(before);
				EXPECT_EQ(g.add_file(e, f), expect) << "round " << round << " step " << step;
				continue;
			}
			Inst *t = g.ep((int)(rng() % ninst));
			if (t == e)
				continue;
			bool loop = reaches(t, e);
			bool expect = !loop && down_depth(t) + 1 + up_depth(e) <= EP_MAX_NESTS;
			loops += loop;
			too_deep += !loop && !expect;
			accepted += expect;
			if (expect) {
				/* Files reachable from the target get the path check,
				 * with the new link in place. */
				g.link(e, t);
				for (size_t f = 0; f < g.file_refs.size() && expect; f++) {
					bool reached = false;
					for (Inst *w : g.file_refs[f])
						reached = reached || reaches(t, w);
					if (reached)
						expect = paths_within_limits(g.file_refs[f]);
				}
				g.unlink(e, t);
			}
			EXPECT_EQ(g.add_instance(e, t), expect) << "round " << round << " step " << step;
			for (auto &i : g.insts)
				ASSERT_EQ(i->locked, 0);
		}
		/* Whatever was accepted keeps the invariants. */
		for (auto &i : g.insts) {
			for (Inst *s : i->sub)
				EXPECT_FALSE(reaches(s, i.get()));
			EXPECT_LE(down_depth(i.get()) + up_depth(i.get()), EP_MAX_NESTS);
		}
	}
	/* The graphs reached every outcome. */
	EXPECT_GT(accepted, 1000);
	EXPECT_GT(loops, 100);
	EXPECT_GT(too_deep, 100);
}

} // namespace eventpoll_checks_test
