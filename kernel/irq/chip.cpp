// Interrupt chips and flow handlers.
//
// A flow handler is what interrupt entry calls for a line. It decides, by
// the line's electrical behaviour, when to acknowledge, mask, unmask and end
// the interrupt at the chip around the run of the line's actions. The
// locked handlers hold the descriptor lock (interrupts are already off)
// except while the actions run; another CPU's delivery of the same line
// meanwhile sees the line in progress and backs off, marking it pending
// where the handler's kind needs that so that no edge is lost.
//
// Masked and disabled are separate state bits: disabling is lazy (the line
// stays unmasked at the chip until an interrupt arrives while it is
// disabled), and a level or oneshot line is masked while its handlers run
// without being disabled.
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/msi.h>
#include <korvu/printk.h>

#include "internals.h"

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

/* The only action of a chained line: it keeps drivers from requesting the
 * line and reports anything that runs it. */
struct irqaction chained_action = {
	.handler = bad_chained_irq,
};

static void irq_state_set_started(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_STARTED); }
static void irq_state_clr_started(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_STARTED); }

extern "C" {

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	return with_desc_locked(irq, false, 0, [chip](struct irq_desc *desc) {
		desc->irq_data.chip = (struct irq_chip *)(chip ? chip : &no_irq_chip);
		return 0;
	});
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	return with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL,
				[type](struct irq_desc *desc) { return __irq_set_trigger(desc, type); });
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	return with_desc_locked(irq, false, 0, [data](struct irq_desc *desc) {
		desc->irq_common_data.handler_data = data;
		return 0;
	});
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	return with_desc_locked(irq, false, 0, [data](struct irq_desc *desc) {
		desc->irq_data.chip_data = data;
		return 0;
	});
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
	return with_desc_locked(irq_base + irq_offset, false, IRQ_GET_DESC_CHECK_GLOBAL, [&](struct irq_desc *desc) {
		desc->irq_common_data.msi_desc = entry;
		if (entry && !irq_offset)
			entry->irq = irq_base;
		return 0;
	});
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc ? irq_desc_get_irq_data(desc) : nullptr;
}

void mask_irq(struct irq_desc *desc)
{
	if (irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		irq_state_set_masked(desc);
	}
}

void unmask_irq(struct irq_desc *desc)
{
	if (!irqd_irq_masked(&desc->irq_data))
		return;
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		irq_state_clr_masked(desc);
	}
}

void mask_ack_irq(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_mask_ack) {
		desc->irq_data.chip->irq_mask_ack(&desc->irq_data);
		irq_state_set_masked(desc);
	} else {
		mask_irq(desc);
		if (desc->irq_data.chip->irq_ack)
			desc->irq_data.chip->irq_ack(&desc->irq_data);
	}
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

void irq_enable(struct irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data)) {
		unmask_irq(desc);
		return;
	}
	irq_state_clr_disabled(desc);
	if (desc->irq_data.chip->irq_enable) {
		desc->irq_data.chip->irq_enable(&desc->irq_data);
		irq_state_clr_masked(desc);
	} else {
		unmask_irq(desc);
	}
}

void __irq_disable(struct irq_desc *desc, bool mask)
{
	if (irqd_irq_disabled(&desc->irq_data)) {
		if (mask)
			mask_irq(desc);
		return;
	}
	irq_state_set_disabled(desc);
	if (desc->irq_data.chip->irq_disable) {
		desc->irq_data.chip->irq_disable(&desc->irq_data);
		irq_state_set_masked(desc);
	} else if (mask) {
		mask_irq(desc);
	}
}

/* Lazy unless the line asks otherwise: the flow handlers mask it when an
 * interrupt arrives while it is disabled. */
void irq_disable(struct irq_desc *desc) { __irq_disable(desc, irq_settings_disable_unlazy(desc)); }

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	if (desc->irq_data.chip->irq_enable)
		desc->irq_data.chip->irq_enable(&desc->irq_data);
	else
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	if (desc->irq_data.chip->irq_disable)
		desc->irq_data.chip->irq_disable(&desc->irq_data);
	else
		desc->irq_data.chip->irq_mask(&desc->irq_data);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

} // extern "C"

static int __irq_startup(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	int ret = 0;

	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->irq_startup) {
		ret = (int)d->chip->irq_startup(d);
		irq_state_clr_disabled(desc);
		irq_state_clr_masked(desc);
	} else {
		irq_enable(desc);
	}
	irq_state_set_started(desc);
	return ret;
}

enum class Startup { normal, managed, abort };

/* A managed line starts only when one of its CPUs is online; otherwise CPU
 * hot-plug starts it later. */
