// The processor-relation masks and what the scheduler makes of them, on
// whatever machine QEMU was told to be: siblings and cache groups follow
// each processor's identification, and two processors share a cache
// domain exactly when their last-level cache is the same one.
#include <arch/processor.h>
#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/topology.h>

#include "../../../../kernel/sched/sched.h"

namespace topology_ktest {

static const struct cpuinfo_topology *topo(unsigned int cpu) { return &per_cpu(cpu_info, cpu).topo; }

static bool same_pkg(unsigned int a, unsigned int b)
{
	return topo(a)->pkg_id == topo(b)->pkg_id && topo(a)->die_id == topo(b)->die_id;
}

/* Each online processor's masks hold exactly the online processors the
 * identification relates to it, and every level contains the one below. */
KTEST(cpu_topology, masks_follow_the_identification)
{
	unsigned int a, b;

	for_each_online_cpu(a) {
		for_each_online_cpu(b) {
			bool core = same_pkg(a, b) && topo(a)->core_id == topo(b)->core_id;
			bool llc = topo(a)->llc_id == topo(b)->llc_id;

			KTEST_EXPECT_EQ(t, cpumask_test_cpu(b, cpu_smt_mask((int)a)), a == b || core);
			KTEST_EXPECT_EQ(t, cpumask_test_cpu(b, cpu_coregroup_mask((int)a)), a == b || llc);
			KTEST_EXPECT_EQ(t, cpumask_test_cpu(b, per_cpu(cpu_core_map, a)), a == b || same_pkg(a, b));
		}
		KTEST_EXPECT(t, cpumask_subset(cpu_smt_mask((int)a), cpu_clustergroup_mask((int)a)));
		KTEST_EXPECT(t, cpumask_subset(cpu_clustergroup_mask((int)a), cpu_coregroup_mask((int)a)));
		KTEST_EXPECT(t, cpumask_subset(cpu_coregroup_mask((int)a), per_cpu(cpu_core_map, a)));
	}
}

/* The cache ids come from the domains built over those masks: sharing is
 * the same last-level cache, and sharing resources implies sharing it. On
 * a machine of more than one package both answers must occur. */
KTEST(cpu_topology, share_cache_follows_the_last_level_cache)
{
	unsigned int a, b, shared = 0, apart = 0;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two online CPUs");
	for_each_online_cpu(a) {
		for_each_online_cpu(b) {
			bool llc = topo(a)->llc_id == topo(b)->llc_id;
			bool share = cpus_share_cache((int)a, (int)b);

			KTEST_EXPECT_EQ(t, share, a == b || llc);
			KTEST_EXPECT(t, !cpus_share_resources((int)a, (int)b) || share);
			if (a != b)
				share ? shared++ : apart++;
		}
	}
	if (!same_pkg(0, cpumask_last(cpu_online_mask)) && num_online_cpus() >= 4) {
		KTEST_EXPECT_GT(t, shared, 0U);
		KTEST_EXPECT_GT(t, apart, 0U);
	}
}

/* Each processor's domains are the distinct levels of its masks, bottom
 * up: threads of its core, its level-2 cache, its last-level cache, its
 * node; a level spanning one processor or no more than the level below is
 * left out. Only the thread level shares the core's capacity. */
KTEST(cpu_topology, domains_follow_the_masks)
{
	unsigned int cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two online CPUs");
	for_each_online_cpu(cpu) {
		const struct cpumask *levels[] = { cpu_smt_mask((int)cpu), cpu_clustergroup_mask((int)cpu),
						   cpu_coregroup_mask((int)cpu), cpu_cpu_mask((int)cpu) };
		struct cpumask want = {}, below = {};
		struct sched_domain *sd;
		unsigned int n = 0;

		cpumask_set_cpu(cpu, &below);
		rcu_read_lock();
		sd = rcu_dereference(cpu_rq(cpu)->sd);
		for (const struct cpumask *m : levels) {
			cpumask_and(&want, m, cpu_active_mask);
			if (cpumask_equal(&want, &below))
				continue;
			if (!sd) {
				KTEST_EXPECT(t, sd != nullptr);
				break;
			}
			KTEST_EXPECT(t, cpumask_equal(sched_domain_span(sd), &want));
			KTEST_EXPECT_EQ(t, !!(sd->flags & SD_SHARE_CPUCAPACITY), m == levels[0]);
			cpumask_copy(&below, &want);
			sd = sd->parent;
			n++;
		}
		KTEST_EXPECT(t, sd == nullptr);
		rcu_read_unlock();
		/* Some level joins every processor of the machine's one node. */
		KTEST_EXPECT_GT(t, n, 0U);
		KTEST_EXPECT(t, cpumask_equal(&below, cpu_active_mask));
	}
}

} // namespace topology_ktest
