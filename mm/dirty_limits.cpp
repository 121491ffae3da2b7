/* Dirty limits: how much dirty page-cache memory the system and each
 * write-back context may hold, the position ratio that throttles dirtiers
 * towards the set point, and the estimators of write bandwidth and of the
 * balanced dirty rate that the throttle loop works from.
 *
 * Limits are page counts held in 32 bits, which keeps the fixed-point
 * products inside 64 bits. Only the global domain exists: memory control
 * groups bring domains of their own. The vm settings below are set
 * through the "vm" sysctl entries of page-writeback.cpp. */
#include <korvu/backing-dev.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mmzone.h>
#include <korvu/sched.h>
#include <korvu/vmstat.h>
#include <korvu/writeback.h>

#include "dirty_limits.h"

extern "C" {
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;
unsigned long ratelimit_pages = 32;
/* The sum of every device's guaranteed share, in millionths. */
unsigned int bdi_min_ratio;
struct wb_domain global_wb_domain;
}

static constexpr unsigned long MAX_LIMIT = 0xffffffffUL;

static bool dirtier_is_rt(void) { return current->prio < MAX_RT_PRIO; }

extern "C" unsigned long global_dirtyable_memory(void)
{
	unsigned long x = global_zone_page_state(NR_FREE_PAGES);

	/* Reserves are not available to the page cache. */
	x -= min(x, totalreserve_pages);
	x += global_node_page_state(NR_INACTIVE_FILE);
	x += global_node_page_state(NR_ACTIVE_FILE);
	return x + 1; /* never 0 */
}

void gdtc_init(struct dirty_throttle_control *dtc, struct bdi_writeback *wb)
{
	*dtc = {};
	dtc->dom = &global_wb_domain;
	dtc->wb = wb;
	dtc->wb_completions = wb ? &wb->completions : nullptr;
}

void domain_dirty_avail(struct dirty_throttle_control *dtc, bool include_writeback)
{
	dtc->avail = global_dirtyable_memory();
	dtc->dirty = global_node_page_state(NR_FILE_DIRTY);
	if (include_writeback)
		dtc->dirty += global_node_page_state(NR_WRITEBACK);
}

extern "C" void domain_dirty_limits(struct dirty_throttle_control *dtc)
{
	const unsigned long available_memory = dtc->avail;
	unsigned long bytes = vm_dirty_bytes;
	unsigned long bg_bytes = dirty_background_bytes;
	/* Fractions in 1/PAGE_SIZE. */
	unsigned long ratio = (unsigned long)vm_dirty_ratio * PAGE_SIZE / 100;
	unsigned long bg_ratio = (unsigned long)dirty_background_ratio * PAGE_SIZE / 100;
	unsigned long thresh, bg_thresh;

	if (bytes)
		thresh = DIV_ROUND_UP(bytes, PAGE_SIZE);
	else
		thresh = (ratio * available_memory) / PAGE_SIZE;

	if (bg_bytes)
		bg_thresh = DIV_ROUND_UP(bg_bytes, PAGE_SIZE);
	else
		bg_thresh = (bg_ratio * available_memory) / PAGE_SIZE;

	/* Real-time dirtiers get a quarter more and a slice of the limit. */
	if (dirtier_is_rt()) {
		bg_thresh += bg_thresh / 4 + global_wb_domain.dirty_limit / 32;
		thresh += thresh / 4 + global_wb_domain.dirty_limit / 32;
	}
	thresh = min(thresh, MAX_LIMIT);
	/* The background limit stays below the hard one. */
	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;

	dtc->thresh = thresh;
	dtc->bg_thresh = bg_thresh;
}

extern "C" void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	struct dirty_throttle_control gdtc;

	gdtc_init(&gdtc, nullptr);
	gdtc.avail = global_dirtyable_memory();
	domain_dirty_limits(&gdtc);
	*pbackground = gdtc.bg_thresh;
	*pdirty = gdtc.thresh;
}

unsigned long hard_dirty_limit(struct wb_domain *dom, unsigned long thresh)
{
	return max(thresh, dom->dirty_limit);
}

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2(thresh - dirty) >> 1);
	return 1;
}

unsigned long domain_poll_intv(struct dirty_throttle_control *dtc, bool strictlimit)
{
	if (strictlimit)
		return dirty_poll_interval(dtc->wb_dirty, dtc->wb_thresh);
	return dirty_poll_interval(dtc->dirty, dtc->thresh);
}

