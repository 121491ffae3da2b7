/*
 * this_cpu_cmpxchg16b_emu: a per-CPU 16-byte compare-and-exchange for
 * processors without CMPXCHG16B. The per-CPU address comes in RSI, the
 * expected value in RDX:RAX, the new one in RCX:RBX. ZF is set and the new
 * value stored when both halves match; otherwise ZF is clear and RDX:RAX
 * hold the current value. Interrupts are off meanwhile, which makes it
 * atomic on this processor.
 */
#include <arch/processor-flags.h>

	.text
	.globl this_cpu_cmpxchg16b_emu
	.type this_cpu_cmpxchg16b_emu, @function
this_cpu_cmpxchg16b_emu:
	pushfq
	cli

	cmpq	%gs:(%rsi), %rax
	jne	.Lnot_same
	cmpq	%gs:8(%rsi), %rdx
	jne	.Lnot_same

	movq	%rbx, %gs:(%rsi)
	movq	%rcx, %gs:8(%rsi)

	orl	$X86_EFLAGS_ZF, (%rsp)
	popfq
	ret

.Lnot_same:
	movq	%gs:(%rsi), %rax
	movq	%gs:8(%rsi), %rdx

	andl	$(~X86_EFLAGS_ZF), (%rsp)
	popfq
	ret
	.size this_cpu_cmpxchg16b_emu, . - this_cpu_cmpxchg16b_emu
