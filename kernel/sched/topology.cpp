// Scheduler topology.
//
// NUMA distances are not known yet (the firmware tables that give them are
// read later), so every processor is as close to every node as any other
// and the distance order is the plain order.
#include <korvu/topology.h>

extern "C" {

unsigned int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node)
{
	return cpumask_nth(cpu, cpus);
}

} // extern "C"