static Startup __irq_startup_managed(struct irq_desc *desc, const struct cpumask *aff, bool force)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);

	if (!irqd_affinity_is_managed(d))
		return Startup::normal;
	irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
	if (!cpumask_intersects(aff, cpu_online_mask)) {
		WARN_ON_ONCE(force);
		return Startup::abort;
	}
	if (WARN_ON(irq_domain_activate_irq(d, false)))
		return Startup::abort;
	return Startup::managed;
}

extern "C" {

int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	const struct cpumask *aff = irq_data_get_affinity_mask(d);
	int ret = 0;

	desc->depth = 0;
	if (irqd_is_started(d)) {
		irq_enable(desc);
	} else {
		switch (__irq_startup_managed(desc, aff, force)) {
		case Startup::normal:
			if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP)
				irq_setup_affinity(desc);
			ret = __irq_startup(desc);
			if (!(d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP))
				irq_setup_affinity(desc);
			break;
		case Startup::managed:
			irq_do_set_affinity(d, aff, false);
			ret = __irq_startup(desc);
			break;
		case Startup::abort:
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
	}
	/* Replays an edge lost while the line was down. */
	if (resend)
		check_irq_resend(desc, false);
	return ret;
}

int irq_activate(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);

	/* Managed lines are activated when they start. */
	if (!irqd_affinity_is_managed(d))
		return irq_domain_activate_irq(d, false);
	return 0;
}

int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, IRQ_START_FORCE);
}

void irq_shutdown(struct irq_desc *desc)
{
	if (!irqd_is_started(&desc->irq_data))
		return;
	clear_irq_resend(desc);
	desc->depth = 1;
	if (desc->irq_data.chip->irq_shutdown) {
		desc->irq_data.chip->irq_shutdown(&desc->irq_data);
		irq_state_set_disabled(desc);
		irq_state_set_masked(desc);
	} else {
		__irq_disable(desc, true);
	}
	irq_state_clr_started(desc);
}

/* Deactivates also a line that was never started. */
void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *irq_data = &desc->irq_data;

		/* An outer level may still lack its chip; some level must
		 * have a real one, and a chained line must have it outermost. */
		while (irq_data) {
			if (irq_data->chip != &no_irq_chip)
				break;
			if (WARN_ON(is_chained))
				return;
			irq_data = irq_data->parent_data;
		}
		if (WARN_ON(!irq_data))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irq_state_set_disabled(desc);
		if (is_chained) {
			desc->action = nullptr;
			WARN_ON(irq_chip_pm_put(irq_desc_get_irq_data(desc)));
		}
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);

		if (type != IRQ_TYPE_NONE) {
			/* The chip's set-type may install a handler of its
			 * own; a chained line keeps the one given. */
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		irq_settings_set(desc, _IRQ_NOPROBE | _IRQ_NOREQUEST | _IRQ_NOTHREAD);
		desc->action = &chained_action;
		WARN_ON(irq_chip_pm_get(irq_desc_get_irq_data(desc)));
		irq_activate_and_startup(desc, IRQ_RESEND);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	with_desc_locked(irq, true, 0, [&](struct irq_desc *desc) {
		__irq_do_set_handler(desc, handle, is_chained, name);
		return 0;
	});
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	with_desc_locked(irq, true, 0, [&](struct irq_desc *desc) {
		desc->irq_common_data.handler_data = data;
		__irq_do_set_handler(desc, handle, 1, nullptr);
		return 0;
	});
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	with_desc_locked(irq, false, 0, [clr, set](struct irq_desc *desc) {
		struct irq_data *d = &desc->irq_data;
		unsigned int trigger, tmp;

		/* An enabled line cannot become one that waits to be enabled. */
		WARN_ON_ONCE(!desc->depth && (set & _IRQ_NOAUTOEN));

		irq_settings_clr_and_set(desc, (u32)clr, (u32)set);

		trigger = irqd_get_trigger_type(d);
		irqd_clear(d, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
		if (irq_settings_has(desc, _IRQ_NO_BALANCING))
			irqd_set(d, IRQD_NO_BALANCING);
		if (irq_settings_is_per_cpu(desc))
			irqd_set(d, IRQD_PER_CPU);
		if (irq_settings_has(desc, _IRQ_MOVE_PCNTXT))
			irqd_set(d, IRQD_MOVE_PCNTXT);
		if (irq_settings_is_level(desc))
			irqd_set(d, IRQD_LEVEL);

		tmp = irq_settings_get_trigger_mask(desc);
		if (tmp != IRQ_TYPE_NONE)
			trigger = tmp;
		irqd_set(d, trigger);
		return 0;
	});
}

} // extern "C"

