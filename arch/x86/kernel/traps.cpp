// The processor exception handlers.
//
// Each handler decides whether its exception is a kernel error, something the
// kernel repairs (an exception-table fix-up, a breakpoint it placed, a WARN)
// or a fault of the user program, which then receives a signal. A kernel
// fault that nothing claims ends in die(). The page fault, machine check and
// NMI have handlers of their own elsewhere.
#define pr_fmt(fmt) "traps: " fmt

#include <arch/cpu.h>
#include <arch/debugreg.h>
#include <arch/msr-index.h>
#include <arch/regset.h>
#include <arch/cpufeature.h>
#include <arch/current.h>
#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/insn-lite.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/stacktrace.h>
#include <arch/text-patching.h>
#include <arch/traps.h>
#include <arch/umip.h>
#include <korvu/bug.h>
#include <korvu/entry-common.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kdebug.h>
#include <korvu/kprobes.h>
#include <korvu/kernel.h>
#include <korvu/mm_fault.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <arch/uaccess.h>
#include <arch/vdso.h>

extern "C" {

/* Whether user faults without a handler are logged ("exception-trace"). */
int show_unhandled_signals = 1;

} // extern "C"

/* The address a trap is reported at. */
static void *error_get_trap_addr(struct pt_regs *regs) { return (void *)regs->ip; }

extern "C" {

bool always_true(void) { return true; }

int is_valid_bugaddr(unsigned long addr)
{
	if (addr < task_size_max())
		return 0;
	/* UD2, as it lies in memory. */
	return *(const u16 *)addr == 0x0b0f;
}

/*
 * Classifies the trap instruction at addr: UD2 (0F 0B), or UD1 (0F B9) with
 * its ModRM operand, whose displacement is the immediate. One 0x67 prefix
 * may come first.
 */
int decode_bug(unsigned long addr, s32 *imm, int *len)
{
	unsigned long start = addr;
	u8 v;

	if (addr < task_size_max())
		return BUG_NONE;

	v = *(const u8 *)(addr++);
	if (v == 0x67)
		v = *(const u8 *)(addr++);
	if (v != 0x0f)
		return BUG_NONE;

	v = *(const u8 *)(addr++);
	if (v == 0x0b) {
		*len = addr - start;
		return BUG_UD2;
	}
	if (v != 0xb9)
		return BUG_NONE;

	v = *(const u8 *)(addr++); /* ModRM */
	unsigned int mod = v >> 6, reg = (v >> 3) & 7, rm = v & 7;

	if (mod != 3 && rm == 4)
		addr++; /* SIB */
	*imm = 0;
	switch (mod) {
	case 0:
		if (rm == 5)
			addr += 4; /* disp32, skipped */
		break;
	case 1:
		*imm = *(const s8 *)addr;
		addr += 1;
		break;
	case 2:
		*imm = *(const s32 *)addr;
		addr += 4;
		break;
	case 3:
		break;
	}
	*len = addr - start;
	return reg ? BUG_UD1 : BUG_UD1_UBSAN;
}

bool handle_bug(struct pt_regs *regs)
{
	bool handled = false;
	int ud_type, ud_len = 0;
	s32 ud_imm;

	ud_type = decode_bug(regs->ip, &ud_imm, &ud_len);
	if (ud_type == BUG_NONE)
		return false;

	/* A WARN continues where it stopped, with the interrupted context's
	 * interrupt state. */
	cond_local_irq_enable(regs);
	if (ud_type == BUG_UD2 && report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += ud_len;
		handled = true;
	}
	cond_local_irq_disable(regs);
	return handled;
}

/* The exception-trace line of a user fault nobody handles: the task, the
 * kind and description of the fault, where it was, and the mapping that
 * holds the instruction. */
static void show_signal(struct task_struct *tsk, int signr, const char *type, const char *desc, struct pt_regs *regs,
			long error_code)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	if (show_unhandled_signals && unhandled_signal(tsk, signr) && __ratelimit(&rs)) {
		pr_info("%s[%d] %s%s ip:%lx sp:%lx error:%lx", tsk->comm, task_pid_nr(tsk), type, desc, regs->ip,
			regs->sp, error_code);
		print_vma_addr(KERN_CONT " in ", regs->ip);
		pr_cont("\n");
	}
}

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     int sicode, void *addr)
{
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, error_code, 0))
			return;
		die(str, regs, error_code);
		/* A die notifier claimed the fault: go on as for user mode. */
	}

	/* A vDSO instruction that may fault hands the fault to its caller. */
	if (fixup_vdso_exception(regs, trapnr, (unsigned long)error_code, 0))
		return;
	current->thread.trap_nr = trapnr;
	current->thread.error_code = error_code;
	show_signal(current, signr, "trap ", str, regs, error_code);
	if (!sicode)
		force_sig(signr);
	else
		force_sig_fault(signr, sicode, addr);
}

