// The first level of x86 interrupt handling: from a vector to its line's
// flow handler, on the CPU's own interrupt stack.
//
// Each CPU has a table of 256 descriptor pointers (vector_irq), written by
// the vector allocator under the vector lock and read here without a lock:
// the fast path of a device interrupt is one per-CPU load, one test and
// the flow handler's indirect call. Only a vector that looks unused is
// looked at again under the lock, so that a vector being set up on another
// CPU is neither reported nor cleared.
//
// Handlers run on a 16 KiB interrupt stack per CPU, mapped with a guard
// page, unless the interrupt came from user mode (the task stack is then
// nearly empty) or nests on the interrupt stack already. The stack's top
// slot holds the interrupted stack pointer while it is in use, which is
// how stack walks get back to the interrupted stack.
//
// A CPU going offline moves its lines away and then empties its table;
// an interrupt that was already raised there is re-raised on the line's
// new target. Until thermal interrupts: the thermal vector reports every
// interrupt as unexpected.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/idtentry.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/entry-common.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rcupdate.h>
#include <korvu/smp.h>
#include <korvu/vmalloc.h>

extern "C" {

DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU_PAGE_ALIGNED(struct irq_stack, irq_stack_backing_store);
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);

void (*x86_platform_ipi_callback)(void);

} // extern "C"

static void dummy_handler(void) {}
static void (*kvm_posted_intr_wakeup_handler)(void) = dummy_handler;

/* The three calls of an interrupt, as one function for the stack switch. */
static void irq_on_stack(void *fn, void *regs, unsigned long vector)
{
	irq_enter_rcu();
	((void (*)(struct pt_regs *, u32))fn)((struct pt_regs *)regs, (u32)vector);
	irq_exit_rcu();
}

void run_irq_on_irqstack_cond(void (*fn)(struct pt_regs *regs, u32 vector), struct pt_regs *regs, u32 vector)
{
	if (user_mode(regs) || this_cpu_read(pcpu_hot.hardirq_stack_inuse)) {
		irq_on_stack((void *)fn, regs, vector);
		return;
	}
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, true);
	__call_on_irqstack(irq_on_stack, (void *)fn, regs, vector, this_cpu_read(pcpu_hot.hardirq_stack_ptr));
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, false);
}

static inline bool vector_is_desc(struct irq_desc *desc) { return !IS_ERR_OR_NULL(desc); }

extern "C" {

void __common_interrupt(struct pt_regs *regs, u32 vector)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct irq_desc *desc;

	desc = this_cpu_read(vector_irq[vector]);
	if (likely(vector_is_desc(desc))) {
		generic_handle_irq_desc(desc);
		goto out;
	}

	lock_vector_lock();
	desc = this_cpu_read(vector_irq[vector]);
	if (vector_is_desc(desc)) {
		/* Installed while the vector was unlocked. */
		unlock_vector_lock();
		generic_handle_irq_desc(desc);
		goto out;
	}
	if (desc == VECTOR_UNUSED) {
		static DEFINE_RATELIMIT_STATE(ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

		if (__ratelimit(&ratelimit))
			pr_emerg("No irq handler for %d.%u\n", smp_processor_id(), vector);
	} else {
		/* Shut down or retriggered: the late interrupt is simply
		 * dropped and the vector becomes free. */
		this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
	unlock_vector_lock();
	/* No flow handler will acknowledge it. */
	apic_eoi();
out:
	set_irq_regs(old_regs);
}

void fixup_irqs(void)
{
	irq_migrate_all_off_this_cpu();

	/* Interrupts in flight to the old vectors arrive within this. */
	udelay(1000);

	/* Offline now: nothing else touches this CPU's table, so no vector
	 * lock. A vector still requested at the local APIC is raised again
	 * where its line went. */
	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = __this_cpu_read(vector_irq[vector]);

		if (!vector_is_desc(desc))
			continue;
		u32 irr = apic_read(APIC_IRR + APIC_VECTOR_TO_REG_OFFSET(vector));
		if (irr & (1u << (vector % 32))) {
			struct irq_data *data;
			struct irq_chip *chip;

			raw_spin_lock(&desc->lock);
			data = irq_desc_get_irq_data(desc);
			chip = irq_data_get_irq_chip(data);
			if (chip && chip->irq_retrigger) {
				chip->irq_retrigger(data);
				__this_cpu_write(vector_irq[vector], VECTOR_RETRIGGERED);
			}
			raw_spin_unlock(&desc->lock);
		}
		if (__this_cpu_read(vector_irq[vector]) != VECTOR_RETRIGGERED)
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
}

void common_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);

	kvm_set_cpu_l1tf_flush_l1d();
	run_irq_on_irqstack_cond(__common_interrupt, regs, (u8)error_code);
	irqentry_exit(regs, state);
}

