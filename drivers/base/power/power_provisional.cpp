/* Until device power management: no device is suspended or resumed, so the
 * device list keeps no power order and a device has no power attributes. */
#include <korvu/compiler.h>

#include "power.h"

extern "C" {

__weak void device_pm_lock(void) {}

__weak void device_pm_unlock(void) {}

__weak void device_pm_add(struct device *) {}

__weak void device_pm_remove(struct device *) {}

__weak void device_pm_move_before(struct device *, struct device *) {}

__weak void device_pm_move_after(struct device *, struct device *) {}

__weak void device_pm_move_last(struct device *) {}

__weak int dpm_sysfs_add(struct device *) { return 0; }

__weak void dpm_sysfs_remove(struct device *) {}

__weak int dpm_sysfs_change_owner(struct device *, kuid_t, kgid_t) { return 0; }

} // extern "C"
