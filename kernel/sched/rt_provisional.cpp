// Provisional weak stand-ins for what the real-time class and the domain
// code ask of parts not in this tree yet; each real definition wins once
// linked, and this file goes when the last one exists:
// - push_cpu_stop (task migration): the push of a CPU's current task by
//   its stopper. Here the push is dropped, which the callers allow: the
//   next scheduling event tries again.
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

__weak int push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	struct rq *rq = this_rq();

	raw_spin_rq_lock_irq(rq);
	rq->push_busy = 0;
	raw_spin_rq_unlock_irq(rq);
	put_task_struct(p);
	return 0;
}


__weak void rebuild_sched_domains(void)
{
	cpus_read_lock();
	partition_sched_domains(1, nullptr, nullptr);
	cpus_read_unlock();
}

__weak void cpuset_lock(void) {}
__weak void cpuset_unlock(void) {}

} // extern "C"
