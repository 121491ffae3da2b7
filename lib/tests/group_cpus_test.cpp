// Spreading CPUs into groups, on machines described by the possible and
// present CPUs and each CPU's node: the grouping's own examples.
#include <gtest/gtest.h>

#include <vector>

#include <host/log_capture.h>

#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/group_cpus.h>
#include <korvu/nodemask.h>
#include <korvu/slab.h>

namespace group_cpus_test {

using Groups = std::vector<std::vector<unsigned int>>;

/* A machine of possible CPUs on nodes, the present ones first. */
class GroupCpus : public ::testing::Test {
protected:
	GroupCpus()
	{
		for (unsigned int cpu = 0; cpu < kMaxCpus; cpu++)
			node_of_[cpu] = x86_cpu_to_node_map_early_ptr[cpu];
	}

	void TearDown() override
	{
		__cpu_possible_mask = possible_;
		__cpu_present_mask = present_;
		node_states[N_POSSIBLE] = nodes_;
		nr_node_ids = nr_node_ids_;
		for (unsigned int cpu = 0; cpu < kMaxCpus; cpu++)
			x86_cpu_to_node_map_early_ptr[cpu] = node_of_[cpu];
	}

	/* nodes[i] is the node of CPU i; CPUs from present on are absent. */
	void Build(const std::vector<int> &nodes, unsigned int present)
	{
		ASSERT_LE(nodes.size(), kMaxCpus);
		cpumask_clear(&__cpu_possible_mask);
		cpumask_clear(&__cpu_present_mask);
		nodes_clear(node_states[N_POSSIBLE]);
		nr_node_ids = 0;
		for (unsigned int cpu = 0; cpu < nodes.size(); cpu++) {
			set_cpu_possible(cpu, true);
			if (cpu < present)
				set_cpu_present(cpu, true);
			x86_cpu_to_node_map_early_ptr[cpu] = nodes[cpu];
			node_set(nodes[cpu], node_states[N_POSSIBLE]);
			if ((unsigned int)nodes[cpu] + 1 > nr_node_ids)
				nr_node_ids = (unsigned int)nodes[cpu] + 1;
		}
	}

	static Groups Spread(unsigned int numgrps)
	{
		struct cpumask *masks = group_cpus_evenly(numgrps);
		Groups groups;

		if (!masks)
			return groups;
		for (unsigned int g = 0; g < numgrps; g++) {
			groups.emplace_back();
			for (unsigned int cpu = 0; cpu < kMaxCpus; cpu++)
				if (cpumask_test_cpu(cpu, &masks[g]))
					groups.back().push_back(cpu);
		}
		kfree(masks);
		return groups;
	}

	static constexpr unsigned int kMaxCpus = 16;

private:
	struct cpumask possible_ = __cpu_possible_mask, present_ = __cpu_present_mask;
	nodemask_t nodes_ = node_states[N_POSSIBLE];
	unsigned int nr_node_ids_ = nr_node_ids;
	int node_of_[kMaxCpus];
};

TEST_F(GroupCpus, NoGroupsIsNothing)
{
	Build({0, 0}, 2);
	EXPECT_EQ(group_cpus_evenly(0), nullptr);
}

TEST_F(GroupCpus, OneGroupTakesEveryNode)
{
	Build({0, 0, 0, 0, 1, 1, 1, 1}, 8);
	EXPECT_EQ(Spread(1), (Groups{{0, 1, 2, 3, 4, 5, 6, 7}}));
	/* As many groups as nodes: one node each. */
	EXPECT_EQ(Spread(2), (Groups{{0, 1, 2, 3}, {4, 5, 6, 7}}));
}

TEST_F(GroupCpus, GroupsFollowTheNodesSizes)
{
	/* Node 1 has two CPUs, node 0 six: the smaller node is served first. */
	Build({0, 0, 1, 1, 0, 0, 0, 0}, 8);
	EXPECT_EQ(Spread(4), (Groups{{2, 3}, {0, 1}, {4, 5}, {6, 7}}));
}

TEST_F(GroupCpus, UnevenSplitGivesTheFirstGroupsOneMore)
{
	Build({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10);
	EXPECT_EQ(Spread(3), (Groups{{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
}

TEST_F(GroupCpus, AbsentCpusFollowThePresentOnes)
{
	Build({0, 0, 0, 0, 0, 0, 0, 0}, 4);
	EXPECT_EQ(Spread(6), (Groups{{0, 6}, {1, 7}, {2}, {3}, {4}, {5}}));
	/* Fewer groups than present CPUs: the absent ones join from group 0. */
	EXPECT_EQ(Spread(2), (Groups{{0, 1, 4, 5}, {2, 3, 6, 7}}));
}

TEST_F(GroupCpus, MoreGroupsThanCpusIsReportedAndLeavesSomeEmpty)
{
	Build({0, 0}, 2);
	LogCapture log;
	EXPECT_EQ(Spread(3), (Groups{{0}, {1}, {}}));
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

} // namespace group_cpus_test
