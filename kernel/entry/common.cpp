// The generic layer between the entry stubs and the rest of the kernel.
//
// On system-call entry it runs the task's entry work (the tracer's entry
// stop, seccomp, user dispatch, audit) when syscall_work asks for any, and
// the matching exit work after the call; on every
// return to user mode, whether after a call, an exception or an interrupt,
// it runs the pending work of the thread-flag word in a loop until none is
// left, then the architecture's last steps with interrupts off up to the
// return instruction. It also brackets handlers for RCU and context
// tracking, and decides pre-emption when an interrupt returns to kernel
// code.
//
// No system-call trace events exist in this kernel: nothing sets their
// bit, and their steps are left out.
#include <korvu/audit.h>
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <arch/special_insns.h>
#include <arch/regset.h>
#include <arch/syscall.h>
#include <korvu/lockdep.h>
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <arch/fpu/api.h>
#include <arch/fpu/sched.h>
#include <arch/msr.h>
#include <arch/cpufeature.h>
#include <korvu/entry-common.h>
#include <korvu/kvm_host.h>
#include <korvu/blk-cgroup.h>
#include <korvu/memcontrol.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/irqflags.h>
#include <korvu/ptrace.h>
#include <korvu/rcutree.h>
#include <korvu/rseq.h>
#include <korvu/sched.h>
#include <korvu/signal.h>
#include <korvu/seccomp.h>
#include <korvu/smp.h>
#include <korvu/syscall_user_dispatch.h>
#include <korvu/task_work.h>
#include <korvu/tick.h>
#include <trace/events/syscalls.h>

#include "common.h"


static inline bool regs_irqs_disabled(struct pt_regs *regs) { return !(regs->flags & X86_EFLAGS_IF); }

static inline unsigned long read_thread_flags(void) { return READ_ONCE(task_thread_info(current)->flags); }

/* The tracer's system-call stops: message 1 on entry, 2 on exit. A tracer
 * that asked for it sees SIGTRAP with bit 7 set, telling these stops apart
 * from real traps; a signal it resumes the task with is sent to it. */
static void report_syscall(unsigned long message)
{
	int code = SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0);
	int sig;

	if (!(current->ptrace & PT_PTRACED))
		return;
	sig = ptrace_notify(code, message);
	if (sig)
		send_sig(sig, current, 1);
}

/* Nothing runs on a no-tick-full CPU's behalf later: deferred RCU wake-ups
 * must go out before the CPU returns to user mode. */
static __always_inline void flush_nocb_if_nohz_full(void)
{
	if (tick_nohz_full_enabled() && tick_nohz_full_cpu(smp_processor_id()))
		rcu_nocb_flush_deferred_wakeup();
}

/* The steps of every return to user mode, always inlined: the system-call
 * path runs them on each call, and the named functions below are only
 * their out-of-line forms. */

/* Last steps on the way out, after all work; interrupts stay off. */
static __always_inline void __arch_exit_to_user_mode_prepare(struct task_struct *cur)
{
	task_thread_info(cur)->status &= ~(TS_COMPAT | TS_REGS_POKED_I386);

	/* The task's I/O ports, into this processor's TSS. */
	if (unlikely(task_thread_info(cur)->flags & _TF_IO_BITMAP))
		tss_update_io_bitmap();

	/* A new seed for the stack offset of the next entry. */
	if (randomize_kstack_offset) {
		u32 offset = cur->kstack_offset;

		cur->kstack_offset = ((offset >> 5) | (offset << 27)) ^ (u32)rdtsc();
	}
}

/* The FPU registers are loaded only now, after any signal frame was
 * written. */
static inline void exit_to_user_mode_fpu(unsigned long ti_work)
{
	if (ti_work & _TF_FPU_RELOAD)
		switch_fpu_return();
	else
		fpregs_assert_state_consistent();
}

/* The pending work, then the FPU registers. Out of line: most returns
 * need neither. */
static noinline void exit_to_user_mode_work(struct pt_regs *regs, unsigned long ti_work)
{
	if (ti_work & EXIT_TO_USER_MODE_WORK)
		ti_work = exit_to_user_mode_loop(regs, ti_work);
	exit_to_user_mode_fpu(ti_work);
}

/* Interrupts are off on entry and stay off on return. One test of the
 * thread-flag word finds both the work and the FPU reload. */
static __always_inline void __exit_to_user_mode_prepare(struct pt_regs *regs, struct task_struct *cur)
{
	unsigned long ti_work;

	flush_nocb_if_nohz_full();
	ti_work = READ_ONCE(task_thread_info(cur)->flags);
	if (unlikely(ti_work & (EXIT_TO_USER_MODE_WORK | _TF_FPU_RELOAD)))
		exit_to_user_mode_work(regs, ti_work);
	else
		fpregs_assert_loaded(x86_task_fpu(cur), smp_processor_id());
	__arch_exit_to_user_mode_prepare(cur);
	lockdep_user_return();
}

