/* The I/O cost controller: a device's capacity shared among groups by
 * weight. Every bio is priced with a linear model of the device (a cost
 * per I/O, sequential or random, and per 4 KiB page), and a group may
 * issue while its virtual time, which advances by each cost divided by
 * its hierarchical share, is behind the device's virtual clock. The
 * clock runs at the vrate, which the period timer steers by the latency
 * the device shows. This file holds the device's parameters and cost
 * model, the groups' weights and virtual time, the issue path with its
 * debt and delay, and the files io.weight, io.cost.qos and io.cost.model.
 *
 * Lock order: the queue freeze, then ioc->lock (interrupts off), then a
 * group's waitq.lock. */
#include <korvu/blk-cgroup.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/ctype.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/parser.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include <trace/events/iocost.h>

#include "blk-cgroup-internal.h"
#include "blk-iocost.h"
#include "blk-wbt.h"

namespace {

/* The built-in parameter sets, by device kind. */
const struct ioc_params autop[] = {
	[AUTOP_INVALID] = {},
	[AUTOP_HDD] =
		{
			.qos = {0, 250000, 0, 250000, 10000, 100000000},
			.i_lcoefs = {174019176, 41708, 370, 178075866, 42705, 378},
		},
	[AUTOP_SSD_QD1] =
		{
			.qos = {0, 25000, 0, 25000, 10000, 100000000},
			.i_lcoefs = {245855193, 61575, 6946, 141365009, 33716, 26796},
		},
	[AUTOP_SSD_DFL] =
		{
			.qos = {0, 25000, 0, 25000, 10000, 100000000},
			.i_lcoefs = {488636629, 8932, 8518, 427891549, 28755, 21940},
			.too_fast_vrate_pct = 500,
		},
	[AUTOP_SSD_FAST] =
		{
			.qos = {0, 5000, 0, 5000, 10000, 100000000},
			.i_lcoefs = {3102524156LLU, 724816, 778122, 1742780862, 425702, 443193},
			.too_slow_vrate_pct = 10,
		},
};

// Rounds the quotient up: 10 by 4 gives 3. b must not be zero, and a + b - 1 has to fit in 64
// bits. A nonzero a gives at least 1, which keeps small costs and rates from vanishing.
u64 div_round_up(u64 a, u64 b) { return (a + b - 1) / b; }

struct ioc *rqos_to_ioc(struct rq_qos *rqos) { return container_of(rqos, struct ioc, rqos); }

// Walks the queue's chain of rq_qos policies. A null result means the controller is not attached,
// which ioc_conf_begin takes as its cue to attach it.
struct ioc *q_to_ioc(struct request_queue *q)
{
	for (struct rq_qos *r = q->rq_qos; r; r = r->next)
		if (r->id == RQ_QOS_COST)
			return rqos_to_ioc(r);
	return nullptr;
}

// The null test comes before container_of, which would otherwise turn a null into a pointer that
// need not be null.
struct ioc_cgrp *blkcg_to_iocc(struct blkcg *blkcg)
{
	struct blkcg_policy_data *cpd = blkcg_to_cpd(blkcg, &blkcg_policy_iocost);

	return cpd ? container_of(cpd, struct ioc_cgrp, cpd) : nullptr;
}

// Picks the built-in parameter set for the device. Rotation and a depth of one decide at once;
// between the SSD sets the index moves one step at a time, after the vrate has stayed past a
// threshold for AUTOP_CYCLE_NSEC. It writes the autop_too_* stamps, so it runs under ioc->lock.
int ioc_autop_idx(struct ioc *ioc, struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	const struct ioc_params *p = &autop[ioc->autop_idx];
	unsigned long depth = q->queue_depth ? q->queue_depth : q->nr_requests;
	u32 vrate_pct;
	u64 now_ns;

	if (q->limits.features & QUEUE_FEAT_ROTATIONAL)
		return AUTOP_HDD;
	if (depth == 1)
		return AUTOP_SSD_QD1;
	// This test and the steps by one below depend on the numeric order of the AUTOP_ indices. A
	// device that comes from a lower index enters at the default SSD set.
	if (ioc->autop_idx < AUTOP_SSD_DFL)
		return AUTOP_SSD_DFL;
	/* What the user set stays as it is. */
	if (ioc->user_qos_params || ioc->user_cost_model)
		return ioc->autop_idx;

	// The base rate as a percentage of the nominal rate: five times VTIME_PER_USEC gives 500,
	// which is where the default SSD set counts as too fast.
	vrate_pct = (u32)(ioc->vtime_base_rate * 100 / VTIME_PER_USEC);
	now_ns = blk_time_get_ns();
	// A threshold of 0 switches the test off. The first reading past the threshold stamps the
	// time, and one reading back inside clears the stamp, so the wait begins again.
	if (p->too_fast_vrate_pct && p->too_fast_vrate_pct <= vrate_pct) {
		if (!ioc->autop_too_fast_at)
			ioc->autop_too_fast_at = now_ns;
		if (now_ns - ioc->autop_too_fast_at >= AUTOP_CYCLE_NSEC)
			return ioc->autop_idx + 1;
	} else {
		ioc->autop_too_fast_at = 0;
	}
	if (p->too_slow_vrate_pct && p->too_slow_vrate_pct >= vrate_pct) {
		if (!ioc->autop_too_slow_at)
			ioc->autop_too_slow_at = now_ns;
		if (now_ns - ioc->autop_too_slow_at >= AUTOP_CYCLE_NSEC)
			return ioc->autop_idx - 1;
	} else {
		ioc->autop_too_slow_at = 0;
	}
	return ioc->autop_idx;
}

} // namespace

// Derives the period from the larger of the two latency targets and the percentile that goes with
// it. With ppm 500000 and lat 5000, multi is 500000 / 50000 = 10 and the period 50000 us before
// clamping; with ppm 950000 the quotient of 1 is raised to 2.
void ioc_refresh_period_us(struct ioc *ioc)
{
	u32 ppm, lat, multi, period_us;

	if (ioc->params.qos[QOS_RLAT] >= ioc->params.qos[QOS_WLAT]) {
		ppm = ioc->params.qos[QOS_RPPM];
		lat = ioc->params.qos[QOS_RLAT];
	} else {
		ppm = ioc->params.qos[QOS_WPPM];
		lat = ioc->params.qos[QOS_WLAT];
	}
	/* A looser percentile lets a period see more of the tail. */
	if (ppm)
		multi = max_t(u32, (MILLION - ppm) / 50000, 2);
	else
		multi = 2;
	period_us = clamp_t(u32, multi * lat, MIN_PERIOD, MAX_PERIOD);
	ioc->period_us = period_us;
	ioc->timer_slack_ns = period_us * 1000 * TIMER_SLACK_PCT / 100;
}

// The margins are amounts of virtual time: a percentage of the period in microseconds, times the
// base rate. They go stale when the period or the base rate changes and must then be computed
// again.
void ioc_refresh_margins(struct ioc *ioc)
{
	struct ioc_margins *m = &ioc->margins;
	u32 period_us = ioc->period_us;
	u64 vrate = ioc->vtime_base_rate;

	m->min = (s64)((u64)(period_us * MARGIN_MIN_PCT / 100) * vrate);
	m->low = (s64)((u64)(period_us * MARGIN_LOW_PCT / 100) * vrate);
	m->target = (s64)((u64)(period_us * MARGIN_TARGET_PCT / 100) * vrate);
}

// Turns the configured rates, bytes and I/Os per second for reads and writes, into the
// coefficients that calc_vtime_cost uses.
void ioc_refresh_lcoefs(struct ioc *ioc)
{
	u64 *u = ioc->params.i_lcoefs;
	u64 *c = ioc->params.lcoefs;

	calc_lcoefs(u[I_LCOEF_RBPS], u[I_LCOEF_RSEQIOPS], u[I_LCOEF_RRANDIOPS], &c[LCOEF_RPAGE], &c[LCOEF_RSEQIO],
		    &c[LCOEF_RRANDIO]);
	calc_lcoefs(u[I_LCOEF_WBPS], u[I_LCOEF_WSEQIOPS], u[I_LCOEF_WRANDIOPS], &c[LCOEF_WPAGE], &c[LCOEF_WSEQIO],
		    &c[LCOEF_WRANDIO]);
}

