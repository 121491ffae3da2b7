// The stack report of the current context.
//
// The unwinder and the symbol table come with the x86 stack walking code;
// until then the report is the header that names the processor, the task,
// the taints and the kernel, without the call trace.
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/utsname.h>

extern "C" {

void dump_stack_print_info(const char *log_lvl)
{
	/* The boot thread is the only task: PID 0, "swapper/0". */
	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, raw_smp_processor_id(), 0U,
	       0, "swapper/0", print_tainted(), init_uts_ns.name.release,
	       (int)strcspn(init_uts_ns.name.version, " "), init_uts_ns.name.version);
}

void dump_stack_lvl(const char *log_lvl)
{
	unsigned long flags;
	bool in_panic = panic_on_this_cpu();

	/* Keep the report of one processor together. */
	if (!in_panic) {
		printk_cpu_sync_get_irqsave(flags);
	}
	dump_stack_print_info(log_lvl);
	if (!in_panic) {
		printk_cpu_sync_put_irqrestore(flags);
	}
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }

} // extern "C"
