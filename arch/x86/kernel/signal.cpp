// Signal delivery on 64-bit x86: the restart of an interrupted system call,
// the handler frame on the user stack, and the signal-return calls reading
// it back.
//
// The frames are user ABI: the 64-bit real-time frame (struct rt_sigframe)
// and, for actions installed through a 32-bit call (SA_IA32_ABI), the
// 32-bit legacy and real-time frames (sigframe_ia32, rt_sigframe_ia32).
// Each is written field by field in one user-access window, and the
// registers are redirected only after every write succeeded, so a failed
// delivery leaves them as they were. Everything here runs in the task
// being signalled, on its way back to user mode.
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/segment.h>
#include <arch/sigframe.h>
#include <arch/special_insns.h>
#include <arch/thread_info.h>
#include <arch/uaccess.h>
#include <arch/vdso.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kstrtox.h>
#include <korvu/kernel.h>
#include <korvu/mm_fault.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rseq.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "fpu/internal.h"
#include "tls.h"

namespace {

/* The rflags bits a frame may set: CF PF AF ZF SF TF DF OF AC and RF. */
constexpr unsigned long FIX_EFLAGS = 0x50DD5UL;

/* Flags a handler starts without. */
constexpr unsigned long HANDLER_CLEAR_FLAGS = X86_EFLAGS_TF | X86_EFLAGS_DF | X86_EFLAGS_RF;

/* The length of SYSCALL and INT 0x80. */
constexpr unsigned long SYSCALL_INSN_LEN = 2;
constexpr unsigned long NR_RESTART_SYSCALL_64 = 219;
constexpr unsigned long NR_RESTART_SYSCALL_32 = 0;

/* Status bit: a tracer wrote the registers of a 32-bit task. */
constexpr u32 STATUS_REGS_POKED = 0x0004;

bool user_64bit_cs(unsigned long cs) { return cs == __USER_CS; }

/* Whether SS names a usable 64-bit stack segment: present, privilege 3, a
 * writable data segment. Anything else is replaced by the user data
 * selector, so that the return to user mode cannot fault on it. */
bool ss_usable(unsigned long ss)
{
	unsigned int ar;
	bool ok;

	if (ss == __USER_DS)
		return true;
	asm("lar %k[sel], %[ar]\n\t"
	    "setz %[ok]"
	    : [ar] "=r"(ar), [ok] "=qm"(ok)
	    : [sel] "r"((unsigned int)(ss & 0xffff))
	    : "cc");
	return ok && (ar & 0xFA00) == 0xF200;
}

sigset_t *sigmask_to_save(void)
{
	return current->restore_sigmask ? &current->saved_sigmask : &current->blocked;
}

/* The register half of the frame; a fault ends the window at label. */
#define unsafe_put_sigcontext(sc, fp, regs, set, label)                     \
	do {                                                                \
		unsafe_put_user((regs)->r8, &(sc)->r8, label);              \
		unsafe_put_user((regs)->r9, &(sc)->r9, label);              \
		unsafe_put_user((regs)->r10, &(sc)->r10, label);            \
		unsafe_put_user((regs)->r11, &(sc)->r11, label);            \
		unsafe_put_user((regs)->r12, &(sc)->r12, label);            \
		unsafe_put_user((regs)->r13, &(sc)->r13, label);            \
		unsafe_put_user((regs)->r14, &(sc)->r14, label);            \
		unsafe_put_user((regs)->r15, &(sc)->r15, label);            \
		unsafe_put_user((regs)->di, &(sc)->di, label);              \
		unsafe_put_user((regs)->si, &(sc)->si, label);              \
		unsafe_put_user((regs)->bp, &(sc)->bp, label);              \
		unsafe_put_user((regs)->bx, &(sc)->bx, label);              \
		unsafe_put_user((regs)->dx, &(sc)->dx, label);              \
		unsafe_put_user((regs)->ax, &(sc)->ax, label);              \
		unsafe_put_user((regs)->cx, &(sc)->cx, label);              \
		unsafe_put_user((regs)->sp, &(sc)->sp, label);              \
		unsafe_put_user((regs)->ip, &(sc)->ip, label);              \
		unsafe_put_user((regs)->flags, &(sc)->flags, label);        \
		unsafe_put_user((u16)(regs)->cs, &(sc)->cs, label);         \
		unsafe_put_user((u16)0, &(sc)->gs, label);                  \
		unsafe_put_user((u16)0, &(sc)->fs, label);                  \
		unsafe_put_user((u16)(regs)->ss, &(sc)->ss, label);         \
		unsafe_put_user(current->thread.error_code, &(sc)->err, label); \
		unsafe_put_user(current->thread.trap_nr, &(sc)->trapno, label); \
		unsafe_put_user((u64)(set)->sig, &(sc)->oldmask, label);    \
		unsafe_put_user(current->thread.cr2, &(sc)->cr2, label);    \
		unsafe_put_user((u64)(unsigned long)(fp), &(sc)->fpstate, label); \
	} while (0)

/* Reads the registers back from a frame; the restart of whatever call was
 * interrupted is off. */
bool restore_sigcontext(struct pt_regs *regs, struct sigcontext_64 __user *usc, unsigned long uc_flags)
{
	struct sigcontext_64 sc;

	/* Nothing interrupted can be restarted any more. */
	current->restart_block.fn = do_no_restart_syscall;
	if (copy_from_user(&sc, usc, offsetof(struct sigcontext_64, reserved1)))
		return false;

	regs->bx = sc.bx;
	regs->cx = sc.cx;
	regs->dx = sc.dx;
	regs->si = sc.si;
	regs->di = sc.di;
	regs->bp = sc.bp;
	regs->ax = sc.ax;
	regs->sp = sc.sp;
	regs->ip = sc.ip;
	regs->r8 = sc.r8;
	regs->r9 = sc.r9;
	regs->r10 = sc.r10;
	regs->r11 = sc.r11;
	regs->r12 = sc.r12;
	regs->r13 = sc.r13;
	regs->r14 = sc.r14;
	regs->r15 = sc.r15;
	/* A frame cannot raise its privilege. */
	regs->cs = sc.cs | 0x03;
	regs->ss = sc.ss | 0x03;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	regs->orig_ax = -1UL;

	/* Old programs built the frame with a garbage SS: replace an unusable
	 * one unless the frame asks for its SS to be taken as is. */
	if (!(uc_flags & UC_STRICT_RESTORE_SS) && user_64bit_cs(regs->cs) && !ss_usable(regs->ss))
		regs->ss = __USER_DS;

	return fpu__restore_sig((void __user *)sc.fpstate, 0);
}

DEFINE_RATELIMIT_STATE(sigframe_ratelimit, 5 * HZ, 10);

/* The result of the interrupted call, as a 32-bit call would see it. */
long syscall_result(const struct pt_regs *regs)
{
	if (current->thread_info.status & (TS_COMPAT | STATUS_REGS_POKED))
		return (long)(int)regs->ax;
	return (long)regs->ax;
}

/* Makes the interrupted call run again when the task returns. */
void restart_call(struct pt_regs *regs)
{
	regs->ax = regs->orig_ax;
	regs->ip -= SYSCALL_INSN_LEN;
}

/* A handler runs: the call the signal interrupted returns -EINTR or runs
 * again, as its result and the action ask. */
void handle_syscall_restart(struct pt_regs *regs, const struct k_sigaction *ka)
{
	switch (syscall_result(regs)) {
	case -ERESTART_RESTARTBLOCK:
	case -ERESTARTNOHAND:
		regs->ax = -EINTR;
		break;
	case -ERESTARTSYS:
		if (!(ka->sa_flags & SA_RESTART)) {
			regs->ax = -EINTR;
			break;
		}
		restart_call(regs);
		break;
	case -ERESTARTNOINTR:
		restart_call(regs);
		break;
	}
}

int setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	if (ksig->ka.sa_flags & SA_IA32_ABI) {
		if (ksig->ka.sa_flags & SA_SIGINFO)
			return ia32_setup_rt_frame(ksig, regs);
		return ia32_setup_frame(ksig, regs);
	}
	return x64_setup_rt_frame(ksig, regs);
}

