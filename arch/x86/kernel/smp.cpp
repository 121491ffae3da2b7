// The interrupts CPUs send each other (reschedule, the two call-function
// vectors, reboot), the operations record through which the kernel
// reaches the other CPUs, and stopping every other CPU before a reboot,
// halt or panic.
//
// Stopping: the first CPU to claim stopping_cpu sends the others the
// reboot vector and waits up to a second for them to clear their bits in
// cpus_stop_mask; those that do not (interrupts off for long) get an NMI
// unless "nonmi_ipi" forbids it. stopping_cpu is never released: a later
// caller, a panic on another CPU say, leaves the stopping to the first.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/idtentry.h>
#include <arch/io_apic.h>
#include <arch/irq_vectors.h>
#include <arch/nmi.h>
#include <arch/preempt.h>
#include <arch/reboot.h>
#include <arch/smp.h>
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

extern "C" {

struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = kdump_nmi_shootdown_cpus,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cleanup_dead_cpu = nullptr,
	.poll_sync_state = nullptr,
	.kick_ap_alive = native_kick_ap,
	.cpu_disable = native_cpu_disable,
	.cpu_die = nullptr,
	.play_dead = native_play_dead,
	.stop_this_cpu = nullptr,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

struct cpumask cpus_stop_mask;
bool smp_no_nmi_ipi;

} // extern "C"

/* The CPU that won the right to stop the others; -1 until one did. */
static atomic_t stopping_cpu = ATOMIC_INIT(-1);

extern "C" {

void arch_send_call_function_single_ipi(int cpu) { smp_ops.send_call_func_single_ipi(cpu); }

void arch_send_call_function_ipi_mask(const struct cpumask *mask) { smp_ops.send_call_func_ipi(mask); }

void arch_disable_smp_support(void) { disable_ioapic_support(); }

void smp_prepare_boot_cpu(void) { smp_ops.smp_prepare_boot_cpu(); }

void smp_prepare_cpus(unsigned int max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }

void smp_cpus_done(unsigned int max_cpus)
{
	if (smp_ops.smp_cpus_done)
		smp_ops.smp_cpus_done(max_cpus);
}

int smp_stop_nmi_callback(unsigned int type, struct pt_regs *regs)
{
	/* The stopper takes the NMI too when it is sent to all; it goes on. */
	if (raw_smp_processor_id() == atomic_read(&stopping_cpu))
		return NMI_HANDLED;
	cpu_emergency_disable_virtualization();
	stop_this_cpu(nullptr);
}

} // extern "C"

static struct nmiaction smp_stop_nmi = {
	.list = LIST_HEAD_INIT(smp_stop_nmi.list),
	.handler = smp_stop_nmi_callback,
	.max_duration = 0,
	.flags = NMI_FLAG_FIRST,
	.name = "smp_stop",
};

/* Waits while any CPU has not stopped: at most limit microseconds, or
 * without limit when limit is 0. */
static bool wait_for_stopped_cpus(unsigned long limit)
{
	for (unsigned long us = 0; !cpumask_empty(&cpus_stop_mask); us++) {
		if (limit && us >= limit)
			return false;
		udelay(1);
	}
	return true;
}

extern "C" {

void native_stop_other_cpus(int wait)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	int old = -1;

	/* Only the first caller stops the others. */
	if (!atomic_try_cmpxchg(&stopping_cpu, &old, (int)cpu))
		return;

	cpumask_copy(&cpus_stop_mask, cpu_online_mask);
	cpumask_clear_cpu(cpu, &cpus_stop_mask);

	if (!cpumask_empty(&cpus_stop_mask)) {
		apic_send_IPI_allbutself(REBOOT_VECTOR);
		/* A second, whatever the caller asked for. */
		wait_for_stopped_cpus(1000000);
	}

	if (!cpumask_empty(&cpus_stop_mask)) {
		if (!smp_no_nmi_ipi && !__register_nmi_handler(NMI_LOCAL, &smp_stop_nmi)) {
			unsigned int c;

			pr_emerg("Shutting down cpus with NMI\n");
			for_each_cpu(c, &cpus_stop_mask)
				apic->send_IPI((int)c, NMI_VECTOR);
		}
		/* Ten more milliseconds, or for ever when the caller needs every
		 * CPU stopped. */
		wait_for_stopped_cpus(wait ? 0 : 10000);
	}

	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);

	cpumask_clear(&cpus_stop_mask);
}

/* Stops this CPU for good. Its bit in cpus_stop_mask is cleared last, once
 * nothing but the halt loop is left to run here. */
void stop_this_cpu(void *dummy)
{
	unsigned int cpu = smp_processor_id();

	local_irq_disable();
	set_cpu_online(cpu, false);
	disable_local_APIC();
	cpumask_clear_cpu(cpu, &cpus_stop_mask);
	for (;;)
		halt();
}

} // extern "C"

static int __init nonmi_ipi_setup(char *str)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);

/* A reschedule only has to reach the interrupt exit, which reschedules
 * when the flag says so. */
DEFINE_IDTENTRY_SYSVEC_SIMPLE(sysvec_reschedule_ipi)
{
	apic_eoi();
	inc_irq_stat(irq_resched_count);
	if (test_tsk_need_resched(current))
		set_preempt_need_resched();
}

DEFINE_IDTENTRY_SYSVEC(sysvec_call_function)
{
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
}

DEFINE_IDTENTRY_SYSVEC(sysvec_call_function_single)
{
	apic_eoi();
	inc_irq_stat(irq_call_count);
	generic_smp_call_function_single_interrupt();
}

DEFINE_IDTENTRY_SYSVEC(sysvec_reboot)
{
	apic_eoi();
	cpu_emergency_disable_virtualization();
	stop_this_cpu(nullptr);
}
