// The interrupt trace events on the host: the shared interrupt and
// soft-interrupt code calls
// their tracepoints, whose records and writers live in the image only
// (kernel/irq/irq_events.cpp), so the host defines the bare tracepoints.
#include <korvu/interrupt.h>
#include <trace/events/irq.h>

DEFINE_TRACE(irq_handler_entry, TP_PROTO(int irq, struct irqaction *action), TP_ARGS(irq, action));
DEFINE_TRACE(irq_handler_exit, TP_PROTO(int irq, struct irqaction *action, int ret), TP_ARGS(irq, action, ret));
DEFINE_TRACE(softirq_entry, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr));
DEFINE_TRACE(softirq_exit, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr));
DEFINE_TRACE(softirq_raise, TP_PROTO(unsigned int vec_nr), TP_ARGS(vec_nr));
DEFINE_TRACE(tasklet_entry, TP_PROTO(struct tasklet_struct *t, void *func), TP_ARGS(t, func));
DEFINE_TRACE(tasklet_exit, TP_PROTO(struct tasklet_struct *t, void *func), TP_ARGS(t, func));
