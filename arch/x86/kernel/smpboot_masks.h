/* Linking and unlinking the processor-relation masks (SMT siblings, the
 * cores of a package, dies, shared last-level and level-2 caches).
 *
 * The rules are written once over a view of the machine, so that the
 * start-up code runs them on the per-CPU records and the host tests run
 * them on tables of made-up processors. A view provides:
 *   struct cpuinfo_x86 *info(unsigned int cpu);
 *   struct cpumask *mask(unsigned int cpu, enum sibling_level level);
 *   struct cpumask *setup_mask();        processors whose masks are linked
 *   int node(unsigned int cpu);
 *   void warn_node(unsigned int cpu, const char *name, unsigned int other);
 *   bool has_smt, has_mp, topoext, snc;  snc: sub-NUMA clustering splits LLCs
 *   unsigned int amd_nodes_per_pkg;
 *   bool numa_in_package;                 set when a package spans nodes
 *   int max_smt_threads;
 * Masks change with atomic bit operations; the hot-plug core serialises
 * the starting and the dying processor. */
#pragma once

#include <arch/processor.h>
#include <korvu/cpumask.h>

enum sibling_level {
	SIBLING_SMT,
	SIBLING_CORE,
	SIBLING_DIE,
	SIBLING_LLC,
	SIBLING_L2C,
	SIBLING_NR,
};

/* Identifiers CPUID could not provide. */
constexpr u32 TOPO_ID_INVALID = 0xFFFF;
constexpr u32 TOPO_CU_INVALID = 0xFF;

