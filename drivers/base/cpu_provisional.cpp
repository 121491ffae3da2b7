// Stand-in for the start-up of the "cpu" system subsystem.
//
// Provisional: the processor devices (cpu0, cpu1, ...) and the processor
// masks of /sys/devices/system/cpu do not exist yet; this registers the
// subsystem with its root device and the "vulnerabilities" directory in
// it, nothing more. The CPU devices replace it.
#include <korvu/compiler.h>
#include <korvu/cpu.h>
#include <korvu/cpu_vuln.h>
#include <korvu/device.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/printk.h>

extern "C" {

extern const struct bus_type cpu_subsys __weak = {
	.name = "cpu",
	.dev_name = "cpu",
};

__weak void __init cpu_dev_init(void)
{
	struct device *root;

	if (subsys_system_register(&cpu_subsys, nullptr))
		panic("Failed to register CPU subsystem");

	root = bus_get_dev_root(&cpu_subsys);
	if (root) {
		if (cpu_register_vulnerabilities(root))
			pr_err("Unable to register CPU vulnerabilities\n");
		put_device(root);
	}
}

} // extern "C"
