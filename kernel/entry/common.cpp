// Entry and exit bookkeeping of exceptions and interrupts: telling RCU
// and context tracking, NMI nesting, and pre-emption when an interrupt
// returns to kernel code that had interrupts enabled.
//
// Provisional: entry from and return to user mode (the context-tracking
// switch and the exit-to-user work loop) come with system calls, and the
// RCU tick check on entry with tree RCU; this build has no user mode yet.
#include <arch/processor-flags.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <korvu/entry-common.h>
#include <korvu/hardirq.h>
#include <korvu/irqflags.h>
#include <korvu/sched.h>

static inline bool regs_irqs_disabled(struct pt_regs *regs) { return !(regs->flags & X86_EFLAGS_IF); }

extern "C" {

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

void irqentry_enter_from_user_mode(struct pt_regs *regs) {}

void irqentry_exit_to_user_mode(struct pt_regs *regs) {}

} // extern "C"
