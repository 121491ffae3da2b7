/* Page-table entries of the x86-64 format: the levels, reading and building
 * entries (with the frame inversion of non-present entries), the
 * accessed/dirty/write state with the shadow-stack rule, swap-format
 * entries, and the walks of the kernel's own tables. */
#pragma once

struct seq_file;

#include <arch/page.h>
#include <arch/paravirt_pgtable.h>
#include <arch/pgtable_types.h>
#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>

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

/* The frames of 2 MiB and 1 GiB leaves. */
#define PMD_PAGE_MASK (~(PMD_SIZE - 1))
#define PUD_PAGE_MASK (~(PUD_SIZE - 1))

enum pg_level {
	PG_LEVEL_NONE,
	PG_LEVEL_4K,
	PG_LEVEL_2M,
	PG_LEVEL_1G,
	PG_LEVEL_512G,
	PG_LEVEL_256T,
	PG_LEVEL_NUM
};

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
/* Valid physical-address bits (52 unless encryption takes some). */
extern unsigned long physical_mask;
/* The user protections by VM_READ | VM_WRITE | VM_EXEC | VM_SHARED. */
extern pgprot_t protection_map[16];
}

#define PAGE_KERNEL __pgprot(__PAGE_KERNEL & __default_kernel_pte_mask)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE & __default_kernel_pte_mask)
#define PAGE_NONE __pgprot(PAGE_NONE_VAL)
#define PAGE_SHARED __pgprot(PAGE_SHARED_VAL)
#define PAGE_SHARED_EXEC __pgprot(PAGE_SHARED_EXEC_VAL)
#define PAGE_COPY __pgprot(PAGE_COPY_VAL)
#define PAGE_COPY_EXEC __pgprot(PAGE_COPY_EXEC_VAL)
#define PAGE_READONLY __pgprot(PAGE_READONLY_VAL)
#define PAGE_READONLY_EXEC __pgprot(PAGE_READONLY_EXEC_VAL)

/* Raw values and typed entries, through the para-virtual conversions:
 * without a hypervisor they are the identity. */
static inline pgd_t __pgd(pgdval_t v) { return (pgd_t){pvop_make_pgd(v)}; }
static inline p4d_t __p4d(p4dval_t v) { return (p4d_t){pvop_make_p4d(v)}; }
static inline pud_t __pud(pudval_t v) { return (pud_t){pvop_make_pud(v)}; }
static inline pmd_t __pmd(pmdval_t v) { return (pmd_t){pvop_make_pmd(v)}; }
static inline pte_t __pte(pteval_t v) { return (pte_t){pvop_make_pte(v)}; }
static inline pgdval_t pgd_val(pgd_t p) { return pvop_pgd_val(p.pgd); }
static inline p4dval_t p4d_val(p4d_t p) { return pvop_p4d_val(p.p4d); }
static inline pudval_t pud_val(pud_t p) { return pvop_pud_val(p.pud); }
static inline pmdval_t pmd_val(pmd_t p) { return pvop_pmd_val(p.pmd); }
static inline pteval_t pte_val(pte_t p) { return pvop_pte_val(p.pte); }

static inline pteval_t pte_flags(pte_t pte) { return pte_val(pte) & PTE_FLAGS_MASK; }

/* The frame-address mask of an entry: a PMD or PUD with PS set uses the
 * large one. */
static inline unsigned long pmd_pfn_mask(pmd_t pmd)
{
	return (pmd_val(pmd) & _PAGE_PSE) ? (physical_mask & PMD_PAGE_MASK) : (physical_mask & PAGE_MASK);
}
static inline unsigned long pud_pfn_mask(pud_t pud)
{
	return (pud_val(pud) & _PAGE_PSE) ? (physical_mask & PUD_PAGE_MASK) : (physical_mask & PAGE_MASK);
}
static inline pmdval_t pmd_flags(pmd_t pmd) { return pmd_val(pmd) & ~pmd_pfn_mask(pmd); }
static inline pudval_t pud_flags(pud_t pud) { return pud_val(pud) & ~pud_pfn_mask(pud); }

/* ---- emptiness and presence ---- */

