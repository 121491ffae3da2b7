// The one-shot tick device: programming the next event on this CPU's
// device and switching the device from periodic to one-shot operation.
#include <korvu/clockchips.h>
#include <korvu/irqflags.h>
#include <korvu/printk.h>
#include <korvu/timekeeping.h>

#include "tick-internal.h"

extern "C" {

// Arms this CPU's tick device for single events and moves it from periodic to one-shot operation.
// The switch records the mode in the per-CPU tick_device, where tick_setup_device and
// tick_resume_local read it to choose the setup. It arms nothing itself: tick_check_oneshot_change
// follows it with tick_setup_sched_timer, which programs the first expiry.
int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (unlikely(expires == KTIME_MAX)) {
		/* Nothing pending: stop the device instead of arming it
		 * for the far future. */
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		// tick_nohz_get_sleep_length reads this field; a stale time would pass for a coming event.
		dev->next_event = KTIME_MAX;
		return 0;
	}

	if (unlikely(clockevent_state_oneshot_stopped(dev)))
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);

	return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	// The expiry may come from the replaced device and have passed already, hence the force.
	clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;

	// Refusal leaves mode and handler untouched, so a periodic tick carries on.
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}

	td->mode = TICKDEV_MODE_ONESHOT;
	// tick_handle_periodic compares this pointer after its tick and, once it differs, returns
	// without arming another period.
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

int tick_oneshot_mode_active(void)
{
	unsigned long flags;
	int ret;

	// With interrupts off the task cannot change CPU between finding the device and reading its
	// mode.
	local_irq_save(flags);
	ret = this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
	local_irq_restore(flags);
	return ret;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

} // extern "C"
