// Generic power-management callbacks: each runs the bound driver's own
// operation of the same kind, when it has one.
#include <korvu/device.h>
#include <korvu/pm.h>

namespace {

const struct dev_pm_ops *driver_pm(struct device *dev) { return dev->driver ? dev->driver->pm : nullptr; }

} // namespace

extern "C" {

void pm_generic_complete(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);

	if (pm && pm->complete)
		pm->complete(dev);
}

int pm_generic_suspend_late(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);

	return pm && pm->suspend_late ? pm->suspend_late(dev) : 0;
}

int pm_generic_poweroff_late(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);

	return pm && pm->poweroff_late ? pm->poweroff_late(dev) : 0;
}

int pm_generic_resume_early(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);

	return pm && pm->resume_early ? pm->resume_early(dev) : 0;
}

} // extern "C"