extern "C" {

// Converts rates into virtual time per page and per I/O; a rate of 0 leaves its coefficient 0. For
// example, 409600 bytes per second is 100 pages, so a page takes 10 ms worth of vtime. At 50
// sequential I/Os per second an I/O takes 20 ms, and seqio is the remaining 10 ms, so a one-page
// I/O costs 20 ms in total.
void calc_lcoefs(u64 bps, u64 seqiops, u64 randiops, u64 *page, u64 *seqio, u64 *randio)
{
	u64 v;

	*page = *seqio = *randio = 0;
	if (bps) {
		/* bps + 4095 wraps only within a page of the maximum. */
		u64 bps_pages = (bps + IOC_PAGE_SIZE - 1) / IOC_PAGE_SIZE;

		// bps_pages is 0 when the sum above wrapped, and dividing by it would fault. The rate is
		// then so high that the smallest cost, 1, stands for it.
		if (bps_pages)
			*page = div_round_up(VTIME_PER_SEC, bps_pages);
		else
			*page = 1;
	}
	/* An I/O's own coefficient is its time less the time of its page. */
	if (seqiops) {
		v = div_round_up(VTIME_PER_SEC, seqiops);
		// The values are unsigned, so subtracting a larger page cost would wrap to a huge
		// coefficient. When the page alone accounts for the time, the coefficient stays 0.
		if (v > *page)
			*seqio = v - *page;
	}
	if (randiops) {
		v = div_round_up(VTIME_PER_SEC, randiops);
		if (v > *page)
			*randio = v - *page;
	}
}

// Selects the parameter set and recomputes what depends on it. Without force it does nothing while
// the index stays the same; callers that changed a user_* flag or user values pass force, because
// the index may not move then. The caller holds ioc->lock.
void ioc_refresh_params_disk(struct ioc *ioc, bool force, struct gendisk *disk)
{
	const struct ioc_params *p;
	int idx;

	lockdep_assert_held(&ioc->lock);
	idx = ioc_autop_idx(ioc, disk);
	p = &autop[idx];
	if (idx == ioc->autop_idx && !force)
		return;
	/* Another set starts its vrate over. */
	if (idx != ioc->autop_idx) {
		atomic64_set(&ioc->vtime_rate, VTIME_PER_USEC);
		ioc->vtime_base_rate = VTIME_PER_USEC;
	}
	ioc->autop_idx = idx;
	ioc->autop_too_fast_at = 0;
	ioc->autop_too_slow_at = 0;
	// User values stay in place across a change of set. Once the flag is cleared, the same copy
	// brings the built-in values back, which is how ctrl=auto takes effect.
	if (!ioc->user_qos_params)
		memcpy(ioc->params.qos, p->qos, sizeof(p->qos));
	if (!ioc->user_cost_model)
		memcpy(ioc->params.i_lcoefs, p->i_lcoefs, sizeof(p->i_lcoefs));
	ioc->params.too_fast_vrate_pct = p->too_fast_vrate_pct;
	ioc->params.too_slow_vrate_pct = p->too_slow_vrate_pct;
	// The order matters: the margins are computed from the period set here and from the base rate,
	// which may have been reset above.
	ioc_refresh_period_us(ioc);
	ioc_refresh_margins(ioc);
	ioc_refresh_lcoefs(ioc);
	// The limits are in parts per million of the nominal rate: 500000 gives half of
	// VTIME_PER_USEC. Rounding up keeps a small nonzero limit from becoming 0.
	ioc->vrate_min = div_round_up((u64)ioc->params.qos[QOS_MIN] * VTIME_PER_USEC, MILLION);
	ioc->vrate_max = div_round_up((u64)ioc->params.qos[QOS_MAX] * VTIME_PER_USEC, MILLION);
}

// Prices a bio in absolute virtual time, before the group's share is applied. A sequential 32 KiB
// read costs coef_seqio + 8 * coef_page, and the same bio merged into a request costs the 8 pages
// alone. Less than a page counts as one page. An empty bio, or an operation other than read or
// write, costs 0, and the callers let it pass uncharged.
u64 calc_vtime_cost(struct bio *bio, struct ioc_gq *iocg, bool is_merge)
{
	struct ioc *ioc = iocg->ioc;
	const u64 *c = ioc->params.lcoefs;
	u64 coef_seqio, coef_randio, coef_page;
	u64 pages = max_t(u64, bio_sectors(bio) >> IOC_SECT_TO_PAGE_SHIFT, 1);
	u64 seek_pages = 0;
	u64 cost = 0;

	if (!bio->bi_iter.bi_size)
		return 0;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
		coef_seqio = c[LCOEF_RSEQIO];
		coef_randio = c[LCOEF_RRANDIO];
		coef_page = c[LCOEF_RPAGE];
		break;
	case REQ_OP_WRITE:
		coef_seqio = c[LCOEF_WSEQIO];
		coef_randio = c[LCOEF_WRANDIO];
		coef_page = c[LCOEF_WPAGE];
		break;
	default:
		return 0;
	}
	// The cursor is the sector where the group's last priced bio ended. While it is 0 there is
	// nothing to measure from, seek_pages stays 0 and the bio is priced as sequential. Distance
	// counts in both directions.
	if (iocg->cursor) {
		sector_t at = bio->bi_iter.bi_sector;

		seek_pages = (at > iocg->cursor ? at - iocg->cursor : iocg->cursor - at) >> IOC_SECT_TO_PAGE_SHIFT;
	}
	/* A merged bio rides on its request's I/O. */
	if (!is_merge) {
		if (seek_pages > LCOEF_RANDIO_PAGES)
			cost += coef_randio;
		else
			cost += coef_seqio;
	}
	cost += pages * coef_page;
	return cost;
}

} // extern "C"

namespace {

// The transfer part of a request's cost, without the per-I/O coefficient, which ioc_rqos_done
// takes off the measured latency. Unlike calc_vtime_cost it has no minimum of one page, so a
// request shorter than a page gives 0.
u64 calc_size_vtime_cost(struct request *rq, struct ioc *ioc)
{
	unsigned int pages = rq->stats_sectors >> IOC_SECT_TO_PAGE_SHIFT;

	switch (req_op(rq)) {
	case REQ_OP_READ:
		return pages * ioc->params.lcoefs[LCOEF_RPAGE];
	case REQ_OP_WRITE:
		return pages * ioc->params.lcoefs[LCOEF_WPAGE];
	default:
		return 0;
	}
}

} // namespace

/* Weights and virtual time */

extern "C" {

// Takes a snapshot of real and virtual time. The virtual clock is the vtime at the start of the
// period plus the elapsed microseconds times vtime_rate: 500 us into a period it stands 500 *
// vrate past period_at_vtime.
void ioc_now(struct ioc *ioc, struct ioc_now *now)
{
	unsigned int seq;
	u64 vrate;

	now->now_ns = blk_time_get_ns();
	now->now = now->now_ns / 1000;
	vrate = (u64)atomic64_read(&ioc->vtime_rate);
	// period_at and period_at_vtime must come from the same period, since a mixed pair would make
	// the clock jump. The loop reads again if ioc_start_period wrote them meanwhile.
	do {
		seq = read_seqcount_begin(&ioc->period_seqcount);
		now->vnow = ioc->period_at_vtime + (now->now - ioc->period_at) * vrate;
	} while (read_seqcount_retry(&ioc->period_seqcount, seq));
}

// Starts a period at the snapshot in now, so the virtual clock goes on from vnow without a step,
// and arms the timer for one period ahead. The caller has already set running to IOC_RUNNING.
void ioc_start_period(struct ioc *ioc, struct ioc_now *now)
{
	WARN_ON_ONCE(ioc->running != IOC_RUNNING);
	write_seqcount_begin(&ioc->period_seqcount);
	ioc->period_at = now->now;
	ioc->period_at_vtime = now->vnow;
	write_seqcount_end(&ioc->period_seqcount);
	mod_timer(&ioc->timer, jiffies + usecs_to_jiffies(ioc->period_us));
}

// Sets a group's active and inuse weights and carries the change up the tree through the parents'
// sums. active is the weight a group is entitled to, inuse the part it currently keeps. With a
// weight of 100 and children that keep 150 of 300, an inner group's inuse becomes 50. The new
// shares reach readers at the next commit_weights.
void __propagate_weights(struct ioc_gq *iocg, u32 active, u32 inuse, bool save, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;

	lockdep_assert_held(&ioc->lock);
	/* An inner group's inuse follows its children's; a leaf keeps at
	 * least 1, which its parent's sum counts. */
	if (list_empty(&iocg->active_list) && iocg->child_active_sum) {
		inuse = (u32)div_round_up((u64)active * iocg->child_inuse_sum, iocg->child_active_sum);
	} else {
		inuse = min(inuse, active);
		if (!inuse)
			inuse = 1;
	}
	// The previous inuse is kept before anything changes. iocg_pay_debt hands it back once a debt
	// is cleared, and iocg_activate starts from it.
	iocg->last_inuse = iocg->inuse;
	// The saved margin is the budget at this adjustment; adjust_inuse_and_calc_cost raises inuse
	// again only when the margin has fallen below it.
	if (save)
		iocg->saved_margin = (s64)(now->vnow - (u64)atomic64_read(&iocg->vtime));
	// With nothing changed, weights_updated is left alone, so the shares the groups have cached
	// stay valid.
	if (active == iocg->active && inuse == iocg->inuse)
		return;

	for (int lvl = iocg->level - 1; lvl >= 0; lvl--) {
		struct ioc_gq *parent = iocg->ancestors[lvl];
		struct ioc_gq *child = iocg->ancestors[lvl + 1];
		u32 parent_active = 0, parent_inuse = 0;

		// The sums move by the difference to the child's old values, so these are overwritten only
		// afterwards. The cast carries the sign: going from 100 to 50 adds -50.
		parent->child_active_sum += (s32)(active - child->active);
		parent->child_inuse_sum += (s32)(inuse - child->inuse);
		child->active = active;
		child->inuse = inuse;
		/* An inner group weighs its own weight while any child is
		 * active, and keeps the part of it its children keep. */
		if (parent->child_active_sum) {
			parent_active = parent->weight;
			parent_inuse = (u32)div_round_up((u64)parent_active * parent->child_inuse_sum,
							 parent->child_active_sum);
		}
		// If the parent's own numbers come out the same, the levels above it cannot change either.
		if (parent_active == parent->active && parent_inuse == parent->inuse)
			break;
		active = parent_active;
		inuse = parent_inuse;
	}
	ioc->weights_updated = true;
}

} // extern "C"

// Publishes pending weight changes by moving the generation on, which makes each group's cached
// share stale. Several propagations may be covered by a single commit.
void commit_weights(struct ioc *ioc)
{
	lockdep_assert_held(&ioc->lock);
	if (ioc->weights_updated) {
		/* The new sums before the generation readers compare. */
		smp_wmb();
		atomic_inc(&ioc->hweight_gen);
		ioc->weights_updated = false;
	}
}

void propagate_weights(struct ioc_gq *iocg, u32 active, u32 inuse, bool save, struct ioc_now *now)
{
	__propagate_weights(iocg, active, inuse, save, now);
	commit_weights(iocg->ioc);
}

