// Lines and suspend: the per-line counts of actions that must stay
// enabled across suspend, and the check of the flow handlers for a line
// armed as a wake-up source.
//
// Provisional: suspending and resuming lines arrives with device power
// management; until then nothing arms a line for wake-up, and the flow
// handlers' check is kept in its lasting form without the report to the
// power-management core that does not exist yet.
#include <korvu/bug.h>

#include "internals.h"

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
 * and suspended, so that resume replays it. Descriptor lock held. */
bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	if (!irqd_has_set(&desc->irq_data, IRQD_WAKEUP_ARMED))
		return false;
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
	desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
	desc->depth++;
	irq_disable(desc);
	return true;
}

} // extern "C"
