// Tick devices: choosing each CPU's clock-event device, the periodic tick
// at HZ, and the CPU that advances jiffies and the wall time.
//
// A CPU's tick device changes only on that CPU, under clockevents_lock
// with interrupts off. tick_do_timer_cpu is read and written with single
// loads and stores: two CPUs that briefly both take the duty still count
// each period once, because the jiffies update re-checks tick_next_period
// under jiffies_lock.
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <korvu/bug.h>
#include <korvu/clockchips.h>
#include <korvu/cpumask.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/module.h>
#include <korvu/profile.h>
#include <korvu/smp.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>

#include "tick-internal.h"

extern "C" {
DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

/* The time of the duty owner's next tick. Written under jiffies_lock in a
 * jiffies_seq section and published with release ordering. */
ktime_t tick_next_period;

int tick_do_timer_cpu = TICK_DUTY_BOOT;
int tick_do_timer_boot_cpu = -1;

} // extern "C"

namespace {

/* The periods the duty owner counts for the tick taken at now;
 * tick_next_period holds the start of the last period counted. A clock
 * that runs on its own decides: an interrupt that came late (the host
 * held the CPU back) counts every period that passed, so that jiffies keep
 * to the clock and the switch to the one-shot tick finds no backlog to
 * make up in one jump; one that came early counts none. Without such a
 * clock each interrupt is one period. Caller holds jiffies_lock. */
unsigned long tick_periods_due(bool clocked, ktime_t now)
{
	ktime_t next = ktime_add_ns(tick_next_period, TICK_NSEC);

	if (!clocked)
		return 1;
	if (now < next)
		return 0;
	return 1 + (unsigned long)((now - next) / TICK_NSEC);
}

/* One periodic tick on cpu: the duty owner moves jiffies and the wall
 * time, every CPU accounts the tick. */
void tick_periodic(int cpu)
{
	if (READ_ONCE(tick_do_timer_cpu) == cpu) {
		/* The clock is read before jiffies_lock, as every jiffies
		 * update does. */
		bool clocked = timekeeping_clock_runs_alone();
		ktime_t now = clocked ? ktime_get() : 0;

		raw_spin_lock(&jiffies_lock);
		unsigned long ticks = tick_periods_due(clocked, now);

		if (ticks) {
			write_seqcount_begin(&jiffies_seq);
			smp_store_release(&tick_next_period,
					  ktime_add_ns(tick_next_period, (u64)TICK_NSEC * ticks));
			do_timer(ticks);
			write_seqcount_end(&jiffies_seq);
		}
		raw_spin_unlock(&jiffies_lock);
		update_wall_time();
	}

	update_process_times(user_mode(get_irq_regs()));
	profile_tick(CPU_PROFILING);
}

ktime_t read_tick_next_period(void)
{
	unsigned int seq;
	ktime_t next;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return next;
}

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
		       const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		/* The first device of this CPU. The first CPU to get one
		 * takes the jiffies duty and starts the periods now. */
		if (READ_ONCE(tick_do_timer_cpu) == TICK_DUTY_BOOT) {
			WRITE_ONCE(tick_do_timer_cpu, cpu);
			raw_spin_lock(&jiffies_lock);
			write_seqcount_begin(&jiffies_seq);
			smp_store_release(&tick_next_period, ktime_get());
			write_seqcount_end(&jiffies_seq);
			raw_spin_unlock(&jiffies_lock);
			/* A full tickless CPU keeps the duty only until a
			 * ticking CPU can take it. */
			if (tick_nohz_full_cpu(cpu))
				tick_do_timer_boot_cpu = cpu;
		} else if (tick_do_timer_boot_cpu != -1 && !tick_nohz_full_cpu(cpu)) {
			WRITE_ONCE(tick_do_timer_cpu, cpu);
			tick_do_timer_boot_cpu = -1;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;

	if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		irq_set_affinity((unsigned int)newdev->irq, cpumask);

	if (tick_device_uses_broadcast(newdev, cpu))
		return;

	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (cpumask_equal(newdev->cpumask, cpumask_of((unsigned int)cpu)))
		return true;
	/* A global device must be able to follow this CPU. */
	if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
		return false;
	/* A device of this CPU's own is preferred to a global one. */
	if (curdev && cpumask_equal(curdev->cpumask, cpumask_of((unsigned int)cpu)))
		return false;
	return true;
}

bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}

	/* A device of this CPU's own beats a global one of higher rating. */
	return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

} // namespace

extern "C" {

struct tick_device *tick_get_device(int cpu) { return per_cpu_ptr(&tick_cpu_device, cpu); }

int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return 0;
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	tick_periodic(cpu);

	/* The tick switched this CPU to one-shot or high resolution. */
	if (dev->event_handler != tick_handle_periodic)
		return;
	if (!clockevent_state_oneshot(dev))
		return;

	/* Periodic on a one-shot device: arm the next period, replaying
	 * the ones that passed while interrupts were off when the clock
	 * source can tell (the jiffies of those were counted above). */
	for (;;) {
		next = ktime_add_ns(next, TICK_NSEC);
		if (!clockevents_program_event(dev, next, false))
			return;
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);

	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;

	if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}

	ktime_t next = read_tick_next_period();

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	while (clockevents_program_event(dev, next, false))
		next = ktime_add_ns(next, TICK_NSEC);
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = smp_processor_id();

	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of((unsigned int)cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *curdev = td->evtdev;

	if (!tick_check_percpu(curdev, newdev, cpu) || !tick_check_preferred(curdev, newdev)) {
		tick_install_broadcast_device(newdev, cpu);
		return;
	}
	if (!try_module_get(newdev->owner))
		return;

	/* A broadcast device stays one: it is only stopped here. */
	if (tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of((unsigned int)cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 0;
	return __tick_broadcast_oneshot_control(state);
}

void tick_assert_timekeeping_handover(void)
{
	WARN_ON_ONCE(READ_ONCE(tick_do_timer_cpu) == smp_processor_id());
}

int tick_cpu_dying(unsigned int dying_cpu)
{
	/* Hand the duty on before this CPU stops ticking. */
	if (READ_ONCE(tick_do_timer_cpu) == (int)dying_cpu)
		WRITE_ONCE(tick_do_timer_cpu, (int)cpumask_first(cpu_online_mask));

	tick_sched_timer_dying((int)dying_cpu);
	tick_offline_cpu(dying_cpu);
	return 0;
}

void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = per_cpu_ptr(&tick_cpu_device, cpu);
	struct clock_event_device *dev = td->evtdev;

	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		/* The CPU is gone: nobody may touch the hardware of its
		 * device any more, so its callbacks are not called. */
		clockevent_set_state(dev, CLOCK_EVT_STATE_DETACHED);
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

void tick_suspend_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);

	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	bool broadcast = tick_resume_check_broadcast();

	if (!td->evtdev)
		return;
	clockevents_tick_resume(td->evtdev);
	if (broadcast)
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

void tick_init(void)
{
	tick_broadcast_init();
	tick_nohz_init();
}

} // extern "C"
