/*
 * Checks the shape of the RCU node tree, the forced-scan delays and the wrap-safe arithmetic of
 * grace-period counters. The fixture writes the CPU count and leaf settings into the globals that
 * the geometry code reads, then has the shape computed and the nodes linked. Tests read the
 * results back from rcu_state and the related globals, either by walking every level or against
 * worked numbers. Because that state is shared, settings are saved at construction and put back at
 * teardown. The parameter and counter tests need no tree.
 */
#include <gtest/gtest.h>

#include <vector>

#include <korvu/errno.h>
#include <korvu/moduleparam.h>

#include "../tree.h"

extern "C" unsigned int nr_cpu_ids;

namespace tree_test {

namespace {

// Computes the shape for n CPUs with the given leaf settings and restores
// the boot settings afterwards.
struct Shape : ::testing::Test {
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	int saved_leaf = rcu_fanout_leaf;
	bool saved_exact = rcu_fanout_exact;

	void build(unsigned int n, int leaf = RCU_FANOUT_LEAF, bool exact = false)
	{
		nr_cpu_ids = n;
		rcu_fanout_leaf = leaf;
		rcu_fanout_exact = exact;
		// Without this reset rcu_init_geometry returns early after its first run; the reset also
		// sets the delays to ULONG_MAX so that they are derived again.
		rcu_geometry_reset_for_test();
		rcu_init_geometry();
		rcu_init_one();
	}

	void TearDown() override
	{
		nr_cpu_ids = saved_nr_cpu_ids;
		rcu_fanout_leaf = saved_leaf;
		rcu_fanout_exact = saved_exact;
		rcu_geometry_reset_for_test();
	}