// Returns the group's share of the device as a fraction of WEIGHT_ONE, the product of its part at
// each level. With 100 of 300 at one level and 200 of 400 at the next, the share is a sixth of
// WEIGHT_ONE. The result is cached until the generation moves. Either output pointer may be null.
void current_hweight(struct ioc_gq *iocg, u32 *hw_activep, u32 *hw_inusep)
{
	struct ioc *ioc = iocg->ioc;
	// The generation is read before the sums. If the weights change during the walk, the result is
	// stored under the old generation and the next call computes it again.
	int ioc_gen = atomic_read(&ioc->hweight_gen);
	u32 hwa, hwi;

	if (ioc_gen == iocg->hweight_gen)
		goto out;
	smp_rmb();
	hwa = hwi = WEIGHT_ONE;
	for (int lvl = 0; lvl < iocg->level; lvl++) {
		struct ioc_gq *parent = iocg->ancestors[lvl];
		struct ioc_gq *child = iocg->ancestors[lvl + 1];
		u64 active_sum = READ_ONCE(parent->child_active_sum);
		u64 inuse_sum = READ_ONCE(parent->child_inuse_sum);
		u32 active = READ_ONCE(child->active);
		u32 inuse = READ_ONCE(child->inuse);

		/* A level whose deactivation is in progress says nothing. */
		if (!active_sum || !inuse_sum)
			continue;
		// The child's weight and the parent's sum are read without the lock and may not match.
		// Taking the larger as the divisor keeps the ratio at one or below.
		active_sum = max_t(u64, active, active_sum);
		hwa = (u32)((u64)hwa * active / active_sum);
		inuse_sum = max_t(u64, inuse, inuse_sum);
		hwi = (u32)((u64)hwi * inuse / inuse_sum);
	}
	// Costs are divided by the share, so rounding down through many levels must not leave it at 0.
	iocg->hweight_active = max_t(u32, hwa, 1);
	iocg->hweight_inuse = max_t(u32, hwi, 1);
	iocg->hweight_gen = ioc_gen;
out:
	if (hw_activep)
		*hw_activep = iocg->hweight_active;
	if (hw_inusep)
		*hw_inusep = iocg->hweight_inuse;
}

namespace {

// Works out the weight that applies: the group's own for this device or, when that is 0, the
// default of its cgroup. An active group's change is propagated at once, with inuse capped at the
// new weight: going from 200 to 100 with 150 in use leaves 100. An inactive group just stores the
// weight, and iocg_activate propagates it later.
void weight_updated(struct ioc_gq *iocg, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	struct blkcg_gq *blkg = iocg_to_blkg(iocg);
	struct ioc_cgrp *iocc = blkcg_to_iocc(blkg->blkcg);
	u32 weight;

	lockdep_assert_held(&ioc->lock);
	weight = iocg->cfg_weight ? iocg->cfg_weight : iocc->dfl_weight;
	if (weight != iocg->weight && iocg->active)
		propagate_weights(iocg, weight, iocg->inuse, true, now);
	iocg->weight = weight;
}

// Makes the group take part in the sharing before its bio is charged. True means that the caller
// charges the bio, false that the bio passes uncharged. The common case, a group already active,
// takes no lock; the rest is tested again under ioc->lock, as another CPU may have activated the
// group meanwhile. The snapshot in now is filled in on each path.
bool iocg_activate(struct ioc_gq *iocg, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	u64 last_period, cur_period;
	u64 vtime, vtarget;

	/* Already active: note the period and go. */
	ioc_now(ioc, now);
	cur_period = (u64)atomic64_read(&ioc->cur_period);
	if (!list_empty(&iocg->active_list)) {
		if ((u64)atomic64_read(&iocg->active_period) != cur_period)
			atomic64_set(&iocg->active_period, (s64)cur_period);
		return true;
	}
	/* An inner group's own I/O is not charged. */
	if (iocg->child_active_sum)
		return false;

	spin_lock_irq(&ioc->lock);
	// The time is read again because waiting for the lock may have made the first snapshot old.
	ioc_now(ioc, now);
	cur_period = (u64)atomic64_read(&ioc->cur_period);
	last_period = (u64)atomic64_read(&iocg->active_period);
	atomic64_set(&iocg->active_period, (s64)cur_period);
	if (!list_empty(&iocg->active_list))
		goto succeed_unlock;
	// Weights are shared among active leaves, so a group cannot become active below an active
	// ancestor or above active children. The root at level 0 is left out of the test.
	for (int i = iocg->level - 1; i > 0; i--)
		if (!list_empty(&iocg->ancestors[i]->active_list))
			goto fail_unlock;
	if (iocg->child_active_sum)
		goto fail_unlock;

	/* Whatever budget the group had, it starts over at the target. */
	vtarget = now->vnow - (u64)ioc->margins.target;
	vtime = (u64)atomic64_read(&iocg->vtime);
	// Both counters move by the same amount, which preserves their difference: the cost of the I/O
	// issued but not yet completed. The group then starts margins.target behind the clock, and
	// that is its opening budget.
	atomic64_add((s64)(vtarget - vtime), &iocg->vtime);
	atomic64_add((s64)(vtarget - vtime), &iocg->done_vtime);

	// One less than the current generation cannot match it, so the share is computed afresh even
	// if the counter has wrapped round to the value stored in the group.
	iocg->hweight_gen = atomic_read(&ioc->hweight_gen) - 1;
	list_add(&iocg->active_list, &ioc->active_iocgs);
	propagate_weights(iocg, iocg->weight, iocg->last_inuse ? iocg->last_inuse : iocg->weight, true, now);
	trace_iocost_iocg_activate(iocg, now, last_period, cur_period, vtarget);

	iocg->activated_at = now->now;
	// The first group to become active starts the periods. A controller in IOC_STOP is not started
	// again, which ioc_rqos_exit depends on.
	if (ioc->running == IOC_IDLE) {
		ioc->running = IOC_RUNNING;
		ioc->dfgv_period_at = now->now;
		ioc->dfgv_period_rem = 0;
		ioc_start_period(ioc, now);
	}
succeed_unlock:
	spin_unlock_irq(&ioc->lock);
	return true;
fail_unlock:
	spin_unlock_irq(&ioc->lock);
	return false;
}

} // namespace

/* The issue path, debt and delay */

u64 iocg_delay_for_overspend(s64 vover_pct)
{
	// Maps an overspend, in percent of a period, to a delay in microseconds: nothing up to the
	// lower threshold, MAX_DELAY from the upper one on, and a straight line in between.
	if (vover_pct <= MIN_DELAY_THR_PCT)
		return 0;
	if (vover_pct >= MAX_DELAY_THR_PCT)
		return MAX_DELAY;
	// Halfway between the two thresholds the delay is halfway between MIN_DELAY and MAX_DELAY. The
	// multiplication comes before the division so that the integer result keeps its precision.
	return MIN_DELAY +
	       (u64)(MAX_DELAY - MIN_DELAY) * (u64)(vover_pct - MIN_DELAY_THR_PCT) /
		       (MAX_DELAY_THR_PCT - MIN_DELAY_THR_PCT);
}