/* The last step before the return instruction. */
static __always_inline void __exit_to_user_mode(void)
{
	if (context_tracking_enabled())
		__ct_user_enter(CT_STATE_USER);
	/* A division's quotient may otherwise reach the user program. */
	if (cpu_feature_enabled(X86_BUG_DIV0))
		asm volatile("div %2" : : "a"(0), "d"(0), "r"(1));
}

extern "C" {

static noinline long syscall_trace_enter_work(struct pt_regs *regs, long syscall, unsigned long work)
{
	/* A diverted call is seen by nothing else: no stop, no filter. */
	if (work & SYSCALL_WORK_SYSCALL_USER_DISPATCH) {
		if (syscall_user_dispatch(regs))
			return -1L;
	}

	if (work & (SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_EMU)) {
		report_syscall(1);
		if (fatal_signal_pending(current) || (work & SYSCALL_WORK_SYSCALL_EMU))
			return -1L;
	}

	/* The tracer may have switched seccomp on during the stop: the filter
	 * runs for this same call. */
	work = READ_ONCE(task_thread_info(current)->syscall_work);
	if (work & SYSCALL_WORK_SECCOMP) {
		if (__secure_computing(nullptr) == -1L)
			return -1L;
	}

	/* The tracepoint and audit see the call as it will run, after the
	 * tracer and the filter; a probe may change the number too. */
	if (unlikely(work & SYSCALL_WORK_SYSCALL_TRACEPOINT))
		trace_sys_enter(regs, (long)regs->orig_ax);
	syscall = (long)regs->orig_ax;
	if (work & SYSCALL_WORK_SYSCALL_AUDIT)
		audit_syscall_entry_regs(regs, syscall);

	/* The tracer or a filter may have changed the number. */
	return syscall;
}

long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work)
{
	/* Audit alone, the usual work while auditing is on: no stop and no
	 * filter come before it. */
	if (work == SYSCALL_WORK_SYSCALL_AUDIT)
		return audit_syscall_entry_regs(regs, (long)regs->orig_ax);
	return syscall_trace_enter_work(regs, syscall, work);
}

void syscall_enter_from_user_mode_prepare(struct pt_regs *regs)
{
	enter_from_user_mode(regs);
	local_irq_enable();
}

unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work)
{
	while (ti_work & EXIT_TO_USER_MODE_WORK) {
		local_irq_enable();

		if (ti_work & _TF_RESCHED)
			schedule();
		if (ti_work & _TF_UPROBE)
			uprobe_notify_resume(regs);
		if (ti_work & _TF_PATCH_PENDING)
			klp_update_patch_state(current);
		if (ti_work & (_TF_SIGPENDING | _TF_NOTIFY_SIGNAL))
			arch_do_signal_or_restart(regs);
		if (ti_work & _TF_NOTIFY_RESUME)
			resume_user_mode_work(regs);

		/* Work set by the steps above, or by another CPU from here on,
		 * is seen by the next pass: the flags are read with interrupts
		 * off, and a later wake-up interrupts this CPU. */
		local_irq_disable();
		flush_nocb_if_nohz_full();
		ti_work = read_thread_flags();
	}
	return ti_work;
}

/* The tracer's exit stop or the single-step trap. */
static noinline void syscall_exit_work(struct pt_regs *regs, unsigned long work)
{
	if (work & SYSCALL_WORK_SYSCALL_AUDIT)
		audit_syscall_exit_regs(regs);
	if (work & SYSCALL_WORK_SYSCALL_TRACEPOINT)
		trace_sys_exit(regs, syscall_get_return_value(current, regs));

	/* A diverted call did not happen: nothing reports its end. */
	if (work & SYSCALL_WORK_SYSCALL_USER_DISPATCH) {
		if (unlikely(current->syscall_dispatch.on_dispatch)) {
			current->syscall_dispatch.on_dispatch = false;
			return;
		}
	}

	/* A single step is reported as a trap instead of the exit stop. */
	if (!(work & SYSCALL_WORK_SYSCALL_EMU) && (work & SYSCALL_WORK_SYSCALL_EXIT_TRAP)) {
		user_single_step_report(regs);
		return;
	}
	if (work & SYSCALL_WORK_SYSCALL_TRACE)
		report_syscall(2);
}

static __always_inline void __syscall_exit_to_user_mode_prepare(struct pt_regs *regs, struct task_struct *cur)
{
	/* Read again: a tracer may have attached during the call. */
	unsigned long work = READ_ONCE(task_thread_info(cur)->syscall_work);

	if (unlikely(work & SYSCALL_WORK_EXIT)) {
		/* Audit alone needs none of the rest. */
		if (work == SYSCALL_WORK_SYSCALL_AUDIT)
			audit_syscall_exit_regs(regs);
		else
			syscall_exit_work(regs, work);
	}
}

