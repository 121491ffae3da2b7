/* Device power management: the order in which devices suspend and
 * resume, and their power attributes in sysfs. */
#pragma once

#include <korvu/types.h>
#include <korvu/uidgid.h>

struct device;

extern "C" {
void device_pm_lock(void);
void device_pm_unlock(void);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_move_last(struct device *dev);
int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
int dpm_sysfs_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid);
}
