// Load-balance decisions of the fair class: how much capacity each CPU
// leaves to fair tasks, what each group of a domain holds, which group is
// the busiest and how much to move from it, which of its run queues to
// take from, which tasks may move, and the mirror choice of the idlest
// group for a task being placed.
//
// Everything here reads other CPUs' counters and averages without their
// locks, under the RCU read lock that keeps the domain tree alive; the
// numbers may disagree with each other and the decisions tolerate that.
// Only the local group's capacity record is written, by the CPU balancing
// that level. Moving the tasks, and when to balance at all, are in
// fair_move.cpp and fair_nohz.cpp.
#include "fair_lb.h"

#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/sched/topology.h>
#include <korvu/string.h>

extern "C" {

unsigned int sysctl_sched_nr_migrate = 32;

/* 100 ms per on-line CPU, in jiffies; a tenth of a second until CPUs are
 * counted. */
unsigned long max_load_balance_interval = HZ / 10;

void update_max_interval(void) { max_load_balance_interval = HZ * num_online_cpus() / 10; }

unsigned long capacity_of(int cpu) { return READ_ONCE(cpu_rq(cpu)->cpu_capacity); }

int sched_idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	return rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running;
}

bool sched_asym_prefer(int a, int b) { return arch_asym_cpu_priority(a) > arch_asym_cpu_priority(b); }

bool sched_use_asym_prio(struct sched_domain *sd, int cpu)
{
	if (!(sd->flags & SD_ASYM_PACKING))
		return false;
	return (sd->flags & SD_SHARE_CPUCAPACITY) || siblings_idle(cpu);
}

void update_misfit_status(struct task_struct *p, struct rq *rq)
{
	int cpu = cpu_of(rq);

	if (!static_branch_unlikely(&sched_asym_cpucapacity))
		return;
	if (!p || p->nr_cpus_allowed == 1 || arch_scale_cpu_capacity(cpu) == p->max_allowed_capacity ||
	    task_fits_cpu(p, cpu)) {
		rq->misfit_task_load = 0;
		return;
	}
	/* Never 0: that means no misfit task. */
	rq->misfit_task_load = max(task_h_load(p), 1UL);
}

/* --- Capacity --- */

/* What real-time and deadline work leave of the CPU. Until frequency
 * scaling: no capping pressure is measured, so the CPU's maximum is its
 * full capacity. */