namespace {

// Recomputes the delay put on the group's tasks and tells whether one is in force. It compares the
// decayed old delay with the one the present overspend calls for and uses the larger. The caller
// holds waitq.lock.
bool iocg_kick_delay(struct ioc_gq *iocg, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	struct blkcg_gq *blkg = iocg_to_blkg(iocg);
	u64 tdelta, delay, new_delay, shift;
	s64 vover, vover_pct;
	u32 hwa;

	lockdep_assert_held(&iocg->waitq.lock);
	/* Another CPU set a newer delay. */
	if (now->now < iocg->delay_at)
		return false;
	/* The delay halves every second. */
	tdelta = now->now - iocg->delay_at;
	// Whole seconds count: a delay of 1000 us set 2.5 s ago is taken as 250 us. A shift as wide as
	// the type is undefined, so a delay that old becomes 0 instead.
	shift = tdelta / USEC_PER_SEC;
	if (iocg->delay && shift < BITS_PER_LONG)
		delay = iocg->delay >> shift;
	else
		delay = 0;

	current_hweight(iocg, &hwa, nullptr);
	// The overspend is how far vtime would stand ahead of the clock with the debt added. The debt
	// is converted at the active share, because a debtor's inuse has been cut to the minimum and
	// would inflate it.
	vover = (s64)((u64)atomic64_read(&iocg->vtime) + abs_cost_to_cost(iocg->abs_vdebt, hwa) - now->vnow);
	vover_pct = vover * 100 / (s64)((u64)ioc->period_us * ioc->vtime_base_rate);
	new_delay = iocg_delay_for_overspend(vover_pct);
	if (new_delay > delay) {
		// delay and delay_at change together, and only for a larger delay, so the decay is
		// measured from the moment the stored value was set.
		iocg->delay = new_delay;
		iocg->delay_at = now->now;
		delay = new_delay;
	}
	if (delay >= MIN_DELAY) {
		if (!iocg->indelay_since)
			iocg->indelay_since = now->now;
		blkcg_set_delay(blkg, delay * NSEC_PER_USEC);
		return true;
	}
	// The delay has run out: the time spent under it is added to the statistics and the cgroup's
	// throttling is lifted.
	if (iocg->indelay_since) {
		iocg->stat.indelay_us += now->now - iocg->indelay_since;
		iocg->indelay_since = 0;
	}
	iocg->delay = 0;
	blkcg_clear_delay(blkg);
	return false;
}

// Takes a payment, in absolute cost, off the debt; more than is owed just clears it. The caller
// has already advanced vtime by the matching amount. Both locks are needed, since clearing the
// debt changes weights.
void iocg_pay_debt(struct ioc_gq *iocg, u64 abs_vpay, struct ioc_now *now)
{
	lockdep_assert_held(&iocg->ioc->lock);
	lockdep_assert_held(&iocg->waitq.lock);
	WARN_ON_ONCE(list_empty(&iocg->active_list) && iocg->pd.online);
	WARN_ON_ONCE(iocg->inuse > 1);
	iocg->abs_vdebt -= min(abs_vpay, iocg->abs_vdebt);
	/* Paid off: the group's weight comes back. */
	if (!iocg->abs_vdebt) {
		iocg->stat.indebt_us += now->now - iocg->indebt_since;
		iocg->indebt_since = 0;
		// last_inuse is passed by value, so the old figure is used even though __propagate_weights
		// overwrites the field.
		propagate_weights(iocg, iocg->active, iocg->last_inuse, false, now);
	}
}

// Called for each waiter in queue order while the budget lasts. With a budget of 100 and waiters
// costing 60 and 70, the first is charged and woken, the second brings the budget to -30 and the
// -1 ends the walk. Later waiters do not overtake it, and iocg_kick_waitq reads the 30 as the
// shortfall to wait for.
int iocg_wake_fn(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key)
{
	struct iocg_wait *wait = container_of(wq_entry, struct iocg_wait, wait);
	struct iocg_wake_ctx *ctx = static_cast<struct iocg_wake_ctx *>(key);
	u64 cost = abs_cost_to_cost(wait->abs_cost, ctx->hw_inuse);

	ctx->vbudget -= (s64)cost;
	if (ctx->vbudget < 0)
		return -1;
	// The waker charges the bio on the sleeper's behalf, at the share that holds now and not the
	// one from when it queued.
	iocg_commit_bio(ctx->iocg, wait->bio, wait->abs_cost, cost);
	wait->committed = true;
	/* committed before the sleeper's unlocked look sees the entry off
	 * the queue. */
	default_wake_function(wq_entry, mode, flags, key);
	// The entry lives on the sleeper's stack, and finish_wait may return without the lock once it
	// sees the entry unlinked. Unlinking is therefore the last access to it.
	list_del_init_careful(&wq_entry->entry);
	return 0;
}

// Undoes iocg_lock and must get the same flag and the same saved interrupt state.
void iocg_unlock(struct ioc_gq *iocg, bool unlock_ioc, unsigned long *flags)
{
	if (unlock_ioc) {
		spin_unlock(&iocg->waitq.lock);
		spin_unlock_irqrestore(&iocg->ioc->lock, *flags);
	} else {
		spin_unlock_irqrestore(&iocg->waitq.lock, *flags);
	}
}

// Runs when the shortfall computed by iocg_kick_waitq should have accrued. Paying debt changes
// weights, so ioc->lock is taken when there is debt; the flag is read once, to keep locking,
// paying and unlocking in agreement. iocg_kick_waitq arms the timer again if waiters remain, hence
// no restart here.
enum hrtimer_restart iocg_waitq_timer_fn(struct hrtimer *timer)
{
	struct ioc_gq *iocg = container_of(timer, struct ioc_gq, waitq_timer);
	bool pay_debt = READ_ONCE(iocg->abs_vdebt);
	struct ioc_now now;
	unsigned long flags;

