/* Page-table entry bits: what the processor reads, and the software bits
 * the memory manager keeps in the bits the processor ignores. */
#pragma once

#include <korvu/const.h>

#define _PAGE_BIT_PRESENT 0
#define _PAGE_BIT_RW 1
#define _PAGE_BIT_USER 2
#define _PAGE_BIT_PWT 3
#define _PAGE_BIT_PCD 4
#define _PAGE_BIT_ACCESSED 5
#define _PAGE_BIT_DIRTY 6
#define _PAGE_BIT_PSE 7	      /* a leaf at PMD or PUD level */
#define _PAGE_BIT_PAT 7	      /* in a 4 KiB entry */
#define _PAGE_BIT_GLOBAL 8
#define _PAGE_BIT_SOFTW1 9    /* ignored by the processor */
#define _PAGE_BIT_SOFTW2 10
#define _PAGE_BIT_SOFTW3 11
#define _PAGE_BIT_PAT_LARGE 12
#define _PAGE_BIT_SOFTW4 57
#define _PAGE_BIT_SOFTW5 58
#define _PAGE_BIT_PKEY_BIT0 59
#define _PAGE_BIT_PKEY_BIT1 60
#define _PAGE_BIT_PKEY_BIT2 61
#define _PAGE_BIT_PKEY_BIT3 62
#define _PAGE_BIT_NX 63

#define _PAGE_BIT_SPECIAL _PAGE_BIT_SOFTW1     /* no normal page behind the frame */
#define _PAGE_BIT_UFFD_WP _PAGE_BIT_SOFTW2     /* write-protected for userfaultfd */
#define _PAGE_BIT_SOFT_DIRTY _PAGE_BIT_SOFTW3  /* written since tracking was reset */
#define _PAGE_BIT_DEVMAP _PAGE_BIT_SOFTW4      /* device memory with page records */
#define _PAGE_BIT_SAVED_DIRTY _PAGE_BIT_SOFTW5 /* dirty state of a read-only entry */
#define _PAGE_BIT_NOPTISHADOW _PAGE_BIT_SOFTW5 /* root entry not mirrored for user mode */
/* In an entry that is not present, the global bit marks an inaccessible
 * mapping that keeps its frame. */
#define _PAGE_BIT_PROTNONE _PAGE_BIT_GLOBAL

#define _PAGE_PRESENT (_AC(1, UL) << _PAGE_BIT_PRESENT)
#define _PAGE_RW (_AC(1, UL) << _PAGE_BIT_RW)
#define _PAGE_USER (_AC(1, UL) << _PAGE_BIT_USER)
#define _PAGE_PWT (_AC(1, UL) << _PAGE_BIT_PWT)
#define _PAGE_PCD (_AC(1, UL) << _PAGE_BIT_PCD)
#define _PAGE_ACCESSED (_AC(1, UL) << _PAGE_BIT_ACCESSED)
#define _PAGE_DIRTY (_AC(1, UL) << _PAGE_BIT_DIRTY)
#define _PAGE_PSE (_AC(1, UL) << _PAGE_BIT_PSE)
#define _PAGE_PAT (_AC(1, UL) << _PAGE_BIT_PAT)
#define _PAGE_GLOBAL (_AC(1, UL) << _PAGE_BIT_GLOBAL)
#define _PAGE_SPECIAL (_AC(1, UL) << _PAGE_BIT_SPECIAL)
#define _PAGE_UFFD_WP (_AC(1, UL) << _PAGE_BIT_UFFD_WP)
#define _PAGE_SOFT_DIRTY (_AC(1, UL) << _PAGE_BIT_SOFT_DIRTY)
#define _PAGE_PAT_LARGE (_AC(1, UL) << _PAGE_BIT_PAT_LARGE)
#define _PAGE_DEVMAP (_AC(1, UL) << _PAGE_BIT_DEVMAP)
#define _PAGE_SAVED_DIRTY (_AC(1, UL) << _PAGE_BIT_SAVED_DIRTY)
#define _PAGE_NOPTISHADOW (_AC(1, UL) << _PAGE_BIT_NOPTISHADOW)
#define _PAGE_PKEY_BIT0 (_AC(1, UL) << _PAGE_BIT_PKEY_BIT0)
#define _PAGE_PKEY_BIT1 (_AC(1, UL) << _PAGE_BIT_PKEY_BIT1)
#define _PAGE_PKEY_BIT2 (_AC(1, UL) << _PAGE_BIT_PKEY_BIT2)
#define _PAGE_PKEY_BIT3 (_AC(1, UL) << _PAGE_BIT_PKEY_BIT3)
#define _PAGE_PKEY_MASK (_PAGE_PKEY_BIT0 | _PAGE_PKEY_BIT1 | _PAGE_PKEY_BIT2 | _PAGE_PKEY_BIT3)
#define _PAGE_NX (_AC(1, UL) << _PAGE_BIT_NX)
#define _PAGE_PROTNONE (_AC(1, UL) << _PAGE_BIT_PROTNONE)

