// Work-queue tuning: the "workqueue." parameters and the attribute files of
// queues created with WQ_SYSFS (devices on the "workqueue" bus) and of the
// unbound CPU mask (on the bus's root device, devices/virtual/workqueue).
#undef MODULE_PARAM_PREFIX
// The prefix is joined to each module_param name below, so power_efficient is set as
// workqueue.power_efficient. The __setup string does not use it and spells out the full name.
#define MODULE_PARAM_PREFIX "workqueue."

#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/device.h>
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

// Sets the scope that queues with the "default" scope follow, then recomputes the pwq of every
// online CPU of every queue so that the change takes effect at once. unbound_wq_update_pwq skips
// per-CPU and ordered queues, and CPUs whose recomputed attributes match their pool's.
int wq_affn_dfl_set(const char *val)
{
	struct workqueue_struct *wq;
	unsigned int cpu;
	int affn = parse_affn_scope(val);

	if (affn < 0)
		return affn;
	// The name "default" parses, but wqattrs_pod_type resolves WQ_AFFN_DFL by reading wq_affn_dfl
	// once, so the default cannot point at itself.
	if (affn == WQ_AFFN_DFL)
		return -EINVAL;

	// Keeps the set of online CPUs still for the walk. It is taken before wq_pool_mutex because
	// the hot-plug callbacks take that mutex while a CPU change is in progress; the reverse order
	// could deadlock.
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

// A list that does not parse is cleared rather than left half filled, and workqueue_init_early
// takes an empty mask as no restriction. Returning 1 marks the option as handled even when its
// value was bad.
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
// Read-only after boot: __alloc_workqueue looks at the flag once, when a queue is created, so a
// later change would not convert existing queues.
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
// ULONG_MAX here means unset, and workqueue_init then computes a value from the CPU speed; a
// number given at boot is kept.
module_param_named(cpu_intensive_thresh_us, wq_cpu_intensive_thresh_us, ulong, 0644);

static int __init wq_unbound_cpus_param(char *str) { return workqueue_unbound_cpus_setup(str); }
__setup("workqueue.unbound_cpus=", wq_unbound_cpus_param);

extern "C" {

// Reads 0 as well for a WQ_POWER_EFFICIENT queue that __alloc_workqueue turned into an unbound
// one.
ssize_t per_cpu_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", !(wq->flags & WQ_UNBOUND));
}

// Shows the saved limit, because wq->max_active drops to 0 while a freezable queue is frozen.
ssize_t max_active_show(struct workqueue_struct *wq, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active);
}

ssize_t max_active_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	int val;

	// Zero and negative limits are refused here, but one that is too large is clamped with a
	// warning by workqueue_set_max_active, and the write still succeeds.
	if (sscanf(buf, "%d", &val) != 1 || val <= 0)
		return -EINVAL;
	workqueue_set_max_active(wq, val);
	return (ssize_t)count;
}

ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf)
{
	// apply_wqattrs_commit overwrites unbound_attrs under this mutex, so the value cannot change
	// while it is printed.
	mutex_lock(&wq->mutex);
	ssize_t written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf)
{
	mutex_lock(&wq->mutex);
	// Prints a hex bitmap: CPUs 0 to 3 give a mask ending in f. This is the mask that was asked
	// for, not narrowed by wq_unbound_cpumask.
	ssize_t written = scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq->unbound_attrs->cpumask));
	mutex_unlock(&wq->mutex);
	return written;
}

ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf)
{
	ssize_t written;

	mutex_lock(&wq->mutex);
	// A queue that follows the default also shows what it resolves to, such as "default (cache)".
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
		// Copying under wq_pool_mutex, which is held until the result is applied, keeps two
		// writers of different files from undoing each other's change.
		copy_workqueue_attrs(attrs, wq->unbound_attrs);
		ret = change(attrs);
		if (!ret)
			ret = apply_workqueue_attrs_locked(wq, attrs);
	}
	mutex_unlock(&wq_pool_mutex);
	// Applying makes its own copy of the attributes, so this one is freed on success too; a null
	// from a failed allocation is accepted.
	free_workqueue_attrs(attrs);
	return ret ?: (ssize_t)count;
}