static bool irq_check_poll(struct irq_desc *desc)
{
	if (!(desc->istate & IRQS_POLL_INPROGRESS))
		return false;
	return irq_wait_for_poll(desc);
}

/* Whether this delivery may run the actions: not when another CPU is
 * running them, nor when suspend armed the line for wake-up. */
static bool irq_may_run(struct irq_desc *desc)
{
	if (!irqd_has_set(&desc->irq_data, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED))
		return true;
	if (irqd_has_set(&desc->irq_data, IRQD_WAKEUP_ARMED)) {
		irq_pm_check_wakeup(desc);
		return false;
	}
	return irq_check_poll(desc);
}

static void clear_replay_waiting(struct irq_desc *desc) { desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING); }

static bool no_action_or_disabled(struct irq_desc *desc)
{
	return !desc->action || irqd_irq_disabled(&desc->irq_data);
}

/* The entry test of the simple, untracked and level handlers: not when
 * another CPU runs the line; not when it has no action or is disabled,
 * which leaves the interrupt pending. */
static bool irq_can_handle(struct irq_desc *desc)
{
	if (!irq_may_run(desc))
		return false;
	clear_replay_waiting(desc);
	if (no_action_or_disabled(desc)) {
		desc->istate |= IRQS_PENDING;
		return false;
	}
	return true;
}

/* A level line is unmasked once its actions ran, unless it was disabled
 * meanwhile or a oneshot thread still has to run. */
static void cond_unmask_irq(struct irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot)
		unmask_irq(desc);
}

static void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
	if (!(desc->istate & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) && !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		/* Otherwise the thread's completion ends the interrupt. */
		chip->irq_eoi(&desc->irq_data);
	}
}

/* An NMI line: its single action, with no lock and no total count. */
static void fasteoi_nmi(struct irq_desc *desc, void *dev_id)
{
	struct irq_chip *chip = irq_desc_get_chip(desc);

	__kstat_incr_irqs_this_cpu(desc);
	desc->action->handler((int)irq_desc_get_irq(desc), dev_id);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

/* The parent level's operation, which must exist. */
template <auto op, typename... Args> static void parent_op(struct irq_data *data, Args... args)
{
	data = data->parent_data;
	(data->chip->*op)(data, args...);
}

/* The parent level's operation, or absent when its chip has none. */
template <auto op, typename... Args> static int parent_op_or(struct irq_data *data, int absent, Args... args)
{
	data = data->parent_data;
	return data->chip->*op ? (data->chip->*op)(data, args...) : absent;
}

extern "C" {

void handle_simple_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_can_handle(desc))
		goto out_unlock;
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
out_unlock:
	raw_spin_unlock(&desc->lock);
}

/* For lines that are not accounted: no statistics, no spurious check. */
void handle_untracked_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_can_handle(desc))
		goto out_unlock;
	desc->istate &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	__handle_irq_event_percpu(desc);

	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
out_unlock:
	raw_spin_unlock(&desc->lock);
}

/* A level stays asserted until the device is served: masked and
 * acknowledged first, unmasked after the actions. */
void handle_level_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	mask_ack_irq(desc);
	if (!irq_can_handle(desc))
		goto out_unlock;
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	cond_unmask_irq(desc);
out_unlock:
	raw_spin_unlock(&desc->lock);
}

/* For controllers that need only an end of interrupt; irq_eoi is
 * required. */
void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc)) {
		/* An affinity move may deliver the next edge elsewhere. */
		if (irqd_needs_resend_when_in_progress(&desc->irq_data))
			desc->istate |= IRQS_PENDING;
		goto out;
	}
	clear_replay_waiting(desc);
	if (no_action_or_disabled(desc)) {
		desc->istate |= IRQS_PENDING;
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (desc->istate & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	if (desc->istate & IRQS_PENDING)
		check_irq_resend(desc, false);
	raw_spin_unlock(&desc->lock);
	return;
out:
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}

/* An edge that arrives on another CPU while this one runs the actions
 * is not lost: that CPU marks it pending and masks the line, and this one
 * unmasks and runs the actions again. irq_ack is required. */
void handle_edge_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	clear_replay_waiting(desc);
	if (!irq_may_run(desc) || no_action_or_disabled(desc)) {
		desc->istate |= IRQS_PENDING;
		mask_ack_irq(desc);
		goto out_unlock;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);

	do {
		if (!desc->action) {
			mask_irq(desc);
			goto out_unlock;
		}
		if ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
out_unlock:
	raw_spin_unlock(&desc->lock);
}

/* Lines delivered on every CPU at once: no lock, no total count. */
void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = irq_desc_get_chip(desc);

	__kstat_incr_irqs_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = irq_desc_get_chip(desc);
	struct irqaction *action = desc->action;
	unsigned int irq = irq_desc_get_irq(desc);
	unsigned int cpu = smp_processor_id();

	__kstat_incr_irqs_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action) {
		action->handler((int)irq, per_cpu_ptr(action->percpu_dev_id, cpu));
	} else {
		bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);

		if (enabled)
			irq_percpu_disable(desc, cpu);
		pr_err_once("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_fasteoi_nmi(struct irq_desc *desc) { fasteoi_nmi(desc, desc->action->dev_id); }

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	fasteoi_nmi(desc, per_cpu_ptr(desc->action->percpu_dev_id, smp_processor_id()));
}

