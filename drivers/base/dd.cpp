// Binding devices to drivers: matching, the probe sequence with its exact
// clean-up, unbinding, asynchronous probing and deferred probing.
//
// A probe that cannot complete yet (-EPROBE_DEFER) leaves the device on
// deferred_probe_pending_list. Every successful bind triggers a retry: the
// pending list moves to the active list and deferred_probe_work probes
// those devices again. Triggers do nothing until the late start-up stage
// enables them; a time-out after start-up then ends optional waiting.
//
// Lock order: the parent's device lock (buses with need_parent_lock), then
// the device lock, then deferred_probe_mutex. Every probe, bind and unbind
// runs under the device lock. Inside the core a failed driver probe travels
// as a positive number, to tell it from the core's own errors.
//
// Until runtime power management and debugfs: the steps that would consult
// them are absent.
#include <korvu/async.h>
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/driver.h>
#include <korvu/fwnode.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/timekeeping.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

#include "base.h"

/* Guards both deferred lists and every device's deferral reason. */
static DEFINE_MUTEX(deferred_probe_mutex);
static LIST_HEAD(deferred_probe_pending_list);
static LIST_HEAD(deferred_probe_active_list);
static atomic_t deferred_trigger_count = ATOMIC_INIT(0);
static bool initcalls_done;

/* Until the late start-up stage, deferred devices only collect. */
static bool driver_deferred_probe_enable;
/* Set around system sleep and shutdown: every probe defers. */
static bool defer_all_probes;

static atomic_t probe_count = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

/* Seconds after the late start-up stage until deferral waiting ends; 0
 * once it has. */
int driver_deferred_probe_timeout = 10;

constexpr size_t ASYNC_DRV_NAMES_MAX_LEN = 256;
static char async_probe_drv_names[ASYNC_DRV_NAMES_MAX_LEN];
static bool async_probe_default;

static void deferred_probe_work_func(struct work_struct *work);
static DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);
static void deferred_probe_timeout_work_func(struct work_struct *work);
static DECLARE_DELAYED_WORK(deferred_probe_timeout_work, deferred_probe_timeout_work_func);

/* Retries the devices of the active list, one at a time. */
static void deferred_probe_work_func(struct work_struct *work)
{
	struct device_private *priv;

	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		struct device *dev;

		priv = list_first_entry(&deferred_probe_active_list, struct device_private,
					deferred_probe);
		dev = priv->device;
		list_del_init(&priv->deferred_probe);

		/* The device may be deleted while the mutex is dropped. */
		get_device(dev);

		kfree(priv->deferred_probe_reason);
		priv->deferred_probe_reason = nullptr;

		mutex_unlock(&deferred_probe_mutex);

		dev_dbg(dev, "Retrying from deferred list\n");
		bus_probe_device(dev);
		mutex_lock(&deferred_probe_mutex);

		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

static void deferred_probe_timeout_work_func(struct work_struct *work)
{
	struct device_private *p;

	driver_deferred_probe_timeout = 0;
	/* Suppliers no driver matched no longer hold their consumers. */
	fw_devlink_drivers_done();
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	fw_devlink_probing_done();

	Guard<struct mutex> guard(&deferred_probe_mutex);
	list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
		dev_warn(p->device, "deferred probe pending: %s",
			 p->deferred_probe_reason ?: "(reason unknown)\n");
}

extern "C" {

/* Only the devices a driver matched (or that deferred at match time) are
 * worth retrying. */
void driver_deferred_probe_add(struct device *dev)
{
	if (!dev->can_match)
		return;

	Guard<struct mutex> guard(&deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Added to deferred list\n");
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	}
}

void driver_deferred_probe_del(struct device *dev)
{
	Guard<struct mutex> guard(&deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe)) {
		dev_dbg(dev, "Removed from deferred list\n");
		list_del_init(&dev->p->deferred_probe);
		kfree(dev->p->deferred_probe_reason);
		dev->p->deferred_probe_reason = nullptr;
	}
}

void driver_deferred_probe_trigger(void)
{
	if (!driver_deferred_probe_enable)
		return;

	/* The count lets a probe that is deferring right now see that a
	 * device bound meanwhile. */
	{
		Guard<struct mutex> guard(&deferred_probe_mutex);
		atomic_inc(&deferred_trigger_count);
		list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	}
	queue_work(system_unbound_wq, &deferred_probe_work);
}

void device_block_probing(void)
{
	defer_all_probes = true;
	wait_for_device_probe();
}

void device_unblock_probing(void)
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

void device_set_deferred_probe_reason(const struct device *dev, struct va_format *vaf)
{
	const char *drv = dev_driver_string(dev);
	char *reason;

	Guard<struct mutex> guard(&deferred_probe_mutex);
	kfree(dev->p->deferred_probe_reason);
	reason = kasprintf(GFP_KERNEL, "%s: %pV", drv, vaf);
	dev->p->deferred_probe_reason = reason;
}

/* Boot parameter "deferred_probe_timeout=": seconds, kept as given. */
static int __init deferred_probe_timeout_setup(char *str)
{
	int timeout;

	if (!kstrtoint(str, 10, &timeout))
		driver_deferred_probe_timeout = timeout;
	return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

int driver_deferred_probe_check_state(struct device *dev)
{
	if (!driver_deferred_probe_timeout && initcalls_done) {
		dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
		return -ETIMEDOUT;
	}
	return -EPROBE_DEFER;
}

void deferred_probe_extend_timeout(void)
{
	/* Only while the time-out is pending: re-arm it for the full span. */
	if (cancel_delayed_work(&deferred_probe_timeout_work)) {
		schedule_delayed_work(&deferred_probe_timeout_work,
				      driver_deferred_probe_timeout * HZ);
		pr_debug("Extended deferred probe timeout by %d secs\n",
			 driver_deferred_probe_timeout);
	}
}

int deferred_probe_initcall(void)
{
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	/* Sort as many dependencies as possible before leaving start-up. */
	flush_work(&deferred_probe_work);
	initcalls_done = true;

	/* Probes that may now give up on optional suppliers get another go. */
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);

	if (driver_deferred_probe_timeout > 0)
		schedule_delayed_work(&deferred_probe_timeout_work,
				      driver_deferred_probe_timeout * HZ);
	return 0;
}
late_initcall(deferred_probe_initcall);

bool device_is_bound(struct device *dev)
{
	return dev->p && klist_node_attached(&dev->p->knode_driver);
}

} // extern "C"