	ioc_now(iocg->ioc, &now);
	iocg_lock(iocg, pay_debt, &flags);
	iocg_kick_waitq(iocg, pay_debt, &now);
	iocg_unlock(iocg, pay_debt, &flags);
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

// Takes waitq.lock and, when asked, ioc->lock outside it. Callers that may change weights or debt
// need both; queueing and waking need just the inner one.
void iocg_lock(struct ioc_gq *iocg, bool lock_ioc, unsigned long *flags)
{
	if (lock_ioc) {
		spin_lock_irqsave(&iocg->ioc->lock, *flags);
		spin_lock(&iocg->waitq.lock);
	} else {
		spin_lock_irqsave(&iocg->waitq.lock, *flags);
	}
}

// Charges a bio to the group. cost is scaled by the group's share and advances vtime; the bio
// remembers it, so that ioc_rqos_done_bio can add the same amount to done_vtime. abs_cost is the
// unscaled price and goes into the usage statistics.
void iocg_commit_bio(struct ioc_gq *iocg, struct bio *bio, u64 abs_cost, u64 cost)
{
	struct iocg_pcpu_stat *gcs;

	bio->bi_iocost_cost = cost;
	atomic64_add((s64)cost, &iocg->vtime);
	gcs = raw_cpu_ptr(iocg->pcpu_stat);
	atomic64_add((s64)abs_cost, &gcs->abs_vusage);
}

// Records a bio's cost as owed instead of charged. vtime and the bio's own cost field are left
// alone; vtime advances later, when iocg_kick_waitq pays the debt. Usage is counted now, as the
// I/O is issued now.
void iocg_incur_debt(struct ioc_gq *iocg, u64 abs_cost, struct ioc_now *now)
{
	struct iocg_pcpu_stat *gcs;

	lockdep_assert_held(&iocg->ioc->lock);
	lockdep_assert_held(&iocg->waitq.lock);
	WARN_ON_ONCE(list_empty(&iocg->active_list));
	/* In debt, the group gives its whole share away. */
	if (!iocg->abs_vdebt && abs_cost) {
		iocg->indebt_since = now->now;
		// An inuse of 0 is raised to 1 by __propagate_weights, which also keeps the old value in
		// last_inuse for the repayment. This happens on the first debt only; later ones find the
		// weight already given away.
		propagate_weights(iocg, iocg->active, 0, false, now);
	}
	iocg->abs_vdebt += abs_cost;
	gcs = raw_cpu_ptr(iocg->pcpu_stat);
	atomic64_add((s64)abs_cost, &gcs->abs_vusage);
}

// Spends the group's budget: first on debt, if the caller holds ioc->lock and passes pay_debt,
// then on waiters in order. If a waiter is left over, the timer is set for the time its shortfall
// should be covered.
void iocg_kick_waitq(struct ioc_gq *iocg, bool pay_debt, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	struct iocg_wake_ctx ctx = {.iocg = iocg};
	u64 vshortage, expires, oexpires;
	s64 vbudget;
	u32 hwa;

	lockdep_assert_held(&iocg->waitq.lock);
	current_hweight(iocg, &hwa, nullptr);
	vbudget = (s64)(now->vnow - (u64)atomic64_read(&iocg->vtime));

	/* Debt is paid at the group's full share. */
	if (pay_debt && iocg->abs_vdebt && vbudget > 0) {
		// Debt is kept in absolute cost while the budget is scaled by the share, so the budget is
		// converted, limited to what is owed, and converted back to advance vtime.
		u64 abs_vbudget = cost_to_abs_cost((u64)vbudget, hwa);
		u64 abs_vpay = min(abs_vbudget, iocg->abs_vdebt);
		u64 vpay = abs_cost_to_cost(abs_vpay, hwa);

		lockdep_assert_held(&ioc->lock);
		atomic64_add((s64)vpay, &iocg->vtime);
		// Bios issued on debt carry no cost from here to add at completion, so the payment
		// advances done_vtime along with vtime. Otherwise the gap between the two would look like
		// I/O in flight.
		atomic64_add((s64)vpay, &iocg->done_vtime);
		iocg_pay_debt(iocg, abs_vpay, now);
		vbudget -= (s64)vpay;
	}
	if (iocg->abs_vdebt || iocg->delay)
		iocg_kick_delay(iocg, now);
	/* Nobody is woken while debt remains. */
	if (iocg->abs_vdebt) {
		s64 vdebt = (s64)abs_cost_to_cost(iocg->abs_vdebt, hwa);

		// Capped at 0, the budget turns negative at the first waiter with a cost. The shortfall
		// then covers the rest of the debt plus that waiter, and the timer waits for both.
		vbudget = min_t(s64, 0, vbudget - vdebt);
	}

	// Read after the payment, because clearing the debt gives the group its inuse weight back and
	// makes the waiters cheaper.
	current_hweight(iocg, nullptr, &ctx.hw_inuse);
	ctx.vbudget = vbudget;
	__wake_up_locked_key(&iocg->waitq, TASK_NORMAL, &ctx);

	// An empty queue closes the span of waiting, which is counted from when the first waiter was
	// left over until none remains.
	if (!waitqueue_active(&iocg->waitq)) {
		if (iocg->wait_since) {
			iocg->stat.wait_us += now->now - iocg->wait_since;
			iocg->wait_since = 0;
		}
		return;
	}
	if (!iocg->wait_since)
		iocg->wait_since = now->now;
	if (WARN_ON_ONCE(ctx.vbudget >= 0))
		return;

	/* Woken again when the shortfall has accrued. */
	vshortage = (u64)-ctx.vbudget;
	// Virtual time divided by the base rate gives microseconds: a shortfall of 5000 at a rate of
	// 1000 per microsecond takes 5 us. Rounding up avoids waking just before the budget suffices.
	expires = now->now_ns + div_round_up(vshortage, ioc->vtime_base_rate) * NSEC_PER_USEC;
	expires += ioc->timer_slack_ns;
	oexpires = (u64)ktime_to_ns(hrtimer_get_softexpires(&iocg->waitq_timer));
	// A timer already queued within the slack of the wanted time is left as it is, which saves
	// setting it again on each kick.
	if (hrtimer_is_queued(&iocg->waitq_timer) &&
	    (s64)(oexpires > expires ? oexpires - expires : expires - oexpires) <= (s64)ioc->timer_slack_ns)
		return;
	hrtimer_start_range_ns(&iocg->waitq_timer, ns_to_ktime(expires), ioc->timer_slack_ns, HRTIMER_MODE_ABS);
}

// Prices a bio at the group's current share and, if the budget is getting short, first takes back
// weight that the group had lent out. A larger inuse makes the same abs_cost cheaper. A debtor is
// left alone, as its inuse belongs to the debt handling. Returns the scaled cost, and does not
// charge it.
u64 adjust_inuse_and_calc_cost(struct ioc_gq *iocg, u64 vtime, u64 abs_cost, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	struct ioc_margins *margins = &ioc->margins;
	u32 adj_step, old_hwi, hwi, old_inuse, new_inuse;
	s64 margin;
	u64 cost;
	unsigned long flags;

	current_hweight(iocg, nullptr, &hwi);
	old_hwi = hwi;
	cost = abs_cost_to_cost(abs_cost, hwi);
	margin = (s64)(now->vnow - vtime - cost);

	/* Inuse goes up within a period only when the budget shrank since
	 * the last adjustment and fell below the low margin. */
	if (iocg->abs_vdebt || margin >= iocg->saved_margin || margin >= margins->low ||
	    iocg->inuse == iocg->active)
		return cost;

	spin_lock_irqsave(&ioc->lock, flags);
	// Both conditions may have changed before the lock was taken. Raising inuse now would undo
	// what debt handling set, or give weight to an inactive group.
	if (iocg->abs_vdebt || list_empty(&iocg->active_list)) {
		spin_unlock_irqrestore(&ioc->lock, flags);
		return cost;
	}
	/* Read under the lock: a racing activation may show 0 before. */
	adj_step = (u32)div_round_up((u64)iocg->active * INUSE_ADJ_STEP_PCT, 100);
	old_inuse = iocg->inuse;
	new_inuse = iocg->inuse;
	// Inuse grows by a fixed part of active until the bio fits or the whole weight is in use.
	// adj_step is rounded up and so is nonzero for an active group, and __propagate_weights caps
	// inuse at active, so the loop ends.
	do {
		new_inuse = new_inuse + adj_step;
		propagate_weights(iocg, iocg->active, new_inuse, true, now);
		current_hweight(iocg, nullptr, &hwi);
		cost = abs_cost_to_cost(abs_cost, hwi);
	} while (time_after64(vtime + cost, now->vnow) && iocg->inuse != iocg->active);
	spin_unlock_irqrestore(&ioc->lock, flags);
	trace_iocost_inuse_adjust(iocg, now, old_inuse, iocg->inuse, old_hwi, hwi);
	return cost;
}

// Decides what happens to a bio before it is issued. With budget and nobody waiting it is charged
// and goes on; if it must not wait it goes on as debt; otherwise the task sleeps until
// iocg_wake_fn has charged the bio for it.
void ioc_rqos_throttle(struct rq_qos *rqos, struct bio *bio)
{
	struct blkcg_gq *blkg = bio->bi_blkg;
	struct ioc *ioc = rqos_to_ioc(rqos);
	struct ioc_gq *iocg = blkg_to_iocg(blkg);
	struct ioc_now now;
	struct iocg_wait wait;
	u64 abs_cost, cost, vtime;
	bool use_debt, ioc_locked;
	unsigned long flags;

	// The root group at level 0 is not controlled. iocg can be null because blk_iocost_init
	// attaches the rqos before it activates the policy.
	if (!ioc->enabled || !iocg || !iocg->level)
		return;
	abs_cost = calc_vtime_cost(bio, iocg, false);
	if (!abs_cost)
		return;
	if (!iocg_activate(iocg, &now))
		return;
	// The cursor moves when the bio is priced and not when it completes, so the next bio is
	// compared with this one even while it still waits.
	iocg->cursor = bio_end_sector(bio);
	vtime = (u64)atomic64_read(&iocg->vtime);
	cost = adjust_inuse_and_calc_cost(iocg, vtime, abs_cost, &now);

	/* The fast path tests without locks: a stale answer sends one bio
	 * the slow way, or lets one through. */
	if (!waitqueue_active(&iocg->waitq) && !iocg->abs_vdebt && time_before_eq64(vtime + cost, now.vnow)) {
		iocg_commit_bio(iocg, bio, abs_cost, cost);
		return;
	}
	/* What must not wait is issued now and owed. */
	use_debt = bio_issue_as_root(bio) || fatal_signal_pending(current);
	// Debt changes weights and so needs ioc->lock. That lock goes outside waitq.lock, so the
	// choice has to be made before either is taken.
	ioc_locked = use_debt || READ_ONCE(iocg->abs_vdebt);
retry_lock:
	iocg_lock(iocg, ioc_locked, &flags);
	// The group was deactivated after iocg_activate. Debt and waiting need an active group, so the
	// bio is charged and let through.
	if (unlikely(list_empty(&iocg->active_list))) {
		iocg_unlock(iocg, ioc_locked, &flags);
		iocg_commit_bio(iocg, bio, abs_cost, cost);
		return;
	}
	if (use_debt) {
		iocg_incur_debt(iocg, abs_cost, &now);
		if (iocg_kick_delay(iocg, &now))
			blkcg_schedule_throttle(rqos->disk, (bio->bi_opf & REQ_SWAP) == REQ_SWAP);
		iocg_unlock(iocg, ioc_locked, &flags);
		return;
	}
	/* A group with waiters keeps its whole weight. */
	if (!iocg->abs_vdebt && iocg->inuse != iocg->active) {
		// ioc->lock cannot be taken inside waitq.lock, so the inner lock is dropped and both are
		// taken in order. The state may change in between, hence the jump back to the tests.
		if (!ioc_locked) {
			iocg_unlock(iocg, false, &flags);
			ioc_locked = true;
			goto retry_lock;
		}
		propagate_weights(iocg, iocg->active, iocg->active, true, &now);
	}

	init_waitqueue_func_entry(&wait.wait, iocg_wake_fn);
	// default_wake_function wakes the task it finds here.
	wait.wait.private_ = current;
	wait.bio = bio;
	wait.abs_cost = abs_cost;
	wait.committed = false;
	__add_wait_queue_entry_tail(&iocg->waitq, &wait.wait);
	// The kick runs under the same lock hold as the queueing. It either charges the bio right
	// away, if budget has accrued meanwhile, or leaves the timer set, so the task does not sleep
	// with nothing to wake it.
	iocg_kick_waitq(iocg, ioc_locked, &now);
	iocg_unlock(iocg, ioc_locked, &flags);

	while (true) {
		// The state is set before committed is tested. A wake-up that falls between the test and
		// io_schedule then makes the task runnable again instead of being lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (wait.committed)
			break;
		io_schedule();
	}
	/* The waker took the entry off already. */
	finish_wait(&iocg->waitq, &wait.wait);
}

// Charges a bio that is being merged into a request already issued. It pays for its pages alone
// and is not held back.
void ioc_rqos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio)
{
	struct ioc_gq *iocg = blkg_to_iocg(bio->bi_blkg);
	struct ioc *ioc = rqos_to_ioc(rqos);
	sector_t bio_end = bio_end_sector(bio);
	struct ioc_now now;
	u64 vtime, abs_cost, cost;
	unsigned long flags;

	if (!ioc->enabled || !iocg || !iocg->level)
		return;
	abs_cost = calc_vtime_cost(bio, iocg, true);
	if (!abs_cost)
		return;
	ioc_now(ioc, &now);
	vtime = (u64)atomic64_read(&iocg->vtime);
	cost = adjust_inuse_and_calc_cost(iocg, vtime, abs_cost, &now);

	/* A back merge at the cursor moves it. */
	if (blk_rq_pos(rq) < bio_end && blk_rq_pos(rq) + blk_rq_sectors(rq) == iocg->cursor)
		iocg->cursor = bio_end;
	/* Merges never wait: with budget they are charged, without it
	 * they are owed. */
	if (rq->bio && rq->bio->bi_iocost_cost && time_before_eq64((u64)atomic64_read(&iocg->vtime) + cost, now.vnow)) {
		iocg_commit_bio(iocg, bio, abs_cost, cost);
		return;
	}
	// Debt needs both locks, taken in the same order as iocg_lock with its flag set.
	spin_lock_irqsave(&ioc->lock, flags);
	spin_lock(&iocg->waitq.lock);
	if (likely(!list_empty(&iocg->active_list))) {
		iocg_incur_debt(iocg, abs_cost, &now);
		if (iocg_kick_delay(iocg, &now))
			blkcg_schedule_throttle(rqos->disk, (bio->bi_opf & REQ_SWAP) == REQ_SWAP);
	} else {
		iocg_commit_bio(iocg, bio, abs_cost, cost);
	}
	spin_unlock(&iocg->waitq.lock);
	spin_unlock_irqrestore(&ioc->lock, flags);
}

// Adds at completion what iocg_commit_bio added to vtime at issue, so vtime minus done_vtime is
// the cost still in flight. Bios without a cost are skipped.
void ioc_rqos_done_bio(struct rq_qos *rqos, struct bio *bio)
{
	struct ioc_gq *iocg = blkg_to_iocg(bio->bi_blkg);

	if (iocg && bio->bi_iocost_cost)
		atomic64_add((s64)bio->bi_iocost_cost, &iocg->done_vtime);
}

// Counts a completed request as having met or missed its latency target. A read that took 6 ms, 2
// ms of it transfer by the model, is judged at 4 ms and meets an rlat of 5000 us. The time from
// allocation to start is summed separately as the wait for a request.
void ioc_rqos_done(struct rq_qos *rqos, struct request *rq)
{
	struct ioc *ioc = rqos_to_ioc(rqos);
	struct ioc_pcpu_stat *ccs;
	u64 on_q_ns, rq_wait_ns, size_nsec;
	int pidx, rw;

	// Without both time stamps there is no latency to judge; ioc_qos_write turns the allocation
	// stamp on together with the controller.
	if (!ioc->enabled || !rq->alloc_time_ns || !rq->start_time_ns)
		return;
	switch (req_op(rq)) {
	case REQ_OP_READ:
		pidx = QOS_RLAT;
		rw = 0;
		break;
	case REQ_OP_WRITE:
		pidx = QOS_WLAT;
		rw = 1;
		break;
	default:
		return;
	}
	on_q_ns = blk_time_get_ns() - rq->alloc_time_ns;
	rq_wait_ns = rq->start_time_ns - rq->alloc_time_ns;
	size_nsec = calc_size_vtime_cost(rq, ioc) / VTIME_PER_NSEC;

	// The task may move to another CPU after this line. The counters are atomic, so an addition to
	// the former CPU's copy still counts correctly.
	ccs = raw_cpu_ptr(ioc->pcpu_stat);
	/* Time spent moving the data itself is not latency. */
	if (on_q_ns <= size_nsec || on_q_ns - size_nsec <= (u64)ioc->params.qos[pidx] * NSEC_PER_USEC)
		atomic64_inc(&ccs->missed[rw].nr_met);
	else
		atomic64_inc(&ccs->missed[rw].nr_missed);
	atomic64_add((s64)rq_wait_ns, &ccs->rq_wait_ns);
}

// The depth is one of the inputs of ioc_autop_idx, so a change to or from 1 can select another
// parameter set.
void ioc_rqos_queue_depth_changed(struct rq_qos *rqos)
{
	struct ioc *ioc = rqos_to_ioc(rqos);

	spin_lock_irq(&ioc->lock);
	ioc_refresh_params_disk(ioc, false, rqos->disk);
	spin_unlock_irq(&ioc->lock);
}

// Takes the controller down. The policy goes first, since freeing a group takes ioc->lock, and ioc
// itself is freed last, when its timer can no longer run.
void ioc_rqos_exit(struct rq_qos *rqos)
{
	struct ioc *ioc = rqos_to_ioc(rqos);

	blkcg_deactivate_policy(rqos->disk, &blkcg_policy_iocost);
	/* The timer must not arm itself again once it is shut down. */
	spin_lock_irq(&ioc->lock);
	ioc->running = IOC_STOP;
	spin_unlock_irq(&ioc->lock);
	timer_shutdown_sync(&ioc->timer);
	free_percpu(ioc->pcpu_stat);
	kfree(ioc);
}

} // extern "C"

