// The access monitor's LRU-sorting module ("vazad_lru_sort"): moves
// physical memory accessed at least "hot_thres_access_freq" thousandths
// of the possible times up the LRU lists and memory left unaccessed for
// "cold_min_age" down, each within half of the time quota, while the
// free-memory rate lies between its watermarks. Set only through its
// parameters; "commit_inputs" hands changes to the running context.
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/moduleparam.h>
#include <korvu/vazad.h>

#include "vazad_modules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "vazad_lru_sort."

static bool enabled;
static bool commit_inputs;
module_param(commit_inputs, bool, 0600);

static unsigned long hot_thres_access_freq = 500;
module_param(hot_thres_access_freq, ulong, 0600);
static unsigned long cold_min_age = 120 * 1000 * 1000;
module_param(cold_min_age, ulong, 0600);

static unsigned long quota_ms = 10;
module_param(quota_ms, ulong, 0600);
static unsigned long quota_reset_interval_ms = 1000;
module_param(quota_reset_interval_ms, ulong, 0600);

static unsigned long wmarks_interval = 5 * 1000 * 1000;
module_param(wmarks_interval, ulong, 0600);
static unsigned long wmarks_high = 200;
module_param(wmarks_high, ulong, 0600);
static unsigned long wmarks_mid = 150;
module_param(wmarks_mid, ulong, 0600);
static unsigned long wmarks_low = 50;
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

static struct damos_stat vazad_lru_sort_hot_stat;
module_param_named(nr_lru_sort_tried_hot_regions, vazad_lru_sort_hot_stat.nr_tried, ulong, 0400);
module_param_named(bytes_lru_sort_tried_hot_regions, vazad_lru_sort_hot_stat.sz_tried, ulong, 0400);
module_param_named(nr_lru_sorted_hot_regions, vazad_lru_sort_hot_stat.nr_applied, ulong, 0400);
module_param_named(bytes_lru_sorted_hot_regions, vazad_lru_sort_hot_stat.sz_applied, ulong, 0400);
module_param_named(nr_hot_quota_exceeds, vazad_lru_sort_hot_stat.qt_exceeds, ulong, 0400);

static struct damos_stat vazad_lru_sort_cold_stat;
module_param_named(nr_lru_sort_tried_cold_regions, vazad_lru_sort_cold_stat.nr_tried, ulong, 0400);
module_param_named(bytes_lru_sort_tried_cold_regions, vazad_lru_sort_cold_stat.sz_tried, ulong, 0400);
module_param_named(nr_lru_sorted_cold_regions, vazad_lru_sort_cold_stat.nr_applied, ulong, 0400);
module_param_named(bytes_lru_sorted_cold_regions, vazad_lru_sort_cold_stat.sz_applied, ulong, 0400);
module_param_named(nr_cold_quota_exceeds, vazad_lru_sort_cold_stat.qt_exceeds, ulong, 0400);

static int vazad_lru_sort_apply_parameters(void);

static struct vazad_module vazad_lru_sort = {nullptr, &enabled, &commit_inputs, vazad_lru_sort_apply_parameters};

/* A scheme with the module's watermarks and half its time quota. */
static struct damos *vazad_lru_sort_new_scheme(struct damos_access_pattern *pattern, enum damos_action action)
{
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
	quota.ms = quota_ms / 2;
	quota.sz = 0;
	quota.weight_sz = 0;
	quota.weight_nr_accesses = 1;
	quota.weight_age = 0;
	return vazad_new_scheme(pattern, action, 0, &quota, &wmarks, NUMA_NO_NODE);
}

static struct damos *vazad_lru_sort_new_hot_scheme(unsigned int hot_thres)
{
	struct damos_access_pattern pattern = {PAGE_SIZE, ULONG_MAX, hot_thres, UINT_MAX, 0, UINT_MAX};

	return vazad_lru_sort_new_scheme(&pattern, DAMOS_LRU_PRIO);
}

static struct damos *vazad_lru_sort_new_cold_scheme(unsigned int cold_thres)
{
	struct damos_access_pattern pattern = {PAGE_SIZE, ULONG_MAX, 0, 0, cold_thres, UINT_MAX};