/* The 32-bit register half of a frame; a fault ends the window at label.
 * Selectors come from the live segment registers, which still hold the
 * task's own. */
#define unsafe_put_sigcontext32(sc, fp, regs, set, label)                          \
	do {                                                                       \
		unsafe_put_user((u32)savesegment(gs), &(sc)->gs, label);           \
		unsafe_put_user((u32)savesegment(fs), &(sc)->fs, label);           \
		unsafe_put_user((u32)savesegment(es), &(sc)->es, label);           \
		unsafe_put_user((u32)savesegment(ds), &(sc)->ds, label);           \
		unsafe_put_user((u32)(regs)->di, &(sc)->di, label);                \
		unsafe_put_user((u32)(regs)->si, &(sc)->si, label);                \
		unsafe_put_user((u32)(regs)->bp, &(sc)->bp, label);                \
		unsafe_put_user((u32)(regs)->sp, &(sc)->sp, label);                \
		unsafe_put_user((u32)(regs)->bx, &(sc)->bx, label);                \
		unsafe_put_user((u32)(regs)->dx, &(sc)->dx, label);                \
		unsafe_put_user((u32)(regs)->cx, &(sc)->cx, label);                \
		unsafe_put_user((u32)(regs)->ax, &(sc)->ax, label);                \
		unsafe_put_user((u32)current->thread.trap_nr, &(sc)->trapno, label); \
		unsafe_put_user((u32)current->thread.error_code, &(sc)->err, label); \
		unsafe_put_user((u32)(regs)->ip, &(sc)->ip, label);                \
		unsafe_put_user((u32)(regs)->cs, &(sc)->cs, label);                \
		unsafe_put_user((u32)(regs)->flags, &(sc)->flags, label);          \
		unsafe_put_user((u32)(regs)->sp, &(sc)->sp_at_signal, label);      \
		unsafe_put_user((u32)(regs)->ss, &(sc)->ss, label);                \
		unsafe_put_user((u32)(unsigned long)(fp), &(sc)->fpstate, label);  \
		unsafe_put_user((u32)(set)->sig, &(sc)->oldmask, label);           \
		unsafe_put_user((u32)current->thread.cr2, &(sc)->cr2, label);      \
	} while (0)

