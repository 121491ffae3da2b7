/* The UMWAIT/TPAUSE control and its knobs in the CPU subsystem's root. */
#pragma once

#include <korvu/types.h>

/* Declares the UMWAIT control values, a mutex and show/store handler pairs for enable_c02 and
   max_time; the three structures can stay incomplete because the code here uses them just through
   pointers and an extern declaration. */
struct device;
struct device_attribute;
struct mutex;

extern "C" {
extern u32 umwait_control_cached;
extern u32 orig_umwait_control_cached;
extern struct mutex umwait_lock;
int umwait_init(void);
ssize_t enable_c02_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t enable_c02_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t max_time_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t max_time_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
}
