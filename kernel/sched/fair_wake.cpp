// Where a fair task runs when it is woken, forked or execs: near its
// waker when the two share work (wake_affine), else on an idle CPU that
// shares the last-level cache with the chosen target (select_idle_sibling),
// and, for fork and exec or when no domain allows affine wake-ups, on the
// idlest CPU of the idlest group found from the top domain down.
//
// The search runs under the RCU read lock with pre-emption off and takes
// no run-queue lock: other CPUs' counters and averages are read as they
// are, and a stale value only makes a worse choice. The executing CPU's
// select_rq_mask is private to the call. The idle-core hint of an LLC is
// written and read with plain single-word accesses from any CPU.
#include "fair_lb.h"

#include <korvu/hardirq.h>
#include <korvu/jiffies.h>
#include <korvu/sched/topology.h>

extern "C" {

DEFINE_PER_CPU(cpumask_var_t, select_rq_mask);

/* SMT siblings are on-line somewhere: the idle-core paths are worth their
 * cost. */
static inline bool smt_present(void) { return static_branch_unlikely(&sched_smt_present); }

/* Idle, or running only SCHED_IDLE tasks. */
static inline bool cpu_idle_enough(int cpu) { return available_idle_cpu(cpu) || sched_idle_cpu(cpu); }

/* A changing wakee makes the waker a producer for many tasks. */
static void record_wakee(struct task_struct *p)
{
	if (time_after(jiffies, current->wakee_flip_decay_ts + HZ)) {
		current->wakee_flips >>= 1;
		current->wakee_flip_decay_ts = jiffies;
	}
	if (current->last_wakee != p) {
		current->last_wakee = p;
		current->wakee_flips++;
	}
}

/* Waker and wakee each switch between many partners: spread them rather
 * than pile them onto the waker's LLC. */
static int wake_wide(struct task_struct *p)
{
	unsigned int master = current->wakee_flips;
	unsigned int slave = p->wakee_flips;
	unsigned int factor = (unsigned int)this_cpu_read(sd_llc_size);

	if (master < slave) {
		unsigned int t = master;

		master = slave;
		slave = t;
	}
	if (slave < factor || master < slave * factor)
		return 0;
	return 1;
}

static int wake_affine_idle(int this_cpu, int prev_cpu, int sync)
{
	struct rq *rq = cpu_rq(this_cpu);

	/* The waking CPU is idle and shares cache: a cache-hot idle prev is
	 * just as good and keeps the task's own cache. */
	if (available_idle_cpu(this_cpu) && cpus_share_cache(this_cpu, prev_cpu))
		return available_idle_cpu(prev_cpu) ? prev_cpu : this_cpu;
	/* The waker is about to sleep and is all that runs here. */
	if (sync && rq->nr_running - (rq->cfs.h_nr_queued - rq->cfs.h_nr_runnable) == 1)
		return this_cpu;
	if (available_idle_cpu(prev_cpu))
		return prev_cpu;
	return (int)nr_cpu_ids;
}

static int wake_affine_weight(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync)
{
	s64 this_eff_load, prev_eff_load;
	unsigned long task_load;

	this_eff_load = (s64)READ_ONCE(cpu_rq(this_cpu)->cfs.avg.load_avg);
	if (sync) {
		unsigned long current_load = task_h_load(current);

		if ((s64)current_load > this_eff_load)
			return this_cpu;
		this_eff_load -= (s64)current_load;
	}
	task_load = task_h_load(p);
	this_eff_load += (s64)task_load;
	if (sched_feat(WA_BIAS))
		this_eff_load *= 100;
	this_eff_load *= (s64)capacity_of(prev_cpu);

	prev_eff_load = (s64)READ_ONCE(cpu_rq(prev_cpu)->cfs.avg.load_avg);
	prev_eff_load -= (s64)task_load;
	if (sched_feat(WA_BIAS))
		prev_eff_load *= 100 + ((s64)sd->imbalance_pct - 100) / 2;
	prev_eff_load *= (s64)capacity_of(this_cpu);
	/* Equal loads: a synchronous wakee stacks on its waker. */
	if (sync)
		prev_eff_load += 1;

	return this_eff_load < prev_eff_load ? this_cpu : (int)nr_cpu_ids;
}

static int wake_affine(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync)
{
	int target = (int)nr_cpu_ids;

	if (sched_feat(WA_IDLE))
		target = wake_affine_idle(this_cpu, prev_cpu, sync);
	if (sched_feat(WA_WEIGHT) && target == (int)nr_cpu_ids)
		target = wake_affine_weight(sd, p, this_cpu, prev_cpu, sync);
	if (target != this_cpu)
		return prev_cpu;
	sd->ttwu_move_affine++;
	return target;
}

/* --- Slow path: the idlest group and CPU --- */

static int sched_balance_find_dst_group_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	unsigned long load, min_load = ULONG_MAX;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu;
	int shallowest_idle_cpu = -1;
	unsigned int i;

	if (group->group_weight == 1)
		return (int)cpumask_first(sched_group_span(group));

	for_each_cpu_and(i, sched_group_span(group), p->cpus_ptr) {
		struct rq *rq = cpu_rq(i);

		if (sched_idle_cpu((int)i))
			return (int)i;
		if (available_idle_cpu((int)i)) {
			/* Until cpuidle: no driver reports exit latencies,
			 * so the most recently idled CPU, with the warmest
			 * cache, wins. */
			if (rq->idle_stamp > latest_idle_timestamp) {
				latest_idle_timestamp = rq->idle_stamp;
				shallowest_idle_cpu = (int)i;
			}
		} else if (shallowest_idle_cpu == -1) {
			load = READ_ONCE(rq->cfs.avg.load_avg);
			if (load < min_load) {
				min_load = load;
				least_loaded_cpu = (int)i;
			}
		}
	}
	return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

static int sched_balance_find_dst_cpu(struct sched_domain *sd, struct task_struct *p, int cpu, int prev_cpu,
				      int sd_flag)
{
	int new_cpu = cpu;

	if (!cpumask_intersects(sched_domain_span(sd), p->cpus_ptr))
		return prev_cpu;
	/* Below, a woken or exec-ing task's utilisation is wanted without the
	 * task itself. */
	if (!(sd_flag & SD_BALANCE_FORK))
		sync_entity_load_avg(&p->se);

	while (sd) {
		struct sched_group *group;
		struct sched_domain *tmp;
		unsigned int weight;

		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		group = sched_balance_find_dst_group(sd, p, cpu);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = sched_balance_find_dst_group_cpu(group, p, cpu);
		if (new_cpu == cpu) {
			sd = sd->child;
			continue;
		}

		/* Go down on the new CPU's domains below this size. */
		cpu = new_cpu;
		weight = sd->span_weight;
		sd = nullptr;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}

/* --- Fast path: an idle CPU near the target --- */

void __update_idle_core(struct rq *rq)
{
	int core = cpu_of(rq);
	struct sched_domain_shared *sds;

	if (!smt_present())
		return;
	rcu_read_lock();
	sds = rcu_dereference(per_cpu(sd_llc_shared, core));
	if (sds && !READ_ONCE(sds->has_idle_cores)) {
		unsigned int cpu;
		bool idle = true;

		for_each_cpu(cpu, cpu_smt_mask(core)) {
			if ((int)cpu != core && !available_idle_cpu((int)cpu)) {
				idle = false;
				break;
			}
		}
		if (idle)
			WRITE_ONCE(sds->has_idle_cores, 1);
	}
	rcu_read_unlock();
}

static bool test_idle_cores(int cpu)
{
	struct sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));

	return sds && READ_ONCE(sds->has_idle_cores);
}

