// The UMWAIT/TPAUSE control: the longest wait a program may ask for and
// whether it may enter the deeper C0.2 state.
//
// One cached value holds the system's setting; every processor's control
// register is written from it when the processor comes online, on resume,
// and on every change through the two knobs in
// /sys/devices/system/cpu/umwait_control. A processor going offline gets
// the firmware's value back.
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/umwait.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/smp.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysfs.h>

extern "C" {

#define UMWAIT_CTRL_VAL(max_time, c02_disable) \
	(((max_time) & MSR_IA32_UMWAIT_CONTROL_TIME_MASK) | ((c02_disable) & MSR_IA32_UMWAIT_CONTROL_C02_DISABLE))

/* 100,000 TSC cycles at most, C0.2 allowed. */
u32 umwait_control_cached = UMWAIT_CTRL_VAL(100000, 0);
/* What the firmware left, restored on a processor that goes offline. */
u32 orig_umwait_control_cached;
/* Serialises changes to umwait_control_cached through the knobs. */
DEFINE_MUTEX(umwait_lock);

static void umwait_update_control_msr(void *unused)
{
	(void)unused;
	wrmsr(MSR_IA32_UMWAIT_CONTROL, READ_ONCE(umwait_control_cached), 0);
}

static int umwait_cpu_online(unsigned int cpu)
{
	unsigned long flags;

	(void)cpu;
	local_irq_save(flags);
	umwait_update_control_msr(nullptr);
	local_irq_restore(flags);
	return 0;
}

static int umwait_cpu_offline(unsigned int cpu)
{
	(void)cpu;
	wrmsr(MSR_IA32_UMWAIT_CONTROL, orig_umwait_control_cached, 0);
	return 0;
}

static void umwait_syscore_resume(void) { umwait_update_control_msr(nullptr); }

static struct syscore_ops umwait_syscore_ops = {.resume = umwait_syscore_resume};

/* Caller holds umwait_lock. */
static void umwait_update_control(u32 maxtime, bool c02_enable)
{
	u32 ctrl = maxtime & MSR_IA32_UMWAIT_CONTROL_TIME_MASK;

	if (!c02_enable)
		ctrl |= MSR_IA32_UMWAIT_CONTROL_C02_DISABLE;
	WRITE_ONCE(umwait_control_cached, ctrl);
	on_each_cpu(umwait_update_control_msr, nullptr, 1);
}

ssize_t enable_c02_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	return sysfs_emit(buf, "%d\n", !(READ_ONCE(umwait_control_cached) & MSR_IA32_UMWAIT_CONTROL_C02_DISABLE));
}

ssize_t enable_c02_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	bool c02_enable;
	u32 ctrl;
	int ret;

	(void)dev;
	(void)attr;
	ret = kstrtobool(buf, &c02_enable);
	if (ret)
		return ret;
	mutex_lock(&umwait_lock);
	ctrl = READ_ONCE(umwait_control_cached);
	if (c02_enable != !(ctrl & MSR_IA32_UMWAIT_CONTROL_C02_DISABLE))
		umwait_update_control(ctrl, c02_enable);
	mutex_unlock(&umwait_lock);
	return count;
}

ssize_t max_time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	return sysfs_emit(buf, "%u\n", READ_ONCE(umwait_control_cached) & MSR_IA32_UMWAIT_CONTROL_TIME_MASK);
}

ssize_t max_time_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	u32 max_time, ctrl;
	int ret;

	(void)dev;
	(void)attr;
	ret = kstrtou32(buf, 0, &max_time);
	if (ret)
		return ret;
	/* The two low bits are not part of the time. */
	if (max_time & ~MSR_IA32_UMWAIT_CONTROL_TIME_MASK)
		return -EINVAL;
	mutex_lock(&umwait_lock);
	ctrl = READ_ONCE(umwait_control_cached);
	if (max_time != (ctrl & MSR_IA32_UMWAIT_CONTROL_TIME_MASK))
		umwait_update_control(max_time, !(ctrl & MSR_IA32_UMWAIT_CONTROL_C02_DISABLE));
	mutex_unlock(&umwait_lock);
	return count;
}

static DEVICE_ATTR_RW(enable_c02);
static DEVICE_ATTR_RW(max_time);

static struct attribute *umwait_attrs[] = {&dev_attr_enable_c02.attr, &dev_attr_max_time.attr, nullptr};

static const struct attribute_group umwait_attr_group = {
	.name = "umwait_control",
	.attrs = umwait_attrs,
};

int __init umwait_init(void)
{
	struct device *dev;
	u32 lo, hi;
	int ret;

	if (!boot_cpu_has(X86_FEATURE_WAITPKG))
		return -ENODEV;
	rdmsr(MSR_IA32_UMWAIT_CONTROL, lo, hi);
	(void)hi;
	orig_umwait_control_cached = lo;
	ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "umwait:online", umwait_cpu_online, umwait_cpu_offline);
	if (ret < 0)
		return ret;
	register_syscore_ops(&umwait_syscore_ops);
	dev = bus_get_dev_root(&cpu_subsys);
	if (dev) {
		ret = sysfs_create_group(&dev->kobj, &umwait_attr_group);
		put_device(dev);
	}
	return ret < 0 ? ret : 0;
}
device_initcall(umwait_init);

} // extern "C"
