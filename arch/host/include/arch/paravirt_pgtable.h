/* Host build: there is no para-virtual table. The conversions are the
 * identity and the stores the native ones of arch/x86/mm/pgtable.cpp. */
#pragma once

#include <arch/paravirt_types.h>
#include <korvu/types.h>

/* Entries pass through as full 64-bit values, so bit 63 survives and a round trip through val and
   make gives back the same number: 0x1067 stays 0x1067 in either direction. */
static inline u64 pvop_pte_val(u64 v) { return v; }
static inline u64 pvop_make_pte(u64 v) { return v; }
static inline u64 pvop_pmd_val(u64 v) { return v; }
static inline u64 pvop_make_pmd(u64 v) { return v; }
static inline u64 pvop_pud_val(u64 v) { return v; }
static inline u64 pvop_make_pud(u64 v) { return v; }
static inline u64 pvop_p4d_val(u64 v) { return v; }
static inline u64 pvop_make_p4d(u64 v) { return v; }
static inline u64 pvop_pgd_val(u64 v) { return v; }
static inline u64 pvop_make_pgd(u64 v) { return v; }

/* The pointer is untyped, so the compiler cannot catch an entry stored through another level's
   function; the caller must pick the one matching the table's level. */
static inline void pvop_set_pte(void *ptep, u64 v) { native_set_pte(ptep, v); }
static inline void pvop_set_pmd(void *pmdp, u64 v) { native_set_pmd(pmdp, v); }
static inline void pvop_set_pud(void *pudp, u64 v) { native_set_pud(pudp, v); }
static inline void pvop_set_p4d(void *p4dp, u64 v) { native_set_p4d(p4dp, v); }
static inline void pvop_set_pgd(void *pgdp, u64 v) { native_set_pgd(pgdp, v); }