static void clear_idle_cores(int cpu)
{
	struct sched_domain_shared *sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));

	if (sds)
		WRITE_ONCE(sds->has_idle_cores, 0);
}

/* The core when all its siblings are idle; else none, with its siblings
 * dropped from cpus and an idle or SCHED_IDLE one kept in *idle_cpu. */
static int select_idle_core(struct task_struct *p, int core, struct cpumask *cpus, int *idle_cpu)
{
	bool idle = true;
	unsigned int cpu;

	for_each_cpu(cpu, cpu_smt_mask(core)) {
		if (!available_idle_cpu((int)cpu)) {
			idle = false;
			if (*idle_cpu == -1) {
				if (sched_idle_cpu((int)cpu) && cpumask_test_cpu(cpu, cpus)) {
					*idle_cpu = (int)cpu;
					break;
				}
				continue;
			}
			break;
		}
		if (*idle_cpu == -1 && cpumask_test_cpu(cpu, cpus))
			*idle_cpu = (int)cpu;
	}
	if (idle)
		return core;
	cpumask_andnot(cpus, cpus, cpu_smt_mask(core));
	return -1;
}

static int select_idle_smt(struct task_struct *p, struct sched_domain *sd, int target)
{
	unsigned int cpu;

	for_each_cpu_and(cpu, cpu_smt_mask(target), p->cpus_ptr) {
		if ((int)cpu == target)
			continue;
		if (!cpumask_test_cpu(cpu, sched_domain_span(sd)))
			continue;
		if (cpu_idle_enough((int)cpu))
			return (int)cpu;
	}
	return -1;
}