static void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_group *sdg = sd->groups;
	unsigned long max = arch_scale_cpu_capacity(cpu);
	unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	unsigned long capacity = (!max || used >= max) ? 1 : max - used;

	WRITE_ONCE(rq->cpu_capacity, capacity);
	sdg->sgc->capacity = capacity;
	sdg->sgc->min_capacity = capacity;
	sdg->sgc->max_capacity = capacity;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;
	unsigned long capacity = 0, min_capacity = ULONG_MAX, max_capacity = 0;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);

	interval = clamp(interval, 1UL, max_load_balance_interval);
	sdg->sgc->next_update = jiffies + interval;

	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}

	if (child->flags & SD_OVERLAP) {
		/* Overlapping children do not tile the group: count CPUs. */
		unsigned int i;

		for_each_cpu(i, sched_group_span(sdg)) {
			unsigned long c = capacity_of((int)i);

			capacity += c;
			min_capacity = min(c, min_capacity);
			max_capacity = max(c, max_capacity);
		}
	} else {
		group = child->groups;
		do {
			struct sched_group_capacity *sgc = group->sgc;

			capacity += sgc->capacity;
			min_capacity = min(sgc->min_capacity, min_capacity);
			max_capacity = max(sgc->max_capacity, max_capacity);
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = capacity;
	sdg->sgc->min_capacity = min_capacity;
	sdg->sgc->max_capacity = max_capacity;
}

/* --- Group statistics --- */

static inline bool group_is_smt(struct sched_group *sg) { return sg->flags & SD_SHARE_CPUCAPACITY; }

static bool group_has_capacity(unsigned int pct, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	if (sgs->group_capacity * pct < sgs->group_runnable * 100)
		return false;
	return sgs->group_util * pct < sgs->group_capacity * 100;
}

static bool group_is_overloaded(unsigned int pct, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	return sgs->group_capacity * 100 < sgs->group_util * pct || sgs->group_capacity * pct < sgs->group_runnable * 100;
}

static enum group_type group_classify(unsigned int pct, struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (group_is_overloaded(pct, sgs))
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	if (sgs->group_asym_packing)
		return group_asym_packing;
	if (sgs->group_smt_balance)
		return group_smt_balance;
	if (sgs->group_misfit_task_load)
		return group_misfit_task;
	if (!group_has_capacity(pct, sgs))
		return group_fully_busy;
	return group_has_spare;
}

static inline unsigned long load_per_capacity(unsigned long load, unsigned long capacity)
{
	return load * SCHED_CAPACITY_SCALE / capacity;
}

static void update_sg_lb_stats(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *group,
			       struct sg_lb_stats *sgs, bool *sg_overloaded)
{
	struct sched_domain *sd = env->sd;
	bool local_group = group == sds->local;
	unsigned int i;

	memset(sgs, 0, sizeof(*sgs));
	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long load = READ_ONCE(rq->cfs.avg.load_avg);
		unsigned int nr_running = READ_ONCE(rq->nr_running);

		sgs->group_load += load;
		sgs->group_util += cpu_util_cfs((int)i);
		sgs->group_runnable += READ_ONCE(rq->cfs.avg.runnable_avg);
		sgs->sum_h_nr_running += READ_ONCE(rq->cfs.h_nr_queued);
		sgs->sum_nr_running += nr_running;
		sgs->nr_numa_running += rq->nr_numa_running;
		sgs->nr_preferred_running += rq->nr_preferred_running;

		if (!nr_running && idle_cpu((int)i)) {
			sgs->idle_cpus++;
			continue;
		}
		if (nr_running > 1)
			*sg_overloaded = true;
		if (local_group)
			continue;

		if (sd->flags & SD_ASYM_CPUCAPACITY) {
			if (sgs->group_misfit_task_load < rq->misfit_task_load) {
				sgs->group_misfit_task_load = rq->misfit_task_load;
				*sg_overloaded = true;
			}
		} else if (env->idle != __CPU_NOT_IDLE && rq->cfs.h_nr_queued == 1 && check_cpu_capacity(rq, sd)) {
			/* One task on a CPU that lost capacity: better off
			 * on an idle one. */
			if (sgs->group_misfit_task_load < load)
				sgs->group_misfit_task_load = load;
		}
	}

	sgs->group_capacity = group->sgc->capacity;
	sgs->group_weight = group->group_weight;

	if (!local_group && env->idle != __CPU_NOT_IDLE && sgs->sum_h_nr_running) {
		bool smt = group_is_smt(group);

		if ((!smt || sgs->group_weight - sgs->idle_cpus == 1) && sched_use_asym_prio(sd, env->dst_cpu) &&
		    sched_asym_prefer(env->dst_cpu, group->asym_prefer_cpu))
			sgs->group_asym_packing = 1;
		if (smt && sgs->sum_h_nr_running > 1)
			sgs->group_smt_balance = 1;
	}

	sgs->group_type = group_classify(sd->imbalance_pct, group, sgs);
	if (sgs->group_type == group_overloaded)
		sgs->avg_load = load_per_capacity(sgs->group_load, sgs->group_capacity);
}

/* Fewer idle CPUs, or as many and more tasks, make a group busier. */
static bool has_spare_busier(struct sg_lb_stats *sgs, struct sg_lb_stats *busiest)
{
	if (sgs->idle_cpus > busiest->idle_cpus)
		return false;
	if (sgs->idle_cpus == busiest->idle_cpus && sgs->sum_nr_running <= busiest->sum_nr_running)
		return false;
	return true;
}

