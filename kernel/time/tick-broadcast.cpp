// Tick broadcast: a global clock-event device that keeps running in deep
// idle ticks for the CPUs whose own tick device stops there (or that have
// only a dummy device), by sending them the tick through their devices'
// broadcast function.
//
// In periodic mode the broadcast device ticks at HZ for the CPUs of
// tick_broadcast_mask. In one-shot mode a CPU about to sleep deeply joins
// tick_broadcast_oneshot_mask, shuts its own device down and lets the
// broadcast device fire at the earliest event of all sleepers; on wake-up
// it leaves the mask and takes its device back.
//
// Locking: tick_broadcast_lock (raw, interrupts off) guards the broadcast
// device, its mode, every mask below and the wake-up devices. It nests
// inside clockevents_lock and takes jiffies_lock briefly. A local handler
// due after a broadcast runs with the lock dropped; module references of a
// replaced device are dropped after it.
#include <korvu/bug.h>
#include <korvu/clockchips.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/module.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/timekeeping.h>

#include "tick-internal.h"

namespace {

DEFINE_RAW_SPINLOCK(tick_broadcast_lock);

struct tick_device tick_broadcast_device;
/* Served by periodic broadcast: a dummy device, or one that stops in
 * idle with broadcast on. */
struct cpumask tick_broadcast_mask;
/* Asked for broadcast with tick_broadcast_control. */
struct cpumask tick_broadcast_on;
/* Sleeping deeply, waiting for a one-shot broadcast. */
struct cpumask tick_broadcast_oneshot_mask;
/* Their event expired; the broadcast interrupt is on its way. */
struct cpumask tick_broadcast_pending_mask;
/* To be woken by the next broadcast whatever their event time. */
struct cpumask tick_broadcast_force_mask;
struct cpumask tmpmask;
/* Once set, broadcast can no longer be switched off. */
int tick_broadcast_forced;

DEFINE_PER_CPU(struct clock_event_device *, tick_oneshot_wakeup_device);

inline bool is_hrtimer_device(const struct clock_event_device *dev) { return dev->features & CLOCK_EVT_FEAT_HRTIMER; }

inline bool tick_device_is_functional(const struct clock_event_device *dev)
{
	return !(dev->features & CLOCK_EVT_FEAT_DUMMY);
}

void err_broadcast(const struct cpumask *mask)
{
	printk_once(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
	if (dev->broadcast)
		return;
	dev->broadcast = err_broadcast;
	pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
}

void tick_oneshot_wakeup_handler(struct clock_event_device *wd)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	dev->event_handler(dev);
}

/* Offers newdev as cpu's wake-up device (NULL gives the current one
 * back); true if the offer ends the search. Broadcast lock held. */
bool tick_set_oneshot_wakeup_device(struct clock_event_device *newdev, int cpu)
{
	struct clock_event_device *curdev = per_cpu(tick_oneshot_wakeup_device, cpu);

	if (newdev) {
		if (newdev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_C3STOP))
			return false;
		if (!(newdev->features & CLOCK_EVT_FEAT_PERCPU) || !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (!cpumask_equal(newdev->cpumask, cpumask_of((unsigned int)cpu)))
			return false;
		if (curdev && newdev->rating <= curdev->rating)
			return false;
		if (!try_module_get(newdev->owner))
			return false;
		newdev->event_handler = tick_oneshot_wakeup_handler;
	}
	clockevents_exchange_device(curdev, newdev);
	per_cpu(tick_oneshot_wakeup_device, cpu) = newdev;
	return true;
}

bool tick_check_broadcast_device(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (newdev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_C3STOP))
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

/* Sends the tick to the CPUs of mask; true if the calling CPU was among
 * them and must run its own handler (after the lock is dropped). */
bool tick_do_broadcast(struct cpumask *mask)
{
	unsigned int cpu = smp_processor_id();
	bool local = false;

	if (cpumask_test_cpu(cpu, mask)) {
		cpumask_clear_cpu(cpu, mask);
		/* The hrtimer device runs on some CPU's hrtimer, whose
		 * interrupt already ticks for it. */
		local = !is_hrtimer_device(tick_broadcast_device.evtdev);
	}
	if (!cpumask_empty(mask)) {
		struct tick_device *td = per_cpu_ptr(&tick_cpu_device, cpumask_first(mask));

		td->evtdev->broadcast(mask);
	}
	return local;
}

void run_local_handler(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	dev->event_handler(dev);
}

void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	bool bc_local;

