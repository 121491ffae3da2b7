/*
 * Copies that survive machine checks (and faults) on the source: each read
 * is marked with a machine-check-safe fix-up, and the count of bytes not
 * copied is returned in RAX.
 */
#include <arch/asm.h>

	.text
/*
 * copy_mc_fragile: bytes until the source is 8-byte aligned, then words,
 * then the trailing bytes. A bad word is retried byte by byte, so every
 * good byte before the bad one is copied.
 */
	.globl copy_mc_fragile
	.type copy_mc_fragile, @function
copy_mc_fragile:
	cmpl	$8, %edx
	jb	.L_no_whole_words

	/* Bytes until the source is aligned. */
	movl	%esi, %ecx
	andl	$7, %ecx
	jz	.L_8byte_aligned
	subl	$8, %ecx
	negl	%ecx
	subl	%ecx, %edx
.L_read_leading_bytes:
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L_read_leading_bytes

.L_8byte_aligned:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	.L_no_whole_words

.L_read_words:
	movq	(%rsi), %r8
	movq	%r8, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	decl	%ecx
	jnz	.L_read_words

.L_no_whole_words:
	andl	%edx, %edx
	jz	.L_done_memcpy_trap

	/* The trailing bytes. */
	movl	%edx, %ecx
.L_read_trailing_bytes:
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L_read_trailing_bytes

.L_done_memcpy_trap:
	xorl	%eax, %eax
.L_done:
	ret

	/* A bad byte: the count left. */
.E_leading_bytes:
	leal	(%rdx, %rcx), %eax
	jmp	.L_done
.E_trailing_bytes:
	movl	%ecx, %eax
	jmp	.L_done
	/* A bad word: RCX words and RDX bytes were left; retry bytewise. */
.E_read_words:
	shll	$3, %ecx
	addl	%ecx, %edx
	movl	%edx, %ecx
.E_retry_bytes:
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.E_retry_bytes
	xorl	%eax, %eax
	jmp	.L_done
.E_retry_fault:
	movl	%ecx, %eax
	jmp	.L_done

	_ASM_EXTABLE_TYPE(.L_read_leading_bytes, .E_leading_bytes, FIXUP_RESUME_MCE_SAFE)
	_ASM_EXTABLE_TYPE(.L_read_words, .E_read_words, FIXUP_RESUME_MCE_SAFE)
	_ASM_EXTABLE_TYPE(.L_read_trailing_bytes, .E_trailing_bytes, FIXUP_RESUME_MCE_SAFE)
	_ASM_EXTABLE_TYPE(.E_retry_bytes, .E_retry_fault, FIXUP_RESUME_MCE_SAFE)
	.size copy_mc_fragile, . - copy_mc_fragile

/* copy_mc_enhanced_fast_string: REP MOVSB; after a fault RCX holds what
 * was left. */
	.globl copy_mc_enhanced_fast_string
	.type copy_mc_enhanced_fast_string, @function
copy_mc_enhanced_fast_string:
	movq	%rdi, %rax
	movq	%rdx, %rcx
.L_copy:
	rep movsb
	xorl	%eax, %eax
	ret
.E_copy:
	movq	%rcx, %rax
	ret
	_ASM_EXTABLE_TYPE(.L_copy, .E_copy, FIXUP_RESUME_MCE_SAFE)
	.size copy_mc_enhanced_fast_string, . - copy_mc_enhanced_fast_string