/* Whether sg becomes the busiest group found so far. */
static bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
				   struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;
	bool asym_capacity = env->sd->flags & SD_ASYM_CPUCAPACITY;

	if (!sgs->sum_h_nr_running)
		return false;

	/* A misfit task only moves up to a clearly larger CPU that has room. */
	if (asym_capacity && sgs->group_type == group_misfit_task &&
	    (!env->dst_core_idle || !capacity_exceeds(capacity_of(env->dst_cpu), sg->sgc->max_capacity) ||
	     sds->local_stat.group_type != group_has_spare))
		return false;

	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;

	switch (sgs->group_type) {
	case group_overloaded:
		if (sgs->avg_load <= busiest->avg_load)
			return false;
		break;
	case group_imbalanced:
		/* The first one found is as good as any. */
		return false;
	case group_asym_packing:
		/* Work leaves the lowest-priority CPU first. */
		if (!sched_asym_prefer(sds->busiest->asym_prefer_cpu, sg->asym_prefer_cpu))
			return false;
		break;
	case group_misfit_task:
		if (sgs->group_misfit_task_load <= busiest->group_misfit_task_load)
			return false;
		break;
	case group_smt_balance:
		if (sgs->idle_cpus != 0 || busiest->idle_cpus != 0)
			return has_spare_busier(sgs, busiest);
		[[fallthrough]];
	case group_fully_busy:
		if (sgs->avg_load < busiest->avg_load)
			return false;
		/* Equal: prefer to relieve a group that is not SMT siblings. */
		if (sgs->avg_load == busiest->avg_load && group_is_smt(sds->busiest))
			return false;
		break;
	case group_has_spare:
		/* Two tasks on one core's siblings cost more than on two cores. */
		if (sds->busiest && group_is_smt(sds->busiest) != group_is_smt(sg))
			return !(group_is_smt(sg) && sgs->sum_h_nr_running <= 1);
		return has_spare_busier(sgs, busiest);
	}

	/* Never move work to a smaller CPU unless something is wrong there. */
	if (asym_capacity && sgs->group_type <= group_fully_busy &&
	    capacity_exceeds(sg->sgc->min_capacity, capacity_of(env->dst_cpu)))
		return false;
	return true;
}

static enum fbq_type fbq_classify_group(struct sg_lb_stats *sgs)
{
	if (sgs->sum_h_nr_running > sgs->nr_numa_running)
		return regular;
	if (sgs->sum_h_nr_running > sgs->nr_preferred_running)
		return remote;
	return all;
}

static enum fbq_type fbq_classify_rq(struct rq *rq)
{
	if (rq->nr_running > rq->nr_numa_running)
		return regular;
	if (rq->nr_running > rq->nr_preferred_running)
		return remote;
	return all;
}

/* How many CPUs of the last-level cache the wake-up search may probe: all
 * of them while it is idle, none once its average utilisation reaches
 * 100/pct of capacity. */
static void update_idle_cpu_scan(struct lb_env *env, unsigned long sum_util)
{
	struct sched_domain_shared *sd_share;
	int llc_weight, pct;
	u64 x, tmp;
	int y;

	if (!sched_feat(SIS_UTIL) || env->idle == CPU_NEWLY_IDLE)
		return;
	llc_weight = per_cpu(sd_llc_size, env->dst_cpu);
	if (env->sd->span_weight != (unsigned int)llc_weight)
		return;
	sd_share = rcu_dereference(per_cpu(sd_llc_shared, env->dst_cpu));
	if (!sd_share)
		return;

	pct = (int)env->sd->imbalance_pct;
	x = sum_util / (unsigned long)llc_weight;
	tmp = x * x * (u64)pct * (u64)pct / (10000 * SCHED_CAPACITY_SCALE);
	tmp = min(tmp, (u64)SCHED_CAPACITY_SCALE);
	y = (int)((SCHED_CAPACITY_SCALE - tmp) * (u64)llc_weight / SCHED_CAPACITY_SCALE);
	/* Written only on change: the record's line is shared by the LLC. */
	if (READ_ONCE(sd_share->nr_idle_scan) != y)
		WRITE_ONCE(sd_share->nr_idle_scan, y);
}

