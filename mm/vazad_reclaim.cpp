// The access monitor's reclaim module ("vazad_reclaim"): pages out
// physical memory left unaccessed for "min_age", within a time and size
// quota, while the free-memory rate lies between its watermarks. It is set
// only through its parameters; changed ones reach the running context at
// its next callback when "commit_inputs" is written Y.
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/moduleparam.h>
#include <korvu/vazad.h>

#include "vazad_modules.h"

#undef MODULE_PARAM_PREFIX
// Turns a set of module parameters into one pageout scheme on a monitoring context. A commit
// request ends in vazad_reclaim_apply_parameters, which builds a temporary context from the
// current parameter values, gives it a scheme with its goals and filter, and copies the result
// into the running context as its last step. The two callbacks registered at init are where a
// running context picks up such a request. The aggregation callback also copies the scheme's
// counters into the static record that the read-only parameters expose.
#define MODULE_PARAM_PREFIX "vazad_reclaim."

static bool enabled;
static bool commit_inputs;
module_param(commit_inputs, bool, 0600);

// In microseconds, so the default is 120 seconds. With the default aggr_interval of 100000 the
// scheme asks for regions at least 120000000 / 100000 = 1200 aggregation intervals old.
static unsigned long min_age = 120 * 1000 * 1000;
module_param(min_age, ulong, 0600);

static unsigned long quota_ms = 10;
module_param(quota_ms, ulong, 0600);
static unsigned long quota_sz = 128UL * 1024 * 1024;
module_param(quota_sz, ulong, 0600);
static unsigned long quota_reset_interval_ms = 1000;
module_param(quota_reset_interval_ms, ulong, 0600);
// Zero leaves this goal out, and the same holds for quota_autotune_feedback.
static unsigned long quota_mem_pressure_us;
module_param(quota_mem_pressure_us, ulong, 0600);
static unsigned long quota_autotune_feedback;
module_param(quota_autotune_feedback, ulong, 0600);

static unsigned long wmarks_interval = 5 * 1000 * 1000;
module_param(wmarks_interval, ulong, 0600);
// The three watermarks are free memory in thousandths of the total, so 500 means half of memory is
// free.
static unsigned long wmarks_high = 500;
module_param(wmarks_high, ulong, 0600);
static unsigned long wmarks_mid = 400;
module_param(wmarks_mid, ulong, 0600);
static unsigned long wmarks_low = 200;
module_param(wmarks_low, ulong, 0600);

static unsigned long sample_interval = 5000;
module_param(sample_interval, ulong, 0600);
static unsigned long aggr_interval = 100 * 1000;
module_param(aggr_interval, ulong, 0600);
static unsigned long min_nr_regions = 10;
module_param(min_nr_regions, ulong, 0600);
static unsigned long max_nr_regions = 1000;
module_param(max_nr_regions, ulong, 0600);

static unsigned long monitor_region_start;
module_param(monitor_region_start, ulong, 0600);
static unsigned long monitor_region_end;
module_param(monitor_region_end, ulong, 0600);

static bool skip_anon;
module_param(skip_anon, bool, 0600);

// A snapshot, not the live counters: readers see the values of the last aggregation callback.
static struct damos_stat vazad_reclaim_stat;
module_param_named(nr_reclaim_tried_regions, vazad_reclaim_stat.nr_tried, ulong, 0400);
module_param_named(bytes_reclaim_tried_regions, vazad_reclaim_stat.sz_tried, ulong, 0400);
module_param_named(nr_reclaimed_regions, vazad_reclaim_stat.nr_applied, ulong, 0400);
module_param_named(bytes_reclaimed_regions, vazad_reclaim_stat.sz_applied, ulong, 0400);
module_param_named(nr_quota_exceeds, vazad_reclaim_stat.qt_exceeds, ulong, 0400);

static int vazad_reclaim_apply_parameters(void);

static struct vazad_module vazad_reclaim = {nullptr, &enabled, &commit_inputs, vazad_reclaim_apply_parameters};

// Divides by aggr_interval, so the caller must have refused zero before. Both access bounds are
// zero, which limits the scheme to regions with no observed access.
static struct damos *vazad_reclaim_new_scheme(void)
{
	struct damos_access_pattern pattern = {
		.min_sz_region = PAGE_SIZE,
		.max_sz_region = ULONG_MAX,
		.min_nr_accesses = 0,
		.max_nr_accesses = 0,
		.min_age_region = (unsigned int)(min_age / aggr_interval),
		.max_age_region = UINT_MAX,
	};
	struct damos_quota quota = {};
	struct damos_watermarks wmarks = {
		.metric = DAMOS_WMARK_FREE_MEM_RATE,
		.interval = wmarks_interval,
		.high = wmarks_high,
		.mid = wmarks_mid,
		.low = wmarks_low,
		.activated = false,
	};

	quota.reset_interval = quota_reset_interval_ms;
	quota.ms = quota_ms;
	quota.sz = quota_sz;
	quota.weight_sz = 0;
	quota.weight_nr_accesses = 0;
	// Age is the one weighted property; size and access count carry no weight in the preference.
	quota.weight_age = 1;
	return vazad_new_scheme(&pattern, DAMOS_PAGEOUT, 0, &quota, &wmarks, NUMA_NO_NODE);
}

