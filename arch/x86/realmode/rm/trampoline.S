/*
 * The real-mode blob: what an application processor runs from the startup
 * IPI's page below 1 MiB, in 16-bit real mode, until it reaches 64-bit code
 * at the start address of the trampoline header.
 *
 * The blob is position-independent: it is copied to its page at start-up
 * and relocated there. Two relocation lists follow it: 16-bit slots that
 * receive the copy's real-mode segment, and 32-bit slots that receive the
 * copy's physical base added to the offset they hold. Each list is a count
 * followed by the slots' offsets from the blob's start.
 *
 * Layout: the header, then (page aligned) the code and the GDT, which end at
 * ro_end, then the writable trampoline header, page table and stack.
 */
#include <arch/msr-index.h>
#include <arch/page_types.h>
#include <arch/processor-flags.h>
#include <arch/segment.h>

	.section .init.data.realmode, "aw"

	/* Subsection 1: the segment count; 2: segment slots; 3: the linear
	 * count; 4: linear slots. Subsection 0 is the blob. */
	.subsection 2
rm_seg_start:
	.subsection 4
rm_lin_start:
	.subsection 0

/* A 32-bit slot holding the offset of sym, relocated to its address. */
.macro LIN32 sym
99:	.long \sym - real_mode_blob
	.subsection 4
	.long 99b - real_mode_blob
	.previous
.endm

/* A 16-bit slot that receives the copy's segment. */
.macro SEG16
99:	.word 0
	.subsection 2
	.long 99b - real_mode_blob
	.previous
.endm

	.balign PAGE_SIZE
	.globl real_mode_blob
real_mode_blob:

/* The header the kernel reads, with the physical addresses of the parts. */
real_mode_header:
	LIN32 text_start
	LIN32 ro_end
	LIN32 trampoline_start
	LIN32 trampoline_header
	.long 0				/* no encrypted-state start */
	LIN32 trampoline_start64
	LIN32 trampoline_pgd
	.long 0				/* the wake-up code joins with ACPI sleep */
	.long 0
	.long 0				/* the real-mode restart joins with reboot */
	.long 0

	.balign PAGE_SIZE
text_start:

	.code16
	.globl trampoline_start
trampoline_start:
	cli
	wbinvd

	/* CS = the copy's segment, with the offsets of this blob. */
	.byte 0xea
	.word 1f - real_mode_blob
	SEG16
1:
	mov %cs, %ax
	mov %ax, %ds
	mov %ax, %es
	mov %ax, %ss

	/* One processor at a time: the stack below is shared. */
2:	lock btsl $0, tr_lock - real_mode_blob
	jnc 3f
	pause
	jmp 2b
3:	movl $(rm_stack_end - real_mode_blob), %esp

	/* Protected mode with the trampoline's flat descriptors. */
	lidtl tr_idt - real_mode_blob
	lgdtl tr_gdt - real_mode_blob
	movw $__KERNEL_DS, %dx
	movw $1, %ax
	lmsw %ax

	/* ljmpl $__KERNEL32_CS, $startup_32 */
	.byte 0x66, 0xea
	LIN32 startup_32
	.word __KERNEL32_CS

	.code32
	.balign 4
startup_32:
	movl %edx, %ss
	/* The stack's segment offset becomes its linear address. */
	.byte 0x81, 0xc4		/* addl $base, %esp */
	LIN32 real_mode_blob
	movl %edx, %ds
	movl %edx, %es
	movl %edx, %fs
	movl %edx, %gs

	/* PAE and global pages, and 5-level paging when the kernel uses it;
	 * the rest of the header's CR4 is the kernel's to set. Then EFER as
	 * the header gives it, the trampoline page table, and paging: long
	 * mode is active. */
	.byte 0xa1			/* movl tr_cr4, %eax */
	LIN32 tr_cr4
	andl $X86_CR4_LA57, %eax
	orl $(X86_CR4_PAE | X86_CR4_PGE), %eax
	movl %eax, %cr4

	.byte 0xb8			/* movl $trampoline_pgd, %eax */
	LIN32 trampoline_pgd
	movl %eax, %cr3

	.byte 0xa1			/* movl tr_efer, %eax */
	LIN32 tr_efer
	.byte 0x8b, 0x15		/* movl tr_efer + 4, %edx */
	LIN32 tr_efer + 4
	movl $MSR_EFER, %ecx
	wrmsr

	movl $CR0_STATE, %eax
	movl %eax, %cr0

	/* ljmpl $__KERNEL_CS, $startup_64 */
	.byte 0xea
	LIN32 startup_64
	.word __KERNEL_CS

	.code64
	.balign 4
startup_64:
	.globl trampoline_start64
trampoline_start64:
	/* Still on the identity mapping: on to the kernel's start address. */
	movq tr_start(%rip), %rax
	jmpq *%rax

	/* The descriptor-table register images double as the null entry. */
	.balign 16
tr_gdt:
	.short tr_gdt_end - tr_gdt - 1
	LIN32 tr_gdt
	.short 0
	.quad 0x00cf9b000000ffff	/* __KERNEL32_CS */
	.quad 0x00af9b000000ffff	/* __KERNEL_CS */
	.quad 0x00cf93000000ffff	/* __KERNEL_DS */
tr_gdt_end:

tr_idt:
	.short 0
	.long 0

	.balign PAGE_SIZE
ro_end:

	/* Filled in by the kernel when it installs the copy. */
	.balign 8
	.globl trampoline_header
trampoline_header:
tr_start:	.quad 0
tr_efer:	.quad 0
tr_cr4:		.long 0
tr_flags:	.long 0
tr_lock:	.long 0

	.balign PAGE_SIZE
	.globl trampoline_pgd
trampoline_pgd:
	.space PAGE_SIZE

	.balign 16
rm_stack:
	.space 1024
rm_stack_end:

	.subsection 0
	.balign 4
	.globl real_mode_blob_end
real_mode_blob_end:

	.subsection 1
	.long (rm_seg_end - rm_seg_start) / 4
	.subsection 2
rm_seg_end:
	.subsection 3
	.long (rm_lin_end - rm_lin_start) / 4
	.subsection 4
rm_lin_end:
