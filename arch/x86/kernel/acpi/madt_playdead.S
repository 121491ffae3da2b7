/*
 * The last step of parking a processor in the firmware: %rdi the reset
 * vector, %rsi the identity tables. With global pages off the load of CR3
 * drops every translation of the kernel's; only this page and the
 * identity map remain, so the code must stay within one page.
 */
#define X86_CR4_PGE (1 << 7)

	.text
	.code64
	.balign 64
	.globl asm_acpi_mp_play_dead
	.type asm_acpi_mp_play_dead, @function
asm_acpi_mp_play_dead:
	movq %cr4, %rax
	andq $~X86_CR4_PGE, %rax
	movq %rax, %cr4
	movq %rsi, %cr3
	jmp *%rdi
	.size asm_acpi_mp_play_dead, . - asm_acpi_mp_play_dead
	.section .note.GNU-stack, "", @progbits
