// The "cpu" system subsystem: every present processor as a device cpuN
// under /sys/devices/system/cpu, the system-wide processor masks and the
// vulnerability reports in that directory, on-line and off-line through
// the devices' online files, and the boot processor's feature set as a
// module alias.
#include <korvu/bitmap.h>
#include <korvu/cpu.h>
#include <korvu/cpu_vuln.h>
#include <korvu/crash_core.h>
#include <korvu/cpumask.h>
#include <korvu/threads.h>
#include <korvu/timer.h>
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/node.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/sysfs.h>
#include <korvu/tick.h>
#include <korvu/topology.h>
#include <arch/cpufeature.h>
#include <arch/processor.h>

/* The highest processor number the image supports. */
#define CPU_KERNEL_MAX (NR_CPUS - 1)
/* The bring-up retries while hot-plug is briefly disabled: 20 ms doubling. */
#define CPU_ONLINE_RETRIES 5

// One processor's record. The device is embedded, so callbacks that receive only the device get
// back to the record with container_of(). hotpluggable must be set before register_cpu(), which
// derives the device's offline_disabled from it.
struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

extern "C" {


static DEFINE_PER_CPU(struct cpu, cpu_devices);
// Null until register_cpu() succeeds and again after unregister_cpu(); get_cpu_device() hands this
// pointer out.
static DEFINE_PER_CPU(struct device *, cpu_sys_devices);

/* Processors registered as devices. */
static struct cpumask cpu_enabled_bits;

static ssize_t crash_hotplug_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", crash_check_hotplug_support());
}
static DEVICE_ATTR_RO(crash_hotplug);

// Declared early because cpu_uevent() builds its MODALIAS variable with the same function that
// serves the modalias file.
static ssize_t print_cpu_modalias(struct device *dev, struct device_attribute *attr, char *buf);

// Brings the processor up, then compares its node with the one noted beforehand and moves the node
// link if they differ. The result is that of the last add_cpu() attempt.
static int cpu_subsys_online(struct device *dev)
{
	struct cpu *cpu = container_of(dev, struct cpu, dev);
	int cpuid = dev->id;
	int from_nid, to_nid;
	int ret;

	from_nid = cpu_to_node(cpuid);
	if (from_nid == NUMA_NO_NODE)
		return -ENODEV;

	/* Hot-plug may be disabled for a moment; try again a few times. */
	for (int retries = 1;; retries++) {
		ret = add_cpu(cpuid);
		// Only -EBUSY is retried. There are at most six attempts, the last one returning its error
		// without a further sleep.
		if (ret != -EBUSY || retries > CPU_ONLINE_RETRIES)
			break;
		// Sleeps 20, 40, 80, 160 and 320 ms for retries 1 to 5, so a persistent -EBUSY is returned
		// after about 620 ms.
		msleep(10 << retries);
	}

	/* Memory added to a memory-less node can move the processor. */
	to_nid = cpu_to_node(cpuid);
	if (from_nid != to_nid) {
		unregister_cpu_under_node(cpuid, from_nid);
		register_cpu_under_node(cpuid, to_nid);
		cpu->node_id = to_nid;
	}
	return ret;
}

static int cpu_subsys_offline(struct device *dev)
{
	return remove_cpu(dev->id);
}

static int cpu_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	// A whole page, since print_cpu_modalias() bounds its output by PAGE_SIZE. If the allocation
	// fails, the event still goes out, without MODALIAS.
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);

	if (buf) {
		print_cpu_modalias(nullptr, nullptr, buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		kfree(buf);
	}
	return 0;
}

// Supplying both online and offline is what makes the device core treat these devices as able to
// go off-line.
const struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.uevent = cpu_uevent,
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

static ssize_t crash_notes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	if (!crash_notes)
		return -ENOMEM;
	// The physical address of this processor's own note buffer, in hexadecimal without a prefix.
	return sysfs_emit(buf, "%llx\n",
			  (unsigned long long)per_cpu_ptr_to_phys(per_cpu_ptr(crash_notes, dev->id)));
}
static DEVICE_ATTR_ADMIN_RO(crash_notes);

static ssize_t crash_notes_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%zu\n", sizeof(note_buf_t));
}
static DEVICE_ATTR_ADMIN_RO(crash_notes_size);

static struct attribute *crash_note_cpu_attrs[] = {
	&dev_attr_crash_notes.attr,
	&dev_attr_crash_notes_size.attr,
	nullptr,
};

