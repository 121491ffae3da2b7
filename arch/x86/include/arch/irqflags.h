/* The processor's interrupt flag. */
#pragma once

static __always_inline unsigned long arch_local_save_flags(void)
{
	unsigned long flags;
	asm volatile("pushfq; popq %0" : "=rm"(flags) : : "memory");
	return flags;
}

static __always_inline void arch_local_irq_disable(void) { asm volatile("cli" ::: "memory"); }
static __always_inline void arch_local_irq_enable(void) { asm volatile("sti" ::: "memory"); }

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (flags & 0x200)
		arch_local_irq_enable();
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 0x200); }