/* Where a 32-bit handler returns: the action's restorer, else the 32-bit
 * vDSO's stub at offset, else the frame's own code. That last one also
 * serves real-time frames, for which the vDSO's offset alone would be no
 * address when the process has no 32-bit vDSO (none, or the 64-bit one
 * of a 64-bit program that installed the action by a 32-bit call). */
unsigned long ia32_return_address(const struct ksignal *ksig, long vdso_offset, const void __user *own_code)
{
	struct mm_struct *mm = current->mm;

	if (ksig->ka.sa_flags & SA_RESTORER)
		return (unsigned long)ksig->ka.sa_restorer;
	if (mm->context.vdso && mm->context.vdso_image == &vdso_image_32)
		return (unsigned long)mm->context.vdso + (unsigned long)vdso_offset;
	return (unsigned long)own_code;
}

/* The frames' own return code, as the 8 bytes appear in memory: "pop
 * %eax; mov $119, %eax; int $0x80" (sigreturn), and "mov $173, %eax; int
 * $0x80" and a pad byte (rt_sigreturn). Debuggers know the frames by it. */
constexpr u64 SIGRETURN_CODE = 0x80cd00000077b858ULL;
constexpr u64 RT_SIGRETURN_CODE = 0x0080cd000000adb8ULL;

/* A record inside a packed 32-bit frame; every one sits at a multiple of
 * four bytes from the frame's start. */
template <typename T> T __user *frame_field(const void __user *frame, size_t offset)
{
	return (T __user *)((unsigned long)frame + offset);
}

/* A handler in 32-bit code starts with flat data selectors. */
void redirect_to_ia32_handler(struct ksignal *ksig, struct pt_regs *regs, unsigned long frame, unsigned long dx,
			      unsigned long cx)
{
	regs->sp = frame;
	regs->ip = (unsigned long)ksig->ka.sa_handler;
	regs->ax = (unsigned long)ksig->sig;
	regs->dx = dx;
	regs->cx = cx;
	loadsegment(ds, __USER_DS);
	loadsegment(es, __USER_DS);
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
}