/* The hard limit follows the threshold: at once upwards, slowly down. */
void domain_update_dirty_limit(struct dirty_throttle_control *dtc, unsigned long now)
{
	struct wb_domain *dom = dtc->dom;

	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		return;

	spin_lock(&dom->lock);
	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		goto unlock;

	if (dom->dirty_limit < dtc->thresh) {
		dom->dirty_limit = dtc->thresh;
	} else {
		unsigned long t = max(dtc->thresh, dtc->dirty);
		if (t < dom->dirty_limit)
			dom->dirty_limit -= (dom->dirty_limit - t) >> 5;
	}
	dom->dirty_limit_tstamp = now;
unlock:
	spin_unlock(&dom->lock);
}

/* Guaranteed and maximum share of a context, scaled down when several
 * contexts share the device's bandwidth. */
static void wb_min_max_ratio(struct bdi_writeback *wb, unsigned long *minp, unsigned long *maxp)
{
	unsigned long this_bw = READ_ONCE(wb->avg_write_bandwidth);
	unsigned long tot_bw = atomic_long_read(&wb->bdi->tot_write_bandwidth);
	unsigned long long min = wb->bdi->min_ratio;
	unsigned long long max = wb->bdi->max_ratio;

	if (this_bw < tot_bw) {
		if (min)
			min = min * this_bw / tot_bw;
		if (max < MAX_BDI_RATIO)
			max = max * this_bw / tot_bw;
	}
	*minp = min;
	*maxp = max;
}

unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc, unsigned long thresh)
{
	unsigned long numerator, denominator, wb_min_ratio, wb_max_ratio;
	u64 wb_thresh;

	fprop_fraction_percpu(&dtc->dom->completions, dtc->wb_completions, &numerator, &denominator);

	wb_thresh = (u64)thresh * (MAX_BDI_RATIO - bdi_min_ratio) / MAX_BDI_RATIO;
	wb_thresh = wb_thresh * numerator / denominator;

	wb_min_max_ratio(dtc->wb, &wb_min_ratio, &wb_max_ratio);
	wb_thresh += (u64)thresh * wb_min_ratio / MAX_BDI_RATIO;
	wb_thresh = min(wb_thresh, (u64)thresh * wb_max_ratio / MAX_BDI_RATIO);
	return wb_thresh;
}

extern "C" unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
	struct dirty_throttle_control gdtc;

	gdtc_init(&gdtc, wb);
	return __wb_calc_thresh(&gdtc, thresh);
}

/* Without memory control groups a context's cgroup domain is the global
 * one. */
extern "C" unsigned long cgwb_calc_thresh(struct bdi_writeback *wb)
{
	struct dirty_throttle_control gdtc;

	gdtc_init(&gdtc, wb);
	domain_dirty_avail(&gdtc, true);
	domain_dirty_limits(&gdtc);
	return __wb_calc_thresh(&gdtc, gdtc.thresh);
}

void wb_dirty_limits(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;

	dtc->wb_thresh = __wb_calc_thresh(dtc, dtc->thresh);
	dtc->wb_bg_thresh = dtc->thresh ? (u64)dtc->wb_thresh * dtc->bg_thresh / dtc->thresh : 0;

	/* A small share compared with the counter error needs the exact sum. */
	if (dtc->wb_thresh < 2 * wb_stat_error())
		dtc->wb_dirty = wb_stat_sum(wb, WB_RECLAIMABLE) + wb_stat_sum(wb, WB_WRITEBACK);
	else
		dtc->wb_dirty = wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK);
}

/* A cubic through (freerun, 2.0), (setpoint, 1.0) and (limit, 0). */
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	long long pos_ratio;
	long x;

	x = ((long long)setpoint - (long long)dirty) * (1LL << RATELIMIT_CALC_SHIFT) / (long long)((limit - setpoint) | 1);
	pos_ratio = x;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
	return clamp(pos_ratio, 0LL, 2LL << RATELIMIT_CALC_SHIFT);
}

