/* Processor and NUMA topology as the scheduler sees it. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/numa.h>

extern "C" {
/* The cpu-th processor of cpus in order of NUMA distance from node (plain
 * order for NUMA_NO_NODE); nr_cpu_ids or more when there is none. */
unsigned int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node);
}
