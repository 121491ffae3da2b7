/* The I/O cost controller's records: one per device (its parameters, its
 * virtual clock and period state) and one per group on it (weights,
 * virtual time, debt and delay), and the arithmetic the period timer and
 * the issue path share. */
#pragma once

#include <korvu/blk-cgroup.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/ktime.h>
#include <korvu/seqlock.h>
#include <korvu/timer.h>
#include <korvu/time64.h>
#include <korvu/wait.h>

#include "blk.h"

#ifndef time_before_eq64
#define time_before_eq64(a, b) ((s64)((a) - (b)) <= 0)
#endif

#define MILLION 1000000
#define MIN_PERIOD 1000
#define MAX_PERIOD 1000000
#define MARGIN_MIN_PCT 10
#define MARGIN_LOW_PCT 20
#define MARGIN_TARGET_PCT 50
#define INUSE_ADJ_STEP_PCT 25
#define TIMER_SLACK_PCT 1
#define WEIGHT_ONE (1 << 16)
#define VTIME_PER_SEC_SHIFT 37
#define VTIME_PER_SEC (1LLU << VTIME_PER_SEC_SHIFT)
#define VTIME_PER_USEC (VTIME_PER_SEC / 1000000)
#define VTIME_PER_NSEC (VTIME_PER_SEC / 1000000000)
#define VRATE_MIN_PPM 10000
#define VRATE_MAX_PPM 100000000
#define VRATE_CLAMP_ADJ_PCT 4
#define AUTOP_CYCLE_NSEC (10LLU * 1000000000)
#define RQ_WAIT_BUSY_PCT 5
#define UNBUSY_THR_PCT 75
#define MIN_DELAY_THR_PCT 500
#define MAX_DELAY_THR_PCT 25000
#define MIN_DELAY 250
#define MAX_DELAY 250000
#define DFGV_USAGE_PCT 50
#define DFGV_PERIOD (100 * 1000)
#define MAX_LAGGING_PERIODS 10
#define IOC_PAGE_SHIFT 12
#define IOC_PAGE_SIZE (1 << IOC_PAGE_SHIFT)
#define IOC_SECT_TO_PAGE_SHIFT (IOC_PAGE_SHIFT - 9)
#define LCOEF_RANDIO_PAGES 4096

enum { QOS_RPPM, QOS_RLAT, QOS_WPPM, QOS_WLAT, QOS_MIN, QOS_MAX, NR_QOS_PARAMS };
enum { I_LCOEF_RBPS, I_LCOEF_RSEQIOPS, I_LCOEF_RRANDIOPS, I_LCOEF_WBPS, I_LCOEF_WSEQIOPS, I_LCOEF_WRANDIOPS,
       NR_I_LCOEFS };
enum { LCOEF_RPAGE, LCOEF_RSEQIO, LCOEF_RRANDIO, LCOEF_WPAGE, LCOEF_WSEQIO, LCOEF_WRANDIO, NR_LCOEFS };
enum { AUTOP_INVALID, AUTOP_HDD, AUTOP_SSD_QD1, AUTOP_SSD_DFL, AUTOP_SSD_FAST };
enum ioc_running { IOC_IDLE, IOC_RUNNING, IOC_STOP };

struct ioc_params {
	u32 qos[NR_QOS_PARAMS];
	u64 i_lcoefs[NR_I_LCOEFS];
	u64 lcoefs[NR_LCOEFS];
	u32 too_fast_vrate_pct;
	u32 too_slow_vrate_pct;
};

struct ioc_margins {
	s64 min;
	s64 low;
	s64 target;
};

struct ioc_missed {
	atomic64_t nr_met;
	atomic64_t nr_missed;
	u32 last_met;
	u32 last_missed;
};

struct ioc_pcpu_stat {
	struct ioc_missed missed[2];
	atomic64_t rq_wait_ns;
	u64 last_rq_wait_ns;
};