/* Reads a 32-bit frame's registers back; the restart of whatever call was
 * interrupted is off. */
bool ia32_restore_sigcontext(struct pt_regs *regs, struct sigcontext_32 __user *usc)
{
	struct sigcontext_32 sc;

	current->restart_block.fn = do_no_restart_syscall;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return false;

	regs->bx = sc.bx;
	regs->cx = sc.cx;
	regs->dx = sc.dx;
	regs->si = sc.si;
	regs->di = sc.di;
	regs->bp = sc.bp;
	regs->ax = sc.ax;
	regs->sp = sc.sp;
	regs->ip = sc.ip;
	/* A frame cannot raise its privilege. */
	regs->cs = sc.cs | 0x03;
	regs->ss = sc.ss | 0x03;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	regs->orig_ax = -1UL;

	/* The data selectors, GS first; a null selector (0 to 3) stays as it
	 * is, any other gets user privilege, and a register is written only
	 * when it changes. */
	auto user_sel = [](u32 sel) -> u16 { return (u16)(sel <= 3 ? sel : sel | 3); };
	u16 gs = user_sel(sc.gs), fs = user_sel(sc.fs), ds = user_sel(sc.ds), es = user_sel(sc.es);
	if (savesegment(gs) != gs)
		pv_ops.cpu.load_gs_index(gs);
	if (savesegment(fs) != fs)
		loadsegment(fs, fs);
	if (savesegment(ds) != ds)
		loadsegment(ds, ds);
	if (savesegment(es) != es)
		loadsegment(es, es);

	return fpu__restore_sig(compat_ptr(sc.fpstate), 1);
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	int failed;

	if (regs->orig_ax != -1UL)
		handle_syscall_restart(regs, &ksig->ka);

	/* The section a restartable sequence was in is aborted. */
	local_irq_disable();
	current->rseq_event_mask |= RSEQ_EVENT_SIGNAL;
	local_irq_enable();
	rseq_handle_notify_resume(ksig, regs);

	failed = setup_rt_frame(ksig, regs) < 0;
	if (!failed) {
		/* The handler starts with the flags and FPU state of a fresh
		 * call: no trap flag, string ops going up, and a clean FPU. */
		regs->flags &= ~HANDLER_CLEAR_FLAGS;
		fpu__clear_user_states(x86_task_fpu(current));
	}
	/* Single-stepping under a tracer is not built: nobody steps. */
	signal_setup_done(failed, ksig, 0);
}

} // namespace

extern "C" {

unsigned long max_frame_size;
unsigned long fpu_default_state_size;
bool strict_sigaltstack_size;

void __user *get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size, void __user **fpstate)
{
	const struct sigframe_altstack ss = {current->sas_ss_sp, current->sas_ss_size, current->sas_ss_flags};
	unsigned long buf_fx = 0, math_size = 0, fp = 0, sp, legacy_top = 0;
	const unsigned long sa_flags = ksig->ka.sa_flags;
	const bool ia32 = sa_flags & SA_IA32_ABI;
	u32 pkru = 0;

	/* Old 32-bit programs named their signal stack in the restorer
	 * field, with a stack segment of their own. */
	if (ia32 && regs->ss != __USER_DS && !(sa_flags & SA_RESTORER) && ksig->ka.sa_restorer)
		legacy_top = (unsigned long)ksig->ka.sa_restorer;
	sp = sigframe_place(&ss, ia32 ? (u32)regs->sp : regs->sp, sa_flags, frame_size, ia32, legacy_top,
			    [ia32](unsigned long top, unsigned long *fx, unsigned long *size) {
				    return fpu__alloc_mathframe(top, ia32, fx, size);
			    },
			    &fp, &buf_fx, &math_size);
	*fpstate = (void __user *)fp;
	if (unlikely(sp == -1UL)) {
		if (show_unhandled_signals && __ratelimit(&sigframe_ratelimit))
			pr_info("signal: %s[%d] overflowed sigaltstack\n", current->comm, task_pid_nr(current));
		return (void __user *)-1L;
	}

	/* Every key open while the area is written; the frame keeps the
	 * program's own value. */
	if (boot_cpu_has(X86_FEATURE_OSPKE)) {
		pkru = rdpkru();
		wrpkru(0);
	}
	if (!copy_fpstate_to_sigframe(*fpstate, (void __user *)buf_fx, math_size, pkru)) {
		if (boot_cpu_has(X86_FEATURE_OSPKE))
			wrpkru(pkru);
		return (void __user *)-1L;
	}
	return (void __user *)sp;
}

