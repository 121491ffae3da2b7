// The processor-relation masks built from made-up machines: processors
// join one at a time as they would at start-up, and leave again, and
// every mask, count and flag is compared with what the machine's shape
// says it must be.
#include <gtest/gtest.h>

#include <vector>

#include "../smpboot_masks.h"

namespace smpboot_masks_test {

constexpr unsigned int kMax = 16;

/* A machine of made-up processors: places, nodes and masks in tables. */
struct Machine {
	struct cpuinfo_x86 cpu[kMax] = {};
	struct cpumask masks[kMax][SIBLING_NR] = {};
	struct cpumask setup = {};
	int nodes[kMax] = {};
	bool has_smt = false;
	bool has_mp = true;
	bool topoext = false;
	bool snc = false;
	unsigned int amd_nodes_per_pkg = 1;
	bool numa_in_package = false;
	int max_smt_threads = 1;
	int warnings = 0;

	struct cpuinfo_x86 *info(unsigned int c) { return &cpu[c]; }
	struct cpumask *mask(unsigned int c, enum sibling_level l) { return &masks[c][l]; }
	struct cpumask *setup_mask() { return &setup; }
	int node(unsigned int c) { return nodes[c]; }
	void warn_node(unsigned int, const char *, unsigned int) { warnings++; }

	/* pkg, die, core, llc, l2c of one processor. */
	void place(unsigned int c, u32 pkg, u32 core, u32 llc, u32 l2c, u32 die = 0)
	{
		cpu[c].topo.pkg_id = pkg;
		cpu[c].topo.die_id = die;
		cpu[c].topo.core_id = core;
		cpu[c].topo.llc_id = llc;
		cpu[c].topo.l2c_id = l2c;
		cpu[c].topo.cu_id = TOPO_CU_INVALID;
	}

