// Wake-up lines during suspend.
//
// Provisional: suspending and resuming lines arrives with device power
// management; until then nothing arms a line for wake-up. The check of the
// flow handlers is kept in its lasting form, without the report to the
// power-management core that does not exist yet.
#include "internals.h"

extern "C" {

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
