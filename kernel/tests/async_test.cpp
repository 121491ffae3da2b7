// Asynchronous calls on the host, with the work queue and the waiter's
// sleep replaced at the link (--wrap): queued calls stay pending until a
// case runs them, in any order it likes, and a waiter's "sleep" finishes
// the next call of a script. So the cases decide exactly which calls are
// unfinished when a wait starts and when it may end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include <korvu/async.h>
#include <korvu/device.h>
#include <korvu/workqueue.h>

namespace async_test {

/* Calls queued and not yet run, oldest first, with the cookie their
 * schedule returned. */
struct Queued {
	struct work_struct *work;
	async_cookie_t cookie;
};
std::vector<Queued> queued;

/* What a waiter's sleep finishes next; sleeps counts them. */
std::deque<async_cookie_t> script;
bool scripted;
int sleeps;

/* Calls seen, by data. */
struct Seen {
	int calls;
	async_cookie_t cookie;
};

/* Outlives each case: the fixture runs what a case left pending. */
std::deque<Seen> store;

Seen *fresh() { return &store.emplace_back(); }

void record(void *data, async_cookie_t cookie)
{
	Seen *s = (Seen *)data;

	s->calls++;
	s->cookie = cookie;
}

void run(async_cookie_t cookie)
{
	auto it = std::find_if(queued.begin(), queued.end(), [&](const Queued &q) { return q.cookie == cookie; });

	ASSERT_NE(it, queued.end()) << "no pending call " << cookie;
	struct work_struct *work = it->work;
	queued.erase(it);
	work->func(work);
}

/* Finishes, and so frees, every pending call, newest first. */
void finish_all()
{
	while (!queued.empty()) {
		struct work_struct *work = queued.back().work;

		queued.pop_back();
		work->func(work);
	}
}

/* Queues a call and notes its cookie against the work it queued. */
async_cookie_t schedule_in(struct async_domain *domain, Seen *seen)
{
	size_t before = queued.size();
	async_cookie_t cookie = domain ? async_schedule_domain(record, seen, domain) : async_schedule(record, seen);

	if (queued.size() == before + 1)
		queued.back().cookie = cookie;
	return cookie;
}

class Async : public ::testing::Test {
protected:
	void SetUp() override
	{
		queued.clear();
		script.clear();
		store.clear();
		sleeps = 0;
	}
	void TearDown() override
	{
		scripted = false;
		finish_all();
		EXPECT_EQ(lowest_in_progress(nullptr), ASYNC_COOKIE_MAX);
	}
};

} // namespace async_test

extern "C" {
void __real_schedule(void);

bool __wrap_queue_work_node(int node, struct workqueue_struct *wq, struct work_struct *work)
{
	async_test::queued.push_back({work, 0});
	return true;
}

void __wrap_schedule(void)
{
	using namespace async_test;

	if (!scripted)
		return __real_schedule();
	sleeps++;
	if (script.empty()) {
		/* Waiting past the script is the failure; end the wait, or
		 * the program if even that does not. */
		ADD_FAILURE() << "the wait went on after the scripted calls";
		if (queued.empty()) {
			fprintf(stderr, "the wait never ends\n");
			abort();
		}
		finish_all();
		return;
	}
	async_cookie_t next = script.front();
	script.pop_front();
	run(next);
}
}

namespace async_test {

static ASYNC_DOMAIN(registered);
static ASYNC_DOMAIN_EXCLUSIVE(exclusive);

TEST_F(Async, CallsGetIncreasingCookiesAndRunWithThem)
{
	Seen seen[3] = {};
	async_cookie_t cookies[3];

	for (int i = 0; i < 3; i++)
		cookies[i] = schedule_in(i == 1 ? &registered : nullptr, &seen[i]);
	EXPECT_LT(cookies[0], cookies[1]);
	EXPECT_LT(cookies[1], cookies[2]);
	EXPECT_EQ(seen[0].calls, 0);

	run(cookies[2]);
	run(cookies[0]);
	run(cookies[1]);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(seen[i].calls, 1);
		EXPECT_EQ(seen[i].cookie, cookies[i]);
	}
}

/* Random schedules in three domains and random completions against a
 * model: after every step the lowest unfinished cookie of each domain, and
 * of the registered ones together, is the model's. */
TEST_F(Async, LowestInProgressFollowsAModel)
{
	struct async_domain *domains[] = {nullptr, &registered, &exclusive};
	std::map<async_cookie_t, int> model; /* pending cookie -> domain index */
	std::mt19937 rng(18);

	auto lowest = [&](int d) {
		for (auto &[cookie, dom] : model)
			if (d < 0 ? dom != 2 : dom == d)
				return cookie;
		return ASYNC_COOKIE_MAX;
	};

	for (int step = 0; step < 3000; step++) {
		if (model.empty() || rng() % 5 < 3) {
			int d = rng() % 3;

			model[schedule_in(domains[d], fresh())] = d;
		} else {
			auto it = model.begin();

			std::advance(it, rng() % model.size());
			run(it->first);
			model.erase(it);
		}
		ASSERT_EQ(lowest_in_progress(nullptr), lowest(-1)) << "step " << step;
		ASSERT_EQ(lowest_in_progress(&registered), lowest(1)) << "step " << step;
		ASSERT_EQ(lowest_in_progress(&exclusive), lowest(2)) << "step " << step;
		/* The default domain, through a wait that must not block when
		 * nothing of it is below the cookie asked for. */
		scripted = true;
		async_synchronize_cookie(lowest(0));
		scripted = false;
		ASSERT_EQ(sleeps, 0) << "step " << step;
	}
}

