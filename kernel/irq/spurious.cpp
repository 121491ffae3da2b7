// The stuck-line detector's entry points.
//
// Provisional: the detector (counting unhandled deliveries, disabling a
// stuck line, the misrouted-interrupt search and the poll timer) arrives
// with timers. Until then deliveries are not accounted and nothing polls a
// line, so IRQS_POLL_INPROGRESS is never set.
#include <arch/special_insns.h>

#include "internals.h"

extern "C" {

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret) {}

/* A flow handler met the line while it was being polled: wait for the
 * poll and say whether the line may still run. Descriptor lock held. */
bool irq_wait_for_poll(struct irq_desc *desc)
{
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

} // extern "C"
