/*
 * The image's 64-bit entry.
 *
 * startup_64 is entered in long mode with paging on, an identity mapping of
 * at least the image, interrupts off and the physical address of the boot
 * parameters in RSI. It fixes the page-table templates for the real load
 * address, switches to the kernel's linked addresses and continues in the
 * shared tail common_startup_64, which gives the processor a sane state and
 * calls initial_code.
 */
#include <arch/current.h>
#include <arch/msr-index.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/processor-flags.h>
#include <arch/segment.h>
#include <arch/unwind_hints.h>

#include "../entry/calling.h"

#define X86_TRAP_PF 14
/* The APIC base MSR's x2APIC enable bit, and the ID register's offset. */
#define APICBASE_X2APIC_ENABLE (1 << 10)
#define APIC_ID_REG 0x20

	.section .head.text, "ax"
	.code64
	.globl startup_64
	.type startup_64, @function
startup_64:
	cld
	/* Keep the boot parameters; the stack, through the identity mapping. */
	movq %rsi, %r15
	leaq __top_init_kernel_stack(%rip), %rsp

	/* GS base: the boot processor uses the per-CPU load image itself, at
	 * offset 0, until setup_per_cpu_areas gives it an area. */
	movl $MSR_GS_BASE, %ecx
	xorl %eax, %eax
	xorl %edx, %edx
	wrmsr

	call startup_64_setup_gdt_idt

	/* Reload CS with the kernel code selector. */
	pushq $__KERNEL_CS
	leaq 1f(%rip), %rax
	pushq %rax
	lretq
1:
	call verify_cpu

	/* Fix the page tables for where the image really is. */
	leaq _text(%rip), %rdi
	movq %r15, %rsi
	call __startup_64

	/* CR3 = early_top_pgt plus the memory-encryption mask. */
	leaq early_top_pgt(%rip), %rcx
	addq %rcx, %rax
	movq %rax, %rdi
	call sev_verify_cbit
	movq %rax, %cr3

	/* On to the linked addresses. */
	movabsq $common_startup_64, %rax
	jmp *%rax
	.size startup_64, . - startup_64

	/*
	 * An application processor arriving from the real-mode trampoline,
	 * in long mode on the trampoline's page table: on to the kernel's
	 * page table, then the shared tail.
	 */
	.text
	.globl secondary_startup_64
	.type secondary_startup_64, @function
secondary_startup_64:
	/* The trampoline's stack still belongs to this processor: its lock is
	 * held. */
	call verify_cpu
	.globl secondary_startup_64_no_verify
secondary_startup_64_no_verify:
	leaq init_top_pgt(%rip), %rax
	movq $__START_KERNEL_map, %rcx
	subq %rcx, %rax
	addq phys_base(%rip), %rax
	addq sme_me_mask(%rip), %rax
	movq %rax, %cr3
	xorl %r15d, %r15d		/* no boot parameters */
	jmp common_startup_64
	.size secondary_startup_64, . - secondary_startup_64

	.globl common_startup_64
	.type common_startup_64, @function
common_startup_64:
	/* CR4: keep PAE, MCE and LA57, add PSE; then toggling PGE on flushes
	 * the global translations. */
	movq %cr4, %rcx
	andl $(X86_CR4_PAE | X86_CR4_MCE | X86_CR4_LA57), %ecx
	orl $X86_CR4_PSE, %ecx
	movq %rcx, %cr4
	orl $X86_CR4_PGE, %ecx
	movq %rcx, %cr4

	/*
	 * The CPU number: bits 0-23 of smpboot_control, unless bit 31 asks
	 * for a lookup by APIC ID (processors started together).
	 */
	movl smpboot_control(%rip), %ecx
	testl $0x80000000, %ecx
	jz .Lsmpboot_cpu

	movl $MSR_IA32_APICBASE, %ecx
	rdmsr
	testl $APICBASE_X2APIC_ENABLE, %eax
	jnz .Lread_x2apic
	cmpl $0, x2apic_mode(%rip)
	jz .Lread_xapic
	/* The system runs in x2APIC mode: this processor joins it. */
	orl $APICBASE_X2APIC_ENABLE, %eax
	wrmsr
