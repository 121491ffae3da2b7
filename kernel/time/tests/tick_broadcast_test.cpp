// Tick broadcast on the host: CPU 0's tick device stops in deep idle, a
// global device serves as broadcast device, and CPUs 1 to 3 have tick
// devices of their own reached through their per-CPU offsets. The cases
// run in order: the first one runs before any broadcast device exists.
#include <korvu/errno.h>
#include <korvu/percpu.h>

#include "tick_fixture.h"

namespace tick_broadcast_test {

using namespace tick_test;

/* The masks each broadcast function was called with. */
std::vector<std::vector<unsigned int>> sent;

std::vector<unsigned int> cpus_of(const struct cpumask *mask)
{
	std::vector<unsigned int> v;
	unsigned int cpu;

	for_each_cpu(cpu, mask)
		v.push_back(cpu);
	return v;
}

void record_broadcast(const struct cpumask *mask) { sent.push_back(cpus_of(mask)); }

constexpr unsigned int kOthers = 4;

class Broadcast : public Tick {
protected:
	void SetUp() override
	{
		Tick::SetUp();
		sent.clear();
		/* CPU 0's own device, which stops in deep idle. */
		local_ = add("local", 100, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_C3STOP,
			     cpumask_of(0));
		local_->ced.broadcast = record_broadcast;
		hold_periodic();
		for (unsigned int cpu = 1; cpu < kOthers; cpu++) {
			saved_offset_[cpu] = host_static_per_cpu_offset[cpu];
			host_static_per_cpu_offset[cpu] = (unsigned long)&others_[cpu] - (unsigned long)&tick_cpu_device;
			others_[cpu].evtdev = &other_dev_[cpu];
			other_dev_[cpu] = {};
			other_dev_[cpu].broadcast = record_broadcast;
			other_dev_[cpu].next_event = KTIME_MAX;
			set_cpu_online(cpu, true);
		}
	}

	void TearDown() override
	{
		cpumask_clear(tick_get_broadcast_mask());
		cpumask_clear(tick_get_broadcast_oneshot_mask());
		for (unsigned int cpu = 1; cpu < kOthers; cpu++) {
			set_cpu_online(cpu, false);
			host_static_per_cpu_offset[cpu] = saved_offset_[cpu];
			tick_broadcast_offline(cpu);
		}
		tick_broadcast_offline(0);
		tick_get_broadcast_device()->mode = TICKDEV_MODE_PERIODIC;
		Tick::TearDown();
	}

	/* The global device every case after the first uses. */
	static struct clock_event_device *global_bc()
	{
		static FakeDevice *bc;

		if (!bc) {
			bc = make_device("global", 50, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERIODIC, cpu_possible_mask);
			clockevents_config_and_register(&bc->ced, 1000000000, 1, 0x7fffffff);
		}
		return &bc->ced;
	}

	FakeDevice *local_ = nullptr;
	struct tick_device others_[kOthers] = {};
	struct clock_event_device other_dev_[kOthers] = {};

private:
	unsigned long saved_offset_[kOthers] = {};
};

TEST_F(Broadcast, DeepIdleWithoutBroadcastOrWakeupDeviceIsRefused)
{
	ASSERT_EQ(tick_get_broadcast_device()->evtdev, nullptr);
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
	EXPECT_FALSE(tick_broadcast_oneshot_available());
}

TEST_F(Broadcast, EqualRatingOrStoppingDevicesLeaveTheBroadcastDevice)
{
	struct clock_event_device *bc = global_bc();

	ASSERT_EQ(tick_get_device(0)->evtdev, &local_->ced);
	ASSERT_EQ(tick_get_broadcast_device()->evtdev, bc);
	EXPECT_TRUE(tick_broadcast_oneshot_available());

	FakeDevice *same = make_device("same", 50, CLOCK_EVT_FEAT_ONESHOT, cpu_possible_mask);
	clockevents_config_and_register(&same->ced, 1000000000, 1, 0x7fffffff);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, bc);

	/* Per-CPU and stopping devices never broadcast. */
	FakeDevice *stops = make_device("stops", 90, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP, cpu_possible_mask);
	clockevents_config_and_register(&stops->ced, 1000000000, 1, 0x7fffffff);
	EXPECT_EQ(tick_get_broadcast_device()->evtdev, bc);
}