/* The processor may set A or D in an entry that is not present; such an
 * entry is still empty. */
static inline bool pte_none(pte_t pte) { return !(pte_val(pte) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool pmd_none(pmd_t pmd) { return !(pmd_val(pmd) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool pud_none(pud_t pud) { return !(pud_val(pud) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
static inline bool p4d_none(p4d_t p4d) { return !(p4d_val(p4d) & ~(_PAGE_ACCESSED | _PAGE_DIRTY)); }
/* With four levels the P4D is folded into the root: its entry never
 * counts as empty at the root level. */
static inline bool pgd_none(pgd_t pgd) { return pgtable_l5_enabled() ? !pgd_val(pgd) : false; }

static inline bool pte_present(pte_t pte) { return pte_flags(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE); }
/* A huge PMD made invalid (PS still set) still counts as present. */
static inline bool pmd_present(pmd_t pmd) { return pmd_flags(pmd) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE); }
static inline bool pud_present(pud_t pud) { return pud_flags(pud) & _PAGE_PRESENT; }
static inline bool p4d_present(p4d_t p4d) { return p4d_val(p4d) & _PAGE_PRESENT; }
static inline bool pgd_present(pgd_t pgd) { return pgtable_l5_enabled() ? (pgd_val(pgd) & _PAGE_PRESENT) : true; }

static inline bool pte_protnone(pte_t pte) { return (pte_flags(pte) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE; }
static inline bool pmd_protnone(pmd_t pmd) { return (pmd_flags(pmd) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE; }

static inline bool pmd_leaf(pmd_t pmd) { return pmd_val(pmd) & _PAGE_PSE; }
static inline bool pud_leaf(pud_t pud) { return pud_val(pud) & _PAGE_PSE; }
static inline bool pmd_devmap(pmd_t pmd) { return pmd_val(pmd) & _PAGE_DEVMAP; }
static inline bool pud_devmap(pud_t pud) { return pud_val(pud) & _PAGE_DEVMAP; }
static inline bool pte_devmap(pte_t pte) { return pte_flags(pte) & _PAGE_DEVMAP; }
/* A transparent huge page: a leaf that is not device memory. */
static inline bool pmd_trans_huge(pmd_t pmd) { return (pmd_val(pmd) & (_PAGE_PSE | _PAGE_DEVMAP)) == _PAGE_PSE; }
static inline bool pud_trans_huge(pud_t pud) { return (pud_val(pud) & (_PAGE_PSE | _PAGE_DEVMAP)) == _PAGE_PSE; }

/* A table entry that does not point to a table: flags other than user
 * and accessed differ from a kernel table's. */
static inline bool pmd_bad(pmd_t pmd)
{
	return (pmd_flags(pmd) & ~(_PAGE_USER | _PAGE_ACCESSED)) != ((_KERNPG_TABLE & ~_PAGE_ACCESSED) | sme_me_mask);
}
static inline bool pud_bad(pud_t pud) { return (pud_flags(pud) & ~(_KERNPG_TABLE | _PAGE_USER | sme_me_mask)) != 0; }
/* Root-level entries of user space carry NX in the kernel-mode root under
 * page-table isolation. */
static inline bool p4d_bad(p4d_t p4d)
{
	return (p4d_val(p4d) & PTE_FLAGS_MASK & ~(_KERNPG_TABLE | _PAGE_USER | sme_me_mask | _PAGE_NOPTISHADOW | _PAGE_NX)) != 0;
}
static inline bool pgd_bad(pgd_t pgd)
{
	return pgtable_l5_enabled() &&
	       (pgd_val(pgd) & PTE_FLAGS_MASK & ~(_KERNPG_TABLE | _PAGE_USER | sme_me_mask | _PAGE_NOPTISHADOW | _PAGE_NX)) != 0;
}

/* ---- frames, with the inversion of non-present entries ---- */

/* All ones when the entry is non-zero and not present: its frame bits
 * are stored inverted so that it never names a real address. */
static inline u64 protnone_mask(u64 val) { return (val && !(val & _PAGE_PRESENT)) ? ~0ULL : 0; }

static inline u64 flip_protnone_guard(u64 oldval, u64 val, u64 mask)
{
	if (!(oldval & _PAGE_PRESENT) != !(val & _PAGE_PRESENT))
		val = (val & ~mask) | (~val & mask);
	return val;
}

/* Present protections keep only the bits the processor supports. */
static inline pteval_t check_pgprot(pgprot_t pgprot)
{
	pteval_t val = pgprot_val(pgprot);

	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return val;
}

static inline unsigned long pte_pfn(pte_t pte)
{
	u64 pfn = pte_val(pte) ^ protnone_mask(pte_val(pte));

	return (pfn & PTE_PFN_MASK & physical_mask) >> PAGE_SHIFT;
}
static inline unsigned long pmd_pfn(pmd_t pmd)
{
	u64 pfn = pmd_val(pmd) ^ protnone_mask(pmd_val(pmd));

	return (pfn & pmd_pfn_mask(pmd)) >> PAGE_SHIFT;
}
static inline unsigned long pud_pfn(pud_t pud)
{
	u64 pfn = pud_val(pud) ^ protnone_mask(pud_val(pud));

	return (pfn & pud_pfn_mask(pud)) >> PAGE_SHIFT;
}

/* The frame bits of an entry built from pfn and prot, inverted when prot
 * is non-present, plus the protection. */
static inline u64 pfn_entry(unsigned long pfn, pgprot_t prot, u64 frame_mask)
{
	u64 frame = (u64)pfn << PAGE_SHIFT;

	frame ^= protnone_mask(pgprot_val(prot));
	return (frame & frame_mask) | check_pgprot(prot);
}
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte(pfn_entry(pfn, prot, PTE_PFN_MASK & physical_mask));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	return __pmd(pfn_entry(pfn, prot, physical_mask & PMD_PAGE_MASK));
}
static inline pud_t pfn_pud(unsigned long pfn, pgprot_t prot)
{
	return __pud(pfn_entry(pfn, prot, physical_mask & PUD_PAGE_MASK));
}

static inline pgprot_t pte_pgprot(pte_t pte) { return __pgprot(pte_flags(pte)); }
static inline pgprot_t pmd_pgprot(pmd_t pmd) { return __pgprot(pmd_flags(pmd)); }

/* ---- accessed, dirty and write state ---- */

static inline bool pte_young(pte_t pte) { return pte_flags(pte) & _PAGE_ACCESSED; }
static inline bool pte_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_DIRTY_BITS; }
static inline bool pte_hw_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_DIRTY; }
/* Writable: the write bit, or the shadow-stack encoding (dirty without
 * write). */
static inline bool pte_shstk(pte_t pte) { return (pte_flags(pte) & (_PAGE_RW | _PAGE_DIRTY)) == _PAGE_DIRTY; }
static inline bool pte_write(pte_t pte) { return (pte_flags(pte) & _PAGE_RW) || pte_shstk(pte); }
static inline bool pte_exec(pte_t pte) { return !(pte_flags(pte) & _PAGE_NX); }
static inline bool pte_special(pte_t pte) { return pte_flags(pte) & _PAGE_SPECIAL; }
static inline bool pte_soft_dirty(pte_t pte) { return pte_flags(pte) & _PAGE_SOFT_DIRTY; }
static inline bool pte_uffd_wp(pte_t pte) { return pte_flags(pte) & _PAGE_UFFD_WP; }
static inline bool pte_global(pte_t pte) { return pte_flags(pte) & _PAGE_GLOBAL; }
static inline bool pmd_young(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_ACCESSED; }
static inline bool pmd_dirty(pmd_t pmd) { return pmd_flags(pmd) & _PAGE_DIRTY_BITS; }
static inline bool pmd_shstk(pmd_t pmd)
{
	return (pmd_flags(pmd) & (_PAGE_RW | _PAGE_DIRTY | _PAGE_PSE)) == (_PAGE_DIRTY | _PAGE_PSE);
}
static inline bool pmd_write(pmd_t pmd) { return (pmd_flags(pmd) & _PAGE_RW) || pmd_shstk(pmd); }
static inline bool pud_young(pud_t pud) { return pud_flags(pud) & _PAGE_ACCESSED; }
static inline bool pud_dirty(pud_t pud) { return pud_flags(pud) & _PAGE_DIRTY_BITS; }
static inline bool pud_write(pud_t pud) { return pud_flags(pud) & _PAGE_RW; }

static inline pteval_t pteval_set(pteval_t v, pteval_t set) { return v | set; }

/*
 * Dirty without write marks a shadow-stack page to the processor. On an
 * entry that is not writable the dirty state therefore lives in the
 * saved-dirty bit; these two helpers move it aside and back.
 */
static inline u64 mksaveddirty_shift(u64 v)
{
	u64 cond = !(v & _PAGE_RW);

	v |= ((v >> _PAGE_BIT_DIRTY) & cond) << _PAGE_BIT_SAVED_DIRTY;
	v &= ~(cond << _PAGE_BIT_DIRTY);
	return v;
}

static inline u64 clear_saveddirty_shift(u64 v)
{
	u64 cond = !!(v & _PAGE_RW);

	v |= ((v >> _PAGE_BIT_SAVED_DIRTY) & cond) << _PAGE_BIT_DIRTY;
	v &= ~(cond << _PAGE_BIT_SAVED_DIRTY);
	return v;
}

static inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte_val(pte) | set); }
static inline pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return __pte(pte_val(pte) & ~clear); }
static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY_BITS); }
static inline pte_t pte_mkdirty(pte_t pte)
{
	return __pte(mksaveddirty_shift(pte_val(pte) | _PAGE_DIRTY | _PAGE_SOFT_DIRTY));
}
static inline pte_t pte_wrprotect(pte_t pte) { return __pte(mksaveddirty_shift(pte_val(pte) & ~_PAGE_RW)); }
/* Writable without regard to the region (shadow stacks use pte_mkwrite). */
static inline pte_t pte_mkwrite_novma(pte_t pte) { return __pte(clear_saveddirty_shift(pte_val(pte) | _PAGE_RW)); }
static inline pte_t pte_mkexec(pte_t pte) { return pte_clear_flags(pte, _PAGE_NX); }
static inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
static inline pte_t pte_mksoft_dirty(pte_t pte) { return pte_set_flags(pte, _PAGE_SOFT_DIRTY); }
static inline pte_t pte_clear_soft_dirty(pte_t pte) { return pte_clear_flags(pte, _PAGE_SOFT_DIRTY); }
static inline pte_t pte_mkuffd_wp(pte_t pte) { return pte_wrprotect(pte_set_flags(pte, _PAGE_UFFD_WP)); }
static inline pte_t pte_clear_uffd_wp(pte_t pte) { return pte_clear_flags(pte, _PAGE_UFFD_WP); }
static inline pte_t pte_mkdevmap(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL | _PAGE_DEVMAP); }