	raw_spin_lock(&tick_broadcast_lock);
	if (clockevent_state_shutdown(tick_broadcast_device.evtdev)) {
		raw_spin_unlock(&tick_broadcast_lock);
		return;
	}
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	bc_local = tick_do_broadcast(&tmpmask);
	if (clockevent_state_oneshot(dev))
		clockevents_program_event(dev, ktime_add_ns(dev->next_event, TICK_NSEC), true);
	raw_spin_unlock(&tick_broadcast_lock);

	if (bc_local)
		run_local_handler();
}

void tick_broadcast_set_affinity(struct clock_event_device *bc, const struct cpumask *cpumask)
{
	if (!(bc->features & CLOCK_EVT_FEAT_DYNIRQ))
		return;
	if (cpumask_equal(bc->cpumask, cpumask))
		return;
	bc->cpumask = cpumask;
	irq_set_affinity((unsigned int)bc->irq, bc->cpumask);
}

/* Programs the broadcast device for cpu's event; the interrupt follows
 * that CPU where the device can move it. */
void tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(bc, expires, true);
	tick_broadcast_set_affinity(bc, cpumask_of((unsigned int)cpu));
}

void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	ktime_t now, next_event = KTIME_MAX;
	unsigned int cpu, next_cpu = 0;
	bool bc_local;

	raw_spin_lock(&tick_broadcast_lock);
	dev->next_event = KTIME_MAX;
	cpumask_clear(&tmpmask);
	now = ktime_get();
	for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
		ktime_t expires = per_cpu_ptr(&tick_cpu_device, cpu)->evtdev->next_event;

		if (expires <= now) {
			cpumask_set_cpu(cpu, &tmpmask);
			cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
		} else if (expires < next_event) {
			/* Strictly earlier: the lowest CPU wins a tie. */
			next_event = expires;
			next_cpu = cpu;
		}
	}
	/* The calling CPU is served directly. */
	cpumask_clear_cpu(smp_processor_id(), &tick_broadcast_pending_mask);
	cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
	cpumask_clear(&tick_broadcast_force_mask);
	if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
		cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);

	bc_local = tick_do_broadcast(&tmpmask);
	if (next_event != KTIME_MAX)
		tick_broadcast_set_event(dev, (int)next_cpu, next_event);
	raw_spin_unlock(&tick_broadcast_lock);

	if (bc_local)
		run_local_handler();
}

/* Broadcast lock held. */
void tick_broadcast_setup_oneshot(struct clock_event_device *bc, bool from_periodic)
{
	unsigned int cpu = smp_processor_id();
	ktime_t nexttick = 0;

	if (!bc)
		return;
	/* Each CPU passes here once when it switches to one-shot. */
	if (bc->event_handler == tick_handle_oneshot_broadcast) {
		cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
		return;
	}

	bc->event_handler = tick_handle_oneshot_broadcast;
	bc->next_event = KTIME_MAX;

	if (from_periodic) {
		unsigned int other;

		/* The other CPUs on periodic broadcast sleep on from the
		 * next period. */
		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		cpumask_clear_cpu(cpu, &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
		raw_spin_lock(&jiffies_lock);
		nexttick = tick_next_period;
		raw_spin_unlock(&jiffies_lock);
		for_each_cpu(other, &tmpmask) {
			struct clock_event_device *dev = per_cpu_ptr(&tick_cpu_device, other)->evtdev;

			if (dev)
				dev->next_event = nexttick;
		}
		if (clockevent_state_oneshot(bc))
			return;
	}
	/* From periodic: the next period; as a replacement: at once. */
	if (!cpumask_empty(&tick_broadcast_oneshot_mask))
		tick_broadcast_set_event(bc, (int)cpu, nexttick);
}

/* Whether the hrtimer device is armed on cpu's hrtimer: that CPU must
 * not sleep deeply (or go away) while it carries it. */
int broadcast_needs_cpu(struct clock_event_device *bc, int cpu)
{
	if (!is_hrtimer_device(bc))
		return 0;
	if (bc->next_event == KTIME_MAX)
		return 0;
	return bc->bound_on == cpu ? -EBUSY : 0;
}

void broadcast_shutdown_local(struct clock_event_device *bc, struct clock_event_device *dev)
{
	/* The hrtimer device needs the CPU's own device when it is bound
	 * here or fires after this CPU's event. */
	if (is_hrtimer_device(bc)) {
		if (broadcast_needs_cpu(bc, (int)smp_processor_id()))
			return;
		if (dev->next_event < bc->next_event)
			return;
	}
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
}

/* The wake-up device shortcut: true when the broadcast path must
 * still decide. */
bool tick_oneshot_wakeup_control(enum tick_broadcast_state state, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->evtdev, *wd;

	if (td->mode != TICKDEV_MODE_ONESHOT)
		return true;
	wd = per_cpu(tick_oneshot_wakeup_device, cpu);
	if (!wd)
		return true;
	if (state == TICK_BROADCAST_ENTER) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		clockevents_switch_state(wd, CLOCK_EVT_STATE_ONESHOT);
		clockevents_program_event(wd, dev->next_event, true);
		return false;
	}
	return !clockevent_state_oneshot(wd);
}

