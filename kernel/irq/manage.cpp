// Programming a line's trigger type, waiting for running handlers, and
// applying an affinity to the chip: the pieces of line management that the
// chip and domain code call.
//
// Provisional: requesting and releasing lines, threaded handlers and the
// rest of affinity management (changes at run time, pending moves, hints,
// notifiers, CPU offlining) come with the parts of the interrupt core that
// need kernel threads and work queues. Until then no line has a handler
// thread, so waiting for handlers waits for the hard handlers only, and an
// applied affinity has no threads to follow it.
//
// Provisional as well: requesting a line attaches a hard handler only
// (shared lines must agree on IRQ_REQ_SHARED; a thread function is
// refused), and disable/enable count nesting on the descriptor. The full
// request path with handler threads, oneshot lines and NMI lines replaces
// request_threaded_irq, free_irq, disable_irq_nosync and enable_irq.
#define pr_fmt(fmt) "genirq: " fmt

#include <arch/special_insns.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/topology.h>

#include "internals.h"

static DEFINE_PER_CPU(struct cpumask, __tmp_mask);

static bool irqd_can_balance(struct irq_data *d) { return !irqd_has_set(d, IRQD_PER_CPU | IRQD_NO_BALANCING); }

static bool __irq_can_set_affinity(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	return irqd_can_balance(&desc->irq_data) && chip && chip->irq_set_affinity;
}

/* Waits until no CPU runs the line's hard handlers and, with sync_chip,
 * until the hardware no longer has the interrupt in service. */
static void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
	struct irq_data *irqd = irq_desc_get_irq_data(desc);
	unsigned long flags;
	bool inprogress;

	do {
		while (irqd_irq_inprogress(irqd))
			cpu_relax();
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(irqd);
		if (!inprogress && sync_chip)
			__irq_get_irqchip_state(irqd, IRQCHIP_STATE_ACTIVE, &inprogress);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

extern "C" {

/* Caller holds the descriptor lock. */
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;
	int ret;

	if (!chip || !chip->irq_set_type) {
		pr_debug("No set_type function for IRQ %d (%s)\n", irq_desc_get_irq(desc),
			 chip && chip->name ? chip->name : "unknown");
		return 0;
	}
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	flags &= IRQ_TYPE_SENSE_MASK;
	ret = chip->irq_set_type(&desc->irq_data, (unsigned int)flags);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_clear(&desc->irq_data, IRQD_TRIGGER_MASK);
		irqd_set(&desc->irq_data, (unsigned int)flags);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		flags = irqd_get_trigger_type(&desc->irq_data);
		irq_settings_set_trigger_mask(desc, (u32)flags);
		irqd_clear(&desc->irq_data, IRQD_LEVEL);
		irq_settings_clr(desc, _IRQ_LEVEL);
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, _IRQ_LEVEL);
			irqd_set(&desc->irq_data, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("Setting trigger mode %lu for irq %u failed (%pS)\n", flags, irq_desc_get_irq(desc),
		       (void *)chip->irq_set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

/* The first level, from data towards the root, whose chip can tell. */
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	struct irq_chip *chip;

	do {
		chip = irq_data_get_irq_chip(data);
		if (WARN_ON_ONCE(!chip))
			return -ENODEV;
		if (chip->irq_get_irqchip_state)
			break;
		data = data->parent_data;
	} while (data);

	return data ? chip->irq_get_irqchip_state(data, which, state) : -EINVAL;
}

/* May sleep once handler threads exist; not with the descriptor lock held. */
void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc)
		__synchronize_hardirq(desc, true);
}

/* A thread-side run (a nested handler) ended. Nobody can wait for it yet:
 * the waiters come with handler threads. */
void wake_threads_waitq(struct irq_desc *desc) { atomic_dec(&desc->threads_active); }

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = irq_data_get_irq_chip(data);
	struct cpumask *tmp = this_cpu_ptr(&__tmp_mask);
	int ret;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	if (force) {
		/* Forced: the chip gets the mask unfiltered. */
		ret = chip->irq_set_affinity(data, mask, true);
	} else {
		cpumask_and(tmp, mask, cpu_online_mask);
		if (cpumask_empty(tmp))
			return -EINVAL;
		ret = chip->irq_set_affinity(data, tmp, false);
	}

	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		if (cpumask_empty(irq_data_get_effective_affinity_mask(data)))
			pr_warn_once("irq_chip %s did not update eff. affinity mask of irq %u\n",
				     chip->name ? chip->name : "", data->irq);
		ret = 0;
		break;
	}
	return ret;
}