void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	irqreturn_t action_ret = IRQ_NONE;
	struct irqaction *action;

	might_sleep();
	if (WARN_ON_ONCE(!desc))
		return;

	raw_spin_lock_irq(&desc->lock);
	clear_replay_waiting(desc);
	if (no_action_or_disabled(desc)) {
		desc->istate |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	atomic_inc(&desc->threads_active);
	raw_spin_unlock_irq(&desc->lock);

	for_each_action_of_desc(desc, action)
		action_ret = irqreturn_or(action_ret, action->thread_fn((int)action->irq, action->dev_id));

	if (!irq_settings_no_debug(desc))
		note_interrupt(desc, action_ret);
	wake_threads_waitq(desc);
}

/* Parent delegates. */

void irq_chip_enable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

void irq_chip_ack_parent(struct irq_data *data) { parent_op<&irq_chip::irq_ack>(data); }
void irq_chip_mask_parent(struct irq_data *data) { parent_op<&irq_chip::irq_mask>(data); }
void irq_chip_mask_ack_parent(struct irq_data *data) { parent_op<&irq_chip::irq_mask_ack>(data); }
void irq_chip_unmask_parent(struct irq_data *data) { parent_op<&irq_chip::irq_unmask>(data); }
void irq_chip_eoi_parent(struct irq_data *data) { parent_op<&irq_chip::irq_eoi>(data); }

int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force)
{
	return parent_op_or<&irq_chip::irq_set_affinity>(data, -ENOSYS, dest, force);
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	return parent_op_or<&irq_chip::irq_set_type>(data, -ENOSYS, type);
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
	return parent_op_or<&irq_chip::irq_set_vcpu_affinity>(data, -ENOSYS, vcpu_info);
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent_data;
	if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (data->chip->irq_set_wake)
		return data->chip->irq_set_wake(data, on);
	return -ENOSYS;
}

int irq_chip_request_resources_parent(struct irq_data *data)
{
	return parent_op_or<&irq_chip::irq_request_resources>(data, 0);
}

void irq_chip_release_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_release_resources)
		data->chip->irq_release_resources(data);
}

int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val)
{
	data = data->parent_data;
	if (!data || !data->chip->irq_set_irqchip_state)
		return 0;
	return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	data = data->parent_data;
	if (!data || !data->chip->irq_get_irqchip_state)
		return 0;
	return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data)
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	return 0;
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	for (; data; data = data->parent_data) {
		if (data->chip && data->chip->irq_compose_msi_msg) {
			data->chip->irq_compose_msi_msg(data, msg);
			return 0;
		}
	}
	return -ENOSYS;
}

/* Until runtime power management: no domain has a device to resume and
 * there is no reference to take. */
int irq_chip_pm_get(struct irq_data *data) { return 0; }
int irq_chip_pm_put(struct irq_data *data) { return 0; }

void print_irq_desc(unsigned int irq, struct irq_desc *desc, struct ratelimit_state *rs)
{
	static const struct {
		bool internal;
		unsigned int bit;
		const char *name;
	} flags[] = {
		{false, _IRQ_LEVEL, "IRQ_LEVEL"},
		{false, _IRQ_PER_CPU, "IRQ_PER_CPU"},
		{false, _IRQ_NOPROBE, "IRQ_NOPROBE"},
		{false, _IRQ_NOREQUEST, "IRQ_NOREQUEST"},
		{false, _IRQ_NOTHREAD, "IRQ_NOTHREAD"},
		{false, _IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
		{true, IRQS_AUTODETECT, "IRQS_AUTODETECT"},
		{true, IRQS_REPLAY, "IRQS_REPLAY"},
		{true, IRQS_WAITING, "IRQS_WAITING"},
		{true, IRQS_PENDING, "IRQS_PENDING"},
	};

	if (!__ratelimit(rs))
		return;

	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", desc->action->handler, desc->action->handler);
	for (const auto &f : flags) {
		unsigned int word = f.internal ? desc->istate : desc->status_use_accessors;

		if (word & f.bit)
			printk("%14s set\n", f.name);
	}
}

} // extern "C"