int ___tick_broadcast_oneshot_control(enum tick_broadcast_state state, struct tick_device *td, int cpu)
{
	struct clock_event_device *bc, *dev = td->evtdev;
	int ret = 0;
	ktime_t now;

	raw_spin_lock(&tick_broadcast_lock);
	bc = tick_broadcast_device.evtdev;

	if (state == TICK_BROADCAST_ENTER) {
		ret = broadcast_needs_cpu(bc, cpu);
		if (ret)
			goto out;
		/* Periodic broadcast ticks anyway; the hrtimer device cannot
		 * serve a CPU whose own device is off. */
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
			if (is_hrtimer_device(bc))
				ret = -EBUSY;
			goto out;
		}
		if (cpumask_test_and_set_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask))
			goto out;
		WARN_ON_ONCE(cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_pending_mask));
		broadcast_shutdown_local(bc, dev);
		if (cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_force_mask)) {
			/* Due already: sleeping deeply would miss it. */
			ret = -EBUSY;
		} else if (dev->next_event < bc->next_event) {
			tick_broadcast_set_event(bc, cpu, dev->next_event);
			/* The hrtimer may just have moved onto this CPU. */
			ret = broadcast_needs_cpu(bc, cpu);
			if (ret)
				cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
		}
		goto out;
	}

	if (!cpumask_test_and_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask))
		goto out;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	/* The broadcast interrupt is on its way and runs the handler. */
	if (cpumask_test_and_clear_cpu((unsigned int)cpu, &tick_broadcast_pending_mask))
		goto out;
	if (dev->next_event == KTIME_MAX)
		goto out;
	now = ktime_get();
	if (dev->next_event <= now) {
		/* Woken after its event by something else: the next broadcast
		 * runs its handler, instead of a device programmed into the
		 * past. */
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_force_mask);
		goto out;
	}
	tick_program_event(dev->next_event, 1);
out:
	raw_spin_unlock(&tick_broadcast_lock);
	return ret;
}

/* --- The hrtimer pseudo device --- */

struct hrtimer bctimer;

int bc_shutdown(struct clock_event_device *evt)
{
	/* A running callback finishes on its own; waiting here could
	 * deadlock against it. */
	hrtimer_try_to_cancel(&bctimer);
	return 0;
}

int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	bc->bound_on = (int)READ_ONCE(bctimer.base)->cpu_base->cpu;
	return 0;
}

struct clock_event_device ce_broadcast_hrtimer = {
	.event_handler = nullptr,
	.set_next_event = nullptr,
	.set_next_ktime = bc_set_next,
	.next_event = 0,
	.max_delta_ns = (u64)KTIME_MAX,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.state_use_accessors = CLOCK_EVT_STATE_DETACHED,
	.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_KTIME | CLOCK_EVT_FEAT_HRTIMER,
	.retries = 0,
	.set_state_periodic = nullptr,
	.set_state_oneshot = nullptr,
	.set_state_oneshot_stopped = nullptr,
	.set_state_shutdown = bc_shutdown,
	.tick_resume = nullptr,
	.broadcast = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.name = "bc_hrtimer",
	.rating = 0,
	.irq = -1,
	.bound_on = -1,
	.cpumask = nullptr,
	.list = {},
	.owner = nullptr,
};

enum hrtimer_restart bc_handler(struct hrtimer *t)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }
struct clock_event_device *tick_get_wakeup_device(int cpu) { return per_cpu(tick_oneshot_wakeup_device, cpu); }

