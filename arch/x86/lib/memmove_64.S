/*
 * __memmove: copies backwards only when the source lies below the
 * destination and the areas overlap. Large copies with equal low address
 * bytes use REP MOVSQ (backwards with the direction flag set); others move
 * 32-byte blocks; small ones overlapping head/tail moves. Forward copies use
 * REP MOVSB on processors with fast string operations.
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>

	.text
	.globl __memmove
	.globl memmove
	.type __memmove, @function
	.type memmove, @function
__memmove:
memmove:
	mov	%rdi, %rax

	/* Forward unless the source is below and the areas overlap. */
	cmp	%rdi, %rsi
	jge	.Lmemmove_begin_forward
	mov	%rsi, %r8
	add	%rdx, %r8
	cmp	%rdi, %r8
	jg	2f

.Lmemmove_begin_forward:
	/* Fast short REP MOVSB: any length. */
	ALTERNATIVE "jmp .Lforward_no_fsrm", "", X86_FEATURE_FSRM
	jmp	.Lmemmove_erms
.Lforward_no_fsrm:
	cmp	$0x20, %rdx
	jb	1f
	ALTERNATIVE "jmp .Lforward_no_erms", "", X86_FEATURE_ERMS
	jmp	.Lmemmove_erms
.Lforward_no_erms:
	/* REP MOVSQ only pays for big, equally aligned copies. */
	cmp	$680, %rdx
	jb	3f
	cmpb	%dil, %sil
	je	4f
3:
	sub	$0x20, %rdx
5:
	sub	$0x20, %rdx
	movq	0*8(%rsi), %r11
	movq	1*8(%rsi), %r10
	movq	2*8(%rsi), %r9
	movq	3*8(%rsi), %r8
	leaq	4*8(%rsi), %rsi
	movq	%r11, 0*8(%rdi)
	movq	%r10, 1*8(%rdi)
	movq	%r9, 2*8(%rdi)
	movq	%r8, 3*8(%rdi)
	leaq	4*8(%rdi), %rdi
	jae	5b
	addq	$0x20, %rdx
	jmp	1f

	/* Forward by REP MOVSQ; the last word separately. */
	.p2align 4
4:
	movq	%rdx, %rcx
	movq	-8(%rsi, %rdx), %r11
	lea	-8(%rdi, %rdx), %r10
	shrq	$3, %rcx
	rep movsq
	movq	%r11, (%r10)
	jmp	13f
.Lmemmove_erms:
	movq	%rdx, %rcx
	rep movsb
	jmp	13f

	/* Backward by REP MOVSQ; the first word separately. */
	.p2align 4
7:
	movq	%rdx, %rcx
	movq	(%rsi), %r11
	movq	%rdi, %r10
	leaq	-8(%rsi, %rdx), %rsi
	leaq	-8(%rdi, %rdx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld
	movq	%r11, (%r10)
	jmp	13f

	/* Backward. */
	.p2align 4
2:
	cmp	$0x20, %rdx
	jb	1f
	cmp	$680, %rdx
	jb	6f
	cmp	%dil, %sil
	je	7b
6:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	subq	$0x20, %rdx
8:
	subq	$0x20, %rdx
	movq	-1*8(%rsi), %r11
	movq	-2*8(%rsi), %r10
	movq	-3*8(%rsi), %r9
	movq	-4*8(%rsi), %r8
	leaq	-4*8(%rsi), %rsi
	movq	%r11, -1*8(%rdi)
	movq	%r10, -2*8(%rdi)
	movq	%r9, -3*8(%rdi)
	movq	%r8, -4*8(%rdi)
	leaq	-4*8(%rdi), %rdi
	jae	8b
	addq	$0x20, %rdx
	subq	%rdx, %rsi
	subq	%rdx, %rdi

	/* Below 32 bytes: every load before any store. */
1:
	cmpq	$16, %rdx
	jb	9f
	movq	0*8(%rsi), %r11
	movq	1*8(%rsi), %r10
	movq	-2*8(%rsi, %rdx), %r9
	movq	-1*8(%rsi, %rdx), %r8
	movq	%r11, 0*8(%rdi)
	movq	%r10, 1*8(%rdi)
	movq	%r9, -2*8(%rdi, %rdx)
	movq	%r8, -1*8(%rdi, %rdx)
	jmp	13f
	.p2align 4
9:
	cmpq	$8, %rdx
	jb	10f
	movq	0*8(%rsi), %r11
	movq	-1*8(%rsi, %rdx), %r10
	movq	%r11, 0*8(%rdi)
	movq	%r10, -1*8(%rdi, %rdx)
	jmp	13f
10:
	cmpq	$4, %rdx
	jb	11f
	movl	(%rsi), %r11d
	movl	-4(%rsi, %rdx), %r10d
	movl	%r11d, (%rdi)
	movl	%r10d, -4(%rdi, %rdx)
	jmp	13f
11:
	cmp	$2, %rdx
	jb	12f
	movw	(%rsi), %r11w
	movw	-2(%rsi, %rdx), %r10w
	movw	%r11w, (%rdi)
	movw	%r10w, -2(%rdi, %rdx)
	jmp	13f
12:
	cmp	$1, %rdx
	jb	13f
	movb	(%rsi), %r11b
	movb	%r11b, (%rdi)
13:
	ret
	.size __memmove, . - __memmove
	.size memmove, . - memmove