/* A vector whose gate leads nowhere else: the local APIC's spurious
 * interrupt handling decides whether it needs an end of interrupt. */
void spurious_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);

	kvm_set_cpu_l1tf_flush_l1d();
	run_irq_on_irqstack_cond(__spurious_interrupt, regs, (u8)error_code);
	irqentry_exit(regs, state);
}

/* An interrupt on a line that has no handler. */
void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	if (__ratelimit(&ratelimit))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	apic_eoi();
}

int irq_init_percpu_irqstack(unsigned int cpu)
{
	struct page *pages[IRQ_STACK_SIZE / PAGE_SIZE];
	char *store = (char *)per_cpu_ptr(&irq_stack_backing_store, cpu);
	void *va;

	if (per_cpu(pcpu_hot, cpu).hardirq_stack_ptr)
		return 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(pages); i++)
		pages[i] = pfn_to_page(PHYS_PFN(per_cpu_ptr_to_phys(store + i * PAGE_SIZE)));
	/* The mapping area leaves an unmapped page next to it: an overflow
	 * faults instead of overwriting a neighbour. */
	va = vmap(pages, ARRAY_SIZE(pages), VM_VMAP, PAGE_KERNEL);
	if (!va)
		return -ENOMEM;
	per_cpu(pcpu_hot, cpu).hardirq_stack_ptr = (char *)va + IRQ_STACK_SIZE - 8;
	return 0;
}

/* Soft interrupts from task context run on the interrupt stack too; before
 * the CPU has one (early start-up) they run where they are. */
void do_softirq_own_stack(void)
{
	void *tos = this_cpu_read(pcpu_hot.hardirq_stack_ptr);

	if (!tos || this_cpu_read(pcpu_hot.hardirq_stack_inuse)) {
		__do_softirq();
		return;
	}
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, true);
	__call_on_irqstack([](void *, void *, unsigned long) { __do_softirq(); }, nullptr, nullptr, 0, tos);
	this_cpu_write(pcpu_hot.hardirq_stack_inuse, false);
}

void kvm_set_posted_intr_wakeup_handler(void (*handler)(void))
{
	if (handler) {
		WRITE_ONCE(kvm_posted_intr_wakeup_handler, handler);
	} else {
		WRITE_ONCE(kvm_posted_intr_wakeup_handler, dummy_handler);
		/* No CPU may still run the old handler on return. */
		synchronize_rcu();
	}
}

} // extern "C"

DEFINE_IDTENTRY_SYSVEC(sysvec_x86_platform_ipi)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	apic_eoi();
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	set_irq_regs(old_regs);
}

DEFINE_IDTENTRY_SYSVEC_SIMPLE(sysvec_kvm_posted_intr_ipi)
{
	apic_eoi();
	inc_irq_stat(kvm_posted_intr_ipis);
}

DEFINE_IDTENTRY_SYSVEC(sysvec_kvm_posted_intr_wakeup_ipi)
{
	apic_eoi();
	inc_irq_stat(kvm_posted_intr_wakeup_ipis);
	READ_ONCE(kvm_posted_intr_wakeup_handler)();
}

DEFINE_IDTENTRY_SYSVEC_SIMPLE(sysvec_kvm_posted_intr_nested_ipi)
{
	apic_eoi();
	inc_irq_stat(kvm_posted_intr_nested_ipis);
}

DEFINE_IDTENTRY_SYSVEC(sysvec_thermal)
{
	inc_irq_stat(irq_thermal_count);
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
	apic_eoi();
}