void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr,
		   int signr, int sicode, void *addr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	cond_local_irq_enable(regs);
	do_trap(trapnr, signr, str, regs, error_code, sicode, addr);
	cond_local_irq_disable(regs);
}

/* The simple handlers: entry bookkeeping around do_error_trap. */
#define SIMPLE_TRAP(name, trapnr, str, signr, sicode, addr_expr)                          \
	void exc_##name(struct pt_regs *regs)                                            \
	{                                                                                \
		irqentry_state_t state = irqentry_enter(regs);                           \
		do_error_trap(regs, 0, str, trapnr, signr, sicode, addr_expr);           \
		irqentry_exit(regs, state);                                              \
	}

#define SIMPLE_TRAP_ERRCODE(name, trapnr, str, signr)                                    \
	void exc_##name(struct pt_regs *regs, unsigned long error_code)                  \
	{                                                                                \
		irqentry_state_t state = irqentry_enter(regs);                           \
		do_error_trap(regs, error_code, str, trapnr, signr, 0, nullptr);         \
		irqentry_exit(regs, state);                                              \
	}

SIMPLE_TRAP(divide_error, X86_TRAP_DE, "divide error", SIGFPE, FPE_INTDIV, error_get_trap_addr(regs))
SIMPLE_TRAP(overflow, X86_TRAP_OF, "overflow", SIGSEGV, 0, nullptr)
SIMPLE_TRAP(coproc_segment_overrun, X86_TRAP_OLD_MF, "coprocessor segment overrun", SIGFPE, 0,
	    nullptr)
SIMPLE_TRAP_ERRCODE(invalid_tss, X86_TRAP_TS, "invalid TSS", SIGSEGV)
SIMPLE_TRAP_ERRCODE(segment_not_present, X86_TRAP_NP, "segment not present", SIGBUS)
SIMPLE_TRAP_ERRCODE(stack_segment, X86_TRAP_SS, "stack segment", SIGBUS)

void exc_invalid_op(struct pt_regs *regs)
{
	irqentry_state_t state;

	/* A WARN is finished without entry bookkeeping. */
	if (!user_mode(regs) && handle_bug(regs))
		return;

	state = irqentry_enter(regs);
	do_error_trap(regs, 0, "invalid opcode", X86_TRAP_UD, SIGILL, ILL_ILLOPN,
		      error_get_trap_addr(regs));
	irqentry_exit(regs, state);
}

void exc_bounds(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);

	if (notify_die(DIE_TRAP, "bounds", regs, 0, X86_TRAP_BR, SIGSEGV) == NOTIFY_STOP)
		goto out;
	cond_local_irq_enable(regs);
	if (!user_mode(regs))
		die("bounds", regs, 0);
	do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, 0, 0, nullptr);
	cond_local_irq_disable(regs);
out:
	irqentry_exit(regs, state);
}

/* A split-lock access by a user task: see the Intel processor set-up. */