static void driver_bound(struct device *dev)
{
	if (device_is_bound(dev)) {
		dev_warn(dev, "%s: device already bound\n", __func__);
		return;
	}

	dev_dbg(dev, "driver: '%s': %s: bound to device\n", dev->driver->name, __func__);

	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	device_links_driver_bound(dev);

	/* A device that bound is no longer waiting, and may be what others
	 * wait for. */
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();

	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

static ssize_t coredump_store(struct device *dev, struct device_attribute *attr, const char *buf,
			      size_t count)
{
	device_lock(dev);
	if (dev->driver && dev->driver->coredump)
		dev->driver->coredump(dev);
	device_unlock(dev);
	return count;
}
static DEVICE_ATTR_WO(coredump);

static int driver_sysfs_add(struct device *dev)
{
	int ret;

	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);

	ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		return ret;

	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	return ret;
}

static void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (drv) {
		if (drv->coredump)
			device_remove_file(dev, &dev_attr_coredump);
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

extern "C" int device_bind_driver(struct device *dev)
{
	int ret;

	/* Bound without a probe: suppliers that are not there lose their
	 * hold rather than block. */
	device_links_force_bind(dev);
	ret = driver_sysfs_add(dev);
	if (!ret) {
		driver_bound(dev);
	} else {
		device_links_no_driver(dev);
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	}
	return ret;
}

static ssize_t state_synced_store(struct device *dev, struct device_attribute *attr,
				  const char *buf, size_t count)
{
	int ret = 0;

	if (strcmp("1", buf))
		return -EINVAL;

	device_lock(dev);
	if (!dev->state_synced) {
		dev->state_synced = true;
		if (dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
	} else {
		ret = -EINVAL;
	}
	device_unlock(dev);
	return ret ? ret : count;
}

static ssize_t state_synced_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	bool val;

	device_lock(dev);
	val = dev->state_synced;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}
static DEVICE_ATTR_RW(state_synced);

static bool dev_has_sync_state(struct device *dev)
{
	return dev->driver && (dev->driver->sync_state || (dev->bus && dev->bus->sync_state));
}

static void device_unbind_cleanup(struct device *dev)
{
	devres_release_all(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
}

static void device_remove(struct device *dev)
{
	device_remove_file(dev, &dev_attr_state_synced);
	device_remove_groups(dev, dev->driver->dev_groups);

	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

static int call_driver_probe(struct device *dev, const struct device_driver *drv)
{
	int ret = 0;

	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);

	switch (ret) {
	case 0:
		break;
	case -EPROBE_DEFER:
		dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
		break;
	case -ENODEV:
	case -ENXIO:
		dev_dbg(dev, "probe with driver %s rejects match %d\n", drv->name, ret);
		break;
	default:
		dev_err(dev, "probe with driver %s failed with error %d\n", drv->name, ret);
		break;
	}
	return ret;
}

static int really_probe(struct device *dev, const struct device_driver *drv)
{
	int ret;

	if (defer_all_probes) {
		dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
		return -EPROBE_DEFER;
	}

	dev_dbg(dev, "bus: '%s': %s: probing driver %s with device\n", drv->bus->name, __func__,
		drv->name);
	ret = device_links_check_suppliers(dev);
	if (ret == -EPROBE_DEFER)
		return ret;

	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		ret = -EBUSY;
		goto links_failed;
	}

	dev->driver = const_cast<struct device_driver *>(drv);

	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto pinctrl_bind_failed;
	}

	ret = driver_sysfs_add(dev);
	if (ret) {
		dev_err(dev, "%s: driver_sysfs_add failed\n", __func__);
		goto sysfs_failed;
	}

	ret = call_driver_probe(dev, drv);
	if (ret) {
		/* A failed probe travels as a positive number. */
		ret = -ret;
		goto probe_failed;
	}

	ret = device_add_groups(dev, drv->dev_groups);
	if (ret) {
		dev_err(dev, "device_add_groups() failed\n");
		goto dev_groups_failed;
	}

	if (dev_has_sync_state(dev)) {
		ret = device_create_file(dev, &dev_attr_state_synced);
		if (ret) {
			dev_err(dev, "state_synced sysfs add failed\n");
			goto dev_sysfs_state_synced_failed;
		}
	}

	driver_bound(dev);
	dev_dbg(dev, "bus: '%s': %s: bound device to driver %s\n", drv->bus->name, __func__,
		drv->name);
	return 0;

dev_sysfs_state_synced_failed:
dev_groups_failed:
	device_remove(dev);
probe_failed:
	driver_sysfs_remove(dev);
sysfs_failed:
	bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	if (dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);
pinctrl_bind_failed:
	device_unbind_cleanup(dev);
links_failed:
	device_links_no_driver(dev);
	return ret;
}

