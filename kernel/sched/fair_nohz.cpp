// When the fair class balances: periodically from the scheduler soft
// interrupt, raised by the tick once a CPU's next balance is due; right
// away when a CPU is about to go idle (new-idle balancing, bounded by the
// CPU's expected idle time); and on behalf of the CPUs whose tick is
// stopped, by one idle CPU kicked from a busy CPU's tick (the idle load
// balancer), which also keeps their blocked load decaying.
//
// The nohz record is shared by all CPUs through single-word accesses; its
// mask and count change by atomic operations. A CPU's kick flags change by
// atomic OR and fetch-and-clear; whoever sets the first kick bit owns the
// target's call record until the target clears the bits. Domains with
// SD_SERIALIZE are balanced by one CPU of the system at a time.
#include "fair_lb.h"

#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/panic.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

extern "C" {

struct nohz_state nohz;

/* The token of the domains balanced by one CPU at a time. */
static atomic_t sched_balance_running;

/* Per-CPU pseudo-random state for sampling new-idle balancing. */
static DEFINE_PER_CPU(u32, sched_rnd_state);

/* xorshift32, seeded from the CPU number on first use. */
static u32 sched_rnd_u32(void)
{
	u32 *state = this_cpu_ptr(&sched_rnd_state);
	u32 x = *state;

	if (!x)
		x = 0x9e3779b9u * (u32)(smp_processor_id() + 1);
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*state = x;
	return x;
}

static inline bool on_null_domain(struct rq *rq) { return !rcu_access_pointer(rq->sd); }

static inline bool housekeeping_cpu_sched(int cpu)
{
	return cpumask_test_cpu((unsigned int)cpu, housekeeping_cpumask(HK_TYPE_SCHED));
}

/* The domain's interval in jiffies: stretched on a busy CPU, and one less
 * there so that nested domains' intervals do not line up. */
static unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;

	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	if (cpu_busy)
		interval -= 1;
	return clamp(interval, 1UL, max_load_balance_interval);
}

static void update_next_balance(struct sched_domain *sd, unsigned long *next_balance)
{
	unsigned long next = sd->last_balance + get_sd_balance_interval(sd, 0);

	if (time_after(*next_balance, next))
		*next_balance = next;
}

/* Records a new most expensive new-idle attempt, or lets the recorded one
 * decay by about 1% a second. True when it decayed. */
static bool update_newidle_cost(struct sched_domain *sd, u64 cost)
{
	if (cost > sd->max_newidle_lb_cost) {
		sd->max_newidle_lb_cost = cost;
		sd->last_decay_max_lb_cost = jiffies;
	} else if (time_after(jiffies, sd->last_decay_max_lb_cost + HZ)) {
		sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
		sd->last_decay_max_lb_cost = jiffies;
		return true;
	}
	return false;
}

/* One sample of new-idle success, in 1/1024; the ratio is refreshed every
 * 1024 samples and the counts halved, so old samples fade. */
static void update_newidle_stats(struct sched_domain *sd, unsigned int success)
{
	sd->newidle_call++;
	sd->newidle_success += success;
	if (sd->newidle_call >= 1024) {
		sd->newidle_ratio = sd->newidle_success;
		sd->newidle_call /= 2;
		sd->newidle_success /= 2;
	}
}

/* --- Periodic balancing --- */

void sched_balance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int cpu = cpu_of(rq);
	int continue_balancing = 1;
	int busy = idle != CPU_IDLE && !sched_idle_cpu(cpu);
	unsigned long next_balance = jiffies + 60 * HZ;
	unsigned long interval = 0;
	bool update = false, need_decay = false;
	struct sched_domain *sd;
	u64 max_cost = 0;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		bool serialize;

		need_decay = update_newidle_cost(sd, 0);
		max_cost += sd->max_newidle_lb_cost;
		/* Told to stop: the levels above still decay their costs. */
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}

		interval = get_sd_balance_interval(sd, busy);
		serialize = sd->flags & SD_SERIALIZE;
		if (serialize && atomic_cmpxchg(&sched_balance_running, 0, 1))
			goto next;
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (sched_balance_rq(cpu, rq, sd, idle, &continue_balancing)) {
				/* What came or left changes this CPU's state. */
				idle = idle_cpu(cpu) ? CPU_IDLE : __CPU_NOT_IDLE;
				busy = idle != CPU_IDLE && !sched_idle_cpu(cpu);
			}
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, busy);
		}
		if (serialize)
			atomic_set_release(&sched_balance_running, 0);
next:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update = true;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	rcu_read_unlock();

	if (likely(update))
		rq->next_balance = next_balance;
}

/* --- Idle load balancing --- */