void exc_alignment_check(struct pt_regs *regs, unsigned long error_code)
{
	const char *str = "alignment check";
	irqentry_state_t state = irqentry_enter(regs);

	if (notify_die(DIE_TRAP, str, regs, error_code, X86_TRAP_AC, SIGBUS) == NOTIFY_STOP)
		goto out;
	if (!user_mode(regs))
		die("Split lock detected\n", regs, error_code);

	local_irq_enable();
	if (!handle_user_split_lock(regs, error_code))
		do_trap(X86_TRAP_AC, SIGBUS, "alignment check", regs, error_code, BUS_ADRALN, nullptr);
	local_irq_disable();
out:
	irqentry_exit(regs, state);
}

void math_error(struct pt_regs *regs, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";
	int si_code;

	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (fixup_exception(regs, trapnr, 0, 0))
			goto exit;
		if (notify_die(DIE_TRAP, str, regs, 0, trapnr, SIGFPE) != NOTIFY_STOP)
			die(str, regs, 0);
		goto exit;
	}
	/* User mode: the signal code comes from the task's saved state. */
	fpu_sync_fpstate(x86_task_fpu(current));
	current->thread.trap_nr = trapnr;
	current->thread.error_code = 0;
	si_code = fpu__exception_code(x86_task_fpu(current), trapnr);
	/* A spurious exception: the instruction runs again. */
	if (si_code)
		force_sig_fault(SIGFPE, si_code, error_get_trap_addr(regs));
exit:
	cond_local_irq_disable(regs);
}

void exc_coprocessor_error(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);

	math_error(regs, X86_TRAP_MF);
	irqentry_exit(regs, state);
}

void exc_simd_coprocessor_error(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);

	math_error(regs, X86_TRAP_XF);
	irqentry_exit(regs, state);
}

void exc_spurious_interrupt_bug(struct pt_regs *regs)
{
	/* Old processors raise this after a spurious interrupt; nothing to do. */
	irqentry_state_t state = irqentry_enter(regs);

	irqentry_exit(regs, state);
}

/* A use of a dynamically enabled extended-state feature (XFD) the task has
 * not asked for. */
static bool handle_xfd_event(struct pt_regs *regs)
{
	u64 xfd_err;

	if (!boot_cpu_has(X86_FEATURE_XFD))
		return false;
	rdmsrl(MSR_IA32_XFD_ERR, xfd_err);
	if (!xfd_err)
		return false;
	wrmsrl(MSR_IA32_XFD_ERR, 0);
	if (WARN_ON(!user_mode(regs)))
		return false;
	/* The first use of a component the task may have: a buffer large
	 * enough, and XFD off for it. */
	local_irq_enable();
	switch (xfd_enable_feature(xfd_err)) {
	case -EPERM:
		force_sig_fault(SIGILL, ILL_ILLOPC, error_get_trap_addr(regs));
		break;
	case -EFAULT:
		force_sig(SIGSEGV);
		break;
	}
	local_irq_disable();
	return true;
}

void exc_device_not_available(struct pt_regs *regs)
{
	unsigned long cr0 = native_read_cr0();
	irqentry_state_t state = irqentry_enter(regs);

	if (handle_xfd_event(regs))
		goto out;

	if (WARN(cr0 & X86_CR0_TS, "CR0.TS was set")) {
		/* The kernel never sets TS: clear it and retry. */
		__native_write_cr0(cr0 & ~X86_CR0_TS);
	} else {
		die("unexpected #NM exception", regs, 0);
	}
out:
	irqentry_exit(regs, state);
}

bool do_int3(struct pt_regs *regs)
{
	return notify_die(DIE_INT3, "int3", regs, 0, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP;
}

void exc_int3(struct pt_regs *regs)
{
	if (user_mode(regs)) {
		irqentry_enter_from_user_mode(regs);
		if (!do_int3(regs)) {
			cond_local_irq_enable(regs);
			do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, 0, 0, nullptr);
			cond_local_irq_disable(regs);
		}
		irqentry_exit_to_user_mode(regs);
	} else {
		irqentry_state_t state;

		/* A site being patched: emulated before anything else. */
		if (poke_int3_handler(regs))
			return;
		state = irqentry_nmi_enter(regs);
		if (!kprobe_int3_handler(regs) && !do_int3(regs))
			die("int3", regs, 0);
		irqentry_nmi_exit(regs, state);
	}
}