/* One step of the scan; true when it ends the scan with *result. */
static bool scan_one(struct task_struct *p, int cpu, struct cpumask *cpus, bool has_idle_core, int *nr,
		     int *idle_cpu, int *result)
{
	if (has_idle_core) {
		int i = select_idle_core(p, cpu, cpus, idle_cpu);

		if (i >= 0) {
			*result = i;
			return true;
		}
		return false;
	}
	if (--*nr <= 0) {
		*result = -1;
		return true;
	}
	if (cpu_idle_enough(cpu)) {
		*idle_cpu = cpu;
		*result = cpu;
		return true;
	}
	return false;
}

static int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, bool has_idle_core, int target)
{
	struct cpumask *cpus = this_cpu_read(select_rq_mask);
	struct sched_domain_shared *sd_share;
	int nr = INT_MAX, idle_cpu = -1, result;
	unsigned int cpu;

	cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);

	if (sched_feat(SIS_UTIL)) {
		sd_share = rcu_dereference(per_cpu(sd_llc_shared, target));
		if (sd_share) {
			/* The LLC is busy: do not even look. */
			nr = READ_ONCE(sd_share->nr_idle_scan) + 1;
			if (nr == 1)
				return -1;
		}
	}

	if (static_branch_unlikely(&sched_cluster_active)) {
		struct sched_group *sg = sd->groups;

		if (sg->flags & SD_CLUSTER) {
			for_each_cpu_wrap(cpu, sched_group_span(sg), target + 1) {
				if (!cpumask_test_cpu(cpu, cpus))
					continue;
				if (scan_one(p, (int)cpu, cpus, has_idle_core, &nr, &idle_cpu, &result))
					return result;
			}
			cpumask_andnot(cpus, cpus, sched_group_span(sg));
		}
	}

	for_each_cpu_wrap(cpu, cpus, target + 1) {
		if (scan_one(p, (int)cpu, cpus, has_idle_core, &nr, &idle_cpu, &result)) {
			if (result >= 0 || !has_idle_core)
				return result;
		}
	}
	if (has_idle_core)
		clear_idle_cores(target);
	return idle_cpu;
}

static int select_idle_capacity(struct task_struct *p, struct sched_domain *sd, int target)
{
	unsigned long task_util = task_util_est(p), best_cap = 0;
	struct cpumask *cpus = this_cpu_read(select_rq_mask);
	int best_cpu = -1;
	unsigned int cpu;

	cpumask_and(cpus, sched_domain_span(sd), p->cpus_ptr);
	for_each_cpu_wrap(cpu, cpus, target) {
		unsigned long cpu_cap = capacity_of((int)cpu);

		if (!cpu_idle_enough((int)cpu))
			continue;
		if (util_fits_capacity(task_util, cpu_cap))
			return (int)cpu;
		if (cpu_cap > best_cap) {
			best_cap = cpu_cap;
			best_cpu = (int)cpu;
		}
	}
	return best_cpu >= 0 ? best_cpu : target;
}

static inline bool asym_fits_cpu(bool asym, unsigned long util, int cpu)
{
	return !asym || util_fits_capacity(util, capacity_of(cpu));
}

