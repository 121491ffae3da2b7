/* Non-present entries that are not empty: swap slots, migration entries,
 * hardware-poison entries and markers, in the architecture-neutral form
 * swp_entry_t (type in bits 58-62, offset in bits 0-57) and their
 * conversion to and from page-table entries. */
#pragma once

#include <arch/pgtable.h>
#include <korvu/mm_types.h>

#define SWP_TYPE_SHIFT (64 - 1 - 5)
#define SWP_OFFSET_MASK ((1UL << SWP_TYPE_SHIFT) - 1)

/* Types 0-26 are swap areas; the types above name other entries. */
#define MAX_SWAPFILES_SHIFT 5
#define SWP_HWPOISON_NUM 1
#define SWP_MIGRATION_NUM 3
#define SWP_PTE_MARKER_NUM 1
#define MAX_SWAPFILES \
	((1 << MAX_SWAPFILES_SHIFT) - SWP_HWPOISON_NUM - SWP_MIGRATION_NUM - SWP_PTE_MARKER_NUM)
#define SWP_HWPOISON MAX_SWAPFILES
#define SWP_MIGRATION_READ (MAX_SWAPFILES + SWP_HWPOISON_NUM)
#define SWP_MIGRATION_READ_EXCLUSIVE (SWP_MIGRATION_READ + 1)
#define SWP_MIGRATION_WRITE (SWP_MIGRATION_READ + 2)
#define SWP_PTE_MARKER (SWP_MIGRATION_WRITE + 1)
static_assert(MAX_SWAPFILES == 27 && SWP_HWPOISON == 27 && SWP_MIGRATION_READ == 28 &&
	      SWP_MIGRATION_WRITE == 30 && SWP_PTE_MARKER == 31);

/* A migration entry's offset: the frame in bits 0-39, young in bit 40 and
 * dirty in bit 41 when the swap offset has room for them. */
#define SWP_PFN_BITS 40
#define SWP_PFN_MASK ((1UL << SWP_PFN_BITS) - 1)
#define SWP_MIG_YOUNG_BIT SWP_PFN_BITS
#define SWP_MIG_DIRTY_BIT (SWP_PFN_BITS + 1)
#define SWP_MIG_YOUNG (1UL << SWP_MIG_YOUNG_BIT)
#define SWP_MIG_DIRTY (1UL << SWP_MIG_DIRTY_BIT)

/* Marker bits in a marker entry's offset. */
typedef unsigned long pte_marker;
#define PTE_MARKER_UFFD_WP (1UL << 0)
#define PTE_MARKER_POISONED (1UL << 1)
#define PTE_MARKER_MASK (PTE_MARKER_UFFD_WP | PTE_MARKER_POISONED)

extern "C" {
/* Set at boot by the swap code when migration entries can carry the
 * accessed and dirty state. */
extern bool swap_migration_ad_supported;
/* The largest swap area the entry format and the processor allow, in
 * pages. */
unsigned long arch_max_swapfile_size(void);
}

static inline swp_entry_t swp_entry(unsigned long type, pgoff_t offset)
{
	return (swp_entry_t){(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned int swp_type(swp_entry_t entry) { return (unsigned int)(entry.val >> SWP_TYPE_SHIFT); }
static inline pgoff_t swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }

/* The swap flags (bits 1-3) are not part of the entry. */
static inline pte_t pte_swp_clear_flags(pte_t pte)
{
	if (pte_swp_exclusive(pte))
		pte = pte_swp_clear_exclusive(pte);
	if (pte_swp_soft_dirty(pte))
		pte = pte_swp_clear_soft_dirty(pte);
	if (pte_swp_uffd_wp(pte))
		pte = pte_swp_clear_uffd_wp(pte);
	return pte;
}

static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	arch_swp_entry_t arch_entry = __pte_to_swp_entry(pte_swp_clear_flags(pte));

	return swp_entry(__swp_type(arch_entry), __swp_offset(arch_entry));
}

static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
	return __swp_entry_to_pte(__swp_entry(swp_type(entry), swp_offset(entry)));
}

/* The same entry at another offset, the swap flags carried over. */
static inline pte_t pte_move_swp_offset(pte_t pte, long delta)
{
	swp_entry_t entry = pte_to_swp_entry(pte);
	pte_t n = swp_entry_to_pte(swp_entry(swp_type(entry), swp_offset(entry) + delta));

	return __pte(pte_val(n) | (pte_val(pte) & (_PAGE_SWP_SOFT_DIRTY | _PAGE_SWP_UFFD_WP | _PAGE_SWP_EXCLUSIVE)));
}

/* PMD entries have no exclusive bit. */
static inline swp_entry_t pmd_to_swp_entry(pmd_t pmd)
{
	pmdval_t v = pmd_val(pmd) & ~(_PAGE_SWP_SOFT_DIRTY | _PAGE_SWP_UFFD_WP);
	arch_swp_entry_t arch_entry = __pmd_to_swp_entry(__pmd(v));

	return swp_entry(__swp_type(arch_entry), __swp_offset(arch_entry));
}

static inline pmd_t swp_entry_to_pmd(swp_entry_t entry)
{
	return __swp_entry_to_pmd(__swp_entry(swp_type(entry), swp_offset(entry)));
}

/* Swap entries as value entries of an index tree (a tmpfs file's pages
 * that went to swap). */
