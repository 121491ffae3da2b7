// Spreading CPUs into groups: each group's CPUs share a node where
// possible, and groups are as equal in size as the nodes allow.
//
// Until SMT-aware grouping: every CPU stands alone, so SMT siblings may
// land in different groups.
#include <korvu/errno.h>
#include <korvu/group_cpus.h>
#include <korvu/kernel.h>
#include <korvu/nodemask.h>
#include <korvu/slab.h>
#include <korvu/sort.h>
#include <korvu/topology.h>

namespace {

/* A node's CPU count in the mask being spread, then its group count;
 * UINT_MAX marks a node without CPUs in the mask. */
struct node_groups {
	unsigned int id;
	union {
		unsigned int ngroups;
		unsigned int ncpus;
	};
};

/* Where a CPU's node is unknown it counts as the first node. */
unsigned int cpu_node(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);

	return node < 0 || (unsigned int)node >= nr_node_ids ? 0 : (unsigned int)node;
}

cpumask_var_t *alloc_node_to_cpumask(void)
{
	cpumask_var_t *masks = (cpumask_var_t *)kcalloc(nr_node_ids, sizeof(cpumask_var_t), GFP_KERNEL);
	unsigned int node;

	if (!masks)
		return nullptr;
	for (node = 0; node < nr_node_ids; node++) {
		if (!zalloc_cpumask_var(&masks[node], GFP_KERNEL))
			goto out_unwind;
	}
	return masks;

out_unwind:
	while (node--)
		free_cpumask_var(masks[node]);
	kfree(masks);
	return nullptr;
}

void free_node_to_cpumask(cpumask_var_t *masks)
{
	for (unsigned int node = 0; node < nr_node_ids; node++)
		free_cpumask_var(masks[node]);
	kfree(masks);
}

void build_node_to_cpumask(cpumask_var_t *masks)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		cpumask_set_cpu(cpu, masks[cpu_node(cpu)]);
}

/* Moves cpus_per_grp CPUs of nmsk, lowest first, into irqmsk. */
void grp_spread_init_one(struct cpumask *irqmsk, struct cpumask *nmsk, unsigned int cpus_per_grp)
{
	while (cpus_per_grp > 0) {
		unsigned int cpu = cpumask_first(nmsk);

		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, irqmsk);
		cpus_per_grp--;
	}
}

/* The possible nodes whose CPUs intersect mask. */
unsigned int get_nodes_in_cpumask(cpumask_var_t *node_to_cpumask, const struct cpumask *mask, nodemask_t &nodemsk)
{
	unsigned int n, nodes = 0;

	for (n = 0; n < nr_node_ids; n++) {
		if (node_possible(n) && cpumask_intersects(mask, node_to_cpumask[n])) {
			node_set((int)n, nodemsk);
			nodes++;
		}
	}
	return nodes;
}

/* Plain 32-bit subtraction, as the order of equal and marked nodes
 * depends on it: marked nodes (UINT_MAX) sort first. */
int ncpus_cmp_func(const void *l, const void *r)
{
	const struct node_groups *ln = (const struct node_groups *)l;
	const struct node_groups *rn = (const struct node_groups *)r;

	return (int)(ln->ncpus - rn->ncpus);
}

/* Gives every node with CPUs in cpu_mask its share of numgrps groups, at
 * least one, in proportion to its CPUs. */
void alloc_nodes_groups(unsigned int numgrps, cpumask_var_t *node_to_cpumask, const struct cpumask *cpu_mask,
			const nodemask_t &nodemsk, struct cpumask *nmsk, struct node_groups *node_groups)
{
	unsigned int n, numcpus = 0;

	for (n = 0; n < nr_node_ids; n++) {
		node_groups[n].id = n;
		node_groups[n].ncpus = UINT_MAX;
	}
	for (n = 0; n < nr_node_ids; n++) {
		unsigned int ncpus;

		if (!node_isset((int)n, nodemsk))
			continue;
		cpumask_and(nmsk, cpu_mask, node_to_cpumask[n]);
		ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		numcpus += ncpus;
		node_groups[n].ncpus = ncpus;
	}

	numgrps = min(numcpus, numgrps);
	sort(node_groups, nr_node_ids, sizeof(node_groups[0]), ncpus_cmp_func, nullptr);

	for (n = 0; n < nr_node_ids; n++) {
		unsigned int ngroups, ncpus;

		if (node_groups[n].ncpus == UINT_MAX)
			continue;
		WARN_ON_ONCE(numgrps == 0);
		ncpus = node_groups[n].ncpus;
		ngroups = max(1u, numgrps * ncpus / numcpus);
		WARN_ON_ONCE(ngroups > ncpus);
		node_groups[n].ngroups = ngroups;
		numgrps -= ngroups;
		numcpus -= ncpus;
	}
}