/* A wait for cookie c ends as soon as every call below c has finished,
 * in whatever order they finish; c itself and later calls do not hold it.
 * Each row: the calls (by domain: d default, r registered, x exclusive),
 * the call whose cookie is waited for, the domain waited on, the order the
 * waiter's sleeps finish calls in, and how many sleeps the wait takes. */
TEST_F(Async, AWaitEndsWhenTheLastLowerCallFinishes)
{
	static const struct {
		const char *calls;
		int wait_for; /* index into calls, or -1 for "all" */
		char domain;  /* 'd', 'r', 'x', or 'a' for every registered */
		std::vector<int> finish;
		int sleeps;
	} rows[] = {
		{"ddddd", 3, 'd', {4, 2, 0, 1}, 4},
		{"ddddd", 0, 'd', {}, 0},
		{"ddddd", -1, 'd', {3, 0, 1, 2, 4}, 5},
		/* Other domains do not hold a domain's wait... */
		{"drxd", 3, 'd', {0}, 1},
		{"xxd", -1, 'd', {2}, 1},
		/* ...the registered ones hold the global one, the exclusive not. */
		{"drxd", 3, 'a', {1, 0}, 2},
		{"xdx", -1, 'a', {1}, 1},
		{"xdx", -1, 'x', {2, 1, 0}, 3},
	};

	for (const auto &row : rows) {
		std::vector<async_cookie_t> cookies;
		std::vector<Seen *> seen;

		for (size_t i = 0; row.calls[i]; i++) {
			struct async_domain *dom = row.calls[i] == 'r' ? &registered
						   : row.calls[i] == 'x' ? &exclusive
									  : nullptr;
			seen.push_back(fresh());
			cookies.push_back(schedule_in(dom, seen.back()));
		}
		for (int i : row.finish)
			script.push_back(cookies[i]);
		sleeps = 0;
		scripted = true;
		async_cookie_t c = row.wait_for < 0 ? ASYNC_COOKIE_MAX : cookies[row.wait_for];
		switch (row.domain) {
		case 'd':
			if (row.wait_for < 0)
				async_synchronize_cookie(ASYNC_COOKIE_MAX);
			else
				async_synchronize_cookie(c);
			break;
		case 'a':
			if (row.wait_for < 0)
				async_synchronize_full();
			else
				async_synchronize_cookie_domain(c, nullptr);
			break;
		case 'x':
			if (row.wait_for < 0)
				async_synchronize_full_domain(&exclusive);
			else
				async_synchronize_cookie_domain(c, &exclusive);
			break;
		}
		scripted = false;
		EXPECT_EQ(sleeps, row.sleeps) << row.calls << " waiting for " << row.wait_for << " in " << row.domain;
		EXPECT_TRUE(script.empty()) << row.calls << ": the wait ended early";
		/* Every call below the cookie in the domain waited on has run. */
		for (size_t i = 0; row.calls[i]; i++) {
			bool counted = row.domain == 'a' ? row.calls[i] != 'x' : row.calls[i] == row.domain;

			if (counted && cookies[i] < c) {
				EXPECT_EQ(seen[i]->calls, 1) << row.calls << ": call " << i;
			}
		}
		script.clear();
		finish_all();
	}
}

std::vector<void *> devices_seen;

void record_device(void *dev, async_cookie_t cookie) { devices_seen.push_back(dev); }

/* With 32768 calls unfinished, a call runs before its schedule returns,
 * with a fresh cookie; the no-call form refuses instead. */
TEST_F(Async, BeyondTheLimitCallsRunInTheCaller)
{
	static struct device dev;
	Seen extra = {};
	async_cookie_t last = 0;

	devices_seen.clear();
	for (int i = 0; i < 32768; i++)
		last = schedule_in(nullptr, fresh());
	ASSERT_EQ(queued.size(), 32768u);

	async_cookie_t c = async_schedule(record, &extra);
	EXPECT_EQ(extra.calls, 1);
	EXPECT_EQ(extra.cookie, c);
	EXPECT_EQ(c, last + 1);
	EXPECT_EQ(queued.size(), 32768u);
	EXPECT_FALSE(async_schedule_dev_nocall(record_device, &dev));
	EXPECT_EQ(queued.size(), 32768u);
	EXPECT_TRUE(devices_seen.empty());

	/* Room again once one finishes: queued, and run with the device. */
	run(queued.front().cookie);
	EXPECT_TRUE(async_schedule_dev_nocall(record_device, &dev));
	ASSERT_EQ(queued.size(), 32768u);
	struct work_struct *work = queued.back().work;
	queued.pop_back();
	work->func(work);
	ASSERT_EQ(devices_seen.size(), 1u);
	EXPECT_EQ(devices_seen[0], &dev);
}

/* A call that waits for its own cookie is not held by itself, only by
 * the calls before it. */
TEST_F(Async, ACallWaitingForItsOwnCookieWaitsOnlyForEarlierOnes)
{
	static Seen first;
	static async_cookie_t own;
	static bool through;
	async_cookie_t c0, c1;

	first = {};
	through = false;
	c0 = schedule_in(nullptr, &first);
	c1 = async_schedule(
		[](void *, async_cookie_t cookie) {
			own = cookie;
			async_synchronize_cookie(cookie);
			through = true;
		},
		nullptr);
	queued.back().cookie = c1;

	script.push_back(c0);
	scripted = true;
	run(c1);
	scripted = false;
	EXPECT_EQ(own, c1);
	EXPECT_TRUE(through);
	EXPECT_EQ(sleeps, 1);
	EXPECT_EQ(first.calls, 1);
}

} // namespace async_test
