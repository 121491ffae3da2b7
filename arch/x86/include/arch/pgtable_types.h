/* Page-table entry bits. */
#pragma once

#include <korvu/const.h>

#define _PAGE_BIT_PRESENT 0
#define _PAGE_BIT_RW 1
#define _PAGE_BIT_USER 2
#define _PAGE_BIT_PWT 3
#define _PAGE_BIT_PCD 4
#define _PAGE_BIT_ACCESSED 5
#define _PAGE_BIT_DIRTY 6
#define _PAGE_BIT_PSE 7
#define _PAGE_BIT_GLOBAL 8
#define _PAGE_BIT_NX 63

#define _PAGE_PRESENT (_AC(1, UL) << _PAGE_BIT_PRESENT)
#define _PAGE_RW (_AC(1, UL) << _PAGE_BIT_RW)
#define _PAGE_USER (_AC(1, UL) << _PAGE_BIT_USER)
#define _PAGE_PWT (_AC(1, UL) << _PAGE_BIT_PWT)
#define _PAGE_PCD (_AC(1, UL) << _PAGE_BIT_PCD)
#define _PAGE_ACCESSED (_AC(1, UL) << _PAGE_BIT_ACCESSED)
#define _PAGE_DIRTY (_AC(1, UL) << _PAGE_BIT_DIRTY)
#define _PAGE_PSE (_AC(1, UL) << _PAGE_BIT_PSE)
#define _PAGE_GLOBAL (_AC(1, UL) << _PAGE_BIT_GLOBAL)
#define _PAGE_NX (_AC(1, UL) << _PAGE_BIT_NX)

/* Table entries: present, writable, accessed, dirty (and user for 0x67). */
#define _KERNPG_TABLE_NOENC 0x63
#define _PAGE_TABLE_NOENC 0x67
/* A 2 MiB kernel mapping: present, writable, accessed, dirty, large. */
#define __PAGE_KERNEL_LARGE_EXEC 0xe3

#define PTE_PFN_MASK _AC(0x000ffffffffff000, UL)

#ifndef __ASSEMBLY__
typedef unsigned long pteval_t;
typedef unsigned long pmdval_t;
typedef unsigned long pudval_t;
typedef unsigned long p4dval_t;
typedef unsigned long pgdval_t;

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
#endif
