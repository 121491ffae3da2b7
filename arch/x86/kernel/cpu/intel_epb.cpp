// The Intel energy-performance bias: a four-bit hint from 0 (performance)
// to 15 (power saving) in each processor's ENERGY_PERF_BIAS register.
//
// Firmware may leave it at 0 and the register may lose its value across
// suspend or while a processor is offline: the value is saved when a
// processor goes down or the system suspends and written back when it
// returns; a processor found at 0 with nothing saved is set to "normal".
// Each CPU device's "power" group shows the register as
// "energy_perf_bias".
#include <arch/cpufeature.h>
#include <arch/intel_epb.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/syscore_ops.h>
#include <korvu/sysfs.h>

extern "C" {

/* Bit 4 says a value was saved; bits 3-0 hold it. */
#define EPB_MASK 0x0fU
#define EPB_SAVED 0x10U

DEFINE_PER_CPU(u8, saved_epb);

enum energy_perf_value_index {
	EPB_INDEX_PERFORMANCE,
	EPB_INDEX_BALANCE_PERFORMANCE,
	EPB_INDEX_NORMAL,
	EPB_INDEX_BALANCE_POWERSAVE,
	EPB_INDEX_POWERSAVE,
};

u8 energ_perf_values[] = {
	[EPB_INDEX_PERFORMANCE] = 0,
	[EPB_INDEX_BALANCE_PERFORMANCE] = 4,
	[EPB_INDEX_NORMAL] = 6,
	[EPB_INDEX_BALANCE_POWERSAVE] = 8,
	[EPB_INDEX_POWERSAVE] = 15,
};

const char *const energy_perf_strings[] = {
	[EPB_INDEX_PERFORMANCE] = "performance",
	[EPB_INDEX_BALANCE_PERFORMANCE] = "balance-performance",
	[EPB_INDEX_NORMAL] = "normal",
	[EPB_INDEX_BALANCE_POWERSAVE] = "balance-power",
	[EPB_INDEX_POWERSAVE] = "power",
};

/* Parts whose "normal" setting is 7. */
static const struct x86_cpu_id intel_epb_normal[] = {
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0x9a), 7),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0xbe), 7),
	X86_MATCH_VFM(VFM_MAKE(X86_VENDOR_INTEL, 6, 0xba), 7),
	{},
};

int intel_epb_save(void)
{
	u64 epb;

	rdmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
	this_cpu_write(saved_epb, (u8)((epb & EPB_MASK) | EPB_SAVED));
	return 0;
}

void intel_epb_restore(void)
{
	u64 val = this_cpu_read(saved_epb);
	u64 epb;

	rdmsrl(MSR_IA32_ENERGY_PERF_BIAS, epb);
	if (val) {
		val &= EPB_MASK;
	} else {
		/* Firmware that leaves the bias at "performance" wastes power
		 * nobody asked it to spend. */
		val = epb & EPB_MASK;
		if (val == energ_perf_values[EPB_INDEX_PERFORMANCE]) {
			val = energ_perf_values[EPB_INDEX_NORMAL];
			pr_warn_once("ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n");
		}
	}
	wrmsrl(MSR_IA32_ENERGY_PERF_BIAS, (epb & ~ENERGY_PERF_BIAS_MASK) | val);
}

static struct syscore_ops intel_epb_syscore_ops = {
	.suspend = intel_epb_save,
	.resume = intel_epb_restore,
};

ssize_t energy_perf_bias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	u64 epb;
	int ret;

	(void)attr;
	ret = rdmsrl_on_cpu(dev->id, MSR_IA32_ENERGY_PERF_BIAS, &epb);
	if (ret < 0)
		return ret;
	return sysfs_emit(buf, "%llu\n", (unsigned long long)epb);
}

ssize_t energy_perf_bias_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned int cpu = dev->id;
	u64 epb, val;
	int ret;

	(void)attr;
	ret = __sysfs_match_string(energy_perf_strings, ARRAY_SIZE(energy_perf_strings), buf);
	if (ret >= 0)
		val = energ_perf_values[ret];
	else if (kstrtou64(buf, 0, &val) || val > EPB_MASK)
		return -EINVAL;

	ret = rdmsrl_on_cpu(cpu, MSR_IA32_ENERGY_PERF_BIAS, &epb);
	if (ret < 0)
		return ret;
	ret = wrmsrl_on_cpu(cpu, MSR_IA32_ENERGY_PERF_BIAS, (epb & ~ENERGY_PERF_BIAS_MASK) | val);
	if (ret < 0)
		return ret;
	return count;
}

static DEVICE_ATTR_RW(energy_perf_bias);

static struct attribute *intel_epb_attrs[] = {&dev_attr_energy_perf_bias.attr, nullptr};

static const struct attribute_group intel_epb_attr_group = {
	.name = "power",
	.attrs = intel_epb_attrs,
};

static int intel_epb_online(unsigned int cpu)
{
	struct device *cpu_dev = get_cpu_device(cpu);

	intel_epb_restore();
	if (!cpuhp_tasks_frozen && cpu_dev)
		return sysfs_merge_group(&cpu_dev->kobj, &intel_epb_attr_group);
	return 0;
}

static int intel_epb_offline(unsigned int cpu)
{
	struct device *cpu_dev = get_cpu_device(cpu);

	if (!cpuhp_tasks_frozen && cpu_dev)
		sysfs_unmerge_group(&cpu_dev->kobj, &intel_epb_attr_group);
	intel_epb_save();
	return 0;
}

int __init intel_epb_init(void)
{
	const struct x86_cpu_id *id = x86_match_cpu(intel_epb_normal);
	int ret;

	if (!boot_cpu_has(X86_FEATURE_EPB))
		return -ENODEV;
	if (id)
		energ_perf_values[EPB_INDEX_NORMAL] = (u8)id->driver_data;
	ret = cpuhp_setup_state(CPUHP_AP_X86_INTEL_EPB_ONLINE, "x86/intel/epb:online", intel_epb_online,
				intel_epb_offline);
	if (ret < 0)
		goto err_out_online;
	register_syscore_ops(&intel_epb_syscore_ops);
	return 0;

err_out_online:
	cpuhp_remove_state(CPUHP_AP_X86_INTEL_EPB_ONLINE);
	return ret;
}
late_initcall(intel_epb_init);

} // extern "C"
