/* The dirty-limit arithmetic shared by the throttle loop, the flusher's
 * background test and the host tests. All amounts are pages, rates pages
 * per second, times jiffies; the position ratio has 10 fraction bits. */
#pragma once

#include <korvu/writeback.h>

/* Pages a task may dirty between two throttle checks when the limits
 * are far away. */
constexpr int DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);

constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

/* The longest throttle pause and the estimator's update interval. */
constexpr unsigned long MAX_PAUSE = HZ / 5 > 1 ? HZ / 5 : 1;
constexpr unsigned long BANDWIDTH_INTERVAL = HZ / 5 > 1 ? HZ / 5 : 1;
constexpr unsigned int RATELIMIT_CALC_SHIFT = 10;
/* Jiffies of one completion-ageing period (3 s). */
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;

void gdtc_init(struct dirty_throttle_control *dtc, struct bdi_writeback *wb);
void domain_dirty_avail(struct dirty_throttle_control *dtc, bool include_writeback);
unsigned long hard_dirty_limit(struct wb_domain *dom, unsigned long thresh);
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);
unsigned long domain_poll_intv(struct dirty_throttle_control *dtc, bool strictlimit);
void domain_update_dirty_limit(struct dirty_throttle_control *dtc, unsigned long now);
unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc, unsigned long thresh);
void wb_dirty_limits(struct dirty_throttle_control *dtc);
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);
void wb_position_ratio(struct dirty_throttle_control *dtc);
void balance_domain_limits(struct dirty_throttle_control *dtc, bool strictlimit);
void balance_wb_limits(struct dirty_throttle_control *dtc, bool strictlimit);
void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written);
void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed);
void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, struct dirty_throttle_control *mdtc,
			   bool update_ratelimit);
unsigned long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty);
long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
		  unsigned long dirty_ratelimit, int *nr_dirtied_pause);
/* The per-CPU budget for given online CPUs and dirty threshold. */
unsigned long ratelimit_pages_for(unsigned long dirty_thresh, unsigned int online_cpus);
