// NUMA levels from fake firmware distance tables: the distinct distances,
// the per-level node masks, the classification of the topology, the
// nearest-CPU queries, the warning for a table out of range, and the
// rebuild when a node loses its last CPU. The levels are global state,
// so every case runs in a child process of its own. Each node has two
// CPUs: node n holds CPUs 2n and 2n+1.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include <arch/smp.h>
#include <host/log_capture.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/nodemask.h>
#include <korvu/numa_memblks.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>
#include <korvu/smp.h>

#include "cpu_list_text.h"
#include <korvu/topology.h>

extern "C" cpumask_var_t node_to_cpumask_map[];
extern "C" void numa_set_node(int cpu, int node);

namespace {

constexpr int kMaxNodes = 4;

struct Machine {
	int nodes;
	int distance[kMaxNodes][kMaxNodes];
};

/* The firmware's view: the distance table, the CPUs of each node. */
void install(const Machine &m)
{
	static u8 table[kMaxNodes * kMaxNodes];

	nr_cpu_ids = 2 * m.nodes;
	nr_node_ids = m.nodes;
	for (int i = 0; i < m.nodes; i++)
		for (int j = 0; j < m.nodes; j++)
			table[i * m.nodes + j] = (u8)m.distance[i][j];
	numa_distance = table;
	numa_distance_cnt = m.nodes;
	nodes_clear(node_states[N_CPU]);
	for (int n = 0; n < m.nodes; n++) {
		node_to_cpumask_map[n] = (cpumask_var_t)kzalloc(cpumask_size(), GFP_KERNEL);
		for (int cpu = 2 * n; cpu < 2 * n + 2; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_online(cpu, true);
			numa_set_node(cpu, n);
			cpumask_set_cpu(cpu, node_to_cpumask_map[n]);
		}
		node_set_state(n, N_CPU);
	}
}

std::string cpulist(const struct cpumask *m) { return cpu_list_text(m, nr_cpu_ids); }

/* Levels, distances, type and every node's masks in one line. */
std::string describe(int nodes)
{
	std::string out = "levels=" + std::to_string(sched_domains_numa_levels) + " dist=";

	for (int i = 0; i < sched_domains_numa_levels; i++)
		out += std::to_string(sched_domains_numa_distance[i]) + (i + 1 < sched_domains_numa_levels ? "," : "");
	out += " max=" + std::to_string(sched_max_numa_distance);
	out += " type=" + std::to_string((int)sched_numa_topology_type);
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		out += " L" + std::to_string(i) + ":";
		for (int n = 0; n < nodes; n++)
			out += (n ? "|" : "") + cpulist(sched_domains_numa_masks[i][n]);
	}
	return out;
}

[[noreturn]] void finish(const std::string &got, const std::string &want)
{
	if (got != want) {
		fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), want.c_str());
		_exit(1);
	}
	_exit(0);
}

constexpr Machine one_node = { 1, { { 10 } } };
constexpr Machine two_nodes = { 2, { { 10, 21 }, { 21, 10 } } };
/* A ring 0-1-2-3-0: neighbours at 20, opposite nodes at 30. */
constexpr Machine ring = { 4, { { 10, 20, 30, 20 }, { 20, 10, 20, 30 }, { 30, 20, 10, 20 }, { 20, 30, 20, 10 } } };
/* Two pairs joined only at the far distance. */
constexpr Machine backplane = { 4, { { 10, 20, 30, 30 }, { 20, 10, 30, 30 }, { 30, 30, 10, 20 }, { 30, 30, 20, 10 } } };

struct Case {
	const char *what;
	const Machine *machine;
	const char *want;
};

const Case cases[] = {
	{ "one node: one level, direct", &one_node, "levels=1 dist=10 max=10 type=0 L0:0-1" },
	{ "two nodes: two levels, still direct", &two_nodes, "levels=2 dist=10,21 max=21 type=0 L0:0-1|2-3 L1:0-3|0-3" },
	{ "ring: opposite nodes share a neighbour", &ring,
	  "levels=3 dist=10,20,30 max=30 type=1 L0:0-1|2-3|4-5|6-7 L1:0-3,6-7|0-5|2-7|0-1,4-7 "
	  "L2:0-7|0-7|0-7|0-7" },
	{ "backplane: the far pairs share none", &backplane,
	  "levels=3 dist=10,20,30 max=30 type=2 L0:0-1|2-3|4-5|6-7 L1:0-3|0-3|4-7|4-7 L2:0-7|0-7|0-7|0-7" },
};

TEST(NumaLevels, FromDistanceTables)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	for (const Case &c : cases) {
		auto body = [&c] {
			install(*c.machine);
			sched_init_numa(NUMA_NO_NODE);
			finish(describe(c.machine->nodes), c.want);
		};
		EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "") << c.what;
	}
}

TEST(NumaLevels, OutOfRangeDistanceWarnsOnceWithTheTable)
{
	auto body = [] {
		Machine bad = two_nodes;
		LogCapture log;

		bad.distance[0][1] = 5;
		install(bad);
		sched_init_numa(NUMA_NO_NODE);
		sched_init_numa(NUMA_NO_NODE);
		std::string got = describe(2);
		const std::string &text = log.text();
		size_t first = text.find("ERROR: Invalid distance value range");

		if (first == std::string::npos || text.find("ERROR:", first + 1) != std::string::npos)
			got += " warning-count-wrong";
		if (text.find(" 10   05  ") == std::string::npos)
			got += " table-row-missing";
		finish(got, "levels=0 dist= max=0 type=0");
	};
	EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

/* Counting outward from a node, hop by hop, on the ring. */
TEST(NumaLevels, NearestCpuQueries)
{
	auto body = [] {
		std::string got;

		install(ring);
		sched_init_numa(NUMA_NO_NODE);
		rcu_read_lock();
		for (int k = 0; k <= 8; k++)
			got += std::to_string(sched_numa_find_nth_cpu(cpu_possible_mask, k, 0)) + " ";
		struct cpumask some = {};
		for (int cpu : { 4, 5, 6 })
			cpumask_set_cpu(cpu, &some);
		got += "closest=" + std::to_string(sched_numa_find_closest(&some, 1));
		got += " hop1=" + cpulist(sched_numa_hop_mask(2, 1));
		got += " hop-too-far=" + std::to_string(PTR_ERR(sched_numa_hop_mask(0, 3)));
		got += " bad-node=" + std::to_string(PTR_ERR(sched_numa_hop_mask(4, 0)));
		rcu_read_unlock();
		got += std::string(" dist20=") + (find_numa_distance(20) ? "y" : "n");
		got += std::string(" dist25=") + (find_numa_distance(25) ? "y" : "n");
		/* Opposite nodes first differ at their own node's CPUs. */
		finish(got, "0 1 2 3 6 7 4 5 8 closest=6 hop1=2-7 hop-too-far=-22 bad-node=-22 dist20=y dist25=n");
	};
	EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

/* A node that loses its last CPU drops out of the levels and returns with
 * its first CPU. */
TEST(NumaLevels, RebuiltWhenANodeEmpties)
{
	auto body = [] {
		std::string got;

		install(two_nodes);
		cpumask_clear_cpu(3, node_to_cpumask_map[1]);
		sched_init_numa(NUMA_NO_NODE);
		sched_update_numa(2, false);
		got += describe(2) + " / ";
		sched_update_numa(2, true);
		got += describe(2);
		finish(got, "levels=1 dist=10 max=10 type=0 L0:0-1|null / levels=2 dist=10,21 max=21 type=0 L0:0-1|2 L1:0-2|0-2");
	};
	EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

} // namespace