static inline pmd_t pmd_set_flags(pmd_t pmd, pmdval_t set) { return __pmd(pmd_val(pmd) | set); }
static inline pmd_t pmd_clear_flags(pmd_t pmd, pmdval_t clear) { return __pmd(pmd_val(pmd) & ~clear); }
static inline pmd_t pmd_mkyoung(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_ACCESSED); }
static inline pmd_t pmd_mkold(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_ACCESSED); }
static inline pmd_t pmd_mkclean(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_DIRTY_BITS); }
static inline pmd_t pmd_mkdirty(pmd_t pmd)
{
	return __pmd(mksaveddirty_shift(pmd_val(pmd) | _PAGE_DIRTY | _PAGE_SOFT_DIRTY));
}
static inline pmd_t pmd_wrprotect(pmd_t pmd) { return __pmd(mksaveddirty_shift(pmd_val(pmd) & ~_PAGE_RW)); }
static inline pmd_t pmd_mkwrite_novma(pmd_t pmd) { return __pmd(clear_saveddirty_shift(pmd_val(pmd) | _PAGE_RW)); }
static inline pmd_t pmd_mkhuge(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_PSE); }
static inline pmd_t pmd_mkdevmap(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_DEVMAP); }
static inline pmd_t pmd_mkspecial(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_SPECIAL); }
static inline bool pmd_special(pmd_t pmd) { return pmd_val(pmd) & _PAGE_SPECIAL; }

