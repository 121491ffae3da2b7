/* The I/O cost controller's period: once a period while any group is
 * active, the timer measures how many requests missed their latency
 * targets, wakes or deactivates groups, collects their usage, lets
 * groups with spare budget donate it to those short of it, moves the
 * vrate by how busy the device was, forgives debt on an idle device and
 * starts the next period. Everything here runs in the timer with
 * ioc->lock held, except the lock-free latency collection at its start. */
#include <korvu/blk-cgroup.h>
#include <korvu/cgroup.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <trace/events/iocost.h>

#include "blk-iocost.h"

namespace {

/* Percent of the vrate moved per period, by the busy level's size. */
const u8 vrate_adj_pct[] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2,
			    2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8, 16};
static_assert(sizeof(vrate_adj_pct) == 53);

u64 div_round_up(u64 a, u64 b) { return (a + b - 1) / b; }

bool iocg_is_idle(struct ioc_gq *iocg)
{
	struct ioc *ioc = iocg->ioc;

	/* Issued this period, or I/O in flight. */
	if (atomic64_read(&iocg->active_period) == atomic64_read(&ioc->cur_period))
		return false;
	if (atomic64_read(&iocg->done_vtime) != atomic64_read(&iocg->vtime))
		return false;
	return true;
}

void ioc_lat_stat(struct ioc *ioc, u32 *missed_ppm_ar, u32 *rq_wait_pct_p)
{
	u32 nr_met[2] = {}, nr_missed[2] = {};
	u64 rq_wait_ns = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct ioc_pcpu_stat *stat = per_cpu_ptr(ioc->pcpu_stat, cpu);
		u64 this_rq_wait_ns;

		for (int rw = 0; rw < 2; rw++) {
			u32 this_met = (u32)atomic64_read(&stat->missed[rw].nr_met);
			u32 this_missed = (u32)atomic64_read(&stat->missed[rw].nr_missed);

			nr_met[rw] += this_met - stat->missed[rw].last_met;
			nr_missed[rw] += this_missed - stat->missed[rw].last_missed;
			stat->missed[rw].last_met = this_met;
			stat->missed[rw].last_missed = this_missed;
		}
		this_rq_wait_ns = (u64)atomic64_read(&stat->rq_wait_ns);
		rq_wait_ns += this_rq_wait_ns - stat->last_rq_wait_ns;
		stat->last_rq_wait_ns = this_rq_wait_ns;
	}
	for (int rw = 0; rw < 2; rw++) {
		if (nr_met[rw] + nr_missed[rw])
			missed_ppm_ar[rw] =
				(u32)div_round_up((u64)nr_missed[rw] * MILLION, (u64)nr_met[rw] + nr_missed[rw]);
		else
			missed_ppm_ar[rw] = 0;
	}
	*rq_wait_pct_p = (u32)(rq_wait_ns * 100 / ((u64)ioc->period_us * NSEC_PER_USEC));
}

void iocg_flush_stat_upward(struct ioc_gq *iocg)
{
	if (iocg->level > 0) {
		struct iocg_stat *parent_stat = &iocg->ancestors[iocg->level - 1]->stat;

		parent_stat->usage_us += iocg->stat.usage_us - iocg->last_stat.usage_us;
		parent_stat->wait_us += iocg->stat.wait_us - iocg->last_stat.wait_us;
		parent_stat->indebt_us += iocg->stat.indebt_us - iocg->last_stat.indebt_us;
		parent_stat->indelay_us += iocg->stat.indelay_us - iocg->last_stat.indelay_us;
	}
	iocg->last_stat = iocg->stat;
}

void iocg_flush_stat_leaf(struct ioc_gq *iocg, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	u64 abs_vusage = 0;
	unsigned int cpu;

	lockdep_assert_held(&iocg->ioc->lock);
	for_each_possible_cpu(cpu)
		abs_vusage += (u64)atomic64_read(&per_cpu_ptr(iocg->pcpu_stat, cpu)->abs_vusage);
	iocg->usage_delta_us = (abs_vusage - iocg->last_stat_abs_vusage) / ioc->vtime_base_rate;
	iocg->last_stat_abs_vusage = abs_vusage;
	iocg->stat.usage_us += iocg->usage_delta_us;
	iocg_flush_stat_upward(iocg);
}

/* Appends the ancestors of iocg not yet on a walk list, shallowest
 * first, so that a parent always comes before its children. */
void iocg_build_inner_walk(struct ioc_gq *iocg, struct list_head *inner_walk)
{
	int lvl;

	WARN_ON_ONCE(!list_empty(&iocg->walk_list));
	for (lvl = iocg->level - 1; lvl >= 0; lvl--)
		if (!list_empty(&iocg->ancestors[lvl]->walk_list))
			break;
	while (++lvl <= iocg->level - 1)
		list_add_tail(&iocg->ancestors[lvl]->walk_list, inner_walk);
}

bool ioc_check_iocgs(struct ioc *ioc, struct ioc_now *now, int *nr_debtors)
{
	struct ioc_gq *iocg, *tiocg;

	*nr_debtors = 0;
	list_for_each_entry_safe(iocg, tiocg, &ioc->active_iocgs, active_list) {
		if (!waitqueue_active(&iocg->waitq) && !iocg->abs_vdebt && !iocg->delay && !iocg_is_idle(iocg))
			continue;
		spin_lock(&iocg->waitq.lock);
		/* The open intervals count up to now. */
		if (iocg->wait_since) {
			iocg->stat.wait_us += now->now - iocg->wait_since;
			iocg->wait_since = now->now;
		}
		if (iocg->indebt_since) {
			iocg->stat.indebt_us += now->now - iocg->indebt_since;
			iocg->indebt_since = now->now;
		}
		if (iocg->indelay_since) {
			iocg->stat.indelay_us += now->now - iocg->indelay_since;
			iocg->indelay_since = now->now;
		}
		if (waitqueue_active(&iocg->waitq) || iocg->abs_vdebt || iocg->delay) {
			/* Waiters may have slept on an older vrate. */
			iocg_kick_waitq(iocg, true, now);
			if (iocg->abs_vdebt || iocg->delay)
				(*nr_debtors)++;
		} else if (iocg_is_idle(iocg)) {
			/* Budget above the target is dropped and counted as
			 * error of the clock. */
			s64 excess = (s64)(now->vnow - (u64)atomic64_read(&iocg->vtime) - (u64)ioc->margins.target);

			if (excess > 0) {
				u32 old_hwi;

				current_hweight(iocg, nullptr, &old_hwi);
				ioc->vtime_err -= (s64)((u64)excess * old_hwi / WEIGHT_ONE);
			}
			trace_iocost_iocg_idle(iocg, now, (u64)atomic64_read(&iocg->active_period),
					       (u64)atomic64_read(&ioc->cur_period), (u64)atomic64_read(&iocg->vtime));
			__propagate_weights(iocg, 0, 0, false, now);
			list_del_init(&iocg->active_list);
		}
		spin_unlock(&iocg->waitq.lock);
	}
	commit_weights(ioc);
	return true;
}