	std::vector<unsigned int> members(unsigned int c, enum sibling_level l)
	{
		std::vector<unsigned int> v;
		unsigned int i;

		for_each_cpu(i, &masks[c][l])
			v.push_back(i);
		return v;
	}
};

using V = std::vector<unsigned int>;

/* Two packages of two cores with two threads each: CPUs 0-3 in package
 * 0 (cores 0,0,1,1), 4-7 in package 1; one LLC per package, one L2 per
 * core. */
static void two_packages_smt(Machine &m)
{
	m.has_smt = true;
	for (unsigned int c = 0; c < 8; c++)
		m.place(c, c / 4, (c / 2) % 2, c / 4, c / 2);
}

TEST(SiblingMasks, SmtPackagesAfterEveryProcessorJoined)
{
	Machine m;

	two_packages_smt(m);
	for (unsigned int c = 0; c < 8; c++)
		smpboot::set_cpu_sibling_map(m, c);

	EXPECT_EQ(m.members(0, SIBLING_SMT), (V{0, 1}));
	EXPECT_EQ(m.members(3, SIBLING_SMT), (V{2, 3}));
	EXPECT_EQ(m.members(5, SIBLING_CORE), (V{4, 5, 6, 7}));
	EXPECT_EQ(m.members(5, SIBLING_LLC), (V{4, 5, 6, 7}));
	EXPECT_EQ(m.members(6, SIBLING_L2C), (V{6, 7}));
	EXPECT_EQ(m.members(1, SIBLING_DIE), (V{0, 1, 2, 3}));
	for (unsigned int c = 0; c < 8; c++) {
		EXPECT_EQ(m.cpu[c].booted_cores, 2) << c;
		EXPECT_TRUE(m.cpu[c].smt_active) << c;
	}
	EXPECT_EQ(m.max_smt_threads, 2);
	EXPECT_FALSE(m.numa_in_package);
	EXPECT_EQ(m.warnings, 0);
}

/* Primary threads first (as parallel bring-up starts them), then the
 * secondary ones: the counts come out the same. */
TEST(SiblingMasks, JoinOrderDoesNotChangeTheCounts)
{
	Machine m;
	const unsigned int order[] = {0, 2, 4, 6, 1, 3, 5, 7};

	two_packages_smt(m);
	for (unsigned int c : order) {
		smpboot::set_cpu_sibling_map(m, c);
		/* Before its sibling arrives a thread is alone in its core. */
		if (c % 2 == 0) {
			EXPECT_FALSE(m.cpu[c].smt_active) << c;
		}
	}
	for (unsigned int c = 0; c < 8; c++)
		EXPECT_EQ(m.cpu[c].booted_cores, 2) << c;
	EXPECT_EQ(m.members(2, SIBLING_SMT), (V{2, 3}));
}

/* No SMT and one core per package: each processor alone in every mask. */
TEST(SiblingMasks, SingleCorePackagesHoldOnlyThemselves)
{
	Machine m;

	m.has_mp = false;
	for (unsigned int c = 0; c < 4; c++) {
		m.place(c, c, 0, c, c);
		smpboot::set_cpu_sibling_map(m, c);
	}
	for (unsigned int c = 0; c < 4; c++) {
		for (int l = 0; l < SIBLING_NR; l++)
			EXPECT_EQ(m.members(c, (enum sibling_level)l), (V{c})) << c << " level " << l;
		EXPECT_EQ(m.cpu[c].booted_cores, 1);
	}
}

/* Cores without SMT in one package: the core mask holds them all, the
 * sibling mask each alone, and every processor counts every core. */
TEST(SiblingMasks, CoresOfOnePackage)
{
	Machine m;

	for (unsigned int c = 0; c < 4; c++) {
		m.place(c, 0, c, 0, c);
		smpboot::set_cpu_sibling_map(m, c);
	}
	for (unsigned int c = 0; c < 4; c++) {
		EXPECT_EQ(m.members(c, SIBLING_SMT), (V{c}));
		EXPECT_EQ(m.members(c, SIBLING_CORE), (V{0, 1, 2, 3}));
		EXPECT_EQ(m.members(c, SIBLING_L2C), (V{c}));
		EXPECT_EQ(m.cpu[c].booted_cores, 4) << c;
		EXPECT_FALSE(m.cpu[c].smt_active);
	}
	EXPECT_EQ(m.max_smt_threads, 1);
}

/* Offlining the only thread of a core lowers the package's core count
 * by one everywhere; offlining one of two threads does not. */
TEST(SiblingMasks, RemovalUnlinksAndRecounts)
{
	Machine m;
	struct cpumask online = {};

	two_packages_smt(m);
	for (unsigned int c = 0; c < 8; c++) {
		smpboot::set_cpu_sibling_map(m, c);
		cpumask_set_cpu(c, &online);
	}

	smpboot::remove_siblinginfo(m, 1, &online);
	cpumask_clear_cpu(1, &online);
	EXPECT_EQ(m.members(0, SIBLING_SMT), (V{0}));
	EXPECT_FALSE(m.cpu[0].smt_active);
	EXPECT_EQ(m.members(0, SIBLING_CORE), (V{0, 2, 3}));
	EXPECT_EQ(m.cpu[0].booted_cores, 2);
	EXPECT_EQ(m.cpu[2].booted_cores, 2);
	for (int l = 0; l < SIBLING_NR; l++)
		EXPECT_TRUE(m.members(1, (enum sibling_level)l).empty());
	EXPECT_FALSE(cpumask_test_cpu(1, &m.setup));
	EXPECT_EQ(m.max_smt_threads, 2);

	/* Now CPU 0 is the last thread of core 0. */
	smpboot::remove_siblinginfo(m, 0, &online);
	cpumask_clear_cpu(0, &online);
	EXPECT_EQ(m.members(2, SIBLING_CORE), (V{2, 3}));
	EXPECT_EQ(m.cpu[2].booted_cores, 1);
	EXPECT_EQ(m.cpu[3].booted_cores, 1);
	EXPECT_EQ(m.cpu[4].booted_cores, 2);
	EXPECT_EQ(m.cpu[0].booted_cores, 0);

	/* Back again: the counts return. */
	smpboot::set_cpu_sibling_map(m, 0);
	smpboot::set_cpu_sibling_map(m, 1);
	for (unsigned int c = 0; c < 4; c++)
		EXPECT_EQ(m.cpu[c].booted_cores, 2) << c;
	EXPECT_EQ(m.members(3, SIBLING_CORE), (V{0, 1, 2, 3}));
}

/* A package split over two nodes: it is noticed, and cache relations
 * across the nodes are not believed (warned) unless sub-NUMA clustering
 * explains them (silently). */
TEST(SiblingMasks, PackageOverTwoNodes)
{
	for (bool snc : {false, true}) {
		Machine m;

		m.snc = snc;
		for (unsigned int c = 0; c < 4; c++) {
			m.place(c, 0, c, 0, c);
			m.nodes[c] = (int)c / 2;
			smpboot::set_cpu_sibling_map(m, c);
		}
		EXPECT_TRUE(m.numa_in_package);
		EXPECT_EQ(m.members(0, SIBLING_LLC), (V{0, 1}));
		EXPECT_EQ(m.members(3, SIBLING_LLC), (V{2, 3}));
		EXPECT_EQ(m.members(0, SIBLING_CORE), (V{0, 1, 2, 3}));
		EXPECT_EQ(m.warnings, snc ? 0 : 4) << snc;
	}
}

/* Match rules, one pair of processors per row. */
TEST(SiblingMasks, MatchRules)
{
	struct Row {
		const char *name;
		bool topoext;
		unsigned int amd_nodes;
		struct cpuinfo_topology a, b;
		bool smt, llc, l2c, die;
	};
	auto topo = [](u32 pkg, u32 die, u32 core, u32 cu, u32 node, u32 llc, u32 l2c) {
		struct cpuinfo_topology t = {};
		t.pkg_id = pkg;
		t.die_id = die;
		t.core_id = core;
		t.cu_id = cu;
		t.amd_node_id = node;
		t.llc_id = llc;
		t.l2c_id = l2c;
		return t;
	};
	const Row rows[] = {
		{"same core", false, 1, topo(0, 0, 1, 0xff, 0, 0, 1), topo(0, 0, 1, 0xff, 0, 0, 1), true, true, true, true},
		{"other core", false, 1, topo(0, 0, 1, 0xff, 0, 0, 1), topo(0, 0, 2, 0xff, 0, 0, 2), false, true, false, true},
		{"other die", false, 1, topo(0, 0, 1, 0xff, 0, 0, 1), topo(0, 1, 1, 0xff, 0, 1, 1), false, false, true, false},
		{"compute unit", true, 1, topo(0, 0, 1, 3, 0, 0, 1), topo(0, 0, 2, 3, 0, 0, 1), true, true, true, true},
		{"no compute unit", true, 1, topo(0, 0, 1, 0xff, 0, 0, 1), topo(0, 0, 2, 0xff, 0, 0, 1), false, true, true, true},
		{"other AMD node", true, 2, topo(0, 0, 1, 0xff, 0, 0, 1), topo(0, 0, 1, 0xff, 1, 0, 1), false, true, true, false},
		{"no LLC", false, 1, topo(0, 0, 1, 0xff, 0, 0xffff, 1), topo(0, 0, 2, 0xff, 0, 0xffff, 1), false, false, true, true},
		{"no L2 id: as SMT", false, 1, topo(0, 0, 1, 0xff, 0, 0, 0xffff), topo(0, 0, 1, 0xff, 0, 0, 7), true, true, true, true},
	};

	for (const Row &r : rows) {
		Machine m;

		m.topoext = r.topoext;
		m.amd_nodes_per_pkg = r.amd_nodes;
		m.cpu[0].topo = r.a;
		m.cpu[1].topo = r.b;
		EXPECT_EQ(smpboot::match_smt(m, 0, 1), r.smt) << r.name;
		EXPECT_EQ(smpboot::match_llc(m, 0, 1), r.llc) << r.name;
		EXPECT_EQ(smpboot::match_l2c(m, 0, 1), r.l2c) << r.name;
		EXPECT_EQ(smpboot::match_die(m, 0, 1), r.die) << r.name;
	}
}

} // namespace smpboot_masks_test
