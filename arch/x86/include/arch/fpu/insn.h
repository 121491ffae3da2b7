/* The FPU and XSAVE instructions, each in one place. The kernel is compiled
 * for general registers only: every access to FPU or vector state goes
 * through these wrappers. The host build runs them on a simulated register
 * file instead (arch/host), so the boot discovery and the image
 * conversions run unchanged in the host tests. */
#pragma once

#include <arch/asm.h>
#include <arch/cpufeatures.h>
#include <arch/extable_fixup_types.h>
#include <arch/fpu/types.h>
#include <arch/fpu/xsave_insn.h>
#include <korvu/types.h>

static __always_inline u64 xgetbv(u32 index)
{
	u32 eax, edx;

	asm volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(index));
	return eax | ((u64)edx << 32);
}

static __always_inline void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" : : "a"((u32)value), "d"((u32)(value >> 32)), "c"(index) : "memory");
}

static __always_inline void fninit(void) { asm volatile("fninit"); }

static __always_inline u16 fnstsw(void)
{
	u16 sw = 0xffff;

	asm volatile("fnstsw %0" : "+m"(sw));
	return sw;
}

static __always_inline u16 fnstcw(void)
{
	u16 cw = 0xffff;

	asm volatile("fnstcw %0" : "+m"(cw));
	return cw;
}

static __always_inline void fxsave(struct fxregs_state *fx)
{
	asm volatile("fxsaveq %0" : "=m"(*fx));
}

static __always_inline void ldmxcsr(u32 mxcsr) { asm volatile("ldmxcsr %0" : : "m"(mxcsr)); }

/* TILERELEASE: every tile register back to its initial state. */
static __always_inline void tilerelease(void) { asm volatile(".byte 0xc4, 0xe2, 0x78, 0x49, 0xc0" ::: "memory"); }

/* After FNCLEX and EMMS, an x87 load overwrites the last instruction and
 * data pointers, which processors with the leak erratum do not save when no
 * x87 exception is pending. */
static __always_inline void fxsave_leak_fixup(void)
{
	static const u32 zero = 0;

	asm volatile("fnclex\n\temms\n\tfildl %0" : : "m"(zero));
}

/* The instruction in EDX:EAX-masked form on the image at RDI; 0 or the trap
 * number of a fault. */
#define XSTATE_INSN(insn, xsave, mask, err)                                                      \
	asm volatile("1: " insn " (%%rdi)\n\t"                                                   \
		     "xor %%eax, %%eax\n"                                                        \
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_TRAPNR_MCE_SAFE)                     \
		     : "=a"(err)                                                                 \
		     : "D"(xsave), "a"((u32)(mask)), "d"((u32)((mask) >> 32))                    \
		     : "memory")

static __always_inline int xsave_insn_err(enum xsave_insn insn, struct xregs_state *xsave, u64 mask)
{
	int err;

	switch (insn) {
	case XSAVE_PLAIN: XSTATE_INSN("xsave64", xsave, mask, err); break;
	case XSAVE_OPT: XSTATE_INSN("xsaveopt64", xsave, mask, err); break;
	case XSAVE_COMPACT: XSTATE_INSN("xsavec64", xsave, mask, err); break;
	default: XSTATE_INSN("xsaves64", xsave, mask, err); break;
	}
	return err;
}

static __always_inline int xrstor_insn_err(bool supervisor, const struct xregs_state *xsave, u64 mask)
{
	int err;

	if (supervisor)
		XSTATE_INSN("xrstors64", xsave, mask, err);
	else
		XSTATE_INSN("xrstor64", xsave, mask, err);
	return err;
}

/* The best save instruction, patched in once the capability words are
 * final: XSAVE until then, replaced by XSAVEOPT, XSAVEC and XSAVES in that
 * order (each entry overwrites the one before when the CPU has it). All
 * four forms on (%rdi) are four bytes long. */
static __always_inline int os_xsave_err(struct xregs_state *xsave, u64 mask)
{
	int err;

	asm volatile("661: xsave64 (%%rdi)\n"
		     "662:\n\t"
		     "xor %%eax, %%eax\n"
		     "663:\n"
		     ".pushsection .altinstructions, \"a\"\n"
		     ".long 661b - .\n .long 671f - .\n .long %c[opt]\n .byte 662b - 661b\n .byte 672f - 671f\n"
		     ".long 661b - .\n .long 673f - .\n .long %c[cmp]\n .byte 662b - 661b\n .byte 674f - 673f\n"
		     ".long 661b - .\n .long 675f - .\n .long %c[sup]\n .byte 662b - 661b\n .byte 676f - 675f\n"
		     ".popsection\n"
		     ".pushsection .altinstr_replacement, \"ax\"\n"
		     "671: xsaveopt64 (%%rdi)\n672:\n"
		     "673: xsavec64 (%%rdi)\n674:\n"
		     "675: xsaves64 (%%rdi)\n676:\n"
		     ".popsection\n" _ASM_EXTABLE_TYPE(661b, 663b, FIXUP_TRAPNR_MCE_SAFE)
		     : "=a"(err)
		     : "D"(xsave), "a"((u32)mask), "d"((u32)(mask >> 32)), [opt] "i"(X86_FEATURE_XSAVEOPT),
		       [cmp] "i"(X86_FEATURE_XSAVEC), [sup] "i"(X86_FEATURE_XSAVES)
		     : "memory");
	return err;
}

/* Restores of task buffers, XRSTOR patched to XRSTORS on CPUs with XSAVES
 * (whose buffers are compacted and hold supervisor components). A fault
 * means a corrupt image from outside (ptrace, a signal frame); the
 * exception-table entry warns and loads the initial state instead. */
static __always_inline void xrstor_fixup(const struct xregs_state *xsave, u64 mask)
{
	asm volatile("1: " ALTERNATIVE("xrstor64 (%%rdi)", "xrstors64 (%%rdi)", X86_FEATURE_XSAVES) "\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_FPU_RESET)
		     :
		     : "D"(xsave), "a"((u32)mask), "d"((u32)(mask >> 32))
		     : "memory");
}

static __always_inline void fxrstor_fixup(const struct fxregs_state *fx)
{
	asm volatile("1: fxrstorq %[fx]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, FIXUP_FPU_RESET)
		     :
		     : [fx] "m"(*fx));
}

/* Pending x87 exceptions of user space are dropped, not raised. */
static __always_inline void fwait_fixup(void) { asm volatile("1: fwait\n2:\n" _ASM_EXTABLE(1b, 2b)); }

#undef XSTATE_INSN