int x64_setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	sigset_t *set = sigmask_to_save();
	struct rt_sigframe __user *frame;
	void __user *fp = nullptr;
	unsigned long uc_flags;

	/* A 64-bit handler returns through its restorer only. */
	if (!(ksig->ka.sa_flags & SA_RESTORER))
		return -EFAULT;

	frame = (struct rt_sigframe __user *)get_sigframe(ksig, regs, sizeof(struct rt_sigframe), &fp);
	uc_flags = UC_SIGCONTEXT_SS;
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		uc_flags |= UC_FP_XSTATE;
	if (user_64bit_cs(regs->cs))
		uc_flags |= UC_STRICT_RESTORE_SS;

	if (!user_access_begin(frame, sizeof(*frame)))
		return -EFAULT;
	unsafe_put_user(uc_flags, &frame->uc.uc_flags, Efault);
	unsafe_put_user((struct ucontext *)nullptr, &frame->uc.uc_link, Efault);
	unsafe_put_user((void __user *)current->sas_ss_sp, &frame->uc.uc_stack.ss_sp, Efault);
	unsafe_put_user((int)current->sas_ss_flags, &frame->uc.uc_stack.ss_flags, Efault);
	unsafe_put_user((unsigned long)current->sas_ss_size, &frame->uc.uc_stack.ss_size, Efault);
	unsafe_put_user((char __user *)ksig->ka.sa_restorer, &frame->pretcode, Efault);
	unsafe_put_sigcontext(&frame->uc.uc_mcontext, fp, regs, set, Efault);
	unsafe_put_user((u64)set->sig, &frame->uc.uc_sigmask, Efault);
	user_access_end();

	if ((ksig->ka.sa_flags & SA_SIGINFO) && copy_siginfo_to_user(&frame->info, &ksig->info))
		return -EFAULT;

	regs->di = ksig->sig;
	/* No vector registers carry arguments, for variadic handlers. */
	regs->ax = 0;
	regs->si = (unsigned long)&frame->info;
	regs->dx = (unsigned long)&frame->uc;
	regs->ip = (unsigned long)ksig->ka.sa_handler;
	regs->sp = (unsigned long)frame;
	regs->cs = __USER_CS;
	if (unlikely(regs->ss != __USER_DS) && !ss_usable(regs->ss))
		regs->ss = __USER_DS;
	return 0;

Efault:
	user_access_end();
	return -EFAULT;
}

int ia32_setup_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	sigset_t *set = sigmask_to_save();
	struct sigframe_ia32 __user *frame;
	void __user *fp = nullptr;
	unsigned long restorer;

	frame = (struct sigframe_ia32 __user *)get_sigframe(ksig, regs, sizeof(*frame), &fp);
	restorer = ia32_return_address(ksig, vdso_image_32.sym___kernel_sigreturn, frame->retcode);

	if (!user_access_begin(frame, sizeof(*frame)))
		return -EFAULT;
	unsafe_put_user(ksig->sig, &frame->sig, Efault);
	unsafe_put_sigcontext32(&frame->sc, fp, regs, set, Efault);
	unsafe_put_user((u32)(set->sig >> 32), &frame->extramask, Efault);
	unsafe_put_user((u32)restorer, &frame->pretcode, Efault);
	unsafe_put_user(SIGRETURN_CODE, (u64 __user *)frame->retcode, Efault);
	user_access_end();

	redirect_to_ia32_handler(ksig, regs, (unsigned long)frame, 0, 0);
	return 0;

