// The machine-check exception.
//
// Until machine-check handling: no bank is set up, so a machine check
// cannot be analysed; it is reported as unexpected.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/entry-common.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

static void unexpected_machine_check(struct pt_regs *regs)
{
	pr_err("CPU#%d: Unexpected int18 (Machine Check)\n", smp_processor_id());
}

extern "C" {

void exc_machine_check(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_nmi_enter(regs);

	unexpected_machine_check(regs);
	irqentry_nmi_exit(regs, state);
}

void noist_exc_machine_check(struct pt_regs *regs) { unexpected_machine_check(regs); }

/* No banks to initialise. */
void mcheck_cpu_init(struct cpuinfo_x86 *c) {}

} // extern "C"