.Lread_x2apic:
	movl $(APIC_BASE_MSR + (APIC_ID_REG >> 4)), %ecx
	rdmsr
	movl %eax, %edx
	jmp .Llookup_apicid
.Lread_xapic:
	movq apic_mmio_base(%rip), %rcx
	movl APIC_ID_REG(%rcx), %edx
	shrl $24, %edx
.Llookup_apicid:
	xorl %ecx, %ecx
	leaq cpuid_to_apicid(%rip), %rbx
	movl nr_cpu_ids(%rip), %eax
.Lnext_apicid:
	cmpl (%rbx, %rcx, 4), %edx
	jz .Lsetup_cpu
	incl %ecx
	cmpl %eax, %ecx
	jb .Lnext_apicid
	/* Not a processor of this system: let the next one in and stop. */
	movq trampoline_lock(%rip), %rax
	testq %rax, %rax
	jz 3f
	movl $0, (%rax)
3:	cli
	hlt
	jmp 3b

.Lsmpboot_cpu:
	andl $0xffffff, %ecx
.Lsetup_cpu:
	/* The boot processor starts on the initial stack; any other on
	 * the stack its idle task was given. */
	movq initial_stack(%rip), %rsp
	testl %ecx, %ecx
	jz 4f
	movq __per_cpu_offset(,%rcx,8), %rax
	movq pcpu_hot + PCPU_HOT_current_task(%rax), %rax
	movq TASK_threadsp(%rax), %rsp
4:
	/* Let the next processor use the real-mode trampoline. */
	movq trampoline_lock(%rip), %rax
	testq %rax, %rax
	jz 5f
	movl $0, (%rax)
5:
	/* This CPU's per-CPU offset (0 for the boot processor, which runs on
	 * the load image until setup_per_cpu_areas gives it an area). */
	movq __per_cpu_offset(,%rcx,8), %rbx

	/* This CPU's GDT: its copy of gdt_page. */
	subq $16, %rsp
	movw $(GDT_ENTRIES * 8 - 1), (%rsp)
	leaq gdt_page(%rip), %rax
	addq %rbx, %rax
	movq %rax, 2(%rsp)
	lgdt (%rsp)
	addq $16, %rsp

	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %ss
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs

	/* Loading GS zeroed its base: point it at this CPU's per-CPU area. */
	movl $MSR_GS_BASE, %ecx
	movl %ebx, %eax
	movq %rbx, %rdx
	shrq $32, %rdx
	wrmsr

	call early_setup_idt

	/* EFER: system calls on; no-execute when the processor has it. */
	movl $0x80000001, %eax
	cpuid
	movl %edx, %edi
	movl $MSR_EFER, %ecx
	rdmsr
	movl %eax, %esi
	btsl $_EFER_SCE, %eax
	btl $20, %edi
	jnc 5f
	btsl $_EFER_NX, %eax
	btsq $_PAGE_BIT_NX, early_pmd_flags(%rip)
5:	cmpl %eax, %esi
	je 6f
	wrmsr
6:
	movl $CR0_STATE, %eax
	movq %rax, %cr0

	pushq $0
	popfq

	/* initial_code(boot parameters); it does not return. Stack walks
	 * end here. */
	movq %r15, %rdi
	xorl %ebp, %ebp
	UNWIND_HINT_END_OF_STACK
	call *initial_code(%rip)
	ud2
	.size common_startup_64, . - common_startup_64

/*
 * Early exception stubs, one per vector, each the same size so that the IDT
 * set-up can index them. Each pushes a zero error code when the processor
 * pushes none, then the vector.
 */
#define EARLY_IDT_HANDLER_SIZE 13
#define EXCEPTION_ERRCODE_MASK 0x60227d00

	.section .init.text, "ax"
	.balign 16
	.globl early_idt_handler_array
early_idt_handler_array:
	i = 0
	.rept 32
	.if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushq $0
	.endif
	pushq $i
	jmp early_idt_handler_common
	i = i + 1
	.fill early_idt_handler_array + i * EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
	.endr

	.globl early_idt_handler_common
	.type early_idt_handler_common, @function