/* Disables hardware breakpoints while the debug handler runs, unless under
 * a hypervisor none of them is enabled. */
static unsigned long local_db_save(void)
{
	unsigned long dr7;

	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) &&
	    !(this_cpu_read(cpu_dr7) & DR_GLOBAL_ENABLE_MASK))
		return 0;
	dr7 = native_get_debugreg(7) & ~DR7_RESET_VALUE;
	if (dr7)
		native_set_debugreg(7, DR7_RESET_VALUE);
	return dr7;
}

static void local_db_restore(unsigned long dr7)
{
	if (dr7)
		native_set_debugreg(7, dr7);
}

/* Reads DR6, resets it, and returns it with every set bit meaning its
 * condition is present. */
static unsigned long debug_read_reset_dr6(void)
{
	unsigned long dr6 = native_get_debugreg(6);

	native_set_debugreg(6, DR6_RESERVED);
	return dr6 ^ DR6_RESERVED;
}

static bool notify_debug(struct pt_regs *regs, unsigned long *dr6)
{
	return notify_die(DIE_DEBUG, "debug", regs, (long)dr6, 0, SIGTRAP) == NOTIFY_STOP;
}

void exc_debug_kernel(struct pt_regs *regs, unsigned long dr6)
{
	unsigned long dr7 = local_db_save();
	irqentry_state_t state = irqentry_nmi_enter(regs);

	WARN_ON_ONCE(user_mode(regs));
	/* The processor clears branch stepping on every debug exception. */
	if (test_thread_flag(TF_BLOCKSTEP)) {
		unsigned long debugctl;

		rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
		debugctl |= DEBUGCTLMSR_BTF;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}
	/* The SYSENTER single-step needs the 32-bit entry, which does not
	 * exist. */
	if (dr6 && !notify_debug(regs, &dr6) && WARN_ON_ONCE(dr6 & DR_STEP))
		regs->flags &= ~X86_EFLAGS_TF;

	irqentry_nmi_exit(regs, state);
	local_db_restore(dr7);
}

/* Sends the debug trap to a user task: the step, a tracer's breakpoint,
 * or an INT1. */
void exc_debug_user(struct pt_regs *regs, unsigned long dr6)
{
	bool icebp;

	WARN_ON_ONCE(!user_mode(regs));
	irqentry_enter_from_user_mode(regs);
	/* The step is what the tracer reads in DR6; the breakpoint handlers
	 * add their own bits. */
	current->thread.virtual_dr6 = dr6 & DR_STEP;
	clear_thread_flag(TF_BLOCKSTEP);
	/* An INT1 (ICEBP) sets no DR6 bit. */
	icebp = !dr6;
	if (!notify_debug(regs, &dr6)) {
		local_irq_enable();
		dr6 |= current->thread.virtual_dr6;
		if (dr6 & (DR_STEP | DR_TRAP_BITS) || icebp) {
			int code = dr6 & DR_STEP ? TRAP_TRACE
				 : dr6 & DR_TRAP_BITS ? TRAP_HWBKPT : TRAP_BRKPT;

			send_sigtrap(regs, 0, code);
		}
		local_irq_disable();
	}
	irqentry_exit_to_user_mode(regs);
}

void exc_debug(struct pt_regs *regs) { exc_debug_kernel(regs, debug_read_reset_dr6()); }

void noist_exc_debug(struct pt_regs *regs) { exc_debug_user(regs, debug_read_reset_dr6()); }

static void handle_stack_overflow(struct pt_regs *regs, unsigned long fault_address,
				  struct stack_info *info)
{
	const char *name = stack_type_name(info->type);

