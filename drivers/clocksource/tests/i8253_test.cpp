// Host tests of the PIT as a clock-event device: the bytes each state
// change and each event write to the timer's ports, in order.
#include <host/platform.h>

#include <arch/i8253.h>
#include <korvu/clockchips.h>

namespace i8253_test {

/* Records writes to channel 0 and the mode port; the pause writes to the
 * diagnostic port are not the timer's. */
struct PitPorts : host_port_handler {
	std::vector<std::pair<u16, u8>> writes;

	u32 in(u16, int) override { return 0xff; }
	void out(u16 port, u32 value, int size) override
	{
		EXPECT_EQ(size, 1);
		if (port == PIT_MODE || port == PIT_CH0)
			writes.push_back({port, (u8)value});
	}
};

class Pit : public ::testing::Test {
protected:
	PitPorts ports_;
	struct clock_event_device dev_ = i8253_clockevent;

	void SetUp() override { host_set_port_handler(&ports_); }
	void TearDown() override { host_set_port_handler(nullptr); }
};

using Writes = std::vector<std::pair<u16, u8>>;

// Each operation writes exactly its bytes: periodic mode the rate
// generator with the HZ latch (4,773 = 0x12A5) low byte first, one-shot
// mode the strobe, an event its count, shutdown the stop sequence.
TEST_F(Pit, OperationsWriteTheirBytesInOrder)
{
	ASSERT_EQ(dev_.set_state_periodic(&dev_), 0);
	EXPECT_EQ(ports_.writes, (Writes{{PIT_MODE, 0x34}, {PIT_CH0, 0xA5}, {PIT_CH0, 0x12}}));

	ports_.writes.clear();
	clockevent_set_state(&dev_, CLOCK_EVT_STATE_PERIODIC);
	ASSERT_EQ(dev_.set_state_shutdown(&dev_), 0);
	EXPECT_EQ(ports_.writes, (Writes{{PIT_MODE, 0x30}, {PIT_CH0, 0}, {PIT_CH0, 0}, {PIT_MODE, 0x30}}));

	const struct {
		unsigned long delta;
		Writes bytes;
	} events[] = {
		{15, {{PIT_CH0, 0x0F}, {PIT_CH0, 0x00}}},
		{0x1234, {{PIT_CH0, 0x34}, {PIT_CH0, 0x12}}},
		{0x7FFF, {{PIT_CH0, 0xFF}, {PIT_CH0, 0x7F}}},
	};
	for (const auto &e : events) {
		ports_.writes.clear();
		ASSERT_EQ(dev_.set_next_event(e.delta, &dev_), 0);
		EXPECT_EQ(ports_.writes, e.bytes) << e.delta;
	}
}

// A PIT nobody started (detached or already shut down) is not touched.
TEST_F(Pit, ShutdownOfAStoppedPitTouchesNoPort)
{
	for (enum clock_event_state s : {CLOCK_EVT_STATE_DETACHED, CLOCK_EVT_STATE_SHUTDOWN}) {
		clockevent_set_state(&dev_, s);
		ASSERT_EQ(dev_.set_state_shutdown(&dev_), 0);
		EXPECT_TRUE(ports_.writes.empty()) << s;
	}
}

} // namespace i8253_test
