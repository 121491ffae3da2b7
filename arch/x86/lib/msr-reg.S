/*
 * MSR accesses with every general register as input and output, for MSRs
 * that need more than ECX. The array holds EAX, ECX, EDX, EBX, (unused),
 * EBP, ESI, EDI; the result is 0 or -EIO when the instruction faulted.
 */
#include <arch/asm.h>

#define EIO 5

.macro op_safe_regs op
	.globl \op\()_safe_regs
	.type \op\()_safe_regs, @function
\op\()_safe_regs:
	pushq	%rbx
	pushq	%r12
	pushq	%rbp
	movq	%rdi, %r10		/* the array */
	xorl	%r11d, %r11d		/* the result */
	movl	(%rdi), %eax
	movl	4(%rdi), %ecx
	movl	8(%rdi), %edx
	movl	12(%rdi), %ebx
	movl	20(%rdi), %r12d		/* EBP, loaded below */
	movl	24(%rdi), %esi
	movl	28(%rdi), %edi
	movl	%r12d, %ebp
1:	\op
2:	movl	%eax, (%r10)
	movl	%r11d, %eax		/* the result */
	movl	%ecx, 4(%r10)
	movl	%edx, 8(%r10)
	movl	%ebx, 12(%r10)
	movl	%ebp, 20(%r10)
	movl	%esi, 24(%r10)
	movl	%edi, 28(%r10)
	popq	%rbp
	popq	%r12
	popq	%rbx
	ret
3:
	movl	$-EIO, %r11d
	jmp	2b

	_ASM_EXTABLE(1b, 3b)
	.size \op\()_safe_regs, . - \op\()_safe_regs
.endm

	.text
op_safe_regs rdmsr
op_safe_regs wrmsr