void wb_position_ratio(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long write_bw = READ_ONCE(wb->avg_write_bandwidth);
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long wb_thresh = dtc->wb_thresh;
	unsigned long x_intercept, setpoint, wb_setpoint, span;
	long long pos_ratio;

	dtc->pos_ratio = 0;
	if (unlikely(dtc->dirty >= limit))
		return;

	setpoint = (freerun + limit) / 2;
	pos_ratio = pos_ratio_polynom(setpoint, dtc->dirty, limit);

	/* A strict-limit device is throttled on its own share alone. */
	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		if (dtc->wb_dirty < 8) {
			dtc->pos_ratio = min(pos_ratio * 2, 2LL << RATELIMIT_CALC_SHIFT);
			return;
		}
		if (dtc->wb_dirty >= wb_thresh)
			return;
		wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
		if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
			return;
		long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
		dtc->pos_ratio = min(pos_ratio, wb_pos_ratio);
		return;
	}

	/* A line on the context's own count, so that each context settles
	 * near its share of the set point. */
	if (unlikely(wb_thresh > dtc->thresh))
		wb_thresh = dtc->thresh;
	wb_thresh = max(wb_thresh, (limit - dtc->dirty) / 8);

	u64 x = ((u64)wb_thresh << 16) / ((u32)dtc->thresh | 1);
	wb_setpoint = setpoint * x >> 16;
	span = (dtc->thresh - wb_thresh + 8 * write_bw) * x >> 16;
	x_intercept = wb_setpoint + span;

	if (dtc->wb_dirty < x_intercept - span / 4)
		pos_ratio = pos_ratio * (long long)(x_intercept - dtc->wb_dirty) / (long long)(span | 1);
	else
		pos_ratio /= 4;

	/* Keep a reserve so that a context with little dirty data is not
	 * starved by a slow device. */
	x_intercept = wb_thresh / 2;
	if (dtc->wb_dirty < x_intercept) {
		if (dtc->wb_dirty > x_intercept / 8)
			pos_ratio = pos_ratio * (long long)x_intercept / (u32)dtc->wb_dirty;
		else
			pos_ratio *= 8;
	}
	dtc->pos_ratio = pos_ratio;
}

static void domain_dirty_freerun(struct dirty_throttle_control *dtc, bool strictlimit)
{
	unsigned long dirty, thresh, bg_thresh;

	if (unlikely(strictlimit)) {
		wb_dirty_limits(dtc);
		dirty = dtc->wb_dirty;
		thresh = dtc->wb_thresh;
		bg_thresh = dtc->wb_bg_thresh;
	} else {
		dirty = dtc->dirty;
		thresh = dtc->thresh;
		bg_thresh = dtc->bg_thresh;
	}
	dtc->freerun = dirty <= dirty_freerun_ceiling(thresh, bg_thresh);
}

void balance_domain_limits(struct dirty_throttle_control *dtc, bool strictlimit)
{
	domain_dirty_avail(dtc, true);
	domain_dirty_limits(dtc);
	domain_dirty_freerun(dtc, strictlimit);
}

static void wb_dirty_freerun(struct dirty_throttle_control *dtc, bool strictlimit)
{
	dtc->freerun = false;
	/* A strict-limit device has its context's values already. */
	if (strictlimit)
		return;
	wb_dirty_limits(dtc);
	if (current->flags & PF_LOCAL_THROTTLE)
		dtc->freerun = dtc->wb_dirty < dirty_freerun_ceiling(dtc->wb_thresh, dtc->wb_bg_thresh);
}

void balance_wb_limits(struct dirty_throttle_control *dtc, bool strictlimit)
{
	wb_dirty_freerun(dtc, strictlimit);
	if (dtc->freerun)
		return;
	dtc->dirty_exceeded = (dtc->wb_dirty > dtc->wb_thresh) && ((dtc->dirty > dtc->thresh) || strictlimit);
	wb_position_ratio(dtc);
}

void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
	const unsigned long period = roundup_pow_of_two(3 * HZ);
	unsigned long avg = wb->avg_write_bandwidth;
	unsigned long old = wb->write_bandwidth;
	u64 bw;

	bw = (u64)(written - min(written, wb->written_stamp)) * HZ;
	if (unlikely(elapsed > period)) {
		bw /= elapsed;
		avg = bw;
		goto out;
	}
	bw += (u64)wb->write_bandwidth * (period - elapsed);
	bw >>= ilog2(period);

	/* Move the average only when the new value agrees in direction. */
	if (avg > old && old >= (unsigned long)bw)
		avg -= (avg - old) >> 3;
	if (avg < old && old <= (unsigned long)bw)
		avg += (old - avg) >> 3;
out:
	avg = max(avg, 1UL);
	if (wb_has_dirty_io(wb)) {
		long delta = avg - wb->avg_write_bandwidth;
		WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
	}
	wb->write_bandwidth = bw;
	WRITE_ONCE(wb->avg_write_bandwidth, avg);
}

