/* Host tests of the tick: a clock-event device that records what it is
 * told, and a time-keeping set-up whose monotonic clock the test moves. */
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <korvu/clockchips.h>
#include <korvu/cpumask.h>

#include "fake_clock.h"

namespace fake_clockevent {

struct FakeDevice {
	struct clock_event_device ced;
	std::vector<unsigned long> programmed; // tick counts, in order
	std::vector<enum clock_event_state> transitions;
	bool fail_programming = false;
	int events = 0; // handler runs
};
static_assert(offsetof(FakeDevice, ced) == 0);

inline FakeDevice *of(struct clock_event_device *ced) { return reinterpret_cast<FakeDevice *>(ced); }

inline int fake_next_event(unsigned long ticks, struct clock_event_device *ced)
{
	FakeDevice *d = of(ced);

	d->programmed.push_back(ticks);
	return d->fail_programming ? -ETIME : 0;
}

template <enum clock_event_state S> int fake_state(struct clock_event_device *ced)
{
	of(ced)->transitions.push_back(S);
	return 0;
}

/* The registry keeps pointers to every device it has seen, so devices
 * live until the program ends. */
inline FakeDevice *make_device(const char *name, int rating, unsigned int features, const struct cpumask *mask)
{
	static std::deque<FakeDevice> pool;
	static std::deque<std::string> names;
	FakeDevice &d = pool.emplace_back();

	names.emplace_back(name);
	d.ced.name = names.back().c_str();
	d.ced.rating = rating;
	d.ced.features = features;
	d.ced.cpumask = mask;
	d.ced.irq = -1;
	d.ced.bound_on = -1;
	d.ced.set_next_event = fake_next_event;
	d.ced.set_state_shutdown = fake_state<CLOCK_EVT_STATE_SHUTDOWN>;
	if (features & CLOCK_EVT_FEAT_PERIODIC)
		d.ced.set_state_periodic = fake_state<CLOCK_EVT_STATE_PERIODIC>;
	if (features & CLOCK_EVT_FEAT_ONESHOT) {
		d.ced.set_state_oneshot = fake_state<CLOCK_EVT_STATE_ONESHOT>;
		d.ced.set_state_oneshot_stopped = fake_state<CLOCK_EVT_STATE_ONESHOT_STOPPED>;
	}
	return &d;
}

/* A monotonic clock the test sets: a 1 GHz counter, good for high
 * resolution, installed once per program as the timekeeper's clock
 * source. */
class FakeTime {
public:
	void install()
	{
		if (!installed_) {
			installed_ = true;
			fake_clock::finish_booting();
			fake_clock::init_fake(&clk_, "fake-mono", 500, ~0ULL, CLKSRC_CONTINUOUS);
			clk_.now = 1000;
			ASSERT_EQ(clocksource_register_hz(&clk_.cs, 1000000000), 0);
		}
		ASSERT_EQ(timekeeping_valid_for_hres(), 1);
		/* Well clear of 0, so that times in the past stay positive. */
		advance(NSEC_PER_SEC);
	}

	/* Moves the counter to monotonic time t (never backwards) and lets
	 * the timekeeper catch up. */
	void set(ktime_t t)
	{
		ktime_t now = ktime_get();

		ASSERT_GE(t, now);
		clk_.now += (u64)(t - now);
		update_wall_time();
		ASSERT_EQ(ktime_get(), t);
	}

	void advance(s64 ns) { set(ktime_get() + ns); }

private:
	static inline fake_clock::FakeClock clk_;
	static inline bool installed_;
};

} // namespace fake_clockevent
