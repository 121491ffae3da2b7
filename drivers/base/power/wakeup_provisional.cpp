// Devices that may wake the system.
//
// Until wake-up event timing: a device's wake-up events are counted on its
// wake-up source, which is relaxed at once instead of after the event's
// processing time; nothing ever holds a sleep transition off.
#include <korvu/errno.h>
#include <korvu/pm_wakeup.h>

extern "C" {

void device_set_wakeup_capable(struct device *dev, bool capable)
{
	if (!capable)
		device_wakeup_disable(dev);
	dev->power.can_wakeup = capable;
}

int device_wakeup_enable(struct device *dev)
{
	struct wakeup_source *ws;

	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	if (dev->power.wakeup)
		return -EEXIST;
	ws = wakeup_source_register(dev, dev_name(dev));
	if (!ws)
		return -ENOMEM;
	dev->power.wakeup = ws;
	return 0;
}

int device_wakeup_disable(struct device *dev)
{
	struct wakeup_source *ws;

	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	ws = dev->power.wakeup;
	dev->power.wakeup = nullptr;
	wakeup_source_unregister(ws);
	return 0;
}

void pm_wakeup_dev_event(struct device *dev, unsigned int msec, bool hard)
{
	if (!dev || !dev->power.wakeup)
		return;
	__pm_stay_awake(dev->power.wakeup);
	__pm_relax(dev->power.wakeup);
}

} // extern "C"
