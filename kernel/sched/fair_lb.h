/* Helpers shared by the fair class's balancing, wake-up placement and
 * balance triggers: capacity comparisons and the task's utilisation
 * estimate. All read other CPUs' numbers without their locks; a stale
 * value only makes a worse choice. */
#pragma once

#include "pelt.h"
#include <arch/topology.h>

/* a is larger than b by more than about 5%. */
static inline bool capacity_exceeds(unsigned long a, unsigned long b) { return a * 1024 > b * 1078; }

/* Real-time, deadline or frequency capping took a noticeable share of the
 * CPU from fair tasks. */
static inline bool check_cpu_capacity(struct rq *rq, struct sched_domain *sd)
{
	return rq->cpu_capacity * sd->imbalance_pct < arch_scale_cpu_capacity(cpu_of(rq)) * 100;
}

/* The larger of the task's utilisation and its estimate. */
static inline unsigned long task_util_est(struct task_struct *p)
{
	unsigned long util = READ_ONCE(p->se.avg.util_avg);
	unsigned long est = READ_ONCE(p->se.avg.util_est) & ~UTIL_AVG_UNCHANGED;

	return util > est ? util : est;
}

/* util stays below 80% of cap. */
static inline bool util_fits_capacity(unsigned long util, unsigned long cap) { return util * 1280 < cap * 1024; }

static inline bool task_fits_cpu(struct task_struct *p, int cpu)
{
	return util_fits_capacity(task_util_est(p), capacity_of(cpu));
}

/* Every SMT sibling of cpu but cpu itself is idle (true without SMT). */
static inline bool siblings_idle(int cpu)
{
	unsigned int sibling;

	for_each_cpu(sibling, cpu_smt_mask(cpu))
		if ((int)sibling != cpu && !idle_cpu((int)sibling))
			return false;
	return true;
}

/* No energy model exists: energy-aware placement is never active, and no
 * CPU is ever reported over-utilised. */
static inline bool sched_energy_enabled(void) { return false; }

extern "C" {
/* The fair utilisation of cpu as if p ran on dst_cpu (p may be null;
 * dst_cpu -1 puts it nowhere); boost makes the runnable average a floor. */
unsigned long cpu_util(int cpu, struct task_struct *p, int dst_cpu, int boost);
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_cfs_boost(int cpu);
/* The busiest run queue of a group for env's migration type, or none. */
struct rq *sched_balance_find_src_rq(struct lb_env *env, struct sched_group *group);
}
