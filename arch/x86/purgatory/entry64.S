/*
 * The hand-over to the new kernel: the purgatory's descriptor table and
 * code selector once more, every general register and the stack pointer
 * from entry64_regs (filled by the loader), and a jump to its rip.
 */
#define PURGATORY_CS 0x10
#define PURGATORY_DS 0x18

	.text
	.code64
	/* The purgatory's descriptor table and its data selector everywhere;
	 * the code selector stays as it was. */
	.globl purgatory_load_segments
	.type purgatory_load_segments, @function
purgatory_load_segments:
	lgdt purgatory_gdt_ptr(%rip)
	movl $PURGATORY_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs
	ret
	.size purgatory_load_segments, . - purgatory_load_segments

	.globl entry64
	.type entry64, @function
entry64:
	call purgatory_load_segments
	leaq 1f(%rip), %rax
	pushq $PURGATORY_CS
	pushq %rax
	lretq
1:
	movq entry64_regs + 0x08(%rip), %rcx
	movq entry64_regs + 0x10(%rip), %rdx
	movq entry64_regs + 0x18(%rip), %rbx
	movq entry64_regs + 0x20(%rip), %rsp
	movq entry64_regs + 0x28(%rip), %rbp
	movq entry64_regs + 0x30(%rip), %rsi
	movq entry64_regs + 0x38(%rip), %rdi
	movq entry64_regs + 0x40(%rip), %r8
	movq entry64_regs + 0x48(%rip), %r9
	movq entry64_regs + 0x50(%rip), %r10
	movq entry64_regs + 0x58(%rip), %r11
	movq entry64_regs + 0x60(%rip), %r12
	movq entry64_regs + 0x68(%rip), %r13
	movq entry64_regs + 0x70(%rip), %r14
	movq entry64_regs + 0x78(%rip), %r15
	movq entry64_regs + 0x00(%rip), %rax
	jmpq *entry64_regs + 0x80(%rip)
	.size entry64, . - entry64

	/* rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15, rip. */
	.data
	.balign 8
	.globl entry64_regs
	.type entry64_regs, @object
entry64_regs:
	.skip 136
	.size entry64_regs, . - entry64_regs

	.section .note.GNU-stack, "", @progbits
