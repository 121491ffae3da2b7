// Finding the legacy line a device raises: every unclaimed line that may
// be probed is started, the device is made to interrupt, and the line
// that fired is the answer.
//
// probing_active is held from probe_irq_on to the closing probe_irq_off
// or probe_irq_mask, which must come from the same caller. A line that
// fires while probed has no action: its flow handler clears IRQS_WAITING,
// marks it pending and masks it.
#include <korvu/async.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/timer.h>

#include "internals.h"

namespace {

DEFINE_MUTEX(probing_active);

/* From the highest allocated line down to 0. */
template <typename Fn> void for_each_line_down(Fn fn)
{
	for (int irq = nr_irqs - 1; irq >= 0; irq--) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);

		if (desc)
			fn(desc);
	}
}

/* From line 0 up. */
template <typename Fn> void for_each_line_up(Fn fn)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1))
		fn(irq, irq_to_desc(irq));
}

bool probeable(struct irq_desc *desc) { return !desc->action && !irq_settings_has(desc, _IRQ_NOPROBE); }

/* Ends probing of every marked line; fn sees each line that fired. */
template <typename Fn> void probe_finish(Fn fired)
{
	for_each_line_up([&fired](unsigned int irq, struct irq_desc *desc) {
		if (!desc)
			return;
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING))
				fired(irq);
			desc->istate &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	mutex_unlock(&probing_active);
}

} // namespace

extern "C" {

unsigned long probe_irq_on(void)
{
	unsigned long mask = 0;

	/* An initcall still running asynchronously may own a line. */
	async_synchronize_full();
	mutex_lock(&probing_active);

	/* Long-standing interrupts fire now and mask themselves. */
	for_each_line_down([](struct irq_desc *desc) {
		raw_spin_lock_irq(&desc->lock);
		if (probeable(desc)) {
			if (desc->irq_data.chip->irq_set_type)
				desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
			irq_activate_and_startup(desc, IRQ_NORESEND);
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	msleep(20);

	for_each_line_down([](struct irq_desc *desc) {
		raw_spin_lock_irq(&desc->lock);
		if (probeable(desc)) {
			desc->istate |= IRQS_AUTODETECT | IRQS_WAITING;
			/* Kept marked: the closing call shuts it down. */
			if (irq_activate_and_startup(desc, IRQ_NORESEND))
				desc->istate |= IRQS_PENDING;
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	/* Spurious interrupts fire now. */
	msleep(100);

	for_each_line_up([&mask](unsigned int irq, struct irq_desc *desc) {
		if (!desc)
			return;
		raw_spin_lock_irq(&desc->lock);
		if (desc->istate & IRQS_AUTODETECT) {
			if (!(desc->istate & IRQS_WAITING)) {
				/* It fired before the device was asked to. */
				desc->istate &= ~IRQS_AUTODETECT;
				irq_shutdown_and_deactivate(desc);
			} else if (irq < 32) {
				mask |= 1UL << irq;
			}
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	return mask;
}

int probe_irq_off(unsigned long val)
{
	int irq_found = 0, nr_of_irqs = 0;

	probe_finish([&](unsigned int irq) {
		if (!nr_of_irqs)
			irq_found = (int)irq;
		nr_of_irqs++;
	});
	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}

unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;

	probe_finish([&mask](unsigned int irq) {
		if (irq < 16)
			mask |= 1U << irq;
	});
	return mask & (unsigned int)val;
}

} // extern "C"
