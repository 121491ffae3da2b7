/*
 * Building and taking apart the pt_regs frame in the entry code.
 *
 * The frame, from low to high addresses: R15 R14 R13 R12 BP BX R11 R10 R9
 * R8 AX CX DX SI DI ORIG_AX, then the processor's IP CS FLAGS SP SS.
 */

#define R15 0 * 8
#define R14 1 * 8
#define R13 2 * 8
#define R12 3 * 8
#define RBP 4 * 8
#define RBX 5 * 8
#define R11 6 * 8
#define R10 7 * 8
#define R9 8 * 8
#define R8 9 * 8
#define RAX 10 * 8
#define RCX 11 * 8
#define RDX 12 * 8
#define RSI 13 * 8
#define RDI 14 * 8
#define ORIG_RAX 15 * 8
#define RIP 16 * 8
#define CS 17 * 8
#define EFLAGS 18 * 8
#define RSP 19 * 8
#define SS 20 * 8
#define SIZEOF_PTREGS 21 * 8

/* Slots of the per-CPU task-state segment: sp0 is the top of the entry
 * stack, sp2 a scratch word for the user stack pointer. */
#define TSS_sp0 4
#define TSS_sp2 20

/*
 * With save_ret the caller's return address sits in the DI slot: it is moved
 * out, DI stored in its place, and the address pushed again on top, so that
 * the called helper can return with the frame complete below it.
 */
.macro PUSH_REGS rdx=%rdx rcx=%rcx rax=%rax save_ret=0
	.if \save_ret
	pushq	%rsi
	movq	8(%rsp), %rsi
	movq	%rdi, 8(%rsp)
	.else
	pushq	%rdi
	pushq	%rsi
	.endif
	pushq	\rdx
	pushq	\rcx
	pushq	\rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	.if \save_ret
	pushq	%rsi
	.endif
.endm

/* Nothing the interrupted context left in a register may steer speculation
 * in the handler: every general register but AX, DI and SP is cleared. */
.macro CLEAR_REGS
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
.endm

.macro PUSH_AND_CLEAR_REGS rdx=%rdx rcx=%rcx rax=%rax save_ret=0
	PUSH_REGS rdx=\rdx, rcx=\rcx, rax=\rax, save_ret=\save_ret
	CLEAR_REGS
.endm

.macro POP_REGS pop_rdi=1
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	.if \pop_rdi
	popq	%rdi
	.endif
.endm

/* An indirect-branch landing pad. */
.macro ENDBR
	endbr64
.endm