static inline pud_t pud_set_flags(pud_t pud, pudval_t set) { return __pud(pud_val(pud) | set); }
static inline pud_t pud_mkyoung(pud_t pud) { return pud_set_flags(pud, _PAGE_ACCESSED); }
static inline pud_t pud_mkdirty(pud_t pud)
{
	return __pud(mksaveddirty_shift(pud_val(pud) | _PAGE_DIRTY | _PAGE_SOFT_DIRTY));
}
static inline pud_t pud_mkwrite(pud_t pud) { return __pud(clear_saveddirty_shift(pud_val(pud) | _PAGE_RW)); }
static inline pud_t pud_mkhuge(pud_t pud) { return pud_set_flags(pud, _PAGE_PSE); }
static inline pud_t pud_mkdevmap(pud_t pud) { return pud_set_flags(pud, _PAGE_DEVMAP); }
static inline pud_t pud_mkspecial(pud_t pud) { return pud_set_flags(pud, _PAGE_SPECIAL); }
static inline bool pud_special(pud_t pud) { return pud_val(pud) & _PAGE_SPECIAL; }
static inline pmd_t pmd_mkinvalid(pmd_t pmd)
{
	pmdval_t v = pmd_val(pmd);

	return __pmd(flip_protnone_guard(v, v & ~(_PAGE_PRESENT | _PAGE_PROTNONE), physical_mask & PMD_PAGE_MASK));
}
static inline pud_t pud_mkinvalid(pud_t pud)
{
	pudval_t v = pud_val(pud);

	return __pud(flip_protnone_guard(v, v & ~(_PAGE_PRESENT | _PAGE_PROTNONE), physical_mask & PUD_PAGE_MASK));
}