/* The LLC's count of busy CPUs, kept for the kick's test. */
static void set_cpu_sd_state(int cpu, int idle)
{
	struct sched_domain *sd;

	rcu_read_lock();
	sd = rcu_dereference(per_cpu(sd_llc, cpu));
	if (sd && sd->nohz_idle != idle && sd->shared) {
		sd->nohz_idle = idle;
		if (idle)
			atomic_dec(&sd->shared->nr_busy_cpus);
		else
			atomic_inc(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void nohz_balance_exit_idle(struct rq *rq)
{
	SCHED_WARN_ONCE(rq != this_rq(), "rq != this_rq()");
	if (likely(!rq->nohz_tick_stopped))
		return;
	rq->nohz_tick_stopped = 0;
	cpumask_clear_cpu(rq->cpu, nohz.idle_cpus_mask);
	atomic_dec(&nohz.nr_cpus);
	set_cpu_sd_state(rq->cpu, 0);
}

void nohz_balance_enter_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	SCHED_WARN_ONCE(cpu != smp_processor_id(), "cpu != smp_processor_id()");
	if (!cpu_active((unsigned int)cpu) || !housekeeping_cpu_sched(cpu))
		return;
	/* Its queues keep decaying while the tick is off. */
	WRITE_ONCE(rq->has_blocked_load, 1);
	if (!rq->nohz_tick_stopped) {
		if (on_null_domain(rq) || !nohz.idle_cpus_mask)
			return;
		rq->nohz_tick_stopped = 1;
		cpumask_set_cpu(cpu, nohz.idle_cpus_mask);
		atomic_inc(&nohz.nr_cpus);
		/* The mask before the flags: an idle balance that missed
		 * this CPU sees needs_update and has_blocked. */
		smp_mb();
		set_cpu_sd_state(cpu, 1);
		WRITE_ONCE(nohz.needs_update, 1);
	}
	WRITE_ONCE(nohz.has_blocked, 1);
}

/* An idle CPU of the idle set, not this one, to balance for all. */
static int find_new_ilb(void)
{
	const struct cpumask *hk_mask = housekeeping_cpumask(HK_TYPE_MISC);
	unsigned int ilb_cpu;

	for_each_cpu_and(ilb_cpu, nohz.idle_cpus_mask, hk_mask) {
		if ((int)ilb_cpu == smp_processor_id())
			continue;
		if (idle_cpu((int)ilb_cpu))
			return (int)ilb_cpu;
	}
	return -1;
}

static void kick_ilb(unsigned int flags)
{
	struct rq *ilb_rq;
	unsigned int old;
	int ilb_cpu;

	/* Not again before the next tick. */
	if (flags & NOHZ_KICK_BALANCE)
		nohz.next_balance = jiffies + 1;
	ilb_cpu = find_new_ilb();
	if (ilb_cpu < 0)
		return;
	ilb_rq = cpu_rq(ilb_cpu);
	if (((unsigned int)atomic_read(&ilb_rq->nohz_flags) & flags) == flags)
		return;
	old = (unsigned int)atomic_fetch_or((int)flags, &ilb_rq->nohz_flags);
	/* A kick is pending: its owner sends the call. */
	if (old & NOHZ_KICK_MASK)
		return;
	smp_call_function_single_async(ilb_cpu, &ilb_rq->nohz_csd);
}

/* Whether this busy CPU should ask an idle one to balance or refresh. */
static void nohz_balancer_kick(struct rq *rq)
{
	unsigned long now = jiffies;
	struct sched_domain_shared *sds;
	struct sched_domain *sd;
	int cpu = rq->cpu;
	unsigned int flags = 0;
	unsigned int i;

	if (unlikely(rq->idle_balance))
		return;
	nohz_balance_exit_idle(rq);
	if (likely(!atomic_read(&nohz.nr_cpus)))
		return;
	if (READ_ONCE(nohz.has_blocked) && time_after(now, READ_ONCE(nohz.next_blocked)))
		flags = NOHZ_KICK_STATS;
	if (time_before(now, nohz.next_balance))
		goto out;

	if (rq->nr_running >= 2) {
		flags = NOHZ_KICK_BALANCE | NOHZ_KICK_STATS;
		goto out;
	}

	rcu_read_lock();
	sd = rcu_dereference(rq->sd);
	if (sd && rq->cfs.h_nr_queued >= 1 && check_cpu_capacity(rq, sd)) {
		flags = NOHZ_KICK_BALANCE | NOHZ_KICK_STATS;
		goto unlock;
	}
	sd = rcu_dereference(per_cpu(sd_asym_packing, cpu));
	if (sd) {
		for_each_cpu_and(i, sched_domain_span(sd), nohz.idle_cpus_mask) {
			if (sched_use_asym_prio(sd, (int)i) && sched_asym_prefer((int)i, cpu)) {
				flags = NOHZ_KICK_BALANCE | NOHZ_KICK_STATS;
				goto unlock;
			}
		}
	}
	sd = rcu_dereference(per_cpu(sd_asym_cpucapacity, cpu));
	if (sd) {
		if (rq->misfit_task_load)
			flags = NOHZ_KICK_BALANCE | NOHZ_KICK_STATS;
		goto unlock;
	}
	sds = rcu_dereference(per_cpu(sd_llc_shared, cpu));
	if (sds && atomic_read(&sds->nr_busy_cpus) > 1)
		flags = NOHZ_KICK_BALANCE | NOHZ_KICK_STATS;
unlock:
	rcu_read_unlock();
out:
	if (READ_ONCE(nohz.needs_update))
		flags |= NOHZ_KICK_NEXT;
	if (flags)
		kick_ilb(flags);
}

/* Brings an idle CPU's blocked load up to date; true while some remains. */
static bool update_nohz_stats(struct rq *rq)
{
	int cpu = rq->cpu;

	if (!rq->has_blocked_load)
		return false;
	if (!cpumask_test_cpu(cpu, nohz.idle_cpus_mask))
		return false;
	if (!time_after(jiffies, READ_ONCE(rq->last_blocked_load_update_tick)))
		return true;
	sched_balance_update_blocked_averages(cpu);
	return rq->has_blocked_load;
}

/* On the idle load balancer: balance, refresh or collect next_balance for
 * every CPU of the idle set, this CPU last. */
static void _nohz_idle_balance(struct rq *this_rq, unsigned int flags)
{
	unsigned long now = jiffies;
	unsigned long next_balance = now + 60 * HZ;
	bool has_blocked_load = false, update = false;
	int this_cpu = this_rq->cpu;
	unsigned int balance_cpu;

	SCHED_WARN_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_KICK_BALANCE,
			"(flags & NOHZ_KICK_MASK) == NOHZ_KICK_BALANCE");
	if (flags & NOHZ_KICK_STATS)
		WRITE_ONCE(nohz.has_blocked, 0);
	if (flags & NOHZ_KICK_NEXT)
		WRITE_ONCE(nohz.needs_update, 0);
	/* Pairs with the barrier of nohz_balance_enter_idle. */
	smp_mb();

	for_each_cpu_wrap(balance_cpu, nohz.idle_cpus_mask, this_cpu + 1) {
		struct rq *rq;

		if (!idle_cpu((int)balance_cpu))
			continue;
		/* Work arrived here: hand what is left to a later kick. */
		if (need_resched()) {
			if (flags & NOHZ_KICK_STATS)
				has_blocked_load = true;
			if (flags & NOHZ_KICK_NEXT)
				WRITE_ONCE(nohz.needs_update, 1);
			goto abort;
		}

		rq = cpu_rq(balance_cpu);
		if (flags & NOHZ_KICK_STATS)
			has_blocked_load |= update_nohz_stats(rq);
		if (time_after_eq(jiffies, rq->next_balance)) {
			struct rq_flags rf;

			rq_lock_irqsave(rq, &rf);
			update_rq_clock(rq);
			rq_unlock_irqrestore(rq, &rf);
			if (flags & NOHZ_KICK_BALANCE)
				sched_balance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update = true;
		}
	}
	if (likely(update))
		nohz.next_balance = next_balance;
	if (flags & NOHZ_KICK_STATS)
		WRITE_ONCE(nohz.next_blocked, now + msecs_to_jiffies(LOAD_AVG_PERIOD));
abort:
	if (has_blocked_load)
		WRITE_ONCE(nohz.has_blocked, 1);
}

static bool nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	unsigned int flags = this_rq->nohz_idle_balance;

	if (!flags)
		return false;
	this_rq->nohz_idle_balance = 0;
	if (idle != CPU_IDLE)
		return false;
	_nohz_idle_balance(this_rq, flags);
	return true;
}

