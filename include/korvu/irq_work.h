/* IRQ work: a callback that any context, NMI handlers included, asks to
 * run soon in hard-interrupt context on a given CPU. */
#pragma once

#include <korvu/rcuwait.h>
#include <korvu/smp_types.h>

struct irq_work {
	struct __call_single_node node; /* flags: IRQ_WORK_* and the call type */
	void (*func)(struct irq_work *work);
	struct rcuwait irqwait; /* irq_work_sync's waiter without a local APIC */
};

#define __IRQ_WORK_INIT(_func, _flags)                                              \
	{                                                                           \
		.node = {.llist = {}, .u_flags = (_flags), .src = 0, .dst = 0},    \
		.func = (_func), .irqwait = __RCUWAIT_INITIALIZER(irqwait),        \
	}
#define IRQ_WORK_INIT(_func) __IRQ_WORK_INIT(_func, 0)
#define IRQ_WORK_INIT_LAZY(_func) __IRQ_WORK_INIT(_func, IRQ_WORK_LAZY)
#define IRQ_WORK_INIT_HARD(_func) __IRQ_WORK_INIT(_func, IRQ_WORK_HARD_IRQ)
#define DEFINE_IRQ_WORK(name, _f) struct irq_work name = IRQ_WORK_INIT(_f)

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	*work = (struct irq_work)IRQ_WORK_INIT(func);
}

static inline bool irq_work_is_pending(struct irq_work *work)
{
	return atomic_read(&work->node.a_flags) & IRQ_WORK_PENDING;
}

static inline bool irq_work_is_busy(struct irq_work *work)
{
	return atomic_read(&work->node.a_flags) & IRQ_WORK_BUSY;
}

extern "C" {
/* False when the work was already pending. Safe from NMI context. */
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
/* Waits until the work is idle; may sleep, never with interrupts off. */
void irq_work_sync(struct irq_work *work);
/* Runs one item (the cross-CPU call queue hands them over this way). */
void irq_work_single(void *arg);

/* The architecture: raise the IRQ-work interrupt on this CPU, and whether
 * it can at all (without it the tick runs every item). */
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
}
