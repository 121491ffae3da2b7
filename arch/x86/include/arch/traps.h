/* Exception vector numbers, the exception handlers and the shared trap
 * helpers. */
#pragma once

#define X86_TRAP_DE 0	     /* divide error */
#define X86_TRAP_DB 1	     /* debug */
#define X86_TRAP_NMI 2	     /* non-maskable interrupt */
#define X86_TRAP_BP 3	     /* breakpoint */
#define X86_TRAP_OF 4	     /* overflow */
#define X86_TRAP_BR 5	     /* bound range exceeded */
#define X86_TRAP_UD 6	     /* invalid opcode */
#define X86_TRAP_NM 7	     /* device not available */
#define X86_TRAP_DF 8	     /* double fault */
#define X86_TRAP_OLD_MF 9    /* coprocessor segment overrun */
#define X86_TRAP_TS 10	     /* invalid TSS */
#define X86_TRAP_NP 11	     /* segment not present */
#define X86_TRAP_SS 12	     /* stack segment */
#define X86_TRAP_GP 13	     /* general protection */
#define X86_TRAP_PF 14	     /* page fault */
#define X86_TRAP_SPURIOUS 15 /* spurious interrupt */
#define X86_TRAP_MF 16	     /* x87 floating-point error */
#define X86_TRAP_AC 17	     /* alignment check */
#define X86_TRAP_MC 18	     /* machine check */
#define X86_TRAP_XF 19	     /* SIMD floating-point */
#define X86_TRAP_VE 20	     /* virtualization exception */
#define X86_TRAP_CP 21	     /* control protection */
#define X86_TRAP_VC 29	     /* VMM communication */
#define X86_TRAP_IRET 32     /* IRET exception */

#ifndef __ASSEMBLY__
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <korvu/irqflags.h>
#include <korvu/types.h>

struct pt_regs;
struct task_struct;

/* Die-notifier events. */
enum die_val {
	DIE_OOPS = 1,
	DIE_INT3 = 2,
	DIE_DEBUG = 3,
	DIE_PANIC = 4,
	DIE_NMI = 5,
	DIE_DIE = 6,
	DIE_KERNELDEBUG = 7,
	DIE_TRAP = 8,
	DIE_GPF = 9,
	DIE_CALL = 10,
	DIE_PAGE_FAULT = 11,
	DIE_NMIUNKNOWN = 12,
};

/* What a faulting kernel instruction's memory operand suggests. */
enum kernel_gp_hint {
	GP_NO_HINT,
	GP_NON_CANONICAL,
	GP_CANONICAL,
};

/* decode_bug results. */
#define BUG_NONE 0xffff
#define BUG_UD2 0xfffe
#define BUG_UD1 0xfffd
#define BUG_UD1_UBSAN 0xfffc

/* Page-fault error-code bits. */
#define X86_PF_PROT (1UL << 0)
#define X86_PF_WRITE (1UL << 1)
#define X86_PF_USER (1UL << 2)
#define X86_PF_RSVD (1UL << 3)
#define X86_PF_INSTR (1UL << 4)
#define X86_PF_PK (1UL << 5)
#define X86_PF_SHSTK (1UL << 6)
#define X86_PF_SGX (1UL << 15)

