// Requesting and releasing interrupt lines, and line management: counted
// disable and enable, waiting for running handlers, wake-up
// configuration, the chip's internal line state, per-CPU-devid and NMI
// lines, applying an affinity to the chip, and the device-lifetime forms.
//
// Each requested handler is an action on its line's descriptor. Request
// and release of one line are serialised by the line's request_mutex;
// the lock order is request_mutex, then the chip's slow-bus lock, then the
// descriptor lock. Flow handlers walk the action list under the
// descriptor lock or while the line is in progress, and a release unlinks
// the action under the lock and then waits for running handlers and
// threads before freeing it, so no handler runs on a freed action.
//
// Affinity changes run under the descriptor lock: at once through the
// chip when the line may move in process context, else recorded as
// pending for the line's next interrupt (migration.cpp). A registered
// notifier hears of each change later, from a work item holding a
// reference, without the lock.
//
// The /proc/irq directories of lines and actions are kernel/irq/proc.cpp's.
// Until the handler-thread exit clean-up: nothing releases what a handler
// thread held when it exits unexpectedly.
#define pr_fmt(fmt) "genirq: " fmt

#include <arch/special_insns.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/kallsyms.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/topology.h>
#include <korvu/wait.h>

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

/* Hard handlers, the hardware, then the threads. May sleep. */
static void __synchronize_irq(struct irq_desc *desc)
{
	__synchronize_hardirq(desc, true);
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

static int irq_request_resources(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;

	return d->chip->irq_request_resources ? d->chip->irq_request_resources(d) : 0;
}

static void irq_release_resources(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;

	if (d->chip->irq_release_resources)
		d->chip->irq_release_resources(d);
}

/* Ends a thread and drops the action's reference to it. */
static void irq_stop_thread(struct irqaction *action)
{
	struct task_struct *t;

	if (!action || !action->thread)
		return;
	t = action->thread;
	action->thread = nullptr;
	kthread_stop_put(t);
}

static irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

/* Whether a line may start on its first request. */
static bool irq_settings_can_autoenable(struct irq_desc *desc) { return !irq_settings_has(desc, _IRQ_NOAUTOEN); }

/* Whether the line's chip can deliver NMIs: a root chip without a slow
 * bus that says so. */
static bool irq_supports_nmi(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);

	if (d->parent_data)
		return false;
	if (d->chip->irq_bus_lock || d->chip->irq_bus_sync_unlock)
		return false;
	return d->chip->flags & IRQCHIP_SUPPORTS_NMI;
}

static int irq_nmi_setup(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);

	return d->chip->irq_nmi_setup ? d->chip->irq_nmi_setup(d) : -EINVAL;
}

static void irq_nmi_teardown(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);

	if (d->chip->irq_nmi_teardown)
		d->chip->irq_nmi_teardown(d);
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

} // extern "C"

/* Moves *datap to the first level, from it towards the root, whose chip
 * has the operation op: 0, -EINVAL when no level has it, -ENODEV at a
 * level without a chip. */
template <typename Op> static int irqchip_state_level(struct irq_data **datap, Op irq_chip::*op)
{
	for (struct irq_data *data = *datap; data; data = data->parent_data) {
		struct irq_chip *chip = irq_data_get_irq_chip(data);

		if (WARN_ON_ONCE(!chip))
			return -ENODEV;
		if (chip->*op) {
			*datap = data;
			return 0;
		}
	}
	return -EINVAL;
}

extern "C" {

/* The first level, from data towards the root, whose chip can tell. */
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	int ret = irqchip_state_level(&data, &irq_chip::irq_get_irqchip_state);

	return ret ? ret : irq_data_get_irq_chip(data)->irq_get_irqchip_state(data, which, state);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return true;
	__synchronize_hardirq(desc, false);
	return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc)
		__synchronize_irq(desc);
}

/* Descriptor lock held. */
void __disable_irq(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

int __disable_irq_nosync(unsigned int irq)
{
	return with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [](struct irq_desc *desc) {
		__disable_irq(desc);
		return 0;
	});
}

