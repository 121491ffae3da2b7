/* Until wake-up sources: sources can be registered, activated and relaxed,
 * and count their activations, but nothing suspends and no sleep
 * transition consults them: no wake-up is ever pending, and the first
 * interrupt line that reports one is kept. */
#include <korvu/compiler.h>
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

} // extern "C"