// On -ENOMEM the entries added so far stay linked to the scheme, and cleanup is left to the
// caller.
static int vazad_reclaim_add_goals_and_filters(struct damos *scheme)
{
	struct damos_quota_goal *goal;

	if (quota_mem_pressure_us) {
		goal = damos_new_quota_goal(DAMOS_QUOTA_SOME_MEM_PSI_US, quota_mem_pressure_us);
		if (!goal)
			return -ENOMEM;
		damos_add_quota_goal(&scheme->quota, goal);
	}
	if (quota_autotune_feedback) {
		// The target equals the feedback loop's own goal of 10000, so the user's number becomes
		// the score unchanged: 5000 makes the budget grow by half, 10000 keeps it.
		goal = damos_new_quota_goal(DAMOS_QUOTA_USER_INPUT, 10000);
		if (!goal)
			return -ENOMEM;
		goal->current_value = quota_autotune_feedback;
		damos_add_quota_goal(&scheme->quota, goal);
	}
	if (skip_anon) {
		struct damos_filter *filter = damos_new_filter(DAMOS_FILTER_TYPE_ANON, true);

		if (!filter)
			return -ENOMEM;
		damos_add_filter(scheme, filter);
	}
	return 0;
}

// The running context stays untouched up to vazad_commit_ctx, so a bad parameter found earlier
// changes nothing in it.
static int vazad_reclaim_apply_parameters(void)
{
	struct vazad_ctx *param_ctx;
	struct vazad_target *param_target;
	struct damos *scheme;
	struct vazad_attrs attrs;
	int err = vazad_modules_new_paddr_ctx_target(&param_ctx, &param_target);

	if (err)
		return err;
	err = -EINVAL;
	// Must come before the scheme is built, where aggr_interval is a divisor.
	if (!aggr_interval)
		goto out;
	attrs = {sample_interval, aggr_interval, 0, min_nr_regions, max_nr_regions};
	err = vazad_set_attrs(param_ctx, &attrs);
	if (err)
		goto out;
	err = -ENOMEM;
	scheme = vazad_reclaim_new_scheme();
	if (!scheme)
		goto out;
	// Linking the scheme first lets the later error paths leave it to param_ctx.
	vazad_set_schemes(param_ctx, &scheme, 1);
	err = vazad_reclaim_add_goals_and_filters(scheme);
	if (err)
		goto out;
	err = vazad_set_region_biggest_system_ram_default(param_target, &monitor_region_start, &monitor_region_end);
	if (err)
		goto out;
	err = vazad_commit_ctx(vazad_reclaim.ctx, param_ctx);
out:
	// Reached on success as well, since the temporary context only carries values into the running
	// one.
	vazad_destroy_ctx(param_ctx);
	return err;
}

static int vazad_reclaim_after_aggregation(struct vazad_ctx *c)
{
	struct damos *s;

	// Each scheme overwrites the same record; with the single scheme installed here that is a
	// plain copy.
	vazad_for_each_scheme(s, c)
		vazad_reclaim_stat = s->stat;
	return vazad_module_handle_commit_inputs(&vazad_reclaim);
}

static int vazad_reclaim_after_wmarks_check(struct vazad_ctx *c) { return vazad_module_handle_commit_inputs(&vazad_reclaim); }

static int vazad_reclaim_enabled_store(const char *val, const struct kernel_param *kp)
{
	return vazad_module_enabled_store(&vazad_reclaim, val);
}

static int vazad_reclaim_enabled_load(char *buffer, const struct kernel_param *kp)
{
	return vazad_module_enabled_load(&vazad_reclaim, buffer);
}

static const struct kernel_param_ops enabled_param_ops = {
	.flags = 0,
	.set = vazad_reclaim_enabled_store,
	.get = vazad_reclaim_enabled_load,
	.free = nullptr,
};
module_param_cb(enabled, &enabled_param_ops, &enabled, 0600);

// Accepts a write and ignores it; the value is produced by the load function.
static int vazad_reclaim_kdamond_pid_store(const char *val, const struct kernel_param *kp) { return 0; }

static int vazad_reclaim_kdamond_pid_load(char *buffer, const struct kernel_param *kp)
{
	return vazad_module_kdamond_pid_load(&vazad_reclaim, buffer);
}

static const struct kernel_param_ops kdamond_pid_param_ops = {
	.flags = 0,
	.set = vazad_reclaim_kdamond_pid_store,
	.get = vazad_reclaim_kdamond_pid_load,
	.free = nullptr,
};
module_param_cb(kdamond_pid, &kdamond_pid_param_ops, nullptr, 0400);

static int __init vazad_reclaim_init(void)
{
	return vazad_module_init(&vazad_reclaim, vazad_reclaim_after_wmarks_check, vazad_reclaim_after_aggregation);
}
device_initcall(vazad_reclaim_init);