/* Spreads cpu_mask over the groups from startgrp on, wrapping at numgrps;
 * the number of groups filled, or -ENOMEM. */
int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps, cpumask_var_t *node_to_cpumask,
			const struct cpumask *cpu_mask, struct cpumask *nmsk, struct cpumask *masks)
{
	unsigned int i, nodes, done = 0, curgrp = startgrp;
	nodemask_t nodemsk = {};
	struct node_groups *node_groups;

	if (cpumask_empty(cpu_mask))
		return 0;

	nodes = get_nodes_in_cpumask(node_to_cpumask, cpu_mask, nodemsk);

	/* No more groups than nodes: each node's CPUs join one group. */
	if (numgrps <= nodes) {
		for (i = 0; i < nr_node_ids; i++) {
			if (!node_isset((int)i, nodemsk))
				continue;
			cpumask_and(nmsk, cpu_mask, node_to_cpumask[i]);
			cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
			if (++curgrp == numgrps)
				curgrp = 0;
		}
		return (int)numgrps;
	}

	node_groups = (struct node_groups *)kcalloc(nr_node_ids, sizeof(struct node_groups), GFP_KERNEL);
	if (!node_groups)
		return -ENOMEM;
	alloc_nodes_groups(numgrps, node_to_cpumask, cpu_mask, nodemsk, nmsk, node_groups);

	for (i = 0; i < nr_node_ids; i++) {
		struct node_groups *nv = &node_groups[i];
		unsigned int ncpus, extra_grps;

		if (nv->ngroups == UINT_MAX)
			continue;
		cpumask_and(nmsk, cpu_mask, node_to_cpumask[nv->id]);
		ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		WARN_ON_ONCE(nv->ngroups > ncpus);

		/* The first ncpus mod ngroups groups take one CPU more. */
		extra_grps = ncpus - nv->ngroups * (ncpus / nv->ngroups);
		for (unsigned int v = 0; v < nv->ngroups; v++, curgrp++) {
			unsigned int cpus_per_grp = ncpus / nv->ngroups;

			if (extra_grps) {
				cpus_per_grp++;
				--extra_grps;
			}
			if (curgrp >= numgrps)
				curgrp = 0;
			grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
		}
		done += nv->ngroups;
	}
	kfree(node_groups);
	return (int)done;
}

} // namespace

extern "C" struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
	unsigned int curgrp, nr_present = 0, nr_others = 0;
	cpumask_var_t *node_to_cpumask;
	cpumask_var_t nmsk, npresmsk;
	struct cpumask *masks = nullptr;
	int ret = -ENOMEM;

	if (numgrps == 0)
		return nullptr;
	if (!zalloc_cpumask_var(&nmsk, GFP_KERNEL))
		return nullptr;
	if (!zalloc_cpumask_var(&npresmsk, GFP_KERNEL))
		goto fail_nmsk;
	node_to_cpumask = alloc_node_to_cpumask();
	if (!node_to_cpumask)
		goto fail_npresmsk;
	masks = (struct cpumask *)kcalloc(numgrps, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		goto fail_node_to_cpumask;

	build_node_to_cpumask(node_to_cpumask);
	/* One view of the present CPUs for both passes. */
	cpumask_copy(npresmsk, cpu_present_mask);

	ret = __group_cpus_evenly(0, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
	if (ret < 0)
		goto fail_node_to_cpumask;
	nr_present = (unsigned int)ret;

	/* CPUs that may come later go to the groups after the present ones,
	 * or over them again when those used every group. */
	curgrp = nr_present >= numgrps ? 0 : nr_present;
	cpumask_andnot(npresmsk, cpu_possible_mask, npresmsk);
	ret = __group_cpus_evenly(curgrp, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
	if (ret >= 0) {
		nr_others = (unsigned int)ret;
		WARN_ON(nr_present + nr_others < numgrps);
	}

fail_node_to_cpumask:
	free_node_to_cpumask(node_to_cpumask);
fail_npresmsk:
	free_cpumask_var(npresmsk);
fail_nmsk:
	free_cpumask_var(nmsk);
	if (ret < 0) {
		kfree(masks);
		return nullptr;
	}
	return masks;
}