static int really_probe_debug(struct device *dev, const struct device_driver *drv)
{
	ktime_t calltime, rettime;
	int ret;

	calltime = ktime_get();
	ret = really_probe(dev, drv);
	rettime = ktime_get();
	/* Printed at debug level only: a long probe is not an error. */
	pr_debug("probe of %s returned %d after %lld usecs\n", dev_name(dev), ret,
		 (long long)((rettime - calltime) / 1000));
	return ret;
}

static int __driver_probe_device(const struct device_driver *drv, struct device *dev)
{
	if (dev->p->dead || !device_is_registered(dev))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;

	if (!test_bit(DEV_FLAG_READY_TO_PROBE, dev->flags))
		return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");

	dev->can_match = true;
	dev_dbg(dev, "bus: '%s': %s: matched device with driver %s\n", drv->bus->name, __func__,
		drv->name);

	if (initcall_debug)
		return really_probe_debug(dev, drv);
	return really_probe(dev, drv);
}

extern "C" int driver_probe_device(const struct device_driver *drv, struct device *dev)
{
	int trigger_count = atomic_read(&deferred_trigger_count);
	int ret;

	atomic_inc(&probe_count);
	ret = __driver_probe_device(drv, dev);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		driver_deferred_probe_add(dev);

		/* A device that bound during this probe may have been what it
		 * waited for, and its trigger came before the device was on the
		 * deferred list. */
		if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
			driver_deferred_probe_trigger();
	}
	atomic_dec(&probe_count);
	wake_up_all(&probe_waitqueue);
	return ret;
}

static inline bool cmdline_requested_async_probing(const char *drv_name)
{
	bool async_drv;
	const char *p = async_probe_drv_names;
	size_t len = strlen(drv_name);

	/* Whether the name is one of the comma-separated entries. */
	async_drv = false;
	while (*p) {
		const char *end = strchrnul(p, ',');

		if ((size_t)(end - p) == len && !strncmp(p, drv_name, len)) {
			async_drv = true;
			break;
		}
		p = *end ? end + 1 : end;
	}
	return async_drv != async_probe_default;
}

