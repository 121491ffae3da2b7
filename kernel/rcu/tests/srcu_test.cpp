// Sleepable RCU's size policy on the host: the combining tree's shape for
// many CPU counts, the size states a domain steps through at grace-period
// ends, contention counting and the boot-time policy decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/jiffies.h>

#include "../../../lib/tests/alloc_failures.h"
#include "../srcutree_size.h"

// Simulates a machine with a chosen number of CPUs inside one host process and drives the
// domain-sizing code by direct calls, with no real grace period behind a size step. The fixture's
// make() rebuilds RCU's geometry and aims the per-CPU offsets at a vector of records; a test then
// sets a state or policy, calls the code and reads sup and the globals back. These globals belong
// to the whole process, so the fixture saves them when it is constructed and TearDown() puts them
// back.
extern "C" unsigned int nr_cpu_ids;

namespace srcu_test {

namespace {

// A domain with n possible CPUs whose records live in one array: each
// simulated CPU's per-CPU offset points at its own record.
struct SrcuDomain : ::testing::Test {
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask;
	// The braces select the iterator-range constructor, since pointers do not convert to unsigned
	// long: this copies all NR_CPUS offsets.
	std::vector<unsigned long> saved_offsets{__per_cpu_offset, __per_cpu_offset + NR_CPUS};
	int saved_policy = convert_to_big;
	int saved_big_cpu_lim = big_cpu_lim;
	int saved_contention_lim = small_contention_lim;

	// ss.sda is computed from the address of this storage, so the vector must not be resized
	// outside make().
	std::vector<struct srcu_data> records;
	struct srcu_usage sup = {};
	struct srcu_struct ss = {};

	void make(unsigned int n)
	{
		/* RCU's own tree is built with the program's single CPU, whose
		 * static per-CPU records are the only ones that exist. */
		nr_cpu_ids = n;
		// A second make() in the same test finds offsets that point into records; the real mask
		// and offsets must be back before rcu_init_one() touches per-CPU data.
		__cpu_possible_mask = saved_possible;
		std::copy(saved_offsets.begin(), saved_offsets.end(), __per_cpu_offset);
		rcu_geometry_reset_for_test();
		rcu_init_geometry();
		rcu_init_one();
		for (unsigned int cpu = 0; cpu < n; cpu++) {
			set_cpu_possible(cpu, true);
			__per_cpu_offset[cpu] = saved_offsets[0] + cpu * sizeof(struct srcu_data);
		}

		// Fresh records drop the leaf pointers and masks that an earlier, differently sized tree
		// left behind.
		records.assign(n, {});
		for (auto &r : records) {
			spin_lock_init(&r.lock);
			r.ssp = &ss;
		}
		spin_lock_init(&sup.lock);
		// Subtracting the base offset here cancels the one added in the loop above: for CPU 2,
		// per_cpu_ptr() yields data - base + base + 2 * sizeof(struct srcu_data), which is
		// &records[2].
		ss.sda = (struct srcu_data *)((char *)records.data() - saved_offsets[0]);
		ss.srcu_sup = &sup;
	}

	struct srcu_data *sdp(unsigned int cpu) { return per_cpu_ptr(ss.sda, cpu); }

	int state() { return READ_ONCE(sup.srcu_size_state); }

