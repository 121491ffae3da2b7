/*
 * The purgatory's entry, reached from the relocation code in long mode on
 * its identity mapping with interrupts off. It takes a stack in its own
 * zeroed data and a descriptor table of its own (the old kernel's is
 * gone), and runs the digest check, which returns only on a match; then
 * on to the register hand-over of entry64.
 */
	.text
	.code64
	.globl purgatory_start
	.type purgatory_start, @function
purgatory_start:
	leaq stack_end(%rip), %rsp
	call purgatory_load_segments
	call purgatory
	jmp entry64
	.size purgatory_start, . - purgatory_start

	.section .rodata
	.balign 8
	.globl purgatory_gdt_ptr
purgatory_gdt_ptr:
	.word purgatory_gdt_end - purgatory_gdt - 1
	.quad purgatory_gdt
	.size purgatory_gdt_ptr, . - purgatory_gdt_ptr

	/* 0x10: 64-bit code; 0x18: flat data. */
	.balign 16
	.globl purgatory_gdt
purgatory_gdt:
	.quad 0
	.quad 0
	.quad 0x00af9a000000ffff
	.quad 0x00cf92000000ffff
purgatory_gdt_end:
	.size purgatory_gdt, . - purgatory_gdt

	/* The purgatory's stack, then the new kernel's first one. */
	.bss
	.balign 4096
purgatory_stack:
	.skip 4096
	.globl stack_end
stack_end:

	.section .note.GNU-stack, "", @progbits
