/*
 * Exception and interrupt entry.
 *
 * Every stub completes the pt_regs frame on top of what the processor
 * pushed, makes the kernel's GS base current, moves to the right stack,
 * calls its handler with the frame (and the error code or vector as second
 * argument) and leaves through error_return or paranoid_exit. Vectors that
 * may arrive in the middle of another entry (NMI, #DB and #MC from kernel
 * mode, #DF) run on interrupt stacks of their own and use paranoid_entry,
 * which trusts neither the GS base nor anything else it finds.
 *
 * Under page-table isolation user code runs on the user-mode copy of the
 * root, which maps of the kernel only this text, the CPU entry area (the
 * entry stack, the exception stacks, the GDT, IDT and TSS aliases) and
 * each CPU's TSS page: every way in switches to the kernel-mode root
 * before it touches anything else, every way out switches back from the
 * entry stack at the last moment (calling.h).
 */
#include <arch/asm.h>
#include <arch/cpufeatures.h>
#include <arch/current.h>
#include <arch/irq_vectors.h>
#include <arch/msr-index.h>
#include <arch/percpu.h>
#include <arch/processor-flags.h>
#include <arch/segment.h>
#include <arch/traps.h>
#include <arch/unwind_hints.h>

#include <uapi/korvu/errno.h>

#include "calling.h"

#define EXCEPTION_STKSZ 8192

	.section .entry.text, "ax"
	.code64

/*
 * The kernel's branch restriction, prediction barrier and history clearing
 * on the way in from a system-call entry. Clobbers RAX, RCX and RDX
 * (already saved).
 */
.macro SYSCALL_ENTRY_MITIGATIONS
	ALTERNATIVE "jmp .Librs_done_\@", "", X86_FEATURE_KERNEL_IBRS
	movl	$MSR_IA32_SPEC_CTRL, %ecx
	movl	PER_CPU_VAR(x86_spec_ctrl_current), %eax
	movl	PER_CPU_VAR(x86_spec_ctrl_current + 4), %edx
	wrmsr
	xorl	%eax, %eax
	xorl	%ecx, %ecx
	xorl	%edx, %edx
.Librs_done_\@:
	ALTERNATIVE "jmp .Libpb_entry_done_\@", "", X86_FEATURE_IBPB_ON_ENTRY
	call	entry_ibpb
.Libpb_entry_done_\@:
	ALTERNATIVE "jmp .Lbhb_done_\@", "", X86_FEATURE_CLEAR_BHB_LOOP
	call	clear_bhb_loop
.Lbhb_done_\@:
.endm

/* User code runs without the kernel's branch restriction. Clobbers RAX,
 * RCX and RDX. */
.macro SYSCALL_EXIT_IBRS
	ALTERNATIVE "jmp .Librs_exit_done_\@", "", X86_FEATURE_KERNEL_IBRS
	movl	$MSR_IA32_SPEC_CTRL, %ecx
	movl	PER_CPU_VAR(x86_spec_ctrl_current), %eax
	andl	$~1, %eax
	movl	PER_CPU_VAR(x86_spec_ctrl_current + 4), %edx
	wrmsr
.Librs_exit_done_\@:
.endm

/*
 * entry_SYSCALL_64: the target of the SYSCALL instruction. The processor
 * left the user IP in RCX and the user flags in R11, with interrupts off;
 * the stack is still the user's, so nothing here may touch it before the
 * switch to the task stack.
 *
 * RAX holds the call number, RDI RSI RDX R10 R8 R9 the arguments.
 */
	.globl entry_SYSCALL_64
	.type entry_SYSCALL_64, @function
	.balign 16
entry_SYSCALL_64:
	UNWIND_HINT_END_OF_STACK
	ENDBR
	swapgs
	movq	%rsp, PER_CPU_VAR(cpu_tss_rw + TSS_sp2)
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rsp
	movq	PER_CPU_VAR(pcpu_hot + PCPU_HOT_top_of_stack), %rsp

	.globl entry_SYSCALL_64_safe_stack
entry_SYSCALL_64_safe_stack:
	pushq	$__USER_DS				/* ss */
	pushq	PER_CPU_VAR(cpu_tss_rw + TSS_sp2)	/* sp */
	pushq	%r11					/* flags */
	pushq	$__USER_CS				/* cs */
	pushq	%rcx					/* ip */

	.globl entry_SYSCALL_64_after_hwframe
entry_SYSCALL_64_after_hwframe:
	pushq	%rax					/* orig_ax */
	PUSH_AND_CLEAR_REGS rax=$-ENOSYS
	UNWIND_HINT_REGS

	SYSCALL_ENTRY_MITIGATIONS

	/* The call number is the low half of RAX, sign-extended. */
	movq	%rsp, %rdi
	movslq	ORIG_RAX(%rsp), %rsi
	call	do_syscall_64

	testb	%al, %al
	jz	swapgs_restore_regs_and_return_to_usermode

	/*
	 * do_syscall_64 proved that RCX and R11 in the frame equal its IP and
	 * flags, and that the rest of it is what SYSRET restores.
	 */
	.globl syscall_return_via_sysret
