/*
 * Calls from code that keeps values in the registers a C call may
 * clobber: each thunk saves RDI, RSI, RDX, RCX, RAX and R8 to R11 around
 * its C function, so its call site need not.
 */
#include <arch/asm.h>
#include <arch/unwind_hints.h>

.macro THUNK name, func
	.globl \name
	.type \name, @function
	.balign 16
\name:
	UNWIND_HINT_FUNC
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	call	\func
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	popq	%rbp
	ret
	.size \name, . - \name
.endm

	.text
THUNK preempt_schedule_thunk, preempt_schedule
THUNK preempt_schedule_notrace_thunk, preempt_schedule_notrace
THUNK warn_thunk_thunk, __warn_thunk
