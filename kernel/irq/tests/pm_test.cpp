// Device interrupts across suspend and resume against a fake chip: which
// lines are disabled, kept or armed, the wake-up taken on an armed line,
// re-arming after a spurious wake, forced resume, and that resume puts
// every line back as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/bottom_half.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>

#include "../internals.h"
#include <korvu/suspend.h>
#include "fake_chip.h"
#include "irq_machine.h"

namespace pm_test {

const struct irq_chip plain = fake_chip::make("pic", IRQCHIP_SKIP_SET_WAKE);
const struct irq_chip mask_on_suspend = fake_chip::make("pic", IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND);
const struct irq_chip wake_on_suspend =
	fake_chip::make("pic", IRQCHIP_SKIP_SET_WAKE | IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND);

int runs;
irqreturn_t count_run(int irq, void *dev_id)
{
	runs++;
	return IRQ_HANDLED;
}

/* A requested edge line; released and freed at the end. */
class Requested {
public:
	Requested(const struct irq_chip *chip, unsigned long flags, bool wake = false)
	{
		int irq = irq_alloc_desc(NUMA_NO_NODE);

		EXPECT_GT(irq, 0);
		irq_ = (unsigned int)irq;
		irq_set_chip_and_handler(irq_, chip, handle_edge_irq);
		EXPECT_EQ(request_irq(irq_, count_run, flags, "dev", this), 0);
		if (wake) {
			EXPECT_EQ(irq_set_irq_wake(irq_, 1), 0);
		}
		wake_ = wake;
	}
	~Requested()
	{
		if (wake_)
			irq_set_irq_wake(irq_, 0);
		free_irq(irq_, this);
		irq_free_desc(irq_);
	}
	Requested(const Requested &) = delete;
	Requested &operator=(const Requested &) = delete;

