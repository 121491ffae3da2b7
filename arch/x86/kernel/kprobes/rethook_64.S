/*
 * The return trampoline of return hooks. A hooked call returns here with
 * its return address popped; the trampoline puts a slot back where that
 * address was, builds a register frame below it and lets the C side run
 * the handlers and write the real return address into the slot, then
 * restores the registers and returns through the slot.
 */
#include <arch/asm.h>
#include "../../entry/calling.h"

#define FRAME_WORDS 21

	.text
	.globl arch_rethook_trampoline
	.type arch_rethook_trampoline, @function
	.p2align 4
arch_rethook_trampoline:
	/* The slot the real return address goes into. */
	pushq	$0
	/* ss, sp, flags, cs, ip, orig_ax, then the general registers in the
	 * frame's order. */
	subq	$48, %rsp
	PUSH_REGS
	movq	$-1, ORIG_RAX(%rsp)
	pushfq
	popq	EFLAGS(%rsp)
	leaq	arch_rethook_trampoline(%rip), %rax
	movq	%rax, RIP(%rsp)
	movq	$0x10, CS(%rsp)
	/* The stack pointer after the return: above the slot. */
	leaq	(FRAME_WORDS + 1) * 8(%rsp), %rax
	movq	%rax, RSP(%rsp)
	movq	$0x18, SS(%rsp)
	movq	%rsp, %rdi
	call	arch_rethook_trampoline_callback
	POP_REGS
	/* orig_ax, ip and cs; then the flags; then sp and ss. */
	addq	$24, %rsp
	popfq
	addq	$16, %rsp
	ret
	.size arch_rethook_trampoline, . - arch_rethook_trampoline