static const struct attribute_group crash_note_cpu_attr_group = {
	.attrs = crash_note_cpu_attrs,
};

static const struct attribute_group *cpu_dev_groups[] = {
	&crash_note_cpu_attr_group,
	nullptr,
};

// The device core expects a release method, so an empty one is supplied.
static void cpu_device_release(struct device *dev)
{
	/* The records are static per-CPU data: nothing to free. */
}

// The mask bit and the node link go while the device is still registered; the lookup pointer is
// cleared last. The record itself stays and can be registered again.
void unregister_cpu(struct cpu *cpu)
{
	int logical_cpu = cpu->dev.id;

	cpumask_clear_cpu(logical_cpu, &cpu_enabled_bits);
	unregister_cpu_under_node(logical_cpu, cpu_to_node(logical_cpu));
	device_unregister(&cpu->dev);
	per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

int register_cpu(struct cpu *cpu, int num)
{
	int error;

	cpu->node_id = cpu_to_node(num);
	// The record is static and may have been registered before. Clearing it removes the old device
	// state, so every field set below must come after this line.
	memset(&cpu->dev, 0, sizeof(cpu->dev));
	cpu->dev.id = num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	// A processor that cannot be hot-plugged makes device_offline() fail with -EPERM.
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	// Starts in step with the real state; otherwise the first device_online() or device_offline()
	// could take the request as already done.
	cpu->dev.offline = !cpu_online(num);
	cpu->dev.groups = cpu_dev_groups;

	error = device_register(&cpu->dev);
	if (error) {
		// Even a failed registration leaves a reference to drop. The lookup pointer, node link and
		// enabled bit have not been set yet, so nothing else needs undoing.
		put_device(&cpu->dev);
		return error;
	}

	per_cpu(cpu_sys_devices, num) = &cpu->dev;
	register_cpu_under_node(num, cpu_to_node(num));
	cpumask_set_cpu(num, &cpu_enabled_bits);
	return 0;
}

// The range check comes first because the number indexes a mask and per-CPU data. Null also means
// a possible processor with no registered device. No reference is taken for the caller.
struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}

// Needs a registered device, the architecture's consent as recorded in hotpluggable, and the tick
// code's agreement at the time of the call.
bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	return dev && container_of(dev, struct cpu, dev)->hotpluggable &&
	       tick_nohz_cpu_hotpluggable(cpu);
}

int arch_register_cpu(int num)
{
	struct cpu *c = &per_cpu(cpu_devices, num);

	// Must precede register_cpu(), which reads it.
	c->hotpluggable = arch_cpu_is_hotpluggable(num);
	return register_cpu(c, num);
}

void arch_unregister_cpu(int num)
{
	unregister_cpu(&per_cpu(cpu_devices, num));
}

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

// Makes a heap device under parent with no bus, class or device number. Returns an error pointer
// on failure, never null; the record is freed by its release method when the last reference goes.
struct device *cpu_device_create(struct device *parent, void *drvdata,
				 const struct attribute_group **groups, const char *fmt, ...)
{
	struct device *dev;
	va_list vargs;
	int retval;

	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);

	device_initialize(dev);
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);

	va_start(vargs, fmt);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		// Frees the record through the release method, and the name if it was set.
		put_device(dev);
		return (struct device *)ERR_PTR(retval);
	}
	return dev;
}

static ssize_t print_cpus_mask(char *buf, const struct cpumask *mask)
{
	// Prints a range list: processors 0, 1, 2, 3 and 6 give "0-3,6".
	return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(mask));
}

#define CPU_MASK_ATTR(_name, _mask)                                                          \
	static ssize_t _name##_show(struct device *dev, struct device_attribute *attr,       \
				    char *buf)                                               \
	{                                                                                    \
		return print_cpus_mask(buf, (_mask));                                        \
	}                                                                                    \
	static DEVICE_ATTR_RO(_name)

CPU_MASK_ATTR(online, cpu_online_mask);
CPU_MASK_ATTR(possible, cpu_possible_mask);
CPU_MASK_ATTR(present, cpu_present_mask);
// Unlike the other three masks, this one is kept in this file, by register_cpu() and
// unregister_cpu().
CPU_MASK_ATTR(enabled, &cpu_enabled_bits);

static ssize_t kernel_max_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", CPU_KERNEL_MAX);
}
static DEVICE_ATTR_RO(kernel_max);