Efault:
	user_access_end();
	return -EFAULT;
}

int ia32_setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	sigset_t *set = sigmask_to_save();
	struct rt_sigframe_ia32 __user *frame;
	void __user *fp = nullptr;
	unsigned long restorer;

	frame = (struct rt_sigframe_ia32 __user *)get_sigframe(ksig, regs, sizeof(*frame), &fp);
	restorer = ia32_return_address(ksig, vdso_image_32.sym___kernel_rt_sigreturn, frame->retcode);

	if (!user_access_begin(frame, sizeof(*frame)))
		return -EFAULT;
	unsafe_put_user(ksig->sig, &frame->sig, Efault);
	unsafe_put_user((u32)(unsigned long)&frame->info, &frame->pinfo, Efault);
	unsafe_put_user((u32)(unsigned long)&frame->uc, &frame->puc, Efault);
	unsafe_put_user((u32)(boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0), &frame->uc.uc_flags, Efault);
	unsafe_put_user(0u, &frame->uc.uc_link, Efault);
	unsafe_put_user((u32)current->sas_ss_sp, &frame->uc.ss_sp, Efault);
	unsafe_put_user((int)current->sas_ss_flags, &frame->uc.ss_flags, Efault);
	unsafe_put_user((u32)current->sas_ss_size, &frame->uc.ss_size, Efault);
	unsafe_put_user((u32)restorer, &frame->pretcode, Efault);
	unsafe_put_user(RT_SIGRETURN_CODE, (u64 __user *)frame->retcode, Efault);
	unsafe_put_sigcontext32(&frame->uc.uc_mcontext, fp, regs, set, Efault);
	unsafe_put_user((u64)set->sig, (u64 __user *)frame->uc.uc_sigmask, Efault);
	user_access_end();

	if (__copy_siginfo_to_user32((struct compat_siginfo __user *)frame->info, &ksig->info))
		return -EFAULT;

	redirect_to_ia32_handler(ksig, regs, (unsigned long)frame, (unsigned long)&frame->info,
				 (unsigned long)&frame->uc);
	return 0;

Efault:
	user_access_end();
	return -EFAULT;
}

void signal_fault(struct pt_regs *regs, void __user *frame, const char *where)
{
	struct task_struct *me = current;

	if (show_unhandled_signals && __ratelimit(&sigframe_ratelimit)) {
		const char *lvl = task_pid_nr(me) > 1 ? KERN_INFO : KERN_EMERG;

		printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", lvl, me->comm, task_pid_nr(me),
		       where, frame, regs->ip, regs->sp, regs->orig_ax);
		print_vma_addr(KERN_CONT " in ", regs->ip);
		pr_cont("\n");
	}
	force_sig(SIGSEGV);
}

long __x64_sys_rt_sigreturn(const struct pt_regs *cregs)
{
	/* The entry's own frame: sigreturn rewrites what the task returns to. */
	struct pt_regs *regs = (struct pt_regs *)cregs;
	struct rt_sigframe __user *frame = (struct rt_sigframe __user *)(regs->sp - sizeof(long));
	unsigned long uc_flags;
	sigset_t set;

	if (!access_ok(frame, sizeof(*frame)))
		goto badframe;
	if (get_user(set.sig, &frame->uc.uc_sigmask) || get_user(uc_flags, &frame->uc.uc_flags))
		goto badframe;
	set_current_blocked(&set);
	if (restore_altstack(&frame->uc.uc_stack))
		goto badframe;
	if (!restore_sigcontext(regs, &frame->uc.uc_mcontext, uc_flags))
		goto badframe;
	/* The value of every register, RAX included, is the frame's. */
	return regs->ax;

badframe:
	signal_fault(regs, frame, "rt_sigreturn");
	return 0;
}

