/* Invalidating single translations: INVLPG in the current PCID, INVPCID
 * for another PCID or all of them. */
#pragma once

#include <korvu/types.h>

#define INVPCID_TYPE_INDIV_ADDR 0
#define INVPCID_TYPE_SINGLE_CTXT 1
#define INVPCID_TYPE_ALL_INCL_GLOBAL 2
#define INVPCID_TYPE_ALL_NON_GLOBAL 3

static inline void native_invlpg(unsigned long addr) { asm volatile("invlpg (%0)" ::"r"(addr) : "memory"); }

static inline void __invpcid(unsigned long pcid, unsigned long addr, unsigned long type)
{
	struct {
		u64 d[2];
	} desc = {{pcid, addr}};

	asm volatile("invpcid %[desc], %[type]" ::[desc] "m"(desc), [type] "r"(type) : "memory");
}

static inline void invpcid_flush_one(unsigned long pcid, unsigned long addr)
{
	__invpcid(pcid, addr, INVPCID_TYPE_INDIV_ADDR);
}
static inline void invpcid_flush_all(void) { __invpcid(0, 0, INVPCID_TYPE_ALL_INCL_GLOBAL); }
