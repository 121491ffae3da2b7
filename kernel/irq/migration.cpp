// Affinity changes that wait for the line's next interrupt. A line that
// may not be moved in process context (its chip can only re-target it
// safely while an interrupt of it is being handled) records the new mask
// as pending; the chip's acknowledgement applies it with the line masked.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/irq.h>
#include <korvu/irqdesc.h>

#include "internals.h"

extern "C" {

/* Descriptor lock held. */
bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear)
{
	struct irq_data *data = irq_desc_get_irq_data(desc);

	if (!irqd_is_setaffinity_pending(data))
		return false;

	/* A pending mask whose CPUs all went is of no use any more. */
	if (!cpumask_intersects(desc->pending_mask, cpu_online_mask)) {
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
		return false;
	}
	if (force_clear)
		irqd_clear(data, IRQD_SETAFFINITY_PENDING);
	return true;
}

void irq_move_masked_irq(struct irq_data *idata)
{
	struct irq_desc *desc = irq_data_to_desc(idata);
	struct irq_data *data = irq_desc_get_irq_data(desc);
	struct irq_chip *chip = data->chip;

	if (!irqd_is_setaffinity_pending(data))
		return;
	irqd_clear(data, IRQD_SETAFFINITY_PENDING);

	/* Per-CPU lines never move. */
	if (WARN_ON_ONCE(irqd_is_per_cpu(data)))
		return;
	if (cpumask_empty(desc->pending_mask) || !chip || !chip->irq_set_affinity)
		return;

	if (cpumask_intersects(desc->pending_mask, cpu_online_mask)) {
		/* The chip still cleans up an earlier move: the next interrupt
		 * tries again with the same mask. */
		if (irq_do_set_affinity(data, desc->pending_mask, false) == -EBUSY) {
			irqd_set(data, IRQD_SETAFFINITY_PENDING);
			return;
		}
	}
	cpumask_clear(desc->pending_mask);
}

void __irq_move_irq(struct irq_data *idata)
{
	struct irq_data *data = irq_desc_get_irq_data(irq_data_to_desc(idata));
	bool masked;

	/* A disabled line is moved when it is enabled and fires again. */
	if (irqd_irq_disabled(data))
		return;

	/* A line already masked (a oneshot line waiting for its thread, say)
	 * stays masked. */
	masked = irqd_irq_masked(data);
	if (!masked)
		data->chip->irq_mask(data);
	irq_move_masked_irq(data);
	if (!masked)
		data->chip->irq_unmask(data);
}

} // extern "C"
