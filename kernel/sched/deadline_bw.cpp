// Deadline bandwidth: the checks of user parameters, the fixed-point
// utilisations, the per-root-domain pool that admission draws from, and
// the global settings that size the pool.
//
// Every root domain keeps in dl_bw the bandwidth it allows per CPU and the
// sum it has admitted; a change is admitted while the sum fits the
// domain's capacity. The lock of dl_bw nests inside run-queue locks;
// sweeps over all domains take it with interrupts saved and visit each
// domain once per generation.
#include "deadline.h"

#include <korvu/init.h>
#include <korvu/sysctl.h>

extern "C" {

unsigned int sysctl_sched_dl_period_max = 1 << 22; /* ~4 s */
unsigned int sysctl_sched_dl_period_min = 100;     /* 100 µs */

/* Counts sweeps over the root domains; each domain records the last one
 * that visited it. */
u64 dl_generation;

struct ctl_table sched_dl_sysctls[2] = {
	{
		.procname = "sched_deadline_period_max_us",
		.data = &sysctl_sched_dl_period_max,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_douintvec_minmax,
		.extra1 = &sysctl_sched_dl_period_min,
	},
	{
		.procname = "sched_deadline_period_min_us",
		.data = &sysctl_sched_dl_period_min,
		.maxlen = sizeof(unsigned int),
		.mode = 0644,
		.proc_handler = proc_douintvec_minmax,
		.extra2 = &sysctl_sched_dl_period_max,
	},
};

unsigned long to_ratio(u64 period, u64 runtime)
{
	if (runtime == ~0ULL)
		return BW_UNIT;
	/* A period of 0 can only come from a request that will be refused. */
	if (period == 0)
		return 0;
	return (unsigned long)((runtime << BW_SHIFT) / period);
}

/* --- Parameters --- */

bool __checkparam_dl(const struct sched_attr *attr)
{
	u64 period, max, min;

	/* The governor's worker ignores parameters. */
	if (attr->sched_flags & SCHED_FLAG_SUGOV)
		return true;
	if (attr->sched_deadline == 0)
		return false;
	/* Smaller runtimes are lost in the overflow test's scaling. */
	if (attr->sched_runtime < (1ULL << DL_SCALE))
		return false;
	/* Times are compared as signed differences. */
	if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
		return false;
	period = attr->sched_period ?: attr->sched_deadline;
	if (attr->sched_period && period < attr->sched_deadline)
		return false;
	if (attr->sched_deadline < attr->sched_runtime)
		return false;
	max = (u64)READ_ONCE(sysctl_sched_dl_period_max) * DL_NSEC_PER_USEC;
	min = (u64)READ_ONCE(sysctl_sched_dl_period_min) * DL_NSEC_PER_USEC;
	return period >= min && period <= max;
}

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ?: dl_se->dl_deadline;
	dl_se->flags = (unsigned int)(attr->sched_flags & SCHED_DL_FLAGS);
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void __getparam_dl(struct task_struct *p, struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	attr->sched_priority = p->rt_priority;
	attr->sched_runtime = dl_se->dl_runtime;
	attr->sched_deadline = dl_se->dl_deadline;
	attr->sched_period = dl_se->dl_period;
	attr->sched_flags &= ~(u64)SCHED_DL_FLAGS;
	attr->sched_flags |= dl_se->flags;
}

bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;

	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period ||
	       dl_se->flags != (attr->sched_flags & SCHED_DL_FLAGS);
}

/* --- Queues and pools --- */

void init_dl_rq_bw_ratio(struct dl_rq *dl_rq)
{
	if (global_rt_runtime() == ~0ULL) {
		dl_rq->bw_ratio = 1 << RATIO_SHIFT;
		dl_rq->max_bw = dl_rq->extra_bw = BW_UNIT;
		return;
	}
	dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
	dl_rq->max_bw = dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
}

void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->root = RB_ROOT_CACHED;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->overloaded = false;
	dl_rq->pushable_dl_tasks_root = RB_ROOT_CACHED;
	dl_rq->running_bw = 0;
	dl_rq->this_bw = 0;
	init_dl_rq_bw_ratio(dl_rq);
}

void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	dl_b->bw = global_rt_runtime() == ~0ULL ? ~0ULL : to_ratio(global_rt_period(), global_rt_runtime());
	dl_b->total_bw = 0;
}

