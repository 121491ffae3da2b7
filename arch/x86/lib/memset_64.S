/*
 * __memset: REP STOSB on processors with fast short REP STOSB, else
 * memset_orig: the byte spread over a word, an unaligned first word to
 * reach 8-byte alignment, 64-byte blocks, words, then bytes.
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>

	.text
	.globl __memset
	.globl memset
	.type __memset, @function
	.type memset, @function
__memset:
memset:
	ALTERNATIVE "jmp memset_orig", "", X86_FEATURE_FSRS
	movq	%rdi, %r9
	movb	%sil, %al
	movq	%rdx, %rcx
	rep stosb
	movq	%r9, %rax
	ret
	.size __memset, . - __memset
	.size memset, . - memset

	.globl memset_orig
	.type memset_orig, @function
memset_orig:
	movq	%rdi, %r10

	movzbl	%sil, %ecx
	movabs	$0x0101010101010101, %rax
	imulq	%rcx, %rax

	movl	%edi, %r9d
	andl	$7, %r9d
	jnz	.Lbad_alignment
.Lafter_bad_alignment:

	movq	%rdx, %rcx
	shrq	$6, %rcx
	jz	.Lhandle_tail

	.p2align 4
.Lloop_64:
	decq	%rcx
	movq	%rax, (%rdi)
	movq	%rax, 8(%rdi)
	movq	%rax, 16(%rdi)
	movq	%rax, 24(%rdi)
	movq	%rax, 32(%rdi)
	movq	%rax, 40(%rdi)
	movq	%rax, 48(%rdi)
	movq	%rax, 56(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lloop_64

.Lhandle_tail:
	movl	%edx, %ecx
	andl	$63 & (~7), %ecx
	jz	.Lhandle_7
	shrl	$3, %ecx
	.p2align 4
.Lloop_8:
	decl	%ecx
	movq	%rax, (%rdi)
	leaq	8(%rdi), %rdi
	jnz	.Lloop_8

.Lhandle_7:
	andl	$7, %edx
	jz	.Lende
	.p2align 4
.Lloop_1:
	decl	%edx
	movb	%al, (%rdi)
	leaq	1(%rdi), %rdi
	jnz	.Lloop_1

.Lende:
	movq	%r10, %rax
	ret

.Lbad_alignment:
	cmpq	$7, %rdx
	jbe	.Lhandle_7
	/* One unaligned word, then on from the next aligned address. */
	movq	%rax, (%rdi)
	movq	$8, %r8
	subq	%r9, %r8
	addq	%r8, %rdi
	subq	%r8, %rdx
	jmp	.Lafter_bad_alignment
	.size memset_orig, . - memset_orig