void nohz_run_idle_balance(int cpu)
{
	unsigned int flags;

	flags = (unsigned int)atomic_fetch_and(~NOHZ_KICK_NEWIDLE, &cpu_rq(cpu)->nohz_flags);
	/* A soft-interrupt kick covers the refresh otherwise. */
	if (flags == NOHZ_KICK_NEWIDLE && !need_resched())
		_nohz_idle_balance(cpu_rq(cpu), NOHZ_KICK_STATS);
}

/* Before this CPU sleeps: ask its idle loop to refresh the idle CPUs'
 * blocked load when a refresh is due and the CPU expects to stay idle. */
static void nohz_newidle_balance(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;

	if (!housekeeping_cpu_sched(this_cpu))
		return;
	if (this_rq->avg_idle < sysctl_sched_migration_cost)
		return;
	if (!READ_ONCE(nohz.has_blocked) || time_before(jiffies, READ_ONCE(nohz.next_blocked)))
		return;
	atomic_or(NOHZ_KICK_NEWIDLE, &this_rq->nohz_flags);
}

/* --- Triggers --- */

void sched_balance_trigger(struct rq *rq)
{
	if (unlikely(on_null_domain(rq) || !cpu_active((unsigned int)cpu_of(rq))))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	nohz_balancer_kick(rq);
}

