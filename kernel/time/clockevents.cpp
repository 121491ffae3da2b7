// Clock-event devices: the registry, the state machine, converting between
// nanoseconds and device ticks, and programming the next event.
//
// Data model and locking:
// - clockevent_devices lists every registered device, newest first;
//   clockevents_released holds the devices the tick layer gave back until
//   the next registration offers them again.
// - clockevents_lock (raw, interrupts off) guards both lists and every
//   choice of the tick layer made on registration, unbind and hot-plug; it
//   comes before the tick layer's own locks. clockevents_mutex serialises
//   unbind requests, which wait for a call on another CPU.
// - A device is programmed and switched only by the CPU that uses it as
//   tick device, so programming takes no lock here.
#include <arch/page.h>
#include <korvu/bug.h>
#include <korvu/clockchips.h>
#include <korvu/clocksource.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

#include "tick-internal.h"

/* Room for a device name written to an unbind file, terminator included. */
#define CE_NAME_LEN 32

/* The raised minimum delta never passes one tick. */
#define MIN_DELTA_LIMIT ((u64)TICK_NSEC)
#define MIN_DELTA_FLOOR 5000ULL

namespace {

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
DEFINE_MUTEX(clockevents_mutex);

/* Ticks to nanoseconds, rounded up so that a programmed delta is never
 * shorter than asked, and never below 1 us. The maximum is not rounded up
 * when a tick is shorter than a nanosecond: rounding could then exceed
 * what the device holds. */
u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;
	u64 rnd;

	if (unlikely(!evt->mult)) {
		evt->mult = 1;
		WARN_ON(1);
	}
	rnd = (u64)evt->mult - 1;

	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;

	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	clc /= evt->mult;
	return clc > 1000 ? clc : 1000;
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	u64 sec;

	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;

	/* The longest sleep the device can take, in whole seconds; wide
	 * counters are held to ten minutes so that precision is not spent
	 * on spans nobody sleeps for. */
	sec = dev->max_delta_ticks;
	sec /= freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > UINT_MAX)
		sec = 600;

	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

/* Programs delta ns, clamped to what the device takes. */
int clockevents_program_delta(struct clock_event_device *dev, u64 delta)
{
	unsigned long long clc;

	delta = min(delta, dev->max_delta_ns);
	delta = max(delta, dev->min_delta_ns);
	clc = (delta * dev->mult) >> dev->shift;
	return dev->set_next_event((unsigned long)clc, dev);
}

/* Raises min_delta_ns after three failed attempts at the current minimum;
 * true while there is room left to raise it. */
bool clockevents_increase_min_delta(struct clock_event_device *dev)
{
	if (dev->min_delta_ns >= MIN_DELTA_LIMIT) {
		printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
		dev->next_event = KTIME_MAX;
		return false;
	}

	if (dev->min_delta_ns < MIN_DELTA_FLOOR)
		dev->min_delta_ns = MIN_DELTA_FLOOR;
	else
		dev->min_delta_ns += dev->min_delta_ns >> 1;
	if (dev->min_delta_ns > MIN_DELTA_LIMIT)
		dev->min_delta_ns = MIN_DELTA_LIMIT;

	printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n", dev->name ? dev->name : "?",
			(unsigned long long)dev->min_delta_ns);
	return true;
}

/* A forced event the device keeps refusing: try the minimum delta three
 * times, then raise the minimum, until one tick. */
int clockevents_program_min_delta(struct clock_event_device *dev)
{
	for (;;) {
		for (int i = 0; i < 3; i++) {
			u64 delta = dev->min_delta_ns;

			dev->next_event = ktime_add_ns(ktime_get(), delta);
			if (clockevent_state_shutdown(dev))
				return 0;
			dev->retries++;
			if (dev->set_next_event((unsigned long)((delta * dev->mult) >> dev->shift), dev) == 0)
				return 0;
		}
		if (!clockevents_increase_min_delta(dev))
			return -ETIME;
	}
}

/* Moves the released devices back into the registry and offers each one
 * again. Caller holds clockevents_lock. */
void clockevents_notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			list_entry(clockevents_released.next, struct clock_event_device, list);

		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

/* Finds a detached device to take ced's place as this CPU's tick device.
 * Caller holds clockevents_lock. */
int clockevents_replace(struct clock_event_device *ced)
{
	struct clock_event_device *dev, *newdev = nullptr;

	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (newdev) {
		tick_install_replacement(newdev);
		list_del_init(&ced->list);
	}
	return newdev ? 0 : -EBUSY;
}