syscall_return_via_sysret:
	SYSCALL_EXIT_IBRS
	POP_REGS pop_rdi=0

	/* Move to the entry stack, carrying the user RSP and RDI over. */
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp0), %rsp
	UNWIND_HINT_END_OF_STACK
	pushq	RSP - RDI(%rdi)		/* user stack pointer */
	pushq	(%rdi)			/* user RDI */
	SWITCH_TO_USER_CR3_STACK scratch_reg=%rdi

	.globl entry_SYSRETQ_unsafe_stack
entry_SYSRETQ_unsafe_stack:
	popq	%rdi
	popq	%rsp
	swapgs
	/* Nothing the kernel left in the processor's buffers reaches user
	 * code. */
	ALTERNATIVE "jmp .Lsysret_verw_done", "", X86_FEATURE_CLEAR_CPU_BUF
	verw	x86_verw_sel(%rip)
.Lsysret_verw_done:
	sysretq
	.globl entry_SYSRETQ_end
entry_SYSRETQ_end:
	int3
	.size entry_SYSCALL_64, . - entry_SYSCALL_64

/*
 * entry_SYSCALL32_ignore: the target of SYSCALL from 32-bit code while
 * 32-bit system calls are not served. It fails the call with -ENOSYS at
 * once, still on the user's stack, and returns to 32-bit code (ECX holds
 * the return address, R11 the flags).
 */
	.globl entry_SYSCALL32_ignore
	.type entry_SYSCALL32_ignore, @function
	.balign 16
entry_SYSCALL32_ignore:
	UNWIND_HINT_END_OF_STACK
	ENDBR
	mov	$-ENOSYS, %eax
	sysretl
	.size entry_SYSCALL32_ignore, . - entry_SYSCALL32_ignore


/*
 * entry_SYSENTER_compat: the target of SYSENTER from 32-bit code. The
 * processor loaded the kernel's code selector, RSP (the top of this CPU's
 * entry stack) and RIP from the SYSENTER MSRs and cleared IF, and saved
 * nothing: the vDSO passes the user stack pointer in EBP, and the return
 * goes to its landing pad. The user stack pointer is not needed here, so
 * RSP serves as the scratch register of the CR3 switch.
 */
	.globl entry_SYSENTER_compat
	.type entry_SYSENTER_compat, @function
	.balign 16
entry_SYSENTER_compat:
	UNWIND_HINT_END_OF_STACK
	ENDBR
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rsp
	movq	PER_CPU_VAR(pcpu_hot + PCPU_HOT_top_of_stack), %rsp

	movl	%eax, %eax			/* the number, zero-extended */
	pushq	$__USER_DS			/* ss */
	pushq	$0				/* sp: do_SYSENTER_32 copies EBP */
	pushfq					/* flags: IF set by do_SYSENTER_32 */
	pushq	$__USER32_CS			/* cs */
	pushq	$0				/* ip: the landing pad */

	.globl entry_SYSENTER_compat_after_hwframe
entry_SYSENTER_compat_after_hwframe:
	pushq	%rax				/* orig_ax */
	PUSH_AND_CLEAR_REGS rax=$-ENOSYS
	UNWIND_HINT_REGS
	cld

	/*
	 * SYSENTER filters no flags: a user NT, AC or TF would stay live in
	 * the kernel. The saved copy keeps them; the live flags are cleared.
	 */
	testl	$(X86_EFLAGS_NT | X86_EFLAGS_AC | X86_EFLAGS_TF), EFLAGS(%rsp)
	jz	.Lsysenter_flags_fixed
	pushq	$X86_EFLAGS_FIXED
	popfq
.Lsysenter_flags_fixed:
	SYSCALL_ENTRY_MITIGATIONS
	movq	%rsp, %rdi
	call	do_SYSENTER_32
	jmp	sysret32_from_system_call
	.size entry_SYSENTER_compat, . - entry_SYSENTER_compat

/*
 * entry_SYSCALL_compat: the target of SYSCALL from 32-bit code. RCX holds
 * the return address, R11 the flags; the stack is the user's. SYSCALL
 * destroys ECX, so the vDSO passes the second argument in EBP, and the
 * sixth is read from the user stack.
 */
	.globl entry_SYSCALL_compat
	.type entry_SYSCALL_compat, @function
	.balign 16
