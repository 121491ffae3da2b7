/*
 * memcpy: REP MOVSB on processors with fast short REP MOVSB, else
 * memcpy_orig: 32-byte blocks of four 8-byte moves, run backwards when the
 * source's low address byte is below the destination's (so that loads do
 * not wait on stores they falsely seem to depend on), and overlapping
 * head/tail moves for what remains.
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>

	.text
	.globl memcpy
	.globl __memcpy
	.type memcpy, @function
	.type __memcpy, @function
memcpy:
__memcpy:
	ALTERNATIVE "jmp memcpy_orig", "", X86_FEATURE_FSRM
	movq	%rdi, %rax
	movq	%rdx, %rcx
	rep movsb
	ret
	.size memcpy, . - memcpy
	.size __memcpy, . - __memcpy

	.globl memcpy_orig
	.type memcpy_orig, @function
memcpy_orig:
	movq	%rdi, %rax

	cmpq	$0x20, %rdx
	jb	.Lhandle_tail

	cmp	%dil, %sil
	jl	.Lcopy_backward
	subq	$0x20, %rdx
.Lcopy_forward_loop:
	subq	$0x20, %rdx
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	2*8(%rsi), %r10
	movq	3*8(%rsi), %r11
	leaq	4*8(%rsi), %rsi
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, 2*8(%rdi)
	movq	%r11, 3*8(%rdi)
	leaq	4*8(%rdi), %rdi
	jae	.Lcopy_forward_loop
	addl	$0x20, %edx
	jmp	.Lhandle_tail

.Lcopy_backward:
	/* From the tail. */
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$0x20, %rdx
	.p2align 4
.Lcopy_backward_loop:
	subq	$0x20, %rdx
	movq	-1*8(%rsi), %r8
	movq	-2*8(%rsi), %r9
	movq	-3*8(%rsi), %r10
	movq	-4*8(%rsi), %r11
	leaq	-4*8(%rsi), %rsi
	movq	%r8, -1*8(%rdi)
	movq	%r9, -2*8(%rdi)
	movq	%r10, -3*8(%rdi)
	movq	%r11, -4*8(%rdi)
	leaq	-4*8(%rdi), %rdi
	jae	.Lcopy_backward_loop
	/* Back to the head for the rest. */
	addl	$0x20, %edx
	subq	%rdx, %rsi
	subq	%rdx, %rdi
.Lhandle_tail:
	cmpl	$16, %edx
	jb	.Lless_16bytes
	/* 16 to 31 bytes: two words from each end. */
	movq	0*8(%rsi), %r8
	movq	1*8(%rsi), %r9
	movq	-2*8(%rsi, %rdx), %r10
	movq	-1*8(%rsi, %rdx), %r11
	movq	%r8, 0*8(%rdi)
	movq	%r9, 1*8(%rdi)
	movq	%r10, -2*8(%rdi, %rdx)
	movq	%r11, -1*8(%rdi, %rdx)
	ret
	.p2align 4
.Lless_16bytes:
	cmpl	$8, %edx
	jb	.Lless_8bytes
	movq	0*8(%rsi), %r8
	movq	-1*8(%rsi, %rdx), %r9
	movq	%r8, 0*8(%rdi)
	movq	%r9, -1*8(%rdi, %rdx)
	ret
	.p2align 4
.Lless_8bytes:
	cmpl	$4, %edx
	jb	.Lless_3bytes
	movl	(%rsi), %ecx
	movl	-4(%rsi, %rdx), %r8d
	movl	%ecx, (%rdi)
	movl	%r8d, -4(%rdi, %rdx)
	ret
	.p2align 4
.Lless_3bytes:
	subl	$1, %edx
	jb	.Lend
	movzbl	(%rsi), %ecx
	jz	.Lstore_1byte
	movzbq	1(%rsi), %r8
	movzbq	(%rsi, %rdx), %r9
	movb	%r8b, 1(%rdi)
	movb	%r9b, (%rdi, %rdx)
.Lstore_1byte:
	movb	%cl, (%rdi)
.Lend:
	ret
	.size memcpy_orig, . - memcpy_orig