/* New protections for an entry, keeping its frame and software state. */
static inline pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t val = pte_val(pte), oldval = val;

	val &= _PAGE_CHG_MASK;
	val |= check_pgprot(newprot) & ~_PAGE_CHG_MASK;
	val = flip_protnone_guard(oldval, val, PTE_PFN_MASK & physical_mask);
	return __pte(mksaveddirty_shift(val));
}
static inline pmd_t pmd_modify(pmd_t pmd, pgprot_t newprot)
{
	pmdval_t val = pmd_val(pmd), oldval = val;

	val &= _HPAGE_CHG_MASK & ~_PAGE_DIRTY;
	val |= check_pgprot(newprot) & ~_HPAGE_CHG_MASK;
	val = flip_protnone_guard(oldval, val, physical_mask & PMD_PAGE_MASK);
	return __pmd(mksaveddirty_shift(val | (pmd_val(pmd) & _PAGE_DIRTY)));
}

static inline pgprot_t pgprot_modify(pgprot_t oldprot, pgprot_t newprot)
{
	pgprotval_t preservebits = pgprot_val(oldprot) & _PAGE_CHG_MASK;
	pgprotval_t addbits = pgprot_val(newprot) & ~_PAGE_CHG_MASK;

	return __pgprot(preservebits | addbits);
}

static inline bool pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }
static inline bool pmd_same(pmd_t a, pmd_t b) { return pmd_val(a) == pmd_val(b); }

/* ---- protection conversions ---- */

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

static inline pgprot_t pgprot_4k_2_large(pgprot_t pgprot)
{
	pteval_t val = pgprot_val(pgprot);

	/* Bit 7 means PS in a large entry: PAT moves to bit 12. */
	if (val & _PAGE_PAT)
		val = (val & ~_PAGE_PAT) | _PAGE_PAT_LARGE;
	return __pgprot(val);
}

static inline pgprot_t prot_sethuge(pgprot_t prot) { return __pgprot(pgprot_val(prot) | _PAGE_PSE); }

/* ---- swap-format entries ----
 *
 * Present and protnone clear. Bits 1-3 carry the swap flags, bits 4-8
 * stay clear (bit 7 so that a PMD swap entry is not taken for a huge
 * PMD), the offset sits inverted in bits 9-58 and the type in bits 59-63.
 */