/* The dirty test: hardware dirty, or dirty moved aside on a read-only
 * entry. */
#define _PAGE_DIRTY_BITS (_PAGE_DIRTY | _PAGE_SAVED_DIRTY)

/* Swap-format entries (present and protnone clear) carry three flags in
 * the low bits; everything else there stays clear. */
#define _PAGE_SWP_SOFT_DIRTY _PAGE_RW
#define _PAGE_SWP_UFFD_WP _PAGE_USER
#define _PAGE_SWP_EXCLUSIVE _PAGE_PWT

/* Caching bits: write-through, cache-disable and PAT (bit 7 in a 4 KiB
 * entry). */
#define _PAGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT)
#define _PAGE_LARGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT_LARGE)

/* Table entries: present, writable, accessed, dirty (and user for 0x67). */
#define _KERNPG_TABLE_NOENC 0x63
#define _PAGE_TABLE_NOENC 0x67
/* A 2 MiB kernel mapping: present, writable, accessed, dirty, large. */
#define __PAGE_KERNEL_LARGE_EXEC 0xe3

#define PTE_PFN_MASK _AC(0x000ffffffffff000, UL)

/* The bits a protection change keeps: the frame, caching, accessed,
 * dirty and the software bits (the encryption bit is added by users). */
#define _COMMON_PAGE_CHG_MASK                                                                       \
	(PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | _PAGE_DIRTY_BITS | \
	 _PAGE_SOFT_DIRTY | _PAGE_DEVMAP | _PAGE_UFFD_WP)
#define _PAGE_CHG_MASK (_COMMON_PAGE_CHG_MASK | _PAGE_PAT)
#define _HPAGE_CHG_MASK (_COMMON_PAGE_CHG_MASK | _PAGE_PSE | _PAGE_PAT_LARGE)

/* User protections of the protection map (accessed set in each). */
#define PAGE_NONE_VAL (_PAGE_PROTNONE | _PAGE_ACCESSED)
#define PAGE_SHARED_VAL (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_SHARED_EXEC_VAL (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_COPY_VAL (_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_NX)
#define PAGE_COPY_EXEC_VAL (_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_READONLY_VAL PAGE_COPY_VAL
#define PAGE_READONLY_EXEC_VAL PAGE_COPY_EXEC_VAL

#ifndef __ASSEMBLY__
typedef unsigned long pteval_t;
typedef unsigned long pmdval_t;
typedef unsigned long pudval_t;
typedef unsigned long p4dval_t;
typedef unsigned long pgdval_t;
typedef unsigned long pgprotval_t;

typedef struct {
	pgdval_t pgd;
} pgd_t;
typedef struct {
	p4dval_t p4d;
} p4d_t;
typedef struct {
	pudval_t pud;
} pud_t;
typedef struct {
	pmdval_t pmd;
} pmd_t;
typedef struct {
	pteval_t pte;
} pte_t;

typedef struct {
	pgprotval_t pgprot;
} pgprot_t;

/* A last-level table is handed around as its page. */
typedef struct page *pgtable_t;

#define __pgprot(x) ((pgprot_t){(x)})
#define pgprot_val(x) ((x).pgprot)
#endif
