/* Interrupt trace events (trace system "irq"): each handler of a
 * hardware interrupt as it is entered and left. Defined in
 * kernel/irq/irq_events.cpp. */
#if !defined(TRACE_EVENTS_IRQ_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_IRQ_H

#include <korvu/trace_event_define.h>

struct irqaction;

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

#endif