early_idt_handler_common:
	/* Stack: vector, error code, hardware frame. The vector slot
	 * becomes pt_regs->di. */
	cld
	incl early_recursion_flag(%rip)

	/* The vector sits where a return address would: the frame is built
	 * below it and the vector comes back on top. */
	PUSH_REGS save_ret=1
	popq %rsi			/* vector */
	/* Walks from the handler continue in the interrupted code. */
	UNWIND_HINT_REGS
	movq %rsp, %rdi			/* struct pt_regs * */
	call do_early_exception

	decl early_recursion_flag(%rip)

	POP_REGS
	addq $8, %rsp			/* the error code */
	iretq
	.size early_idt_handler_common, . - early_idt_handler_common

/*
 * Page-table templates of the kernel mapping at __START_KERNEL_map. Entries
 * hold physical addresses of the image as linked; __startup_64 adds the load
 * offset.
 */
#define PHYS(x) ((x) - __START_KERNEL_map)

	.data
	.balign PAGE_SIZE
	.globl early_top_pgt
early_top_pgt:
	.fill 511, 8, 0
	.quad PHYS(level3_kernel_pgt) + _PAGE_TABLE_NOENC
	.fill 512, 8, 0			/* the second page, kept for isolation */

	/* The kernel's root, then its user-mode copy for page-table
	 * isolation: the pair is 8 KiB aligned so that CR3 bit 12 picks
	 * the half. */
	.balign 2 * PAGE_SIZE
	.globl init_top_pgt
init_top_pgt:
	.fill 1024, 8, 0

	.balign PAGE_SIZE
	.globl level4_kernel_pgt
level4_kernel_pgt:
	.fill 511, 8, 0
	.quad PHYS(level3_kernel_pgt) + _PAGE_TABLE_NOENC

	.balign PAGE_SIZE
	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill 510, 8, 0
	/* 0xffffffff80000000: the image; 0xffffffffc0000000: the fixed map. */
	.quad PHYS(level2_kernel_pgt) + _KERNPG_TABLE_NOENC
	.quad PHYS(level2_fixmap_pgt) + _PAGE_TABLE_NOENC

	.balign PAGE_SIZE
	.globl level2_kernel_pgt
level2_kernel_pgt:
	/* 512 MiB of 2 MiB pages from physical 0; __startup_64 keeps only the
	 * slots of the image present. */
	i = 0
	.rept KERNEL_IMAGE_SIZE / PMD_SIZE
	.quad i * PMD_SIZE + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr
	.fill 512 - KERNEL_IMAGE_SIZE / PMD_SIZE, 8, 0

	.balign PAGE_SIZE
	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill 506, 8, 0
	.quad PHYS(level1_fixmap_pgt) + _PAGE_TABLE_NOENC
	.quad PHYS(level1_fixmap_pgt) + PAGE_SIZE + _PAGE_TABLE_NOENC
	.fill 4, 8, 0

	.balign PAGE_SIZE
	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill 2 * 512, 8, 0

	/* The pool of the early page-fault handler. */
	.balign PAGE_SIZE
	.globl early_dynamic_pgts
early_dynamic_pgts:
	.fill 512 * EARLY_DYNAMIC_PAGE_TABLES, 8, 0

	.balign 8
	.globl initial_code
initial_code:
	.quad x86_64_start_kernel
	.globl initial_stack
initial_stack:
	.quad __top_init_kernel_stack
	.globl smpboot_control
smpboot_control:
	.long 0
	.balign 8
	.globl trampoline_lock
trampoline_lock:
	.quad 0

	/* The initial task's stack. Start-up runs below its register frame,
	 * which stays zero: the first threads copy it as their registers, and
	 * it must read as kernel mode. */
	.section .data..init_task, "aw"
	.balign THREAD_SIZE
	.globl init_stack
init_stack:
	.skip THREAD_SIZE - SIZEOF_PTREGS
	.globl __top_init_kernel_stack
__top_init_kernel_stack:
	.skip SIZEOF_PTREGS
