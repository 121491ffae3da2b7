// Interrupt start-up on the boot processor: the legacy interrupts of the
// 8259, the boot processor's interrupt stack, and the gates of every vector
// once the IDT's exception part is in place. Runs once, with interrupts
// off, before the timers.
#include <arch/apic.h>
#include <arch/acpi.h>
#include <arch/desc.h>
#include <arch/hw_irq.h>
#include <arch/i8259.h>
#include <arch/io_apic.h>
#include <arch/irq.h>
#include <arch/irq_vectors.h>
#include <arch/x86_init.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>

extern "C" {


void __init init_ISA_irqs(void)
{
	struct irq_chip *chip = legacy_pic->chip;

	/* Without firmware tables the boot APIC passes the 8259 through as
	 * virtual wire. */
	init_bsp_APIC();
	legacy_pic->init(0);

	for (int i = 0; i < nr_legacy_irqs(); i++) {
		irq_set_chip_and_handler((unsigned int)i, chip, handle_level_irq);
		irq_set_status_flags((unsigned int)i, IRQ_LEVEL);
	}
}

void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();

	idt_setup_apic_and_irq_gates();
	lapic_assign_system_vectors();

	/* Without I/O APICs the 8259's slave hangs off IRQ 2. */
	if (!acpi_ioapic && nr_legacy_irqs()) {
		if (request_irq(PIC_CASCADE_IR, no_action, IRQ_REQ_NO_THREAD | IRQ_REQ_COND_ONESHOT, "cascade",
				nullptr))
			pr_err("%s: request_irq() failed\n", "cascade");
	}
}

void __init init_IRQ(void)
{
	/* The 8259 delivers the legacy interrupts to the boot processor at
	 * their ISA vectors until the I/O APICs take over. */
	for (int i = 0; i < nr_legacy_irqs(); i++)
		per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(i)] = irq_to_desc((unsigned int)i);

	BUG_ON(irq_init_percpu_irqstack(smp_processor_id()));

	x86_init.irqs.intr_init();
}

} // extern "C"