	void TearDown() override
	{
		// The tests never run the domain's own cleanup, so the tree is released here; a domain
		// that stayed small has a null node, which kfree() accepts.
		kfree(sup.node);
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_possible_mask = saved_possible;
		std::copy(saved_offsets.begin(), saved_offsets.end(), __per_cpu_offset);
		convert_to_big = saved_policy;
		big_cpu_lim = saved_big_cpu_lim;
		small_contention_lim = saved_contention_lim;
		rcu_geometry_reset_for_test();
	}
};

// Positions can be compared between the two trees where pointers cannot; -1 stands for null, so a
// root without a parent matches too.
long node_index(struct srcu_usage *sup, struct srcu_node *snp) { return snp ? snp - sup->node : -1; }

long node_index(struct rcu_node *rnp) { return rnp ? rnp - rcu_state.node : -1; }

using SrcuTree = SrcuDomain;

// The tree has RCU's shape node for node, each CPU sits in the leaf that
// covers it with its own bit, and every slot starts unset.
TEST_F(SrcuTree, MirrorsRcuGeometryForManyCpuCounts)
{
	// The counts sit on both sides of 16, 64 and 1024, where an off-by-one in the tree's shape
	// would show.
	for (unsigned int n : {1u, 2u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 1024u, 1025u, 4096u}) {
		SCOPED_TRACE("n=" + std::to_string(n));
		// The previous round's tree must be freed before sup is cleared, as sup.node holds the
		// pointer to it.
		kfree(sup.node);
		sup = {};
		make(n);

		ASSERT_TRUE(init_srcu_struct_nodes(&ss, GFP_KERNEL));
		EXPECT_EQ(state(), SRCU_SIZE_WAIT_BARRIER);
		for (int i = 0; i < rcu_num_lvls; i++)
			EXPECT_EQ(node_index(&sup, sup.level[i]), node_index(rcu_state.level[i])) << "level " << i;

		for (int i = 0; i < rcu_num_nodes; i++) {
			struct srcu_node *snp = &sup.node[i];
			struct rcu_node *rnp = &rcu_state.node[i];

			ASSERT_EQ(node_index(&sup, snp->srcu_parent), node_index(rnp->parent)) << "node " << i;
			ASSERT_EQ(snp->grplo, rnp->grplo) << "node " << i;
			ASSERT_EQ(snp->grphi, rnp->grphi) << "node " << i;
			ASSERT_TRUE(srcu_invl_snp_seq(snp->srcu_gp_seq_needed_exp));
			for (int k = 0; k < 4; k++) {
				ASSERT_TRUE(srcu_invl_snp_seq(snp->srcu_have_cbs[k]));
				ASSERT_EQ(snp->srcu_data_have_cbs[k], 0UL);
			}
		}

		struct srcu_node *leaves = sup.level[rcu_num_lvls - 1];
		for (unsigned int cpu = 0; cpu < n; cpu++) {
			struct srcu_node *leaf = sdp(cpu)->mynode;

			ASSERT_GE(leaf, leaves) << "cpu " << cpu;
			ASSERT_LT(leaf, &sup.node[rcu_num_nodes]) << "cpu " << cpu;
			ASSERT_EQ(leaf->grplo <= (int)cpu && (int)cpu <= leaf->grphi, true) << "cpu " << cpu;
			// The bit is relative to the leaf's first CPU: in a leaf with grplo 16, CPU 18 has the
			// mask 1 << 2, or 4.
			ASSERT_EQ(sdp(cpu)->grpmask, 1UL << (cpu - leaf->grplo)) << "cpu " << cpu;
		}
	}
}

// A failed build must leave no trace: no tree, no CPU attached to a leaf, and the state still at
// ALLOC so that a later attempt is possible.
TEST_F(SrcuTree, FailedAllocationLeavesTheDomainSmall)
{
	make(4);
	sup.srcu_size_state = SRCU_SIZE_ALLOC;
	{
		AllocFailures fail(0, 1);
		EXPECT_FALSE(init_srcu_struct_nodes(&ss, GFP_KERNEL));
	}
	EXPECT_EQ(sup.node, nullptr);
	EXPECT_EQ(state(), SRCU_SIZE_ALLOC);
	EXPECT_EQ(sdp(0)->mynode, nullptr);
}

using SrcuSizeSteps = SrcuDomain;

// From a request to grow, one step per grace-period end: the first end
// builds the tree, the seventh leaves the domain big. A failed build waits
// for the next end; small and big domains never move.
TEST_F(SrcuSizeSteps, OneStatePerGracePeriodEndUntilBig)
{
	make(4);
	sup.srcu_size_state = SRCU_SIZE_ALLOC;
	{
		// The inner scope ends the injected failure before the loop below, whose first step has to
		// allocate successfully.
		AllocFailures fail(0, 1);
		srcu_size_step_at_gp_end(&ss, state());
	}
	EXPECT_EQ(state(), SRCU_SIZE_ALLOC);
	EXPECT_EQ(sup.node, nullptr);

	std::vector<int> seen;
	for (int end = 0; end < 7; end++) {
		srcu_size_step_at_gp_end(&ss, state());
		seen.push_back(state());
	}
	EXPECT_EQ(seen, (std::vector<int>{SRCU_SIZE_WAIT_BARRIER, SRCU_SIZE_WAIT_CALL, SRCU_SIZE_WAIT_CBS1,
					  SRCU_SIZE_WAIT_CBS2, SRCU_SIZE_WAIT_CBS3, SRCU_SIZE_WAIT_CBS4,
					  SRCU_SIZE_BIG}));
	EXPECT_NE(sup.node, nullptr);
	EXPECT_STREQ(srcu_size_state_name(state()), "SRCU_SIZE_BIG");

	// Comparing the pointer after one more step shows that a big domain keeps its tree instead of
	// building another.
	struct srcu_node *tree = sup.node;
	srcu_size_step_at_gp_end(&ss, state());
	EXPECT_EQ(state(), SRCU_SIZE_BIG);
	EXPECT_EQ(sup.node, tree);
}

TEST_F(SrcuSizeSteps, SmallDomainsStaySmall)
{
	make(4);
	// Ten ends are more than the seven a growing domain needs, so any unrequested growth would
	// have become visible.
	for (int end = 0; end < 10; end++)
		srcu_size_step_at_gp_end(&ss, state());
	EXPECT_EQ(state(), SRCU_SIZE_SMALL);
	EXPECT_EQ(sup.node, nullptr);
}

TEST_F(SrcuSizeSteps, StatisticsDumpRequestsGrowthOnlyOfSmallDomains)
{
	make(4);
	srcu_transition_to_big(&ss);
	EXPECT_EQ(state(), SRCU_SIZE_ALLOC);
	// A domain already under way must not be thrown back to ALLOC, the state whose step builds the
	// tree.
	sup.srcu_size_state = SRCU_SIZE_WAIT_CALL;
	srcu_transition_to_big(&ss);
	EXPECT_EQ(state(), SRCU_SIZE_WAIT_CALL);
}

TEST(SrcuSizeNames, OutOfRangeStatesPrintUnknown)
{
	EXPECT_STREQ(srcu_size_state_name(SRCU_SIZE_SMALL), "SRCU_SIZE_SMALL");
	EXPECT_STREQ(srcu_size_state_name(SRCU_SIZE_WAIT_CBS3), "SRCU_SIZE_WAIT_CBS3");
	EXPECT_STREQ(srcu_size_state_name(-1), "SRCU_SIZE_???");
	EXPECT_STREQ(srcu_size_state_name(SRCU_SIZE_BIG + 1), "SRCU_SIZE_???");
}

using SrcuContention = SrcuDomain;

// Counts n contended acquisitions within the current jiffy.
void contend(struct srcu_struct *ssp, int n)
{
	// No second thread competes for the lock: each round takes it freely and calls the contention
	// check by hand while holding it, so the count is exactly n.
	for (int i = 0; i < n; i++) {
		unsigned long flags;

		spin_lock_irqsave(&ssp->srcu_sup->lock, flags);
		spin_lock_irqsave_check_contention(ssp);
		spin_unlock_irqrestore(&ssp->srcu_sup->lock, flags);
	}
}

// The table leaves small_contention_lim at its default and expects 100 contended acquisitions to
// be tolerated and the 101st to request growth, only with the contention policy set and from the
// small state.
TEST_F(SrcuContention, MoreThanTheLimitWithinOneJiffyRequestsGrowth)
{
	static const struct {
		const char *name;
		int policy;
		int start;
		int contended;
		int expect;
	} cases[] = {
		{"at the limit", SRCU_SIZING_CONTEND, SRCU_SIZE_SMALL, 100, SRCU_SIZE_SMALL},
		{"past the limit", SRCU_SIZING_CONTEND, SRCU_SIZE_SMALL, 101, SRCU_SIZE_ALLOC},
		{"with growth at start-up too", SRCU_SIZING_CONTEND | SRCU_SIZING_INIT, SRCU_SIZE_SMALL, 101,
		 SRCU_SIZE_ALLOC},
		{"without the contention policy", SRCU_SIZING_TORTURE, SRCU_SIZE_SMALL, 1000, SRCU_SIZE_SMALL},
		{"already growing", SRCU_SIZING_CONTEND, SRCU_SIZE_WAIT_CALL, 1000, SRCU_SIZE_WAIT_CALL},
	};

	make(2);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		convert_to_big = c.policy;
		sup.srcu_size_state = c.start;
		sup.srcu_n_lock_retries = 0;
		// A last-seen jiffy in the past makes each case start counting afresh, whatever the one
		// before it counted.
		sup.srcu_size_jiffies = jiffies - 1;
		contend(&ss, c.contended);
		EXPECT_EQ(state(), c.expect);
	}
}

TEST_F(SrcuContention, CountStartsAgainInEachJiffy)
{
	// TearDown() does not restore the clock, so this test does it itself.
	u64 saved_jiffies = jiffies_64;

	make(2);
	convert_to_big = SRCU_SIZING_CONTEND;
	small_contention_lim = 10;
	contend(&ss, 10);
	jiffies_64++;
	// Twenty acquisitions have now been counted against a limit of 10, but only ten in this jiffy,
	// so the domain stays small; the single one that follows is the eleventh and requests growth.
	contend(&ss, 10);
	EXPECT_EQ(state(), SRCU_SIZE_SMALL);
	contend(&ss, 1);
	EXPECT_EQ(state(), SRCU_SIZE_ALLOC);
	jiffies_64 = saved_jiffies;
}

using SrcuPolicy = SrcuDomain;

// No make() is needed, because the decision depends on the policy and nr_cpu_ids alone. The
// automatic policy changes between 127 and 128 CPU ids, and a contention bit set beside it is
// dropped when the result is INIT; explicit policies pass through unchanged and silently.
TEST_F(SrcuPolicy, AutomaticPolicyFollowsTheNumberOfCpuIds)
{
	static const struct {
		int policy;
		unsigned int cpus;
		int expect;
		const char *message; // nullptr: none
	} cases[] = {
		{SRCU_SIZING_AUTO, 4, SRCU_SIZING_CONTEND, "rcu: srcu_init: Setting srcu_struct sizes based on contention.\n"},
		{SRCU_SIZING_AUTO, 127, SRCU_SIZING_CONTEND, "rcu: srcu_init: Setting srcu_struct sizes based on contention.\n"},
		{SRCU_SIZING_AUTO, 128, SRCU_SIZING_INIT, "rcu: srcu_init: Setting srcu_struct sizes to big.\n"},
		{SRCU_SIZING_AUTO | SRCU_SIZING_CONTEND, 300, SRCU_SIZING_INIT,
		 "rcu: srcu_init: Setting srcu_struct sizes to big.\n"},
		{SRCU_SIZING_INIT, 4, SRCU_SIZING_INIT, nullptr},
		{SRCU_SIZING_NONE, 300, SRCU_SIZING_NONE, nullptr},
		{SRCU_SIZING_TORTURE | SRCU_SIZING_CONTEND, 4, SRCU_SIZING_TORTURE | SRCU_SIZING_CONTEND, nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.policy) + " with " + std::to_string(c.cpus) + " CPUs");
		convert_to_big = c.policy;
		nr_cpu_ids = c.cpus;
		// The capture has to exist before the decision is made, or its message would be missed.
		LogCapture log;
		srcu_size_policy_decide();
		EXPECT_EQ(convert_to_big, c.expect);
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		else
			EXPECT_EQ(log.text().find("srcu_struct sizes"), std::string::npos) << log.text();
	}
}

} // namespace

} // namespace srcu_test
