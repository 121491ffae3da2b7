// The host's kernel page tables: a top-level table of its own over the
// simulated memory, walked and filled by the same code as in the image.
// No processor uses it, so there is nothing to keep in step: the fixed
// map is not simulated, and TLB invalidations are only counted.
#include <arch/pgtable.h>

extern "C" {

alignas(4096) pgd_t init_top_pgt[PTRS_PER_PGD];
unsigned int pgdir_shift = PGDIR_SHIFT_L4;
unsigned int ptrs_per_p4d = 1;

void arch_sync_kernel_mappings(unsigned long start, unsigned long end) {}

unsigned long host_invlpg_count, host_invpcid_count;

void set_pte_vaddr(unsigned long vaddr, pte_t pteval) {}
pte_t *populate_extra_pte(unsigned long vaddr) { return nullptr; }

/* No page-table isolation: no user-mode copy of the root to mirror into. */
pgd_t pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd) { return pgd; }

} // extern "C"
