// TLB flushing of this processor.
//
// Provisional: the address-space code owns this file and will add the
// per-address-space flushing; until then only the whole-TLB flushes that
// cache and CPU set-up need are here.
#include <arch/processor.h>
#include <arch/tlbflush.h>

extern "C" {

DEFINE_PER_CPU_ALIGNED(struct tlb_state, cpu_tlbstate);

/* Reloading CR3 drops every non-global translation. */
void flush_tlb_local(void) { native_write_cr3(__native_read_cr3()); }

/* Toggling PGE drops the global ones too. */
void __flush_tlb_all(void)
{
	unsigned long flags, cr4;

	local_irq_save(flags);
	cr4 = this_cpu_read(cpu_tlbstate.cr4);
	if (cr4 & X86_CR4_PGE) {
		__native_write_cr4(cr4 ^ X86_CR4_PGE);
		__native_write_cr4(cr4);
	} else {
		flush_tlb_local();
	}
	local_irq_restore(flags);
}

/*
 * Kernel mappings of a range on every processor. There is one processor
 * so far; dropping everything is cheaper than a page-by-page walk for all
 * but the smallest ranges, and the lazy purge batches ranges anyway.
 */
void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (start >= end)
		return;
	__flush_tlb_all();
}

} // extern "C"
