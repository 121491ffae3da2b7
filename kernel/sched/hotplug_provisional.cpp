// Provisional weak stand-ins for services that affinity changes and CPU
// hot-plug ask of parts not in this tree yet; each real definition wins
// once linked, and this file goes when the last one exists:
// - cpuset_cpus_allowed_fallback, cpuset_cpus_allowed,
//   cpuset_update_active_cpus, cpuset_force_rebuild (cpuset controller):
//   without cpusets every task's set is all possible CPUs, no fallback
//   widening exists, and a change of the active CPUs rebuilds the one
//   partition of every active CPU.
#include <korvu/compiler.h>
#include <korvu/cpuhplock.h>
#include <korvu/sched/topology.h>

#include "sched.h"

extern "C" {

__weak bool cpuset_cpus_allowed_fallback(struct task_struct *p) { return false; }

__weak void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }

__weak void cpuset_update_active_cpus(void) { partition_sched_domains(1, nullptr, nullptr); }

__weak void cpuset_force_rebuild(void) {}

} // extern "C"
