/* What the deadline class's files share: the entity's relations, the
 * root domain's bandwidth arithmetic and the per-CPU utilisation sums.
 * Everything here runs under the run-queue lock of the CPU concerned; the
 * root-domain helpers also under that domain's dl_bw lock. */
#pragma once

#include "pelt.h"
#include "sched.h"
#include "sched_attr.h"

#include <korvu/sched/topology.h>

/* Settings in µs become ns here. */
#define DL_NSEC_PER_USEC 1000ULL

/* The governor's worker: exempt from accounting, admission and
 * enforcement. */
static inline bool dl_entity_is_special(const struct sched_dl_entity *dl_se)
{
	return dl_se->flags & SCHED_FLAG_SUGOV;
}

static inline bool is_dl_boosted(const struct sched_dl_entity *dl_se) { return dl_se->pi_se != dl_se; }

static inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
	SCHED_WARN_ON_ONCE(dl_se->dl_server);
	return container_of(dl_se, struct task_struct, dl);
}

static inline struct rq *rq_of_dl_se(struct sched_dl_entity *dl_se)
{
	return dl_se->dl_server ? dl_se->rq : task_rq(dl_task_of(dl_se));
}

static inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se) { return &rq_of_dl_se(dl_se)->dl; }

static inline bool dl_server(const struct sched_dl_entity *dl_se) { return dl_se->dl_server; }

/* a should run before b. */
static inline bool dl_entity_preempt(const struct sched_dl_entity *a, const struct sched_dl_entity *b)
{
	return dl_entity_is_special(a) || dl_time_before(a->deadline, b->deadline);
}

static inline bool has_pushable_dl_tasks(struct rq *rq)
{
	return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root.rb_root);
}

/* After a replenishment: one push of a task that waits here elsewhere,
 * with the lock pin released around it. */
static inline void dl_push_once(struct rq *rq, struct rq_flags *rf)
{
	if (!has_pushable_dl_tasks(rq))
		return;
	rq_unpin_lock(rq, rf);
	push_dl_task(rq);
	rq_repin_lock(rq, rf);
}

static inline bool on_dl_rq(const struct sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }

/* The global runtime and period in ns; the runtime is all ones when
 * bandwidth control is off. */
static inline u64 global_rt_period(void) { return (u64)sysctl_sched_rt_period * DL_NSEC_PER_USEC; }
static inline u64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return ~0ULL;
	return (u64)sysctl_sched_rt_runtime * DL_NSEC_PER_USEC;
}
static inline bool dl_bandwidth_enabled(void) { return sysctl_sched_rt_runtime >= 0; }

static inline struct dl_bw *dl_bw_of(int cpu) { return &cpu_rq(cpu)->rd->dl_bw; }

/* The capacity of cpu's root domain over its active CPUs, 1024 a CPU. */
static inline unsigned long dl_bw_capacity(int cpu)
{
	struct root_domain *rd = cpu_rq(cpu)->rd;
	unsigned long cap = 0;
	unsigned int i;

	if (!static_branch_unlikely(&sched_asym_cpucapacity) && arch_scale_cpu_capacity(cpu) == SCHED_CAPACITY_SCALE)
		return (unsigned long)dl_bw_cpus(cpu) << SCHED_CAPACITY_SHIFT;
	for_each_cpu_and(i, rd->span, cpu_active_mask)
		cap += arch_scale_cpu_capacity((int)i);
	return cap;
}

/* Whether replacing old_bw by new_bw overflows the pool of capacity cap. */
static inline bool __dl_overflow(struct dl_bw *dl_b, unsigned long cap, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != ~0ULL && ((dl_b->bw * cap) >> SCHED_CAPACITY_SHIFT) < dl_b->total_bw - old_bw + new_bw;
}

/* The reclaimable share of the domain's active CPUs follows the pool. */
static inline void __dl_update(struct dl_bw *dl_b, s64 bw)
{
	struct root_domain *rd = container_of(dl_b, struct root_domain, dl_bw);
	unsigned int i;

	for_each_cpu_and(i, rd->span, cpu_active_mask)
		cpu_rq(i)->dl.extra_bw += bw;
}

static inline void __dl_sub(struct dl_bw *dl_b, u64 tsk_bw, int cpus)
{
	dl_b->total_bw -= tsk_bw;
	__dl_update(dl_b, (s32)tsk_bw / cpus);
}

static inline void __dl_add(struct dl_bw *dl_b, u64 tsk_bw, int cpus)
{
	dl_b->total_bw += tsk_bw;
	__dl_update(dl_b, -((s32)tsk_bw / cpus));
}

/* The per-CPU sums; the warnings quote the broken invariant. */
static inline void __add_running_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->running_bw;

	dl_rq->running_bw += dl_bw;
	WARN_ONCE(dl_rq->running_bw < old, "dl_rq->running_bw < old");
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

static inline void __sub_running_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->running_bw;

	dl_rq->running_bw -= dl_bw;
	if (WARN_ONCE(dl_rq->running_bw > old, "dl_rq->running_bw > old"))
		dl_rq->running_bw = 0;
}

static inline void __add_rq_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->this_bw;

	dl_rq->this_bw += dl_bw;
	WARN_ONCE(dl_rq->this_bw < old, "dl_rq->this_bw < old");
}

static inline void __sub_rq_bw(u64 dl_bw, struct dl_rq *dl_rq)
{
	u64 old = dl_rq->this_bw;

	dl_rq->this_bw -= dl_bw;
	if (WARN_ONCE(dl_rq->this_bw > old, "dl_rq->this_bw > old"))
		dl_rq->this_bw = 0;
	WARN_ONCE(dl_rq->running_bw > dl_rq->this_bw, "dl_rq->running_bw > dl_rq->this_bw");
}

/* The entity-level forms leave special entities alone. */
static inline void add_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__add_running_bw(dl_se->dl_bw, dl_rq);
}

static inline void sub_running_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__sub_running_bw(dl_se->dl_bw, dl_rq);
}

static inline void add_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__add_rq_bw(dl_se->dl_bw, dl_rq);
}

static inline void sub_rq_bw(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (!dl_entity_is_special(dl_se))
		__sub_rq_bw(dl_se->dl_bw, dl_rq);
}

/* The parameters of an entity that left the class for good; its timers
 * stay as they are. */
static inline void __dl_clear_params(struct sched_dl_entity *dl_se)
{
	dl_se->dl_runtime = 0;
	dl_se->dl_deadline = 0;
	dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = 0;
	dl_se->dl_density = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_yielded = 0;
	dl_se->dl_non_contending = 0;
	dl_se->dl_overrun = 0;
	dl_se->dl_server = 0;
	dl_se->dl_defer = 0;
	dl_se->dl_defer_running = 0;
	dl_se->dl_defer_armed = 0;
	dl_se->pi_se = dl_se;
}

/* A fresh instance for an entity that starts or returns after its
 * deadline passed. */
void setup_new_dl_entity(struct sched_dl_entity *dl_se);

extern "C" {
/* The timer of a server: its deferred activation or its replenishment. */
enum hrtimer_restart dl_server_timer(struct hrtimer *timer, struct sched_dl_entity *dl_se);
}