void syscall_exit_to_user_mode_prepare(struct pt_regs *regs) { __syscall_exit_to_user_mode_prepare(regs, current); }

static __always_inline void __syscall_exit_to_user_mode_work(struct pt_regs *regs)
{
	struct task_struct *cur = current;

	__syscall_exit_to_user_mode_prepare(regs, cur);
	local_irq_disable();
	__exit_to_user_mode_prepare(regs, cur);
}

void syscall_exit_to_user_mode_work(struct pt_regs *regs) { __syscall_exit_to_user_mode_work(regs); }

void syscall_exit_to_user_mode(struct pt_regs *regs)
{
	__syscall_exit_to_user_mode_work(regs);
	__exit_to_user_mode();
}

void irqentry_enter_from_user_mode(struct pt_regs *regs) { enter_from_user_mode(regs); }

void irqentry_exit_to_user_mode(struct pt_regs *regs)
{
	__exit_to_user_mode_prepare(regs, current);
	__exit_to_user_mode();
}

int xfer_to_guest_mode_handle_work(struct kvm_vcpu *vcpu)
{
	unsigned long ti_work = read_thread_flags();

	while (ti_work & XFER_TO_GUEST_MODE_WORK) {
		if (ti_work & (_TF_SIGPENDING | _TF_NOTIFY_SIGNAL)) {
			vcpu->run->exit_reason = KVM_EXIT_INTR;
			vcpu->stat.signal_exits++;
			return -EINTR;
		}
		if (ti_work & _TF_RESCHED)
			schedule();
		if (ti_work & _TF_NOTIFY_RESUME)
			resume_user_mode_work(nullptr);
		ti_work = read_thread_flags();
	}
	return 0;
}

/* The interrupted kernel code may be pre-empted: nothing holds pre-emption
 * off and a reschedule is due. */
void raw_irqentry_exit_cond_resched(void)
{
	if (!preempt_count() && need_resched())
		preempt_schedule_irq();
}

irqentry_state_t irqentry_enter(struct pt_regs *regs)
{
	irqentry_state_t ret = {};

	if (user_mode(regs)) {
		irqentry_enter_from_user_mode(regs);
		return ret;
	}
	/* The idle task may be in an extended quiescent state: RCU must be
	 * told explicitly, and told again on the way out. */
	if (is_idle_task(current)) {
		ct_irq_enter();
		ret.exit_rcu = true;
	}
	return ret;
}

void irqentry_exit(struct pt_regs *regs, irqentry_state_t state)
{
	if (user_mode(regs)) {
		irqentry_exit_to_user_mode(regs);
	} else if (!regs_irqs_disabled(regs)) {
		if (state.exit_rcu) {
			ct_irq_exit();
			return;
		}
		/* Only the full pre-emption model switches away from kernel
		 * code at an arbitrary instruction. */
		if (preempt_model_full())
			raw_irqentry_exit_cond_resched();
	} else if (state.exit_rcu) {
		ct_irq_exit();
	}
}

irqentry_state_t irqentry_nmi_enter(struct pt_regs *regs)
{
	/* A full NMI field would wrap into the bits above it. */
	BUG_ON(in_nmi() == NMI_MASK);
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	ct_nmi_enter();
	return irqentry_state_t{};
}

void irqentry_nmi_exit(struct pt_regs *regs, irqentry_state_t irq_state)
{
	ct_nmi_exit();
	BUG_ON(!in_nmi());
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

void arch_exit_to_user_mode_prepare(struct pt_regs *regs, unsigned long ti_work)
{
	exit_to_user_mode_fpu(ti_work);
	__arch_exit_to_user_mode_prepare(current);
}

} // extern "C"

void exit_to_user_mode(void) { __exit_to_user_mode(); }

void exit_to_user_mode_prepare(struct pt_regs *regs) { __exit_to_user_mode_prepare(regs, current); }

/* Notify-resume work: the work other code queued for this task. */
void resume_user_mode_work(struct pt_regs *regs)
{
	clear_thread_flag(TF_NOTIFY_RESUME);
	smp_mb();
	if (unlikely(task_work_pending(current)))
		task_work_run();
	/* The thread's restartable-sequence area gets its IDs. */
	rseq_handle_notify_resume(nullptr, regs);
	/* Charges above a memory group's high limit are paid here. */
	mem_cgroup_handle_over_high(GFP_KERNEL);
	/* So is the delay of the task's I/O groups. */
	blkcg_maybe_throttle_current();
}
