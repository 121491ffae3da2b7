// The dumps of tree RCU's state over a tree built for four CPUs (of which
// the host has CPU 0 possible, and all share its per-CPU data): the idle
// dump and one with a node and a CPU wanting grace periods, the boost
// verdict's three answers, the forward-progress report with and without
// queued callbacks, the blocked-reader list cut at its limit, and SysRq
// key 'y' registered only when asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/rcutree.h>
#include <korvu/sysrq.h>

#include "../tree.h"

extern "C" unsigned int nr_cpu_ids;

namespace tree_dump_test {

namespace {

struct TreeDump : ::testing::Test {
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct task_struct *saved_kthread = rcu_state.gp_kthread;
	unsigned long saved_seq = rcu_state.gp_seq;
	short saved_state = rcu_state.gp_state;

	void SetUp() override
	{
		nr_cpu_ids = 4;
		rcu_geometry_reset_for_test();
		rcu_init_geometry();
		rcu_init_one();
		rcu_state.gp_kthread = nullptr;
		/* No grace period, none needed anywhere. */
		rcu_state.gp_seq = 8;
		struct rcu_node *rnp;

		rcu_for_each_node_breadth_first(rnp) {
			rnp->gp_seq = 8;
			rnp->gp_seq_needed = 8;
		}
		for (unsigned int cpu = 0; cpu < 4; cpu++) {
			struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

			rdp->gp_seq_needed = 8;
			rdp->n_cbs_invoked = 10;
			rdp->cblist.flags = 0;
			atomic_long_set(&rdp->cblist.len, 0);
		}
	}
	void TearDown() override
	{
		rcu_state.gp_kthread = saved_kthread;
		rcu_state.gp_seq = saved_seq;
		rcu_state.gp_state = saved_state;
		nr_cpu_ids = saved_nr_cpu_ids;
		rcu_geometry_reset_for_test();
	}
	static bool has(const LogCapture &log, const std::string &text)
	{
		return log.untimed().find(text) != std::string::npos;
	}
};

/* Idle: the thread line, no node or CPU lines, the invoked total. Without
 * a thread its state is 0x1ffff and its priority 255; a state past the
 * last name prints "???". */
TEST_F(TreeDump, IdleTreeShowsTheThreadLineAndTheTotal)
{
	rcu_state.gp_state = 9;
	LogCapture log;

	show_rcu_gp_kthreads();
	SCOPED_TRACE(log.untimed());
	EXPECT_TRUE(has(log, "rcu: rcu_preempt: wait state: ???(9) ->state: 0x1ffff ->rt_priority 255 delta ->gp_start "));
	EXPECT_TRUE(has(log, " ->gp_seq 8 ->gp_seq_needed 8 "));
	EXPECT_FALSE(has(log, "rcu_node"));
	EXPECT_FALSE(has(log, "\tcpu "));
	EXPECT_TRUE(has(log, "rcu: RCU callbacks invoked since boot: 10\n"));

	rcu_state.gp_state = RCU_GP_WAIT_FQS;
	log.clear();
	show_rcu_gp_kthreads();
	EXPECT_TRUE(has(log, "wait state: RCU_GP_WAIT_FQS(5) ")) << log.untimed();
}

/* A node that wants a later grace period and still waits for CPU 1, and a
 * CPU whose request is past the current grace period. */
TEST_F(TreeDump, NodesAndCpusThatWantGracePeriods)
{
	struct rcu_node *leaf = rcu_first_leaf_node();

	leaf->gp_seq_needed = 12;
	leaf->qsmask = 0x2;
	per_cpu_ptr(&rcu_data, 0)->gp_seq_needed = 16;
	LogCapture log;

	show_rcu_gp_kthreads();
	SCOPED_TRACE(log.untimed());
	EXPECT_TRUE(has(log, "rcu: \trcu_node 0:3 ->gp_seq 8 ->gp_seq_needed 12 ->qsmask 0x2 .... ->n_boosts 0\n"));
	EXPECT_TRUE(has(log, "rcu: \tcpu 0 ->gp_seq_needed 16\n"));
	leaf->qsmask = 0;
}

/* The holdout CPU when a CPU holds the grace period, true when only
 * blocked readers do, false when nothing does. */
TEST_F(TreeDump, BoostVerdict)
{
	struct rcu_node *leaf = rcu_first_leaf_node();
	struct list_head reader;
	int cpu = 7;

	EXPECT_FALSE(rcu_check_boost_fail(0, &cpu));
	EXPECT_EQ(cpu, -1);
	EXPECT_FALSE(rcu_check_boost_fail(0, nullptr));

	leaf->gp_tasks = &reader;
	EXPECT_TRUE(rcu_check_boost_fail(0, &cpu));
	EXPECT_EQ(cpu, -1);
	EXPECT_TRUE(rcu_check_boost_fail(0, nullptr));

	leaf->qsmask = 0x1;
	EXPECT_FALSE(rcu_check_boost_fail(0, &cpu));
	EXPECT_EQ(cpu, 0);
	EXPECT_FALSE(rcu_check_boost_fail(0, nullptr));
	leaf->qsmask = 0;
	leaf->gp_tasks = nullptr;
}

/* Idle with nothing queued: the last-end line alone. During a grace
 * period its age and the state dump, and the queued callbacks on one
 * line. */
TEST_F(TreeDump, ForwardProgressReport)
{
	LogCapture log;

	rcu_fwd_progress_check(0);
	EXPECT_TRUE(has(log, "rcu: rcu_fwd_progress_check: Last GP end ")) << log.untimed();
	EXPECT_FALSE(has(log, "callbacks")) << log.untimed();
	EXPECT_FALSE(has(log, "wait state")) << log.untimed();

	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, 0);

