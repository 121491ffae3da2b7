/* Power management of devices: the operations a bus, class, type or
 * driver gives for system sleep, hibernation and runtime power
 * management, a device's power record, and the services of the power
 * core those operations call. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bits.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

struct device;
struct wakeup_source;

struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
	int (*suspend_late)(struct device *dev);
	int (*resume_early)(struct device *dev);
	int (*freeze_late)(struct device *dev);
	int (*thaw_early)(struct device *dev);
	int (*poweroff_late)(struct device *dev);
	int (*restore_early)(struct device *dev);
	int (*suspend_noirq)(struct device *dev);
	int (*resume_noirq)(struct device *dev);
	int (*freeze_noirq)(struct device *dev);
	int (*thaw_noirq)(struct device *dev);
	int (*poweroff_noirq)(struct device *dev);
	int (*restore_noirq)(struct device *dev);
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

enum rpm_status {
	RPM_INVALID = -1,
	RPM_ACTIVE = 0,
	RPM_RESUMING,
	RPM_SUSPENDED,
	RPM_SUSPENDING,
};

/* Driver flags of the power record. */
#define DPM_FLAG_NO_DIRECT_COMPLETE BIT(0)
#define DPM_FLAG_SMART_PREPARE BIT(1)
#define DPM_FLAG_SMART_SUSPEND BIT(2)
#define DPM_FLAG_MAY_SKIP_RESUME BIT(3)

/* A device's power state as the power core keeps it. */
struct dev_pm_info {
	spinlock_t lock; /* the runtime status */
	unsigned int can_wakeup : 1;
	unsigned int async_suspend : 1;
	unsigned int is_prepared : 1;
	unsigned int is_suspended : 1;
	unsigned int runtime_auto : 1; /* user space allows runtime suspend */
	unsigned int must_resume : 1;
	unsigned int may_skip_resume : 1;
	struct wakeup_source *wakeup; /* set while wake-up is enabled */
	atomic_t usage_count;
	int disable_depth; /* runtime PM is enabled at 0 */
	enum rpm_status runtime_status;
	u32 driver_flags;
};

/* Flags of device PM QoS requests. */
#define PM_QOS_FLAG_NO_POWER_OFF BIT(0)

enum pm_qos_flags_status {
	PM_QOS_FLAGS_UNDEFINED = -1,
	PM_QOS_FLAGS_NONE,
	PM_QOS_FLAGS_SOME,
	PM_QOS_FLAGS_ALL,
};

/* The target of a system sleep transition; 0 when none is targeted. */
typedef int suspend_state_t;
#define PM_SUSPEND_ON 0
#define PM_SUSPEND_TO_IDLE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3

/* pm_suspend_global_flags. */
#define PM_SUSPEND_FLAG_FW_SUSPEND BIT(0)
#define PM_SUSPEND_FLAG_FW_RESUME BIT(1)
#define PM_SUSPEND_FLAG_NO_PLATFORM BIT(2)

extern "C" {

extern suspend_state_t pm_suspend_target_state;
extern unsigned int pm_suspend_global_flags;

/* QoS (drivers/base/power/qos_provisional.cpp). */
enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask);

/* The system sleep core (drivers/base/power/main_provisional.cpp). */
bool dev_pm_skip_suspend(struct device *dev);
bool dev_pm_skip_resume(struct device *dev);
void __suspend_report_result(const char *function, struct device *dev, void *fn, int ret);

/* Generic callbacks: the driver's own operation, when it has one
 * (drivers/base/power/generic_ops.cpp). */
void pm_generic_complete(struct device *dev);
int pm_generic_suspend_late(struct device *dev);
int pm_generic_poweroff_late(struct device *dev);
int pm_generic_resume_early(struct device *dev);

} // extern "C"

/* What the platform firmware takes part in during the current transition. */
static inline bool pm_suspend_via_firmware(void) { return !!(pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_SUSPEND); }
static inline bool pm_resume_via_firmware(void) { return !!(pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_RESUME); }
static inline bool pm_suspend_no_platform(void) { return !!(pm_suspend_global_flags & PM_SUSPEND_FLAG_NO_PLATFORM); }

#define suspend_report_result(dev, fn, ret) __suspend_report_result(__func__, dev, (void *)(fn), ret)