bool tick_is_broadcast_device(struct clock_event_device *dev)
{
	return dev && tick_broadcast_device.evtdev == dev;
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_install_broadcast_device(struct clock_event_device *dev, int cpu)
{
	struct clock_event_device *cur;
	unsigned long flags;
	bool oneshot = dev->features & CLOCK_EVT_FEAT_ONESHOT;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (tick_set_oneshot_wakeup_device(dev, cpu)) {
		raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
		return;
	}
	cur = tick_broadcast_device.evtdev;
	if (!tick_check_broadcast_device(cur, dev) || !try_module_get(dev->owner)) {
		raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
		return;
	}

	__clockevents_exchange_device(cur, dev);
	if (cur)
		cur->event_handler = clockevents_handle_noop;
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	/* A replacement in one-shot mode takes over the sleepers at once. */
	if (oneshot && tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		tick_broadcast_setup_oneshot(dev, false);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);

	if (cur)
		module_put(cur->owner);
	/* A one-shot broadcast device may let CPUs whose devices stop in
	 * idle switch to one-shot. */
	if (oneshot && tick_broadcast_device.mode != TICKDEV_MODE_ONESHOT)
		tick_clock_notify();
}

int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	struct clock_event_device *bc;
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (!tick_device_is_functional(dev)) {
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot(bc, false);
		ret = 1;
	} else {
		if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);
		else
			tick_device_setup_broadcast_func(dev);
		if (!cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_on))
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);

		if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT) {
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
			cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_pending_mask);
		} else {
			if (cpumask_empty(&tick_broadcast_mask) && bc)
				clockevents_shutdown(bc);
			ret = cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_mask);
			/* The hrtimer device runs on this CPU's own device. */
			if (!bc || is_hrtimer_device(bc))
				ret = 0;
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	int ret = -ENODEV;

	if (tick_is_broadcast_device(dev)) {
		raw_spin_lock(&tick_broadcast_lock);
		ret = __clockevents_update_freq(dev, freq);
		raw_spin_unlock(&tick_broadcast_lock);
	}
	return ret;
}

void tick_broadcast_control(enum tick_broadcast_mode mode)
{
	struct clock_event_device *bc, *dev;
	unsigned int cpu;
	unsigned long flags;
	bool bc_stopped;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	cpu = smp_processor_id();
	dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP) || !tick_device_is_functional(dev))
		goto out;

	bc = tick_broadcast_device.evtdev;
	bc_stopped = cpumask_empty(&tick_broadcast_mask);

	switch (mode) {
	case TICK_BROADCAST_FORCE:
		tick_broadcast_forced = 1;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &tick_broadcast_on);
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask)) {
			if (bc && !is_hrtimer_device(bc) && tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &tick_broadcast_on);
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(dev, 0);
		}
		break;
	}

	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_stopped)
				clockevents_shutdown(bc);
		} else if (bc_stopped) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc, false);
		}
	}
out:
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

int __tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = (int)smp_processor_id();

	if (!tick_oneshot_wakeup_control(state, td, cpu))
		return 0;
	if (tick_broadcast_device.evtdev)
		return ___tick_broadcast_oneshot_control(state, td, cpu);
	/* Nothing would wake this CPU from a deep sleep. */
	return -EBUSY;
}

void tick_broadcast_switch_to_oneshot(void)
{
	unsigned long flags;
	bool from_periodic;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	from_periodic = tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC;
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	if (tick_broadcast_device.evtdev)
		tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev, from_periodic);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT; }

bool tick_broadcast_oneshot_available(void)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	return bc && (bc->features & CLOCK_EVT_FEAT_ONESHOT);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
	if (cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask)) {
		struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

		/* The interrupt woke a deep sleeper: its device runs again
		 * before the handlers look at it. */
		if (td->mode == TICKDEV_MODE_ONESHOT)
			clockevents_switch_state(td->evtdev, CLOCK_EVT_STATE_ONESHOT);
	}
}

int tick_check_broadcast_expired(void) { return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_force_mask); }

void tick_broadcast_offline(unsigned int cpu)
{
	struct clock_event_device *bc;

	raw_spin_lock(&tick_broadcast_lock);
	bc = tick_broadcast_device.evtdev;
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_on);
	tick_set_oneshot_wakeup_device(nullptr, (int)cpu);
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && bc && cpumask_empty(&tick_broadcast_mask))
		clockevents_shutdown(bc);
	raw_spin_unlock(&tick_broadcast_lock);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc && broadcast_needs_cpu(bc, deadcpu)) {
		unsigned int cpu = smp_processor_id();

		/* This CPU's own event must not wait for a broadcast that
		 * is being moved here. */
		if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_force_mask))
			tick_program_event(this_cpu_ptr(&tick_cpu_device)->evtdev->next_event, 1);
		/* Reprogramming moves the hrtimer to this CPU. */
		clockevents_program_event(bc, bc->next_event, true);
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_resume_broadcast(void)
{
	struct clock_event_device *bc;
	unsigned long flags;

	raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
	bc = tick_broadcast_device.evtdev;
	if (bc) {
		clockevents_tick_resume(bc);
		if (!cpumask_empty(&tick_broadcast_mask)) {
			if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
		}
	}
	raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}

int tick_receive_broadcast(void)
{
	struct clock_event_device *evt = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

} // extern "C"