/* The start-up affinity: the line's own when it has one with an online
 * CPU, else the default, restricted to online CPUs and preferably to the
 * line's node. Caller holds the descriptor lock. */
int irq_setup_affinity(struct irq_desc *desc)
{
	static DEFINE_RAW_SPINLOCK(mask_lock);
	static struct cpumask mask;
	const struct cpumask *set = irq_default_affinity;
	int node = (int)desc->irq_common_data.node;
	int ret;

	if (!__irq_can_set_affinity(desc))
		return 0;

	raw_spin_lock(&mask_lock);
	if (irqd_affinity_is_managed(&desc->irq_data) || irqd_has_set(&desc->irq_data, IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(desc->irq_common_data.affinity, cpu_online_mask))
			set = desc->irq_common_data.affinity;
		else
			irqd_clear(&desc->irq_data, IRQD_AFFINITY_SET);
	}
	cpumask_and(&mask, cpu_online_mask, set);
	if (cpumask_empty(&mask))
		cpumask_copy(&mask, cpu_online_mask);
	if (node != NUMA_NO_NODE) {
		const struct cpumask *nodemask = cpumask_of_node(node);

		if (cpumask_intersects(&mask, nodemask))
			cpumask_and(&mask, &mask, nodemask);
	}
	ret = irq_do_set_affinity(&desc->irq_data, &mask, false);
	raw_spin_unlock(&mask_lock);
	return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action, **p;
	unsigned long flags;
	bool shared = irqflags & IRQ_REQ_SHARED;

	if (!desc || !handler || thread_fn || (shared && !dev_id))
		return -EINVAL;
	if (irq_settings_has(desc, _IRQ_NOREQUEST) || irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;

	action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = (unsigned int)irqflags;
	action->name = devname;
	action->dev_id = dev_id;
	action->irq = irq;

	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->action && (!shared || !(desc->action->flags & IRQ_REQ_SHARED))) {
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
		pr_err("Flags mismatch irq %u. %08x (%s) vs. %08x (%s)\n", irq, (unsigned int)irqflags, devname,
		       desc->action->flags, desc->action->name);
		kfree(action);
		return -EBUSY;
	}
	for (p = &desc->action; *p; p = &(*p)->next)
		;
	if (!desc->action) {
		if (irqflags & IRQ_REQ_TRIGGER_MASK)
			__irq_set_trigger(desc, irqflags & IRQ_REQ_TRIGGER_MASK);
		desc->istate &= ~(IRQS_WAITING | IRQS_ONESHOT);
		if (irqflags & IRQ_REQ_NOBALANCING) {
			irq_settings_set(desc, _IRQ_NO_BALANCING);
			irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
		}
		*p = action;
		irq_activate_and_startup(desc, IRQ_RESEND);
	} else {
		*p = action;
	}
	desc->nr_actions++;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	return 0;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action, **p;
	const char *name;
	unsigned long flags;

	if (!desc)
		return nullptr;
	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (p = &desc->action; (action = *p); p = &action->next)
		if (action->dev_id == dev_id)
			break;
	if (!action) {
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
		WARN(1, "Trying to free already-free IRQ %u\n", irq);
		return nullptr;
	}
	*p = action->next;
	desc->nr_actions--;
	if (!desc->action)
		irq_shutdown_and_deactivate(desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	synchronize_irq(irq);
	name = action->name;
	kfree(action);
	return name;
}

void disable_irq_nosync(unsigned int irq)
{
	with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [](struct irq_desc *desc) {
		if (!desc->depth++)
			irq_disable(desc);
		return 0;
	});
}

void enable_irq(unsigned int irq)
{
	with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [irq](struct irq_desc *desc) {
		if (WARN(!desc->depth, "Unbalanced enable for IRQ %u\n", irq))
			return 0;
		/* The last enable starts a line that was never started. */
		if (desc->depth == 1)
			irq_startup(desc, IRQ_RESEND, IRQ_START_FORCE);
		else
			desc->depth--;
		return 0;
	});
}

} // extern "C"
