// The files of /sys/devices/system/cpu/vulnerabilities, each read through
// the architecture's report of its weakness.
#include <korvu/cpu_vuln.h>
#include <korvu/device.h>
#include <korvu/sysfs.h>

extern "C" {

ssize_t cpu_show_not_affected(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "Not affected\n");
}

// One row per file. The closing null row is a terminator that NR_CPU_VULNS leaves out, so these 18
// rows give 17 files. A new row goes before the terminator, and the arrays below grow with it.
const struct cpu_vuln_attr cpu_vuln_attrs[] = {
	{"meltdown", cpu_show_meltdown},
	{"spectre_v1", cpu_show_spectre_v1},
	{"spectre_v2", cpu_show_spectre_v2},
	{"spec_store_bypass", cpu_show_spec_store_bypass},
	{"l1tf", cpu_show_l1tf},
	{"mds", cpu_show_mds},
	{"tsx_async_abort", cpu_show_tsx_async_abort},
	{"itlb_multihit", cpu_show_itlb_multihit},
	{"srbds", cpu_show_srbds},
	{"mmio_stale_data", cpu_show_mmio_stale_data},
	{"retbleed", cpu_show_retbleed},
	{"spec_rstack_overflow", cpu_show_spec_rstack_overflow},
	{"gather_data_sampling", cpu_show_gds},
	{"reg_file_data_sampling", cpu_show_reg_file_data_sampling},
	{"indirect_target_selection", cpu_show_indirect_target_selection},
	{"tsa", cpu_show_tsa},
	{"vmscape", cpu_show_vmscape},
	{nullptr, nullptr},
};

} // extern "C"

/* The files as device attributes of the "vulnerabilities" group, filled
 * from the table when the group is registered. */
static constexpr size_t NR_CPU_VULNS = sizeof(cpu_vuln_attrs) / sizeof(cpu_vuln_attrs[0]) - 1;
static struct device_attribute cpu_vuln_dev_attrs[NR_CPU_VULNS];
// One slot longer than the attributes it points to. The loop never writes the last slot, so static
// zero-initialisation leaves it null, and that null ends the list for sysfs.
static struct attribute *cpu_vuln_attr_ptrs[NR_CPU_VULNS + 1];

static const struct attribute_group cpu_root_vulnerabilities_group = {
	.name = "vulnerabilities",
	.attrs = cpu_vuln_attr_ptrs,
};

// The arrays are filled before sysfs sees the group, since it reads names, modes and pointers
// while creating the files. The result of sysfs_create_group goes back unchanged, so the caller
// decides what a failure means.
extern "C" int cpu_register_vulnerabilities(struct device *cpu_root)
{
	for (size_t i = 0; i < NR_CPU_VULNS; i++) {
		cpu_vuln_dev_attrs[i].attr.name = cpu_vuln_attrs[i].name;
		cpu_vuln_dev_attrs[i].attr.mode = 0444;
		cpu_vuln_dev_attrs[i].show = cpu_vuln_attrs[i].show;
		cpu_vuln_attr_ptrs[i] = &cpu_vuln_dev_attrs[i].attr;
	}
	return sysfs_create_group(&cpu_root->kobj, &cpu_root_vulnerabilities_group);
}
