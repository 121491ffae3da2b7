// The ACPI subsystem's start-up at the subsys level and its devices.
//
// The interpreter loads the namespace here. Until the ACPI device layer:
// the namespace's devices appear on the "acpi" bus for user space only
// (scan_provisional.cpp), no driver binds to them and no PCI root bridge
// is made of them, so the host bridges come from the legacy scan, which
// the PCI start-up runs only while acpi_noirq is set; PCI interrupts are
// routed through _PRT all the same (pci_irq_provisional.cpp), unless
// "pci=noacpi" or "acpi=noirq" asked for the legacy routing.
#include <korvu/acpi.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/numa.h>
#include <korvu/pci-acpi.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <arch/pci_x86.h>

#undef pr_fmt
#define pr_fmt(fmt) "ACPI: " fmt

extern "C" {

int acpi_get_node(acpi_handle handle) { return NUMA_NO_NODE; }

struct acpi_device *acpi_dev_companion(struct device *dev) { return nullptr; }

/* The working state, and the sleep states whose \_Sx_ objects the
 * firmware declares. */
static void acpi_sleep_states_report(void)
{
	char line[32] = "(supports S0";
	size_t len = strlen(line);

	for (u8 state = 1; state <= ACPI_S_STATES_MAX; state++) {
		u8 a, b;

		if (ACPI_SUCCESS(acpi_get_sleep_type_data(state, &a, &b)))
			len += scnprintf(line + len, sizeof(line) - len, " S%u", state);
	}
	pr_info("%s)\n", line);
}

static int __init acpi_init(void)
{
	if (acpi_disabled)
		return -ENODEV;
	bool route_irqs = !acpi_noirq;

	acpi_noirq = 1;
	/* The _OSI requests of the command line apply before any AML runs. */
	acpi_status status = acpi_initialize_subsystem();

	if (ACPI_SUCCESS(status)) {
		acpi_osi_init();
		status = acpi_load_tables();
	}

	if (ACPI_FAILURE(status)) {
		pr_err("Unable to load the System Description Tables\n");
	} else if (ACPI_FAILURE(acpi_enable_subsystem(0))) {
		pr_err("Unable to start the ACPI Interpreter\n");
	} else {
		acpi_initialize_objects(0);
		pr_info("Interpreter enabled\n");
		acpi_sleep_states_report();
		if (route_irqs)
			acpi_pci_irq_init();
		acpi_update_all_gpes();
		acpi_sysfs_init();
		acpi_scan_init();
	}
	/* The retry of ECAM with the motherboard-resource check. */
	pci_mmcfg_late_init();
	return 0;
}
subsys_initcall(acpi_init);

} // extern "C"