void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_group *sg = env->sd->groups;
	struct sg_lb_stats tmp_sgs, *local = &sds->local_stat;
	bool sg_overloaded = false;
	unsigned long sum_util = 0;

	env->dst_core_idle = siblings_idle(env->dst_cpu);
	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		bool local_group = cpumask_test_cpu(env->dst_cpu, sched_group_span(sg));

		if (local_group) {
			sds->local = sg;
			sgs = local;
			/* New-idle attempts run often: refresh at most once per
			 * interval. */
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sds, sg, sgs, &sg_overloaded);

		if (!local_group && update_sd_pick_busiest(env, sds, sg, sgs)) {
			sds->busiest = sg;
			sds->busiest_stat = *sgs;
		}
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sum_util += sgs->group_util;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (sds->busiest)
		sds->prefer_sibling = !!(sds->busiest->flags & SD_PREFER_SIBLING);
	if (env->sd->flags & SD_NUMA)
		env->fbq_type = fbq_classify_group(&sds->busiest_stat);

	if (!env->sd->parent) {
		struct root_domain *rd = env->dst_rq->rd;

		/* Written only on change: every CPU reads it on wake-up. */
		if (READ_ONCE(rd->overloaded) != sg_overloaded)
			WRITE_ONCE(rd->overloaded, sg_overloaded);
	}
	update_idle_cpu_scan(env, sum_util);
}

/* --- The busiest group and the imbalance --- */

static void init_sd_lb_stats(struct sd_lb_stats *sds)
{
	memset(sds, 0, sizeof(*sds));
	sds->busiest_stat.idle_cpus = UINT_MAX;
	sds->busiest_stat.group_type = group_has_spare;
}

/* The difference in tasks per core between busiest and local, rounded
 * to the nearest task; groups of equal cores compare tasks directly. */
static long sibling_imbalance(struct lb_env *env, struct sd_lb_stats *sds, struct sg_lb_stats *busiest,
			      struct sg_lb_stats *local)
{
	long ncores_busiest, ncores_local, imbalance;

	if (env->idle == __CPU_NOT_IDLE || !busiest->sum_h_nr_running)
		return 0;
	ncores_busiest = sds->busiest->cores;
	ncores_local = sds->local->cores;
	if (ncores_busiest == ncores_local) {
		imbalance = (long)busiest->sum_nr_running - (long)local->sum_nr_running;
		return imbalance > 0 ? imbalance : 0;
	}

