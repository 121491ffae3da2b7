// Power management of devices: the list of devices in suspend order and
// their "power" attribute group.
//
// Provisional: there is no system suspend and no runtime power management
// yet, so nothing keeps the suspend list or needs the "power" files. These
// stand-ins keep the device core's calls in the places where the power
// code will take over; each does nothing and succeeds.
#include "base.h"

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