void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
	might_sleep();
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void disable_nmi_nosync(unsigned int irq) { disable_irq_nosync(irq); }

/* Descriptor lock held. The last enable starts the line again: a line
 * requested without auto-enable starts here, and a managed line shut down
 * for suspend restarts. */
void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
 err_out:
		WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
		break;
	case 1:
		if (desc->istate & IRQS_SUSPENDED)
			goto err_out;
		irq_settings_set(desc, _IRQ_NOPROBE);
		irq_startup(desc, IRQ_RESEND, IRQ_START_FORCE);
		break;
	default:
		desc->depth--;
	}
}

void enable_irq(unsigned int irq)
{
	with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [irq](struct irq_desc *desc) {
		/* A line nobody configured has the placeholder chip. */
		if (WARN(!desc->irq_data.chip || desc->irq_data.chip == &no_irq_chip,
			 KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
			return 0;
		__enable_irq(desc);
		return 0;
	});
}

void enable_nmi(unsigned int irq) { enable_irq(irq); }

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	return with_desc_locked(irq, true, IRQ_GET_DESC_CHECK_GLOBAL, [irq, on](struct irq_desc *desc) {
		int ret = 0;

		/* An NMI line cannot wake the system. */
		if (irq_is_nmi(desc))
			return -EINVAL;
		if (on) {
			if (desc->wake_depth++ == 0) {
				ret = set_irq_wake_real(desc, on);
				if (ret)
					desc->wake_depth = 0;
				else
					irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
			}
		} else if (desc->wake_depth == 0) {
			WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
		} else if (--desc->wake_depth == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 1;
			else
				irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
		return ret;
	});
}

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	return with_desc_locked(irq, true, 0, [which, state](struct irq_desc *desc) {
		return __irq_get_irqchip_state(irq_desc_get_irq_data(desc), which, state);
	});
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	return with_desc_locked(irq, true, 0, [which, val](struct irq_desc *desc) {
		struct irq_data *data = irq_desc_get_irq_data(desc);
		int ret = irqchip_state_level(&data, &irq_chip::irq_set_irqchip_state);

		return ret ? ret : irq_data_get_irq_chip(data)->irq_set_irqchip_state(data, which, val);
	});
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	return with_desc_locked(irq, false, 0, [vcpu_info](struct irq_desc *desc) {
		for (struct irq_data *data = irq_desc_get_irq_data(desc); data; data = data->parent_data) {
			struct irq_chip *chip = irq_data_get_irq_chip(data);

			if (chip && chip->irq_set_vcpu_affinity)
				return chip->irq_set_vcpu_affinity(data, vcpu_info);
		}
		return -ENOSYS;
	});
}

bool irq_has_action(unsigned int irq)
{
	bool res;

	rcu_read_lock();
	res = irq_desc_has_action(irq_to_desc(irq));
	rcu_read_unlock();
	return res;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	struct irq_desc *desc;
	bool res = false;

	rcu_read_lock();
	desc = irq_to_desc(irq);
	if (desc)
		res = !!(desc->status_use_accessors & bitmask);
	rcu_read_unlock();
	return res;
}

int irq_set_parent(int irq, int parent_irq)
{
	return with_desc_locked((unsigned int)irq, false, 0, [parent_irq](struct irq_desc *desc) {
		desc->parent_irq = parent_irq;
		return 0;
	});
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = irq_data_get_irq_chip(data);
	struct cpumask *tmp = this_cpu_ptr(&__tmp_mask);
	const struct cpumask *prog_mask = mask;
	int ret;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	/* Managed lines keep off isolated CPUs while a housekeeping CPU of
	 * the mask is online; isolated CPUs then only see interrupts of the
	 * I/O they submitted themselves. */
	if (irqd_affinity_is_managed(data) && housekeeping_enabled(HK_TYPE_MANAGED_IRQ)) {
		cpumask_and(tmp, mask, housekeeping_cpumask(HK_TYPE_MANAGED_IRQ));
		if (cpumask_intersects(tmp, cpu_online_mask))
			prog_mask = tmp;
	}

	if (force) {
		/* Forced: the chip gets the mask unfiltered. */
		ret = chip->irq_set_affinity(data, prog_mask, true);
	} else {
		cpumask_and(tmp, prog_mask, cpu_online_mask);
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
		/* The handler threads follow the new CPUs. */
		irq_set_thread_affinity(desc);
		ret = 0;
		break;
	}
	return ret;
}

int irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && __irq_can_set_affinity(desc);
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}

/* Tells the line's notifier, if any, from the system work queue. The
 * queued work holds a reference; queueing it twice takes one. Descriptor
 * lock held. */
static void irq_affinity_notify_queue(struct irq_desc *desc)
{
	struct irq_affinity_notify *notify = desc->affinity_notify;

	if (!notify)
		return;
	kref_get(&notify->kref);
	if (!queue_work(system_unbound_wq, &notify->work))
		kref_put(&notify->kref, notify->release);
}

/* The change waits for the line's next interrupt. */
static void irq_set_affinity_pending(struct irq_data *data, const struct cpumask *mask)
{
	irqd_set(data, IRQD_SETAFFINITY_PENDING);
	cpumask_copy(irq_data_to_desc(data)->pending_mask, mask);
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_chip *chip = irq_data_get_irq_chip(data);
	struct irq_desc *desc = irq_data_to_desc(data);
	int ret = 0;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	/* Not activated yet: activation programs what is recorded here. */
	if (!irqd_is_activated(data) && irqd_affinity_on_activate(data)) {
		cpumask_copy(desc->irq_common_data.affinity, mask);
		irq_data_update_effective_affinity(data, mask);
		irqd_set(data, IRQD_AFFINITY_SET);
		return 0;
	}

	if (irqd_can_move_in_process_context(data) && !irqd_is_setaffinity_pending(data)) {
		ret = irq_do_set_affinity(data, mask, force);
		/* The chip still finishes an earlier move: try again at the
		 * next interrupt. */
		if (ret == -EBUSY && !force) {
			irq_set_affinity_pending(data, mask);
			ret = 0;
		}
	} else {
		irq_set_affinity_pending(data, mask);
	}

	irq_affinity_notify_queue(desc);
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

static int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	int ret;

	if (!desc)
		return -EINVAL;
	raw_spin_lock_irqsave(&desc->lock, flags);
	ret = irq_set_affinity_locked(irq_desc_get_irq_data(desc), mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask) { return __irq_set_affinity(irq, cpumask, false); }

int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask) { return __irq_set_affinity(irq, cpumask, true); }

int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity)
{
	int ret = with_desc_locked(irq, false, IRQ_LOOKUP_CHECK, [m](struct irq_desc *desc) {
		desc->affinity_hint = m;
		return 0;
	});

	if (!ret && m && setaffinity)
		__irq_set_affinity(irq, m, false);
	return ret;
}

/* The notification: the mask the line goes to, outside the lock. Drops
 * the reference its queueing took. */
static void irq_affinity_notify(struct work_struct *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	cpumask_var_t cpumask;
	unsigned long flags;

	if (!desc || !alloc_cpumask_var(&cpumask, GFP_KERNEL))
		goto out;

	raw_spin_lock_irqsave(&desc->lock, flags);
	if (irqd_is_setaffinity_pending(&desc->irq_data))
		cpumask_copy(cpumask, desc->pending_mask);
	else
		cpumask_copy(cpumask, desc->irq_common_data.affinity);
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	notify->notify(notify, cpumask);
	free_cpumask_var(cpumask);
out:
	kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irq_affinity_notify *old_notify;
	unsigned long flags;

	might_sleep();
	if (!desc || irq_is_nmi(desc))
		return -EINVAL;

	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify);
	}

	raw_spin_lock_irqsave(&desc->lock, flags);
	old_notify = desc->affinity_notify;
	desc->affinity_notify = notify;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	if (old_notify) {
		/* A queued notification held a reference of its own. */
		if (cancel_work_sync(&old_notify->work))
			kref_put(&old_notify->kref, old_notify->release);
		kref_put(&old_notify->kref, old_notify->release);
	}
	return 0;
}