extern "C" {

ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	return wq_attrs_store(wq, count, [buf](struct workqueue_attrs *attrs) {
		// The number is parsed straight into the copy, so a value outside -20 to 19 is dropped
		// with it and the queue stays as it was.
		if (sscanf(buf, "%d", &attrs->nice) != 1 || attrs->nice < -20 || attrs->nice > 19)
			return -EINVAL;
		return 0;
	});
}

ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	// A mask that shares no CPU with wq_unbound_cpumask is still accepted:
	// wqattrs_actualize_cpumask then lets the queue use the whole unbound mask.
	return wq_attrs_store(wq, count, [buf](struct workqueue_attrs *attrs) {
		return cpumask_parse(buf, attrs->cpumask);
	});
}

ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
	// Unlike the module parameter, "default" is a valid choice here and makes the queue follow
	// wq_affn_dfl.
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
	// On a machine with four possible CPUs, writing f0 leaves nothing after the masking and is
	// refused.
	if (cpumask_empty(cpumask)) {
		ret = -EINVAL;
		goto out;
	}
	mutex_lock(&wq_pool_mutex);
	// If the mask is already in effect no pwq is rebuilt, and ret is still 0 from the parse, so
	// the mask is recorded as requested. That matters when isolation has narrowed the effective
	// mask and the same narrower mask is then written by hand.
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

/* The files as device attributes. */

static struct workqueue_struct *dev_to_wq(struct device *dev)
{
	return container_of(dev, struct wq_device, dev)->wq;
}

#define WQ_DEV_SHOW(fn)                                                                   \
	static ssize_t fn##_dev(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                 \
		return fn(dev_to_wq(dev), buf);                                           \
	}
#define WQ_DEV_STORE(fn)                                                                  \
	static ssize_t fn##_dev(struct device *dev, struct device_attribute *attr,        \
				const char *buf, size_t count)                            \
	{                                                                                 \
		return fn(dev_to_wq(dev), buf, count);                                    \
	}
#define WQ_ROOT_SHOW(fn)                                                                  \
	static ssize_t fn##_dev(struct device *dev, struct device_attribute *attr, char *buf) \
	{                                                                                 \
		return fn(buf);                                                           \
	}

WQ_DEV_SHOW(per_cpu_show)
WQ_DEV_SHOW(max_active_show)
WQ_DEV_STORE(max_active_store)
WQ_DEV_SHOW(wq_nice_show)
WQ_DEV_STORE(wq_nice_store)
WQ_DEV_SHOW(wq_cpumask_show)
WQ_DEV_STORE(wq_cpumask_store)
WQ_DEV_SHOW(wq_affn_scope_show)
WQ_DEV_STORE(wq_affn_scope_store)
WQ_DEV_SHOW(wq_affinity_strict_show)
WQ_DEV_STORE(wq_affinity_strict_store)
WQ_ROOT_SHOW(cpumask_show)
WQ_ROOT_SHOW(cpumask_requested_show)
WQ_ROOT_SHOW(cpumask_isolated_show)

static ssize_t cpumask_store_dev(struct device *dev, struct device_attribute *attr, const char *buf,
				 size_t count)
{
	return cpumask_store(buf, count);
}

static struct device_attribute dev_attr_per_cpu = __ATTR(per_cpu, 0444, per_cpu_show_dev, nullptr);
static struct device_attribute dev_attr_max_active =
	__ATTR(max_active, 0644, max_active_show_dev, max_active_store_dev);

static struct attribute *wq_sysfs_attrs[] = {
	&dev_attr_per_cpu.attr,
	&dev_attr_max_active.attr,
	nullptr,
};

static const struct attribute_group wq_sysfs_group = {
	.attrs = wq_sysfs_attrs,
};