/* One device's controller. lock guards the weight tree, the active list
 * and the period state; the configuration above it changes only with
 * the queue frozen and lock held. */
struct ioc {
	struct rq_qos rqos;
	bool enabled;
	struct ioc_params params;
	struct ioc_margins margins;
	u32 period_us;
	u32 timer_slack_ns;
	u64 vrate_min;
	u64 vrate_max;
	spinlock_t lock;
	struct timer_list timer;
	struct list_head active_iocgs;
	struct ioc_pcpu_stat __percpu *pcpu_stat;
	enum ioc_running running;
	atomic64_t vtime_rate;
	u64 vtime_base_rate;
	s64 vtime_err;
	seqcount_t period_seqcount;
	u64 period_at;
	u64 period_at_vtime;
	atomic64_t cur_period;
	int busy_level;
	bool weights_updated;
	atomic_t hweight_gen;
	u64 dfgv_period_at;
	u64 dfgv_period_rem;
	u64 dfgv_usage_us_sum;
	u64 autop_too_fast_at;
	u64 autop_too_slow_at;
	int autop_idx;
	bool user_qos_params : 1;
	bool user_cost_model : 1;
};

struct ioc_now {
	u64 now_ns;
	u64 now;
	u64 vnow;
};

struct ioc_cgrp {
	struct blkcg_policy_data cpd;
	unsigned int dfl_weight;
};

struct iocg_pcpu_stat {
	atomic64_t abs_vusage;
};

struct iocg_stat {
	u64 usage_us;
	u64 wait_us;
	u64 indebt_us;
	u64 indelay_us;
};

/* One group on one device. Weights and sums change under the device's
 * lock; vtime, done_vtime and active_period are updated lock-free. */
struct ioc_gq {
	struct blkg_policy_data pd;
	struct ioc *ioc;
	u32 cfg_weight;
	u32 weight;
	u32 active;
	u32 inuse;
	u32 last_inuse;
	s64 saved_margin;
	sector_t cursor;
	atomic64_t vtime;
	atomic64_t done_vtime;
	u64 abs_vdebt;
	u64 delay;
	u64 delay_at;
	atomic64_t active_period;
	struct list_head active_list;
	u64 child_active_sum;
	u64 child_inuse_sum;
	u64 child_adjusted_sum;
	int hweight_gen;
	u32 hweight_active;
	u32 hweight_inuse;
	u32 hweight_donating;
	u32 hweight_after_donation;
	struct list_head walk_list;
	struct list_head surplus_list;
	struct wait_queue_head waitq;
	struct hrtimer waitq_timer;
	u64 activated_at;
	struct iocg_pcpu_stat __percpu *pcpu_stat;
	struct iocg_stat stat;
	struct iocg_stat last_stat;
	u64 last_stat_abs_vusage;
	u64 usage_delta_us;
	u64 wait_since;
	u64 indebt_since;
	u64 indelay_since;
	int level;
	struct ioc_gq *ancestors[];
};

/* A sleeping issuer, on its own stack. */
struct iocg_wait {
	struct wait_queue_entry wait;
	struct bio *bio;
	u64 abs_cost;
	bool committed;
};

struct iocg_wake_ctx {
	struct ioc_gq *iocg;
	u32 hw_inuse;
	s64 vbudget;
};