#define SWP_TYPE_BITS 5
#define SWP_OFFSET_FIRST_BIT (_PAGE_BIT_PROTNONE + 1)
#define SWP_OFFSET_SHIFT (SWP_OFFSET_FIRST_BIT + SWP_TYPE_BITS)

typedef struct {
	unsigned long val;
} arch_swp_entry_t;

static inline unsigned long __swp_type(arch_swp_entry_t x) { return x.val >> (64 - SWP_TYPE_BITS); }
static inline unsigned long __swp_offset(arch_swp_entry_t x) { return (~x.val) << SWP_TYPE_BITS >> SWP_OFFSET_SHIFT; }
static inline arch_swp_entry_t __swp_entry(unsigned long type, unsigned long offset)
{
	return (arch_swp_entry_t){(~(unsigned long)offset << SWP_OFFSET_SHIFT >> SWP_TYPE_BITS) |
				  ((unsigned long)type << (64 - SWP_TYPE_BITS))};
}
static inline arch_swp_entry_t __pte_to_swp_entry(pte_t pte) { return (arch_swp_entry_t){pte_val(pte)}; }
static inline pte_t __swp_entry_to_pte(arch_swp_entry_t x) { return __pte(x.val); }
static inline arch_swp_entry_t __pmd_to_swp_entry(pmd_t pmd) { return (arch_swp_entry_t){pmd_val(pmd)}; }
static inline pmd_t __swp_entry_to_pmd(arch_swp_entry_t x) { return __pmd(x.val); }

static inline bool pte_swp_exclusive(pte_t pte) { return pte_val(pte) & _PAGE_SWP_EXCLUSIVE; }
static inline pte_t pte_swp_mkexclusive(pte_t pte) { return pte_set_flags(pte, _PAGE_SWP_EXCLUSIVE); }
static inline pte_t pte_swp_clear_exclusive(pte_t pte) { return pte_clear_flags(pte, _PAGE_SWP_EXCLUSIVE); }
static inline bool pte_swp_soft_dirty(pte_t pte) { return pte_val(pte) & _PAGE_SWP_SOFT_DIRTY; }
static inline pte_t pte_swp_mksoft_dirty(pte_t pte) { return pte_set_flags(pte, _PAGE_SWP_SOFT_DIRTY); }
static inline pte_t pte_swp_clear_soft_dirty(pte_t pte) { return pte_clear_flags(pte, _PAGE_SWP_SOFT_DIRTY); }
static inline bool pte_swp_uffd_wp(pte_t pte) { return pte_val(pte) & _PAGE_SWP_UFFD_WP; }
static inline pte_t pte_swp_mkuffd_wp(pte_t pte) { return pte_set_flags(pte, _PAGE_SWP_UFFD_WP); }
static inline pte_t pte_swp_clear_uffd_wp(pte_t pte) { return pte_clear_flags(pte, _PAGE_SWP_UFFD_WP); }
static inline bool pmd_swp_soft_dirty(pmd_t pmd) { return pmd_val(pmd) & _PAGE_SWP_SOFT_DIRTY; }
static inline bool pmd_swp_uffd_wp(pmd_t pmd) { return pmd_val(pmd) & _PAGE_SWP_UFFD_WP; }
static inline pmd_t pmd_swp_mksoft_dirty(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_SWP_SOFT_DIRTY); }
static inline pmd_t pmd_swp_clear_soft_dirty(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_SWP_SOFT_DIRTY); }
static inline pmd_t pmd_swp_mkuffd_wp(pmd_t pmd) { return pmd_set_flags(pmd, _PAGE_SWP_UFFD_WP); }
static inline pmd_t pmd_swp_clear_uffd_wp(pmd_t pmd) { return pmd_clear_flags(pmd, _PAGE_SWP_UFFD_WP); }

/* ---- table indices and pointers ---- */

