// The control-protection exception (vector 21).
//
// Control-flow enforcement raises it in user mode when a return does not
// match the task's shadow stack, and in the kernel when an indirect branch
// lands anywhere but on an ENDBR64 while kernel indirect-branch tracking
// is on. A user fault is the task's SIGSEGV (SEGV_CPERR); a kernel one is
// fatal unless "ibt=warn" asked for a warning each time. A fault with the
// feature off is unexpected and warns once for the whole boot.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/traps.h>
#include <korvu/bug.h>
#include <korvu/entry-common.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm_fault.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/string.h>

/* The landing place of the boot self-test's branch without ENDBR64; the
 * handler recognises a fault there as the test passing. The image has no
 * landing pads, so the self-test never enables tracking to get here. */
asm(".pushsection .text, \"ax\"\n"
    ".globl ibt_selftest_noendbr\n"
    ".type ibt_selftest_noendbr, @function\n"
    "ibt_selftest_noendbr:\n\tnop\n\tret\n"
    ".size ibt_selftest_noendbr, . - ibt_selftest_noendbr\n"
    ".popsection");

namespace {

enum cp_error_code {
	CP_EC = (1 << 15) - 1,
	CP_RET = 1,
	CP_IRET = 2,
	CP_ENDBR = 3,
	CP_RSTRORSSP = 4,
	CP_SETSSBSY = 5,
	CP_ENCL = 1 << 15,
};

const char cp_err[][10] = {
	"unknown", "near ret", "far/iret", "endbranch", "rstorssp", "setssbsy",
};

/* The wait-for-ENDBRANCH bit of the saved code-segment word. */
constexpr unsigned long CS_WFE = 1UL << 18;

const char *cp_err_string(unsigned long error_code)
{
	unsigned long cpec = error_code & CP_EC;

	if (cpec >= ARRAY_SIZE(cp_err))
		cpec = 0;
	return cp_err[cpec];
}

void do_unexpected_cp(struct pt_regs *regs, unsigned long error_code)
{
	WARN_ONCE(1, "Unexpected %s #CP, error_code: %s\n", user_mode(regs) ? "user mode" : "kernel mode",
		  cp_err_string(error_code));
}

DEFINE_RATELIMIT_STATE(cpf_rate, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void do_user_cp_fault(struct pt_regs *regs, unsigned long error_code)
{
	struct task_struct *tsk = current;
	unsigned long ssp = 0;
	int err = 0;

	/* The pointer only appears in the report: a failed read gives 0. */
	ssp = native_read_msr_safe(MSR_IA32_PL3_SSP, &err);
	if (err)
		ssp = 0;
	cond_local_irq_enable(regs);

	tsk->thread.error_code = error_code;
	tsk->thread.trap_nr = X86_TRAP_CP;

	if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) && __ratelimit(&cpf_rate)) {
		printk(KERN_EMERG "%s[%d] control protection ip:%lx sp:%lx ssp:%lx error:%lx(%s)%s", tsk->comm,
		       task_pid_nr(tsk), regs->ip, regs->sp, ssp, error_code, cp_err_string(error_code),
		       (error_code & CP_ENCL) ? " in enclave" : "");
		print_vma_addr(KERN_CONT " in ", regs->ip);
		pr_cont("\n");
	}
	force_sig_fault(SIGSEGV, SEGV_CPERR, nullptr);
	cond_local_irq_disable(regs);
}

void do_kernel_cp_fault(struct pt_regs *regs, unsigned long error_code)
{
	if ((error_code & CP_EC) != CP_ENDBR) {
		do_unexpected_cp(regs, error_code);
		return;
	}
	if (unlikely(regs->ip == (unsigned long)&ibt_selftest_noendbr)) {
		regs->ax = 0;
		regs->cs &= ~CS_WFE;
		return;
	}
	pr_err("Missing ENDBR: %pS\n", (void *)instruction_pointer(regs));
	if (!ibt_fatal) {
		printk(KERN_DEFAULT CUT_HERE);
		__warn(__FILE__, __LINE__, (void *)regs->ip, TAINT_WARN, regs, nullptr);
		regs->cs &= ~CS_WFE;
		return;
	}
	BUG();
}

} // namespace

extern "C" {

bool ibt_fatal = true;

/* "off" keeps kernel tracking off on every processor; "warn" makes a
 * missing landing pad a warning. */
int __init ibt_setup(char *str)
{
	if (!strcmp(str, "off"))
		setup_clear_cpu_cap(X86_FEATURE_IBT);
	if (!strcmp(str, "warn"))
		ibt_fatal = false;
	return 1;
}

void exc_control_protection(struct pt_regs *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_enter(regs);

	if (user_mode(regs)) {
		if (cpu_feature_enabled(X86_FEATURE_USER_SHSTK))
			do_user_cp_fault(regs, error_code);
		else
			do_unexpected_cp(regs, error_code);
	} else {
		if (cpu_feature_enabled(X86_FEATURE_IBT))
			do_kernel_cp_fault(regs, error_code);
		else
			do_unexpected_cp(regs, error_code);
	}
	irqentry_exit(regs, state);
}

} // extern "C"

__setup("ibt=", ibt_setup);
