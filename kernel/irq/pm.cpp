// Device interrupts across system sleep: the per-line counts of actions
// that must stay enabled, disabling every other line at suspend, arming
// the wake-up lines, and enabling everything again on resume.
//
// A line during suspend is either kept (no-suspend actions, chained or
// nested lines), armed for wake-up (it stays enabled; its first interrupt
// disables it and marks it pending), or suspended (disabled one depth
// level, masked at once where the chip asks). Each line changes under its
// descriptor lock; suspend and resume run with only this CPU driving them.
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/syscore_ops.h>

#include "internals.h"
#include <korvu/suspend.h>

namespace {

template <typename Fn> void for_each_line(Fn fn)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1))
		fn(irq, irq_to_desc(irq));
}

/* Descriptor lock held. True when the line was suspended or armed, so
 * that the caller waits for running handlers. */
bool suspend_device_irq(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;

	if (!desc->action || desc->action == &chained_action || desc->no_suspend_depth)
		return false;

	if (irqd_is_wakeup_set(d)) {
		irqd_set(d, IRQD_WAKEUP_ARMED);
		/* A disabled wake-up line cannot wake anybody otherwise. */
		if ((d->chip->flags & IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND) && irqd_irq_disabled(d)) {
			__enable_irq(desc);
			irqd_set(d, IRQD_IRQ_ENABLED_ON_SUSPEND);
		}
		return true;
	}

	desc->istate |= IRQS_SUSPENDED;
	__disable_irq(desc);
	/* The lazy disable would let one more interrupt through to a
	 * device that may be powered down already. */
	if (d->chip->flags & IRQCHIP_MASK_ON_SUSPEND)
		mask_irq(desc);
	return true;
}

/* Descriptor lock held. */
void resume_irq(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;

	irqd_clear(d, IRQD_WAKEUP_ARMED);
	if (irqd_has_set(d, IRQD_IRQ_ENABLED_ON_SUSPEND)) {
		/* Back to the disabled state the line had before suspend. */
		__disable_irq(desc);
		irqd_clear(d, IRQD_IRQ_ENABLED_ON_SUSPEND);
	}

	if (!(desc->istate & IRQS_SUSPENDED)) {
		if (!desc->force_resume_depth)
			return;
		/* Pretend it was disabled, so that the enable below starts
		 * it whatever state it is in. */
		desc->depth++;
		irq_state_set_disabled(desc);
		irq_state_set_masked(desc);
	}
	desc->istate &= ~IRQS_SUSPENDED;
	__enable_irq(desc);
}

void resume_irqs(bool want_early)
{
	for_each_line([want_early](unsigned int irq, struct irq_desc *desc) {
		unsigned long flags;

		if (!desc)
			return;
		/* Early lines were resumed by the system-core step. */
		bool is_early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);

		if (!is_early && want_early)
			return;
		if (irq_settings_is_nested_thread(desc))
			return;

		raw_spin_lock_irqsave(&desc->lock, flags);
		resume_irq(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	});
}

void irq_pm_syscore_resume(void) { resume_irqs(true); }

struct syscore_ops irq_pm_syscore_ops = {
	.resume = irq_pm_syscore_resume,
};

} // namespace

extern "C" {

/* Descriptor lock held, after the action was linked. */
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth++;
	/* All sharers of a line must agree on forced resume. */
	WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);

	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth++;
	/* A no-suspend action shares only with actions that agreed. */
	WARN_ON_ONCE(desc->no_suspend_depth &&
		     (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

/* Descriptor lock held. */
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions--;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth--;
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth--;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth--;
}

/* An interrupt on an armed line: the line is disabled and marked pending
 * and suspended, so that resume replays it, and the sleep is ended.
 * Descriptor lock held. */
bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	if (!irqd_has_set(&desc->irq_data, IRQD_WAKEUP_ARMED))
		return false;
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
	desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
	desc->depth++;
	irq_disable(desc);
	pm_system_irq_wakeup(irq_desc_get_irq(desc));
	return true;
}

void suspend_device_irqs(void)
{
	for_each_line([](unsigned int irq, struct irq_desc *desc) {
		unsigned long flags;
		bool sync;

		if (!desc || irq_settings_is_nested_thread(desc))
			return;
		raw_spin_lock_irqsave(&desc->lock, flags);
		sync = suspend_device_irq(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		/* No handler may still run, and the armed state must be
		 * seen, before suspend goes on. */
		if (sync)
			synchronize_irq(irq);
	});
}

void resume_device_irqs(void) { resume_irqs(false); }

void rearm_wake_irq(unsigned int irq)
{
	with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [](struct irq_desc *desc) {
		/* Only a suspended wake-up line was disabled by a wake. */
		if (!(desc->istate & IRQS_SUSPENDED) || !irqd_is_wakeup_set(&desc->irq_data))
			return 0;
		desc->istate &= ~IRQS_SUSPENDED;
		irqd_set(&desc->irq_data, IRQD_WAKEUP_ARMED);
		__enable_irq(desc);
		return 0;
	});
}

static int __init irq_pm_init_ops(void)
{
	register_syscore_ops(&irq_pm_syscore_ops);
	return 0;
}
device_initcall(irq_pm_init_ops);

} // extern "C"