entry_SYSCALL_compat:
	UNWIND_HINT_END_OF_STACK
	ENDBR
	swapgs
	movl	%esp, %r8d			/* user stack pointer */
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rsp
	movq	PER_CPU_VAR(pcpu_hot + PCPU_HOT_top_of_stack), %rsp

	.globl entry_SYSCALL_compat_safe_stack
entry_SYSCALL_compat_safe_stack:
	movl	%eax, %eax			/* the number, zero-extended */
	pushq	$__USER_DS			/* ss */
	pushq	%r8				/* sp */
	pushq	%r11				/* flags */
	pushq	$__USER32_CS			/* cs */
	pushq	%rcx				/* ip */

	.globl entry_SYSCALL_compat_after_hwframe
entry_SYSCALL_compat_after_hwframe:
	pushq	%rax				/* orig_ax */
	PUSH_AND_CLEAR_REGS rcx=%rbp rax=$-ENOSYS
	UNWIND_HINT_REGS
	SYSCALL_ENTRY_MITIGATIONS
	movq	%rsp, %rdi
	call	do_fast_syscall_32

	/*
	 * Both fast entries leave here. A false result, or a Xen guest,
	 * leaves through IRET. Otherwise do_fast_syscall_32 proved that the
	 * frame returns to the landing pad in 32-bit mode with flags SYSRETL
	 * may load: restore the call's registers but ECX (the return address
	 * goes there) and leave with SYSRETL from the entry stack.
	 */
	.globl sysret32_from_system_call
sysret32_from_system_call:
	testb	%al, %al
	jz	swapgs_restore_regs_and_return_to_usermode
	ALTERNATIVE "", "jmp swapgs_restore_regs_and_return_to_usermode", X86_FEATURE_XENPV

	SYSCALL_EXIT_IBRS
	movq	RBX(%rsp), %rbx
	movq	RBP(%rsp), %rbp
	movq	EFLAGS(%rsp), %r11
	movq	RIP(%rsp), %rcx
	movq	RDX(%rsp), %rdx
	movq	RSI(%rsp), %rsi
	movq	RDI(%rsp), %rdi
	movq	RAX(%rsp), %r8
	movq	RSP(%rsp), %r9

	/* Move to the entry stack with the user RSP and RAX. */
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp0), %rsp
	UNWIND_HINT_END_OF_STACK
	pushq	%r9
	pushq	%r8
	SWITCH_TO_USER_CR3_STACK scratch_reg=%r8
	popq	%rax

	.globl entry_SYSRETL_compat_unsafe_stack
entry_SYSRETL_compat_unsafe_stack:
	popq	%rsp
	/* R12 to R15 are still zero from the entry; nothing of the kernel's
	 * stays in R8 to R10. */
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	swapgs
	ALTERNATIVE "jmp .Lsysret32_verw_done", "", X86_FEATURE_CLEAR_CPU_BUF
	verw	x86_verw_sel(%rip)
.Lsysret32_verw_done:
	sysretl
	.globl entry_SYSRETL_compat_end
entry_SYSRETL_compat_end:
	int3
	.size entry_SYSCALL_compat, . - entry_SYSCALL_compat

/* The selector VERW names when it clears the buffers, in the entry text:
 * it is read after the switch to the user-mode root. */
	.pushsection .entry.text, "ax"
	.globl x86_verw_sel
	.balign 2
x86_verw_sel:
	.word	__KERNEL_DS
	.popsection

/*
 * entry_ibpb: the indirect-branch prediction barrier on entry, the command
 * x86_pred_cmd chooses written to PRED_CMD. A processor whose barrier
 * leaves return predictions in place gets its return-stack buffer filled
 * with 32 harmless entries (16 rounds of two calls whose returns would
 * land on INT3), and the call-depth count then starts over. Clobbers RAX,
 * RCX and RDX.
 */
	.globl entry_ibpb
	.type entry_ibpb, @function
	.balign 16
entry_ibpb:
	UNWIND_HINT_FUNC
	movl	$MSR_IA32_PRED_CMD, %ecx
	movl	x86_pred_cmd(%rip), %eax
	xorl	%edx, %edx
	wrmsr
	ALTERNATIVE "jmp .Libpb_done", "", X86_BUG_IBPB_NO_RET
	movl	$16, %eax
.Libpb_fill:
	call	.Libpb_first
	int3
.Libpb_first:
	call	.Libpb_second
	int3
.Libpb_second:
	addq	$16, %rsp
	decl	%eax
	jnz	.Libpb_fill
	lfence
	movq	$-1, PER_CPU_VAR(pcpu_hot + PCPU_HOT_call_depth)
.Libpb_done:
	ret
	.size entry_ibpb, . - entry_ibpb

