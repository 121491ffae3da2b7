/*
 * The last code of a kernel that starts another one.
 *
 * relocate_kernel(list head, page list, start address, host memory
 * encryption active) is entered at its kernel address with interrupts off.
 * It switches to the image's page tables, under which its own page is
 * mapped onto the control page that holds a copy of this code, and goes on
 * from the control page's physical address (mapped one to one): there it
 * walks the page list moving every staged page to its destination through
 * the swap page, and enters the new kernel at the start address with
 * every general register but the stack pointer cleared and 0 as return
 * address. The whole routine fits in the first half of the control page;
 * its stack is the top of that page.
 */
#define PAGE_SIZE 4096
#define PAGE_MASK (~(PAGE_SIZE - 1))

/* The page list's slots. */
#define PA_CONTROL_PAGE 0
#define PA_TABLE_PAGE 8
#define PA_SWAP_PAGE 16

#define X86_CR0_PE (1 << 0)
#define X86_CR0_EM (1 << 2)
#define X86_CR0_TS (1 << 3)
#define X86_CR0_WP (1 << 16)
#define X86_CR0_AM (1 << 18)
#define X86_CR0_PG (1 << 31)
#define X86_CR4_PAE (1 << 5)
#define X86_CR4_LA57 (1 << 12)
#define X86_CR4_CET (1 << 23)

	.text
	.code64
	.balign PAGE_SIZE
	.globl relocate_kernel
	.type relocate_kernel, @function
relocate_kernel:
	/* %rdi list head, %rsi page list, %rdx start, %rcx encryption. */
	movq %cr4, %r13
	pushq $0
	popfq
	movq PA_CONTROL_PAGE(%rsi), %r8
	movq PA_TABLE_PAGE(%rsi), %r9
	movq PA_SWAP_PAGE(%rsi), %r10
	movq %rcx, %r11

	/* This page stays mapped: onto its copy in the control page. */
	movq %r9, %cr3
	leaq PAGE_SIZE(%r8), %rsp
	leaq (identity_mapped - relocate_kernel)(%r8), %rax
	jmp *%rax

identity_mapped:
	/* The new kernel is entered by a return, with 0 after it. */
	pushq $0
	pushq %rdx

	movq %cr4, %rax
	andq $~X86_CR4_CET, %rax
	movq %rax, %cr4

	movq %cr0, %rax
	andq $~(X86_CR0_AM | X86_CR0_WP | X86_CR0_TS | X86_CR0_EM), %rax
	orl $(X86_CR0_PG | X86_CR0_PE), %eax
	movq %rax, %cr0

	/* Only PAE and the paging depth stay: global pages go, so the
	 * reload below flushes every translation. */
	andq $(X86_CR4_PAE | X86_CR4_LA57), %r13
	movq %r13, %cr4
	movq %r9, %cr3

	/* Encrypted memory: write back the lines under the old key. */
	testq %r11, %r11
	jz 1f
	wbinvd
1:
	/* %rdi list head, %rsi swap page. */
	movq %r10, %rsi
	call swap_pages

	/* Serialise after the copies. */
	movq %cr3, %rax
	movq %rax, %cr3

	xorl %eax, %eax
	xorl %ebx, %ebx
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	xorl %edi, %edi
	xorl %ebp, %ebp
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	xorl %r11d, %r11d
	xorl %r12d, %r12d
	xorl %r13d, %r13d
	xorl %r14d, %r14d
	xorl %r15d, %r15d
	ret
	int3

	/*
	 * swap_pages(list head, swap page): %rax the entry, %r12 the slot of
	 * the next one, %rbx the current destination, %r14 the swap page.
	 * An entry is read by its first kind bit: destination, indirection,
	 * done, source; an entry of none is skipped and a zero one ends the
	 * list as the done entry does.
	 */
swap_pages:
	movq %rsi, %r14
	movq %rdi, %rax
	xorl %r12d, %r12d
	xorl %ebx, %ebx
.Lentry:
	testq %rax, %rax
	jz .Ldone
	testb $0x1, %al
	jz 2f
	movq %rax, %rbx
	andq $PAGE_MASK, %rbx
	jmp .Lnext
2:	testb $0x2, %al
	jz 3f
	movq %rax, %r12
	andq $PAGE_MASK, %r12
	jmp .Lnext
3:	testb $0x4, %al
	jnz .Ldone
	testb $0x8, %al
	jz .Lnext

	/* source -> swap, destination -> source, swap -> destination. */
	movq %rax, %r15
	andq $PAGE_MASK, %r15
	movq %r15, %rsi
	movq %r14, %rdi
	movl $(PAGE_SIZE / 8), %ecx
	rep movsq
	movq %rbx, %rsi
	movq %r15, %rdi
	movl $(PAGE_SIZE / 8), %ecx
	rep movsq
	movq %r14, %rsi
	movq %rbx, %rdi
	movl $(PAGE_SIZE / 8), %ecx
	rep movsq
	addq $PAGE_SIZE, %rbx
.Lnext:
	movq (%r12), %rax
	addq $8, %r12
	jmp .Lentry
.Ldone:
	ret
	.globl relocate_kernel_end
relocate_kernel_end:
	.size relocate_kernel, . - relocate_kernel