/* Vector reservation keeps managed lines' vectors in the matrix: their
 * description cannot change after allocation. */
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity) { return -EOPNOTSUPP; }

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

/*
 * Installs an action on its line; the core of every request. On failure
 * the line is as it was: nothing linked, threads stopped, resources
 * released, the module reference dropped.
 */
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	struct irqaction *old, **old_ptr;
	unsigned long flags, thread_mask = 0;
	bool nested, shared = false;
	int ret;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	if (!try_module_get(desc->owner))
		return -ENODEV;

	new_action->irq = irq;
	if (!(new_action->flags & IRQ_REQ_TRIGGER_MASK))
		new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

	nested = irq_settings_is_nested_thread(desc);
	if (nested) {
		if (!new_action->thread_fn) {
			ret = -EINVAL;
			goto out_mput;
		}
		/* The parent's thread calls the thread function; no hard
		 * handler ever runs. */
		new_action->handler = irq_nested_primary_handler;
	} else if (!irq_settings_has(desc, _IRQ_NOTHREAD)) {
		ret = irq_setup_forced_threading(new_action);
		if (ret)
			goto out_mput;
	}

	if (new_action->thread_fn && !nested) {
		ret = setup_irq_thread(new_action, irq, false);
		if (ret)
			goto out_mput;
		if (new_action->secondary) {
			ret = setup_irq_thread(new_action->secondary, irq, true);
			if (ret)
				goto out_thread;
		}
	}

	/* The chip keeps the line quiet while the thread runs by itself. */
	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_action->flags &= ~IRQ_REQ_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);

	if (!desc->action) {
		ret = irq_request_resources(desc);
		if (ret) {
			pr_err("Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name, irq,
			       desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	raw_spin_lock_irqsave(&desc->lock, flags);
	old_ptr = &desc->action;
	old = *old_ptr;
	if (old) {
		unsigned int oldtype;

		if (irq_is_nmi(desc)) {
			pr_err("Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", new_action->name, irq,
			       desc->irq_data.chip->name);
			ret = -EINVAL;
			goto out_unlock;
		}
		if (irqd_has_set(&desc->irq_data, IRQD_DEFAULT_TRIGGER_SET)) {
			oldtype = irqd_get_trigger_type(&desc->irq_data);
		} else {
			oldtype = new_action->flags & IRQ_REQ_TRIGGER_MASK;
			irqd_set_trigger_type(&desc->irq_data, oldtype);
		}
		if (!((old->flags & new_action->flags) & IRQ_REQ_SHARED) || oldtype != (new_action->flags & IRQ_REQ_TRIGGER_MASK))
			goto mismatch;
		if ((old->flags & IRQ_REQ_ONESHOT) && (new_action->flags & IRQ_REQ_COND_ONESHOT))
			new_action->flags |= IRQ_REQ_ONESHOT;
		else if ((old->flags ^ new_action->flags) & IRQ_REQ_ONESHOT)
			goto mismatch;
		if ((old->flags ^ new_action->flags) & IRQ_REQ_PERCPU)
			goto mismatch;
		do {
			thread_mask |= old->thread_mask;
			old_ptr = &old->next;
			old = *old_ptr;
		} while (old);
		shared = true;
	}

	if (new_action->flags & IRQ_REQ_ONESHOT) {
		/* One bit of threads_oneshot per oneshot sharer. */
		if (thread_mask == ~0UL) {
			ret = -EBUSY;
			goto out_unlock;
		}
		new_action->thread_mask = 1UL << ffz(thread_mask);
	} else if (new_action->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		/* A level line would fire again at once and for ever while the
		 * thread waits to run. */
		pr_err("Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", new_action->name, irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
			ret = __irq_set_trigger(desc, new_action->flags & IRQ_REQ_TRIGGER_MASK);
			if (ret)
				goto out_unlock;
		}
		/* Activated also when it stays disabled, so that the driver can
		 * enable it from any context later. */
		ret = irq_activate(desc);
		if (ret)
			goto out_unlock;

		desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
		irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);

		if (new_action->flags & IRQ_REQ_PERCPU) {
			irqd_set(&desc->irq_data, IRQD_PER_CPU);
			irq_settings_set(desc, _IRQ_PER_CPU);
			if (new_action->flags & IRQ_REQ_NO_DEBUG)
				irq_settings_set(desc, _IRQ_NO_DEBUG);
		}
		if (noirqdebug)
			irq_settings_set(desc, _IRQ_NO_DEBUG);
		if (new_action->flags & IRQ_REQ_ONESHOT)
			desc->istate |= IRQS_ONESHOT;
		if (new_action->flags & IRQ_REQ_NOBALANCING) {
			irq_settings_set(desc, _IRQ_NO_BALANCING);
			irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
		}

		if (!(new_action->flags & IRQ_REQ_NO_AUTOEN) && irq_settings_can_autoenable(desc)) {
			irq_startup(desc, IRQ_RESEND, IRQ_START_COND);
		} else {
			/* The driver enables it; a shared line cannot wait. */
			WARN_ON_ONCE(new_action->flags & IRQ_REQ_SHARED);
			desc->depth = 1;
		}
	} else if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
		unsigned int nmsk = new_action->flags & IRQ_REQ_TRIGGER_MASK;
		unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);

		if (nmsk != omsk)
			pr_warn("irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
	}

	*old_ptr = new_action;
	irq_pm_install_action(desc, new_action);
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;

	/* A new sharer gets its chance on a line the detector disabled. */
	if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
		desc->istate &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc);
	}

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);

	/* With every lock dropped: the thread's first affinity update takes
	 * the descriptor lock. */
	wake_up_and_wait_for_irq_thread_ready(desc, new_action);
	wake_up_and_wait_for_irq_thread_ready(desc, new_action->secondary);

	register_irq_proc(irq, desc);
	new_action->dir = nullptr;
	register_handler_proc(irq, new_action);
	return 0;