void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long dirty = dtc->dirty;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long dirty_ratelimit = wb->dirty_ratelimit;
	unsigned long dirty_rate, task_ratelimit, balanced_dirty_ratelimit, step, x, shift;

	dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;

	/* The rate the tasks were throttled at; +1 keeps it above 0. */
	task_ratelimit = (u64)dirty_ratelimit * dtc->pos_ratio >> RATELIMIT_CALC_SHIFT;
	task_ratelimit++;

	/* The rate at which dirtying matches write-out. */
	balanced_dirty_ratelimit = (u64)task_ratelimit * write_bw / ((u32)dirty_rate | 1);
	if (unlikely(balanced_dirty_ratelimit > write_bw))
		balanced_dirty_ratelimit = write_bw;

	step = 0;
	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		dirty = dtc->wb_dirty;
		if (dtc->wb_dirty < 8)
			setpoint = dtc->wb_dirty + 1;
		else
			setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
	}

	/* Step only towards the set point, and only as far as every estimate
	 * agrees, which filters out noise. */
	if (dirty < setpoint) {
		x = min3(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
		if (dirty_ratelimit < x)
			step = x - dirty_ratelimit;
	} else {
		x = max3(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
		if (dirty_ratelimit > x)
			step = dirty_ratelimit - x;
	}

	/* Small steps when close, faster when far off. */
	shift = dirty_ratelimit / (2 * step + 1);
	if (shift < BITS_PER_LONG)
		step = DIV_ROUND_UP(step >> shift, 8);
	else
		step = 0;

	if (dirty_ratelimit < balanced_dirty_ratelimit)
		dirty_ratelimit += step;
	else
		dirty_ratelimit -= step;

	WRITE_ONCE(wb->dirty_ratelimit, max(dirty_ratelimit, 1UL));
	wb->balanced_dirty_ratelimit = balanced_dirty_ratelimit;
}

void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, struct dirty_throttle_control *mdtc,
			   bool update_ratelimit)
{
	struct bdi_writeback *wb = gdtc->wb;
	unsigned long now = jiffies;
	unsigned long elapsed, dirtied, written;

	spin_lock(&wb->list_lock);
	elapsed = max(now - wb->bw_time_stamp, 1UL);
	dirtied = wb_stat(wb, WB_DIRTIED);
	written = wb_stat(wb, WB_WRITTEN);

	if (update_ratelimit) {
		domain_update_dirty_limit(gdtc, now);
		wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
		if (mdtc) {
			domain_update_dirty_limit(mdtc, now);
			wb_update_dirty_ratelimit(mdtc, dirtied, elapsed);
		}
	}
	wb_update_write_bandwidth(wb, elapsed, written);

	wb->dirtied_stamp = dirtied;
	wb->written_stamp = written;
	WRITE_ONCE(wb->bw_time_stamp, now);
	spin_unlock(&wb->list_lock);
}

extern "C" void wb_update_bandwidth(struct bdi_writeback *wb)
{
	struct dirty_throttle_control gdtc;

	gdtc_init(&gdtc, wb);
	__wb_update_bandwidth(&gdtc, nullptr, false);
}

unsigned long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty)
{
	unsigned long bw = READ_ONCE(wb->avg_write_bandwidth);
	unsigned long t;

	/* About 8 ms of the device's write-out per pause, at most 200 ms. */
	t = wb_dirty / (1 + bw / roundup_pow_of_two(1 + HZ / 8));
	t++;
	return min(t, MAX_PAUSE);
}

long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
		  unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
	long hi = ilog2(READ_ONCE(wb->avg_write_bandwidth));
	long lo = dirty_ratelimit ? ilog2(dirty_ratelimit) : -1;
	long t;
	int pages;

	/* Target 8 ms; longer pauses when the rate limit is far below the
	 * device's bandwidth, so that many tasks do not spin. */
	t = max(1L, HZ / 100);
	if (hi > lo)
		t += (hi - lo) * (10 * HZ) / 1024;

	t = min(t, 1 + max_pause / 2);
	pages = dirty_ratelimit * t / roundup_pow_of_two(HZ);

	/* Too few pages per pause costs too many trips through the loop. */
	if (pages < DIRTY_POLL_THRESH) {
		t = max_pause;
		pages = dirty_ratelimit * t / roundup_pow_of_two(HZ);
		if (pages > DIRTY_POLL_THRESH) {
			pages = DIRTY_POLL_THRESH;
			t = HZ * DIRTY_POLL_THRESH / dirty_ratelimit;
		}
	}

	long pause = HZ * pages / (task_ratelimit + 1);
	if (pause > max_pause) {
		t = max_pause;
		pages = task_ratelimit * t / roundup_pow_of_two(HZ);
	}

	*nr_dirtied_pause = pages;
	return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

unsigned long ratelimit_pages_for(unsigned long dirty_thresh, unsigned int online_cpus)
{
	return max(dirty_thresh / (online_cpus * 32), 16UL);
}

