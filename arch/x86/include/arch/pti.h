/* Page-table isolation: the boot decision, the user-mode copy of each root
 * table and the store rule for root entries. */
#pragma once

#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <korvu/types.h>
#include <arch/ptdump.h>
#include <arch/vsyscall.h>

enum pti_mode {
	PTI_AUTO = 0,
	PTI_FORCE_OFF = 1,
	PTI_FORCE_ON = 2,
};

/* How far down a range of the kernel's tables is shared with the user
 * copy: from the PMD entries, or from the last-level entries. */
enum pti_clone_level {
	PTI_CLONE_PMD = 0,
	PTI_CLONE_PTE = 1,
};

/* The user-mode copy of a root entry: same slot, in the second page. */
static inline pgd_t *kernel_to_user_pgdp(pgd_t *pgdp) { return (pgd_t *)((unsigned long)pgdp | PAGE_SIZE); }
static inline pgd_t *user_to_kernel_pgdp(pgd_t *pgdp) { return (pgd_t *)((unsigned long)pgdp & ~PAGE_SIZE); }

extern "C" {
int pti_parse_cmdline(char *arg);
int pti_parse_cmdline_nopti(char *arg);
enum pti_mode pti_current_mode(void);
void pti_check_boottime_disable(void);
void pti_init(void);
void pti_finalize(void);
/* The value to store in a kernel-mode root entry; mirrors user-half
 * entries into the user copy. */
pgd_t __pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd);
void pti_clone_pgtable(unsigned long start, unsigned long end, enum pti_clone_level level, bool late);
p4d_t *pti_user_pagetable_walk_p4d(unsigned long address);
pmd_t *pti_user_pagetable_walk_pmd(unsigned long address);
pte_t *pti_user_pagetable_walk_pte(unsigned long address, bool late);

}