/*
 * clear_bhb_loop: overwrites the branch history with five nested calls,
 * each followed by five taken jumps, so that no user-chosen history steers
 * the kernel's indirect branches. Every register but the flags is kept.
 */
	.globl clear_bhb_loop
	.type clear_bhb_loop, @function
	.balign 32
clear_bhb_loop:
	UNWIND_HINT_FUNC
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rcx
	pushq	%rax
	movl	$5, %ecx
	call	1f
	jmp	5f
	.balign 64
1:	movl	$5, %eax
2:	jmp	3f
	int3
3:	subl	$1, %eax
	jnz	2b
	subl	$1, %ecx
	jz	4f
	call	1b
4:	ret
5:	lfence
	popq	%rax
	popq	%rcx
	popq	%rbp
	ret
	.size clear_bhb_loop, . - clear_bhb_loop

/*
 * idtentry: a stub for an exception that always enters through error_entry.
 * Stubs of vectors without an error code push -1 in its place; with one,
 * the code moves to the second argument and ORIG_RAX becomes -1.
 */
.macro idtentry_body cfunc has_error_code:req
	call	error_entry
	movq	%rax, %rsp		/* the task stack when from user mode */
	/* Walks from the handler cross the frame into the interrupted code. */
	UNWIND_HINT_REGS
	movq	%rsp, %rdi		/* pt_regs */
	.if \has_error_code == 1
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	.endif
	call	\cfunc
	jmp	error_return
.endm

.macro idtentry vector asmsym cfunc has_error_code:req
	.globl \asmsym
	.type \asmsym, @function
	.balign 16
\asmsym:
	.if \has_error_code == 1
	UNWIND_HINT_IRET_REGS offset=8
	.else
	UNWIND_HINT_IRET_REGS
	.endif
	ENDBR
	ASM_CLAC
	cld
	.if \has_error_code == 0
	pushq	$-1
	.endif
	.if \vector == X86_TRAP_BP
	/*
	 * From kernel mode, move the frame six words down, leaving a gap
	 * above it: emulating a CALL at the breakpoint pushes a return
	 * address below the interrupted stack pointer, which would otherwise
	 * overwrite this frame.
	 */
	testb	$3, CS - ORIG_RAX(%rsp)
	jnz	.Lfrom_usermode_no_gap_\@
	.rept 6
	pushq	5*8(%rsp)
	.endr
.Lfrom_usermode_no_gap_\@:
	.endif
	idtentry_body \cfunc \has_error_code
	.size \asmsym, . - \asmsym
.endm

/*
 * idtentry_mce_db: #DB and #MC. From kernel mode they run on their IST
 * stack through paranoid_entry; from user mode like any other exception,
 * with the noist_ handler.
 */
.macro idtentry_mce_db vector asmsym cfunc
	.globl \asmsym
	.type \asmsym, @function
	.balign 16
\asmsym:
	ENDBR
	ASM_CLAC
	cld
	pushq	$-1
	testb	$3, CS - ORIG_RAX(%rsp)
	jnz	.Lfrom_usermode_switch_stack_\@
	call	paranoid_entry
	UNWIND_HINT_REGS
	movq	%rsp, %rdi
	call	\cfunc
	jmp	paranoid_exit
.Lfrom_usermode_switch_stack_\@:
	idtentry_body noist_\cfunc, has_error_code=0
	.size \asmsym, . - \asmsym
.endm

/* idtentry_df: the double fault, always paranoid, always on its IST stack. */
.macro idtentry_df vector asmsym cfunc
	.globl \asmsym
	.type \asmsym, @function
	.balign 16
\asmsym:
	ENDBR
	ASM_CLAC
	cld
	call	paranoid_entry
	UNWIND_HINT_REGS
	movq	%rsp, %rdi
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	call	\cfunc
	jmp	paranoid_exit
	.size \asmsym, . - \asmsym
.endm

idtentry X86_TRAP_DE asm_exc_divide_error exc_divide_error has_error_code=0
idtentry X86_TRAP_OF asm_exc_overflow exc_overflow has_error_code=0
idtentry X86_TRAP_BR asm_exc_bounds exc_bounds has_error_code=0
idtentry X86_TRAP_NM asm_exc_device_not_available exc_device_not_available has_error_code=0
idtentry X86_TRAP_OLD_MF asm_exc_coproc_segment_overrun exc_coproc_segment_overrun has_error_code=0
idtentry X86_TRAP_SPURIOUS asm_exc_spurious_interrupt_bug exc_spurious_interrupt_bug has_error_code=0
idtentry X86_TRAP_MF asm_exc_coprocessor_error exc_coprocessor_error has_error_code=0
idtentry X86_TRAP_XF asm_exc_simd_coprocessor_error exc_simd_coprocessor_error has_error_code=0
idtentry X86_TRAP_UD asm_exc_invalid_op exc_invalid_op has_error_code=0
idtentry X86_TRAP_VE asm_exc_virtualization_exception exc_virtualization_exception has_error_code=0

