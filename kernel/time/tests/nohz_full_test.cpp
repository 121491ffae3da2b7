// Host tests of full tickless start-up: the boot CPU is taken out of the
// set for time keeping, a platform without self-interrupts for the kicks
// runs no full tickless CPU at all, and the jiffies duty owner may not go
// offline while full tickless CPUs rely on it. Whether the platform has
// those self-interrupts is replaced at the link (--wrap).
#include <korvu/cpumask.h>
#include <korvu/tick.h>
#include <host/log_capture.h>

#include "../tick-internal.h"

namespace nohz_full_test {
bool self_ipi = true;
} // namespace nohz_full_test

extern "C" bool __wrap_arch_irq_work_has_interrupt(void) { return nohz_full_test::self_ipi; }

namespace nohz_full_test {

class NohzFull : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpumask_clear(&full_);
		cpumask_set_cpu(0, &full_);
		cpumask_set_cpu(1, &full_);
		tick_nohz_full_mask = &full_;
		tick_nohz_full_running = true;
		saved_duty_ = tick_do_timer_cpu;
	}

	void TearDown() override
	{
		tick_nohz_full_running = false;
		tick_nohz_full_mask = nullptr;
		tick_do_timer_cpu = saved_duty_;
		self_ipi = true;
	}

	struct cpumask full_ {};
	LogCapture log_;
	int saved_duty_ = 0;
};

TEST_F(NohzFull, BootCpuLeavesTheSetForTimeKeeping)
{
	tick_nohz_init();
	EXPECT_NE(log_.text().find("NO_HZ: Clearing 0 from nohz_full range for timekeeping\n"), std::string::npos)
		<< log_.text();
	EXPECT_NE(log_.text().find("NO_HZ: Full dynticks CPUs: 1.\n"), std::string::npos) << log_.text();
	EXPECT_TRUE(tick_nohz_full_enabled());
	EXPECT_FALSE(tick_nohz_full_cpu(0));
	EXPECT_TRUE(tick_nohz_full_cpu(1));
}

TEST_F(NohzFull, WithoutSelfInterruptsNoCpuRunsTickless)
{
	self_ipi = false;
	tick_nohz_init();
	EXPECT_NE(log_.text().find("NO_HZ: Can't run full dynticks because arch doesn't support IRQ work self-IPIs\n"),
		  std::string::npos)
		<< log_.text();
	EXPECT_EQ(log_.text().find("Full dynticks CPUs"), std::string::npos);
	EXPECT_FALSE(tick_nohz_full_enabled());
	EXPECT_TRUE(cpumask_empty(&full_));
	EXPECT_FALSE(tick_nohz_full_cpu(1));
}

TEST_F(NohzFull, OnlyTheDutyOwnerIsHeldOnline)
{
	tick_do_timer_cpu = 1;
	EXPECT_FALSE(tick_nohz_cpu_hotpluggable(1));
	EXPECT_TRUE(tick_nohz_cpu_hotpluggable(0));
	tick_nohz_full_running = false;
	EXPECT_TRUE(tick_nohz_cpu_hotpluggable(1));
}

} // namespace nohz_full_test
