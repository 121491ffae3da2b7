// A CPU whose local timer stops in deep idle keeps its timers through the
// broadcast device. The CPU's device is marked as stopping, then the CPU
// sleeps the way an idle state does: with a one-shot tick, broadcast is
// entered with interrupts off before each sleep and left, interrupts still
// off, once an interrupt is waiting, before it is handled; with a periodic
// tick, broadcast is switched on around the sleep. Its own device is shut
// down the whole time, so a timer of its own that fires can only have been
// delivered by the broadcast device. Every processor takes a turn: the one
// the broadcast interrupt goes to is served directly, the others by an
// interprocessor interrupt. Early in boot a clock change switches each
// tick from periodic to one-shot on its next tick; a turn during which
// that happened is taken again.
#include <arch/apic.h>
#include <arch/processor.h>
#include <korvu/clockchips.h>
#include <korvu/cpumask.h>
#include <korvu/hrtimer.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/timekeeping.h>

#include "../tick-internal.h"

namespace tick_broadcast_ktest {

constexpr s64 delay_ns = 3000000, limit_ns = 500000000;

struct Probe {
	struct hrtimer timer;
	volatile bool fired = false;
	volatile int cpu = -1;
	unsigned int sleeps = 0;
	bool stopped = true;
	bool served = true;
};

static enum hrtimer_restart probe_fn(struct hrtimer *timer)
{
	Probe *p = container_of(timer, Probe, timer);

	p->cpu = smp_processor_id();
	p->fired = true;
	return HRTIMER_NORESTART;
}

/* Whether this CPU's interrupt controller holds an interrupt that waits
 * for interrupts to be enabled: what wakes an idle state entered with
 * interrupts off. */
static bool interrupt_waiting(void)
{
	for (u32 reg = 0; reg < 8; reg++)
		if (apic_read(APIC_IRR + reg * 0x10))
			return true;
	return false;
}

/* Arms the probe on this CPU and sleeps until it fired; before each sleep,
 * with interrupts off, enter() says whether this CPU may sleep now, and
 * served() whether broadcast covers it. The sleep keeps interrupts off and
 * calls exit() before the waking interrupt is handled, as the idle states
 * do: handled first, the interrupt would run the CPU's timers while it is
 * still in broadcast, and leaving broadcast would then take the event it
 * was woken for as still to come, leaving the CPU's own device unarmed.
 * Caller disabled preemption. */
template <typename Enter, typename Exit, typename Served>
static void sleep_until_fired(Probe *p, struct clock_event_device *dev, struct clock_event_device *bc, Enter enter,
			      Exit exit, Served served)
{
	ktime_t start = ktime_get();

	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	p->timer.function = probe_fn;
	hrtimer_start_range_ns(&p->timer, ns_to_ktime(delay_ns), 0, HRTIMER_MODE_REL_PINNED_HARD);
	do {
		local_irq_disable();
		/* Woken after its event by something else, the CPU is owed
		 * the next broadcast: an idle loop waits for it with
		 * interrupts on instead of sleeping deeply. Entering then is
		 * refused but leaves the CPU among the sleepers, where the
		 * next entry keeps its device running and no exit follows
		 * the wake-up. */
		if (bc && tick_check_broadcast_expired()) {
			local_irq_enable();
			cpu_relax();
			continue;
		}
		/* Entering one-shot broadcast (bc given) with a broadcast
		 * hrtimer due after this CPU's own event leaves the CPU's
		 * device running. */
		bool may_run = bc && (bc->features & CLOCK_EVT_FEAT_HRTIMER) && dev->next_event < bc->next_event;
		if (!enter()) {
			/* Already due: the next broadcast runs it. */
			local_irq_enable();
			continue;
		}
		p->served &= served();
		p->stopped &= clockevent_state_shutdown(dev) || may_run;
		while (!interrupt_waiting() && ktime_get() - start < limit_ns)
			cpu_relax();
		exit();
		local_irq_enable();
		p->sleeps++;
	} while (!p->fired && ktime_get() - start < limit_ns);
	hrtimer_cancel(&p->timer);
}

/* Whether the CPU's own device serves its timers again: a timer due after
 * the event the device holds fires only when that event's interrupt comes
 * (arming it reprograms nothing). Caller disabled preemption. */
static bool own_device_fires(struct clock_event_device *dev)
{
	ktime_t start = ktime_get(), held = dev->next_event;
	Probe q;

	hrtimer_init(&q.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
	q.timer.function = probe_fn;
	hrtimer_start_range_ns(&q.timer, (held == KTIME_MAX || held < start ? start : held) + delay_ns, 0,
			       HRTIMER_MODE_ABS_PINNED_HARD);
	while (!q.fired && ktime_get() - start < limit_ns)
		cpu_relax();
	hrtimer_cancel(&q.timer);
	return q.fired;
}

/* What one processor's turn showed. */
struct Turn {
	bool skipped = false;
	/* The tick switched between periodic and one-shot during the turn
	 * (a clock change early in boot): it showed neither mode. */
	bool mode_changed = false;
	bool fired = false, on_cpu = false, slept = false, served = false, stopped = false;
	bool left = false, own_runs = false, own_fires = false;
};

/* One sleep with the probe on this CPU. Caller disabled preemption. */
static Turn sleep_on_this_cpu(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct clock_event_device *dev = tick_get_device((int)cpu)->evtdev;
	struct clock_event_device *bc = tick_get_broadcast_device()->evtdev;
	Turn turn;
	Probe p;

	if (!dev || !bc || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		turn.skipped = true;
		return turn;
	}
	bool marked = !(dev->features & CLOCK_EVT_FEAT_C3STOP);
	dev->features |= CLOCK_EVT_FEAT_C3STOP;
	const bool oneshot = tick_broadcast_oneshot_active();
	const enum tick_device_mode mode = tick_get_device((int)cpu)->mode;

	if (oneshot) {
		sleep_until_fired(
			&p, dev, bc, [] { return tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER) == 0; },
			[] { tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT); },
			[cpu] { return cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask()); });
	} else {
		tick_broadcast_control(TICK_BROADCAST_ON);
		sleep_until_fired(
			&p, dev, nullptr, [] { return true; }, [] {},
			[cpu] { return cpumask_test_cpu(cpu, tick_get_broadcast_mask()); });
		tick_broadcast_control(TICK_BROADCAST_OFF);
	}

	if (marked)
		dev->features &= ~CLOCK_EVT_FEAT_C3STOP;
	turn.mode_changed = oneshot != tick_broadcast_oneshot_active() || mode != tick_get_device((int)cpu)->mode;
	turn.fired = p.fired;
	turn.on_cpu = p.cpu == (int)cpu;
	turn.slept = p.sleeps > 0;
	turn.served = p.served;
	turn.stopped = p.stopped;
	/* Left again: the CPU's own device runs, and fires. */
	turn.left = !cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask()) &&
		    !cpumask_test_cpu(cpu, tick_get_broadcast_mask());
	turn.own_runs = !clockevent_state_shutdown(dev);
	turn.own_fires = own_device_fires(dev);
	return turn;
}