idtentry X86_TRAP_TS asm_exc_invalid_tss exc_invalid_tss has_error_code=1
idtentry X86_TRAP_NP asm_exc_segment_not_present exc_segment_not_present has_error_code=1
idtentry X86_TRAP_SS asm_exc_stack_segment exc_stack_segment has_error_code=1
idtentry X86_TRAP_GP asm_exc_general_protection exc_general_protection has_error_code=1
idtentry X86_TRAP_AC asm_exc_alignment_check exc_alignment_check has_error_code=1
idtentry X86_TRAP_CP asm_exc_control_protection exc_control_protection has_error_code=1
idtentry X86_TRAP_PF asm_exc_page_fault exc_page_fault has_error_code=1

idtentry X86_TRAP_BP asm_exc_int3 exc_int3 has_error_code=0

/* INT 0x80, the 32-bit system call, built like an exception without an
 * error code: ORIG_RAX starts at -1 and the C side stores the number. */
idtentry IA32_SYSCALL_VECTOR asm_int80_emulation int80_emulation has_error_code=0

idtentry_mce_db X86_TRAP_DB asm_exc_debug exc_debug
idtentry_mce_db X86_TRAP_MC asm_exc_machine_check exc_machine_check
idtentry_df X86_TRAP_DF asm_exc_double_fault exc_double_fault

/*
 * External interrupts: asm_common_interrupt and asm_spurious_interrupt get
 * the vector that the per-vector stub pushed and pass it on as the second
 * argument, like an error code.
 */
idtentry 0 asm_common_interrupt common_interrupt has_error_code=1
idtentry 0 asm_spurious_interrupt spurious_interrupt has_error_code=1

/* System vectors: asm_sysvec_NAME calls sysvec_NAME(regs). The list is in
 * <arch/idtentry.h>. */
.macro idtentry_sysvec vector cfunc
	idtentry \vector asm_\cfunc \cfunc has_error_code=0
.endm

#include <arch/idtentry.h>

/*
 * __call_on_irqstack(fn, a, b, c, tos): calls fn(a, b, c) with the stack
 * pointer at tos, after saving the current stack pointer in the slot tos
 * points at. While fn runs, the caller's frame is found through that slot,
 * so walks continue onto the interrupted stack.
 */
	.globl __call_on_irqstack
	.type __call_on_irqstack, @function
	.balign 16
__call_on_irqstack:
	UNWIND_HINT_FUNC
	movq	%rsp, (%r8)
	movq	%r8, %rsp
	UNWIND_HINT type=ORC_TYPE_CALL sp_reg=ORC_REG_SP_INDIRECT sp_offset=8
	movq	%rdi, %rax
	movq	%rsi, %rdi
	movq	%rdx, %rsi
	movq	%rcx, %rdx
	call	*%rax
	popq	%rsp
	UNWIND_HINT_FUNC
	ret
	.size __call_on_irqstack, . - __call_on_irqstack

/*
 * error_entry: called by a stub, so its return address sits where pt_regs->di
 * belongs. Completes the frame and returns in RAX the frame's final place:
 * the top of the task stack when the exception came from user mode (or from
 * a failed IRET to user mode), else the frame where it is.
 */
	.globl error_entry
	.type error_entry, @function
error_entry:
	UNWIND_HINT_UNDEFINED
	PUSH_AND_CLEAR_REGS save_ret=1

	testb	$3, CS + 8(%rsp)
	jz	.Lerror_kernelspace

	/* From user mode: the kernel's GS base and root first, then the
	 * prediction barrier the defences chose (the registers are saved). */
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rax
	ALTERNATIVE "jmp .Lerror_ibpb_done", "", X86_FEATURE_IBPB_ON_ENTRY
	call	entry_ibpb
.Lerror_ibpb_done:
	leaq	8(%rsp), %rdi
	/* sync_regs returns to this routine's caller with the moved frame in
	 * RAX. */
	jmp	sync_regs

.Lerror_kernelspace:
	/*
	 * An IRET to user mode that faulted: the frame describes kernel mode
	 * (the IRET itself) but GS already holds the user's base. The same
	 * fault may be reported with the address cut to 32 bits.
	 */
	leaq	native_irq_return_iret(%rip), %rcx
	cmpq	%rcx, RIP + 8(%rsp)
	je	.Lerror_bad_iret
	movl	%ecx, %eax
	cmpq	%rax, RIP + 8(%rsp)
	je	.Lbstep_iret

	/* The user GS selector load of asm_load_gs_index faulted with the
	 * user's GS base in place. */
	leaq	.Lgs_change(%rip), %rcx
	cmpq	%rcx, RIP + 8(%rsp)
	jne	.Lerror_entry_done
	swapgs