static ssize_t offline_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpumask *offline = (struct cpumask *)kzalloc(sizeof(*offline), GFP_KERNEL);
	int len;

	if (!offline)
		return -ENOMEM;
	// Possible but not on-line, which includes processors that are not present.
	cpumask_andnot(offline, cpu_possible_mask, cpu_online_mask);
	// No newline yet, as a further range may follow.
	len = sysfs_emit(buf, "%*pbl", cpumask_pr_args(offline));
	kfree(offline);

	/* Processors the firmware described that this image cannot use. */
	if (total_cpus && nr_cpu_ids < total_cpus) {
		len += sysfs_emit_at(buf, len, ",");
		// A single number needs no dash. With processor 3 off-line and nr_cpu_ids 8, total_cpus 9
		// gives "3,8" and total_cpus 12 gives "3,8-11".
		if (nr_cpu_ids == total_cpus - 1)
			len += sysfs_emit_at(buf, len, "%u", nr_cpu_ids);
		else
			len += sysfs_emit_at(buf, len, "%u-%d", nr_cpu_ids, total_cpus - 1);
	}
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}
static DEVICE_ATTR_RO(offline);

static ssize_t isolated_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpumask *isolated = (struct cpumask *)kzalloc(sizeof(*isolated), GFP_KERNEL);
	int len;

	if (!isolated)
		return -ENOMEM;
	// Isolated means possible but left out of the housekeeping set for scheduling domains.
	cpumask_andnot(isolated, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	len = sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(isolated));
	kfree(isolated);
	return len;
}
static DEVICE_ATTR_RO(isolated);

static ssize_t nohz_full_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// The mask pointer can be null, so it is tested before being formatted.
	if (!tick_nohz_full_mask)
		return sysfs_emit(buf, "(null)\n");
	return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(tick_nohz_full_mask));
}
static DEVICE_ATTR_RO(nohz_full);

static ssize_t print_cpu_modalias(struct device *dev, struct device_attribute *attr, char *buf)
{
	int n;

	// Both pointer parameters go unused, which lets cpu_uevent() pass null for them. The caller's
	// buffer must hold PAGE_SIZE bytes.
	n = sprintf(buf, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", boot_cpu_data.x86_vendor,
		    boot_cpu_data.x86, boot_cpu_data.x86_model);
	for (unsigned int i = 0; i < NCAPINTS * 32; i++) {
		if (!boot_cpu_has(i))
			continue;
		// Seven bytes cover one entry of five characters, such as ",001A" for feature 26, plus the
		// closing newline and terminator. When they might not fit, the list is cut short with a
		// warning.
		if (WARN(n + 7 >= (int)PAGE_SIZE, "CPU features overflow page\n"))
			break;
		n += sprintf(&buf[n], ",%04X", i);
	}
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}
static struct device_attribute dev_attr_modalias = __ATTR(modalias, 0444, print_cpu_modalias,
							  nullptr);

static struct attribute *cpu_root_attrs[] = {
	&dev_attr_online.attr,
	&dev_attr_possible.attr,
	&dev_attr_present.attr,
	&dev_attr_kernel_max.attr,
	&dev_attr_offline.attr,
	&dev_attr_enabled.attr,
	&dev_attr_isolated.attr,
	&dev_attr_nohz_full.attr,
	&dev_attr_crash_hotplug.attr,
	&dev_attr_modalias.attr,
	nullptr,
};

static const struct attribute_group cpu_root_attr_group = {
	.attrs = cpu_root_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
	&cpu_root_attr_group,
	nullptr,
};

void __init cpu_dev_init(void)
{
	struct device *root;
	unsigned int cpu;

	// Must come before any processor is registered, since their devices sit on this bus. Failure
	// stops the boot.
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");

	for_each_present_cpu(cpu) {
		int ret = arch_register_cpu(cpu);

		// One processor's failure does not stop the others. A deferred registration is skipped
		// without a warning.
		if (ret && ret != -EPROBE_DEFER)
			pr_warn("register_cpu %d failed (%d)\n", cpu, ret);
	}

	root = bus_get_dev_root(&cpu_subsys);
	if (root) {
		if (cpu_register_vulnerabilities(root))
			pr_err("Unable to register CPU vulnerabilities\n");
		// Returns the reference bus_get_dev_root() took.
		put_device(root);
	}
}

} // extern "C"