	imbalance = ncores_local * busiest->sum_nr_running - ncores_busiest * local->sum_nr_running;
	if (imbalance < 0)
		imbalance = 0;
	imbalance = (2 * imbalance + ncores_local + ncores_busiest) / (ncores_local + ncores_busiest);
	/* An empty local group takes at least one task of a busy one. */
	if (imbalance <= 1 && local->sum_nr_running == 0 && busiest->sum_nr_running > 1)
		imbalance = 2;
	return imbalance;
}

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat;
	struct sg_lb_stats *busiest = &sds->busiest_stat;
	struct sched_domain *sd = env->sd;

	switch (busiest->group_type) {
	case group_misfit_task:
		if (sd->flags & SD_ASYM_CPUCAPACITY) {
			env->migration_type = migrate_misfit;
			env->imbalance = 1;
		} else {
			env->migration_type = migrate_load;
			env->imbalance = (long)busiest->group_misfit_task_load;
		}
		return;
	case group_asym_packing:
		env->migration_type = migrate_task;
		env->imbalance = busiest->sum_h_nr_running;
		return;
	case group_smt_balance:
	case group_imbalanced:
		env->migration_type = migrate_task;
		env->imbalance = 1;
		return;
	default:
		break;
	}

	if (local->group_type == group_has_spare) {
		if (busiest->group_type > group_fully_busy && !(sd->flags & SD_SHARE_LLC)) {
			/* Across caches: fill the local group's spare capacity. */
			env->migration_type = migrate_util;
			env->imbalance = (long)(max(local->group_capacity, local->group_util) - local->group_util);
			if (env->idle != __CPU_NOT_IDLE && env->imbalance == 0) {
				env->migration_type = migrate_task;
				env->imbalance = 1;
			}
			return;
		}

		env->migration_type = migrate_task;
		if (busiest->group_weight == 1 || sds->prefer_sibling) {
			env->imbalance = sibling_imbalance(env, sds, busiest, local);
		} else {
			long diff = (long)local->idle_cpus - (long)busiest->idle_cpus;

			env->imbalance = diff > 0 ? diff : 0;
		}
		/* A few tasks may stay on their node while it has room. */
		if ((sd->flags & SD_NUMA) && local->sum_nr_running + 1 <= sd->imb_numa_nr && env->imbalance <= 2)
			env->imbalance = 0;
		/* The difference is shared by the two groups. */
		env->imbalance >>= 1;
		return;
	}

	if (local->group_type < group_overloaded) {
		local->avg_load = load_per_capacity(local->group_load, local->group_capacity);
		if (local->avg_load >= busiest->avg_load) {
			env->imbalance = 0;
			return;
		}
		sds->avg_load = load_per_capacity(sds->total_load, sds->total_capacity);
		if (local->avg_load >= sds->avg_load) {
			env->imbalance = 0;
			return;
		}
	}

	/* Bring both to the domain's average, without overshooting. */
	env->migration_type = migrate_load;
	env->imbalance = (long)(min((busiest->avg_load - sds->avg_load) * busiest->group_capacity,
				    (sds->avg_load - local->avg_load) * local->group_capacity) /
				SCHED_CAPACITY_SCALE);
}

struct sched_group *sched_balance_find_src_group(struct lb_env *env)
{
	struct sg_lb_stats *local, *busiest;
	struct sd_lb_stats sds;
	unsigned int pct = env->sd->imbalance_pct;

	init_sd_lb_stats(&sds);
	update_sd_lb_stats(env, &sds);
	if (!sds.busiest)
		goto out_balanced;

	local = &sds.local_stat;
	busiest = &sds.busiest_stat;
	if (busiest->group_type == group_misfit_task)
		goto force_balance;
	if (busiest->group_type == group_asym_packing || busiest->group_type == group_imbalanced)
		goto force_balance;
	if (local->group_type > busiest->group_type)
		goto out_balanced;

	if (local->group_type == group_overloaded) {
		if (local->avg_load >= busiest->avg_load)
			goto out_balanced;
		sds.avg_load = load_per_capacity(sds.total_load, sds.total_capacity);
		if (local->avg_load >= sds.avg_load)
			goto out_balanced;
		if (100 * busiest->avg_load <= pct * local->avg_load)
			goto out_balanced;
	}

	if (sds.prefer_sibling && local->group_type == group_has_spare &&
	    sibling_imbalance(env, &sds, busiest, local) > 1)
		goto force_balance;

	if (busiest->group_type != group_overloaded) {
		/* A busy CPU only relieves an overloaded group. */
		if (env->idle == __CPU_NOT_IDLE)
			goto out_balanced;
		if (busiest->group_type == group_smt_balance && group_is_smt(sds.local) != group_is_smt(sds.busiest))
			goto force_balance;
		if (busiest->group_weight > 1 && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
		if (busiest->sum_h_nr_running == 1)
			goto out_balanced;
	}

force_balance:
	calculate_imbalance(env, &sds);
	return env->imbalance ? sds.busiest : nullptr;

out_balanced:
	env->imbalance = 0;
	return nullptr;
}

/* --- The idlest group for a task being placed --- */

/* p is queued on cpu and has load history there. */
static unsigned int task_running_on_cpu(int cpu, struct task_struct *p)
{
	if ((int)task_cpu(p) != cpu || !READ_ONCE(p->se.avg.last_update_time))
		return 0;
	return task_on_rq_queued(p) ? 1 : 0;
}

static inline unsigned int sub_clamped32(unsigned long a, unsigned long b)
{
	unsigned int x = (unsigned int)a, y = (unsigned int)b;

	return x > y ? x - y : 0;
}

/* Whether cpu would be idle without p. */
static bool idle_without(int cpu, struct task_struct *p)
{
	struct rq *rq = cpu_rq(cpu);

	if (rq->curr != rq->idle && rq->curr != p)
		return false;
	return !READ_ONCE(rq->ttwu_pending);
}

static void update_sg_wakeup_stats(struct sched_domain *sd, struct sched_group *group, struct sg_lb_stats *sgs,
				   struct task_struct *p)
{
	bool history = READ_ONCE(p->se.avg.last_update_time) != 0;
	unsigned int i;

