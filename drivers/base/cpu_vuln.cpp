// The files of /sys/devices/system/cpu/vulnerabilities and the report of a
// weakness the architecture does not know. The architecture's own reports
// replace these defaults.
#include <korvu/compiler.h>
#include <korvu/cpu_vuln.h>
#include <korvu/sprintf.h>

#include <arch/page_types.h>

extern "C" {

#define DEFAULT_SHOW(name)                                                                  \
	__weak ssize_t name(struct device *, struct device_attribute *, char *buf)         \
	{                                                                                   \
		return scnprintf(buf, PAGE_SIZE, "Not affected\n");                        \
	}

DEFAULT_SHOW(cpu_show_meltdown)
DEFAULT_SHOW(cpu_show_spectre_v1)
DEFAULT_SHOW(cpu_show_spectre_v2)
DEFAULT_SHOW(cpu_show_spec_store_bypass)
DEFAULT_SHOW(cpu_show_l1tf)
DEFAULT_SHOW(cpu_show_mds)
DEFAULT_SHOW(cpu_show_tsx_async_abort)
DEFAULT_SHOW(cpu_show_itlb_multihit)
DEFAULT_SHOW(cpu_show_srbds)
DEFAULT_SHOW(cpu_show_mmio_stale_data)
DEFAULT_SHOW(cpu_show_retbleed)
DEFAULT_SHOW(cpu_show_spec_rstack_overflow)
DEFAULT_SHOW(cpu_show_gds)
DEFAULT_SHOW(cpu_show_reg_file_data_sampling)
DEFAULT_SHOW(cpu_show_indirect_target_selection)
DEFAULT_SHOW(cpu_show_tsa)
DEFAULT_SHOW(cpu_show_vmscape)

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
