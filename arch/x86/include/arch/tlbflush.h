/* TLB flushing and the per-CPU shadow of CR4. */
#pragma once

#include <arch/special_insns.h>
#include <korvu/irqflags.h>
#include <korvu/percpu-defs.h>

/* Per-CPU TLB state. Only the CR4 shadow exists so far; the address-space
 * code adds its fields when it arrives. */
struct tlb_state {
	/* Always equal to this processor's CR4, so CR4 is never read in hot
	 * paths. */
	unsigned long cr4;
};

extern "C" {
DECLARE_PER_CPU_ALIGNED(struct tlb_state, cpu_tlbstate);

void cr4_update_irqsoff(unsigned long set, unsigned long clear);
unsigned long cr4_read_shadow(void);
void __flush_tlb_all(void);
void flush_tlb_local(void);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
}

/* cr4_read_shadow() for the hot paths of this image (the context switch). */
static __always_inline unsigned long __cr4_read_shadow(void) { return this_cpu_read(cpu_tlbstate.cr4); }

static inline void cr4_init_shadow(void) { this_cpu_write(cpu_tlbstate.cr4, native_read_cr4()); }

static inline void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;

	local_irq_save(flags);
	cr4_update_irqsoff(mask, 0);
	local_irq_restore(flags);
}

static inline void cr4_clear_bits(unsigned long mask)
{
	unsigned long flags;

	local_irq_save(flags);
	cr4_update_irqsoff(0, mask);
	local_irq_restore(flags);
}