/* Boot parameter "driver_async_probe=": driver names probed
 * asynchronously; "*" stands for every driver not named. */
static int __init save_async_options(char *buf)
{
	if (strlen(buf) >= ASYNC_DRV_NAMES_MAX_LEN)
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");

	strscpy(async_probe_drv_names, buf, ASYNC_DRV_NAMES_MAX_LEN);
	async_probe_default = false;
	for (const char *p = async_probe_drv_names; *p;) {
		const char *end = strchrnul(p, ',');

		if (end - p == 1 && *p == '*')
			async_probe_default = true;
		p = *end ? end + 1 : end;
	}
	return 1;
}
__setup("driver_async_probe=", save_async_options);

extern "C" bool driver_allows_async_probing(const struct device_driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_PREFER_ASYNCHRONOUS:
		return true;
	case PROBE_FORCE_SYNCHRONOUS:
		return false;
	default:
		/* Modules cannot be loaded, so none asked for asynchrony. */
		return cmdline_requested_async_probing(drv->name);
	}
}

/* The bus match; a device that cannot be matched yet goes on the deferred
 * list. */
static int match_or_defer(const struct device_driver *drv, struct device *dev)
{
	int ret = driver_match_device(drv, dev);

	if (ret == -EPROBE_DEFER) {
		dev_dbg(dev, "Device match requests probe deferral\n");
		dev->can_match = true;
		driver_deferred_probe_add(dev);
	} else if (ret < 0) {
		dev_dbg(dev, "Bus failed to match device: %d\n", ret);
	}
	return ret;
}

struct device_attach_data {
	struct device *dev;
	/* With check_async, only drivers whose preference equals want_async
	 * are probed. */
	bool check_async;
	bool want_async;
	/* Output: some matching driver prefers asynchronous probing. */
	bool have_async;
};

static int __device_attach_driver(struct device_driver *drv, void *_data)
{
	struct device_attach_data *data = (struct device_attach_data *)_data;
	struct device *dev = data->dev;
	bool async_allowed;
	int ret;

	ret = match_or_defer(drv, dev);
	if (ret <= 0)
		return ret;

	async_allowed = driver_allows_async_probing(drv);
	if (async_allowed)
		data->have_async = true;

	if (data->check_async && async_allowed != data->want_async)
		return 0;

	/* Bound stops the walk with 1; a failed driver probe (positive) lets
	 * the next driver try. */
	ret = driver_probe_device(drv, dev);
	if (ret < 0)
		return ret;
	return ret == 0;
}

static void __device_attach_async_helper(void *_dev, async_cookie_t cookie)
{
	struct device *dev = (struct device *)_dev;
	struct device_attach_data data = {
		.dev = dev,
		.check_async = true,
		.want_async = true,
		.have_async = false,
	};

	device_lock(dev);
	/* Binding may have happened while this call was queued. */
	if (!dev->p->dead && !dev->driver) {
		bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
		dev_dbg(dev, "async probe completed\n");
	}
	device_unlock(dev);

	put_device(dev);
}

static int __device_attach(struct device *dev, bool allow_async)
{
	int ret = 0;
	bool async = false;

	device_lock(dev);
	if (dev->p->dead) {
		goto out_unlock;
	} else if (dev->driver) {
		if (device_is_bound(dev)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0) {
			ret = 1;
		} else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		struct device_attach_data data = {
			.dev = dev,
			.check_async = allow_async,
			.want_async = false,
			.have_async = false,
		};

		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
		if (!ret && allow_async && data.have_async) {
			/* The rest of the drivers are tried from the
			 * asynchronous domain; the device is pinned until. */
			dev_dbg(dev, "scheduling asynchronous probe\n");
			get_device(dev);
			async = true;
		}
	}
out_unlock:
	device_unlock(dev);
	if (async)
		async_schedule_dev(__device_attach_async_helper, dev);
	return ret;
}

extern "C" {

int device_attach(struct device *dev)
{
	return __device_attach(dev, false);
}

void device_initial_probe(struct device *dev)
{
	__device_attach(dev, true);
}

} // extern "C"

/* Locks the parent first when the bus binds under it. */
static void __device_driver_lock(struct device *dev, struct device *parent)
{
	if (parent && dev->bus->need_parent_lock)
		device_lock(parent);
	device_lock(dev);
}

static void __device_driver_unlock(struct device *dev, struct device *parent)
{
	device_unlock(dev);
	if (parent && dev->bus->need_parent_lock)
		device_unlock(parent);
}

