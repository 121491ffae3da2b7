// Entry and exit bookkeeping of exceptions and interrupts.
//
// Provisional: there is no context tracking, RCU idle state or return-to-user
// work yet. What exists is the interrupt and NMI nesting count, so that code
// running inside a handler can tell where it is (in_nmi, in_interrupt).
#include <korvu/entry-common.h>
#include <korvu/hardirq.h>

extern "C" {

irqentry_state_t irqentry_enter(struct pt_regs *regs) { return irqentry_state_t{}; }

void irqentry_exit(struct pt_regs *regs, irqentry_state_t state) {}

irqentry_state_t irqentry_nmi_enter(struct pt_regs *regs)
{
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	return irqentry_state_t{};
}

void irqentry_nmi_exit(struct pt_regs *regs, irqentry_state_t irq_state)
{
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

void irqentry_enter_from_user_mode(struct pt_regs *regs) {}

void irqentry_exit_to_user_mode(struct pt_regs *regs) {}

} // extern "C"
