// The sleep check of the checking builds.
//
// Both builds (image and host) have the check: the host build runs the
// same code as one task per host thread (its sleeping is in arch/host).
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/wait_bit.h>

extern "C" {

/* Start-up runs with interrupts off before there is anything to sleep for;
 * the sleep check counts them only once start-up has turned them on. */
bool early_boot_irqs_disabled;

void __might_sleep(const char *file, int line)
{
	bool irqs_off = irqs_disabled() && !early_boot_irqs_disabled;

	if (!in_atomic() && !irqs_off)
		return;
	if (system_state == SYSTEM_BOOTING || system_state > SYSTEM_RUNNING || oops_in_progress)
		return;
	pr_err("BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	pr_err("in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n", in_atomic(), irqs_disabled(),
	       current->pid, current->comm);
	pr_err("preempt_count: %x, expected: 0\n", preempt_count());
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

} // extern "C"
