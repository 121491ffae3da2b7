// The report of the current stack, and the header every dump starts with.
#include <korvu/crash_core.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/utsname.h>

#include <arch/dumpstack.h>

extern "C" {

/* The hardware name of dumps, set once at start-up from the firmware's
 * system identification. */
char dump_stack_arch_desc_str[128];

/* The preemption model this kernel is built for. */
static const char dump_stack_build_desc[] = "(full)";

void __init dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	const char *version = init_uts_ns.name.version;

	/* The build ID is not shown in this build. */
	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s%s\n", log_lvl, raw_smp_processor_id(),
	       current->real_cred->euid.val, task_pid_nr(current), current->comm,
	       kexec_crash_loaded() ? "Kdump: loaded " : "", print_tainted(),
	       init_uts_ns.name.release,
	       (int)strcspn(version, " "), version, dump_stack_build_desc, "");

	if (get_taint())
		printk("%s%s\n", log_lvl, print_tainted_verbose());
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
	/* Until the worker and stop-machine lines: a worker thread's work
	 * item and the stop-machine state are not printed. */
}

static void __dump_stack(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
	bool in_panic = panic_on_this_cpu();
	unsigned long flags;

	/* Whole dumps of different processors do not interleave; the panic
	 * processor does not wait, since another one may hold the lock
	 * forever. */
	if (!in_panic)
		printk_cpu_sync_get_irqsave(flags);
	__dump_stack(log_lvl);
	if (!in_panic)
		printk_cpu_sync_put_irqrestore(flags);
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }
EXPORT_SYMBOL(dump_stack);

} // extern "C"
