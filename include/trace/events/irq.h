/* Interrupt trace events (trace system "irq"): each handler of a
 * hardware interrupt as it is entered and left, each soft-interrupt kind
 * as it is raised, run and left, and each tasklet callback. Defined in
 * kernel/irq/irq_events.cpp. */
#if !defined(TRACE_EVENTS_IRQ_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_IRQ_H

#include <korvu/trace_event_define.h>

struct irqaction;
struct tasklet_struct;

#define IRQ_HANDLER_ENTRY_FIELDS(F, A, S) \
	F(int, irq)                       \
	S(name, action->name)

TRACE_EVENT_SINGLE("irq", irq_handler_entry, TP_PROTO(int irq, struct irqaction *action), TP_ARGS(irq, action),
		   IRQ_HANDLER_ENTRY_FIELDS, TP_ASSIGN(__entry->irq = irq;),
		   TP_PRINT("irq=%d name=%s", REC->irq, __get_str(name)))

/* ret: whether the handler took the interrupt as its own. */
#define IRQ_HANDLER_EXIT_FIELDS(F, A, S) \
	F(int, irq)                      \
	F(int, ret)

TRACE_EVENT_SINGLE("irq", irq_handler_exit, TP_PROTO(int irq, struct irqaction *action, int ret),
		   TP_ARGS(irq, action, ret), IRQ_HANDLER_EXIT_FIELDS,
		   TP_ASSIGN(__entry->irq = irq; __entry->ret = ret;),
		   TP_PRINT("irq=%d ret=%s", REC->irq, REC->ret ? "handled" : "unhandled"))

/* vec: the soft-interrupt kind, printed by its name. */
#define SOFTIRQ_FIELDS(F, A, S) F(unsigned int, vec)

TRACE_EVENT_CLASS("irq", softirq, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr), SOFTIRQ_FIELDS,
		  TP_ASSIGN(__entry->vec = vec_nr;),
		  TP_PRINT("vec=%u [action=%s]", REC->vec,
			   __print_symbolic(REC->vec, {HI_SOFTIRQ, "HI"}, {TIMER_SOFTIRQ, "TIMER"},
					    {NET_TX_SOFTIRQ, "NET_TX"}, {NET_RX_SOFTIRQ, "NET_RX"},
					    {BLOCK_SOFTIRQ, "BLOCK"}, {IRQ_POLL_SOFTIRQ, "IRQ_POLL"},
					    {TASKLET_SOFTIRQ, "TASKLET"}, {SCHED_SOFTIRQ, "SCHED"},
					    {HRTIMER_SOFTIRQ, "HRTIMER"}, {RCU_SOFTIRQ, "RCU"})))
TRACE_EVENT_INSTANCE(softirq, softirq_entry, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr))
TRACE_EVENT_INSTANCE(softirq, softirq_exit, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr))
TRACE_EVENT_INSTANCE(softirq, softirq_raise, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr))

/* func: the callback or the old-style function the tasklet runs. */
#define TASKLET_FIELDS(F, A, S) \
	F(void *, tasklet)      \
	F(void *, func)

TRACE_EVENT_CLASS("irq", tasklet, TP_PROTO(struct tasklet_struct *t, void *func), TP_ARGS(t, func), TASKLET_FIELDS,
		  TP_ASSIGN(__entry->tasklet = t; __entry->func = func;),
		  TP_PRINT("tasklet=%ps function=%ps", REC->tasklet, REC->func))
TRACE_EVENT_INSTANCE(tasklet, tasklet_entry, TP_PROTO(struct tasklet_struct *t, void *func), TP_ARGS(t, func))
TRACE_EVENT_INSTANCE(tasklet, tasklet_exit, TP_PROTO(struct tasklet_struct *t, void *func), TP_ARGS(t, func))

#endif
