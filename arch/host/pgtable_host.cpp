// The host's kernel page tables: a top-level table of its own over the
// simulated memory, walked and filled by the same code as in the image.
// No processor uses it, so there is nothing to keep in step.
#include <arch/pgtable.h>

extern "C" {

alignas(4096) pgd_t init_top_pgt[PTRS_PER_PGD];
unsigned int pgdir_shift = PGDIR_SHIFT_L4;
unsigned int ptrs_per_p4d = 1;

void arch_sync_kernel_mappings(unsigned long start, unsigned long end) {}

} // extern "C"
