// The C side of the external-interrupt entry stubs.
//
// Provisional: interrupt descriptors, chips and the local APIC do not exist
// yet, and the 8259 is kept masked, so no device interrupt is expected. One
// that arrives anyway is reported once per vector kind and dropped; the
// interrupt subsystem replaces this file.
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/entry-common.h>
#include <korvu/hardirq.h>
#include <korvu/irq.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/smp.h>

extern "C" {

/* Interrupts that reached no handler, for the interrupt statistics. */
unsigned long irq_err_count;

void common_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u8 vector = (u8)error_code;

	__preempt_count_add(HARDIRQ_OFFSET);
	irq_err_count++;
	printk_once(KERN_EMERG "common_interrupt: %d.%u No irq handler for vector\n",
		    smp_processor_id(), vector);
	__preempt_count_sub(HARDIRQ_OFFSET);
}

void spurious_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u8 vector = (u8)error_code;

	__preempt_count_add(HARDIRQ_OFFSET);
	irq_err_count++;
	printk_once(KERN_INFO "spurious interrupt: vector %02x on CPU#%d, should never happen.\n",
		    vector, smp_processor_id());
	__preempt_count_sub(HARDIRQ_OFFSET);
}

/* An interrupt whose line has no handler. Provisional: the local APIC
 * driver adds the end of interrupt it needs. */
void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 10);

	if (__ratelimit(&ratelimit))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
}

} // extern "C"
