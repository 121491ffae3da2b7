// Runtime power management of devices.
//
// Until runtime power management: no device is ever runtime-suspended, so
// every device stays resumed; resumes succeed at once, idle checks and
// suspends do nothing, and usage references are not counted.
#include <korvu/pm_runtime.h>

extern "C" {

int __pm_runtime_idle(struct device *dev, int rpmflags) { return 0; }

int __pm_runtime_suspend(struct device *dev, int rpmflags) { return 0; }

int __pm_runtime_resume(struct device *dev, int rpmflags) { return 0; }

void pm_runtime_get_noresume(struct device *dev) {}

void pm_runtime_put_noidle(struct device *dev) {}

void pm_runtime_barrier(struct device *dev) {}

void pm_runtime_allow(struct device *dev) {}

void pm_runtime_forbid(struct device *dev) {}

} // extern "C"
