/* Processor and NUMA topology as the scheduler and the allocators see it. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/numa.h>
#include <korvu/smp.h>

extern "C" {
/* The cpu-th processor of cpus in order of NUMA distance from node (plain
 * order for NUMA_NO_NODE); nr_cpu_ids or more when there is none. */
unsigned int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node);

/* The node of a processor; NUMA_NO_NODE while it has none. */
int cpu_to_node(int cpu);
int early_cpu_to_node(int cpu);
/* The processors of a node. */
const struct cpumask *cpumask_of_node(int node);
int __node_distance(int from, int to);
}

#define node_distance(a, b) __node_distance((a), (b))

/* The node of the running processor, and the nearest node with memory
 * (the same node: every node here has memory or none is used). */
static inline int numa_node_id(void)
{
	int nid = cpu_to_node(raw_smp_processor_id());

	return nid < 0 ? 0 : nid;
}
static inline int numa_mem_id(void) { return numa_node_id(); }
