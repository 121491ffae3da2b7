/* Load tracking: geometrically decaying sums of runnable, running and
 * load-weighted time, and the averages taken from them.
 *
 * Time counts in units of 1024 ns, grouped in periods of 1024 units; a
 * period n periods ago weighs y^n with y^32 = 1/2. All of it runs under the
 * run-queue lock of the CPU concerned. */
#pragma once

#include <arch/topology.h>
#include "sched.h"

/* Periods per half-life. */
#define LOAD_AVG_PERIOD 32
/* The limit of a sum of full periods in this arithmetic. */
#define LOAD_AVG_MAX 47742
/* The smallest divider of an average: the maximum less one period. */
#define PELT_MIN_DIVIDER (LOAD_AVG_MAX - 1024)
/* util_est: the estimate was taken and the average has not changed since. */
#define UTIL_AVG_UNCHANGED 0x80000000U

/* The divider that turns the sums into averages: the sum a fully busy
 * entity would have reached at this point of the current period. */
static inline u32 get_pelt_divider(const struct sched_avg *avg) { return PELT_MIN_DIVIDER + avg->period_contrib; }

/* Each CPU's capacity comes from the platform: the full 1024 unless it
 * reports hybrid processors (arch_scale_cpu_capacity, arch/topology.h). */

/* The run queue's load-tracking time: time at reduced capacity counts
 * less, and idle time lost by a fully busy CPU not at all. */
static inline u64 rq_clock_pelt(struct rq *rq)
{
	assert_clock_updated(rq);
	return rq->clock_pelt - rq->lost_idle_time;
}

/* A fair queue's load-tracking time: it stands still while the queue is
 * in a throttled hierarchy, and leaves out the time it was throttled. */
static inline u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq)
{
	if (unlikely(cfs_rq->throttle_count))
		return cfs_rq->throttled_clock_pelt - cfs_rq->throttled_clock_pelt_time;
	return rq_clock_pelt(rq_of(cfs_rq)) - cfs_rq->throttled_clock_pelt_time;
}

extern "C" {
u64 decay_load(u64 val, u64 n);
u32 accumulate_periods(struct sched_avg *sa, u64 delta, unsigned long load);
void ___update_load_avg(struct sched_avg *sa, unsigned long load);
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
int update_dl_rq_load_avg(u64 now, struct rq *rq, int running);
bool update_other_load_avgs(struct rq *rq);
}

/* Brings the sums up to now: load, runnable count and running state held
 * since the last update. Returns 1 when a period ended (the averages are
 * then due). Inline: it runs on every enqueue, dequeue, pick and tick, and
 * mostly within one period, where it only adds. */
static __always_inline int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load,
					      unsigned long runnable, int running)
{
	u64 delta = now - sa->last_update_time;
	u32 contrib;
	int crossed = 0;

	/* Time went backwards: take the new time and count nothing. */
	if (unlikely((s64)delta < 0)) {
		sa->last_update_time = now;
		return 0;
	}
	delta >>= 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;

	/* Nothing that carries no load runs or waits here: a blocked entity
	 * only decays. */
	if (!load)
		runnable = running = 0;

	if (likely(sa->period_contrib + delta < 1024)) {
		contrib = (u32)delta;
		sa->period_contrib += (u32)delta;
	} else {
		contrib = accumulate_periods(sa, delta, load);
		crossed = 1;
	}
	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_sum += (u64)(runnable * contrib) << SCHED_CAPACITY_SHIFT;
	if (running)
		sa->util_sum += contrib << SCHED_CAPACITY_SHIFT;
	return crossed;
}

static inline unsigned long se_weight(struct sched_entity *se) { return scale_load_down(se->load.weight); }

/* A delayed entity waits for nothing: it is not runnable. */
static inline unsigned long se_runnable(struct sched_entity *se)
{
	if (se->sched_delayed)
		return 0;
	if (entity_is_task(se))
		return !!se->on_rq;
	return se->runnable_weight;
}

/* A recomputed average ends the estimate's "unchanged" mark. */
static inline void cfs_se_util_change(struct sched_avg *avg)
{
	unsigned int enqueued;

	if (!sched_feat(UTIL_EST))
		return;
	enqueued = READ_ONCE(avg->util_est);
	if (!(enqueued & UTIL_AVG_UNCHANGED))
		return;
	WRITE_ONCE(avg->util_est, enqueued & ~UTIL_AVG_UNCHANGED);
}

/* Less than one unit since the last update, and time not gone backwards:
 * ___update_load_sum() would return at once. Tested before its arguments
 * are gathered, as most updates on the switch path find exactly this. */
static __always_inline bool pelt_no_unit_passed(u64 now, const struct sched_avg *sa)
{
	return now - sa->last_update_time < 1024;
}

/* The forms for a fair entity (load 1 while queued, weighted by its scaled
 * weight in the average) and a fair queue (its scaled weight); 1 when the
 * averages were recomputed. */
extern "C" {
static inline int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, se_weight(se));
		return 1;
	}
	return 0;
}

static inline int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (likely(pelt_no_unit_passed(now, &se->avg)))
		return 0;
	if (___update_load_sum(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, se_weight(se));
		cfs_se_util_change(&se->avg);
		return 1;
	}
	return 0;
}

static inline int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	if (likely(pelt_no_unit_passed(now, &cfs_rq->avg)))
		return 0;
	if (___update_load_sum(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight),
			       cfs_rq->h_nr_queued - cfs_rq->h_nr_delayed, cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1);
		return 1;
	}
	return 0;
}
}
