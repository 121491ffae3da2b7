#include <gtest/gtest.h>

#include <vector>

#include <korvu/dynamic_queue_limits.h>
#include <korvu/jiffies.h>
#include <trace/events/dql.h>

namespace dql_test {

class Dql : public ::testing::Test {
protected:
	u64 saved = 0;
	struct dql d = {};
	void SetUp() override
	{
		saved = jiffies_64;
		jiffies_64 = 100000;
		dql_init(&d, HZ);
	}
	void TearDown() override { jiffies_64 = saved; }
	void tick(unsigned long n) { jiffies_64 += n; }
};

namespace {

struct Stall {
	unsigned short thrs;
	unsigned int len;
	unsigned long now;
};

void record_stall(void *data, unsigned short thrs, unsigned int len, unsigned long last_reap,
		  unsigned long hist_head, unsigned long now, unsigned long *hist)
{
	((std::vector<Stall> *)data)->push_back({thrs, len, now});
}

} // namespace

TEST_F(Dql, InitialState)
{
	EXPECT_EQ(d.max_limit, 0x70000000u);
	EXPECT_EQ(d.min_limit, 0u);
	EXPECT_EQ(d.slack_hold_time, (unsigned)HZ);
	EXPECT_EQ(d.lowest_slack, ~0u);
	EXPECT_EQ(d.history_head, 100000ul / 64);
	EXPECT_EQ(d.last_reap, 100000ul);
}

TEST_F(Dql, StarvedQueueRaisesTheLimit)
{
	d.limit = 1000;
	dql_queued(&d, 3000);
	dql_completed(&d, 3000);
	EXPECT_EQ(d.limit, 4000u);
	EXPECT_EQ(d.adj_limit, 7000u);
	EXPECT_EQ(d.prev_num_queued, 3000u);
	EXPECT_EQ(d.lowest_slack, ~0u);
}

TEST_F(Dql, SlackLowersTheLimitAfterTheHoldTime)
{
	for (bool expired : {false, true}) {
		dql_init(&d, HZ);
		d.limit = 2000;
		d.num_completed = 1000;
		d.prev_num_queued = 3000;
		d.num_queued = 4000;
		if (expired)
			tick(HZ + 1);
		dql_completed(&d, 500);
		EXPECT_EQ(d.limit, expired ? 1000u : 2000u) << expired;
		EXPECT_EQ(d.lowest_slack, expired ? ~0u : 1000u) << expired;
		EXPECT_EQ(d.num_completed, 1500u);
		EXPECT_EQ(d.adj_limit, d.limit + 1500u);
		// A changed limit forgets the over-limit amount.
		EXPECT_EQ(d.prev_ovlimit, expired ? 0u : 1000u) << expired;
	}
}

TEST_F(Dql, LimitStaysWithinItsBounds)
{
	d.min_limit = 5000;
	d.max_limit = 6000;
	d.limit = 1000;
	// Starved by 3000 over a limit of 1000 would give 4000: raised to the minimum.
	dql_queued(&d, 3000);
	dql_completed(&d, 3000);
	EXPECT_EQ(d.limit, 5000u);
	// Starved by far more: held at the maximum.
	dql_queued(&d, 50000);
	dql_completed(&d, 50000);
	EXPECT_EQ(d.limit, 6000u);
	EXPECT_EQ(d.adj_limit, 6000u + 53000u);
}

TEST_F(Dql, ZeroCompletionAndWrappingCounters)
{
	d.num_queued = d.num_completed = d.prev_num_queued = 0xfffff000u;
	d.limit = 0x2000;
	dql_queued(&d, 0x1800); // the total queued wraps past zero
	dql_completed(&d, 0);
	EXPECT_EQ(d.limit, 0x2000u);
	EXPECT_EQ(d.num_completed, 0xfffff000u);
	EXPECT_EQ(d.prev_num_queued, 0x800u);
	EXPECT_EQ(d.adj_limit, 0x2000u + 0xfffff000u);
	EXPECT_GT(dql_avail(&d), 0);
	dql_completed(&d, 0x1800);
	EXPECT_EQ(d.num_completed, 0x800u);
	EXPECT_EQ(d.limit, 0x2000u);
}

TEST_F(Dql, CompletingMoreThanQueuedIsABug)
{
	dql_queued(&d, 10);
	EXPECT_DEATH(dql_completed(&d, 11), "kernel BUG");
}

TEST_F(Dql, StallDetector)
{
	std::vector<Stall> stalls;
	ASSERT_EQ(register_trace_dql_stall_detected(record_stall, &stalls), 0);

	// Off: the history is never read and the last check stays put.
	dql_queued(&d, 100);
	tick(1000);
	dql_completed(&d, 50);
	EXPECT_EQ(d.last_reap, 100000ul);
	EXPECT_EQ(d.stall_cnt, 0ul);

	// On, with queueing 1000 jiffies ago in the history: a stall of 1000.
	// Only jiffies after the last check count, so the queueing comes a tick
	// after the reset.
	dql_init(&d, HZ);
	d.stall_thrs = 20;
	tick(1);
	unsigned long queued_at = jiffies;
	dql_queued(&d, 100);
	tick(1000);
	dql_completed(&d, 10);
	EXPECT_EQ(d.stall_cnt, 1ul);
	EXPECT_EQ(d.stall_max, 1000);
	EXPECT_EQ(d.last_reap, queued_at + 1000);
	ASSERT_EQ(stalls.size(), 1u);
	EXPECT_EQ(stalls[0].thrs, 20);
	EXPECT_EQ(stalls[0].len, 1000u);
	EXPECT_EQ(stalls[0].now, queued_at + 1000);

	// The same queueing is not reported twice.
	tick(100);
	dql_completed(&d, 10);
	EXPECT_EQ(d.stall_cnt, 1ul);
	const unsigned long r = d.last_reap;

	// A check sooner than the threshold after the last one reads nothing.
	tick(1);
	dql_queued(&d, 10);
	tick(5);
	dql_completed(&d, 10);
	EXPECT_EQ(d.last_reap, r);
	EXPECT_EQ(d.stall_cnt, 1ul);
	// Then the queueing at r + 1 has waited 25 jiffies: a stall.
	tick(20);
	dql_completed(&d, 10);
	EXPECT_EQ(d.last_reap, r + 26);
	EXPECT_EQ(d.stall_cnt, 2ul);
	EXPECT_EQ(stalls.back().len, 25u);
	// Queueing less than half the threshold before the check is no stall.
	tick(15);
	dql_queued(&d, 10);
	tick(5);
	dql_completed(&d, 10);
	EXPECT_EQ(d.last_reap, r + 46);
	EXPECT_EQ(d.stall_cnt, 2ul);
	EXPECT_EQ(d.stall_max, 1000);
	EXPECT_EQ(stalls.size(), 2u);
	unregister_trace_dql_stall_detected(record_stall, &stalls);
}

} // namespace dql_test