namespace {

const struct rq_qos_ops ioc_rqos_ops = {
	.throttle = ioc_rqos_throttle,
	.merge = ioc_rqos_merge,
	.done = ioc_rqos_done,
	.done_bio = ioc_rqos_done_bio,
	.queue_depth_changed = ioc_rqos_queue_depth_changed,
	.exit = ioc_rqos_exit,
};

} // namespace

extern "C" {

// Attaches the controller to a disk. It starts out disabled, because the structure is zeroed,
// until ioc_qos_write turns it on. On success ioc belongs to the rqos and ioc_rqos_exit frees it;
// on failure it is freed here and nothing stays attached.
int blk_iocost_init(struct gendisk *disk)
{
	struct ioc *ioc;
	int ret;

	ioc = static_cast<struct ioc *>(kzalloc(sizeof(*ioc), GFP_KERNEL));
	if (!ioc)
		return -ENOMEM;
	ioc->pcpu_stat = alloc_percpu(struct ioc_pcpu_stat);
	if (!ioc->pcpu_stat) {
		kfree(ioc);
		return -ENOMEM;
	}
	spin_lock_init(&ioc->lock);
	timer_setup(&ioc->timer, ioc_timer_fn, 0);
	INIT_LIST_HEAD(&ioc->active_iocgs);
	ioc->running = IOC_IDLE;
	ioc->vtime_base_rate = VTIME_PER_USEC;
	atomic64_set(&ioc->vtime_rate, VTIME_PER_USEC);
	seqcount_init(&ioc->period_seqcount);
	ioc->period_at = blk_time_get_ns() / 1000;
	atomic64_set(&ioc->cur_period, 0);
	atomic_set(&ioc->hweight_gen, 0);

	spin_lock_irq(&ioc->lock);
	ioc->autop_idx = AUTOP_INVALID;
	ioc_refresh_params_disk(ioc, true, disk);
	spin_unlock_irq(&ioc->lock);

	// The rqos goes in before the policy, because ioc_pd_init finds ioc through the queue's chain.
	// The issue callbacks can therefore run before the groups exist, and they test for a null
	// iocg.
	ret = rq_qos_add(&ioc->rqos, disk, RQ_QOS_COST, &ioc_rqos_ops);
	if (ret)
		goto err_free_ioc;
	ret = blkcg_activate_policy(disk, &blkcg_policy_iocost);
	if (ret)
		goto err_del_qos;
	return 0;

err_del_qos:
	rq_qos_del(&ioc->rqos);
err_free_ioc:
	free_percpu(ioc->pcpu_stat);
	kfree(ioc);
	return ret;
}

} // extern "C"

/* Policy callbacks */

namespace {

// Weights are stored in units of WEIGHT_ONE and the files show whole numbers, so a new cgroup
// starts with a default of 100.
struct blkcg_policy_data *ioc_cpd_alloc(gfp_t gfp)
{
	struct ioc_cgrp *iocc = static_cast<struct ioc_cgrp *>(kzalloc(sizeof(*iocc), gfp));

	if (!iocc)
		return nullptr;
	iocc->dfl_weight = 100 * WEIGHT_ONE;
	return &iocc->cpd;
}

void ioc_cpd_free(struct blkcg_policy_data *cpd) { kfree(container_of(cpd, struct ioc_cgrp, cpd)); }

// Allocates a group with room for its ancestors behind it. The array holds an entry for each level
// including its own: a group at level 2 needs three, for the root, its parent and itself.
struct blkg_policy_data *ioc_pd_alloc(struct gendisk *disk, struct blkcg *blkcg, gfp_t gfp)
{
	int levels = blkcg->css.cgroup->level + 1;
	struct ioc_gq *iocg;

	iocg = static_cast<struct ioc_gq *>(
		kzalloc_node(sizeof(*iocg) + levels * sizeof(iocg->ancestors[0]), gfp, disk->node_id));
	if (!iocg)
		return nullptr;
	iocg->pcpu_stat = alloc_percpu_gfp(struct iocg_pcpu_stat, gfp);
	if (!iocg->pcpu_stat) {
		kfree(iocg);
		return nullptr;
	}
	return &iocg->pd;
}

// Ties a new group to the device. Both vtimes start at the clock, so nothing appears to be in
// flight; the group is inactive, and its opening budget comes from iocg_activate.
void ioc_pd_init(struct blkg_policy_data *pd)
{
	struct ioc_gq *iocg = pd_to_iocg(pd);
	struct blkcg_gq *blkg = pd_to_blkg(&iocg->pd);
	struct ioc *ioc = q_to_ioc(blkg->q);
	struct ioc_now now;
	struct blkcg_gq *tblkg;
	unsigned long flags;

	ioc_now(ioc, &now);
	iocg->ioc = ioc;
	atomic64_set(&iocg->vtime, (s64)now.vnow);
	atomic64_set(&iocg->done_vtime, (s64)now.vnow);
	atomic64_set(&iocg->active_period, atomic64_read(&ioc->cur_period));
	INIT_LIST_HEAD(&iocg->active_list);
	INIT_LIST_HEAD(&iocg->walk_list);
	INIT_LIST_HEAD(&iocg->surplus_list);
	iocg->hweight_active = WEIGHT_ONE;
	iocg->hweight_inuse = WEIGHT_ONE;
	init_waitqueue_head(&iocg->waitq);
	hrtimer_init(&iocg->waitq_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	iocg->waitq_timer.function = iocg_waitq_timer_fn;
	iocg->level = blkg->blkcg->css.cgroup->level;
	// Each group is stored at the index of its own level, the group itself included. Its level is
	// set just above, and its ancestors must have theirs set already.
	for (tblkg = blkg; tblkg; tblkg = tblkg->parent) {
		struct ioc_gq *tiocg = blkg_to_iocg(tblkg);

		iocg->ancestors[tiocg->level] = tiocg;
	}
	spin_lock_irqsave(&ioc->lock, flags);
	weight_updated(iocg, &now);
	spin_unlock_irqrestore(&ioc->lock, flags);
}

// Frees a group. ioc is null if ioc_pd_init did not run, and then there is neither a weight to
// withdraw nor a timer to cancel.
void ioc_pd_free(struct blkg_policy_data *pd)
{
	struct ioc_gq *iocg = pd_to_iocg(pd);
	struct ioc *ioc = iocg->ioc;
	unsigned long flags;

	if (ioc) {
		spin_lock_irqsave(&ioc->lock, flags);
		if (!list_empty(&iocg->active_list)) {
			struct ioc_now now;

			ioc_now(ioc, &now);
			// Takes the group's active weight out of its ancestors' sums, so that the remaining
			// groups share the device without it.
			propagate_weights(iocg, 0, 0, false, &now);
			list_del_init(&iocg->active_list);
		}
		WARN_ON_ONCE(!list_empty(&iocg->walk_list));
		WARN_ON_ONCE(!list_empty(&iocg->surplus_list));
		spin_unlock_irqrestore(&ioc->lock, flags);
		// Cancelled without ioc->lock held: hrtimer_cancel waits for a running callback, and
		// iocg_waitq_timer_fn may itself be waiting for that lock.
		hrtimer_cancel(&iocg->waitq_timer);
	}
	free_percpu(iocg->pcpu_stat);
	kfree(iocg);
}

void ioc_pd_stat(struct blkg_policy_data *pd, struct seq_file *s)
{
	struct ioc_gq *iocg = pd_to_iocg(pd);
	struct ioc *ioc = iocg->ioc;

	if (!ioc->enabled)
		return;
	if (iocg->level == 0) {
		// Hundredths of a percent, rounded to nearest: a base rate of 1.5 times nominal gives
		// 15000 and prints as 150.00.
		unsigned int vp10k = (unsigned int)((ioc->vtime_base_rate * 10000 + VTIME_PER_USEC / 2) / VTIME_PER_USEC);

		seq_printf(s, " cost.vrate=%u.%02u", vp10k / 100, vp10k % 100);
	}
	seq_printf(s, " cost.usage=%llu", (unsigned long long)iocg->last_stat.usage_us);
	if (blkcg_debug_stats)
		seq_printf(s, " cost.wait=%llu cost.indebt=%llu cost.indelay=%llu",
			   (unsigned long long)iocg->last_stat.wait_us, (unsigned long long)iocg->last_stat.indebt_us,
			   (unsigned long long)iocg->last_stat.indelay_us);
}

/* The files */

u64 ioc_weight_prfill(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	const char *dname = blkg_dev_name(pd->blkg);
	struct ioc_gq *iocg = pd_to_iocg(pd);

	// A group without a weight of its own for the device prints no line, as the default line
	// covers it.
	if (dname && iocg->cfg_weight)
		seq_printf(sf, "%s %u\n", dname, iocg->cfg_weight / WEIGHT_ONE);
	return 0;
}

int ioc_weight_show(struct seq_file *sf, void *v)
{
	struct blkcg *blkcg = css_to_blkcg(seq_css(sf));
	struct ioc_cgrp *iocc = blkcg_to_iocc(blkcg);

	seq_printf(sf, "default %u\n", iocc->dfl_weight / WEIGHT_ONE);
	blkcg_print_blkgs(sf, blkcg, ioc_weight_prfill, &blkcg_policy_iocost, 0, false);
	return 0;
}

// Accepts "200" or "default 200" for the cgroup's default, and "8:16 200" or "8:16 default" for
// one device. The colon tells the two forms apart. Weights run from 1 to 10000.
ssize_t ioc_weight_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	struct ioc_cgrp *iocc = blkcg_to_iocc(blkcg);
	struct blkg_conf_ctx ctx;
	struct ioc_now now;
	struct ioc_gq *iocg;
	u32 v;
	int ret;

	if (!strchr(buf, ':')) {
		struct blkcg_gq *blkg;

		if (!sscanf(buf, "default %u", &v) && !sscanf(buf, "%u", &v))
			return -EINVAL;
		if (v < 1 || v > 10000)
			return -EINVAL;
		spin_lock_irq(&blkcg->lock);
		iocc->dfl_weight = v * WEIGHT_ONE;
		// The new default is applied to the cgroup's groups on each device. One with a weight of
		// its own keeps it, since weight_updated prefers cfg_weight.
		hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
			struct ioc_gq *g = blkg_to_iocg(blkg);

			if (g) {
				// Interrupts are already off from taking blkcg->lock, so the plain lock is enough
				// here.
				spin_lock(&g->ioc->lock);
				ioc_now(g->ioc, &now);
				weight_updated(g, &now);
				spin_unlock(&g->ioc->lock);
			}
		}
		spin_unlock_irq(&blkcg->lock);
		return (ssize_t)nbytes;
	}