.Lerror_entry_done:
	leaq	8(%rsp), %rax
	ret

.Lbstep_iret:
	movq	%rcx, RIP + 8(%rsp)
.Lerror_bad_iret:
	/* The IRET faulted after the switch to the user-mode root. */
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rax
	/* Rebuild the user's frame as if the fault happened right after the
	 * IRET, then treat it as an exception from user mode. */
	leaq	8(%rsp), %rdi
	call	fixup_bad_iret
	movq	%rax, %rdi
	jmp	sync_regs
	.size error_entry, . - error_entry

	.globl error_return
	.type error_return, @function
error_return:
	UNWIND_HINT_UNDEFINED
	testb	$3, CS(%rsp)
	jz	restore_regs_and_return_to_kernel
	jmp	swapgs_restore_regs_and_return_to_usermode
	.size error_return, . - error_return

/*
 * paranoid_entry: like error_entry, but for exceptions that may interrupt
 * any instruction of another entry or exit. Keeps in RBX what paranoid_exit
 * needs to restore GS: the GS base found (with FSGSBASE), or 1 when GS was
 * already the kernel's and 0 when it was the user's and has been swapped,
 * and in R14 the CR3 found (the user-mode root is replaced by the kernel
 * one before anything else is touched). The stack is not changed.
 */
	.globl paranoid_entry
	.type paranoid_entry, @function
paranoid_entry:
	UNWIND_HINT_UNDEFINED
	PUSH_AND_CLEAR_REGS save_ret=1
	SAVE_AND_SWITCH_TO_KERNEL_CR3 scratch_reg=%rax save_reg=%r14

	ALTERNATIVE "jmp .Lparanoid_entry_checkgs", "", X86_FEATURE_FSGSBASE

	/*
	 * With FSGSBASE the user may have written any value, so the base
	 * cannot be classified: save it and load this CPU's, found from the
	 * CPU number in the limit of the CPU/node descriptor.
	 */
	rdgsbase %rbx
	movl	$__CPUNODE_SEG, %eax
	lsl	%eax, %eax
	andl	$0xfff, %eax
	movq	__per_cpu_offset(, %rax, 8), %rax
	wrgsbase %rax
	ret

.Lparanoid_entry_checkgs:
	/* A kernel GS base is negative; a user one never is. */
	movl	$1, %ebx
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	.Lparanoid_kernel_gsbase
	swapgs
	xorl	%ebx, %ebx
.Lparanoid_kernel_gsbase:
	ret
	.size paranoid_entry, . - paranoid_entry

	.globl paranoid_exit
	.type paranoid_exit, @function
paranoid_exit:
	UNWIND_HINT_UNDEFINED
	RESTORE_CR3 save_reg=%r14
	ALTERNATIVE "jmp .Lparanoid_exit_checkgs", "", X86_FEATURE_FSGSBASE
	wrgsbase %rbx
	jmp	restore_regs_and_return_to_kernel
.Lparanoid_exit_checkgs:
	testl	%ebx, %ebx
	jnz	restore_regs_and_return_to_kernel
	swapgs
	jmp	restore_regs_and_return_to_kernel
	.size paranoid_exit, . - paranoid_exit

/* The two ways out. */
	.globl swapgs_restore_regs_and_return_to_usermode
	.globl common_interrupt_return
	.type swapgs_restore_regs_and_return_to_usermode, @function
swapgs_restore_regs_and_return_to_usermode:
common_interrupt_return:
	UNWIND_HINT_REGS
	ALTERNATIVE "jmp .Lexit_same_root", "", X86_FEATURE_PTI
	/* The task stack is not in the user-mode copy: move the IRET frame
	 * and RDI to the entry stack, switch roots from there. */
	POP_REGS pop_rdi=0
	movq	%rsp, %rdi
	movq	PER_CPU_VAR(cpu_tss_rw + TSS_sp0), %rsp
	UNWIND_HINT_END_OF_STACK
	pushq	SS - RDI(%rdi)
	pushq	RSP - RDI(%rdi)
	pushq	EFLAGS - RDI(%rdi)
	pushq	CS - RDI(%rdi)
	pushq	RIP - RDI(%rdi)
	pushq	(%rdi)
	SWITCH_TO_USER_CR3_STACK scratch_reg=%rdi
	popq	%rdi
	jmp	.Lexit_swapgs
.Lexit_same_root:
	POP_REGS
	addq	$8, %rsp		/* orig_ax */
.Lexit_swapgs:
	swapgs
	/* Returning to kernel mode through here would keep the user's GS. */
	testb	$3, 8(%rsp)
	jnz	.Lnative_iret
	ud2
	.size swapgs_restore_regs_and_return_to_usermode, . - swapgs_restore_regs_and_return_to_usermode

	.globl restore_regs_and_return_to_kernel
	.type restore_regs_and_return_to_kernel, @function
