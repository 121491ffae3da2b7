// The microcode loader's late steps: the boot log of what early loading
// did, the sysfs view (cpuN/microcode/version and processor_flags) and
// the hot-plug and resume hooks. There is no run-time reload.
#include <arch/microcode.h>
#include <arch/processor.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/moduleparam.h>
#include <korvu/percpu.h>
#include <korvu/platform_device.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysfs.h>

#include "internal.h"

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt
#undef MODULE_PARAM_PREFIX
// Gives the parameter below the name microcode.force_minrev on the command line.
#define MODULE_PARAM_PREFIX "microcode."

extern "C" {

module_param(force_minrev, bool, 0600);

static struct platform_device *microcode_pdev;

static ssize_t version_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// Prints the revision recorded by mc_cpu_online without reading the register again; dev->id
	// serves as the CPU number.
	return sysfs_emit(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.rev);
}

static ssize_t processor_flags_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.pf);
}

static DEVICE_ATTR(version, 0444, version_show, nullptr);
static DEVICE_ATTR(processor_flags, 0444, processor_flags_show, nullptr);

static struct attribute *mc_default_attrs[] = {&dev_attr_version.attr, &dev_attr_processor_flags.attr, nullptr};

static const struct attribute_group mc_attr_group = {.name = "microcode", .attrs = mc_default_attrs};

// With only the terminator, the group makes an empty microcode directory at the CPU root.
static struct attribute *cpu_root_microcode_attrs[] = {nullptr};

static const struct attribute_group cpu_root_microcode_group = {
	.name = "microcode",
	.attrs = cpu_root_microcode_attrs,
};

// Must run on the processor being brought up: Intel's collect_cpu_info ignores its cpu argument
// and reads the registers of whichever processor executes it.
int mc_cpu_online(unsigned int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
	struct device *dev = get_cpu_device(cpu);

	// This clears mc too, so microcode_bsp_resume then takes the vendor reload path instead of
	// apply_microcode.
	memset(uci, 0, sizeof(*uci));
	microcode_ops->collect_cpu_info((int)cpu, &uci->cpu_sig);
	per_cpu(cpu_info, cpu).microcode = uci->cpu_sig.rev;
	if (!cpu)
		boot_cpu_data.microcode = uci->cpu_sig.rev;
	// A sysfs failure is only logged; returning an error would stop the processor from coming
	// online.
	if (!dev || sysfs_create_group(&dev->kobj, &mc_attr_group))
		pr_err("Failed to create group for CPU%d\n", cpu);
	return 0;
}

int mc_cpu_down_prep(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);

	// This operation is optional, and Intel leaves it null.
	if (microcode_ops->microcode_fini_cpu)
		microcode_ops->microcode_fini_cpu((int)cpu);
	if (dev)
		sysfs_remove_group(&dev->kobj, &mc_attr_group);
	return 0;
}

static void mc_bp_resume(void) { microcode_bsp_resume(); }

static struct syscore_ops mc_syscore_ops = {.resume = mc_bp_resume};

int __init microcode_init(void)
{
	struct device *dev_root;
	int error;

	if (microcode_loader_disabled())
		return -EINVAL;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL)
		microcode_ops = init_intel_microcode();
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
		microcode_ops = init_amd_microcode();
	else
		pr_err("no support for this CPU vendor\n");
	// Ends here for an unknown vendor, an Intel family below 6 or AMD, whose init returns null;
	// the callbacks registered below use microcode_ops unchecked.
	if (!microcode_ops)
		return -ENODEV;

	// new_rev stays 0 unless early loading updated the processor. With old 0x20 and new 0x24 this
	// prints 0x24, then "Updated early from" 0x20; with new 0 it prints only 0x20.
	pr_info_once("Current revision: 0x%08x\n", early_data.new_rev ?: early_data.old_rev);
	if (early_data.new_rev)
		pr_info_once("Updated early from: 0x%08x\n", early_data.old_rev);

	microcode_pdev = platform_device_register_simple("microcode", PLATFORM_DEVID_NONE, nullptr, 0);
	if (IS_ERR(microcode_pdev))
		return (int)PTR_ERR(microcode_pdev);

	dev_root = bus_get_dev_root(&cpu_subsys);
	// The lookup takes a reference on the root device, dropped once the group exists or has
	// failed.
	if (dev_root) {
		error = sysfs_create_group(&dev_root->kobj, &cpu_root_microcode_group);
		put_device(dev_root);
		if (error) {
			pr_err("Error creating microcode group!\n");
			platform_device_unregister(microcode_pdev);
			return error;
		}
	}

	register_syscore_ops(&mc_syscore_ops);
	// Setup also calls mc_cpu_online for processors already online, which fills their records at
	// boot.
	cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/microcode:online", mc_cpu_online, mc_cpu_down_prep);
	return 0;
}
late_initcall(microcode_init);

} // extern "C"
