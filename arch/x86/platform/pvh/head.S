/*
 * Entry of a PVH boot.
 *
 * The hypervisor (or QEMU's -kernel loader) enters pvh_start_xen in 32-bit
 * protected mode with paging off and EBX holding the physical address of the
 * start-info block. This code takes its own GDT and stack, copies the
 * start-info block, builds page tables that map both the low 4 GiB one to
 * one and the kernel's linked addresses onto wherever the image really is,
 * switches to long mode, calls xen_prepare_pvh at its linked address, and
 * enters the common 64-bit start at startup_64 with RSI pointing at
 * pvh_bootparams.
 */
#include <arch/msr-index.h>
#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/processor-flags.h>
#include <korvu/elfnote.h>

#define rva(x) ((x) - __START_KERNEL_map)

#define PVH_GDT_ENTRY_CS 1
#define PVH_GDT_ENTRY_DS 2
#define PVH_CS_SEL (PVH_GDT_ENTRY_CS * 8)
#define PVH_DS_SEL (PVH_GDT_ENTRY_DS * 8)

/* Size of the start-info block copied into pvh_start_info. */
#define PVH_START_INFO_SIZE 56

/* Page-table pages: the top level, the identity third level, four identity
 * second levels (4 GiB in 2 MiB pages), the kernel third and second level. */
#define PVH_PGT_TOP 0x0000
#define PVH_PGT_IDENT_L3 0x1000
#define PVH_PGT_IDENT_L2 0x2000
#define PVH_PGT_KERNEL_L3 0x6000
#define PVH_PGT_KERNEL_L2 0x7000
#define PVH_PGT_PAGES 8

	.section .head.text, "ax"
	.code32
	.globl pvh_start_xen
	.type pvh_start_xen, @function
pvh_start_xen:
	cld
	cli

	/*
	 * Find the load offset. Without a stack at this point, the first word of
	 * the start-info block (its magic) serves as one for the call below
	 * and is put back right after.
	 */
	movl (%ebx), %eax
	leal 4(%ebx), %esp
	call 1f
1:	popl %ebp
	movl %eax, (%ebx)
	subl $rva(1b), %ebp		/* %ebp = load address - link address */

	/* The image's own GDT, at wherever it was loaded. */
	leal rva(pvh_gdt)(%ebp), %eax
	movl %eax, rva(pvh_gdt_desc + 2)(%ebp)
	lgdt rva(pvh_gdt_desc)(%ebp)
	movl $PVH_DS_SEL, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	leal rva(pvh_stack_top)(%ebp), %esp

	/* Keep the start-info block. */
	movl %ebx, %esi
	leal rva(pvh_start_info)(%ebp), %edi
	movl $(PVH_START_INFO_SIZE / 4), %ecx
	rep movsl

	/* Page tables. */
	leal rva(pvh_pgt)(%ebp), %edi
	xorl %eax, %eax
	movl $(PVH_PGT_PAGES * 4096 / 4), %ecx
	rep stosl
	leal rva(pvh_pgt)(%ebp), %edi

	leal (PVH_PGT_IDENT_L3 + _KERNPG_TABLE_NOENC)(%edi), %eax
	movl %eax, PVH_PGT_TOP(%edi)
	leal (PVH_PGT_KERNEL_L3 + _KERNPG_TABLE_NOENC)(%edi), %eax
	movl %eax, (PVH_PGT_TOP + 511 * 8)(%edi)

	leal (PVH_PGT_IDENT_L2 + _KERNPG_TABLE_NOENC)(%edi), %eax
	xorl %ecx, %ecx
2:	movl %eax, PVH_PGT_IDENT_L3(%edi, %ecx, 8)
	addl $0x1000, %eax
	incl %ecx
	cmpl $4, %ecx
	jb 2b

	leal (PVH_PGT_KERNEL_L2 + _KERNPG_TABLE_NOENC)(%edi), %eax
	movl %eax, (PVH_PGT_KERNEL_L3 + 510 * 8)(%edi)

	/* The low 4 GiB, one to one. */
	movl $__PAGE_KERNEL_LARGE_EXEC, %eax
	xorl %ecx, %ecx
3:	movl %eax, PVH_PGT_IDENT_L2(%edi, %ecx, 8)
	addl $PMD_SIZE, %eax
	incl %ecx
	cmpl $(4 * 512), %ecx
	jb 3b

	/* The kernel's linked range onto the load address. */
	leal __PAGE_KERNEL_LARGE_EXEC(%ebp), %eax
	xorl %ecx, %ecx
4:	movl %eax, PVH_PGT_KERNEL_L2(%edi, %ecx, 8)
	addl $PMD_SIZE, %eax
	incl %ecx
	cmpl $512, %ecx
	jb 4b

	/* Long mode: PAE, EFER.LME, the tables, then paging. */
	movl %cr4, %eax
	orl $X86_CR4_PAE, %eax
	movl %eax, %cr4

	movl $MSR_EFER, %ecx
	rdmsr
	btsl $_EFER_LME, %eax
	wrmsr

	movl %edi, %cr3
	movl %cr0, %eax
	orl $(X86_CR0_PG | X86_CR0_PE), %eax
	movl %eax, %cr0

	pushl $PVH_CS_SEL
	leal rva(5f)(%ebp), %eax
	pushl %eax
	lretl

	.code64
5:
	/* Still running at the physical addresses, which are mapped one to one. */
	leaq pvh_stack_top(%rip), %rsp

	movabsq $xen_prepare_pvh, %rax
	call *%rax

	leaq pvh_bootparams(%rip), %rsi
	leaq startup_64(%rip), %rax
	jmp *%rax
	.size pvh_start_xen, . - pvh_start_xen

	.section .data, "aw"
	.balign 8
pvh_gdt:
	.quad 0
	.quad 0x00af9a000000ffff	/* PVH_CS_SEL: 64-bit code */
	.quad 0x00cf92000000ffff	/* PVH_DS_SEL: flat data */
pvh_gdt_end:
	.balign 8
pvh_gdt_desc:
	.word pvh_gdt_end - pvh_gdt - 1
	.long 0				/* patched with the real address */

	/* Used only until startup_64 takes its own stack and page tables. */
	.section .bss, "aw", @nobits
	.balign 4096
pvh_pgt:
	.skip PVH_PGT_PAGES * 4096
pvh_stack:
	.skip 8192
pvh_stack_top:

	/* Physical entry for the 32-bit PVH start; the relocation window is
	 * 2 MiB aligned, from 16 MiB to below 1 GiB. */
	ELFNOTE(Xen, 18, .quad rva(pvh_start_xen))
	ELFNOTE(Xen, 19, .long 0x200000; .long 0x1000000; .long 0x3fffffff)