void ioc_forgive_debts(struct ioc *ioc, u64 usage_us_sum, int nr_debtors, struct ioc_now *now)
{
	struct ioc_gq *iocg;
	u64 dur, usage_pct, nr_cycles, nr_cycles_shift;

	if (!nr_debtors) {
		ioc->dfgv_period_at = now->now;
		ioc->dfgv_period_rem = 0;
		ioc->dfgv_usage_us_sum = 0;
		return;
	}
	/* A device missing its targets counts as fully used. */
	if (ioc->busy_level > 0)
		usage_us_sum = max_t(u64, usage_us_sum, ioc->period_us);
	ioc->dfgv_usage_us_sum += usage_us_sum;
	if ((s64)(now->now - ioc->dfgv_period_at) < DFGV_PERIOD)
		return;
	dur = now->now - ioc->dfgv_period_at;
	usage_pct = ioc->dfgv_usage_us_sum * 100 / dur;
	ioc->dfgv_period_at = now->now;
	ioc->dfgv_usage_us_sum = 0;
	if (usage_pct > DFGV_USAGE_PCT) {
		ioc->dfgv_period_rem = 0;
		return;
	}
	nr_cycles = (dur + ioc->dfgv_period_rem) / DFGV_PERIOD;
	ioc->dfgv_period_rem = (dur + ioc->dfgv_period_rem) % DFGV_PERIOD;
	nr_cycles_shift = min_t(u64, nr_cycles, BITS_PER_LONG - 1);

	list_for_each_entry(iocg, &ioc->active_iocgs, active_list) {
		if (!iocg->abs_vdebt && !iocg->delay)
			continue;
		u64 old_debt, old_delay;

		spin_lock(&iocg->waitq.lock);
		old_debt = iocg->abs_vdebt;
		old_delay = iocg->delay;
		if (iocg->abs_vdebt)
			iocg->abs_vdebt = max_t(u64, iocg->abs_vdebt >> nr_cycles_shift, 1);
		if (iocg->delay)
			iocg->delay = max_t(u64, iocg->delay >> nr_cycles_shift, 1);
		iocg_kick_waitq(iocg, true, now);
		trace_iocost_iocg_forgive_debt(iocg, now, (u32)usage_pct, old_debt, iocg->abs_vdebt, old_delay,
					       iocg->delay);
		spin_unlock(&iocg->waitq.lock);
	}
}

} // namespace

u64 ioc_next_base_vrate(struct ioc *ioc, int busy_level)
{
	u64 vrate = ioc->vtime_base_rate;
	u64 vrate_min = ioc->vrate_min, vrate_max = ioc->vrate_max;

	/* Bounds that moved are approached a few percent a period. */
	if (vrate < vrate_min) {
		vrate = min(vrate * (100 + VRATE_CLAMP_ADJ_PCT) / 100, vrate_min);
	} else if (vrate > vrate_max) {
		vrate = max(vrate * (100 - VRATE_CLAMP_ADJ_PCT) / 100, vrate_max);
	} else {
		int idx = min_t(int, busy_level < 0 ? -busy_level : busy_level, (int)sizeof(vrate_adj_pct) - 1);
		u32 adj_pct = vrate_adj_pct[idx];

		if (busy_level > 0)
			adj_pct = 100 - adj_pct;
		else
			adj_pct = 100 + adj_pct;
		vrate = clamp(div_round_up(vrate * adj_pct, 100), vrate_min, vrate_max);
	}
	return vrate;
}

void ioc_refresh_vrate(struct ioc *ioc, struct ioc_now *now)
{
	s64 pleft = (s64)(ioc->period_at + ioc->period_us - now->now);
	s64 vperiod = (s64)((u64)ioc->period_us * ioc->vtime_base_rate);
	s64 vcomp, vcomp_min, vcomp_max;

	lockdep_assert_held(&ioc->lock);
	/* The error is worked off over the rest of the period. */
	if (pleft > 0) {
		vcomp = -(ioc->vtime_err / pleft);
		vcomp_min = -(s64)(ioc->vtime_base_rate >> 1);
		vcomp_max = (s64)ioc->vtime_base_rate;
		vcomp = clamp(vcomp, vcomp_min, vcomp_max);
		ioc->vtime_err += vcomp * pleft;
		atomic64_set(&ioc->vtime_rate, (s64)ioc->vtime_base_rate + vcomp);
	}
	ioc->vtime_err = clamp(ioc->vtime_err, -vperiod, vperiod);
}