	printk(KERN_EMERG "BUG: %s stack guard page was hit at %p (stack is %p..%p)\n", name,
	       (void *)fault_address, info->begin, info->end);
	die("stack guard page", regs, 0);
	panic("%s stack guard hit", name);
}

void exc_double_fault(struct pt_regs *regs, unsigned long error_code)
{
	static const char str[] = "double fault";
	unsigned long address = read_cr2();
	struct stack_info info;

	irqentry_nmi_enter(regs);
	notify_die(DIE_TRAP, str, regs, error_code, X86_TRAP_DF, SIGSEGV);

	/* CR2 on no stack, but one page above it on one: a guard page. */
	if (!get_stack_info_noinstr((unsigned long *)address, nullptr, &info) &&
	    get_stack_info_noinstr((unsigned long *)(address + PAGE_SIZE), nullptr, &info))
		handle_stack_overflow(regs, address, &info);

	pr_emerg("PANIC: double fault, error_code: 0x%lx\n", error_code);
	die("double fault", regs, error_code);
	panic("Machine halted.");
}

#define GPFSTR "general protection fault"

bool gp_try_fixup_and_notify(struct pt_regs *regs, int trapnr, unsigned long error_code,
			     const char *str, unsigned long address)
{
	/* A fault in a probed instruction's copy is the instruction's own. */
	kprobe_page_fault(regs, (unsigned int)trapnr);
	if (fixup_exception(regs, trapnr, error_code, address))
		return true;
	return notify_die(DIE_GPF, str, regs, error_code, trapnr, SIGSEGV) == NOTIFY_STOP;
}

/*
 * Finds the memory operand of the faulting kernel instruction: a #GP with
 * error code 0 is most often an access through a non-canonical pointer.
 */
enum kernel_gp_hint get_kernel_gp_address(struct pt_regs *regs, unsigned long *addr)
{
	u8 insn_buf[MAX_INSN_SIZE];
	struct insn_lite insn;
	unsigned long last;

	if (copy_from_kernel_nofault(insn_buf, (void *)regs->ip, MAX_INSN_SIZE))
		return GP_NO_HINT;
	if (insn_lite_decode(&insn, insn_buf, MAX_INSN_SIZE) || !insn.has_modrm || insn.modrm_mod == 3)
		return GP_NO_HINT;
	*addr = insn_lite_addr_ref(&insn, regs, regs->ip);

	if (*addr >= (pgtable_l5_enabled() ? 0xFF00000000000000UL : 0xFFFF800000000000UL))
		return GP_CANONICAL;
	last = *addr + insn.opnd_bytes - 1;
	if (last <= (pgtable_l5_enabled() ? 0x00FFFFFFFFFFFFFFUL : 0x00007FFFFFFFFFFFUL))
		return GP_CANONICAL;
	return GP_NON_CANONICAL;
}

/* Under the emulated I/O privilege level 3 the real level stays 0, so
 * CLI and STI fault where a program that asked for level 3 expects them
 * to work: they are skipped as no-ops, with one notice per task. Only the
 * flat user code segments are looked at, whose base is 0. */
static bool fixup_iopl_exception(struct pt_regs *regs)
{
	struct thread_struct *t = &current->thread;
	unsigned char byte;

	if (t->iopl_emul != 3 || (regs->cs != __USER_CS && regs->cs != __USER32_CS))
		return false;
	if (get_user(byte, (unsigned char __user *)regs->ip) || (byte != 0xfa && byte != 0xfb))
		return false;
	if (!t->iopl_warn) {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

		if (__ratelimit(&rs)) {
			pr_err("%s[%d] attempts to use CLI/STI, pretending it's a NOP, ip:%lx", current->comm,
			       task_pid_nr(current), regs->ip);
			print_vma_addr(KERN_CONT " in ", regs->ip);
			pr_cont("\n");
		}
		t->iopl_warn = 1;
	}
	regs->ip += 1;
	return true;
}

