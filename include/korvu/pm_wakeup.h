/* Wake-up sources: named records that, while active, tell power
 * management that a wake-up event is being handled and the system should
 * not go to sleep. */
#pragma once

#include <korvu/device.h>
#include <korvu/types.h>

struct wakeup_source {
	const char *name;  /* a copy, owned by the record */
	bool active;
	unsigned long event_count; /* activations */
};

extern "C" {
struct wakeup_source *wakeup_source_register(struct device *dev, const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
/* A device's own wake-up: whether it can, whether user space let it, and
 * its events. */
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
void pm_wakeup_dev_event(struct device *dev, unsigned int msec, bool hard);
}

static inline bool device_can_wakeup(struct device *dev) { return dev->power.can_wakeup; }
/* Capable, and enabled by user space. */
static inline bool device_may_wakeup(struct device *dev) { return dev->power.can_wakeup && !!dev->power.wakeup; }
