/* Page-table entries through the para-virtual table: the conversions
 * between raw values and typed entries, and the stores of each level.
 * Boot patching makes each conversion the identity move inline on bare
 * hardware, and each store a direct call to the slot's function. The host
 * build replaces this file with the native operations. */
#pragma once

#include <arch/paravirt_types.h>
#include <korvu/types.h>

/* A conversion through a callee-save slot: the value in RDI, the result
 * in RAX, nothing else touched. It reads no memory, so the compiler may
 * merge or drop it like the plain expression it stands for. */
#define PVOP_IDENT(pv_slot, v)                                                                   \
	({                                                                                       \
		u64 __ax;                                                                        \
		asm(PARAVIRT_CALL_SITE("%c[slot]", "movq %%rdi, %%rax", X86_FEATURE_XENPV)       \
		    : "=a"(__ax)                                                                 \
		    : [slot] "i"(&(pv_slot)), "D"((u64)(v)));                                    \
		__ax;                                                                            \
	})

static __always_inline u64 pvop_pte_val(u64 v) { return PVOP_IDENT(pv_ops.mmu.pte_val, v); }
static __always_inline u64 pvop_make_pte(u64 v) { return PVOP_IDENT(pv_ops.mmu.make_pte, v); }
static __always_inline u64 pvop_pmd_val(u64 v) { return PVOP_IDENT(pv_ops.mmu.pmd_val, v); }
static __always_inline u64 pvop_make_pmd(u64 v) { return PVOP_IDENT(pv_ops.mmu.make_pmd, v); }
static __always_inline u64 pvop_pud_val(u64 v) { return PVOP_IDENT(pv_ops.mmu.pud_val, v); }
static __always_inline u64 pvop_make_pud(u64 v) { return PVOP_IDENT(pv_ops.mmu.make_pud, v); }
static __always_inline u64 pvop_p4d_val(u64 v) { return PVOP_IDENT(pv_ops.mmu.p4d_val, v); }
static __always_inline u64 pvop_make_p4d(u64 v) { return PVOP_IDENT(pv_ops.mmu.make_p4d, v); }
static __always_inline u64 pvop_pgd_val(u64 v) { return PVOP_IDENT(pv_ops.mmu.pgd_val, v); }
static __always_inline u64 pvop_make_pgd(u64 v) { return PVOP_IDENT(pv_ops.mmu.make_pgd, v); }

#define PVOP_SET_ENTRY(pv_slot, p, v) ((void)PVOP_CALL2(PARAVIRT_CALL_SITE_DIRECT("%c[slot]"), pv_slot, p, v))

static __always_inline void pvop_set_pte(void *ptep, u64 v) { PVOP_SET_ENTRY(pv_ops.mmu.set_pte, ptep, v); }
static __always_inline void pvop_set_pmd(void *pmdp, u64 v) { PVOP_SET_ENTRY(pv_ops.mmu.set_pmd, pmdp, v); }
static __always_inline void pvop_set_pud(void *pudp, u64 v) { PVOP_SET_ENTRY(pv_ops.mmu.set_pud, pudp, v); }
static __always_inline void pvop_set_p4d(void *p4dp, u64 v) { PVOP_SET_ENTRY(pv_ops.mmu.set_p4d, p4dp, v); }
static __always_inline void pvop_set_pgd(void *pgdp, u64 v) { PVOP_SET_ENTRY(pv_ops.mmu.set_pgd, pgdp, v); }
