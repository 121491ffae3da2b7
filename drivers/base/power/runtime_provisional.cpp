// Runtime power management of devices.
//
// Until runtime power management: no device is ever runtime-suspended, so
// every device stays resumed; resumes succeed at once, idle checks and
// suspends do nothing, and usage references are counted but never let a
// device suspend. Enabling, disabling and the recorded status are kept so
// that callers see what they set.
#include <korvu/bug.h>
#include <korvu/pm_runtime.h>
#include <korvu/spinlock.h>

extern "C" {

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
	if (rpmflags & RPM_GET_PUT)
		atomic_dec(&dev->power.usage_count);
	return 0;
}

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
	if (rpmflags & RPM_GET_PUT)
		atomic_dec(&dev->power.usage_count);
	return 0;
}

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	if (rpmflags & RPM_GET_PUT)
		atomic_inc(&dev->power.usage_count);
	return 0;
}

void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }

void pm_runtime_put_noidle(struct device *dev) { atomic_dec(&dev->power.usage_count); }

void pm_runtime_barrier(struct device *dev) {}

void pm_runtime_allow(struct device *dev) { dev->power.runtime_auto = true; }

void pm_runtime_forbid(struct device *dev) { dev->power.runtime_auto = false; }

void pm_runtime_enable(struct device *dev)
{
	Guard<spinlock_t, IrqSave> guard(&dev->power.lock);

	if (dev->power.disable_depth > 0)
		dev->power.disable_depth--;
}

int pm_runtime_get_if_active(struct device *dev)
{
	Guard<spinlock_t, IrqSave> guard(&dev->power.lock);

	if (dev->power.disable_depth > 0)
		return -EINVAL;
	if (dev->power.runtime_status != RPM_ACTIVE)
		return 0;
	atomic_inc(&dev->power.usage_count);
	return 1;
}

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
	Guard<spinlock_t, IrqSave> guard(&dev->power.lock);

	if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
		return -EINVAL;
	dev->power.runtime_status = (enum rpm_status)status;
	return 0;
}

} // extern "C"
