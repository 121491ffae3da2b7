/*
 * Register frames for the unwinder's in-kernel tests, built the way
 * exception entry builds them: unwind_test_regs_frame(fn) saves a complete
 * register frame whose ip and sp are its caller's return point and calls
 * fn(regs); unwind_test_iret_frame(fn) saves only the interrupt return
 * frame below eight words of garbage and calls fn(regs) likewise.
 */
#include <arch/segment.h>
#include <arch/unwind_hints.h>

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
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	UNWIND_HINT_REGS
	movq %rdi, %rax
	movq %rsp, %rdi
	call *%rax
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	addq $(15 * 8), %rsp		/* r11 ... di, orig_ax and the frame */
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
