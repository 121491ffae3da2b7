/* Until wake-up sources: sources can be registered, activated and relaxed,
 * and count their activations, but nothing suspends and no sleep
 * transition consults them: no wake-up is ever pending, and the first
 * interrupt line that reports one is kept. A device's wake-up events are
 * counted on its source, which is relaxed at once instead of after the
 * event's processing time. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/pm_wakeup.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/suspend.h>

extern "C" {

__weak unsigned int pm_wakeup_irq;

__weak bool pm_wakeup_pending(void) { return false; }

__weak void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!pm_wakeup_irq)
		pm_wakeup_irq = irq_number;
}


__weak struct wakeup_source *wakeup_source_register(struct device *dev, const char *name)
{
	struct wakeup_source *ws = (struct wakeup_source *)kzalloc(sizeof(*ws), GFP_KERNEL);

	if (!ws)
		return nullptr;
	ws->name = kstrdup(name ? name : "", GFP_KERNEL);
	if (!ws->name) {
		kfree(ws);
		return nullptr;
	}
	return ws;
}

__weak void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	kfree(ws->name);
	kfree(ws);
}

__weak void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	if (!READ_ONCE(ws->active))
		ws->event_count++;
	WRITE_ONCE(ws->active, true);
}

__weak void __pm_relax(struct wakeup_source *ws)
{
	if (ws)
		WRITE_ONCE(ws->active, false);
}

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
