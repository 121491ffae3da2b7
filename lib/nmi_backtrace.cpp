// Back-traces of other processors, asked for through non-maskable
// interrupts: each processor named in the request prints its own registers
// or stack from its NMI handler, one after another.
#define pr_fmt(fmt) fmt

#include <arch/dumpstack.h>
#include <arch/ptrace.h>
#include <korvu/bitops.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/nmi.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/smp.h>


#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "nmi_backtrace."
#include <korvu/moduleparam.h>

/* The processors that still have to answer. */
static struct cpumask backtrace_mask;
/* Bit 0: a request is running; a second one folds into it. */
static unsigned long backtrace_flag;
/* Also print processors that sit in the idle loop. */
static bool backtrace_idle;
module_param(backtrace_idle, bool, 0644);

static void backtrace_wait_1ms(void) { mdelay(1); }

extern "C" {

void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask))
{
	int this_cpu;

	preempt_disable();
	this_cpu = smp_processor_id();
	if (test_and_set_bit(0, &backtrace_flag)) {
		/* The running request reports everyone. */
		preempt_enable();
		return;
	}

	cpumask_copy(&backtrace_mask, mask);
	if (exclude_cpu != -1)
		cpumask_clear_cpu(exclude_cpu, &backtrace_mask);

	/* This processor prints directly: an NMI to itself may not work and
	 * would tell nothing more. */
	if (cpumask_test_cpu(this_cpu, &backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!cpumask_empty(&backtrace_mask)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, cpumask_pr_args(&backtrace_mask));
		raise(&backtrace_mask);
	}

	/* Up to 10 s for the others; the soft-lockup watchdog is touched
	 * here once it exists. */
	for (int i = 0; i < 10 * 1000 && !cpumask_empty(&backtrace_mask); i++)
		backtrace_wait_1ms();

	/* What was printed from NMI context could not be flushed there. */
	printk_trigger_flush();
	clear_bit_unlock(0, &backtrace_flag);
	preempt_enable();
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = smp_processor_id();
	unsigned long flags;

	if (!cpumask_test_cpu(cpu, &backtrace_mask))
		return false;

	/* Back-traces of different processors do not interleave. */
	printk_cpu_sync_get_irqsave(flags);
	if (!READ_ONCE(backtrace_idle) && regs && cpu_in_idle(regs->ip)) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu, (void *)regs->ip);
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	printk_cpu_sync_put_irqrestore(flags);
	cpumask_clear_cpu(cpu, &backtrace_mask);
	return true;
}

} // extern "C"