	blkg_conf_init(&ctx, buf);
	ret = blkg_conf_prep(blkcg, &blkcg_policy_iocost, &ctx);
	if (ret)
		goto err;
	iocg = blkg_to_iocg(ctx.blkg);
	if (!strncmp(ctx.body, "default", 7)) {
		// A stored 0 means no weight of its own, so weight_updated goes back to the cgroup's
		// default.
		v = 0;
	} else {
		if (!sscanf(ctx.body, "%u", &v) || v < 1 || v > 10000) {
			ret = -EINVAL;
			goto err;
		}
	}
	spin_lock(&iocg->ioc->lock);
	iocg->cfg_weight = v * WEIGHT_ONE;
	ioc_now(iocg->ioc, &now);
	weight_updated(iocg, &now);
	spin_unlock(&iocg->ioc->lock);
	blkg_conf_exit(&ctx);
	return (ssize_t)nbytes;
err:
	blkg_conf_exit(&ctx);
	return ret;
}

// Percentages are held in parts per million and printed with two decimals: 950000 gives 95 and 00.
// The lock keeps the line from mixing old and new parameters.
u64 ioc_qos_prfill(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	const char *dname = blkg_dev_name(pd->blkg);
	struct ioc *ioc = pd_to_iocg(pd)->ioc;
	const u32 *qos = ioc->params.qos;

	if (!dname)
		return 0;
	spin_lock(&ioc->lock);
	seq_printf(sf, "%s enable=%d ctrl=%s rpct=%u.%02u rlat=%u wpct=%u.%02u wlat=%u min=%u.%02u max=%u.%02u\n",
		   dname, ioc->enabled, ioc->user_qos_params ? "user" : "auto", qos[QOS_RPPM] / 10000,
		   qos[QOS_RPPM] % 10000 / 100, qos[QOS_RLAT], qos[QOS_WPPM] / 10000, qos[QOS_WPPM] % 10000 / 100,
		   qos[QOS_WLAT], qos[QOS_MIN] / 10000, qos[QOS_MIN] % 10000 / 100, qos[QOS_MAX] / 10000,
		   qos[QOS_MAX] % 10000 / 100);
	spin_unlock(&ioc->lock);
	return 0;
}

/* A root-only file: one line per disk the controller is attached to. */
int ioc_print_disks(struct seq_file *sf, u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int))
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), prfill, &blkcg_policy_iocost, 0, false);
	return 0;
}

int ioc_qos_show(struct seq_file *sf, void *v) { return ioc_print_disks(sf, ioc_qos_prfill); }

enum { QOS_ENABLE, QOS_CTRL, NR_QOS_CTRL_PARAMS };

const match_table_t qos_ctrl_tokens = {
	{QOS_ENABLE, "enable=%u"},
	{QOS_CTRL, "ctrl=%s"},
	{NR_QOS_CTRL_PARAMS, nullptr},
};

// The token numbers are the indices into the qos array, so the parser can store a value under the
// token it matched.
const match_table_t qos_tokens = {
	{QOS_RPPM, "rpct=%s"}, {QOS_RLAT, "rlat=%u"}, {QOS_WPPM, "wpct=%s"}, {QOS_WLAT, "wlat=%u"},
	{QOS_MIN, "min=%s"},   {QOS_MAX, "max=%s"},   {NR_QOS_PARAMS, nullptr},
};

/* "auto" or "user" of a ctrl= token; -EINVAL for anything else. */
int parse_ctrl(substring_t *arg, bool *user)
{
	char buf[32];

	match_strlcpy(buf, arg, sizeof(buf));
	if (!strcmp(buf, "auto"))
		*user = false;
	else if (!strcmp(buf, "user"))
		*user = true;
	else
		return -EINVAL;
	return 0;
}

/* A percentage with up to two decimals into hundredths. */
int parse_pct(substring_t *arg, s64 *v)
{
	char buf[32];

	// A string that does not fit is refused, because its truncated form could still parse as a
	// different number.
	if (match_strlcpy(buf, arg, sizeof(buf)) >= sizeof(buf))
		return -EINVAL;
	return cgroup_parse_float(buf, 2, v);
}

/* The disk a root-only cost file names, with the controller attached
 * and the queue frozen and quiesced; 0 or the error, ctx left to the
 * caller's blkg_conf_exit. */
int ioc_conf_begin(struct kernfs_open_file *of, struct blkg_conf_ctx *ctx, char *input, struct ioc **iocp)
{
	struct gendisk *disk;
	struct ioc *ioc;
	int ret;

	blkg_conf_init(ctx, input);
	ret = blkg_conf_open_bdev(ctx);
	if (ret)
		return ret;
	disk = ctx->bdev->bd_disk;
	if (!queue_is_mq(disk->queue))
		return -EOPNOTSUPP;
	ioc = q_to_ioc(disk->queue);
	if (!ioc) {
		// The first write to a cost file attaches the controller. blk_iocost_init returns a status
		// and not the object, hence the second lookup.
		ret = blk_iocost_init(disk);
		if (ret)
			return ret;
		ioc = q_to_ioc(disk->queue);
	}
	// Freezing waits for the I/O in progress and holds new I/O back, so no bio is priced while the
	// parameters change. It comes before ioc->lock because it sleeps.
	blk_mq_freeze_queue(disk->queue);
	blk_mq_quiesce_queue(disk->queue);
	*iocp = ioc;
	return 0;
}

// Undoes ioc_conf_begin in reverse order. The blkg_conf_ctx remains for the caller to release.
void ioc_conf_end(struct gendisk *disk)
{
	blk_mq_unquiesce_queue(disk->queue);
	blk_mq_unfreeze_queue(disk->queue);
}

} // namespace

