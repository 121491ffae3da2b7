/* The reports of /sys/devices/system/cpu/vulnerabilities: one read-only
 * file per speculation weakness, each showing one line, written by the
 * architecture's mitigation code. */
#pragma once

#include <korvu/types.h>

struct device;
struct device_attribute;

typedef ssize_t (*cpu_vuln_show_t)(struct device *dev, struct device_attribute *attr, char *buf);

/* A file of the "vulnerabilities" group and its read operation. */
struct cpu_vuln_attr {
	const char *name;
	cpu_vuln_show_t show;
};

extern "C" {
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_l1tf(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsx_async_abort(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_itlb_multihit(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_srbds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mmio_stale_data(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_retbleed(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_rstack_overflow(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_gds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_reg_file_data_sampling(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_indirect_target_selection(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsa(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_vmscape(struct device *dev, struct device_attribute *attr, char *buf);
/* The text of a weakness the architecture has no report of its own for. */
ssize_t cpu_show_not_affected(struct device *dev, struct device_attribute *attr, char *buf);

/* The files of the group, in directory order, ending with a null name.
 * The sysfs code creates them with mode 0444. */
extern const struct cpu_vuln_attr cpu_vuln_attrs[];

/* Creates the "vulnerabilities" directory in the root device of the "cpu"
 * subsystem; 0 or the error of the group's creation. */
int cpu_register_vulnerabilities(struct device *cpu_root);
}