static inline unsigned long pgd_index(unsigned long addr) { return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static inline unsigned long p4d_index(unsigned long addr) { return (addr >> P4D_SHIFT) & (PTRS_PER_P4D - 1); }
static inline unsigned long pud_index(unsigned long addr) { return (addr >> PUD_SHIFT) & (PTRS_PER_PUD - 1); }
static inline unsigned long pmd_index(unsigned long addr) { return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static inline unsigned long pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

static inline void *pgd_page_vaddr(pgd_t pgd) { return __va(pgd_val(pgd) & PTE_PFN_MASK & physical_mask); }
static inline void *p4d_pgtable(p4d_t p4d) { return __va(p4d_val(p4d) & PTE_PFN_MASK & physical_mask); }
static inline void *pud_pgtable(pud_t pud) { return __va(pud_val(pud) & pud_pfn_mask(pud)); }
static inline void *pmd_page_vaddr(pmd_t pmd) { return __va(pmd_val(pmd) & pmd_pfn_mask(pmd)); }

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
static inline pgd_t *pgd_offset_k(unsigned long addr) { return init_top_pgt + pgd_index(addr); }

/* With four levels the P4D entry of an address is the root entry itself. */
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

/* ---- stores ---- */

/* The stores of each level go through the para-virtual table, whose
 * native entries (native_set_pte and the others) make the stores below.
 * Every root store goes through the isolation rule: user-half entries are
 * mirrored into the user-mode copy of the root. */
extern "C" pgd_t pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd);
static inline void native_store_pgd(pgd_t *pgdp, pgd_t pgd)
{
	WRITE_ONCE(pgdp->pgd, pti_set_user_pgtbl(pgdp, pgd).pgd);
}
static inline void native_store_p4d(p4d_t *p4dp, p4d_t p4d)
{
	/* With four levels the P4D entry is the root entry. */
	if (!pgtable_l5_enabled())
		p4d.p4d = pti_set_user_pgtbl((pgd_t *)p4dp, (pgd_t){p4d.p4d}).pgd;
	WRITE_ONCE(p4dp->p4d, p4d.p4d);
}
static inline void native_store_pud(pud_t *pudp, pud_t pud) { WRITE_ONCE(pudp->pud, pud.pud); }
static inline void native_store_pmd(pmd_t *pmdp, pmd_t pmd) { WRITE_ONCE(pmdp->pmd, pmd.pmd); }
static inline void native_store_pte(pte_t *ptep, pte_t pte) { WRITE_ONCE(ptep->pte, pte.pte); }

static inline void set_pgd(pgd_t *pgdp, pgd_t pgd) { pvop_set_pgd(pgdp, pgd.pgd); }
static inline void set_p4d(p4d_t *p4dp, p4d_t p4d) { pvop_set_p4d(p4dp, p4d.p4d); }
static inline void set_pud(pud_t *pudp, pud_t pud) { pvop_set_pud(pudp, pud.pud); }
static inline void set_pmd(pmd_t *pmdp, pmd_t pmd) { pvop_set_pmd(pmdp, pmd.pmd); }
static inline void set_pte(pte_t *ptep, pte_t pte) { pvop_set_pte(ptep, pte.pte); }
static inline void set_pte_atomic(pte_t *ptep, pte_t pte) { set_pte(ptep, pte); }

static inline void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep) { set_pte(ptep, __pte(0)); }
static inline void pmd_clear(pmd_t *pmd) { set_pmd(pmd, __pmd(0)); }
static inline void pud_clear(pud_t *pud) { set_pud(pud, __pud(0)); }
static inline void p4d_clear(p4d_t *p4d) { set_p4d(p4d, __p4d(0)); }
static inline void pgd_clear(pgd_t *pgd)
{
	if (pgtable_l5_enabled())
		set_pgd(pgd, __pgd(0));
}

static inline pte_t ptep_get(pte_t *ptep) { return __pte(READ_ONCE(ptep->pte)); }
static inline pmd_t pmdp_get(pmd_t *pmdp) { return __pmd(READ_ONCE(pmdp->pmd)); }
static inline pud_t pudp_get(pud_t *pudp) { return __pud(READ_ONCE(pudp->pud)); }
static inline p4d_t p4dp_get(p4d_t *p4dp) { return __p4d(READ_ONCE(p4dp->p4d)); }
static inline pgd_t pgdp_get(pgd_t *pgdp) { return __pgd(READ_ONCE(pgdp->pgd)); }
static inline pmd_t pmdp_get_lockless(pmd_t *pmdp) { return pmdp_get(pmdp); }