extern "C" {
/* The stubs the IDT points at. */
void asm_exc_divide_error(void);
void asm_exc_debug(void);
void asm_exc_nmi(void);
void asm_exc_int3(void);
void asm_exc_overflow(void);
void asm_exc_bounds(void);
void asm_exc_invalid_op(void);
void asm_exc_device_not_available(void);
void asm_exc_double_fault(void);
void asm_exc_coproc_segment_overrun(void);
void asm_exc_invalid_tss(void);
void asm_exc_segment_not_present(void);
void asm_exc_stack_segment(void);
void asm_exc_general_protection(void);
void asm_exc_page_fault(void);
void asm_exc_spurious_interrupt_bug(void);
void asm_exc_coprocessor_error(void);
void asm_exc_alignment_check(void);
void asm_exc_control_protection(void);
void asm_exc_machine_check(void);
void asm_exc_simd_coprocessor_error(void);
void asm_exc_virtualization_exception(void);
void asm_common_interrupt(void);
void asm_spurious_interrupt(void);
extern const char irq_entries_start[];
extern const char spurious_entries_start[];
extern const char native_irq_return_iret[];
void asm_load_gs_index(unsigned int selector);
__noreturn void rewind_stack_and_make_dead(int signr);

/* The handlers they call. */
void exc_divide_error(struct pt_regs *regs);
void exc_overflow(struct pt_regs *regs);
void exc_bounds(struct pt_regs *regs);
void exc_invalid_op(struct pt_regs *regs);
void exc_device_not_available(struct pt_regs *regs);
void exc_coproc_segment_overrun(struct pt_regs *regs);
void exc_spurious_interrupt_bug(struct pt_regs *regs);
void exc_coprocessor_error(struct pt_regs *regs);
void exc_simd_coprocessor_error(struct pt_regs *regs);
void exc_virtualization_exception(struct pt_regs *regs);
void exc_invalid_tss(struct pt_regs *regs, unsigned long error_code);
void exc_segment_not_present(struct pt_regs *regs, unsigned long error_code);
void exc_stack_segment(struct pt_regs *regs, unsigned long error_code);
void exc_general_protection(struct pt_regs *regs, unsigned long error_code);
void exc_alignment_check(struct pt_regs *regs, unsigned long error_code);
void exc_control_protection(struct pt_regs *regs, unsigned long error_code);
void exc_page_fault(struct pt_regs *regs, unsigned long error_code);
void exc_int3(struct pt_regs *regs);
void exc_debug(struct pt_regs *regs);
void noist_exc_debug(struct pt_regs *regs);
void exc_machine_check(struct pt_regs *regs);
void noist_exc_machine_check(struct pt_regs *regs);
void exc_double_fault(struct pt_regs *regs, unsigned long error_code);
void exc_nmi(struct pt_regs *regs);
void common_interrupt(struct pt_regs *regs, unsigned long vector);
void spurious_interrupt(struct pt_regs *regs, unsigned long vector);

struct pt_regs *sync_regs(struct pt_regs *eregs);
struct pt_regs *fixup_bad_iret(struct pt_regs *bad_regs);

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     int sicode, void *addr);
void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr,
		   int signr, int sicode, void *addr);
void math_error(struct pt_regs *regs, int trapnr);
bool handle_bug(struct pt_regs *regs);
int decode_bug(unsigned long addr, s32 *imm, int *len);
int is_valid_bugaddr(unsigned long addr);
bool do_int3(struct pt_regs *regs);
void exc_debug_kernel(struct pt_regs *regs, unsigned long dr6);
void exc_debug_user(struct pt_regs *regs, unsigned long dr6);
bool gp_try_fixup_and_notify(struct pt_regs *regs, int trapnr, unsigned long error_code,
			     const char *str, unsigned long address);
enum kernel_gp_hint get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr);
bool always_true(void);
void trap_init(void);

/* The fix-ups of faulting kernel instructions. */
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
int ex_get_fixup_type(unsigned long ip);
void early_fixup_exception(struct pt_regs *regs, int trapnr);

/* Reporting kernel faults. */
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
int __die(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr);
void show_regs(struct pt_regs *regs);
void __show_regs(struct pt_regs *regs, int mode, const char *log_lvl);
void show_ip(struct pt_regs *regs, const char *loglvl);
void show_iret_regs(struct pt_regs *regs, const char *log_lvl);
void show_opcodes(struct pt_regs *regs, const char *loglvl);
void show_stack_regs(struct pt_regs *regs);
void show_stack(struct task_struct *task, unsigned long *sp, const char *loglvl);

/* Counted by show_unhandled_signals: whether user faults are logged. */
extern int show_unhandled_signals;

/* A kernel branch without a landing pad stops the kernel; "ibt=warn"
 * clears it at boot, nothing changes it later. */
extern bool ibt_fatal;
/* The boot self-test's branch target, which has no landing pad. */
void ibt_selftest_noendbr(void);
int ibt_setup(char *str);
}

/* A handler runs with interrupts on when the interrupted context had them
 * on, and turns them off again before it returns. */
static inline void cond_local_irq_enable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

static inline void cond_local_irq_disable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}
#endif /* __ASSEMBLY__ */