	std::vector<int> leaf_sizes()
	{
		std::vector<int> out;
		struct rcu_node *rnp;

		rcu_for_each_leaf_node(rnp)
			out.push_back(rnp->grphi - rnp->grplo + 1);
		return out;
	}
};

// Every invariant of a computed tree for n CPUs.
void check_tree(unsigned int n, int leaf_max)
{
	// With leaves of 16, one level reaches 16 CPUs, two reach 16 * 64 = 1024, and anything above
	// needs three.
	int expect_lvls = n <= (unsigned)leaf_max ? 1 : n <= (unsigned)leaf_max * 64 ? 2 : 3;
	int nodes = 0;

	ASSERT_EQ(rcu_num_lvls, expect_lvls) << n;
	for (int i = 0; i < rcu_num_lvls; i++)
		nodes += num_rcu_lvl[i];
	ASSERT_EQ(rcu_num_nodes, nodes);
	ASSERT_LE(rcu_num_nodes, NUM_RCU_NODES);
	ASSERT_EQ(rcu_state.level[0], &rcu_state.node[0]);

	for (int i = 0; i < rcu_num_lvls; i++) {
		struct rcu_node *first = rcu_state.level[i];
		int next_lo = 0;
		unsigned long seen_bits = 0;
		struct rcu_node *parent = nullptr;

		for (int j = 0; j < num_rcu_lvl[i]; j++) {
			struct rcu_node *rnp = first + j;

			// Each level covers the CPUs once, in order, with no gaps.
			ASSERT_EQ(rnp->grplo, next_lo) << "n=" << n << " level " << i << " node " << j;
			ASSERT_GE(rnp->grphi, rnp->grplo);
			next_lo = rnp->grphi + 1;
			ASSERT_EQ(rnp->level, i);
			if (i == rcu_num_lvls - 1) {
				ASSERT_LE(rnp->grphi - rnp->grplo + 1, leaf_max);
			}
			if (i == 0) {
				ASSERT_EQ(rnp->parent, nullptr);
				ASSERT_EQ(rnp->grpmask, 0UL);
				continue;
			}
			// A child lies inside its parent and has its own bit there.
			ASSERT_NE(rnp->parent, nullptr);
			ASSERT_EQ(rnp->parent->level, i - 1);
			ASSERT_GE(rnp->grplo, rnp->parent->grplo);
			ASSERT_LE(rnp->grphi, rnp->parent->grphi);
			ASSERT_EQ(rnp->grpmask, 1UL << rnp->grpnum);
			// Siblings are adjacent in the array, so a change of parent means a fresh set of child
			// bits.
			if (rnp->parent != parent) {
				parent = rnp->parent;
				seen_bits = 0;
			}
			ASSERT_EQ(seen_bits & rnp->grpmask, 0UL) << "bit used twice under one parent";
			seen_bits |= rnp->grpmask;
			ASSERT_LT(rnp->grpnum, RCU_FANOUT);
		}
		// The last node's grphi is cut to n - 1, so the level must end exactly at n.
		ASSERT_EQ(next_lo, (int)n) << "n=" << n << " level " << i;
	}
}

TEST_F(Shape, EveryCpuCountFrom1To4096)
{
	for (unsigned int n = 1; n <= 4096; n++) {
		build(n);
		// A failed ASSERT only leaves check_tree; this wrapper ends the loop as well.
		ASSERT_NO_FATAL_FAILURE(check_tree(n, RCU_FANOUT_LEAF));
	}
}

TEST_F(Shape, Examples)
{
	build(1);
	EXPECT_EQ(rcu_num_lvls, 1);
	EXPECT_EQ(rcu_num_nodes, 1);
	EXPECT_EQ(rcu_state.node[0].grplo, 0);
	EXPECT_EQ(rcu_state.node[0].grphi, 0);

	build(4);
	EXPECT_EQ(rcu_num_nodes, 1);

	build(100);
	EXPECT_EQ(rcu_num_lvls, 2);
	EXPECT_EQ(num_rcu_lvl[0], 1);
	EXPECT_EQ(num_rcu_lvl[1], 7);

	// Balanced leaves, unless exact fan-out is asked for.
	build(17);
	// Two leaves share 17 CPUs at (17 + 1) / 2 = 9 each, and the second is cut to CPUs 9 to 16.
	EXPECT_EQ(leaf_sizes(), (std::vector<int>{9, 8}));
	build(17, RCU_FANOUT_LEAF, true);
	EXPECT_EQ(leaf_sizes(), (std::vector<int>{16, 1}));

	// Three levels past 16 * 64 CPUs.
	build(1025);
	EXPECT_EQ(rcu_num_lvls, 3);
	ASSERT_NO_FATAL_FAILURE(check_tree(1025, RCU_FANOUT_LEAF));

	build(40, 4);
	ASSERT_NO_FATAL_FAILURE(check_tree(40, 4));
	EXPECT_EQ(num_rcu_lvl[1], 10);
}

TEST_F(Shape, BadLeafFanoutFallsBackToTheStaticShape)
{
	// A leaf needs at least 2 CPUs and at most 64, the bits of an unsigned long mask.
	for (int bad : {1, 65}) {
		build(17, bad);
		EXPECT_EQ(rcu_fanout_leaf, RCU_FANOUT_LEAF) << bad;
		EXPECT_EQ(rcu_num_lvls, RCU_NUM_LVLS);
		EXPECT_EQ(rcu_num_nodes, NUM_RCU_NODES);
	}
}

TEST_F(Shape, ForcedScanDelaysFollowTheCpuCount)
{
	build(4);
	EXPECT_EQ(jiffies_till_first_fqs, 1UL);
	EXPECT_EQ(jiffies_till_next_fqs, 1UL);
	EXPECT_EQ(jiffies_to_sched_qs, 25UL);
	build(4096);
	// 1 + 4096 / 256 = 17 jiffies; the enlistment delay is 17 + 2 * 17 = 51, above its floor of 25
	// + 16 = 41.
	EXPECT_EQ(jiffies_till_first_fqs, 17UL);
	EXPECT_EQ(jiffies_to_sched_qs, 51UL);
}

TEST(RcuParams, ForcedScanDelayWritesAreClamped)
{
	unsigned long v = 7;
	struct kernel_param kp = {};
	kp.arg = &v;

	struct Case {
		bool next;
		const char *in;
		int ret;
		unsigned long want;
	} cases[] = {
		{false, "0", 0, 0}, {true, "0", 0, 1}, {false, "1000", 0, 250}, {true, "1000", 0, 250},
		{false, "0x10", 0, 16}, {true, "010", 0, 8}, {false, "x", -EINVAL, 7},
	};
	for (const auto &c : cases) {
		// Start from 7 each time, so that a rejected string can be seen to leave the value alone.
		v = 7;
		int ret = c.next ? param_set_next_fqs_jiffies(c.in, &kp) : param_set_first_fqs_jiffies(c.in, &kp);
		EXPECT_EQ(ret, c.ret) << c.in;
		EXPECT_EQ(v, c.want) << c.in << (c.next ? " next" : " first");
	}
}

TEST(RcuSeq, Arithmetic)
{
	unsigned long s;

	// Snapshots: the end of the next full grace period.
	s = 8;
	EXPECT_EQ(rcu_seq_snap(&s), 12UL);
	s = 9;
	// At 9 a grace period is already running and may predate the reading, so its end at 12 is not
	// enough.
	EXPECT_EQ(rcu_seq_snap(&s), 16UL);

	// Start and end, across the wrap of the counter.
	s = 0xfffffffffffffffcUL;
	rcu_seq_start(&s);
	EXPECT_EQ(rcu_seq_state(s), 1);
	rcu_seq_end(&s);
	EXPECT_EQ(s, 0UL);
	EXPECT_EQ(rcu_seq_ctr(s), 0UL);

	struct Done {
		unsigned long cur, target;
		bool done, exact;
	} cases[] = {
		{8, 8, true, true},
		{12, 8, true, true},
		{4, 8, false, false},
		{0, 8, false, false},
		{0xfffffffffffffff8UL, 4, false, true}, // lags 12 through the wrap
		{0xfffffffffffffffcUL, 4, false, false},  // lags 8: still waiting
		{4, 0xfffffffffffffffcUL, true, true},    // past the wrap
		{0x7ffffffffffffffcUL, 0, true, true},
	};
	for (const auto &c : cases) {
		unsigned long cur = c.cur;
		EXPECT_EQ(rcu_seq_done(&cur, c.target), c.done) << std::hex << c.cur << " " << c.target;
		EXPECT_EQ(rcu_seq_done_exact(&cur, c.target), c.exact) << std::hex << c.cur << " " << c.target;
	}
	// Exactly 1 through 10 counts short of the target is "not yet".
	for (unsigned long lag = 0; lag <= 12; lag++) {
		// Unsigned subtraction wraps once lag exceeds 3, so the later rounds also cross zero.
		unsigned long cur = 3 - lag;
		EXPECT_EQ(rcu_seq_done_exact(&cur, 3), lag == 0 || lag > 10) << lag;
	}

	// Grace periods seen to end or start between two readings.
	EXPECT_TRUE(rcu_seq_completed_gp(0xfffffffffffffffdUL, 0));
	EXPECT_FALSE(rcu_seq_completed_gp(0xfffffffffffffffcUL, 0xfffffffffffffffdUL));
	EXPECT_TRUE(rcu_seq_new_gp(0xfffffffffffffffcUL, 0xfffffffffffffffdUL));
	// Going from a running period to 0 ends that period but starts no other.
	EXPECT_FALSE(rcu_seq_new_gp(0xfffffffffffffffdUL, 0));
}

} // namespace

} // namespace tree_test
