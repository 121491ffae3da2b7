// Replaying an interrupt that arrived while its line could not handle it
// (an edge seen while the line was disabled, or during an affinity move),
// and injecting one on request.
//
// The chip is asked to raise the interrupt again first; where it cannot,
// the descriptor goes on irq_resend_list and a tasklet calls its flow
// handler. irq_resend_lock (raw, innermost after the descriptor locks)
// protects the list; the tasklet drops it around each flow-handler call so
// that the handler can take the descriptor lock.
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/spinlock.h>

#include "internals.h"

namespace {

HLIST_HEAD(irq_resend_list);
DEFINE_RAW_SPINLOCK(irq_resend_lock);

void resend_irqs(struct tasklet_struct *unused)
{
	raw_spin_lock_irq(&irq_resend_lock);
	while (!hlist_empty(&irq_resend_list)) {
		struct irq_desc *desc = hlist_entry(irq_resend_list.first, struct irq_desc, resend_node);

		hlist_del_init(&desc->resend_node);
		raw_spin_unlock(&irq_resend_lock);
		desc->handle_irq(desc);
		raw_spin_lock(&irq_resend_lock);
	}
	raw_spin_unlock_irq(&irq_resend_lock);
}

DECLARE_TASKLET(resend_tasklet, resend_irqs);

int irq_sw_resend(struct irq_desc *desc)
{
	/* Some lines may only be handled in hard-interrupt context. */
	if (irqd_is_handle_enforce_irqctx(&desc->irq_data))
		return -EINVAL;

	/* A nested line runs in its parent's thread: replay the parent. */
	if (irq_settings_is_nested_thread(desc)) {
		if (!desc->parent_irq)
			return -EINVAL;
		desc = irq_to_desc((unsigned int)desc->parent_irq);
		if (!desc)
			return -EINVAL;
	}

	raw_spin_lock(&irq_resend_lock);
	if (hlist_unhashed(&desc->resend_node))
		hlist_add_head(&desc->resend_node, &irq_resend_list);
	raw_spin_unlock(&irq_resend_lock);
	tasklet_schedule(&resend_tasklet);
	return 0;
}

int try_retrigger(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_retrigger)
		return desc->irq_data.chip->irq_retrigger(&desc->irq_data);
	return irq_chip_retrigger_hierarchy(&desc->irq_data);
}

} // namespace

extern "C" {

/* Caller holds the descriptor lock. */
int check_irq_resend(struct irq_desc *desc, bool inject)
{
	int err = 0;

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
	if (!try_retrigger(desc))
		err = irq_sw_resend(desc);
	/* Cleared when the replayed interrupt is handled. */
	if (!err)
		desc->istate |= IRQS_REPLAY;
	return err;
}

void clear_irq_resend(struct irq_desc *desc)
{
	raw_spin_lock(&irq_resend_lock);
	hlist_del_init(&desc->resend_node);
	raw_spin_unlock(&irq_resend_lock);
}

void irq_resend_init(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

int irq_inject_interrupt(unsigned int irq)
{
	/* A chip that can set the line pending does it all. */
	if (!irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true))
		return 0;

	return with_desc_locked(irq, true, 0, [](struct irq_desc *desc) {
		/* An NMI cannot be replayed from a tasklet, and a line that is
		 * not activated has no vector to deliver on. */
		if (irq_is_nmi(desc) || !irqd_is_activated(&desc->irq_data))
			return -EINVAL;
		return check_irq_resend(desc, true);
	});
}

} // extern "C"
