// Replaying an interrupt that arrived while its line could not handle it.
//
// Provisional: the software resend (a tasklet that calls the flow handler)
// arrives with tasklets. Until then only the hardware path exists: the
// chip re-raises the interrupt, or the edge stays marked pending, so that
// nothing is lost and a later start-up can replay it.
#include <korvu/errno.h>

#include "internals.h"

static int try_retrigger(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_retrigger)
		return desc->irq_data.chip->irq_retrigger(&desc->irq_data);
	return irq_chip_retrigger_hierarchy(&desc->irq_data);
}

extern "C" {

/* Caller holds the descriptor lock. */
int check_irq_resend(struct irq_desc *desc, bool inject)
{
	/* The hardware keeps a level asserted: nothing to replay. */
	if (irq_settings_is_level(desc)) {
		desc->istate &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->istate & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->istate & IRQS_PENDING) && !inject)
		return 0;

	desc->istate &= ~IRQS_PENDING;
	if (!try_retrigger(desc)) {
		desc->istate |= IRQS_PENDING;
		return -EINVAL;
	}
	desc->istate |= IRQS_REPLAY;
	return 0;
}

/* Nothing is ever queued for a software resend yet. */
void clear_irq_resend(struct irq_desc *desc) {}

void irq_resend_init(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

} // extern "C"