	return vazad_lru_sort_new_scheme(&pattern, DAMOS_LRU_DEPRIO);
}

static int vazad_lru_sort_apply_parameters(void)
{
	struct vazad_ctx *param_ctx;
	struct vazad_target *param_target;
	struct damos *hot_scheme, *cold_scheme;
	struct vazad_attrs attrs;
	unsigned int hot_thres, cold_thres;
	int err = vazad_modules_new_paddr_ctx_target(&param_ctx, &param_target);

	if (err)
		return err;
	err = -EINVAL;
	if (!sample_interval)
		goto out;
	attrs = {sample_interval, aggr_interval, 0, min_nr_regions, max_nr_regions};
	err = vazad_set_attrs(param_ctx, &attrs);
	if (err)
		goto out;
	err = -ENOMEM;
	hot_thres = (unsigned int)((unsigned long)vazad_max_nr_accesses(&param_ctx->attrs) * hot_thres_access_freq / 1000);
	hot_scheme = vazad_lru_sort_new_hot_scheme(hot_thres);
	if (!hot_scheme)
		goto out;
	cold_thres = (unsigned int)(cold_min_age / aggr_interval);
	cold_scheme = vazad_lru_sort_new_cold_scheme(cold_thres);
	if (!cold_scheme) {
		vazad_destroy_scheme(hot_scheme);
		goto out;
	}
	vazad_set_schemes(param_ctx, &hot_scheme, 1);
	vazad_add_scheme(param_ctx, cold_scheme);
	err = vazad_set_region_biggest_system_ram_default(param_target, &monitor_region_start, &monitor_region_end);
	if (err)
		goto out;
	err = vazad_commit_ctx(vazad_lru_sort.ctx, param_ctx);
out:
	vazad_destroy_ctx(param_ctx);
	return err;
}

static int vazad_lru_sort_after_aggregation(struct vazad_ctx *c)
{
	struct damos *s;

	vazad_for_each_scheme(s, c) {
		if (s->action == DAMOS_LRU_PRIO)
			vazad_lru_sort_hot_stat = s->stat;
		else if (s->action == DAMOS_LRU_DEPRIO)
			vazad_lru_sort_cold_stat = s->stat;
	}
	return vazad_module_handle_commit_inputs(&vazad_lru_sort);
}

static int vazad_lru_sort_after_wmarks_check(struct vazad_ctx *c) { return vazad_module_handle_commit_inputs(&vazad_lru_sort); }

static int vazad_lru_sort_enabled_store(const char *val, const struct kernel_param *kp)
{
	return vazad_module_enabled_store(&vazad_lru_sort, val);
}

static int vazad_lru_sort_enabled_load(char *buffer, const struct kernel_param *kp)
{
	return vazad_module_enabled_load(&vazad_lru_sort, buffer);
}

static const struct kernel_param_ops enabled_param_ops = {
	.flags = 0,
	.set = vazad_lru_sort_enabled_store,
	.get = vazad_lru_sort_enabled_load,
	.free = nullptr,
};
module_param_cb(enabled, &enabled_param_ops, &enabled, 0600);

static int vazad_lru_sort_kdamond_pid_store(const char *val, const struct kernel_param *kp) { return 0; }

static int vazad_lru_sort_kdamond_pid_load(char *buffer, const struct kernel_param *kp)
{
	return vazad_module_kdamond_pid_load(&vazad_lru_sort, buffer);
}

static const struct kernel_param_ops kdamond_pid_param_ops = {
	.flags = 0,
	.set = vazad_lru_sort_kdamond_pid_store,
	.get = vazad_lru_sort_kdamond_pid_load,
	.free = nullptr,
};
module_param_cb(kdamond_pid, &kdamond_pid_param_ops, nullptr, 0400);

static int __init vazad_lru_sort_init(void)
{
	return vazad_module_init(&vazad_lru_sort, vazad_lru_sort_after_wmarks_check, vazad_lru_sort_after_aggregation);
}
device_initcall(vazad_lru_sort_init);