// Parses key=value words into the caller's copies, cutting up body as it goes. Setting a parameter
// also sets user, so the order counts: after "rlat=100 ctrl=auto" user is false, after "ctrl=auto
// rlat=100" it is true. On error the copies may be half changed and must be thrown away.
int ioc_qos_parse(char *body, u32 qos[NR_QOS_PARAMS], bool *enable, bool *user)
{
	char *p;

	while ((p = strsep(&body, " \t\n"))) {
		substring_t args[MAX_OPT_ARGS];
		unsigned int v;
		s64 pct;
		int tok;

		if (!*p)
			continue;
		switch (match_token(p, qos_ctrl_tokens, args)) {
		case QOS_ENABLE:
			if (match_uint(&args[0], &v))
				return -EINVAL;
			*enable = v;
			continue;
		case QOS_CTRL:
			if (parse_ctrl(&args[0], user))
				return -EINVAL;
			continue;
		}
		tok = match_token(p, qos_tokens, args);
		switch (tok) {
		case QOS_RPPM:
		case QOS_WPPM:
			// parse_pct gives hundredths of a percent: "95" becomes 9500, which is stored as
			// 950000 parts per million. The limit of 10000 is 100 percent.
			if (parse_pct(&args[0], &pct) || pct < 0 || pct > 10000)
				return -EINVAL;
			qos[tok] = (u32)(pct * 100);
			break;
		case QOS_RLAT:
		case QOS_WLAT:
			if (match_uint(&args[0], &v))
				return -EINVAL;
			qos[tok] = v;
			break;
		case QOS_MIN:
		case QOS_MAX:
			if (parse_pct(&args[0], &pct) || pct < 0)
				return -EINVAL;
			// The vrate limits may exceed 100 percent, so they are clamped to the supported range
			// instead of refused.
			qos[tok] = (u32)clamp_t(s64, pct * 100, VRATE_MIN_PPM, VRATE_MAX_PPM);
			break;
		default:
			return -EINVAL;
		}
		*user = true;
	}
	// Checked after the last word, since min and max may come in either order, and one given alone
	// is tested against the value already set.
	if (qos[QOS_MIN] > qos[QOS_MAX])
		return -EINVAL;
	return 0;
}

namespace {

// Applies a line written to cost.qos: it parses into copies, switches the controller on or off,
// stores the parameters and recomputes what derives from them, with the queue frozen throughout.
ssize_t ioc_qos_write(struct kernfs_open_file *of, char *input, size_t nbytes, loff_t off)
{
	struct blkg_conf_ctx ctx;
	struct gendisk *disk;
	struct ioc *ioc;
	u32 qos[NR_QOS_PARAMS];
	bool enable, user;
	int ret;

	ret = ioc_conf_begin(of, &ctx, input, &ioc);
	if (ret)
		goto out;
	disk = ctx.bdev->bd_disk;
	spin_lock_irq(&ioc->lock);
	// Starting from the current values lets a line name just the parameters it changes, and a
	// parse error leaves the device as it was.
	memcpy(qos, ioc->params.qos, sizeof(qos));
	enable = ioc->enabled;
	user = ioc->user_qos_params;
	ret = ioc_qos_parse(ctx.body, qos, &enable, &user);
	if (ret) {
		spin_unlock_irq(&ioc->lock);
		ioc_conf_end(disk);
		goto out;
	}
	if (enable && !ioc->enabled) {
		// ioc_rqos_done depends on both: the accounting for the request's size and the flag for
		// its allocation time.
		blk_stat_enable_accounting(disk->queue);
		blk_queue_flag_set(QUEUE_FLAG_RQ_ALLOC_TIME, disk->queue);
		ioc->enabled = true;
	} else if (!enable && ioc->enabled) {
		blk_stat_disable_accounting(disk->queue);
		blk_queue_flag_clear(QUEUE_FLAG_RQ_ALLOC_TIME, disk->queue);
		ioc->enabled = false;
	}
	if (user) {
		memcpy(ioc->params.qos, qos, sizeof(qos));
		ioc->user_qos_params = true;
	} else {
		ioc->user_qos_params = false;
	}
	// Forced, because the values can change while the index stays. This is also what restores the
	// built-in set when user is false.
	ioc_refresh_params_disk(ioc, true, disk);
	spin_unlock_irq(&ioc->lock);
	// The default writeback throttling steps aside while this controller is on, and comes back
	// when it is off.
	if (enable)
		wbt_disable_default(disk);
	else
		wbt_enable_default(disk);
	ioc_conf_end(disk);
out:
	blkg_conf_exit(&ctx);
	return ret ?: (ssize_t)nbytes;
}

u64 ioc_cost_model_prfill(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	const char *dname = blkg_dev_name(pd->blkg);
	struct ioc *ioc = pd_to_iocg(pd)->ioc;
	const u64 *u = ioc->params.i_lcoefs;

	if (!dname)
		return 0;
	spin_lock(&ioc->lock);
	seq_printf(sf, "%s ctrl=%s model=linear rbps=%llu rseqiops=%llu rrandiops=%llu wbps=%llu wseqiops=%llu "
		       "wrandiops=%llu\n",
		   dname, ioc->user_cost_model ? "user" : "auto", (unsigned long long)u[I_LCOEF_RBPS],
		   (unsigned long long)u[I_LCOEF_RSEQIOPS], (unsigned long long)u[I_LCOEF_RRANDIOPS],
		   (unsigned long long)u[I_LCOEF_WBPS], (unsigned long long)u[I_LCOEF_WSEQIOPS],
		   (unsigned long long)u[I_LCOEF_WRANDIOPS]);
	spin_unlock(&ioc->lock);
	return 0;
}

int ioc_cost_model_show(struct seq_file *sf, void *v) { return ioc_print_disks(sf, ioc_cost_model_prfill); }

enum { COST_CTRL, COST_MODEL, NR_COST_CTRL_PARAMS };

const match_table_t cost_ctrl_tokens = {
	{COST_CTRL, "ctrl=%s"},
	{COST_MODEL, "model=%s"},
	{NR_COST_CTRL_PARAMS, nullptr},
};

const match_table_t i_lcoef_tokens = {
	{I_LCOEF_RBPS, "rbps=%u"},	   {I_LCOEF_RSEQIOPS, "rseqiops=%u"}, {I_LCOEF_RRANDIOPS, "rrandiops=%u"},
	{I_LCOEF_WBPS, "wbps=%u"},	   {I_LCOEF_WSEQIOPS, "wseqiops=%u"}, {I_LCOEF_WRANDIOPS, "wrandiops=%u"},
	{NR_I_LCOEFS, nullptr},
};

} // namespace

// Parses cost.model words in the way of ioc_qos_parse: a rate also sets user, and a later
// ctrl=auto clears it. model accepts the word linear and stores nothing. The rates are read as
// 64-bit numbers.
int ioc_cost_model_parse(char *body, u64 i_lcoefs[NR_I_LCOEFS], bool *user)
{
	char *p;

	while ((p = strsep(&body, " \t\n"))) {
		substring_t args[MAX_OPT_ARGS];
		char buf[32];
		u64 v;
		int tok;

		if (!*p)
			continue;
		switch (match_token(p, cost_ctrl_tokens, args)) {
		case COST_CTRL:
			if (parse_ctrl(&args[0], user))
				return -EINVAL;
			continue;
		case COST_MODEL:
			match_strlcpy(buf, &args[0], sizeof(buf));
			if (strcmp(buf, "linear"))
				return -EINVAL;
			continue;
		}
		tok = match_token(p, i_lcoef_tokens, args);
		if (tok == NR_I_LCOEFS || match_u64(&args[0], &v))
			return -EINVAL;
		i_lcoefs[tok] = v;
		*user = true;
	}
	return 0;
}

namespace {

// Like ioc_qos_write, for the cost model: the rates are parsed into a copy and stored only when
// the whole line is valid. The forced refresh then derives the coefficients, from the user's rates
// or the built-in ones.
ssize_t ioc_cost_model_write(struct kernfs_open_file *of, char *input, size_t nbytes, loff_t off)
{
	struct blkg_conf_ctx ctx;
	struct gendisk *disk;
	struct ioc *ioc;
	u64 u[NR_I_LCOEFS];
	bool user;
	int ret;

	ret = ioc_conf_begin(of, &ctx, input, &ioc);
	if (ret)
		goto out;
	disk = ctx.bdev->bd_disk;
	spin_lock_irq(&ioc->lock);
	memcpy(u, ioc->params.i_lcoefs, sizeof(u));
	user = ioc->user_cost_model;
	ret = ioc_cost_model_parse(ctx.body, u, &user);
	if (!ret) {
		if (user) {
			memcpy(ioc->params.i_lcoefs, u, sizeof(u));
			ioc->user_cost_model = true;
		} else {
			ioc->user_cost_model = false;
		}
		ioc_refresh_params_disk(ioc, true, disk);
	}
	spin_unlock_irq(&ioc->lock);
	ioc_conf_end(disk);
out:
	blkg_conf_exit(&ctx);
	return ret ?: (ssize_t)nbytes;
}

// weight exists in each cgroup below the root, and the two cost files in the root alone, as they
// describe devices. The empty entry ends the table.
struct cftype ioc_files[] = {
	{
		.name = "weight",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = ioc_weight_show,
		.write = ioc_weight_write,
	},
	{
		.name = "cost.qos",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = ioc_qos_show,
		.write = ioc_qos_write,
	},
	{
		.name = "cost.model",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = ioc_cost_model_show,
		.write = ioc_cost_model_write,
	},
	{},
};

} // namespace

extern "C" {

// Connects the callbacks to the cgroup layer. Data per cgroup holds the default weight, data per
// cgroup and disk holds the ioc_gq.
struct blkcg_policy blkcg_policy_iocost = {
	.dfl_cftypes = ioc_files,
	.cpd_alloc_fn = ioc_cpd_alloc,
	.cpd_free_fn = ioc_cpd_free,
	.pd_alloc_fn = ioc_pd_alloc,
	.pd_init_fn = ioc_pd_init,
	.pd_free_fn = ioc_pd_free,
	.pd_stat_fn = ioc_pd_stat,
};

int ioc_init(void) { return blkcg_policy_register(&blkcg_policy_iocost); }

void ioc_exit(void) { blkcg_policy_unregister(&blkcg_policy_iocost); }

} // extern "C"

device_initcall(ioc_init);