namespace smpboot {

/* A relation across NUMA nodes is not believed: warned, not linked. */
template <typename View> bool topology_sane(View &v, unsigned int c, unsigned int o, const char *name)
{
	if (v.node(c) == v.node(o))
		return true;
	v.warn_node(c, name, o);
	return false;
}

template <typename View> bool match_pkg(View &v, unsigned int c, unsigned int o)
{
	return v.info(c)->topo.pkg_id == v.info(o)->topo.pkg_id;
}

template <typename View> bool match_smt(View &v, unsigned int c, unsigned int o)
{
	const struct cpuinfo_topology &a = v.info(c)->topo, &b = v.info(o)->topo;

	if (a.pkg_id != b.pkg_id || a.die_id != b.die_id)
		return false;
	if (v.topoext) {
		if (a.amd_node_id != b.amd_node_id || a.llc_id != b.llc_id)
			return false;
		/* Threads of one compute unit count as siblings. */
		if (a.core_id != b.core_id && (a.cu_id == TOPO_CU_INVALID || a.cu_id != b.cu_id))
			return false;
		return topology_sane(v, c, o, "smt");
	}
	if (a.core_id != b.core_id)
		return false;
	return topology_sane(v, c, o, "smt");
}

template <typename View> bool match_llc(View &v, unsigned int c, unsigned int o)
{
	const struct cpuinfo_topology &a = v.info(c)->topo, &b = v.info(o)->topo;

	if (a.llc_id == TOPO_ID_INVALID || a.llc_id != b.llc_id)
		return false;
	/* With sub-NUMA clustering one cache spans nodes on purpose: no
	 * relation, and no warning either. */
	if (v.snc && match_pkg(v, c, o) && v.node(c) != v.node(o))
		return false;
	return topology_sane(v, c, o, "llc");
}

template <typename View> bool match_l2c(View &v, unsigned int c, unsigned int o)
{
	const struct cpuinfo_topology &a = v.info(c)->topo, &b = v.info(o)->topo;

	if (a.l2c_id == TOPO_ID_INVALID)
		return match_smt(v, c, o);
	if (a.l2c_id != b.l2c_id)
		return false;
	return topology_sane(v, c, o, "l2c");
}

template <typename View> bool match_die(View &v, unsigned int c, unsigned int o)
{
	const struct cpuinfo_topology &a = v.info(c)->topo, &b = v.info(o)->topo;

	if (a.pkg_id != b.pkg_id || a.die_id != b.die_id)
		return false;
	if (v.topoext && v.amd_nodes_per_pkg > 1)
		return a.amd_node_id == b.amd_node_id;
	return true;
}

template <typename View> void link_mask(View &v, unsigned int a, unsigned int b, enum sibling_level level)
{
	cpumask_set_cpu(a, v.mask(b, level));
	cpumask_set_cpu(b, v.mask(a, level));
}

/* Joins cpu to the masks of the processors already linked. */
template <typename View> void set_cpu_sibling_map(View &v, unsigned int cpu)
{
	struct cpuinfo_x86 *c = v.info(cpu);
	unsigned int i, threads;

	cpumask_set_cpu(cpu, v.setup_mask());
	if (!v.has_mp) {
		for (int l = 0; l < SIBLING_NR; l++)
			cpumask_set_cpu(cpu, v.mask(cpu, (enum sibling_level)l));
		c->booted_cores = 1;
		return;
	}

	for_each_cpu(i, v.setup_mask()) {
		if (match_pkg(v, cpu, i) && v.node(cpu) != v.node(i))
			v.numa_in_package = true;
		if (i == cpu || (v.has_smt && match_smt(v, cpu, i)))
			link_mask(v, cpu, i, SIBLING_SMT);
		if (i == cpu || match_llc(v, cpu, i))
			link_mask(v, cpu, i, SIBLING_LLC);
		if (i == cpu || match_l2c(v, cpu, i))
			link_mask(v, cpu, i, SIBLING_L2C);
		if (i == cpu || match_die(v, cpu, i))
			link_mask(v, cpu, i, SIBLING_DIE);
	}

	threads = cpumask_weight(v.mask(cpu, SIBLING_SMT));
	if ((int)threads > v.max_smt_threads)
		v.max_smt_threads = (int)threads;
	for_each_cpu(i, v.mask(cpu, SIBLING_SMT))
		v.info(i)->smt_active = threads > 1;

	/* A new core counts once in every processor of its package; a new
	 * thread of a known core takes over the package's count. */
	for_each_cpu(i, v.setup_mask()) {
		struct cpuinfo_x86 *o = v.info(i);

		if (i != cpu && !match_pkg(v, cpu, i))
			continue;
		link_mask(v, cpu, i, SIBLING_CORE);
		if (threads == 1) {
			if (cpumask_first(v.mask(i, SIBLING_SMT)) == i)
				c->booted_cores++;
			if (i != cpu)
				o->booted_cores++;
		} else if (i != cpu && !c->booted_cores) {
			c->booted_cores = o->booted_cores;
		}
	}
}

/* Takes cpu out of every mask it is in; online is the set whose sibling
 * masks still count for the largest thread count. */
template <typename View> void remove_siblinginfo(View &v, unsigned int cpu, const struct cpumask *online)
{
	struct cpuinfo_x86 *c = v.info(cpu);
	unsigned int s;
	int max_threads = 0;

	for_each_cpu(s, v.mask(cpu, SIBLING_CORE)) {
		cpumask_clear_cpu(cpu, v.mask(s, SIBLING_CORE));
		/* The last thread of its core: the package has a core less. */
		if (cpumask_weight(v.mask(cpu, SIBLING_SMT)) == 1)
			v.info(s)->booted_cores--;
	}
	for_each_cpu(s, v.mask(cpu, SIBLING_DIE))
		cpumask_clear_cpu(cpu, v.mask(s, SIBLING_DIE));
	for_each_cpu(s, v.mask(cpu, SIBLING_SMT)) {
		cpumask_clear_cpu(cpu, v.mask(s, SIBLING_SMT));
		if (cpumask_weight(v.mask(s, SIBLING_SMT)) == 1)
			v.info(s)->smt_active = false;
	}
	for_each_cpu(s, v.mask(cpu, SIBLING_LLC))
		cpumask_clear_cpu(cpu, v.mask(s, SIBLING_LLC));
	for_each_cpu(s, v.mask(cpu, SIBLING_L2C))
		cpumask_clear_cpu(cpu, v.mask(s, SIBLING_L2C));
	for (int l = 0; l < SIBLING_NR; l++)
		cpumask_clear(v.mask(cpu, (enum sibling_level)l));

	c->topo.core_id = 0;
	c->booted_cores = 0;
	cpumask_clear_cpu(cpu, v.setup_mask());

	for_each_cpu(s, online) {
		int w = (int)cpumask_weight(v.mask(s, SIBLING_SMT));

		if (w > max_threads)
			max_threads = w;
	}
	v.max_smt_threads = max_threads;
}

} // namespace smpboot
