// The stuck-line detector: a line whose handlers keep answering IRQ_NONE
// (a device asserts it and no driver recognises it, or the interrupt was
// routed to the wrong line) is reported and disabled once nearly all of
// 100,000 deliveries went unhandled. With "irqfixup" or "irqpoll" an
// unhandled interrupt also tries the handlers of every other shared line,
// in case it was misrouted.
//
// note_interrupt runs in the flow handler with the line in progress and
// without the descriptor lock, so one line's counters are never updated
// concurrently. Threaded handlers are accounted one delivery late: their
// result is known only after the thread ran. The misrouted search and the
// poller exclude each other through irq_poll_active.
//
// Until the stuck-line poll timer: nothing polls disabled lines every 25
// jiffies, so a line disabled as stuck stays disabled until a new sharer
// is requested on it.
#include <arch/special_insns.h>
#include <korvu/atomic.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/smp.h>

#include "internals.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "spurious."

/* An unhandled delivery this long after the previous one restarts the
 * count. */
#define UNHANDLED_WINDOW (HZ / 10)
/* A window of deliveries, and how many of them unhandled make a stuck
 * line. */
#define SPURIOUS_WINDOW 100000
#define SPURIOUS_LIMIT 99900
/* In threads_handled_last: the previous delivery is still to be
 * accounted. */
#define SPURIOUS_DEFERRED 0x80000000

extern "C" {

/* 1 after "irqfixup", 2 after "irqpoll". */
int irqfixup;
bool noirqdebug;

} // extern "C"

static atomic_t irq_poll_active;
static int irq_poll_cpu = -1;

/* A result that is not a combination of IRQ_HANDLED and IRQ_WAKE_THREAD. */
static bool bad_action_ret(irqreturn_t action_ret)
{
	return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

static void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = irq_desc_get_irq(desc);
	struct irqaction *action;
	unsigned long flags;

	if (bad_action_ret(action_ret))
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");

	raw_spin_lock_irqsave(&desc->lock, flags);
	for_each_action_of_desc(desc, action) {
		printk(KERN_ERR "[<%p>] %ps", (void *)action->handler, (void *)action->handler);
		if (action->thread_fn)
			printk(KERN_CONT " threaded [<%p>] %ps", (void *)action->thread_fn, (void *)action->thread_fn);
		printk(KERN_CONT "\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

/* Reports of bad results are few: a broken handler returns one on every
 * interrupt. */
static void report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	static int count = 100;

	if (count > 0) {
		count--;
		__report_bad_irq(desc, action_ret);
	}
}

/* Runs a line's actions on behalf of another line's interrupt; whether
 * one of them handled it. */
static bool try_one_irq(struct irq_desc *desc, bool force)
{
	irqreturn_t ret = IRQ_NONE;
	struct irqaction *action;

	raw_spin_lock(&desc->lock);

	if (irq_settings_is_per_cpu(desc) || irq_settings_is_nested_thread(desc) ||
	    irq_settings_has(desc, _IRQ_IS_POLLED))
		goto out;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		goto out;
	/* All sharers agree on sharing, so the first action tells. */
	action = desc->action;
	if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER))
		goto out;
	/* The CPU running it will run the handlers once more. */
	if (irqd_irq_inprogress(&desc->irq_data)) {
		desc->istate |= IRQS_PENDING;
		goto out;
	}

	desc->istate |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = IRQ_HANDLED;
		action = desc->action;
	} while ((desc->istate & IRQS_PENDING) && action);
	desc->istate &= ~IRQS_POLL_INPROGRESS;
out:
	raw_spin_unlock(&desc->lock);
	return ret == IRQ_HANDLED;
}

/* Tries every other line but 0; whether one handled the interrupt. Only
 * one CPU searches at a time. */
static bool misrouted_irq(unsigned int irq)
{
	bool ok = false;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();

	for (unsigned int i = irq_get_next_irq(1); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		struct irq_desc *desc;

		if (i == irq)
			continue;
		rcu_read_lock();
		desc = irq_to_desc(i);
		if (desc && try_one_irq(desc, false))
			ok = true;
		rcu_read_unlock();
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	struct irqaction *action;

	if (!irqfixup)
		return false;
	if (action_ret == IRQ_NONE)
		return true;
	/* With "irqpoll", line 0 and the lines marked for it poll the others
	 * on every interrupt. */
	if (irqfixup < 2)
		return false;
	if (!irq)
		return true;
	action = READ_ONCE(desc->action);
	return action && (action->flags & IRQ_REQ_IRQPOLL);
}

extern "C" {

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq;

	if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_has(desc, _IRQ_IS_POLLED))
		return;

	if (bad_action_ret(action_ret)) {
		report_bad_irq(desc, action_ret);
		return;
	}

	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			int handled;

			/* Only the threads decide, and they have not run yet:
			 * account this delivery at the next one. */
			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			/* The previous delivery was handled when a thread
			 * reported IRQ_HANDLED since. */
			handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			/* A hard handler handled it already. */
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (unlikely(action_ret == IRQ_NONE)) {
		if (time_after(jiffies, desc->last_unhandled + UNHANDLED_WINDOW))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	irq = irq_desc_get_irq(desc);
	if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
		bool ok = misrouted_irq(irq);

		if (action_ret == IRQ_NONE && ok)
			desc->irqs_unhandled--;
	}

	if (likely(!desc->irqs_unhandled))
		return;

	desc->irq_count++;
	if (likely(desc->irq_count < SPURIOUS_WINDOW))
		return;

	desc->irq_count = 0;
	if (unlikely(desc->irqs_unhandled > SPURIOUS_LIMIT)) {
		__report_bad_irq(desc, action_ret);
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		desc->istate |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
	}
	desc->irqs_unhandled = 0;
}

/* A flow handler met the line while it was being polled: wait for the
 * poll and say whether the line may still run. Descriptor lock held. */
bool irq_wait_for_poll(struct irq_desc *desc)
{
	int cpu = smp_processor_id();

	/* The poller itself came back here: waiting would never end. */
	if (WARN_ONCE(irq_poll_cpu == cpu, "irq poll in progress on cpu %d for irq %d\n", cpu,
		      irq_desc_get_irq(desc)))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

int __init noirqdebug_setup(char *str)
{
	noirqdebug = true;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

} // extern "C"

module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);
