// The IRQ-work interrupt: a self-interrupt on its own vector, so that work
// queued from any context, NMIs included, runs as soon as interrupts are
// on again. Without a local APIC there is no such interrupt and the tick
// runs the work instead.
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/hardirq.h>
#include <arch/idtentry.h>
#include <arch/irq_vectors.h>
#include <korvu/irq_work.h>

DEFINE_IDTENTRY_SYSVEC(sysvec_irq_work)
{
	apic_eoi();
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
}

extern "C" {

bool arch_irq_work_has_interrupt(void) { return boot_cpu_has(X86_FEATURE_APIC); }

void arch_irq_work_raise(void)
{
	if (!arch_irq_work_has_interrupt())
		return;
	__apic_send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

} // extern "C"