KTEST(tick_broadcast, timer_fires_while_the_local_device_is_stopped)
{
	unsigned int cpu, turns = 0;

	for_each_online_cpu(cpu) {
		if (set_cpus_allowed_ptr(current, cpumask_of(cpu)))
			continue;
		preempt_disable();
		bool here = (unsigned int)smp_processor_id() == cpu;
		Turn turn = here ? sleep_on_this_cpu() : Turn{};
		/* A clock change switches each tick to one-shot on its next
		 * tick, once, so a second turn sees a settled mode. */
		for (int again = 0; here && turn.mode_changed && again < 3; again++) {
			pr_info("tick_broadcast: the tick of cpu %u changed mode during its turn\n", cpu);
			turn = sleep_on_this_cpu();
		}
		preempt_enable();

		KTEST_EXPECT(t, here);
		KTEST_EXPECT(t, !turn.mode_changed);
		if (turn.skipped)
			KTEST_SKIP(t, "no broadcast device");
		turns++;
		bool ok = turn.fired && turn.on_cpu && turn.slept && turn.served && turn.stopped && turn.left &&
			  turn.own_runs && turn.own_fires;
		if (!ok)
			pr_info("tick_broadcast: the sleep on cpu %u went wrong\n", cpu);
		KTEST_EXPECT(t, turn.fired);
		KTEST_EXPECT(t, turn.on_cpu);
		KTEST_EXPECT(t, turn.slept);
		KTEST_EXPECT(t, turn.served);
		KTEST_EXPECT(t, turn.stopped);
		KTEST_EXPECT(t, turn.left);
		KTEST_EXPECT(t, turn.own_runs);
		KTEST_EXPECT(t, turn.own_fires);
	}
	KTEST_EXPECT_EQ(t, turns, num_online_cpus());
}

} // namespace tick_broadcast_ktest