// Set as the bus's dev_groups, so these files come with every queue device; the unbound extras are
// added one by one in workqueue_sysfs_register.
static const struct attribute_group *wq_sysfs_groups[] = {
	&wq_sysfs_group,
	nullptr,
};

/* The four extra files of unbound queues. */
static struct device_attribute wq_sysfs_unbound_attrs[] = {
	__ATTR(nice, 0644, wq_nice_show_dev, wq_nice_store_dev),
	__ATTR(cpumask, 0644, wq_cpumask_show_dev, wq_cpumask_store_dev),
	__ATTR(affinity_scope, 0644, wq_affn_scope_show_dev, wq_affn_scope_store_dev),
	__ATTR(affinity_strict, 0644, wq_affinity_strict_show_dev, wq_affinity_strict_store_dev),
};

static struct device_attribute dev_attr_cpumask =
	__ATTR(cpumask, 0644, cpumask_show_dev, cpumask_store_dev);
static struct device_attribute dev_attr_cpumask_requested =
	__ATTR(cpumask_requested, 0444, cpumask_requested_show_dev, nullptr);
static struct device_attribute dev_attr_cpumask_isolated =
	__ATTR(cpumask_isolated, 0444, cpumask_isolated_show_dev, nullptr);

static struct attribute *wq_sysfs_cpumask_attrs[] = {
	&dev_attr_cpumask.attr,
	&dev_attr_cpumask_requested.attr,
	&dev_attr_cpumask_isolated.attr,
	nullptr,
};

static const struct attribute_group wq_sysfs_cpumask_group = {
	.attrs = wq_sysfs_cpumask_attrs,
};

static const struct attribute_group *wq_sysfs_cpumask_groups[] = {
	&wq_sysfs_cpumask_group,
	nullptr,
};

static const struct bus_type wq_subsys = {
	.name = "workqueue",
	.dev_groups = wq_sysfs_groups,
};

// The bus has to be registered before workqueue_sysfs_register can add a device to it.
static int __init wq_sysfs_init(void)
{
	return subsys_virtual_register(&wq_subsys, wq_sysfs_cpumask_groups);
}
core_initcall(wq_sysfs_init);

// Runs when the last reference to the device is dropped, which may be after
// workqueue_sysfs_unregister has returned if a file is still open; only then can the memory go.
static void wq_device_release(struct device *dev)
{
	kfree(container_of(dev, struct wq_device, dev));
}

extern "C" {

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev;
	int ret;

	/* An ordered queue's limit must stay 1. */
	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return -EINVAL;

	wq->wq_dev = wq_dev = (struct wq_device *)kzalloc(sizeof(*wq_dev), GFP_KERNEL);
	if (!wq_dev)
		return -ENOMEM;

	wq_dev->wq = wq;
	wq_dev->dev.bus = &wq_subsys;
	wq_dev->dev.release = wq_device_release;
	dev_set_name(&wq_dev->dev, "%s", wq->name);

	/* The "add" uevent waits for the unbound queues' extra files. */
	dev_set_uevent_suppress(&wq_dev->dev, true);

	ret = device_register(&wq_dev->dev);
	if (ret) {
		// After device_register has been called, even if it failed, the device is reference
		// counted: it must be dropped with put_device, which frees it through wq_device_release,
		// and not with kfree.
		put_device(&wq_dev->dev);
		wq->wq_dev = nullptr;
		return ret;
	}

	if (wq->flags & WQ_UNBOUND) {
		for (struct device_attribute &attr : wq_sysfs_unbound_attrs) {
			ret = device_create_file(&wq_dev->dev, &attr);
			if (ret) {
				// Takes the files already created away together with the device.
				device_unregister(&wq_dev->dev);
				wq->wq_dev = nullptr;
				return ret;
			}
		}
	}

	dev_set_uevent_suppress(&wq_dev->dev, false);
	kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
	return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
	struct wq_device *wq_dev = wq->wq_dev;

	if (!wq->wq_dev)
		return;
	wq->wq_dev = nullptr;
	device_unregister(&wq_dev->dev);
}

} // extern "C"
