/* Control-register, flags-register and EFER bits (also used by assembly). */
#pragma once

/* Single-bit masks for testing or changing one flag in a register value, written as plain literals
   because the assembler cannot parse C casts. */
#define X86_EFLAGS_CF 0x00000001
#define X86_EFLAGS_IF 0x00000200
#define X86_EFLAGS_DF 0x00000400
#define X86_EFLAGS_AC 0x00040000
#define X86_EFLAGS_ID 0x00200000

#define X86_CR0_PE 0x00000001
#define X86_CR0_MP 0x00000002
#define X86_CR0_EM 0x00000004
#define X86_CR0_TS 0x00000008
#define X86_CR0_ET 0x00000010
#define X86_CR0_NE 0x00000020
#define X86_CR0_WP 0x00010000
#define X86_CR0_AM 0x00040000
#define X86_CR0_NW 0x20000000
#define X86_CR0_CD 0x40000000
/* Too big for int, so this constant is unsigned: ~X86_CR0_PG is 0x7fffffff and, widened to 64
   bits, also clears the upper half. */
#define X86_CR0_PG 0x80000000

/* Paging, alignment mask, write protect, numeric error, extension type,
 * monitor coprocessor, protection enable. */
#define CR0_STATE 0x80050033

#define X86_CR4_VME 0x00000001
#define X86_CR4_PVI 0x00000002
#define X86_CR4_TSD 0x00000004
#define X86_CR4_DE 0x00000008
#define X86_CR4_PSE 0x00000010
#define X86_CR4_PAE 0x00000020
#define X86_CR4_MCE 0x00000040
#define X86_CR4_PGE 0x00000080
#define X86_CR4_PCE 0x00000100
#define X86_CR4_OSFXSR 0x00000200
#define X86_CR4_OSXMMEXCPT 0x00000400
#define X86_CR4_UMIP 0x00000800
#define X86_CR4_LA57 0x00001000
#define X86_CR4_FSGSBASE 0x00010000
/* Setting this faults unless long mode is active and CR3 bits 11-0 are zero. */
#define X86_CR4_PCIDE 0x00020000
#define X86_CR4_OSXSAVE 0x00040000
#define X86_CR4_SMEP 0x00100000
#define X86_CR4_SMAP 0x00200000

/* Underscored names are bit numbers, the others masks: 11 gives 1 << 11 = 0x800. */
#define _EFER_SCE 0
#define _EFER_LME 8
#define _EFER_LMA 10
/* While this is clear, _PAGE_NX is a reserved bit and an entry carrying it faults. */
#define _EFER_NX 11
#define EFER_SCE (1 << _EFER_SCE)
#define EFER_LME (1 << _EFER_LME)
#define EFER_NX (1 << _EFER_NX)
