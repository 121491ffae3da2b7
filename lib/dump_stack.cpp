// The header of every dump and the plain stack dump.
//
// Provisional: tasks, credentials, crash kernels and the hardware name do not
// exist yet, so the header names the boot task (CPU n, UID 0, PID 0,
// "swapper/n"); the stack-trace code replaces this file.
#include <arch/traps.h>
#include <korvu/kernel.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/utsname.h>

extern "C" {

const char *print_tainted(void);

void dump_stack_print_info(const char *log_lvl)
{
	const char *version = init_uts_ns.name.version;
	char comm[16];

	snprintf(comm, sizeof(comm), "swapper/%d", smp_processor_id());
	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s%s\n", log_lvl,
	       smp_processor_id(), 0U, 0, comm, "", print_tainted(), init_uts_ns.name.release,
	       (int)strcspn(version, " "), version, "", "");
}

void dump_stack_lvl(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }

} // extern "C"
