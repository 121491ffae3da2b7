// The interrupts between processors on the host. The simulated
// processors share one thread and one copy of each per-CPU variable, so
// one call queue: an interrupt sent to another processor is taken at once,
// on this thread, as that processor would take it.
#include <arch/smp.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/stop_machine.h>

static void host_take_call_interrupt(void)
{
	unsigned long flags;

	local_irq_save(flags);
	generic_smp_call_function_single_interrupt();
	local_irq_restore(flags);
}

extern "C" {

void arch_send_call_function_single_ipi(int cpu) { host_take_call_interrupt(); }

void arch_send_call_function_ipi_mask(const struct cpumask *mask) { host_take_call_interrupt(); }

void arch_disable_smp_support(void) {}

void smp_cpus_done(unsigned int max_cpus) {}

/* Nothing else runs host code that a panic could stop: stopping the other
 * processors, for a crash dump or not, does nothing. */
static void host_stop_other_cpus(int wait) {}
struct smp_ops smp_ops = {.stop_other_cpus = host_stop_other_cpus};
void crash_smp_send_stop(void) {}
/* No simulated processor is ever parked, so none has state to settle. */
void play_dead_common(void) {}

/* No self-interrupt: the tick runs IRQ work here. */
bool arch_irq_work_has_interrupt(void) { return false; }

void arch_irq_work_raise(void) {}

/* The host has no idle processors to wake. */
void wake_up_if_idle(int cpu) {}

/* Nor stopper threads: a stopper job runs at once, on this thread, as the
 * stopper would run it ahead of every task. */
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	fn(arg);
	return true;
}

/* Stopping the machine runs the job at once, interrupts off: the
 * simulated processors share this one thread, so none runs meanwhile. */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = fn(data);
	local_irq_restore(flags);
	return ret;
}

/* From a processor coming up the same holds: nothing else runs. */
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	return stop_machine(fn, data, cpus);
}

} // extern "C"