restore_regs_and_return_to_kernel:
	UNWIND_HINT_REGS
	POP_REGS
	addq	$8, %rsp		/* orig_ax */
.Lnative_iret:
	/* A fault here on the way to user mode is turned into an exception
	 * of the user task by error_entry. */
	.globl native_irq_return_iret
native_irq_return_iret:
	iretq
	.size restore_regs_and_return_to_kernel, . - restore_regs_and_return_to_kernel

/*
 * asm_exc_nmi: NMIs nest only through this code, which keeps, at the top of
 * the NMI stack: the processor's frame, the saved RDX, the "NMI executing"
 * word, the iret frame the final IRET uses, and the outermost frame (a copy
 * of the processor's frame that nothing changes). A nested NMI rewrites the
 * iret frame so that the outer NMI's final IRET lands in repeat_nmi, which
 * runs the handler once more.
 */
	.globl asm_exc_nmi
	.type asm_exc_nmi, @function
	.balign 16
asm_exc_nmi:
	UNWIND_HINT_IRET_REGS
	ENDBR
	ASM_CLAC
	cld
	pushq	%rdx

	testb	$3, CS - RIP + 8(%rsp)
	jz	.Lnmi_from_kernel

	/* From user mode no NMI can be nested: move to the task stack and
	 * handle it like any other entry. */
	swapgs
	SWITCH_TO_KERNEL_CR3 scratch_reg=%rdx
	movq	%rsp, %rdx
	movq	PER_CPU_VAR(pcpu_hot + PCPU_HOT_top_of_stack), %rsp
	pushq	5*8(%rdx)		/* ss */
	pushq	4*8(%rdx)		/* sp */
	pushq	3*8(%rdx)		/* flags */
	pushq	2*8(%rdx)		/* cs */
	pushq	1*8(%rdx)		/* ip */
	pushq	$-1			/* orig_ax */
	PUSH_AND_CLEAR_REGS rdx=(%rdx)
	UNWIND_HINT_REGS
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	exc_nmi
	jmp	swapgs_restore_regs_and_return_to_usermode

.Lnmi_from_kernel:
	/* Interrupted while repeating: the outer NMI runs again anyway. */
	movq	$repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	movq	$end_repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	nested_nmi_out
1:
	/* The outer NMI is between repeat_nmi and its final IRET. */
	cmpl	$1, -8(%rsp)
	je	nested_nmi

	/*
	 * The outer NMI set DF just before its final IRET: an NMI whose stack
	 * pointer lies within the NMI stack and whose flags have DF came in
	 * after the "executing" word was cleared.
	 */
	leaq	6*8(%rsp), %rdx
	cmpq	%rdx, 4*8(%rsp)
	ja	first_nmi
	subq	$EXCEPTION_STKSZ, %rdx
	cmpq	%rdx, 4*8(%rsp)
	jb	first_nmi
	testb	$(X86_EFLAGS_DF >> 8), (3*8 + 1)(%rsp)
	jz	first_nmi

nested_nmi:
	/* Point the outer NMI's iret frame at repeat_nmi. */
	subq	$8, %rsp
	leaq	-10*8(%rsp), %rdx
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	pushq	$repeat_nmi
	addq	$(6*8), %rsp

nested_nmi_out:
	popq	%rdx
	iretq

first_nmi:
	movq	(%rsp), %rdx
	pushq	$0			/* "NMI executing" */
	subq	$(5*8), %rsp		/* the iret frame */
	/* The outermost frame: a copy of the processor's. */
	.rept 5
	pushq	11*8(%rsp)
	.endr

	/* Everything up to here is safe from nested NMIs. */
	.globl repeat_nmi
repeat_nmi:
	movq	$1, 10*8(%rsp)
	/* The iret frame: a copy of the outermost frame. */
	addq	$(10*8), %rsp
	.rept 5
	pushq	-6*8(%rsp)
	.endr
	subq	$(5*8), %rsp
	.globl end_repeat_nmi
end_repeat_nmi:
	pushq	$-1			/* orig_ax */
	call	paranoid_entry
	UNWIND_HINT_REGS
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	exc_nmi

	/* paranoid_exit, inline: the frame below is special. */
	RESTORE_CR3 save_reg=%r14
	ALTERNATIVE "jmp nmi_no_fsgsbase", "", X86_FEATURE_FSGSBASE
	wrgsbase %rbx
	jmp	nmi_restore
nmi_no_fsgsbase:
	testl	%ebx, %ebx
	jnz	nmi_restore
nmi_swapgs:
	swapgs
