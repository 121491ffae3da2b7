// Until frequency scaling and interrupt-time accounting: the utilisation
// estimates of energy-aware placement (cpu_util, cpu_util_cfs,
// cpu_util_cfs_boost) are the estimate itself, from the fair queue's
// averages and util_est, with no frequency or interrupt-time terms. The
// full estimates replace these weak ones by name.
#include <korvu/compiler.h>

#include "fair_lb.h"

extern "C" {

__weak unsigned long cpu_util(int cpu, struct task_struct *p, int dst_cpu, int boost)
{
	struct cfs_rq *cfs_rq = &cpu_rq(cpu)->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	unsigned long runnable = boost ? READ_ONCE(cfs_rq->avg.runnable_avg) : 0;
	unsigned long cap = arch_scale_cpu_capacity(cpu);

	if (p && task_cpu(p) == (unsigned int)cpu && dst_cpu != cpu) {
		util -= min(util, (unsigned long)p->se.avg.util_avg);
		runnable -= min(runnable, (unsigned long)p->se.avg.runnable_avg);
	} else if (p && task_cpu(p) != (unsigned int)cpu && dst_cpu == cpu) {
		util += p->se.avg.util_avg;
		runnable += p->se.avg.runnable_avg;
	}
	if (boost)
		util = max(util, runnable);

	if (sched_feat(UTIL_EST)) {
		unsigned long util_est = READ_ONCE(cfs_rq->avg.util_est);
		unsigned long task_est = p ? READ_ONCE(p->se.avg.util_est) & ~UTIL_AVG_UNCHANGED : 0;

		if (dst_cpu == cpu)
			util_est += task_est;
		else if (p && (task_on_rq_queued(p) || current == p))
			util_est -= min(util_est, task_est);
		util = max(util, util_est);
	}
	return min(util, cap);
}

__weak unsigned long cpu_util_cfs(int cpu) { return cpu_util(cpu, nullptr, -1, 0); }

__weak unsigned long cpu_util_cfs_boost(int cpu) { return cpu_util(cpu, nullptr, -1, 1); }

} // extern "C"
