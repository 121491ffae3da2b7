/*
 * Register frames for the unwinder's in-kernel tests, built the way
 * exception entry builds them: unwind_test_regs_frame(fn) saves a complete
 * register frame whose ip and sp are its caller's return point and calls
 * fn(regs); unwind_test_iret_frame(fn) saves only the interrupt return
 * frame below eight words of garbage and calls fn(regs) likewise.
 */
#include <arch/segment.h>
#include <arch/unwind_hints.h>

#include "../../entry/calling.h"

	.text
	.globl unwind_test_regs_frame
	.type unwind_test_regs_frame, @function
unwind_test_regs_frame:
	movq %rsp, %rax			/* at the return address */
	pushq $__KERNEL_DS		/* ss */
	leaq 8(%rax), %rcx
	pushq %rcx			/* sp after the return */
	pushfq				/* flags */
	pushq $__KERNEL_CS		/* cs */
	pushq (%rax)			/* ip: the return address */
	pushq $-1			/* orig_ax */
	PUSH_REGS
	UNWIND_HINT_REGS
	movq %rdi, %rax
	movq %rsp, %rdi
	call *%rax
	POP_REGS
	addq $(6 * 8), %rsp		/* orig_ax and the frame */
	ret
	.size unwind_test_regs_frame, . - unwind_test_regs_frame
	UNWIND_HINT_UNDEFINED

	.globl unwind_test_iret_frame
	.type unwind_test_iret_frame, @function
unwind_test_iret_frame:
	movq %rsp, %rax
	pushq $__KERNEL_DS
	leaq 8(%rax), %rcx
	pushq %rcx
	pushfq
	pushq $__KERNEL_CS
	pushq (%rax)
	UNWIND_HINT_IRET_REGS
	subq $64, %rsp			/* stale registers below the frame */
	UNWIND_HINT_IRET_REGS offset=64
	movq %rdi, %rax
	leaq -(128 - 64)(%rsp), %rdi	/* the pt_regs that ends with the frame */
	call *%rax
	addq $(64 + 40), %rsp
	ret
	.size unwind_test_iret_frame, . - unwind_test_iret_frame
	UNWIND_HINT_UNDEFINED
