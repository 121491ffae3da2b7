/*
 * rep_movs_alternative: copies RCX bytes from RSI to RDI, where either side
 * may be user memory, and returns in RCX the bytes not copied. A fault in a
 * word step restarts byte by byte from the faulting position, so the count
 * is exact. Clobbers RAX.
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>

	.text
	.globl rep_movs_alternative
	.type rep_movs_alternative, @function
rep_movs_alternative:
	cmpq	$64, %rcx
	jae	.Llarge

	cmp	$8, %ecx
	jae	.Lword
	testl	%ecx, %ecx
	je	.Lexit

.Lcopy_user_tail:
0:	movb	(%rsi), %al
1:	movb	%al, (%rdi)
	inc	%rdi
	inc	%rsi
	dec	%rcx
	jne	.Lcopy_user_tail
.Lexit:
	ret
	_ASM_EXTABLE_UA(0b, .Lexit)
	_ASM_EXTABLE_UA(1b, .Lexit)

	.p2align 4
.Lword:
2:	movq	(%rsi), %rax
3:	movq	%rax, (%rdi)
	addq	$8, %rsi
	addq	$8, %rdi
	sub	$8, %ecx
	je	.Lexit
	cmp	$8, %ecx
	jae	.Lword
	jmp	.Lcopy_user_tail
	_ASM_EXTABLE_UA(2b, .Lcopy_user_tail)
	_ASM_EXTABLE_UA(3b, .Lcopy_user_tail)

.Llarge:
	ALTERNATIVE "jmp .Llarge_movsq", "", X86_FEATURE_ERMS
0:	rep movsb
1:	ret
	_ASM_EXTABLE_UA(0b, 1b)

.Llarge_movsq:
	/* The first word, possibly unaligned. */
0:	movq	(%rsi), %rax
1:	movq	%rax, (%rdi)
	_ASM_EXTABLE_UA(0b, .Lcopy_user_tail)
	_ASM_EXTABLE_UA(1b, .Lcopy_user_tail)

	/* On to an aligned destination. */
	leaq	8(%rdi), %rax
	andq	$-8, %rax
	subq	%rdi, %rax
	addq	%rax, %rdi
	addq	%rax, %rsi
	subq	%rax, %rcx

	/* RCX words, RAX remaining bytes. */
	movq	%rcx, %rax
	shrq	$3, %rcx
	andl	$7, %eax
0:	rep movsq
	movl	%eax, %ecx
	testl	%ecx, %ecx
	jne	.Lcopy_user_tail
	ret
	/* A fault in REP MOVSQ: RCX words and RAX bytes were left. */
	_ASM_EXTABLE_TYPE(0b, .Lcopy_user_tail, FIXUP_UCOPY_LEN8 | EX_DATA_REG(EX_REG_AX))
	.size rep_movs_alternative, . - rep_movs_alternative