int dl_bw_cpus(int cpu)
{
	const struct cpumask *span = cpu_rq(cpu)->rd->span;
	unsigned int i;
	int cpus = 0;

	if (cpumask_subset(span, cpu_active_mask))
		return (int)cpumask_weight(span);
	for_each_cpu_and(i, span, cpu_active_mask)
		cpus++;
	return cpus;
}

/* --- Global settings --- */

int sched_dl_global_validate(void)
{
	u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
	u64 gen = ++dl_generation;
	unsigned int cpu;
	int ret = 0;

	for_each_online_cpu(cpu) {
		struct root_domain *rd;
		struct dl_bw *dl_b;
		unsigned long flags;

		preempt_disable();
		rd = cpu_rq(cpu)->rd;
		if (rd->visit_gen == gen) {
			preempt_enable();
			continue;
		}
		rd->visit_gen = gen;
		dl_b = &rd->dl_bw;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		if (new_bw * (u64)dl_bw_cpus((int)cpu) < dl_b->total_bw)
			ret = -EBUSY;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		preempt_enable();
		if (ret)
			break;
	}
	return ret;
}

void sched_dl_do_global(void)
{
	u64 new_bw = ~0ULL;
	u64 gen = ++dl_generation;
	unsigned int cpu;

	if (global_rt_runtime() != ~0ULL)
		new_bw = to_ratio(global_rt_period(), global_rt_runtime());
	for_each_possible_cpu(cpu)
		init_dl_rq_bw_ratio(&cpu_rq(cpu)->dl);
	for_each_possible_cpu(cpu) {
		struct root_domain *rd;
		unsigned long flags;

		preempt_disable();
		rd = cpu_rq(cpu)->rd;
		if (!rd || rd->visit_gen == gen) {
			preempt_enable();
			continue;
		}
		rd->visit_gen = gen;
		raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
		rd->dl_bw.bw = new_bw;
		raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
		preempt_enable();
	}
}

/* --- Root-domain services --- */

int dl_bw_manage(enum dl_bw_request req, int cpu, u64 dl_bw)
{
	unsigned long flags;
	struct dl_bw *dl_b;
	bool overflow = false;

	preempt_disable();
	dl_b = dl_bw_of(cpu);
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	if (req == dl_bw_req_free) {
		__dl_sub(dl_b, dl_bw, dl_bw_cpus(cpu));
	} else {
		overflow = __dl_overflow(dl_b, dl_bw_capacity(cpu), 0, dl_bw);
		if (req == dl_bw_req_alloc && !overflow)
			__dl_add(dl_b, dl_bw, dl_bw_cpus(cpu));
	}
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	preempt_enable();
	return overflow ? -EBUSY : 0;
}

int dl_bw_check_overflow(int cpu) { return dl_bw_manage(dl_bw_req_check_overflow, cpu, 0); }
int dl_bw_alloc(int cpu, u64 dl_bw) { return dl_bw_manage(dl_bw_req_alloc, cpu, dl_bw); }
void dl_bw_free(int cpu, u64 dl_bw) { dl_bw_manage(dl_bw_req_free, cpu, dl_bw); }

int dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	unsigned long flags, cap = 0;
	struct dl_bw *dl_b;
	unsigned int i;
	bool overflow;

	dl_b = dl_bw_of((int)cpumask_first(cur));
	for_each_cpu_and(i, trial, cpu_active_mask)
		cap += arch_scale_cpu_capacity((int)i);
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	overflow = __dl_overflow(dl_b, cap, 0, 0);
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	return !overflow;
}

void dl_clear_root_domain(struct root_domain *rd)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
	rd->dl_bw.total_bw = 0;
	raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
}

/* Called as rq joins rd, under rq's lock. */
void __dl_server_attach_root(struct sched_dl_entity *dl_se, struct rq *rq)
{
	int cpu = cpu_of(rq);
	struct dl_bw *dl_b = &rq->rd->dl_bw;
	int cpus;

	raw_spin_lock(&dl_b->lock);
	cpus = dl_bw_cpus(cpu);
	if (cpus)
		__dl_add(dl_b, dl_se->dl_bw, cpus);
	raw_spin_unlock(&dl_b->lock);
}

} // extern "C"

/* Until the deadline class's sysctl table: none is registered. */
static int __init sched_dl_sysctl_init(void) { return 0; }
late_initcall(sched_dl_sysctl_init);