/* Exchanges: the processor sets A and D concurrently. */
static inline pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	return __pte(xchg(&ptep->pte, 0UL));
}
static inline pmd_t pmdp_huge_get_and_clear(struct mm_struct *mm, unsigned long addr, pmd_t *pmdp)
{
	return __pmd(xchg(&pmdp->pmd, 0UL));
}
static inline pud_t pudp_huge_get_and_clear(struct mm_struct *mm, unsigned long addr, pud_t *pudp)
{
	return __pud(xchg(&pudp->pud, 0UL));
}
static inline pmd_t pmdp_establish(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp, pmd_t pmd)
{
	return __pmd(xchg(&pmdp->pmd, pmd_val(pmd)));
}

/* Clears RW with a locked operation; dirty moves aside as for every
 * write protection. */
static inline void ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pte_t old = ptep_get(ptep);

	do {
		pte_t n = pte_wrprotect(old);

		if (__atomic_compare_exchange_n(&ptep->pte, &old.pte, n.pte, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			return;
	} while (1);
}

/* Writes nr entries for consecutive frames. */
static inline void set_ptes(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte, unsigned int nr)
{
	for (;;) {
		set_pte(ptep, pte);
		if (--nr == 0)
			break;
		ptep++;
		pte = __pte(pte_val(pte) + PAGE_SIZE);
	}
}
#define set_pte_at(mm, addr, ptep, pte) set_ptes(mm, addr, ptep, pte, 1)

/* Table entries pointing to a table page. */
static inline pmd_t __pmd_table(unsigned long pa) { return __pmd(pa | _PAGE_TABLE | sme_me_mask); }

/* ---- the kernel's own tables ---- */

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
void arch_report_meminfo(struct seq_file *m);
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

/* The architecture's page-table operations on user and kernel tables
 * (x86 pgtable code). */
struct mm_struct;
struct vm_area_struct;
struct mmu_gather;
struct page;

extern "C" {
/* Roots of address spaces and the list of them. */
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
struct mm_struct *pgd_page_get_mm(struct page *page);
extern struct list_head pgd_list;
extern spinlock_t pgd_lock;

pgtable_t pte_alloc_one(struct mm_struct *mm);
extern gfp_t __userpte_alloc_gfp;
int setup_userpte(char *arg);

void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
void ___pud_free_tlb(struct mmu_gather *tlb, pud_t *pud);
void ___p4d_free_tlb(struct mmu_gather *tlb, p4d_t *p4d);

int p4d_set_huge(p4d_t *p4d, phys_addr_t addr, pgprot_t prot);
int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot);
int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot);
void p4d_clear_huge(p4d_t *p4d);
int pud_clear_huge(pud_t *pud);
int pmd_clear_huge(pmd_t *pmd);
int pud_free_pmd_page(pud_t *pud, unsigned long addr);
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr);

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry,
			  int dirty);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp, pmd_t entry,
			  int dirty);
int pudp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pud_t *pudp, pud_t entry,
			  int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int pmdp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmdp);
int pudp_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pud_t *pudp);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_invalidate_ad(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pud_t pudp_invalidate(struct vm_area_struct *vma, unsigned long address, pud_t *pudp);
pte_t pte_mkwrite(pte_t pte, struct vm_area_struct *vma);
pmd_t pmd_mkwrite(pmd_t pmd, struct vm_area_struct *vma);
void arch_check_zapped_pte(struct vm_area_struct *vma, pte_t pte);
void arch_check_zapped_pmd(struct vm_area_struct *vma, pmd_t pmd);
void arch_check_zapped_pud(struct vm_area_struct *vma, pud_t pud);

pgprot_t vm_get_page_prot(unsigned long vm_flags);
void add_encrypt_protection_map(void);

void __native_set_fixmap(unsigned int idx, pte_t pte);
void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags);
extern int fixmaps_set;
void reserve_top_address(unsigned long reserve);
}
