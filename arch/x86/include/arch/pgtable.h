/* Kernel page-table entries: reading, building and walking the tables of
 * the kernel's own address space. */
#pragma once

#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <korvu/compiler.h>
#include <korvu/types.h>

#define _PAGE_BIT_PAT_LARGE 12
#define _PAGE_PAT_LARGE (_AC(1, UL) << _PAGE_BIT_PAT_LARGE)

/* Present, writable, accessed, dirty, global, no-execute. */
#define __PAGE_KERNEL 0x8000000000000163UL
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)
/* Intermediate tables of the kernel: present, writable, user, accessed,
 * dirty. */
#define _KERNPG_TABLE 0x63UL
#define _PAGE_TABLE 0x67UL

#define PTE_FLAGS_MASK (~PTE_PFN_MASK)
#define PGDIR_SHIFT pgdir_shift
#define PGDIR_SIZE (_AC(1, UL) << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define P4D_SIZE (_AC(1, UL) << P4D_SHIFT)
#define P4D_MASK (~(P4D_SIZE - 1))
#define PUD_MASK (~(PUD_SIZE - 1))
#define PTRS_PER_P4D ptrs_per_p4d

enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_512G,
	PG_LEVEL_256T,
	PG_LEVEL_NUM
};

typedef struct {
	pteval_t pgprot;
} pgprot_t;

#define __pgprot(x) ((pgprot_t){(x)})
#define pgprot_val(x) ((x).pgprot)

extern "C" {
extern pgd_t init_top_pgt[PTRS_PER_PGD];
extern pmd_t level2_kernel_pgt[512];
extern unsigned int pgdir_shift;
extern unsigned int ptrs_per_p4d;
extern unsigned int __pgtable_l5_enabled;
/* Entry bits this processor supports, and those kernel mappings use. */
extern pteval_t __supported_pte_mask;
extern pteval_t __default_kernel_pte_mask;
/* Memory-encryption bit; never set in this build. */
extern unsigned long sme_me_mask;
}

#define PAGE_KERNEL __pgprot(__PAGE_KERNEL & __default_kernel_pte_mask)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE & __default_kernel_pte_mask)

static inline pgd_t __pgd(pgdval_t v) { return (pgd_t){v}; }
static inline p4d_t __p4d(p4dval_t v) { return (p4d_t){v}; }
static inline pud_t __pud(pudval_t v) { return (pud_t){v}; }
static inline pmd_t __pmd(pmdval_t v) { return (pmd_t){v}; }
static inline pte_t __pte(pteval_t v) { return (pte_t){v}; }
static inline pgdval_t pgd_val(pgd_t p) { return p.pgd; }
static inline p4dval_t p4d_val(p4d_t p) { return p.p4d; }
static inline pudval_t pud_val(pud_t p) { return p.pud; }
static inline pmdval_t pmd_val(pmd_t p) { return p.pmd; }
static inline pteval_t pte_val(pte_t p) { return p.pte; }

