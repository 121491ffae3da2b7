// The local APIC's own interrupts as the entry code delivers them: the
// spurious and error vectors and the timer. The bodies are in apic.cpp,
// where host programs call them directly.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/idtentry.h>
#include <arch/irq_vectors.h>
#include <korvu/clockchips.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

DEFINE_IDTENTRY_SYSVEC(sysvec_spurious_apic_interrupt) { handle_spurious_interrupt(SPURIOUS_APIC_VECTOR); }

DEFINE_IDTENTRY_SYSVEC(sysvec_error_interrupt) { apic_error_interrupt(); }

/* EOI first: the handler may program the next event, which must not be
 * lost behind this one. */
DEFINE_IDTENTRY_SYSVEC(sysvec_apic_timer_interrupt)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct clock_event_device *evt = this_cpu_ptr(&lapic_events);

	apic_eoi();
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", smp_processor_id());
		lapic_timer_shutdown(evt);
	} else {
		inc_irq_stat(apic_timer_irqs);
		evt->event_handler(evt);
	}
	set_irq_regs(old_regs);
}