	memset(sgs, 0, sizeof(*sgs));
	if (sd->flags & SD_ASYM_CPUCAPACITY)
		sgs->group_misfit_task_load = 1;

	for_each_cpu_and(i, sched_group_span(group), p->cpus_ptr) {
		struct rq *rq = cpu_rq(i);
		unsigned int local = task_running_on_cpu((int)i, p);
		bool own = history && task_cpu(p) == i;
		unsigned long load = READ_ONCE(rq->cfs.avg.load_avg);
		unsigned long runnable = READ_ONCE(rq->cfs.avg.runnable_avg);
		unsigned int nr_running;

		if (own) {
			load = sub_clamped32(load, task_h_load(p));
			runnable = sub_clamped32(runnable, p->se.avg.runnable_avg);
		}
		sgs->group_load += load;
		sgs->group_util += cpu_util((int)i, history ? p : nullptr, -1, 0);
		sgs->group_runnable += runnable;
		sgs->sum_h_nr_running += rq->cfs.h_nr_queued - local;
		nr_running = rq->nr_running - local;
		sgs->sum_nr_running += nr_running;
		if (!nr_running && idle_without((int)i, p))
			sgs->idle_cpus++;
		if ((sd->flags & SD_ASYM_CPUCAPACITY) && sgs->group_misfit_task_load && task_fits_cpu(p, (int)i))
			sgs->group_misfit_task_load = 0;
	}

	sgs->group_capacity = group->sgc->capacity;
	sgs->group_weight = group->group_weight;
	sgs->group_type = group_classify(sd->imbalance_pct, group, sgs);
	if (sgs->group_type == group_fully_busy || sgs->group_type == group_overloaded)
		sgs->avg_load = load_per_capacity(sgs->group_load, sgs->group_capacity);
}

static bool update_pick_idlest(struct sched_group *idlest, struct sg_lb_stats *idlest_sgs, struct sched_group *group,
			       struct sg_lb_stats *sgs)
{
	if (sgs->group_type < idlest_sgs->group_type)
		return true;
	if (sgs->group_type > idlest_sgs->group_type)
		return false;

	switch (sgs->group_type) {
	case group_overloaded:
	case group_fully_busy:
		return sgs->avg_load < idlest_sgs->avg_load;
	case group_imbalanced:
	case group_asym_packing:
	case group_smt_balance:
		return false;
	case group_misfit_task:
		return idlest->sgc->max_capacity < group->sgc->max_capacity;
	case group_has_spare:
		if (idlest_sgs->idle_cpus > sgs->idle_cpus)
			return false;
		if (idlest_sgs->idle_cpus == sgs->idle_cpus && idlest_sgs->group_util <= sgs->group_util)
			return false;
		return true;
	}
	return false;
}

/* Until NUMA balancing: no task has a preferred node, so the node
 * preferences of the has-spare case never decide. */
struct sched_group *sched_balance_find_dst_group(struct sched_domain *sd, struct task_struct *p, int this_cpu)
{
	struct sched_group *idlest = nullptr, *local = nullptr, *group = sd->groups;
	struct sg_lb_stats local_sgs, tmp_sgs;
	struct sg_lb_stats idlest_sgs = {};
	unsigned int pct = sd->imbalance_pct;

	idlest_sgs.avg_load = UINT_MAX;
	idlest_sgs.group_type = group_overloaded;
	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		bool local_group;