nmi_restore:
	POP_REGS
	/* orig_ax and the outermost frame. */
	addq	$6*8, %rsp
	/* DF marks the window between clearing "executing" and the IRET;
	 * the IRET restores the interrupted flags. */
	std
	movq	$0, 5*8(%rsp)
	iretq
	.size asm_exc_nmi, . - asm_exc_nmi

/*
 * asm_load_gs_index: loads the user GS selector without losing the kernel's
 * GS base. A faulting selector loads the null selector instead (on
 * processors with the null-segment flaw, after 0x2B).
 */
	.globl asm_load_gs_index
	.type asm_load_gs_index, @function
asm_load_gs_index:
	UNWIND_HINT_UNDEFINED
	swapgs
.Lgs_change:
	movl	%edi, %gs
2:	ALTERNATIVE "", "mfence", X86_BUG_SWAPGS_FENCE
	swapgs
	ret

.Lbad_gs:
	swapgs
	ALTERNATIVE "", "movl $0x2b, %eax; movl %eax, %gs", X86_BUG_NULL_SEG
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
	_ASM_EXTABLE(.Lgs_change, .Lbad_gs)
	.size asm_load_gs_index, . - asm_load_gs_index

/*
 * rewind_stack_and_make_dead(signr): abandons whatever the failed code left
 * on the stack and ends the task from a fresh frame.
 */
	.globl rewind_stack_and_make_dead
	.type rewind_stack_and_make_dead, @function
rewind_stack_and_make_dead:
	UNWIND_HINT_FUNC
	xorl	%ebp, %ebp
	movq	PER_CPU_VAR(pcpu_hot + PCPU_HOT_top_of_stack), %rax
	leaq	-SIZEOF_PTREGS(%rax), %rsp
	/* A fresh stack: walks end here. */
	UNWIND_HINT_END_OF_STACK
	call	make_task_dead
	ud2
	.size rewind_stack_and_make_dead, . - rewind_stack_and_make_dead

/*
 * External-interrupt stubs: one of 16 bytes per vector, each pushing its
 * vector as a sign-extended byte (so 0x80 arrives as -0x80).
 */
#define IDT_ALIGN 16

	.balign IDT_ALIGN
	.globl irq_entries_start
irq_entries_start:
	UNWIND_HINT_IRET_REGS
	vector = FIRST_EXTERNAL_VECTOR
	.rept FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR
0:	ENDBR
	.byte	0x6a, vector
	jmp	asm_common_interrupt
	.fill 0b + IDT_ALIGN - ., 1, 0xcc
	vector = vector + 1
	.endr

	.balign IDT_ALIGN
	.globl spurious_entries_start
spurious_entries_start:
	UNWIND_HINT_IRET_REGS
	vector = FIRST_SYSTEM_VECTOR
	.rept NR_VECTORS - FIRST_SYSTEM_VECTOR
0:	ENDBR
	.byte	0x6a, vector
	jmp	asm_spurious_interrupt
	.fill 0b + IDT_ALIGN - ., 1, 0xcc
	vector = vector + 1
	.endr

/*
 * __switch_to_asm(prev, next): saves prev's callee-saved registers on its
 * stack as an inactive_task_frame, records the stack pointer in prev's
 * thread.sp, moves to next's stack, restores next's frame and tail-calls
 * __switch_to(prev, next), which returns prev to wherever next switched
 * out (or to ret_from_fork_asm for a new task).
 */
	.section .sched.text, "ax"
	.globl __switch_to_asm
	.type __switch_to_asm, @function
	.balign 16
__switch_to_asm:
	UNWIND_HINT_FUNC
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	UNWIND_HINT type=ORC_TYPE_CALL sp_reg=ORC_REG_SP sp_offset=56
	movq	%rsp, TASK_threadsp(%rdi)
	movq	TASK_threadsp(%rsi), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	UNWIND_HINT_FUNC
	jmp	__switch_to
	.size __switch_to_asm, . - __switch_to_asm

/*
 * The first instruction a new task runs: __switch_to returned prev here in
 * %rax, the fork frame left the thread function in %rbx and its argument
 * in %r12, and the task's register frame lies on top of the stack. From
 * ret_from_fork the task goes to user mode through that frame.
 */
	.globl ret_from_fork_asm
	.type ret_from_fork_asm, @function
	.balign 16
ret_from_fork_asm:
	UNWIND_HINT_END_OF_STACK
	xorl	%ebp, %ebp
	movq	%rax, %rdi
	movq	%rsp, %rsi
	movq	%rbx, %rdx
	movq	%r12, %rcx
	call	ret_from_fork
	/* The new task's registers are at the stack pointer. */
	UNWIND_HINT_REGS
	jmp	swapgs_restore_regs_and_return_to_usermode
	.size ret_from_fork_asm, . - ret_from_fork_asm
	.previous
