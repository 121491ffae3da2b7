/*
 * Clearing and copying whole 4 KiB pages. The caller of the clear routines
 * picks the REP STOSB one on processors with fast strings ("erms"), the
 * REP STOSQ one with "rep_good", else the unrolled loop.
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>

#define PAGE_SIZE 4096

	.text
	.globl clear_page_rep
	.type clear_page_rep, @function
clear_page_rep:
	movl	$PAGE_SIZE/8, %ecx
	xorl	%eax, %eax
	rep stosq
	ret
	.size clear_page_rep, . - clear_page_rep

	.globl clear_page_orig
	.type clear_page_orig, @function
clear_page_orig:
	xorl	%eax, %eax
	movl	$PAGE_SIZE/64, %ecx
	.p2align 4
.Lloop:
	decl	%ecx
	movq	%rax, (%rdi)
	movq	%rax, 8(%rdi)
	movq	%rax, 16(%rdi)
	movq	%rax, 24(%rdi)
	movq	%rax, 32(%rdi)
	movq	%rax, 40(%rdi)
	movq	%rax, 48(%rdi)
	movq	%rax, 56(%rdi)
	leaq	64(%rdi), %rdi
	jnz	.Lloop
	nop
	ret
	.size clear_page_orig, . - clear_page_orig

	.globl clear_page_erms
	.type clear_page_erms, @function
clear_page_erms:
	movl	$PAGE_SIZE, %ecx
	xorl	%eax, %eax
	rep stosb
	ret
	.size clear_page_erms, . - clear_page_erms

/* copy_page: REP MOVSQ on processors with "rep_good", else copy_page_regs. */
	.globl copy_page
	.type copy_page, @function
copy_page:
	ALTERNATIVE "jmp copy_page_regs", "", X86_FEATURE_REP_GOOD
	movl	$PAGE_SIZE/8, %ecx
	rep movsq
	ret
	.size copy_page, . - copy_page

	.globl copy_page_regs
	.type copy_page_regs, @function
copy_page_regs:
	subq	$2*8, %rsp
	movq	%rbx, (%rsp)
	movq	%r12, 1*8(%rsp)

	movl	$(PAGE_SIZE/64) - 5, %ecx
	.p2align 4
.Loop64:
	dec	%rcx
	movq	0x8*0(%rsi), %rax
	movq	0x8*1(%rsi), %rbx
	movq	0x8*2(%rsi), %rdx
	movq	0x8*3(%rsi), %r8
	movq	0x8*4(%rsi), %r9
	movq	0x8*5(%rsi), %r10
	movq	0x8*6(%rsi), %r11
	movq	0x8*7(%rsi), %r12

	prefetcht0 5*64(%rsi)

	movq	%rax, 0x8*0(%rdi)
	movq	%rbx, 0x8*1(%rdi)
	movq	%rdx, 0x8*2(%rdi)
	movq	%r8, 0x8*3(%rdi)
	movq	%r9, 0x8*4(%rdi)
	movq	%r10, 0x8*5(%rdi)
	movq	%r11, 0x8*6(%rdi)
	movq	%r12, 0x8*7(%rdi)

	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi

	jnz	.Loop64

	/* The last five blocks without prefetching beyond the page. */
	movl	$5, %ecx
	.p2align 4
.Loop2:
	decl	%ecx

	movq	0x8*0(%rsi), %rax
	movq	0x8*1(%rsi), %rbx
	movq	0x8*2(%rsi), %rdx
	movq	0x8*3(%rsi), %r8
	movq	0x8*4(%rsi), %r9
	movq	0x8*5(%rsi), %r10
	movq	0x8*6(%rsi), %r11
	movq	0x8*7(%rsi), %r12

	movq	%rax, 0x8*0(%rdi)
	movq	%rbx, 0x8*1(%rdi)
	movq	%rdx, 0x8*2(%rdi)
	movq	%r8, 0x8*3(%rdi)
	movq	%r9, 0x8*4(%rdi)
	movq	%r10, 0x8*5(%rdi)
	movq	%r11, 0x8*6(%rdi)
	movq	%r12, 0x8*7(%rdi)

	leaq	64(%rdi), %rdi
	leaq	64(%rsi), %rsi
	jnz	.Loop2

	movq	(%rsp), %rbx
	movq	1*8(%rsp), %r12
	addq	$2*8, %rsp
	ret
	.size copy_page_regs, . - copy_page_regs