mismatch:
	if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
		pr_err("Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_action->flags, new_action->name, old->flags,
		       old->name);
	ret = -EBUSY;

out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (!desc->action)
		irq_release_resources(desc);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);

out_thread:
	irq_stop_thread(new_action);
	irq_stop_thread(new_action->secondary);
out_mput:
	module_put(desc->owner);
	return ret;
}

/* Installs a copy of the template action on the line, under the chip's
 * power reference; on failure nothing is left behind. The template holds
 * what the caller fills in and zero elsewhere. */
static int request_action(unsigned int irq, struct irq_desc *desc, const struct irqaction *tmpl)
{
	struct irqaction *action = (struct irqaction *)kmalloc(sizeof(*action), GFP_KERNEL);
	int ret;

	if (!action)
		return -ENOMEM;
	*action = *tmpl;

	ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		/* Forced threading may have added a secondary. */
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id)
{
	struct irqaction tmpl = {};
	struct irq_desc *desc;

	if (irq == IRQ_LINE_NOT_CONNECTED)
		return -ENOTCONN;

	/* A shared line needs a cookie to tell its actions apart, and must
	 * start when requested: another sharer may rely on it. */
	if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
	    ((irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_NO_AUTOEN)) ||
	    (!(irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_COND_SUSPEND)) ||
	    ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND)))
		return -EINVAL;

	desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_has(desc, _IRQ_NOREQUEST) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;

	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	tmpl.handler = handler;
	tmpl.thread_fn = thread_fn;
	tmpl.flags = (unsigned int)irqflags;
	tmpl.name = devname;
	tmpl.dev_id = dev_id;
	return request_action(irq, desc, &tmpl);
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	struct irq_desc *desc;
	int ret;

	if (irq == IRQ_LINE_NOT_CONNECTED)
		return -ENOTCONN;
	desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_is_nested_thread(desc)) {
		ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return !ret ? IRQC_IS_NESTED : ret;
	}
	ret = request_irq(irq, handler, flags, name, dev_id);
	return !ret ? IRQC_IS_HARDIRQ : ret;
}

} // extern "C"

