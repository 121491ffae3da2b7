#include <gtest/gtest.h>

#include <korvu/jiffies.h>
#include <korvu/rcutree.h>

#include "../tree.h"

namespace tree_stall_test {

namespace {

// Restores the time-outs each case changes.
struct StallTimeout : ::testing::Test {
	int saved = rcu_cpu_stall_timeout;
	int saved_exp = rcu_exp_cpu_stall_timeout;

	void TearDown() override
	{
		rcu_cpu_stall_timeout = saved;
		rcu_exp_cpu_stall_timeout = saved_exp;
	}
};

TEST_F(StallTimeout, NormalTimeoutIsClampedAndWrittenBack)
{
	struct Case {
		int set;
		int jiffies;
		int stored;
	};
	const Case cases[] = {
		{21, 21 * HZ, 21}, {0, 3 * HZ, 3},       {1, 3 * HZ, 3},        {2, 3 * HZ, 3},
		{3, 3 * HZ, 3},    {300, 300 * HZ, 300}, {301, 300 * HZ, 300}, {-5, 3 * HZ, 3},
	};

	for (const Case &c : cases) {
		rcu_cpu_stall_timeout = c.set;
		EXPECT_EQ(rcu_jiffies_till_stall_check(), c.jiffies) << c.set;
		EXPECT_EQ(rcu_cpu_stall_timeout, c.stored) << c.set;
	}
}

TEST_F(StallTimeout, ExpeditedTimeoutFollowsItsOwnOrTheNormalOne)
{
	struct Case {
		int normal_s;
		int exp_ms;
		int jiffies;
		int stored_ms; // rcu_exp_cpu_stall_timeout afterwards
	};
	const int ms_per_jiffy = 1000 / HZ;
	const Case cases[] = {
		// Derived from the normal time-out: nothing is written.
		{21, 0, 21 * HZ, 0},
		{1, 0, 3 * HZ, 0},
		// Its own, a whole number of jiffies: kept.
		{21, 20 * ms_per_jiffy, 20, 20 * ms_per_jiffy},
		// Not a whole number of jiffies: rewritten to what is used.
		{21, 10 * ms_per_jiffy + 1, 11, 11 * ms_per_jiffy},
		// Below two jiffies, and above 300 s: clamped.
		{21, 1, 2, 2 * ms_per_jiffy},
		{21, 400 * 1000, 300 * HZ, 300 * 1000},
	};

	for (const Case &c : cases) {
		rcu_cpu_stall_timeout = c.normal_s;
		rcu_exp_cpu_stall_timeout = c.exp_ms;
		EXPECT_EQ(rcu_exp_jiffies_till_stall_check(), c.jiffies) << c.normal_s << "/" << c.exp_ms;
		EXPECT_EQ(rcu_exp_cpu_stall_timeout, c.stored_ms) << c.normal_s << "/" << c.exp_ms;
	}
}

TEST_F(StallTimeout, SysrqSuppressesOnlyWhatItSet)
{
	int saved = rcu_cpu_stall_suppress;

	rcu_cpu_stall_suppress = 0;
	rcu_sysrq_start();
	EXPECT_TRUE(rcu_stall_is_suppressed());
	rcu_sysrq_end();
	EXPECT_FALSE(rcu_stall_is_suppressed());

	// An administrator's setting survives a SysRq request.
	rcu_cpu_stall_suppress = 1;
	rcu_sysrq_start();
	rcu_sysrq_end();
	EXPECT_EQ(rcu_cpu_stall_suppress, 1);
	rcu_cpu_stall_suppress = saved;
}

} // namespace

} // namespace tree_stall_test
