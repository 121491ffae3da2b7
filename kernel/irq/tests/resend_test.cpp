// Replaying and injecting interrupts against a fake chip: which lines can
// be replayed and how (the chip's retrigger, else the resend tasklet that
// calls the flow handler), that a replay in flight refuses another, and
// that a line taken off the resend list is not run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace resend_test {

const struct irq_chip plain = fake_chip::make("pic");
const struct irq_chip programmable = fake_chip::make_programmable("pic");

/* Runs what the resend tasklet has queued, as a bottom-half enable does. */
void run_softirqs()
{
	local_bh_disable();
	local_bh_enable();
}

int resend(const fake_chip::Line &line, bool inject)
{
	int ret = 0;

	line.locked([&](struct irq_desc *desc) { ret = check_irq_resend(desc, inject); });
	return ret;
}

/* What check_irq_resend answers for each kind of line, and what it leaves
 * in the state word and on the chip. */
TEST(Resend, OutcomesByLineAndState)
{
	static const struct {
		const char *name;
		bool programmable; /* the chip has irq_retrigger */
		int retrigger;     /* what it answers */
		unsigned int settings;
		unsigned int state_before;
		unsigned int irqd;
		bool inject;
		int result;
		unsigned int state_after; /* PENDING and REPLAY bits */
		std::vector<std::string> chip_log;
	} cases[] = {
		{"level line: nothing to replay", true, 1, IRQ_LEVEL, IRQS_PENDING, 0, false, -EINVAL, 0, {}},
		{"replay already on its way", true, 1, 0, IRQS_PENDING | IRQS_REPLAY, 0, false, -EBUSY,
		 IRQS_PENDING | IRQS_REPLAY, {}},
		{"nothing pending, no injection", true, 1, 0, 0, 0, false, 0, 0, {}},
		{"the chip retriggers", true, 1, 0, IRQS_PENDING, 0, false, 0, IRQS_REPLAY, {"pic retrigger"}},
		{"injection retriggers", true, 1, 0, 0, 0, true, 0, IRQS_REPLAY, {"pic retrigger"}},
		{"hard-interrupt-only line the chip cannot retrigger", true, 0, 0, IRQS_PENDING,
		 IRQD_HANDLE_ENFORCE_IRQCTX, false, -EINVAL, 0, {"pic retrigger"}},
		{"nested line without a parent", false, 0, IRQ_NESTED_THREAD, IRQS_PENDING, 0, false, -EINVAL, 0, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_chip::Line line(c.programmable ? &programmable : &plain, handle_edge_irq);

		fake_chip::answers().retrigger = c.retrigger;
		line.locked([&](struct irq_desc *desc) {
			irq_settings_set(desc, c.settings);
			desc->istate |= c.state_before;
			irqd_set(&desc->irq_data, c.irqd);
		});
		EXPECT_EQ(resend(line, c.inject), c.result);
		EXPECT_EQ(line.desc()->istate & (IRQS_PENDING | IRQS_REPLAY), c.state_after);
		EXPECT_EQ(fake_chip::log(), c.chip_log);
		line.locked([&](struct irq_desc *desc) {
			irq_settings_clr(desc, c.settings);
			desc->istate &= ~(IRQS_PENDING | IRQS_REPLAY);
		});
		run_softirqs();
	}
}

/* Without a retrigger the tasklet runs the flow handler once, however
 * often the line was queued; handling the replay ends it. */
TEST(Resend, SoftwareResendRunsTheFlowHandlerOnce)
{
	fake_chip::Action a("dev");
	fake_chip::Line line(&plain, handle_edge_irq, {&a});

	line.locked([](struct irq_desc *desc) { desc->istate |= IRQS_PENDING; });
	EXPECT_EQ(resend(line, false), 0);
	EXPECT_TRUE(line.desc()->istate & IRQS_REPLAY);
	EXPECT_EQ(a.runs, 0);
	/* Queued again while on the list: still one entry. */
	line.locked([](struct irq_desc *desc) { desc->istate &= ~IRQS_REPLAY; });
	EXPECT_EQ(resend(line, true), 0);

	run_softirqs();
	EXPECT_EQ(a.runs, 1);
	EXPECT_FALSE(line.desc()->istate & IRQS_REPLAY);
	run_softirqs();
	EXPECT_EQ(a.runs, 1);
}

/* A nested line is replayed through its parent's flow handler. */
TEST(Resend, NestedLineReplaysItsParent)
{
	fake_chip::Action parent_action("parent"), child_action("child");
	fake_chip::Line parent(&plain, handle_edge_irq, {&parent_action});
	fake_chip::Line child(&plain, handle_edge_irq, {&child_action});

	child.locked([&](struct irq_desc *desc) {
		irq_settings_set(desc, IRQ_NESTED_THREAD);
		desc->parent_irq = (int)parent.irq();
	});
	EXPECT_EQ(resend(child, true), 0);
	run_softirqs();
	EXPECT_EQ(parent_action.runs, 1);
	EXPECT_EQ(child_action.runs, 0);
	child.locked([](struct irq_desc *desc) { irq_settings_clr(desc, IRQ_NESTED_THREAD); });
}

/* A line shut down before the tasklet ran is taken off the list. */
TEST(Resend, ClearedLineIsNotRun)
{
	fake_chip::Action a("dev");
	fake_chip::Line line(&plain, handle_edge_irq, {&a});

	EXPECT_EQ(resend(line, true), 0);
	line.locked([](struct irq_desc *desc) { clear_irq_resend(desc); });
	run_softirqs();
	EXPECT_EQ(a.runs, 0);
}

/* Injection: a chip that can set the line pending does it; otherwise the
 * resend path replays it; a line that cannot be delivered is refused. */
TEST(Resend, InjectionTakesTheChipStateOrTheResendPath)
{
	fake_chip::Action a("dev"), b("dev2");
	fake_chip::Line with_state(&programmable, handle_edge_irq, {&a});
	fake_chip::Line without(&plain, handle_edge_irq, {&b});

	EXPECT_EQ(irq_inject_interrupt(with_state.irq()), 0);
	EXPECT_EQ(fake_chip::log(), std::vector<std::string>{"pic set_state " + std::to_string(IRQCHIP_STATE_PENDING) + " on"});

	EXPECT_EQ(irq_inject_interrupt(without.irq()), 0);
	run_softirqs();
	EXPECT_EQ(b.runs, 1);

	/* Replayed already and not handled since: refused until then. */
	without.locked([](struct irq_desc *desc) { desc->istate |= IRQS_REPLAY; });
	EXPECT_EQ(irq_inject_interrupt(without.irq()), -EBUSY);
	without.locked([](struct irq_desc *desc) {
		desc->istate &= ~IRQS_REPLAY;
		desc->istate |= IRQS_NMI;
	});
	EXPECT_EQ(irq_inject_interrupt(without.irq()), -EINVAL);
	without.locked([](struct irq_desc *desc) {
		desc->istate &= ~IRQS_NMI;
		irqd_clear(&desc->irq_data, IRQD_ACTIVATED);
	});
	EXPECT_EQ(irq_inject_interrupt(without.irq()), -EINVAL);
	EXPECT_EQ(irq_inject_interrupt(0x7ffffff0), -EINVAL);
	run_softirqs();
	EXPECT_EQ(b.runs, 1);
}

} // namespace resend_test