/* With 4-level paging the fourth level is folded into the root. */
static inline bool pgd_none(pgd_t pgd) { return pgtable_l5_enabled() ? !pgd_val(pgd) : false; }
static inline bool p4d_none(p4d_t p4d) { return !p4d_val(p4d); }
static inline bool pud_none(pud_t pud) { return !(pud_val(pud) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool pmd_none(pmd_t pmd) { return !(pmd_val(pmd) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool pte_none(pte_t pte) { return !(pte_val(pte) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool pmd_present(pmd_t pmd) { return pmd_val(pmd) & _PAGE_PRESENT; }
static inline bool pte_present(pte_t pte) { return pte_val(pte) & _PAGE_PRESENT; }
static inline bool pud_present(pud_t pud) { return pud_val(pud) & _PAGE_PRESENT; }
static inline bool pud_leaf(pud_t pud) { return (pud_val(pud) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT); }
static inline bool pmd_leaf(pmd_t pmd) { return (pmd_val(pmd) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT); }

static inline unsigned long pgd_index(unsigned long addr) { return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static inline unsigned long p4d_index(unsigned long addr) { return (addr >> P4D_SHIFT) & (PTRS_PER_PGD - 1); }
static inline unsigned long pud_index(unsigned long addr) { return (addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1); }
static inline unsigned long pmd_index(unsigned long addr) { return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static inline unsigned long pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

static inline void *pgd_page_vaddr(pgd_t pgd) { return __va(pgd_val(pgd) & PTE_PFN_MASK); }
static inline void *p4d_pgtable(p4d_t p4d) { return __va(p4d_val(p4d) & PTE_PFN_MASK); }
static inline void *pud_pgtable(pud_t pud) { return __va(pud_val(pud) & PTE_PFN_MASK); }
static inline void *pmd_page_vaddr(pmd_t pmd) { return __va(pmd_val(pmd) & PTE_PFN_MASK); }

static inline pgd_t *pgd_offset_k(unsigned long addr) { return init_top_pgt + pgd_index(addr); }

static inline p4d_t *p4d_offset(pgd_t *pgd, unsigned long addr)
{
	if (!pgtable_l5_enabled())
		return (p4d_t *)pgd;
	return (p4d_t *)pgd_page_vaddr(*pgd) + p4d_index(addr);
}

static inline pud_t *pud_offset(p4d_t *p4d, unsigned long addr)
{
	return (pud_t *)p4d_pgtable(*p4d) + pud_index(addr);
}

static inline pmd_t *pmd_offset(pud_t *pud, unsigned long addr)
{
	return (pmd_t *)pud_pgtable(*pud) + pmd_index(addr);
}

static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
	return (pte_t *)pmd_page_vaddr(*pmd) + pte_index(addr);
}

static inline void set_pgd(pgd_t *pgdp, pgd_t pgd) { WRITE_ONCE(pgdp->pgd, pgd.pgd); }
static inline void set_p4d(p4d_t *p4dp, p4d_t p4d) { WRITE_ONCE(p4dp->p4d, p4d.p4d); }
static inline void set_pud(pud_t *pudp, pud_t pud) { WRITE_ONCE(pudp->pud, pud.pud); }
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { WRITE_ONCE(pmdp->pmd, pmd.pmd); }
static inline void set_pte(pte_t *ptep, pte_t pte) { WRITE_ONCE(ptep->pte, pte.pte); }

/* Present entries keep only the bits the processor supports. */
static inline pteval_t check_pgprot(pgprot_t pgprot)
{
	pteval_t val = pgprot_val(pgprot);

	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return val;
}

static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte(((pteval_t)pfn << PAGE_SHIFT) | check_pgprot(prot));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	return __pmd(((pmdval_t)pfn << PAGE_SHIFT) | check_pgprot(prot));
}
static inline pud_t pfn_pud(unsigned long pfn, pgprot_t prot)
{
	return __pud(((pudval_t)pfn << PAGE_SHIFT) | check_pgprot(prot));
}

static inline pgprot_t pgprot_large_2_4k(pgprot_t pgprot)
{
	pteval_t val = pgprot_val(pgprot);

	/* The PAT bit moves from bit 12 of a large entry to bit 7. */
	if (val & _PAGE_PAT_LARGE)
		val = (val & ~_PAGE_PAT_LARGE) | _PAGE_PSE;
	else
		val &= ~_PAGE_PSE;
	return __pgprot(val);
}

static inline pgprot_t prot_sethuge(pgprot_t prot) { return __pgprot(pgprot_val(prot) | _PAGE_PSE); }

extern "C" {
/* The direct mapping: frames covered, and its construction. */
extern unsigned long max_pfn_mapped, max_low_pfn_mapped;
void init_mem_mapping(void);
unsigned long init_memory_mapping(unsigned long start, unsigned long end, pgprot_t prot);
unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long page_size_mask, pgprot_t prot);
unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned long page_size_mask);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void *alloc_low_pages(unsigned int num);
void early_alloc_pgt_buf(void);
void sync_global_pgds(unsigned long start, unsigned long end);
void arch_sync_kernel_mappings(unsigned long start, unsigned long end);
void cleanup_highmap(void);
void set_pte_vaddr(unsigned long vaddr, pte_t pteval);
void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
void cr4_set_bits_and_update_boot(unsigned long mask);
void update_page_count(int level, unsigned long pages);
void x86_configure_nx(void);
void paging_init(void);
void zone_sizes_init(void);

/* The virtual map of page records. */
int vmemmap_populate(unsigned long start, unsigned long end, int node, void *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node, void *altmap);
int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node, void *altmap);
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);
}

static inline void *alloc_low_page(void) { return alloc_low_pages(1); }
