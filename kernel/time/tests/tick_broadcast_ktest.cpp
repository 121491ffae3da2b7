// A CPU whose local timer stops in deep idle keeps its timers through the
// broadcast device. The CPU's device is marked as stopping, then the CPU
// sleeps the way the idle loop does: with a one-shot tick, broadcast is
// entered with interrupts off before each halt and left after each
// wake-up; with a periodic tick, broadcast is switched on around the
// sleep. Its own device is shut down the whole time, so a timer of its
// own that fires can only have been delivered by the broadcast device.
#include <arch/special_insns.h>
#include <korvu/clockchips.h>
#include <korvu/cpumask.h>
#include <korvu/hrtimer.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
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

/* Arms the probe on this CPU and halts until it fired; before each halt,
 * with interrupts off, enter() says whether this CPU may sleep now, and
 * served() whether broadcast covers it. Caller disabled preemption. */
template <typename Enter, typename Exit, typename Served>
static void sleep_until_fired(Probe *p, struct clock_event_device *dev, Enter enter, Exit exit, Served served)
{
	ktime_t start = ktime_get();

	hrtimer_init(&p->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	p->timer.function = probe_fn;
	hrtimer_start_range_ns(&p->timer, ns_to_ktime(delay_ns), 0, HRTIMER_MODE_REL_PINNED_HARD);
	do {
		local_irq_disable();
		if (!enter()) {
			/* Already due: the next broadcast runs it. */
			local_irq_enable();
			continue;
		}
		p->served &= served();
		p->stopped &= clockevent_state_shutdown(dev);
		native_safe_halt();
		local_irq_disable();
		exit();
		local_irq_enable();
		p->sleeps++;
	} while (!p->fired && ktime_get() - start < limit_ns);
	hrtimer_cancel(&p->timer);
}

KTEST(tick_broadcast, timer_fires_while_the_local_device_is_stopped)
{
	struct clock_event_device *dev, *bc;
	bool marked, oneshot;
	unsigned int cpu;
	Probe p;

	preempt_disable();
	cpu = (unsigned int)smp_processor_id();
	dev = tick_get_device((int)cpu)->evtdev;
	bc = tick_get_broadcast_device()->evtdev;
	if (!dev || !bc || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		preempt_enable();
		KTEST_SKIP(t, "no broadcast device");
	}
	marked = !(dev->features & CLOCK_EVT_FEAT_C3STOP);
	dev->features |= CLOCK_EVT_FEAT_C3STOP;
	oneshot = tick_broadcast_oneshot_active();

	if (oneshot) {
		sleep_until_fired(
			&p, dev, [] { return tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER) == 0; },
			[] { tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT); },
			[cpu] { return cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask()); });
	} else {
		tick_broadcast_control(TICK_BROADCAST_ON);
		sleep_until_fired(
			&p, dev, [] { return true; }, [] {},
			[cpu] { return cpumask_test_cpu(cpu, tick_get_broadcast_mask()); });
		tick_broadcast_control(TICK_BROADCAST_OFF);
	}

	if (marked)
		dev->features &= ~CLOCK_EVT_FEAT_C3STOP;
	preempt_enable();

	KTEST_EXPECT(t, p.fired);
	KTEST_EXPECT_EQ(t, p.cpu, (int)cpu);
	KTEST_EXPECT_GT(t, p.sleeps, 0U);
	KTEST_EXPECT(t, p.served);
	KTEST_EXPECT(t, p.stopped);
	/* Left again: the CPU's own device runs. */
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, tick_get_broadcast_oneshot_mask()));
	KTEST_EXPECT(t, !cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
	KTEST_EXPECT(t, !clockevent_state_shutdown(dev));
}

} // namespace tick_broadcast_ktest
