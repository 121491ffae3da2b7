/* Host build: there are no interrupts to mask; the flag is only tracked so
 * that code asserting "interrupts off" behaves as in the kernel. */
#pragma once

extern "C" unsigned long host_irq_flags;

static inline unsigned long arch_local_save_flags(void) { return host_irq_flags; }
static inline void arch_local_irq_disable(void) { host_irq_flags = 0; }
static inline void arch_local_irq_enable(void) { host_irq_flags = 0x200; }

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_irq_flags;
	host_irq_flags = 0;
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags) { host_irq_flags = flags; }
static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 0x200); }