/* Unlinks the action with this cookie and waits until nothing runs it;
 * the last one shuts the line down. NULL when there is none. */
static struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id)
{
	unsigned int irq = irq_desc_get_irq(desc);
	struct irqaction *action, **action_ptr;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);

	for (action_ptr = &desc->action;; action_ptr = &action->next) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
	}

	*action_ptr = action->next;
	irq_pm_remove_action(desc, action);
	if (!desc->action) {
		irq_settings_clr(desc, _IRQ_DISABLE_UNLAZY);
		/* Deactivation waits until no handler can run. */
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	unregister_handler_proc(irq, action);
	__synchronize_irq(desc);

	/* A pending run of the thread function is still done before the
	 * thread exits. */
	irq_stop_thread(action);
	irq_stop_thread(action->secondary);

	if (!desc->action) {
		chip_bus_lock(desc);
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		irq_release_resources(desc);
		chip_bus_sync_unlock(desc);
	}

	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	kfree(action->secondary);
	action->secondary = nullptr;
	return action;
}

extern "C" {

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;
	const char *devname;

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;

	action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	devname = action->name;
	kfree(action);
	return devname;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	int ret = with_desc_locked(irq, false, 0, [irqflags](struct irq_desc *desc) {
		if (irq_settings_has(desc, _IRQ_NOREQUEST))
			return 0;
		if (!desc->action)
			return 1;
		return (irqflags & desc->action->flags & IRQ_REQ_SHARED) ? 1 : 0;
	});

	return ret < 0 ? 0 : ret;
}

/* Per-CPU-devid lines. */

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	int ret;

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0)
		return ret;
	ret = __setup_irq(irq, desc, act);
	if (ret)
		irq_chip_pm_put(&desc->irq_data);
	return ret;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void __percpu *dev_id)
{
	struct irqaction tmpl = {};
	struct irq_desc *desc;

	if (!dev_id)
		return -EINVAL;
	desc = irq_to_desc(irq);
	if (!desc || irq_settings_has(desc, _IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	if (flags && flags != IRQ_REQ_TIMER_SET)
		return -EINVAL;

	tmpl.handler = handler;
	tmpl.flags = (unsigned int)(flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND);
	tmpl.name = devname;
	tmpl.percpu_dev_id = dev_id;
	/* The line stays disabled on every CPU (it has IRQ_NOAUTOEN) until
	 * each enables it. */
	return request_action(irq, desc, &tmpl);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();

	with_desc_locked(irq, false, IRQ_GET_DESC_CHECK_PERCPU, [irq, type, cpu](struct irq_desc *desc) mutable {
		/* No type given: the one the line has. */
		type &= IRQ_TYPE_SENSE_MASK;
		if (type == IRQ_TYPE_NONE)
			type = irqd_get_trigger_type(&desc->irq_data);
		if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc, type)) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			return 0;
		}
		irq_percpu_enable(desc, cpu);
		return 0;
	});
}

void enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();

	with_desc_locked(irq, false, IRQ_GET_DESC_CHECK_PERCPU, [cpu](struct irq_desc *desc) {
		irq_percpu_disable(desc, cpu);
		return 0;
	});
}

void disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();

	return with_desc_locked(irq, false, IRQ_GET_DESC_CHECK_PERCPU, [cpu](struct irq_desc *desc) {
		       return cpumask_test_cpu(cpu, desc->percpu_enabled) ? 1 : 0;
	       }) > 0;
}

} // extern "C"

/* Removes the action of a per-CPU-devid line; every CPU must have
 * disabled the line first. The action is returned for the caller to free
 * (or keep), or NULL. */