/* The part of an unbind by name that needs no other CPU: a detached device
 * leaves at once; -EAGAIN when it is cpu's tick device, which must be
 * replaced on that CPU. Caller holds clockevents_lock. */
int clockevents_try_unbind_locked(struct clock_event_device *ced, unsigned int cpu)
{
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == per_cpu_ptr(&tick_cpu_device, cpu)->evtdev ? -EAGAIN : -EBUSY;
}

struct unbind_request {
	struct clock_event_device *ce;
	int res;
};

/* Runs on the CPU whose device is unbound. */
void __clockevents_unbind(void *arg)
{
	auto *cu = static_cast<struct unbind_request *>(arg);
	int res;

	raw_spin_lock(&clockevents_lock);
	res = clockevents_try_unbind_locked(cu->ce, smp_processor_id());
	if (res == -EAGAIN)
		res = clockevents_replace(cu->ce);
	raw_spin_unlock(&clockevents_lock);
	cu->res = res;
}

/* Caller holds clockevents_mutex. */
int clockevents_unbind(struct clock_event_device *ced, int cpu)
{
	struct unbind_request cu = {.ce = ced, .res = -ENODEV};

	smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
	return cu.res;
}

} // namespace

extern "C" {

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;
	clockevent_set_state(dev, state);

	/* A one-shot device must convert deltas; a zero factor would
	 * program nothing. */
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	s64 delta;
	int rc;

	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;

	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;

	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));

	if (dev->features & CLOCK_EVT_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	rc = clockevents_program_delta(dev, (u64)delta);
	return rc && force ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(struct clock_event_device *dev)
{
	unsigned long flags;

	clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);

	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);

	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);

	if (clockevent_state_periodic(dev)) {
		if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			return 0;
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	}
	return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	int ret;

	local_irq_save(flags);
	ret = tick_broadcast_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(struct clock_event_device *dev) {}

/* The module reference of old is the caller's to drop. */
void __clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev)
{
	if (old) {
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (newdev) {
		WARN_ON(!clockevent_state_detached(newdev));
		clockevents_shutdown(newdev);
	}
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *newdev)
{
	__clockevents_exchange_device(old, newdev);
	if (old)
		module_put(old->owner);
}

void clockevents_suspend(void)
{
	struct clock_event_device *dev;

	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	struct clock_event_device *dev;

	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	int ret;

	mutex_lock(&clockevents_mutex);
	ret = clockevents_unbind(ced, cpu);
	mutex_unlock(&clockevents_mutex);
	return ret;
}

void tick_offline_cpu(unsigned int cpu)
{
	raw_spin_lock(&clockevents_lock);
	tick_broadcast_offline(cpu);
	raw_spin_unlock(&clockevents_lock);
}

void tick_cleanup_dead_cpu(int cpu)
{
	struct clock_event_device *dev, *tmp;
	unsigned long flags;

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	tick_shutdown((unsigned int)cpu);
	/* What the dead CPU gave back, and its own per-CPU devices, leave
	 * the registry for good. */
	list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
		list_del(&dev->list);
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
		if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
		    !tick_is_broadcast_device(dev)) {
			WARN_ON(!clockevent_state_detached(dev));
			list_del(&dev->list);
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

ssize_t clockevents_current_device_show(unsigned int cpu, char *buf)
{
	struct tick_device *td = per_cpu_ptr(&tick_cpu_device, cpu);
	unsigned long flags;
	ssize_t count = 0;

	raw_spin_lock_irqsave(&clockevents_lock, flags);
	if (td->evtdev)
		count = snprintf(buf, PAGE_SIZE, "%s\n", td->evtdev->name);
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	return count;
}

ssize_t clockevents_unbind_device_store(unsigned int cpu, const char *buf, size_t count)
{
	char name[CE_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	struct clock_event_device *ce = nullptr, *iter;
	unsigned long flags;

	if (ret < 0)
		return ret;

	ret = -ENODEV;
	mutex_lock(&clockevents_mutex);
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_for_each_entry(iter, &clockevent_devices, list) {
		if (!strcmp(iter->name, name)) {
			ret = clockevents_try_unbind_locked(iter, cpu);
			ce = iter;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	/* The CPU's own tick device needs a replacement chosen on it. */
	if (ret == -EAGAIN)
		ret = clockevents_unbind(ce, (int)cpu);
	mutex_unlock(&clockevents_mutex);
	return ret ? ret : (ssize_t)count;
}

} // extern "C"
