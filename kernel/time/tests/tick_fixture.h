/* Host tests of the tick: a fixture that owns CPU 0's tick device and the
 * fake monotonic clock, and leaves the tick layer as start-up found it. */
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <arch/irq.h>
#include <arch/ptrace.h>
#include <korvu/clockchips.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/tick.h>
#include <korvu/timer.h>

#include "../tick-internal.h"
#include "fake_clockevent.h"

namespace tick_test {

using namespace fake_clockevent;

constexpr s64 TICK = 4000000;

class Tick : public ::testing::Test {
protected:
	FakeTime time_;
	struct pt_regs regs_ {};
	struct cpumask two_cpus_ {};

	void SetUp() override
	{
		static bool booted;

		if (!booted) {
			booted = true;
			init_timers();
			hrtimers_init();
		}
		time_.install();
		cpumask_set_cpu(0, &two_cpus_);
		cpumask_set_cpu(1, &two_cpus_);
		/* The tick runs in an interrupt taken from kernel mode. */
		set_irq_regs(&regs_);
	}

	/* Leaves the tick layer as start-up found it: no device registered,
	 * no tick device, the duty unassigned, periodic mode. */
	void TearDown() override
	{
		tick_sched_timer_dying(0);
		for (FakeDevice *d : added_)
			if (clockevent_state_detached(&d->ced))
				clockevents_unbind_device(&d->ced, 0);
		tick_cleanup_dead_cpu(0);
		tick_do_timer_cpu = TICK_DUTY_BOOT;
		last_jiffies_update = 0;
		tick_nohz_enabled = true;
		set_irq_regs(nullptr);
	}

	static struct clock_event_device *tick_dev() { return tick_get_device(0)->evtdev; }

	FakeDevice *add(const char *name, int rating, unsigned int features, const struct cpumask *mask)
	{
		FakeDevice *d = make_device(name, rating, features, mask);

		clockevents_config_and_register(&d->ced, 1000000000, 1, 0x7fffffff);
		added_.push_back(d);
		return d;
	}

	/* No switch to one-shot or high resolution behind the test's back. */
	static void hold_periodic() { tick_get_tick_sched(0)->check_clocks = 0; }

private:
	std::vector<FakeDevice *> added_;
};

} // namespace tick_test