void sched_balance_softirq(void)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : __CPU_NOT_IDLE;

	if (nohz_idle_balance(this_rq, idle))
		return;
	sched_balance_update_blocked_averages(this_rq->cpu);
	sched_balance_domains(this_rq, idle);
}

int sched_balance_newidle(struct rq *this_rq, struct rq_flags *rf)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	int continue_balancing = 1;
	u64 t0, t1, curr_cost = 0;
	struct sched_domain *sd;
	int pulled_task = 0;

	if (static_branch_unlikely(&sched_asym_cpucapacity))
		this_rq->misfit_task_load = 0;
	if (this_rq->ttwu_pending)
		return 0;
	this_rq->idle_stamp = rq_clock(this_rq);
	if (!cpu_active((unsigned int)this_cpu))
		return 0;
	rq_unpin_lock(this_rq, rf);

	rcu_read_lock();
	sd = rcu_dereference(this_rq->sd);
	/* Nothing to pull anywhere, or no time to pull it. */
	if (!sd || !READ_ONCE(this_rq->rd->overloaded) || this_rq->avg_idle < sd->max_newidle_lb_cost) {
		if (sd)
			update_next_balance(sd, &next_balance);
		rcu_read_unlock();
		goto out;
	}
	rcu_read_unlock();

	raw_spin_rq_unlock(this_rq);
	t0 = sched_clock_cpu(this_cpu);
	sched_balance_update_blocked_averages(this_cpu);

	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		update_next_balance(sd, &next_balance);
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
			break;
		if (sd->flags & SD_BALANCE_NEWIDLE) {
			unsigned int weight = 1;
			u64 domain_cost;

			if (sched_feat(NI_RANDOM)) {
				/* Try with the domain's recent success ratio; a
				 * success counts in proportion to its rarity. */
				u32 d1k = sched_rnd_u32() % 1024;

				weight = 1 + sd->newidle_ratio;
				if (d1k > weight) {
					update_newidle_stats(sd, 0);
					continue;
				}
				weight = (1024 + weight / 2) / weight;
			}
			pulled_task = sched_balance_rq(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			t1 = sched_clock_cpu(this_cpu);
			domain_cost = t1 - t0;
			curr_cost += domain_cost;
			t0 = t1;
			if (domain_cost) {
				update_newidle_stats(sd, pulled_task ? weight : 0);
				update_newidle_cost(sd, domain_cost);
			}
		}
		if (pulled_task || !continue_balancing)
			break;
	}
	rcu_read_unlock();
	raw_spin_rq_lock(this_rq);

	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
	/* Others may have queued here while the lock was let go. */
	if (this_rq->cfs.h_nr_queued && !pulled_task)
		pulled_task = 1;
	if (this_rq->nr_running != this_rq->cfs.h_nr_queued)
		pulled_task = -1;
out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (pulled_task)
		this_rq->idle_stamp = 0;
	else
		nohz_newidle_balance(this_rq);
	rq_repin_lock(this_rq, rf);
	return pulled_task;
}

/* --- Start-up --- */

static cpumask_t nohz_idle_cpus;

void __init init_sched_fair_class(void)
{
	unsigned int i;

	for_each_possible_cpu(i) {
		int node = cpu_to_node((int)i);

		if (!zalloc_cpumask_var_node(&per_cpu(load_balance_mask, i), GFP_KERNEL, node) ||
		    !zalloc_cpumask_var_node(&per_cpu(select_rq_mask, i), GFP_KERNEL, node) ||
		    !zalloc_cpumask_var_node(&per_cpu(should_we_balance_tmpmask, i), GFP_KERNEL, node))
			panic("sched: no memory for the balancing masks");
		INIT_CSD(&cpu_rq(i)->nohz_csd, nohz_csd_func, cpu_rq(i));
	}
	open_softirq(SCHED_SOFTIRQ, sched_balance_softirq);
	nohz.next_balance = jiffies;
	nohz.next_blocked = jiffies;
	nohz.idle_cpus_mask = &nohz_idle_cpus;
}

} // extern "C"