		if (!cpumask_intersects(sched_group_span(group), p->cpus_ptr))
			continue;
		local_group = cpumask_test_cpu(this_cpu, sched_group_span(group));
		if (local_group) {
			sgs = &local_sgs;
			local = group;
		}
		update_sg_wakeup_stats(sd, group, sgs, p);
		if (!local_group && update_pick_idlest(idlest, &idlest_sgs, group, sgs)) {
			idlest = group;
			idlest_sgs = *sgs;
		}
	} while (group = group->next, group != sd->groups);

	if (!idlest)
		return nullptr;
	if (!local)
		return idlest;
	if (local_sgs.group_type < idlest_sgs.group_type)
		return nullptr;
	if (local_sgs.group_type > idlest_sgs.group_type)
		return idlest;

	switch (local_sgs.group_type) {
	case group_overloaded:
	case group_fully_busy: {
		unsigned long imbalance = SCHED_CAPACITY_SCALE * (pct - 100) / 100;

		if ((sd->flags & SD_NUMA) && idlest_sgs.avg_load + imbalance >= local_sgs.avg_load)
			return nullptr;
		if (idlest_sgs.avg_load >= local_sgs.avg_load + imbalance)
			return nullptr;
		if (100 * local_sgs.avg_load <= pct * idlest_sgs.avg_load)
			return nullptr;
		break;
	}
	case group_imbalanced:
	case group_asym_packing:
	case group_smt_balance:
		return nullptr;
	case group_misfit_task:
		if (idlest->sgc->max_capacity <= local->sgc->max_capacity)
			return nullptr;
		break;
	case group_has_spare:
		if (sd->flags & SD_NUMA) {
			unsigned int imb_numa_nr = sd->imb_numa_nr;
			int diff = (int)local_sgs.idle_cpus - (int)idlest_sgs.idle_cpus;

			if (p->nr_cpus_allowed != NR_CPUS)
				imb_numa_nr = min(imb_numa_nr, cpumask_weight_and(sched_group_span(local), p->cpus_ptr));
			/* A few tasks may stay near their waker's node. */
			if (local_sgs.sum_nr_running + 1 <= imb_numa_nr && diff <= 2 && diff >= -2)
				return nullptr;
			if (local_sgs.sum_nr_running + 1 > imb_numa_nr && diff == 0)
				return nullptr;
		}
		if (local_sgs.idle_cpus >= idlest_sgs.idle_cpus)
			return nullptr;
		break;
	}
	return idlest;
}

/* --- The busiest run queue --- */

struct rq *sched_balance_find_src_rq(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_util = 0, busiest_load = 0, busiest_capacity = 1;
	unsigned int busiest_nr = 0;
	unsigned int i;

	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned int nr_running;
		unsigned long capacity, load, util;

		if (fbq_classify_rq(rq) > env->fbq_type)
			continue;
		nr_running = READ_ONCE(rq->cfs.h_nr_queued);
		if (!nr_running)
			continue;
		capacity = capacity_of((int)i);

		/* A lone task stays unless it gains a clearly larger CPU. */
		if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && nr_running == 1 &&
		    !capacity_exceeds(capacity_of(env->dst_cpu), capacity))
			continue;
		if (nr_running == 1 && sched_use_asym_prio(env->sd, (int)i) && sched_asym_prefer((int)i, env->dst_cpu))
			continue;

		switch (env->migration_type) {
		case migrate_load:
			load = READ_ONCE(rq->cfs.avg.load_avg);
			/* Moving a lone task bigger than the imbalance only
			 * moves the imbalance, unless its CPU lost capacity. */
			if (nr_running == 1 && load > (unsigned long)env->imbalance && !check_cpu_capacity(rq, env->sd))
				break;
			/* Highest load per capacity: load / capacity compared
			 * without dividing. */
			if (load * busiest_capacity > busiest_load * capacity) {
				busiest_load = load;
				busiest_capacity = capacity;
				busiest = rq;
			}
			break;
		case migrate_util:
			util = cpu_util_cfs_boost((int)i);
			if (nr_running <= 1)
				break;
			if (busiest_util < util) {
				busiest_util = util;
				busiest = rq;
			}
			break;
		case migrate_task:
			if (busiest_nr < nr_running) {
				busiest_nr = nr_running;
				busiest = rq;
			}
			break;
		case migrate_misfit:
			if (rq->misfit_task_load > busiest_load) {
				busiest_load = rq->misfit_task_load;
				busiest = rq;
			}
			break;
		}
	}
	return busiest;
}

