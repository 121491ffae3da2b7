/* Interrupt polling: a driver's interrupt handler schedules an instance
 * instead of handling every completion in the interrupt; the IRQ_POLL
 * soft interrupt calls its poll function with the instance's weight,
 * under a budget per run, rotating among instances that still have work. */
#pragma once

#include <korvu/list.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

struct irq_poll;
typedef int (irq_poll_fn)(struct irq_poll *iop, int budget);

struct irq_poll {
	struct list_head list; /* on a processor's poll list */
	unsigned long state;
	int weight;            /* the most completions per call */
	irq_poll_fn *poll;
};

enum {
	IRQ_POLL_F_SCHED = 0,   /* scheduled or being polled */
	IRQ_POLL_F_DISABLE = 1, /* being disabled */
};

extern "C" {
/* Each processor's scheduled instances, touched only by that processor
 * with interrupts disabled. */
DECLARE_PER_CPU(struct list_head, blk_cpu_iopoll);
extern int irq_poll_budget;

void irq_poll_init(struct irq_poll *iop, int weight, irq_poll_fn *poll);
void irq_poll_sched(struct irq_poll *iop);
void irq_poll_complete(struct irq_poll *iop);
void __irq_poll_complete(struct irq_poll *iop);
void irq_poll_disable(struct irq_poll *iop);
void irq_poll_enable(struct irq_poll *iop);
void irq_poll_softirq(void);
int irq_poll_cpu_dead(unsigned int cpu);
}
