// The files of /sys/devices/system/cpu/vulnerabilities, each read through
// the architecture's report of its weakness.
#include <korvu/cpu_vuln.h>

extern "C" {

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