// Three sleepers with events at t+5 ms, t+2 ms and t+2 ms: the device is
// set for t+2 ms; at that time both due CPUs get one broadcast through the
// lowest one's device and are pending, and the device is set for t+5 ms.
TEST_F(Broadcast, OneshotBroadcastServesTheEarliestSleepersTogether)
{
	struct clock_event_device *bc = global_bc();
	ktime_t t = ktime_get();

	tick_broadcast_switch_to_oneshot();
	ASSERT_TRUE(tick_broadcast_oneshot_active());
	other_dev_[1].next_event = t + 5 * NSEC_PER_MSEC;
	other_dev_[2].next_event = t + 2 * NSEC_PER_MSEC;
	other_dev_[3].next_event = t + 2 * NSEC_PER_MSEC;
	for (unsigned int cpu = 1; cpu < kOthers; cpu++)
		cpumask_set_cpu(cpu, tick_get_broadcast_oneshot_mask());

	bc->event_handler(bc);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(bc->next_event, t + 2 * NSEC_PER_MSEC);

	time_.set(t + 2 * NSEC_PER_MSEC);
	bc->event_handler(bc);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0], (std::vector<unsigned int>{2, 3}));
	EXPECT_EQ(bc->next_event, t + 5 * NSEC_PER_MSEC);
}

// CPU 0 sleeps deeply and wakes after its event without a broadcast: it
// waits in the force mask for the next broadcast instead of programming
// its device into the past, and that broadcast runs its handler.
TEST_F(Broadcast, LateWakeupWaitsForTheNextBroadcast)
{
	struct clock_event_device *bc = global_bc();
	struct clock_event_device *dev = &local_->ced;
	ktime_t t = ktime_get();

	tick_broadcast_switch_to_oneshot();
	dev->next_event = t + NSEC_PER_MSEC;
	ASSERT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	EXPECT_TRUE(clockevent_state_shutdown(dev));
	EXPECT_TRUE(cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
	EXPECT_EQ(bc->next_event, t + NSEC_PER_MSEC);

	time_.set(t + 2 * NSEC_PER_MSEC);
	size_t programmed = local_->programmed.size();
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	EXPECT_TRUE(clockevent_state_oneshot(dev));
	EXPECT_EQ(local_->programmed.size(), programmed);
	EXPECT_EQ(tick_check_broadcast_expired(), 1);
	/* Going back to sleep now would miss the event. */
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);

	programmed = local_->programmed.size();
	bc->event_handler(bc);
	EXPECT_EQ(tick_check_broadcast_expired(), 0);
	EXPECT_TRUE(sent.empty());
	/* The local handler ran: its periodic tick armed the next period. */
	EXPECT_EQ(local_->programmed.size(), programmed + 1);
}

// Periodic broadcast control: ON hands CPU 0's tick to the broadcast
// device, OFF gives it back; after FORCE, OFF changes nothing.
TEST_F(Broadcast, ControlMovesTheTickAndForceSticks)
{
	struct clock_event_device *bc = global_bc();
	struct clock_event_device *dev = &local_->ced;

	tick_broadcast_control(TICK_BROADCAST_ON);
	EXPECT_EQ(cpus_of(tick_get_broadcast_mask()), std::vector<unsigned int>{0});
	EXPECT_TRUE(clockevent_state_shutdown(dev));
	EXPECT_FALSE(clockevent_state_shutdown(bc));

	tick_broadcast_control(TICK_BROADCAST_OFF);
	EXPECT_TRUE(cpus_of(tick_get_broadcast_mask()).empty());
	EXPECT_TRUE(clockevent_state_periodic(dev));
	EXPECT_TRUE(clockevent_state_shutdown(bc));

	tick_broadcast_control(TICK_BROADCAST_FORCE);
	tick_broadcast_control(TICK_BROADCAST_OFF);
	EXPECT_EQ(cpus_of(tick_get_broadcast_mask()), std::vector<unsigned int>{0});
	EXPECT_TRUE(clockevent_state_shutdown(dev));
}

} // namespace tick_broadcast_test
