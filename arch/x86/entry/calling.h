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

/*
 * Page-table isolation: each root is a pair of pages, the kernel-mode root
 * and the user-mode copy at +4 KiB, so CR3 bit 12 picks the half. With
 * PCIDs the user copy also runs under its own identifier (bit 11 of the
 * kernel one), and a CR3 write keeps the identifier's TLB entries (bit 63)
 * unless the TLB code asked for the user identifier to be flushed
 * (cpu_tlbstate.user_pcid_flush_mask, one bit per kernel identifier).
 * Without isolation every macro below is patched into a jump over it.
 */
#define PTI_USER_PGTABLE_BIT 12
#define PTI_USER_PGTABLE_MASK (1 << PTI_USER_PGTABLE_BIT)
#define PTI_USER_PCID_MASK (1 << 11)
#define PTI_USER_PGTABLE_AND_PCID_MASK (PTI_USER_PGTABLE_MASK | PTI_USER_PCID_MASK)
#define CR3_NOFLUSH_BIT 63
#define CR3_KERNEL_PCID_MASK 0x7ff
#define TLB_STATE_user_pcid_flush_mask 22

/* The kernel-mode root of the current CR3 value in \reg. */
.macro ADJUST_KERNEL_CR3 reg:req
	/* Keep the kernel identifier's TLB entries (CR3 bit 63). */
	ALTERNATIVE "", "bts $63, \reg", X86_FEATURE_PCID
	andq	$(~PTI_USER_PGTABLE_AND_PCID_MASK), \reg
.endm

.macro SWITCH_TO_KERNEL_CR3 scratch_reg:req
	ALTERNATIVE "jmp .Lend_\@", "", X86_FEATURE_PTI
	movq	%cr3, \scratch_reg
	ADJUST_KERNEL_CR3 \scratch_reg
	movq	\scratch_reg, %cr3
.Lend_\@:
.endm

/*
 * Turns the kernel-mode CR3 value in \reg into the user-mode one and loads
 * it; RAX is clobbered. With PCIDs the user identifier keeps its TLB
 * entries unless a flush of it is pending, which this consumes (16-bit
 * bit operations: the mask is a 16-bit word).
 */
.macro LOAD_USER_CR3 reg:req
	ALTERNATIVE "jmp .Lwrcr3_\@", "", X86_FEATURE_PCID
	movq	\reg, %rax
	andl	$CR3_KERNEL_PCID_MASK, %eax
	btw	%ax, PER_CPU_VAR(cpu_tlbstate + TLB_STATE_user_pcid_flush_mask)
	jnc	.Lnoflush_\@
	btrw	%ax, PER_CPU_VAR(cpu_tlbstate + TLB_STATE_user_pcid_flush_mask)
	jmp	.Lwrcr3_pcid_\@
.Lnoflush_\@:
	bts	$CR3_NOFLUSH_BIT, \reg
.Lwrcr3_pcid_\@:
	orq	$PTI_USER_PCID_MASK, \reg
.Lwrcr3_\@:
	orq	$PTI_USER_PGTABLE_MASK, \reg
	movq	\reg, %cr3
.endm

/* On the way out: the user-mode root. The stack must be one the user
 * copy maps; RAX is kept, \scratch_reg (not RAX) clobbered. */
.macro SWITCH_TO_USER_CR3_STACK scratch_reg:req
	ALTERNATIVE "jmp .Lend_\@", "", X86_FEATURE_PTI
	pushq	%rax
	movq	%cr3, \scratch_reg
	LOAD_USER_CR3 \scratch_reg
	popq	%rax
.Lend_\@:
.endm

/*
 * For entries that may interrupt any instruction, also the kernel's own
 * exit path: saves CR3 in \save_reg and loads the kernel-mode root if the
 * user one was loaded.
 */
.macro SAVE_AND_SWITCH_TO_KERNEL_CR3 scratch_reg:req save_reg:req
	ALTERNATIVE "jmp .Ldone_\@", "", X86_FEATURE_PTI
	movq	%cr3, \scratch_reg
	movq	\scratch_reg, \save_reg
	bt	$PTI_USER_PGTABLE_BIT, \scratch_reg
	jnc	.Ldone_\@
	ADJUST_KERNEL_CR3 \scratch_reg
	movq	\scratch_reg, %cr3
.Ldone_\@:
.endm

/* Loads the user-mode root again if SAVE_AND_SWITCH_TO_KERNEL_CR3 found
 * it loaded; \save_reg and RAX are clobbered. (CR3 never reads back its
 * bit 63.) */
.macro RESTORE_CR3 save_reg:req
	ALTERNATIVE "jmp .Lend_\@", "", X86_FEATURE_PTI
	bt	$PTI_USER_PGTABLE_BIT, \save_reg
	jnc	.Lend_\@
	andq	$(~PTI_USER_PGTABLE_AND_PCID_MASK), \save_reg
	LOAD_USER_CR3 \save_reg
.Lend_\@:
.endm