extern "C" {

extern struct blkcg_policy blkcg_policy_iocost;

/* Registers the controller's policy at start-up, and takes it away. */
int ioc_init(void);
void ioc_exit(void);

int blk_iocost_init(struct gendisk *disk);
void ioc_refresh_params_disk(struct ioc *ioc, bool force, struct gendisk *disk);
void calc_lcoefs(u64 bps, u64 seqiops, u64 randiops, u64 *page, u64 *seqio, u64 *randio);
u64 calc_vtime_cost(struct bio *bio, struct ioc_gq *iocg, bool is_merge);
void ioc_rqos_queue_depth_changed(struct rq_qos *rqos);
void ioc_rqos_exit(struct rq_qos *rqos);

void ioc_now(struct ioc *ioc, struct ioc_now *now);
void ioc_start_period(struct ioc *ioc, struct ioc_now *now);
void __propagate_weights(struct ioc_gq *iocg, u32 active, u32 inuse, bool save, struct ioc_now *now);

void ioc_rqos_throttle(struct rq_qos *rqos, struct bio *bio);
void ioc_rqos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void ioc_rqos_done_bio(struct rq_qos *rqos, struct bio *bio);
void ioc_rqos_done(struct rq_qos *rqos, struct request *rq);
u64 adjust_inuse_and_calc_cost(struct ioc_gq *iocg, u64 vtime, u64 abs_cost, struct ioc_now *now);
void iocg_commit_bio(struct ioc_gq *iocg, struct bio *bio, u64 abs_cost, u64 cost);
void iocg_kick_waitq(struct ioc_gq *iocg, bool pay_debt, struct ioc_now *now);
void iocg_incur_debt(struct ioc_gq *iocg, u64 abs_cost, struct ioc_now *now);
void iocg_lock(struct ioc_gq *iocg, bool lock_ioc, unsigned long *flags);

void ioc_timer_fn(struct timer_list *timer);
void iocg_flush_stat(struct list_head *target_iocgs, struct ioc_now *now);

u32 current_hweight_max(struct ioc_gq *iocg);
u32 hweight_after_donation(struct ioc_gq *iocg, u32 old_hwi, u32 hwm, u32 usage, struct ioc_now *now);
void transfer_surpluses(struct list_head *surpluses, struct ioc_now *now);

} // extern "C"

/* Shared by the controller's files, its timer and the host tests. */
void propagate_weights(struct ioc_gq *iocg, u32 active, u32 inuse, bool save, struct ioc_now *now);
void commit_weights(struct ioc *ioc);
void current_hweight(struct ioc_gq *iocg, u32 *hw_activep, u32 *hw_inusep);
void ioc_refresh_period_us(struct ioc *ioc);
void ioc_refresh_margins(struct ioc *ioc);
void ioc_refresh_lcoefs(struct ioc *ioc);
void ioc_refresh_vrate(struct ioc *ioc, struct ioc_now *now);
/* The issuer delay in µs an overspend of vover_pct percent of a period
 * calls for. */
u64 iocg_delay_for_overspend(s64 vover_pct);
/* The base vrate after one period at busy_level, within the device's
 * bounds. */
u64 ioc_next_base_vrate(struct ioc *ioc, int busy_level);
/* A cost.qos or cost.model body over the values it leaves; 0, or
 * -EINVAL with the values partly changed. */
int ioc_qos_parse(char *body, u32 qos[NR_QOS_PARAMS], bool *enable, bool *user);
int ioc_cost_model_parse(char *body, u64 i_lcoefs[NR_I_LCOEFS], bool *user);

static inline struct ioc_gq *pd_to_iocg(struct blkg_policy_data *pd)
{
	return pd ? container_of(pd, struct ioc_gq, pd) : nullptr;
}

static inline struct ioc_gq *blkg_to_iocg(struct blkcg_gq *blkg)
{
	return pd_to_iocg(blkg_to_pd(blkg, &blkcg_policy_iocost));
}

static inline struct blkcg_gq *iocg_to_blkg(struct ioc_gq *iocg) { return pd_to_blkg(&iocg->pd); }

static inline u64 abs_cost_to_cost(u64 abs_cost, u32 hw_inuse)
{
	return (abs_cost * WEIGHT_ONE + hw_inuse - 1) / hw_inuse;
}

static inline u64 cost_to_abs_cost(u64 cost, u32 hw_inuse) { return (cost * hw_inuse + WEIGHT_ONE - 1) / WEIGHT_ONE; }
