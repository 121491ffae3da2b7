/* Entering and leaving hard-interrupt and NMI context: the context counter
 * of <korvu/preempt.h> counts them, context tracking tells RCU, and the
 * way out of the outermost interrupt runs the pending soft interrupts. */
#pragma once

#include <arch/hardirq.h>
#include <korvu/context_tracking.h>
#include <korvu/preempt.h>

extern "C" {
/* Interrupt entry and exit bookkeeping, interrupts disabled. The _rcu forms
 * are for callers that already told RCU (interrupt entry does). */
void irq_enter(void);
void irq_enter_rcu(void);
void irq_exit(void);
void irq_exit_rcu(void);
}

/* One hard-interrupt level without the tick and soft-interrupt work of
 * irq_enter_rcu/irq_exit_rcu: the simple system vectors. */
#define __irq_enter_raw() preempt_count_add(HARDIRQ_OFFSET)
#define __irq_exit_raw() preempt_count_sub(HARDIRQ_OFFSET)

/* The interrupt and soft-interrupt nesting of the context counter. */
#define irq_count() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