extern "C" {

void iocg_flush_stat(struct list_head *target_iocgs, struct ioc_now *now)
{
	LIST_HEAD(inner_walk);
	struct ioc_gq *iocg, *tiocg;

	list_for_each_entry(iocg, target_iocgs, active_list) {
		iocg_flush_stat_leaf(iocg, now);
		iocg_build_inner_walk(iocg, &inner_walk);
	}
	list_for_each_entry_safe_reverse(iocg, tiocg, &inner_walk, walk_list) {
		iocg_flush_stat_upward(iocg);
		list_del_init(&iocg->walk_list);
	}
}

u32 current_hweight_max(struct ioc_gq *iocg)
{
	u32 hwm = WEIGHT_ONE;
	u32 inuse = iocg->active;
	u64 child_inuse_sum;

	lockdep_assert_held(&iocg->ioc->lock);
	for (int lvl = iocg->level - 1; lvl >= 0; lvl--) {
		struct ioc_gq *parent = iocg->ancestors[lvl];
		struct ioc_gq *child = iocg->ancestors[lvl + 1];

		child_inuse_sum = parent->child_inuse_sum + inuse - child->inuse;
		hwm = (u32)((u64)hwm * inuse / child_inuse_sum);
		inuse = (u32)div_round_up((u64)parent->active * child_inuse_sum, parent->child_active_sum);
	}
	return max_t(u32, hwm, 1);
}

u32 hweight_after_donation(struct ioc_gq *iocg, u32 old_hwi, u32 hwm, u32 usage, struct ioc_now *now)
{
	struct ioc *ioc = iocg->ioc;
	u64 vtime = (u64)atomic64_read(&iocg->vtime);
	s64 excess, delta, target, new_hwi;

	/* A debtor gives everything. */
	if (iocg->abs_vdebt)
		return 1;
	/* Waiters, or less than the minimum margin of budget: no donation. */
	if (waitqueue_active(&iocg->waitq) || time_after64(vtime, now->vnow - (u64)ioc->margins.min))
		return hwm;
	/* Budget above the target is dropped, so a donor starts the next
	 * period at the target. */
	excess = (s64)(now->vnow - vtime - (u64)ioc->margins.target);
	if (excess > 0) {
		atomic64_add(excess, &iocg->vtime);
		atomic64_add(excess, &iocg->done_vtime);
		vtime += (u64)excess;
		ioc->vtime_err -= (s64)((u64)excess * old_hwi / WEIGHT_ONE);
	}
	/* Spending usage over the next period leaves the target margin. */
	delta = (s64)WEIGHT_ONE * (s64)(now->vnow - vtime) / (s64)(now->vnow - ioc->period_at_vtime);
	target = WEIGHT_ONE * MARGIN_TARGET_PCT / 100;
	new_hwi = (s64)WEIGHT_ONE * usage / (WEIGHT_ONE - target + delta);
	return (u32)clamp_t(s64, new_hwi, 1, hwm);
}

void transfer_surpluses(struct list_head *surpluses, struct ioc_now *now)
{
	LIST_HEAD(over_hwa);
	LIST_HEAD(inner_walk);
	struct ioc_gq *iocg, *tiocg, *root_iocg;
	u32 after_sum, over_sum, over_target, gamma;

	/* The kept shares must stay below the whole: those above their own
	 * hwa are scaled down in proportion. */
	after_sum = 0;
	over_sum = 0;
	list_for_each_entry(iocg, surpluses, surplus_list) {
		u32 hwa;

		current_hweight(iocg, &hwa, nullptr);
		after_sum += iocg->hweight_after_donation;
		if (iocg->hweight_after_donation > hwa) {
			over_sum += iocg->hweight_after_donation;
			list_add(&iocg->walk_list, &over_hwa);
		}
	}
	if (after_sum >= WEIGHT_ONE) {
		u32 over_delta = after_sum - (WEIGHT_ONE - 1);

		WARN_ON_ONCE(over_sum <= over_delta);
		over_target = over_sum - over_delta;
	} else {
		over_target = 0;
	}
	list_for_each_entry_safe(iocg, tiocg, &over_hwa, walk_list) {
		if (over_target)
			iocg->hweight_after_donation =
				(u32)((u64)iocg->hweight_after_donation * over_target / over_sum);
		list_del_init(&iocg->walk_list);
	}

	list_for_each_entry(iocg, surpluses, surplus_list)
		iocg_build_inner_walk(iocg, &inner_walk);
	root_iocg = list_first_entry(&inner_walk, struct ioc_gq, walk_list);
	WARN_ON_ONCE(root_iocg->level > 0);
	list_for_each_entry(iocg, &inner_walk, walk_list) {
		iocg->child_adjusted_sum = 0;
		iocg->hweight_donating = 0;
		iocg->hweight_after_donation = 0;
	}

	/* Donating and kept shares, summed up the tree. */
	list_for_each_entry(iocg, surpluses, surplus_list) {
		struct ioc_gq *parent = iocg->ancestors[iocg->level - 1];

		parent->hweight_donating += iocg->hweight_donating;
		parent->hweight_after_donation += iocg->hweight_after_donation;
	}
	list_for_each_entry_reverse(iocg, &inner_walk, walk_list) {
		if (iocg->level > 0) {
			struct ioc_gq *parent = iocg->ancestors[iocg->level - 1];

			parent->hweight_donating += iocg->hweight_donating;
			parent->hweight_after_donation += iocg->hweight_after_donation;
		}
	}

	/* Inner groups' hwa, and the shares bounded by it. */
	list_for_each_entry(iocg, &inner_walk, walk_list) {
		if (iocg->level) {
			struct ioc_gq *parent = iocg->ancestors[iocg->level - 1];

			iocg->hweight_active = (u32)div_round_up((u64)parent->hweight_active * iocg->active,
								 parent->child_active_sum);
		}
		iocg->hweight_donating = min(iocg->hweight_donating, iocg->hweight_active);
		iocg->hweight_after_donation = min(iocg->hweight_after_donation, iocg->hweight_donating - 1);
		if (WARN_ON_ONCE(iocg->hweight_active <= 1 || iocg->hweight_donating <= 1 ||
				 iocg->hweight_after_donation == 0)) {
			char path[128];

			cgroup_path_ns(iocg_to_blkg(iocg)->blkcg->css.cgroup, path, sizeof(path), &init_cgroup_ns);
			pr_warn("iocg: invalid donation weights in %s: active=%u donating=%u after=%u\n", path,
				iocg->hweight_active, iocg->hweight_donating, iocg->hweight_after_donation);
		}
	}

	/* The factor by which the budgets of those who do not donate grow. */
	gamma = (u32)div_round_up((u64)(WEIGHT_ONE - root_iocg->hweight_after_donation) * WEIGHT_ONE,
				  WEIGHT_ONE - min_t(u32, root_iocg->hweight_donating, WEIGHT_ONE - 1));

	list_for_each_entry(iocg, &inner_walk, walk_list) {
		struct ioc_gq *parent;
		u32 inuse, wpt, wptp;
		u64 st, sf;

		if (iocg->level == 0) {
			iocg->child_adjusted_sum = div_round_up(
				iocg->child_active_sum * (WEIGHT_ONE - iocg->hweight_donating),
				WEIGHT_ONE - iocg->hweight_after_donation);
			continue;
		}
		parent = iocg->ancestors[iocg->level - 1];
		iocg->hweight_inuse =
			(u32)div_round_up((u64)gamma * (iocg->hweight_active - iocg->hweight_donating), WEIGHT_ONE) +
			iocg->hweight_after_donation;
		inuse = (u32)div_round_up(parent->child_adjusted_sum * iocg->hweight_inuse, parent->hweight_inuse);
		st = div_round_up(iocg->child_active_sum * iocg->hweight_donating, iocg->hweight_active);
		sf = iocg->child_active_sum - st;
		wpt = (u32)div_round_up((u64)iocg->active * iocg->hweight_donating, iocg->hweight_active);
		wptp = (u32)div_round_up((u64)inuse * iocg->hweight_after_donation, iocg->hweight_inuse);
		iocg->child_adjusted_sum = sf + div_round_up(st * wptp, wpt);
	}

	/* Each donor's inuse from what its parent now hands out. */
	list_for_each_entry(iocg, surpluses, surplus_list) {
		struct ioc_gq *parent = iocg->ancestors[iocg->level - 1];
		u32 inuse;

		/* Debt handling owns a debtor's inuse. */
		if (iocg->abs_vdebt) {
			WARN_ON_ONCE(iocg->inuse > 1);
			continue;
		}
		inuse = (u32)div_round_up(parent->child_adjusted_sum * iocg->hweight_after_donation,
					  parent->hweight_inuse);
		trace_iocost_inuse_transfer(iocg, now, iocg->inuse, inuse, iocg->hweight_inuse,
					    iocg->hweight_after_donation);
		__propagate_weights(iocg, iocg->active, inuse, true, now);
	}

	list_for_each_entry_safe(iocg, tiocg, &inner_walk, walk_list)
		list_del_init(&iocg->walk_list);
}

void ioc_timer_fn(struct timer_list *timer)
{
	struct ioc *ioc = container_of(timer, struct ioc, timer);
	struct ioc_gq *iocg, *tiocg;
	struct ioc_now now;
	LIST_HEAD(surpluses);
	int nr_debtors, nr_shortages = 0, nr_lagging = 0;
	u64 usage_us_sum = 0;
	u32 ppm_rthr, ppm_wthr;
	u32 missed_ppm[2], rq_wait_pct;
	u64 period_vtime;
	int prev_busy_level;

	ioc_lat_stat(ioc, missed_ppm, &rq_wait_pct);

	spin_lock_irq(&ioc->lock);
	ppm_rthr = MILLION - ioc->params.qos[QOS_RPPM];
	ppm_wthr = MILLION - ioc->params.qos[QOS_WPPM];
	ioc_now(ioc, &now);
	period_vtime = now.vnow - ioc->period_at_vtime;
	if (WARN_ON_ONCE(!period_vtime)) {
		spin_unlock_irq(&ioc->lock);
		return;
	}

	ioc_check_iocgs(ioc, &now, &nr_debtors);
	iocg_flush_stat(&ioc->active_iocgs, &now);

	/* Usage, lagging and surplus of each active group. */
	list_for_each_entry(iocg, &ioc->active_iocgs, active_list) {
		u64 vdone, vtime, usage_us;
		u32 hw_active, hw_inuse;

		vdone = (u64)atomic64_read(&iocg->done_vtime);
		vtime = (u64)atomic64_read(&iocg->vtime);
		current_hweight(iocg, &hw_active, &hw_inuse);

		/* An I/O of an earlier period still in flight hides from the
		 * latency statistics. */
		if ((ppm_rthr != MILLION || ppm_wthr != MILLION) && !atomic_read(&iocg_to_blkg(iocg)->use_delay) &&
		    time_after64(vtime, vdone) &&
		    time_after64(vtime, now.vnow - MAX_LAGGING_PERIODS * period_vtime) &&
		    time_before64(vdone, now.vnow - period_vtime))
			nr_lagging++;

		usage_us = iocg->usage_delta_us;
		usage_us_sum += usage_us;
		WARN_ON_ONCE(!list_empty(&iocg->surplus_list));
		if (hw_inuse < hw_active ||
		    (!waitqueue_active(&iocg->waitq) && time_before64(vtime, now.vnow - (u64)ioc->margins.low))) {
			u32 hwa, old_hwi, hwm, new_hwi, usage;
			u64 usage_dur;

			/* What is in flight counts as used. */
			if (vdone != vtime) {
				u64 inflight_us = div_round_up(cost_to_abs_cost(vtime - vdone, hw_inuse),
							       ioc->vtime_base_rate);

				usage_us = max(usage_us, inflight_us);
			}
			if (time_after64(iocg->activated_at, ioc->period_at))
				usage_dur = max_t(u64, now.now - iocg->activated_at, 1);
			else
				usage_dur = max_t(u64, now.now - ioc->period_at, 1);
			usage = (u32)clamp_t(u64, div_round_up(usage_us * WEIGHT_ONE, usage_dur), 1, WEIGHT_ONE);

			current_hweight(iocg, &hwa, &old_hwi);
			hwm = current_hweight_max(iocg);
			new_hwi = hweight_after_donation(iocg, old_hwi, hwm, usage, &now);
			if (new_hwi < hwm && hwa >= 2) {
				iocg->hweight_donating = hwa;
				iocg->hweight_after_donation = new_hwi;
				list_add(&iocg->surplus_list, &surpluses);
			} else if (!iocg->abs_vdebt) {
				trace_iocost_inuse_shortage(iocg, &now, iocg->inuse, iocg->active, old_hwi, new_hwi);
				__propagate_weights(iocg, iocg->active, iocg->active, true, &now);
				nr_shortages++;
			}
		} else {
			nr_shortages++;
		}
	}
	if (!list_empty(&surpluses) && nr_shortages)
		transfer_surpluses(&surpluses, &now);
	commit_weights(ioc);
	list_for_each_entry_safe(iocg, tiocg, &surpluses, surplus_list)
		list_del_init(&iocg->surplus_list);

	/* Targets missed slow the clock; met with margin while groups are
	 * short, it speeds up unless I/O is lagging. */
	prev_busy_level = ioc->busy_level;
	if (rq_wait_pct > RQ_WAIT_BUSY_PCT || missed_ppm[0] > ppm_rthr || missed_ppm[1] > ppm_wthr) {
		ioc->busy_level = max(ioc->busy_level, 0);
		ioc->busy_level++;
	} else if (rq_wait_pct <= RQ_WAIT_BUSY_PCT * UNBUSY_THR_PCT / 100 &&
		   missed_ppm[0] <= ppm_rthr * UNBUSY_THR_PCT / 100 &&
		   missed_ppm[1] <= ppm_wthr * UNBUSY_THR_PCT / 100) {
		if (nr_shortages) {
			ioc->busy_level = min(ioc->busy_level, 0);
			if (!nr_lagging)
				ioc->busy_level--;
		} else {
			ioc->busy_level = 0;
		}
	} else {
		ioc->busy_level = 0;
	}
	ioc->busy_level = clamp(ioc->busy_level, -1000, 1000);

	if (ioc->busy_level && !(ioc->busy_level < 0 && nr_lagging)) {
		u64 vrate = ioc_next_base_vrate(ioc, ioc->busy_level);

		trace_iocost_ioc_vrate_adj(ioc, vrate, missed_ppm, rq_wait_pct, nr_lagging, nr_shortages);
		ioc->vtime_base_rate = vrate;
		ioc_refresh_margins(ioc);
	} else if (ioc->busy_level != prev_busy_level || nr_lagging) {
		trace_iocost_ioc_vrate_adj(ioc, ioc->vtime_base_rate, missed_ppm, rq_wait_pct, nr_lagging,
					   nr_shortages);
	}

	ioc_refresh_params_disk(ioc, false, ioc->rqos.disk);
	ioc_forgive_debts(ioc, usage_us_sum, nr_debtors, &now);

	atomic64_inc(&ioc->cur_period);
	if (ioc->running != IOC_STOP) {
		if (!list_empty(&ioc->active_iocgs)) {
			ioc_start_period(ioc, &now);
		} else {
			ioc->busy_level = 0;
			ioc->vtime_err = 0;
			ioc->running = IOC_IDLE;
		}
		ioc_refresh_vrate(ioc, &now);
	}
	spin_unlock_irq(&ioc->lock);
}

} // extern "C"
