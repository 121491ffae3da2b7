// The C side of the external-interrupt entry stubs.
//
// Provisional: a minimal dispatch through the per-CPU vector table, so that
// the interrupt controllers can be brought up; the entry code with its
// interrupt stacks, context tracking and soft interrupts replaces this
// file.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/hw_irq.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/entry-common.h>
#include <korvu/hardirq.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/smp.h>

extern "C" {

/* Per CPU, the descriptor that owns each vector. Provisional with the
 * rest of this file: the dispatch that reads it replaces it. */
DEFINE_PER_CPU(vector_irq_t, vector_irq);

/* The platform IPI's hook; nothing sets it on this system. */
void (*x86_platform_ipi_callback)(void);

/* Provisional: interrupts run on the interrupted task's stack until the
 * dispatch code brings the per-CPU interrupt stacks. */
int irq_init_percpu_irqstack(unsigned int cpu) { return 0; }

/* Runs the flow handler of the vector's descriptor; a vector without one
 * is acknowledged and reported. Provisional: no interrupt stack, no
 * context tracking and no soft interrupts on the way out; the hard-IRQ
 * count is kept here directly until the entry code does it. */
static DEFINE_RATELIMIT_STATE(bad_vector_ratelimit, 5 * HZ, 10);

void common_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u8 vector = (u8)error_code;
	struct irq_desc *desc;

	__preempt_count_add(HARDIRQ_OFFSET);
	desc = __this_cpu_read(vector_irq[vector]);
	if (desc && !IS_ERR(desc)) {
		desc->handle_irq(desc);
	} else {
		apic_eoi();
		if (desc == VECTOR_UNUSED && __ratelimit(&bad_vector_ratelimit))
			pr_emerg("%s: %d.%u No irq handler for vector\n", __func__, smp_processor_id(), vector);
	}
	__preempt_count_sub(HARDIRQ_OFFSET);
}

/* Vectors with no gate of their own, and the APIC's spurious vector. */
void spurious_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	__preempt_count_add(HARDIRQ_OFFSET);
	__spurious_interrupt(regs, (u8)error_code);
	__preempt_count_sub(HARDIRQ_OFFSET);
}

/* An interrupt whose line has no handler: the local APIC still needs its
 * end of interrupt. */
void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 10);

	apic_eoi();
	if (__ratelimit(&ratelimit))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
}

} // extern "C"