static int select_idle_sibling(struct task_struct *p, int prev, int target)
{
	bool asym = static_branch_unlikely(&sched_asym_cpucapacity);
	bool has_idle_core = false;
	unsigned long task_util = 0;
	struct sched_domain *sd;
	int i, recent_used_cpu, prev_aff = -1, recent_aff = -1;

	if (asym) {
		sync_entity_load_avg(&p->se);
		task_util = task_util_est(p);
	}

	if (cpu_idle_enough(target) && asym_fits_cpu(asym, task_util, target))
		return target;

	if (prev != target && cpus_share_cache(prev, target) && cpu_idle_enough(prev) &&
	    asym_fits_cpu(asym, task_util, prev)) {
		if (!static_branch_unlikely(&sched_cluster_active) || cpus_share_resources(prev, target))
			return prev;
		prev_aff = prev;
	}

	/* A per-CPU kernel thread woke its worker: the worker runs where the
	 * thread is about to sleep. */
	if ((current->flags & PF_KTHREAD) && current->nr_cpus_allowed == 1 && in_task() && prev == smp_processor_id() &&
	    this_rq()->nr_running <= 1 && asym_fits_cpu(asym, task_util, prev))
		return prev;

	recent_used_cpu = p->recent_used_cpu;
	p->recent_used_cpu = prev;
	if (recent_used_cpu != prev && recent_used_cpu != target && recent_used_cpu >= 0 &&
	    recent_used_cpu < (int)nr_cpu_ids && cpus_share_cache(recent_used_cpu, target) &&
	    cpu_idle_enough(recent_used_cpu) && cpumask_test_cpu((unsigned int)recent_used_cpu, p->cpus_ptr) &&
	    asym_fits_cpu(asym, task_util, recent_used_cpu)) {
		if (!static_branch_unlikely(&sched_cluster_active) || cpus_share_resources(recent_used_cpu, target))
			return recent_used_cpu;
		recent_aff = recent_used_cpu;
	}

	if (asym) {
		sd = rcu_dereference(per_cpu(sd_asym_cpucapacity, target));
		/* Inside an exclusive set of equal CPUs there is no such
		 * domain: fall through to the LLC search. */
		if (sd)
			return select_idle_capacity(p, sd, target);
	}

	sd = rcu_dereference(per_cpu(sd_llc, target));
	if (!sd)
		return target;

	if (smt_present()) {
		has_idle_core = test_idle_cores(target);
		if (!has_idle_core && cpus_share_cache(prev, target)) {
			i = select_idle_smt(p, sd, prev);
			if (i >= 0)
				return i;
		}
	}

	i = select_idle_cpu(p, sd, has_idle_core, target);
	if (i >= 0)
		return i;
	if (prev_aff != -1)
		return prev_aff;
	if (recent_aff != -1)
		return recent_aff;
	return target;
}

int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags)
{
	int sync = (wake_flags & WF_SYNC) && !(current->flags & PF_EXITING);
	struct sched_domain *tmp, *sd = nullptr;
	int cpu = smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sd_flag = wake_flags & 0xF;

	if (wake_flags & WF_TTWU) {
		record_wakee(p);
		if ((wake_flags & WF_CURRENT_CPU) && cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
			return cpu;
		want_affine = !wake_wide(p) && cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr);
	}

	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		/* The waker's domain also spans prev: choose between the two. */
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
		    cpumask_test_cpu((unsigned int)prev_cpu, sched_domain_span(tmp))) {
			if (cpu != prev_cpu)
				new_cpu = wake_affine(tmp, p, cpu, prev_cpu, sync);
			sd = nullptr;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
		else if (!want_affine)
			break;
	}

	if (unlikely(sd))
		new_cpu = sched_balance_find_dst_cpu(sd, p, cpu, prev_cpu, sd_flag);
	else if (wake_flags & WF_TTWU)
		new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
	rcu_read_unlock();
	return new_cpu;
}

void set_task_max_allowed_capacity(struct task_struct *p)
{
	/* Only asymmetric systems have CPUs of different capacity. Until
	 * capacity asymmetry detection: the domain builder makes no such
	 * domains. */
	if (!static_branch_unlikely(&sched_asym_cpucapacity))
		return;
	p->max_allowed_capacity = arch_scale_cpu_capacity((int)cpumask_first(p->cpus_ptr));
}

} // extern "C"
