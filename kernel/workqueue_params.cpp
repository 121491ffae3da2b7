// Work-queue tuning: the "workqueue." parameters and the attribute files of
// queues created with WQ_SYSFS and of the unbound CPU mask.
//
// Provisional: sysfs does not exist yet. The show and store functions below
// are complete, but take the queue and a text buffer directly;
// workqueue_sysfs_register records the queue's device without a bus to put
// it on. Both join with sysfs.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."

#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "workqueue_internal.h"

extern "C" {

int wq_affn_dfl_set(const char *val)
{
	struct workqueue_struct *wq;
	unsigned int cpu;
	int affn = parse_affn_scope(val);

	if (affn < 0)
		return affn;
	if (affn == WQ_AFFN_DFL)
		return -EINVAL;

	cpus_read_lock();
	mutex_lock(&wq_pool_mutex);
	wq_affn_dfl = affn;
	list_for_each_entry(wq, &workqueues, list) {
		for_each_online_cpu(cpu)
			unbound_wq_update_pwq(wq, (int)cpu);
	}
	mutex_unlock(&wq_pool_mutex);
	cpus_read_unlock();
	return 0;
}

int wq_affn_dfl_get(char *buffer) { return scnprintf(buffer, PAGE_SIZE, "%s\n", wq_affn_names[wq_affn_dfl]); }

int workqueue_unbound_cpus_setup(const char *str)
{
	if (cpulist_parse(str, &wq_cmdline_cpumask) < 0) {
		cpumask_clear(&wq_cmdline_cpumask);
		pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
	}
	return 1;
}

} // extern "C"

static int wq_affn_dfl_param_set(const char *val, const struct kernel_param *kp) { return wq_affn_dfl_set(val); }
static int wq_affn_dfl_param_get(char *buffer, const struct kernel_param *kp) { return wq_affn_dfl_get(buffer); }

static const struct kernel_param_ops wq_affn_dfl_ops = {
	.flags = 0,
	.set = wq_affn_dfl_param_set,
	.get = wq_affn_dfl_param_get,
	.free = nullptr,
};

module_param_cb(default_affinity_scope, &wq_affn_dfl_ops, nullptr, 0644);
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);

static int __init wq_unbound_cpus_param(char *str) { return workqueue_unbound_cpus_setup(str); }
__setup("workqueue.unbound_cpus=", wq_unbound_cpus_param);

extern "C" {

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev;

	/* An ordered queue's limit must stay 1. */
	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return -EINVAL;
	wq_dev = (struct wq_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;
	wq_dev->wq = wq;
	wq->wq_dev = wq_dev;
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	kfree(wq->wq_dev);
	wq->wq_dev = nullptr;
}

ssize_t per_cpu_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(wq->flags & WQ_UNBOUND));
}

ssize_t max_active_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active);
}

ssize_t max_active_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int val;

	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(wq, val);
	return (ssize_t)count;
}

ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	ssize_t written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	ssize_t written = scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq->unbound_attrs->cpumask));
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf)
{
	ssize_t written;

	mutex_lock(&wq->mutex);
	if (wq->unbound_attrs->affn_scope == WQ_AFFN_DFL)
		written = scnprintf(buf, PAGE_SIZE, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL], wq_affn_names[wq_affn_dfl]);
	else
		written = scnprintf(buf, PAGE_SIZE, "%s\n", wq_affn_names[wq->unbound_attrs->affn_scope]);
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_affinity_strict_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->affn_strict);
}

} // extern "C"

/* The shape every per-queue store shares: under wq_pool_mutex, change one
 * field of a copy of the queue's attributes and apply the copy. */
template <typename Change>
static ssize_t wq_attrs_store(struct workqueue_struct *wq, size_t count, Change change)
{
	struct workqueue_attrs *attrs;
	int ret = -ENOMEM;

	mutex_lock(&wq_pool_mutex);
	attrs = alloc_workqueue_attrs();
	if (attrs) {
		copy_workqueue_attrs(attrs, wq->unbound_attrs);
		ret = change(attrs);
		if (!ret)
			ret = apply_workqueue_attrs_locked(wq, attrs);
	}
	mutex_unlock(&wq_pool_mutex);
	free_workqueue_attrs(attrs);
	return ret ?: (ssize_t)count;
}

extern "C" {

ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_attrs_store(wq, count, [buf](struct workqueue_attrs *attrs) {
		if (sscanf(buf, "%d", &attrs->nice) != 1 || attrs->nice < -20 || attrs->nice > 19)
			return -EINVAL;
		return 0;
	});
}

ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_attrs_store(wq, count, [buf](struct workqueue_attrs *attrs) {
		return cpumask_parse(buf, attrs->cpumask);
	});
}

ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int affn = parse_affn_scope(buf);

	if (affn < 0)
		return affn;
	return wq_attrs_store(wq, count, [affn](struct workqueue_attrs *attrs) {
		attrs->affn_scope = (enum wq_affn_scope)affn;
		return 0;
	});
}

ssize_t wq_affinity_strict_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int v;

	if (sscanf(buf, "%d", &v) != 1)
		return -EINVAL;
	return wq_attrs_store(wq, count, [v](struct workqueue_attrs *attrs) {
		attrs->affn_strict = (bool)v;
		return 0;
	});
}

static ssize_t show_global_mask(char *buf, const struct cpumask *mask)
{
	mutex_lock(&wq_pool_mutex);
	ssize_t written = scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(mask));
	mutex_unlock(&wq_pool_mutex);
	return written;
}

ssize_t cpumask_show(char *buf) { return show_global_mask(buf, wq_unbound_cpumask); }
ssize_t cpumask_requested_show(char *buf) { return show_global_mask(buf, wq_requested_unbound_cpumask); }
ssize_t cpumask_isolated_show(char *buf) { return show_global_mask(buf, wq_isolated_cpumask); }

/* Isolated CPUs are not taken out here: a mask naming them is accepted. */
ssize_t cpumask_store(const char *buf, size_t count)
{
	cpumask_var_t cpumask;
	int ret;

	if (!zalloc_cpumask_var(&cpumask, GFP_KERNEL))
		return -ENOMEM;
	ret = cpumask_parse(buf, cpumask);
	if (ret)
		goto out;
	cpumask_and(cpumask, cpumask, cpu_possible_mask);
	if (cpumask_empty(cpumask)) {
		ret = -EINVAL;
		goto out;
	}
	mutex_lock(&wq_pool_mutex);
	if (!cpumask_equal(cpumask, wq_unbound_cpumask))
		ret = workqueue_apply_unbound_cpumask(cpumask);
	if (!ret)
		cpumask_copy(wq_requested_unbound_cpumask, cpumask);
	mutex_unlock(&wq_pool_mutex);
out:
	free_cpumask_var(cpumask);
	return ret ?: (ssize_t)count;
}

} // extern "C"