extern "C" void writeback_set_ratelimit(void)
{
	struct wb_domain *dom = &global_wb_domain;
	unsigned long background_thresh, dirty_thresh;

	global_dirty_limits(&background_thresh, &dirty_thresh);
	dom->dirty_limit = dirty_thresh;
	ratelimit_pages = ratelimit_pages_for(dirty_thresh, num_online_cpus());
}

static bool domain_over_bg_thresh(struct dirty_throttle_control *dtc)
{
	domain_dirty_avail(dtc, false);
	domain_dirty_limits(dtc);
	if (dtc->dirty > dtc->bg_thresh)
		return true;

	unsigned long wb_bg_thresh = __wb_calc_thresh(dtc, dtc->bg_thresh);
	unsigned long reclaimable = wb_bg_thresh < 2 * wb_stat_error() ? wb_stat_sum(dtc->wb, WB_RECLAIMABLE)
								       : wb_stat(dtc->wb, WB_RECLAIMABLE);
	return reclaimable > wb_bg_thresh;
}

extern "C" bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
	struct dirty_throttle_control gdtc;

	gdtc_init(&gdtc, wb);
	return domain_over_bg_thresh(&gdtc);
}

static unsigned long node_dirtyable_memory(struct pglist_data *pgdat)
{
	unsigned long nr_pages = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = pgdat->node_zones + z;
		if (!populated_zone(zone))
			continue;
		nr_pages += zone_page_state(zone, NR_FREE_PAGES);
	}
	nr_pages -= min(nr_pages, pgdat->totalreserve_pages);
	nr_pages += node_page_state(pgdat, NR_INACTIVE_FILE);
	nr_pages += node_page_state(pgdat, NR_ACTIVE_FILE);
	return nr_pages;
}

static unsigned long node_dirty_limit(struct pglist_data *pgdat)
{
	unsigned long node_memory = node_dirtyable_memory(pgdat);
	unsigned long dirty;

	if (vm_dirty_bytes)
		dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * node_memory / global_dirtyable_memory();
	else
		dirty = (unsigned long)vm_dirty_ratio * node_memory / 100;
	if (dirtier_is_rt())
		dirty += dirty / 4;
	return min(dirty, MAX_LIMIT);
}

extern "C" bool node_dirty_ok(struct pglist_data *pgdat)
{
	unsigned long limit = node_dirty_limit(pgdat);
	unsigned long nr_pages = node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_WRITEBACK);

	return nr_pages <= limit;
}

/* Write-out completions and their ageing. */

static unsigned long wp_next_time(unsigned long cur_time)
{
	cur_time += VM_COMPLETIONS_PERIOD_LEN;
	/* 0 means no period is running. */
	return cur_time ? cur_time : 1;
}

static void wb_domain_writeout_add(struct wb_domain *dom, struct fprop_local_percpu *completions,
				   unsigned int max_prop_frac, long nr)
{
	__fprop_add_percpu_max(&dom->completions, completions, max_prop_frac, nr);
	/* The first completion after a quiet time starts the ageing. */
	if (unlikely(!dom->period_time)) {
		dom->period_time = wp_next_time(jiffies);
		mod_timer(&dom->period_timer, dom->period_time);
	}
}

extern "C" void __wb_writeout_add(struct bdi_writeback *wb, long nr)
{
	wb_stat_mod(wb, WB_WRITTEN, nr);
	wb_domain_writeout_add(&global_wb_domain, &wb->completions, wb->bdi->max_prop_frac, nr);
}

extern "C" void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;

	local_irq_save(flags);
	__wb_writeout_add(wb, 1);
	local_irq_restore(flags);
}

static void writeout_period(struct timer_list *t)
{
	struct wb_domain *dom = container_of(t, struct wb_domain, period_timer);
	int miss_periods = (jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN;

	if (fprop_new_period(&dom->completions, miss_periods + 1)) {
		dom->period_time = wp_next_time(dom->period_time + miss_periods * VM_COMPLETIONS_PERIOD_LEN);
		mod_timer(&dom->period_timer, dom->period_time);
	} else {
		/* Nothing left to age: stop until the next completion. */
		dom->period_time = 0;
	}
}

extern "C" int wb_domain_init(struct wb_domain *dom, gfp_t gfp)
{
	*dom = {};
	spin_lock_init(&dom->lock);
	timer_setup(&dom->period_timer, writeout_period, TIMER_DEFERRABLE);
	dom->dirty_limit_tstamp = jiffies;
	return fprop_global_init(&dom->completions, gfp);
}

extern "C" void wb_domain_exit(struct wb_domain *dom)
{
	timer_delete_sync(&dom->period_timer);
	fprop_global_destroy(&dom->completions);
}