void exc_general_protection(struct pt_regs *regs, unsigned long error_code)
{
	char desc[sizeof(GPFSTR) + 50 + 2 * sizeof(unsigned long) + 1] = GPFSTR;
	enum kernel_gp_hint hint = GP_NO_HINT;
	unsigned long gp_addr = 0;
	irqentry_state_t state = irqentry_enter(regs);

	cond_local_irq_enable(regs);

	if (user_mode(regs)) {
		if (boot_cpu_has(X86_FEATURE_UMIP) && fixup_umip_exception(regs))
			goto exit;
		if (fixup_iopl_exception(regs))
			goto exit;
		if (fixup_vdso_exception(regs, X86_TRAP_GP, error_code, 0))
			goto exit;
		current->thread.trap_nr = X86_TRAP_GP;
		current->thread.error_code = error_code;
		show_signal(current, SIGSEGV, "", desc, regs, error_code);
		force_sig(SIGSEGV);
		goto exit;
	}

	if (gp_try_fixup_and_notify(regs, X86_TRAP_GP, error_code, desc, 0))
		goto exit;

	if (error_code)
		snprintf(desc, sizeof(desc), "segment-related " GPFSTR);
	else
		hint = get_kernel_gp_address(regs, &gp_addr);

	if (hint != GP_NO_HINT)
		snprintf(desc, sizeof(desc), GPFSTR ", %s 0x%lx",
			 hint == GP_NON_CANONICAL ? "probably for non-canonical address"
						  : "maybe for address",
			 gp_addr);
	/* Only a non-canonical address is worth reporting as the cause. */
	if (hint != GP_NON_CANONICAL)
		gp_addr = 0;
	die_addr(desc, regs, error_code, gp_addr);
exit:
	cond_local_irq_disable(regs);
	irqentry_exit(regs, state);
}

/*
 * A virtualization exception is raised only inside a TDX guest, which this
 * kernel does not support: no exception information can be read, so the
 * fault is treated as unhandled.
 */
void exc_virtualization_exception(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);

	cond_local_irq_enable(regs);
	if (user_mode(regs)) {
		force_sig(SIGSEGV);
	} else if (!gp_try_fixup_and_notify(regs, X86_TRAP_VE, 0, "VE fault", 0)) {
		die_addr("VE fault", regs, 0, 0);
	}
	cond_local_irq_disable(regs);
	irqentry_exit(regs, state);
}

/* Moves a frame built on the entry stack to the top of the task stack. */
struct pt_regs *sync_regs(struct pt_regs *eregs)
{
	struct pt_regs *regs = (struct pt_regs *)current_top_of_stack() - 1;

	if (regs != eregs)
		*regs = *eregs;
	return regs;
}

/*
 * The IRET to user mode faulted: rebuild the frame as if the fault had
 * happened in user mode just after it, from the words the IRET was reading
 * and the registers of the faulting frame.
 */
struct pt_regs *fixup_bad_iret(struct pt_regs *bad_regs)
{
	struct pt_regs tmp, *new_stack;

	memset(&tmp, 0, sizeof(tmp));
	new_stack = (struct pt_regs *)this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0 - 1;
	memcpy(&tmp.ip, (void *)bad_regs->sp, 5 * 8);
	memcpy(&tmp, bad_regs, offsetof(struct pt_regs, ip));
	memcpy(new_stack, &tmp, sizeof(tmp));
	BUG_ON(!user_mode(new_stack));
	return new_stack;
}

void __init trap_init(void)
{
	/* Every possible CPU's entry area is mapped before any is used. The
	 * exception stacks are used where they lie in the per-CPU areas,
	 * except under page-table isolation, where only the entry area's
	 * aliases of them are mapped while user code runs. */
	setup_cpu_entry_areas();
	cpu_init_exception_handling(true);
	idt_setup_traps();
	cpu_init();
}

} // extern "C"
