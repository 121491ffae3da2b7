// Architecture set-up: the first part of start-up that knows the machine.
//
// Only its opening steps exist so far: the command line is copied and
// printed and the early options run. Memory-map, firmware-table, memblock
// and page-table set-up join here as those services arrive.
#include <arch/apic.h>
#include <arch/cpu.h>
#include <arch/desc.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/topology.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/string.h>

extern "C" {

/* The architecture's private copy of the command line, handed to
 * start_kernel; early option handlers may rewrite parts of it. */
static char command_line[COMMAND_LINE_SIZE] __initdata;

void __init setup_arch(char **cmdline_p)
{
	printk(KERN_INFO "Command line: %s\n", boot_command_line);

	strscpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	idt_setup_early_traps();
	early_cpu_init();

	parse_early_param();

	cache_bp_init();
	cpu_init_replace_early_idt();

	topology_apply_cmdline_limits_early();
	init_apic_mappings();
	topology_init_possible_cpus();
}

} // extern "C"
