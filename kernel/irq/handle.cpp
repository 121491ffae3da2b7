// Running a line's actions once its flow handler has decided that the
// delivery may be handled: every handler in list order with interrupts off
// and without the descriptor lock, their results ORed, the handler threads
// woken that a handler asks for, the timing mixed into the entropy pool and
// the result passed to the stuck-line detector. Also the flow handler of
// lines nobody configured.
#include <trace/events/irq.h>
#include <korvu/bitops.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>

#include "internals.h"

extern "C" {

void handle_bad_irq(struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);
	unsigned int irq = irq_desc_get_irq(desc);

	print_irq_desc(irq, desc, &ratelimit);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

irqreturn_t no_action(int cpl, void *dev_id) { return IRQ_NONE; }

/* Marks the action's thread due and wakes it; several wake-ups before it
 * runs make one run. */
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	/* An exiting thread will not run again; the hard handler has quietened
	 * the device already. */
	if (action->thread->flags & PF_EXITING)
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	/* Only set here, while the line is in progress; the thread clears its
	 * bit under the descriptor lock. */
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

} // extern "C"

static void warn_no_thread(unsigned int irq, struct irqaction *action)
{
	if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
		return;
	printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
	       action->name);
}

extern "C" {

irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;
	struct irqaction *action;

	for_each_action_of_desc(desc, action) {
		trace_irq_handler_entry((int)irq, action);
		irqreturn_t res = action->handler((int)irq, action->dev_id);
		trace_irq_handler_exit((int)irq, action, res);

		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
			      (void *)action->handler))
			local_irq_disable();

		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_fn)
				warn_no_thread(irq, action);
			else
				__irq_wake_thread(desc, action);
		}
		retval = irqreturn_or(retval, res);
	}
	return retval;
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t retval = __handle_irq_event_percpu(desc);

	add_interrupt_randomness((int)desc->irq_data.irq);
	if (!irq_settings_no_debug(desc))
		note_interrupt(desc, retval);
	return retval;
}

/* Called with the descriptor lock held; drops it while the actions run and
 * returns with it held. The in-progress bit keeps other CPUs out. */
irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	irqreturn_t ret;

	desc->istate &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	ret = handle_irq_event_percpu(desc);

	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	return ret;
}

} // extern "C"