	unsigned int irq() const { return irq_; }
	struct irq_desc *desc() const { return irq_to_desc(irq_); }
	bool disabled() const { return irqd_irq_disabled(&desc()->irq_data); }
	void raise() const
	{
		unsigned long flags;

		local_irq_save(flags);
		generic_handle_irq(irq_);
		local_irq_restore(flags);
	}

private:
	unsigned int irq_;
	bool wake_ = false;
};

void run_softirqs()
{
	local_bh_disable();
	local_bh_enable();
}

/* What suspend does to each kind of line, and that resume undoes it. */
TEST(SuspendResume, EachKindOfLine)
{
	static const struct {
		const char *name;
		const struct irq_chip *chip;
		unsigned long flags;
		bool wake;
		bool suspended, armed, disabled_during;
		std::vector<std::string> chip_log; /* at suspend */
	} cases[] = {
		{"ordinary line: disabled lazily", &plain, 0, false, true, false, true, {}},
		{"mask-on-suspend chip: masked at once", &mask_on_suspend, 0, false, true, false, true, {"pic mask"}},
		{"no-suspend action: kept", &plain, IRQ_REQ_NO_SUSPEND, false, false, false, false, {}},
		{"wake-up line: armed and left enabled", &plain, 0, true, false, true, false, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Requested line(c.chip, c.flags, c.wake);

		fake_chip::clear();
		suspend_device_irqs();
		EXPECT_EQ((line.desc()->istate & IRQS_SUSPENDED) != 0, c.suspended);
		EXPECT_EQ(irqd_has_set(&line.desc()->irq_data, IRQD_WAKEUP_ARMED), c.armed);
		EXPECT_EQ(line.disabled(), c.disabled_during);
		EXPECT_EQ(fake_chip::log(), c.chip_log);

		resume_device_irqs();
		EXPECT_FALSE(line.desc()->istate & IRQS_SUSPENDED);
		EXPECT_FALSE(irqd_has_set(&line.desc()->irq_data, IRQD_WAKEUP_ARMED));
		EXPECT_FALSE(line.disabled());
		EXPECT_EQ(line.desc()->depth, 0u);
	}
}

/* An interrupt on an armed line ends the sleep: the actions do not run,
 * the line is disabled, pending and suspended, and the wake-up is
 * reported. Resume enables it and replays the edge. */
TEST(SuspendResume, WakeUpInterruptIsReplayedAtResume)
{
	Requested line(&plain, 0, true);

	runs = 0;
	pm_wakeup_irq = 0;
	suspend_device_irqs();
	line.raise();
	EXPECT_EQ(runs, 0);
	EXPECT_EQ(pm_wakeup_irq, line.irq());
	EXPECT_TRUE(line.disabled());
	EXPECT_EQ(line.desc()->istate & (IRQS_SUSPENDED | IRQS_PENDING), (unsigned int)(IRQS_SUSPENDED | IRQS_PENDING));
	EXPECT_FALSE(irqd_has_set(&line.desc()->irq_data, IRQD_WAKEUP_ARMED));

	resume_device_irqs();
	run_softirqs();
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(line.disabled());
	EXPECT_EQ(line.desc()->depth, 0u);
	pm_wakeup_irq = 0;
}

/* A spurious wake re-arms the line: enabled and armed again; a line that
 * is no wake-up source, or was not disabled by a wake, is left alone. */
TEST(SuspendResume, RearmAfterSpuriousWake)
{
	Requested wake(&plain, 0, true), other(&plain, 0);

	suspend_device_irqs();
	wake.raise();
	ASSERT_TRUE(wake.disabled());
	rearm_wake_irq(wake.irq());
	EXPECT_FALSE(wake.disabled());
	EXPECT_TRUE(irqd_has_set(&wake.desc()->irq_data, IRQD_WAKEUP_ARMED));
	EXPECT_FALSE(wake.desc()->istate & IRQS_SUSPENDED);

	rearm_wake_irq(other.irq());
	EXPECT_TRUE(other.disabled());
	EXPECT_TRUE(other.desc()->istate & IRQS_SUSPENDED);

	resume_device_irqs();
	run_softirqs();
	EXPECT_FALSE(wake.disabled());
	EXPECT_FALSE(other.disabled());
	EXPECT_EQ(wake.desc()->depth, 0u);
	EXPECT_EQ(other.desc()->depth, 0u);
	pm_wakeup_irq = 0;
}

/* A disabled wake-up line on a chip that asks for it is enabled for the
 * sleep and disabled again afterwards. */
TEST(SuspendResume, DisabledWakeLineEnabledOnlyForTheSleep)
{
	Requested line(&wake_on_suspend, 0, true);

	disable_irq(line.irq());
	suspend_device_irqs();
	EXPECT_FALSE(line.disabled());
	EXPECT_TRUE(irqd_has_set(&line.desc()->irq_data, IRQD_IRQ_ENABLED_ON_SUSPEND));
	resume_device_irqs();
	EXPECT_TRUE(line.disabled());
	EXPECT_EQ(line.desc()->depth, 1u);
	EXPECT_FALSE(irqd_has_set(&line.desc()->irq_data, IRQD_IRQ_ENABLED_ON_SUSPEND));
	enable_irq(line.irq());
}

/* Forced resume starts a line that suspend did not touch: the chip sees
 * it started again, and the depth is what it was. */
TEST(SuspendResume, ForcedResumeStartsAnUntouchedLine)
{
	Requested line(&plain, IRQ_REQ_NO_SUSPEND | IRQ_REQ_FORCE_RESUME);

	suspend_device_irqs();
	EXPECT_FALSE(line.desc()->istate & IRQS_SUSPENDED);
	fake_chip::clear();
	resume_device_irqs();
	EXPECT_FALSE(line.disabled());
	EXPECT_EQ(line.desc()->depth, 0u);
	EXPECT_FALSE(fake_chip::log().empty());
}

/* Sharers must agree: a no-suspend action beside an ordinary one is
 * reported when the second is requested. */
TEST(SuspendResume, MixedNoSuspendSharersWarn)
{
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	int a, b;

	ASSERT_GT(irq, 0);
	irq_set_chip_and_handler((unsigned int)irq, &plain, handle_edge_irq);
	LogCapture log;
	EXPECT_EQ(request_irq((unsigned int)irq, count_run, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND, "a", &a), 0);
	EXPECT_EQ(log.text().find("WARNING"), std::string::npos);
	EXPECT_EQ(request_irq((unsigned int)irq, count_run, IRQ_REQ_SHARED, "b", &b), 0);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	free_irq((unsigned int)irq, &b);
	free_irq((unsigned int)irq, &a);
	irq_free_desc((unsigned int)irq);
}

} // namespace pm_test