static inline swp_entry_t radix_to_swp_entry(void *arg)
{
	swp_entry_t entry;
	entry.val = (unsigned long)arg >> 1;
	return entry;
}
static inline void *swp_to_radix_entry(swp_entry_t entry) { return (void *)((entry.val << 1) | 1UL); }

/* Non-present and not empty. */
static inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }
static inline bool is_swap_pmd(pmd_t pmd) { return !pmd_none(pmd) && !pmd_present(pmd); }
static inline bool non_swap_entry(swp_entry_t entry) { return swp_type(entry) >= MAX_SWAPFILES; }

static inline bool is_migration_entry(swp_entry_t entry)
{
	unsigned int t = swp_type(entry);

	return t >= SWP_MIGRATION_READ && t <= SWP_MIGRATION_WRITE;
}
static inline bool is_writable_migration_entry(swp_entry_t entry) { return swp_type(entry) == SWP_MIGRATION_WRITE; }
static inline bool is_readable_migration_entry(swp_entry_t entry) { return swp_type(entry) == SWP_MIGRATION_READ; }
static inline bool is_readable_exclusive_migration_entry(swp_entry_t entry)
{
	return swp_type(entry) == SWP_MIGRATION_READ_EXCLUSIVE;
}
static inline swp_entry_t make_readable_migration_entry(pgoff_t pfn) { return swp_entry(SWP_MIGRATION_READ, pfn); }
static inline swp_entry_t make_readable_exclusive_migration_entry(pgoff_t pfn)
{
	return swp_entry(SWP_MIGRATION_READ_EXCLUSIVE, pfn);
}
static inline swp_entry_t make_writable_migration_entry(pgoff_t pfn) { return swp_entry(SWP_MIGRATION_WRITE, pfn); }
static inline bool is_pmd_migration_entry(pmd_t pmd) { return is_swap_pmd(pmd) && is_migration_entry(pmd_to_swp_entry(pmd)); }

static inline bool is_migration_entry_young(swp_entry_t entry)
{
	return swap_migration_ad_supported && (swp_offset(entry) & SWP_MIG_YOUNG);
}
static inline swp_entry_t make_migration_entry_young(swp_entry_t entry)
{
	return swap_migration_ad_supported ? swp_entry(swp_type(entry), swp_offset(entry) | SWP_MIG_YOUNG) : entry;
}
static inline bool is_migration_entry_dirty(swp_entry_t entry)
{
	return swap_migration_ad_supported && (swp_offset(entry) & SWP_MIG_DIRTY);
}
static inline swp_entry_t make_migration_entry_dirty(swp_entry_t entry)
{
	return swap_migration_ad_supported ? swp_entry(swp_type(entry), swp_offset(entry) | SWP_MIG_DIRTY) : entry;
}

/* The migration entry that stands for a mapping of pfn: its rights
 * (writable; readable and exclusive; readable) and its accessed and
 * dirty bits where the entries keep them. */
static inline swp_entry_t make_migration_entry_as(unsigned long pfn, bool write, bool exclusive, bool young,
						  bool dirty)
{
	swp_entry_t entry = write	  ? make_writable_migration_entry(pfn) :
			    exclusive ? make_readable_exclusive_migration_entry(pfn) :
					make_readable_migration_entry(pfn);

	if (young)
		entry = make_migration_entry_young(entry);
	if (dirty)
		entry = make_migration_entry_dirty(entry);
	return entry;
}

static inline bool is_hwpoison_entry(swp_entry_t entry) { return swp_type(entry) == SWP_HWPOISON; }
static inline swp_entry_t make_hwpoison_entry(pgoff_t pfn) { return swp_entry(SWP_HWPOISON, pfn); }

/* The frame a migration or poison entry names. */
static inline unsigned long swp_offset_pfn(swp_entry_t entry) { return swp_offset(entry) & SWP_PFN_MASK; }
static inline bool is_pfn_swap_entry(swp_entry_t entry) { return is_migration_entry(entry) || is_hwpoison_entry(entry); }

static inline swp_entry_t make_pte_marker_entry(pte_marker marker) { return swp_entry(SWP_PTE_MARKER, marker); }
static inline bool is_pte_marker_entry(swp_entry_t entry) { return swp_type(entry) == SWP_PTE_MARKER; }
static inline pte_marker pte_marker_get(swp_entry_t entry) { return swp_offset(entry) & PTE_MARKER_MASK; }
static inline bool is_pte_marker(pte_t pte) { return is_swap_pte(pte) && is_pte_marker_entry(pte_to_swp_entry(pte)); }
static inline pte_t make_pte_marker(pte_marker marker) { return swp_entry_to_pte(make_pte_marker_entry(marker)); }
static inline bool pte_marker_uffd_wp(pte_t pte)
{
	return is_pte_marker(pte) && (pte_marker_get(pte_to_swp_entry(pte)) & PTE_MARKER_UFFD_WP);
}
static inline bool is_poisoned_swp_entry(swp_entry_t entry)
{
	return is_pte_marker_entry(entry) && (pte_marker_get(entry) & PTE_MARKER_POISONED);
}
/* Empty, or a marker: a place where userfaultfd may install a page. */
static inline bool pte_none_mostly(pte_t pte) { return pte_none(pte) || is_pte_marker(pte); }
