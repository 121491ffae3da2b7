// Provisional weak stand-ins for what the real-time class, the domain
// code and the set-scheduler path ask of parts not in this tree yet; each
// real definition wins once linked, and this file goes when the last one
// exists:
// - rebuild_sched_domains (cpuset controller): without cpusets the
//   partition is every active CPU that takes part in domains.
// - cpuset_lock, cpuset_unlock (cpuset controller): without cpusets no
//   CPU set of a deadline task can change under a policy change, so the
//   lock guards nothing.
#include <korvu/compiler.h>
#include <korvu/cpuhplock.h>
#include <korvu/sched/task.h>
#include <korvu/sched/topology.h>

#include "sched.h"

extern "C" {

__weak void rebuild_sched_domains(void)
{
	cpus_read_lock();
	partition_sched_domains(1, nullptr, nullptr);
	cpus_read_unlock();
}

__weak void cpuset_lock(void) {}
__weak void cpuset_unlock(void) {}

} // extern "C"