/* --- Which tasks may move --- */

/* p ran on the source so recently that its cache is likely still warm. */
static int task_hot(struct task_struct *p, struct lb_env *env)
{
	s64 delta;

	lockdep_assert_rq_held(env->src_rq);
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (unlikely(task_has_idle_policy(p)))
		return 0;
	/* SMT siblings share the caches. */
	if (env->sd->flags & SD_SHARE_CPUCAPACITY)
		return 0;
	/* The buddy is about to run here: keep it. */
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running && &p->se == cfs_rq_of(&p->se)->next)
		return 1;
	if (sysctl_sched_migration_cost == UINT_MAX)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	lockdep_assert_rq_held(env->src_rq);
	p->sched_task_hot = 0;

	/* Bound to its CPU for good (no bandwidth control exists, so no
	 * group is ever throttled on either CPU). */
	if (kthread_is_per_cpu(p))
		return 0;

	if (!cpumask_test_cpu(env->dst_cpu, p->cpus_ptr)) {
		unsigned int cpu;

		env->flags |= LB_SOME_PINNED;
		/* Another CPU of the local group may take it instead; one
		 * such retry per attempt, none when new-idle or active. */
		if (env->idle == CPU_NEWLY_IDLE || (env->flags & (LB_DST_PINNED | LB_ACTIVE)))
			return 0;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, p->cpus_ptr)) {
				env->flags |= LB_DST_PINNED;
				env->new_dst_cpu = (int)cpu;
				break;
			}
		}
		return 0;
	}

	env->flags &= ~LB_ALL_PINNED;
	if (task_on_cpu(env->src_rq, p))
		return 0;
	if (env->flags & LB_ACTIVE)
		return 1;

	/* Until NUMA balancing: no task has fault statistics, so locality
	 * never decides; cache-hotness does. */
	if (!task_hot(p, env))
		return 1;
	/* Hot, but balancing kept failing: move it all the same. */
	if (env->sd->nr_balance_failed > env->sd->cache_nice_tries) {
		p->sched_task_hot = 1;
		return 1;
	}
	return 0;
}

/* Task groups do not exist: every task's queue is the root queue, whose
 * hierarchical load is its own load average, so the task's share of it is
 * its own average scaled by that one step. */
unsigned long task_h_load(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = task_cfs_rq(p);
	unsigned long now = jiffies;

	if (cfs_rq->last_h_load_update != now) {
		cfs_rq->h_load = READ_ONCE(cfs_rq->avg.load_avg);
		cfs_rq->last_h_load_update = now;
	}
	return p->se.avg.load_avg * cfs_rq->h_load / (cfs_rq->avg.load_avg + 1);
}

int need_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle != __CPU_NOT_IDLE && sched_use_asym_prio(sd, env->dst_cpu) &&
	    (sched_asym_prefer(env->dst_cpu, env->src_cpu) || !sched_use_asym_prio(sd, env->src_cpu)))
		return 1;
	/* Pulling kept failing: push the running task instead. */
	if (env->migration_type == migrate_task && sd->nr_balance_failed > sd->cache_nice_tries + 2)
		return 1;
	/* A lone task on a CPU that lost capacity to other classes goes to a
	 * CPU with clearly more. */
	if (env->idle != __CPU_NOT_IDLE && env->src_rq->cfs.h_nr_queued == 1 && check_cpu_capacity(env->src_rq, sd) &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return 1;
	return env->migration_type == migrate_misfit;
}

} // extern "C"