long __ia32_compat_sys_sigreturn(const struct pt_regs *cregs)
{
	struct pt_regs *regs = (struct pt_regs *)cregs;
	/* The handler's return popped pretcode and the stub's pop the
	 * signal number. */
	struct sigframe_ia32 __user *frame = (struct sigframe_ia32 __user *)((u32)regs->sp - 8UL);
	sigset_t set;
	u32 lo, hi;

	if (!access_ok(frame, sizeof(*frame)))
		goto badframe;
	if (get_user(lo, &frame->sc.oldmask) || get_user(hi, &frame->extramask))
		goto badframe;
	set.sig = lo | ((unsigned long)hi << 32);
	set_current_blocked(&set);
	if (!ia32_restore_sigcontext(regs, frame_field<struct sigcontext_32>(frame, offsetof(struct sigframe_ia32, sc))))
		goto badframe;
	return regs->ax;

badframe:
	signal_fault(regs, frame, "32bit sigreturn");
	return 0;
}

long __ia32_compat_sys_rt_sigreturn(const struct pt_regs *cregs)
{
	struct pt_regs *regs = (struct pt_regs *)cregs;
	struct rt_sigframe_ia32 __user *frame = (struct rt_sigframe_ia32 __user *)((u32)regs->sp - 4UL);
	sigset_t set;

	if (!access_ok(frame, sizeof(*frame)))
		goto badframe;
	if (get_user(set.sig, (u64 __user *)frame->uc.uc_sigmask))
		goto badframe;
	set_current_blocked(&set);
	if (!ia32_restore_sigcontext(regs, frame_field<struct sigcontext_32>(
						   frame, offsetof(struct rt_sigframe_ia32, uc.uc_mcontext))))
		goto badframe;
	if (compat_restore_altstack(frame_field<compat_stack_t>(frame, offsetof(struct rt_sigframe_ia32, uc.ss_sp))))
		goto badframe;
	return regs->ax;

badframe:
	signal_fault(regs, frame, "32bit rt sigreturn");
	return 0;
}

void arch_do_signal_or_restart(struct pt_regs *regs)
{
	struct ksignal ksig;

	memset(&ksig, 0, sizeof(ksig));
	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}

	/* No handler runs: an interrupted call runs again. */
	if (regs->orig_ax != -1UL) {
		switch (syscall_result(regs)) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			restart_call(regs);
			break;
		case -ERESTART_RESTARTBLOCK:
			regs->ax = (current->restart_block.arch_data & TS_COMPAT) ? NR_RESTART_SYSCALL_32
										  : NR_RESTART_SYSCALL_64;
			regs->ip -= SYSCALL_INSN_LEN;
			break;
		}
	}

	/* A mask a call installed for its own length goes back now. */
	if (current->restore_sigmask) {
		current->restore_sigmask = 0;
		__set_current_blocked(&current->saved_sigmask);
	}
}

unsigned long get_sigframe_size(void) { return max_frame_size; }

bool sigaltstack_size_valid(size_t ss_size)
{
	unsigned long fsize = max_frame_size - fpu_default_state_size;
	u64 mask;

	if (!fpu_state_size_dynamic() && !strict_sigaltstack_size)
		return true;

	fsize += x86_task_fpu(current->group_leader)->perm.__user_state_size;
	if (likely(ss_size > fsize))
		return true;
	if (strict_sigaltstack_size)
		return false;
	mask = x86_task_fpu(current->group_leader)->perm.__state_perm;
	/* Only a group allowed tile data needs more than the default. */
	return !(mask & XFEATURE_MASK_XTILE_DATA);
}

void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *)
{
	if (act && (current->thread_info.status & TS_COMPAT))
		act->sa_flags |= SA_IA32_ABI;
}

} // extern "C"

/* The largest frame: the FPU area plus the largest frame record (the
 * 32-bit legacy one), and the slack of aligning the frame and the area. */
static int __init init_sigframe_size(void)
{
	fpu_default_state_size = fpu__get_fpstate_size();
	max_frame_size = fpu_default_state_size + sizeof(struct sigframe_ia32) + 15 + 63;
	max_frame_size = (max_frame_size + 15) & ~15UL;
	pr_info("signal: max sigframe size: %lu\n", max_frame_size);
	return 0;
}
early_initcall(init_sigframe_size);

static int __init strict_sas_size(char *arg)
{
	return !kstrtobool(arg, &strict_sigaltstack_size);
}
__setup("strict_sas_size=", strict_sas_size);
