// Wake-up events during system sleep transitions.
//
// Provisional: stands in for the wake-up source accounting of power
// management until it is built. Sources can be registered, activated and
// relaxed, and count their activations, but no sleep transition consults
// them: no event is ever pending, and a sleep transition is never aborted
// by one.
#include <korvu/compiler.h>
#include <korvu/pm_wakeup.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/suspend.h>

extern "C" {

__weak bool pm_wakeup_pending(void) { return false; }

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