static struct irqaction *__free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return nullptr;

	raw_spin_lock_irqsave(&desc->lock, flags);
	action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		goto bad;
	}
	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
		goto bad;
	}
	desc->action = nullptr;
	desc->istate &= ~IRQS_NMI;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	unregister_handler_proc(irq, action);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return action;

bad:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return nullptr;
}

extern "C" {

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

/* NMI lines. */

} // extern "C"

/* Takes an NMI action off its line and shuts the line down; the action's
 * name, or NULL. Descriptor lock held. */
static const void *__cleanup_nmi(unsigned int irq, struct irq_desc *desc)
{
	const char *devname = nullptr;

	desc->istate &= ~IRQS_NMI;
	if (!WARN_ON(desc->action == nullptr)) {
		irq_pm_remove_action(desc, desc->action);
		devname = desc->action->name;
		kfree(desc->action);
		desc->action = nullptr;
	}
	irq_settings_clr(desc, _IRQ_DISABLE_UNLAZY);
	irq_shutdown_and_deactivate(desc);
	irq_release_resources(desc);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return devname;
}

extern "C" {

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
	struct irqaction tmpl = {};
	struct irq_desc *desc;
	unsigned long flags;
	int ret;

	if (irq == IRQ_LINE_NOT_CONNECTED)
		return -ENOTCONN;
	/* NMIs are never shared, never polled and belong to one CPU. */
	if (irqflags & (IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_IRQPOLL))
		return -EINVAL;
	if (!(irqflags & IRQ_REQ_PERCPU) || !handler)
		return -EINVAL;
	desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	/* The action must be in place before the line can fire. */
	if ((irq_settings_can_autoenable(desc) && !(irqflags & IRQ_REQ_NO_AUTOEN)) ||
	    irq_settings_has(desc, _IRQ_NOREQUEST) || WARN_ON(irq_settings_is_per_cpu_devid(desc)) ||
	    !irq_supports_nmi(desc))
		return -EINVAL;

	tmpl.handler = handler;
	tmpl.flags = (unsigned int)(irqflags | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCING);
	tmpl.name = name;
	tmpl.dev_id = dev_id;
	ret = request_action(irq, desc, &tmpl);
	if (ret)
		return ret;

	raw_spin_lock_irqsave(&desc->lock, flags);
	desc->istate |= IRQS_NMI;
	ret = irq_nmi_setup(desc);
	if (ret) {
		__cleanup_nmi(irq, desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return -EINVAL;
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

const void *free_nmi(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	const void *devname;

	if (!desc || WARN_ON(!irq_is_nmi(desc)))
		return nullptr;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	/* An NMI handler runs without any lock: stop the line first. */
	if (WARN_ON(desc->depth == 0))
		disable_nmi_nosync(irq);

	raw_spin_lock_irqsave(&desc->lock, flags);
	irq_nmi_teardown(desc);
	devname = __cleanup_nmi(irq, desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return devname;
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void __percpu *dev_id)
{
	struct irqaction tmpl = {};
	struct irq_desc *desc;
	unsigned long flags;
	int ret;

	if (!handler)
		return -EINVAL;
	desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc) || irq_settings_has(desc, _IRQ_NOREQUEST) ||
	    irq_settings_can_autoenable(desc) || !irq_supports_nmi(desc))
		return -EINVAL;
	if (irq_is_nmi(desc))
		return -EINVAL;

	tmpl.handler = handler;
	tmpl.flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCING;
	tmpl.name = name;
	tmpl.percpu_dev_id = dev_id;
	ret = request_action(irq, desc, &tmpl);
	if (ret)
		return ret;

	raw_spin_lock_irqsave(&desc->lock, flags);
	desc->istate |= IRQS_NMI;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int prepare_percpu_nmi(unsigned int irq)
{
	WARN_ON(preemptible());
	return with_desc_locked(irq, false, IRQ_GET_DESC_CHECK_PERCPU, [irq](struct irq_desc *desc) {
		int ret;

		if (WARN(!irq_is_nmi(desc), KERN_ERR "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n",
			 irq))
			return -EINVAL;
		ret = irq_nmi_setup(desc);
		if (ret)
			pr_err("Failed to setup NMI delivery: irq %u\n", irq);
		return ret;
	});
}

void teardown_percpu_nmi(unsigned int irq)
{
	WARN_ON(preemptible());
	with_desc_locked(irq, false, IRQ_GET_DESC_CHECK_PERCPU, [](struct irq_desc *desc) {
		if (!WARN_ON(!irq_is_nmi(desc)))
			irq_nmi_teardown(desc);
		return 0;
	});
}

void free_percpu_nmi(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	if (WARN_ON(!irq_is_nmi(desc)))
		return;
	kfree(__free_percpu_irq(irq, dev_id));
}

} // extern "C"

/* Device-lifetime forms: a record per request, released with the device. */

struct irq_devres {
	unsigned int irq;
	void *dev_id;
};

struct irq_desc_devres {
	unsigned int from;
	unsigned int cnt;
};

struct irq_domain_devres {
	struct irq_domain *domain;
};

static void devm_irq_release(struct device *dev, void *res)
{
	struct irq_devres *dr = (struct irq_devres *)res;

	free_irq(dr->irq, dr->dev_id);
}

static int devm_irq_match(struct device *dev, void *res, void *data)
{
	struct irq_devres *a = (struct irq_devres *)res, *b = (struct irq_devres *)data;

	return a->irq == b->irq && a->dev_id == b->dev_id;
}

static void devm_irq_desc_release(struct device *dev, void *res)
{
	struct irq_desc_devres *dr = (struct irq_desc_devres *)res;

	irq_free_descs(dr->from, dr->cnt);
}

static void devm_irq_domain_remove(struct device *dev, void *res)
{
	irq_domain_remove(((struct irq_domain_devres *)res)->domain);
}

/* Runs request(devname) with a record that frees the line with the
 * device; the request's result. */
template <typename Request>
static int devm_request(struct device *dev, unsigned int irq, const char *devname, void *dev_id, Request request)
{
	struct irq_devres *dr = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(*dr), GFP_KERNEL);
	int rc;

	if (!dr)
		return -ENOMEM;
	rc = request(devname ? devname : dev->init_name);
	if (rc < 0) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return rc;
}

extern "C" {

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request(dev, irq, devname, dev_id, [&](const char *name) {
		return request_threaded_irq(irq, handler, thread_fn, irqflags, name, dev_id);
	});
}

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request(dev, irq, devname, dev_id, [&](const char *name) {
		return request_any_context_irq(irq, handler, irqflags, name, dev_id);
	});
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match_data = {irq, dev_id};

	/* The release frees the line; without a record, free it anyway. */
	if (WARN_ON(devres_release(dev, devm_irq_release, devm_irq_match, &match_data)))
		free_irq(irq, dev_id);
}

int __devm_irq_alloc_descs(struct device *dev, int irq, unsigned int from, unsigned int cnt, int node,
			   struct module *owner, const struct irq_affinity_desc *affinity)
{
	struct irq_desc_devres *dr;
	int base;

	dr = (struct irq_desc_devres *)devres_alloc(devm_irq_desc_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	base = __irq_alloc_descs(irq, from, cnt, node, owner, affinity);
	if (base < 0) {
		devres_free(dr);
		return base;
	}
	dr->from = (unsigned int)base;
	dr->cnt = cnt;
	devres_add(dev, dr);
	return base;
}

struct irq_domain *devm_irq_domain_instantiate(struct device *dev, const struct irq_domain_info *info)
{
	struct irq_domain_devres *dr;
	struct irq_domain *domain;

	dr = (struct irq_domain_devres *)devres_alloc(devm_irq_domain_remove, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return (struct irq_domain *)ERR_PTR(-ENOMEM);
	domain = irq_domain_instantiate(info);
	if (IS_ERR(domain)) {
		devres_free(dr);
		return domain;
	}
	dr->domain = domain;
	devres_add(dev, dr);
	return domain;
}

} // extern "C"