extern "C" int device_driver_attach(const struct device_driver *drv, struct device *dev)
{
	int ret;

	__device_driver_lock(dev, dev->parent);
	ret = __driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);

	/* A positive failure travels out negative; a deferral cannot be
	 * retried from here. */
	if (ret > 0)
		ret = -ret;
	if (ret == -EPROBE_DEFER)
		return -EAGAIN;
	return ret;
}

static void __driver_attach_async_helper(void *_dev, async_cookie_t cookie)
{
	struct device *dev = (struct device *)_dev;
	const struct device_driver *drv;
	int ret;

	__device_driver_lock(dev, dev->parent);
	drv = dev->p->async_driver;
	dev->p->async_driver = nullptr;
	ret = driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);

	dev_dbg(dev, "driver %s async attach completed: %d\n", drv->name, ret);
	put_device(dev);
}

static int __driver_attach(struct device *dev, void *data)
{
	const struct device_driver *drv = (const struct device_driver *)data;
	bool async = false;

	/* The walk goes on whatever one device answers. */
	if (match_or_defer(drv, dev) <= 0)
		return 0;

	if (driver_allows_async_probing(drv)) {
		/* One queued asynchronous attach per device at most. */
		dev_dbg(dev, "probing driver %s asynchronously\n", drv->name);
		device_lock(dev);
		if (!dev->driver && !dev->p->async_driver) {
			get_device(dev);
			dev->p->async_driver = drv;
			async = true;
		}
		device_unlock(dev);
		if (async)
			async_schedule_dev(__driver_attach_async_helper, dev);
		return 0;
	}

	__device_driver_lock(dev, dev->parent);
	driver_probe_device(drv, dev);
	__device_driver_unlock(dev, dev->parent);
	return 0;
}

extern "C" int driver_attach(const struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, const_cast<struct device_driver *>(drv),
				__driver_attach);
}

/* Unbinds dev if drv (or any driver, when drv is NULL) is bound to it.
 * Caller holds the device lock (and the parent's, where the bus wants). */
static void __device_release_driver(struct device *dev, struct device *parent)
{
	struct device_driver *drv = dev->driver;

	if (!drv)
		return;

	/* Consumers go first; their unbinding needs this device's locks
	 * released. */
	while (device_links_busy(dev)) {
		__device_driver_unlock(dev, parent);
		device_links_unbind_consumers(dev);
		__device_driver_lock(dev, parent);
		if (drv != dev->driver)
			return;
	}

	driver_sysfs_remove(dev);
	bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);

	device_remove(dev);
	if (dev->bus && dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);

	device_links_driver_cleanup(dev);
	device_unbind_cleanup(dev);

	klist_remove(&dev->p->knode_driver);
	bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

extern "C" {

void device_release_driver_internal(struct device *dev, const struct device_driver *drv,
				    struct device *parent)
{
	__device_driver_lock(dev, parent);
	if (!drv || drv == dev->driver)
		__device_release_driver(dev, parent);
	__device_driver_unlock(dev, parent);
}

void device_release_driver(struct device *dev)
{
	/* The caller holds no lock: device deletion or the bus's own code. */
	device_release_driver_internal(dev, nullptr, nullptr);
}

void device_driver_detach(struct device *dev)
{
	device_release_driver_internal(dev, nullptr, dev->parent);
}

void driver_detach(const struct device_driver *drv)
{
	struct device_private *dev_prv;
	struct device *dev;

	if (driver_allows_async_probing(drv))
		async_synchronize_full();

	/* Newest binding first. */
	for (;;) {
		spin_lock(&drv->p->klist_devices.k_lock);
		if (list_empty(&drv->p->klist_devices.k_list)) {
			spin_unlock(&drv->p->klist_devices.k_lock);
			break;
		}
		dev_prv = list_last_entry(&drv->p->klist_devices.k_list, struct device_private,
					  knode_driver.n_node);
		dev = dev_prv->device;
		get_device(dev);
		spin_unlock(&drv->p->klist_devices.k_lock);
		device_release_driver_internal(dev, drv, dev->parent);
		put_device(dev);
	}
}

void wait_for_device_probe(void)
{
	/* The deferred-probe work item first: it starts probes itself. */
	flush_work(&deferred_probe_work);

	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

bool driver_probe_done(void)
{
	int local_probe_count = atomic_read(&probe_count);

	pr_debug("%s: probe_count = %d\n", __func__, local_probe_count);
	return !local_probe_count;
}

} // extern "C"