	rdp->cblist.flags = CBLIST_ENABLED;
	atomic_long_set(&rdp->cblist.len, 5);
	rcu_state.gp_seq = 9;
	log.clear();
	rcu_fwd_progress_check(0);
	SCOPED_TRACE(log.untimed());
	EXPECT_TRUE(has(log, "rcu: rcu_fwd_progress_check: GP age "));
	EXPECT_TRUE(has(log, "wait state"));
	EXPECT_TRUE(has(log, "rcu: rcu_fwd_progress_check: callbacks 0: 5\n"));
}

/* At most ncheck list links, then each CPU of the node. */
TEST_F(TreeDump, BlockedReadersAreCutAtTheLimit)
{
	struct rcu_node *leaf = rcu_first_leaf_node();
	struct list_head readers[12];

	for (auto &r : readers)
		list_add_tail(&r, &leaf->blkd_tasks);
	LogCapture log;

	dump_blkd_tasks(leaf, 10);
	for (auto &r : readers)
		list_del(&r);
	const std::string text = log.untimed();
	SCOPED_TRACE(text);
	EXPECT_TRUE(has(log, "rcu: dump_blkd_tasks: grp: 0-3 level: 0 ->gp_seq 8 ->completedqs "));
	size_t at = text.find("rcu: dump_blkd_tasks: ->blkd_tasks");

	ASSERT_NE(at, std::string::npos);
	std::string line = text.substr(at, text.find('\n', at) - at);
	int links = 0;

	for (char c : line)
		links += c == ' ';
	/* Two spaces in the prefix, one before each link. */
	EXPECT_EQ(links - 2, 10);
	EXPECT_TRUE(has(log, "rcu: \t3: "));
}

/* Key 'y' is registered at start-up only when "rcutree.sysrq_rcu" is
 * set. */
TEST(RcuSysrq, KeyOnlyWhenAskedFor)
{
	static const struct sysrq_key_op other = {nullptr, "other", "Other", 0};

	sysrq_rcu = false;
	EXPECT_EQ(rcu_sysrq_init(), 0);
	EXPECT_EQ(register_sysrq_key('y', &other), 0);
	EXPECT_EQ(unregister_sysrq_key('y', &other), 0);

	sysrq_rcu = true;
	EXPECT_EQ(rcu_sysrq_init(), 0);
	EXPECT_EQ(register_sysrq_key('y', &other), -EBUSY);
	sysrq_rcu = false;
}

} // namespace

} // namespace tree_dump_test
