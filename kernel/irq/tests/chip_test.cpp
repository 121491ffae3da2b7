// Chips and flow handlers: the controller accesses each flow handler makes
// around the actions, the pending and masked states an interrupt leaves
// when it cannot be handled, the lazy disable, start-up and shut-down,
// chained handlers, the settings word, trigger programming, per-CPU lines
// and the parent delegates, all against a fake chip that logs each access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/irqflags.h>
#include <korvu/kernel_stat.h>
#include <korvu/msi.h>
#include <korvu/printk.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace chip_test {

using fake_chip::Action;
using fake_chip::Line;
using Log = std::vector<std::string>;

// The chips here all carry the name "pic", so the expected logs read alike for every variant and a
// difference between two rows comes from the chip's flags or callbacks. A test that puts lines on
// several chips cannot tell them apart in the log by name and has to clear the log between steps.
const struct irq_chip plain = fake_chip::make("pic");
const struct irq_chip eoi_if_handled = fake_chip::make("pic", IRQCHIP_EOI_IF_HANDLED);
const struct irq_chip eoi_threaded = fake_chip::make("pic", IRQCHIP_EOI_THREADED);
const struct irq_chip full = fake_chip::make_full("pic");
const struct irq_chip programmable = fake_chip::make_programmable("pic");
const struct irq_chip masked_set_type = fake_chip::make_programmable("pic", IRQCHIP_SET_TYPE_MASKED);

// Reads the flag without the descriptor lock, which is enough because the tests call it after
// raise() has returned.
bool pending(const Line &l) { return l.desc()->istate & IRQS_PENDING; }
// Asks the state word, not the chip. A line disabled through the chip's own disable call also
// counts as masked although no "pic mask" was logged.
bool masked(const Line &l) { return irqd_irq_masked(&l.desc()->irq_data); }

// Raises the depth before irq_disable, under the descriptor lock, in the same order as
// note_interrupt does when it disables a stuck line. Whether the chip is touched is up to
// irq_disable: for a lazy line nothing is logged and masking waits for the next delivery.
void disable(const Line &l)
{
	l.locked([](struct irq_desc *d) {
		d->depth++;
		irq_disable(d);
	});
}

// Table-driven: a row names the flow handler, the chip and the situation, then the exact log, the
// flags left behind, the number of handler runs and the total count after one delivery. In "level
// disabled" the lazily disabled line is still open at the chip, so the delivery logs mask and ack,
// runs nothing, and leaves the line pending and masked with a total of 0.
TEST(FlowHandlers, ControllerAccessesAroundTheActions)
{
	// The two failing situations differ in state: disabled goes through disable() and keeps its
	// action, while no_action leaves the line enabled but takes the action pointer away.
	enum Situation { normal, disabled, no_action };
	static const struct {
		const char *name;
		irq_flow_handler_t flow;
		const struct irq_chip *chip;
		Situation situation;
		Log log;
		bool pending, masked;
		int runs;
		unsigned int total; /* tot_count: only locked lines that ran keep it */
	} cases[] = {
		{"level", handle_level_irq, &plain, normal, {"pic mask", "pic ack", "dev handler", "pic unmask"}, false, false, 1, 1},
		{"level disabled", handle_level_irq, &plain, disabled, {"pic mask", "pic ack"}, true, true, 0, 0},
		{"level no action", handle_level_irq, &plain, no_action, {"pic mask", "pic ack"}, true, true, 0, 0},
		{"edge", handle_edge_irq, &plain, normal, {"pic ack", "dev handler"}, false, false, 1, 1},
		{"edge disabled", handle_edge_irq, &plain, disabled, {"pic mask", "pic ack"}, true, true, 0, 0},
		{"edge no action", handle_edge_irq, &plain, no_action, {"pic mask", "pic ack"}, true, true, 0, 0},
		{"fasteoi", handle_fasteoi_irq, &plain, normal, {"dev handler", "pic eoi"}, false, false, 1, 1},
		{"fasteoi disabled", handle_fasteoi_irq, &plain, disabled, {"pic mask", "pic eoi"}, true, true, 0, 0},
		{"fasteoi no action", handle_fasteoi_irq, &plain, no_action, {"pic mask", "pic eoi"}, true, true, 0, 0},
		{"fasteoi eoi-if-handled disabled", handle_fasteoi_irq, &eoi_if_handled, disabled, {"pic mask"}, true, true, 0, 0},
		{"fasteoi eoi-if-handled", handle_fasteoi_irq, &eoi_if_handled, normal, {"dev handler", "pic eoi"}, false, false, 1, 1},
		{"simple", handle_simple_irq, &plain, normal, {"dev handler"}, false, false, 1, 1},
		{"simple disabled", handle_simple_irq, &plain, disabled, {}, true, false, 0, 0},
		{"untracked", handle_untracked_irq, &plain, normal, {"dev handler"}, false, false, 1, 0},
		{"untracked no action", handle_untracked_irq, &plain, no_action, {}, true, false, 0, 0},
		{"percpu", handle_percpu_irq, &plain, normal, {"pic ack", "dev handler", "pic eoi"}, false, false, 1, 0},
		{"fasteoi nmi", handle_fasteoi_nmi, &plain, normal, {"dev handler", "pic eoi"}, false, false, 1, 0},
	};

	for (const auto &c : cases) {
		Action dev("dev");
		Line line(c.chip, c.flow, {&dev});

		if (c.situation == disabled)
			disable(line);
		if (c.situation == no_action)
			line.desc()->action = nullptr;
		// Drops whatever the preparation logged, so that the comparison covers the single raise()
		// below.
		fake_chip::clear();
		line.raise();
		EXPECT_EQ(fake_chip::log(), c.log) << c.name;
		EXPECT_EQ(pending(line), c.pending) << c.name;
		EXPECT_EQ(masked(line), c.masked) << c.name;
		EXPECT_EQ(dev.runs, c.runs) << c.name;
		EXPECT_EQ(line.desc()->tot_count, c.total) << c.name;
		// Checked for all rows: a flow handler that returned with the in-progress flag set would
		// make later deliveries look as if another CPU were still running the actions.
		EXPECT_FALSE(irqd_irq_inprogress(&line.desc()->irq_data)) << c.name;
	}
}

// The level line is raised twice on CPU 2, the per-CPU line once on CPU 2 and once on CPU 1. That
// gives the level line a CPU 2 count and a total of 2 each, and the per-CPU line a sum of 1 + 1 =
// 2 with its total left at 0.
TEST(FlowHandlers, DeliveriesAreCountedPerCpuAndInTheTotalOfLockedLines)
{
	Action dev("dev");
	Line level(&plain, handle_level_irq, {&dev});
	Line percpu(&plain, handle_percpu_irq, {&dev});
	// Taken as a baseline because deliveries made by earlier tests in the same process count here
	// too; only the growth by 2 + 2 = 4 is checked.
	unsigned long sum = this_cpu_read(kstat.irqs_sum);

	{
		irq_machine::OnCpu on(2);
		level.raise();
		level.raise();
		percpu.raise();
	}
	{
		irq_machine::OnCpu on(1);
		percpu.raise();
	}
	EXPECT_EQ(kstat_irqs_cpu(level.irq(), 2), 2u);
	EXPECT_EQ(kstat_irqs_cpu(level.irq(), 1), 0u);
	EXPECT_EQ(level.desc()->tot_count, 2u);
	EXPECT_EQ(kstat_irqs_usr(level.irq()), 2u);
	/* A line delivered on every CPU at once keeps no total: its count is
	 * the sum of the CPUs'. */
	irq_set_status_flags(percpu.irq(), IRQ_PER_CPU);
	EXPECT_EQ(percpu.desc()->tot_count, 0u);
	EXPECT_EQ(kstat_irqs_usr(percpu.irq()), 2u);
	EXPECT_EQ(kstat_irqs_cpu(percpu.irq(), 1), 1u);
	EXPECT_EQ(this_cpu_read(kstat.irqs_sum), sum + 4);
	// A number without a descriptor reads as zero deliveries instead of an error.
	EXPECT_EQ(kstat_irqs_cpu(999999, 0), 0u);
}

// The second edge is raised from inside the handler, while the line is marked in progress. The
// inner call masks, acknowledges, leaves the line pending and returns without running the action.
// The outer call then finds the pending flag, unmasks and runs the action again, which gives the
// order ack, handler, mask, ack, unmask, handler.
TEST(FlowHandlers, EdgeArrivingWhileInProgressRunsTheActionsOnceMore)
{
	static Line *line;
	Action dev("dev");
	Line l(&plain, handle_edge_irq, {&dev});

	line = &l;
	/* Another CPU takes the same edge while this one runs the actions. */
	dev.during = [](struct irq_desc *) {
		// Limits the nested raise to the first run. Without it the second run would raise the edge
		// again and the outer loop would find the line pending each time.
		static int nested;
		if (nested++ == 0)
			line->raise();
	};
	l.raise();
	EXPECT_EQ(fake_chip::log(),
		  (Log{"pic ack", "dev handler", "pic mask", "pic ack", "pic unmask", "dev handler"}));
	EXPECT_EQ(dev.runs, 2);
	EXPECT_FALSE(pending(l));
	EXPECT_FALSE(masked(l));
}

TEST(FlowHandlers, DisabledEdgeIsMaskedAndKeptPending)
{
	Action dev("dev");
	Line line(&plain, handle_edge_irq, {&dev});

	disable(line);
	EXPECT_FALSE(masked(line)); /* lazy: nothing at the chip yet */
	EXPECT_TRUE(fake_chip::log().empty());
	line.raise();
	EXPECT_TRUE(masked(line));
	EXPECT_TRUE(pending(line));
	EXPECT_EQ(dev.runs, 0);
	/* A second edge is taken the same way. */
	line.raise();
	// The first edge masks and acknowledges. The second finds the line already masked, so it adds
	// an acknowledgement and no further mask.
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic ack", "pic ack"}));
}

TEST(FlowHandlers, OneshotLineStaysMaskedWhileItsThreadIsPending)
{
	Action dev("dev");
	// Setting threads_oneshot by hand stands for a woken thread that has not finished, so no real
	// thread is needed. The flow handler looks at this field after the actions to decide whether
	// it may unmask.
	dev.during = [](struct irq_desc *desc) { desc->threads_oneshot = 1; };

	Line level(&plain, handle_level_irq, {&dev});
	level.raise();
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic ack", "dev handler"}));
	EXPECT_TRUE(masked(level));

	// The fasteoi handler masks before the actions because the line is marked IRQS_ONESHOT, unlike
	// the level handler, which masks anyway. The pending thread holds back the unmask on both
	// chips, and on the second chip the end of interrupt as well.
	struct {
		const struct irq_chip *chip;
		Log log;
	} fasteoi[] = {
		{&plain, {"pic mask", "dev handler", "pic eoi"}},
		/* The thread's completion ends the interrupt. */
		{&eoi_threaded, {"pic mask", "dev handler"}},
	};
	for (const auto &c : fasteoi) {
		Line line(c.chip, handle_fasteoi_irq, {&dev});
		line.desc()->istate |= IRQS_ONESHOT;
		line.raise();
		EXPECT_EQ(fake_chip::log(), c.log);
		EXPECT_TRUE(masked(line));
	}

	/* Without a pending thread the oneshot line ends and unmasks. */
	dev.during = nullptr;
	// A fresh line is used because the earlier ones still have threads_oneshot set. With that
	// field zero the same flow handler goes on to end the interrupt and unmask.
	Line line(&plain, handle_fasteoi_irq, {&dev});
	line.desc()->istate |= IRQS_ONESHOT;
	line.raise();
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "dev handler", "pic eoi", "pic unmask"}));
}

// The in-progress flag is set by hand to imitate another CPU running the actions. Both deliveries
// then log a bare end of interrupt and run nothing; the one made with IRQD_RESEND_WHEN_IN_PROGRESS
// set also leaves the line pending, which is what later makes a replay possible.
TEST(FlowHandlers, FasteoiInProgressElsewhereIsMarkedPendingOnlyWhenAsked)
{
	Action dev("dev");
	Line line(&programmable, handle_fasteoi_irq, {&dev});

	line.locked([](struct irq_desc *d) { irqd_set(&d->irq_data, IRQD_IRQ_INPROGRESS); });
	line.raise();
	EXPECT_FALSE(pending(line));
	line.locked([](struct irq_desc *d) { irqd_set(&d->irq_data, IRQD_RESEND_WHEN_IN_PROGRESS); });
	line.raise();
	EXPECT_TRUE(pending(line));
	EXPECT_EQ(fake_chip::log(), (Log{"pic eoi", "pic eoi"}));
	EXPECT_EQ(dev.runs, 0);

	/* The next delivery runs and then replays the missed one through the
	 * chip. */
	fake_chip::clear();
	// A nonzero answer tells try_retrigger that the chip raised the interrupt itself, so
	// check_irq_resend sets IRQS_REPLAY without putting the descriptor on the software resend
	// list.
	fake_chip::answers().retrigger = 1;
	line.locked([](struct irq_desc *d) {
		irqd_clear(&d->irq_data, IRQD_IRQ_INPROGRESS);
	});
	// Marks the line pending during the actions, as a delivery on another CPU would. After the end
	// of interrupt the flow handler finds the flag and asks for a resend, which clears
	// IRQS_PENDING and sets IRQS_REPLAY.
	dev.during = [](struct irq_desc *d) { d->istate |= IRQS_PENDING; };
	line.raise();
	EXPECT_EQ(fake_chip::log(), (Log{"dev handler", "pic eoi", "pic retrigger"}));
	EXPECT_TRUE(line.desc()->istate & IRQS_REPLAY);
	EXPECT_FALSE(pending(line));
}

// Takes check_irq_resend through its outcomes: the tasklet path when the chip answers 0, the chip
// path when it answers 1, -EBUSY while a replay is outstanding and -EINVAL for a level line.
TEST(FlowHandlers, ResendOfAnEdgeTheChipCannotRaiseGoesToTheTasklet)
{
	Line edge(&programmable, handle_edge_irq);
	Line level(&programmable, handle_level_irq);

	// check_irq_resend goes by the level bit in the settings, not by the flow handler, so
	// installing handle_level_irq alone would not make it refuse the line.
	irq_set_status_flags(level.irq(), IRQ_LEVEL);
	edge.locked([](struct irq_desc *d) {
		d->istate |= IRQS_PENDING;
		EXPECT_EQ(check_irq_resend(d, false), 0);
		EXPECT_FALSE(d->istate & IRQS_PENDING);
		EXPECT_TRUE(d->istate & IRQS_REPLAY);
	});
	/* The tasklet replays it through the flow handler. */
	local_bh_disable();
	// Enabling bottom halves again runs the scheduled tasklet at this point, after locked() has
	// let go of the descriptor lock. resend_irqs calls handle_edge_irq, which takes that lock
	// itself and clears IRQS_REPLAY.
	local_bh_enable();
	EXPECT_FALSE(edge.desc()->istate & IRQS_REPLAY);
	fake_chip::answers().retrigger = 1;
	edge.locked([](struct irq_desc *d) {
		// No pending flag is set by hand here. The edge line has no action, so the tasklet's
		// delivery left it pending again, as in the "edge no action" row. Were it not pending,
		// check_irq_resend would also return 0 but would not set IRQS_REPLAY.
		EXPECT_EQ(check_irq_resend(d, false), 0);
		EXPECT_TRUE(d->istate & IRQS_REPLAY);
		/* One replay at a time. */
		d->istate |= IRQS_PENDING;
		EXPECT_EQ(check_irq_resend(d, false), -EBUSY);
	});
	// The refusal also drops IRQS_PENDING: a level that is still asserted will interrupt again by
	// itself, so nothing has to be remembered.
	level.locked([](struct irq_desc *d) {
		d->istate |= IRQS_PENDING;
		EXPECT_EQ(check_irq_resend(d, false), -EINVAL);
		EXPECT_FALSE(d->istate & IRQS_PENDING);
	});
}

// The results of the sharers are ORed together: none and handled give 0 | 1 = 1, and with the
// third action 0 | 1 | 2 = 3. The wake-up bit stays in the result even though that action has no
// thread function to wake.
TEST(FlowHandlers, SharedActionsCombineTheirResults)
{
	Action none("a", IRQ_NONE), handled("b", IRQ_HANDLED), wake("c", IRQ_WAKE_THREAD);
	Line line(&plain, handle_simple_irq, {&none, &handled});
	irqreturn_t ret;

	// handle_irq_event_percpu is called directly instead of through raise(), so the test has to
	// provide the interrupts-off context itself.
	local_irq_disable();
	ret = handle_irq_event_percpu(line.desc());
	EXPECT_EQ(ret, IRQ_HANDLED);
	// Links the third action behind the second by hand, after the line was built with two. The
	// first call above therefore sees two sharers and the later ones three.
	handled.action.next = &wake.action;
	{
		LogCapture log;
		ret = handle_irq_event_percpu(line.desc());
		ret = handle_irq_event_percpu(line.desc());
		/* The report ends without a newline: the next line flushes it. */
		printk(KERN_INFO "done\n");
		const std::string warning = "IRQ " + std::to_string(line.irq()) +
					    " device c returned IRQ_WAKE_THREAD but no thread function available.";
		size_t at = log.text().find(warning);
		EXPECT_NE(at, std::string::npos) << log.text();
		// The action returned IRQ_WAKE_THREAD on two deliveries, so a second match further on
		// would mean that the warning is not limited to one per action.
		EXPECT_EQ(log.text().find(warning, at + 1), std::string::npos); /* once */
	}
	local_irq_enable();
	EXPECT_EQ((unsigned int)ret, 3u);
	EXPECT_EQ(fake_chip::log(),
		  (Log{"a handler", "b handler", "a handler", "b handler", "c handler", "a handler", "b handler",
		       "c handler"}));
}

// Three lines take the same disable() call. The lazy one changes the state word alone, the unlazy
// one is masked at the chip at once, and the one whose chip has a disable call uses that and is
// marked masked too.
TEST(LineState, DisableIsLazyUnlessTheLineOrChipSaysOtherwise)
{
	Line lazy(&plain, handle_level_irq);
	Line unlazy(&plain, handle_level_irq);
	Line chip_disable(&full, handle_level_irq);

	irq_set_status_flags(unlazy.irq(), IRQ_DISABLE_UNLAZY);
	fake_chip::clear();
	disable(lazy);
	EXPECT_TRUE(fake_chip::log().empty());
	EXPECT_TRUE(irqd_irq_disabled(&lazy.desc()->irq_data));
	EXPECT_FALSE(masked(lazy));
	disable(unlazy);
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask"}));
	fake_chip::clear();
	disable(chip_disable);
	EXPECT_EQ(fake_chip::log(), (Log{"pic disable"}));
	EXPECT_TRUE(masked(chip_disable));

	/* Enabling again. */
	fake_chip::clear();
	lazy.locked([](struct irq_desc *d) { irq_enable(d); });
	chip_disable.locked([](struct irq_desc *d) { irq_enable(d); });
	// One entry for two lines: the lazy line was never masked, so enabling it needs no chip
	// access, while the other must undo its disable at the chip.
	EXPECT_EQ(fake_chip::log(), (Log{"pic enable"}));
	EXPECT_FALSE(irqd_irq_disabled(&lazy.desc()->irq_data));
	EXPECT_FALSE(masked(chip_disable));
}

TEST(LineState, StartupAndShutdown)
{
	const irq_flow_handler_t flow = handle_level_irq;
	fake_chip::clear();
	{
		/* Without chip start-up the line is enabled, which unmasks it. */
		Line line(&plain, flow);
		struct irq_desc *d = line.desc();
		EXPECT_TRUE(irqd_is_started(&d->irq_data));
		EXPECT_TRUE(irqd_is_activated(&d->irq_data));
		EXPECT_FALSE(irqd_irq_disabled(&d->irq_data));
		EXPECT_FALSE(masked(line));
		EXPECT_EQ(d->depth, 0u);

		// The plain chip has no shutdown call, so shutting down falls back to a mask. It also sets
		// the depth to 1, so the line counts as disabled until it is started again.
		line.locked([](struct irq_desc *desc) { irq_shutdown(desc); });
		EXPECT_EQ(fake_chip::log(), (Log{"pic mask"}));
		EXPECT_FALSE(irqd_is_started(&d->irq_data));
		EXPECT_TRUE(irqd_irq_disabled(&d->irq_data));
		EXPECT_EQ(d->depth, 1u);
		/* A line that is not started is not shut down again. */
		line.locked([](struct irq_desc *desc) { irq_shutdown_and_deactivate(desc); });
		EXPECT_EQ(fake_chip::log(), (Log{"pic mask"}));
		// The second shutdown adds nothing to the log, yet its deactivation half still takes
		// effect, so started and activated are separate states.
		EXPECT_FALSE(irqd_is_activated(&d->irq_data));
	}
	{
		Line line(&full, flow);
		line.locked([](struct irq_desc *desc) {
			irq_shutdown(desc);
			irq_startup(desc, IRQ_NORESEND, IRQ_START_COND);
			/* Starting a started line only enables it. */
			irq_startup(desc, IRQ_NORESEND, IRQ_START_COND);
		});
		EXPECT_EQ(fake_chip::log(), (Log{"pic shutdown", "pic startup"}));
		EXPECT_FALSE(masked(line));
	}
}

// Both chips log the same two calls and differ in IRQCHIP_AFFINITY_PRE_STARTUP, so the order of
// the log is what the test is about. The default affinity covers the machine's four CPUs, hence
// "0,1,2,3" and an effective mask of weight 4.
TEST(LineState, StartupAppliesAffinityAfterTheChipStartsUnlessAskedBefore)
{
	const struct irq_chip after = fake_chip::make_full("pic");
	struct irq_chip before = fake_chip::make_full("pic", IRQCHIP_AFFINITY_PRE_STARTUP);
	struct irq_chip after_set = after;

	after_set.irq_set_affinity = fake_chip::make_programmable("pic").irq_set_affinity;
	before.irq_set_affinity = after_set.irq_set_affinity;
	for (auto c : {std::make_pair(&after_set, Log{"pic startup", "pic set_affinity 0,1,2,3"}),
		       std::make_pair(&before, Log{"pic set_affinity 0,1,2,3", "pic startup"})}) {
		fake_chip::clear();
		Line line(c.first, handle_level_irq);
		line.locked([](struct irq_desc *d) { irq_shutdown(d); });
		// Building the Line started it once already. Clearing after the shutdown leaves just the
		// explicit irq_startup below in the log.
		fake_chip::clear();
		line.locked([](struct irq_desc *d) { irq_startup(d, IRQ_NORESEND, IRQ_START_COND); });
		EXPECT_EQ(fake_chip::log(), c.second);
		EXPECT_EQ(cpumask_weight(irq_data_get_effective_affinity_mask(&line.desc()->irq_data)), 4u);
	}
}

// The line may run on CPU 3 alone. With that CPU offline irq_startup returns 0 but neither
// activates the line nor touches the chip, since a managed line must not be moved to a CPU outside
// its set. The same call succeeds once the CPU is back.
TEST(LineState, ManagedLineWithAllItsCpusOfflineWaitsInManagedShutdown)
{
	struct irq_affinity_desc aff = {};
	cpumask_set_cpu(3, &aff.mask);
	aff.is_managed = 1;
	int irq = __irq_alloc_descs(-1, 1, 1, NUMA_NO_NODE, nullptr, &aff);
	ASSERT_GT(irq, 0);
	struct irq_desc *desc = irq_to_desc(irq);
	irq_set_chip_and_handler(irq, &full, handle_level_irq);
	EXPECT_TRUE(irqd_is_managed_and_shutdown(&desc->irq_data));

	set_cpu_online(3, false);
	fake_chip::clear();
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	EXPECT_EQ(irq_startup(desc, IRQ_RESEND, IRQ_START_COND), 0);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	// Put back before the checks because the online mask is shared with all other tests in the
	// process.
	set_cpu_online(3, true);

	EXPECT_TRUE(irqd_is_managed_and_shutdown(&desc->irq_data));
	EXPECT_FALSE(irqd_is_started(&desc->irq_data));
	EXPECT_FALSE(irqd_is_activated(&desc->irq_data));
	EXPECT_TRUE(fake_chip::log().empty());

	/* Once a CPU of its set is online the line starts, activated now. */
	raw_spin_lock_irqsave(&desc->lock, flags);
	irq_startup(desc, IRQ_RESEND, IRQ_START_COND);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	EXPECT_TRUE(irqd_is_started(&desc->irq_data));
	EXPECT_TRUE(irqd_is_activated(&desc->irq_data));
	EXPECT_FALSE(irqd_is_managed_and_shutdown(&desc->irq_data));
	irq_free_desc(irq);
}

// The second argument of irq_modify_status holds the bits to clear, the third the bits to set. The
// settings word and the state word in irq_data keep separate copies of these properties, and the
// flow code reads the state word, so a change to one has to show in the other.
TEST(Settings, ModifyStatusKeepsTheStateWordInStep)
{
	Line line(&plain, handle_level_irq);
	struct irq_data *d = &line.desc()->irq_data;

	irq_modify_status(line.irq(), 0,
			  IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_MOVE_PCNTXT | IRQ_TYPE_LEVEL_HIGH | IRQ_NO_DEBUG);
	EXPECT_TRUE(irqd_has_set(d, IRQD_LEVEL | IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_MOVE_PCNTXT));
	EXPECT_EQ(irqd_get_trigger_type(d), (u32)IRQ_TYPE_LEVEL_HIGH);
	/* Outside the bits drivers may change. */
	EXPECT_FALSE(line.desc()->status_use_accessors & IRQ_NO_DEBUG);

	irq_modify_status(line.irq(), IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_TYPE_SENSE_MASK, 0);
	EXPECT_FALSE(irqd_has_set(d, IRQD_LEVEL | IRQD_NO_BALANCING));
	EXPECT_TRUE(irqd_is_per_cpu(d));
	/* No type in the settings: the state keeps the one it had. */
	EXPECT_EQ(irqd_get_trigger_type(d), (u32)IRQ_TYPE_LEVEL_HIGH);

	LogCapture log;
	irq_set_status_flags(line.irq(), IRQ_NOAUTOEN); /* the line is enabled */
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);
}

TEST(Settings, SettersOfMissingLinesFail)
{
	const unsigned int missing = 999999;

	EXPECT_EQ(irq_set_chip(missing, &plain), -EINVAL);
	EXPECT_EQ(irq_set_irq_type(missing, IRQ_TYPE_EDGE_RISING), -EINVAL);
	EXPECT_EQ(irq_set_handler_data(missing, nullptr), -EINVAL);
	EXPECT_EQ(irq_set_chip_data(missing, nullptr), -EINVAL);
	EXPECT_EQ(irq_set_msi_desc(missing, nullptr), -EINVAL);
	EXPECT_EQ(irq_get_irq_data(missing), nullptr);
	// These two return nothing, so the check is that they come back without touching a descriptor
	// that does not exist.
	irq_modify_status(missing, 0, IRQ_LEVEL);
	irq_set_handler(missing, handle_level_irq);

	Line line(&plain, handle_level_irq);
	// A null chip is replaced by no_irq_chip, so the chip pointer stays valid for code that calls
	// through it.
	EXPECT_EQ(irq_set_chip(line.irq(), nullptr), 0);
	EXPECT_EQ(irq_get_chip(line.irq()), &no_irq_chip);

	/* The first line of an MSI range names the range in its descriptor. */
	struct msi_desc first = {.irq = 0}, second = {.irq = 0};
	EXPECT_EQ(irq_set_msi_desc(line.irq(), &first), 0);
	EXPECT_EQ(first.irq, line.irq());
	EXPECT_EQ(irq_data_get_msi_desc(irq_get_irq_data(line.irq())), &first);
	Line next(&plain, handle_level_irq);
	// The second argument is an offset from the base line. Passing the difference of the two
	// numbers reaches the next line even if they are not adjacent. Because the offset is not 0,
	// the number is not written into the descriptor and second.irq stays 0.
	EXPECT_EQ(irq_set_msi_desc_off(line.irq(), next.irq() - line.irq(), &second), 0);
	EXPECT_EQ(second.irq, 0u);
	EXPECT_EQ(irq_data_get_msi_desc(irq_get_irq_data(next.irq())), &second);
}

TEST(Settings, TriggerTypeIsProgrammedAroundAMaskWhenTheChipAsks)
{
	Line line(&masked_set_type, handle_edge_irq);

	// Bits outside the sense mask are dropped before the chip is asked: 0x8 | 0x30 = 0x38 arrives
	// as "set_type 8".
	EXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_LEVEL_LOW | 0x30), 0);
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic set_type 8", "pic unmask"}));
	EXPECT_EQ(irq_get_trigger_type(line.irq()), (u32)IRQ_TYPE_LEVEL_LOW);
	EXPECT_TRUE(irqd_is_level_type(&line.desc()->irq_data));
	EXPECT_TRUE(line.desc()->status_use_accessors & IRQ_LEVEL);

	fake_chip::clear();
	EXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_FALSE(irqd_is_level_type(&line.desc()->irq_data));
	// The level bit has to go together with the old type, since check_irq_resend refuses to replay
	// a line that still carries it.
	EXPECT_FALSE(line.desc()->status_use_accessors & IRQ_LEVEL);

	LogCapture log;
	fake_chip::answers().set_type = -EIO;
	EXPECT_EQ(irq_set_irq_type(line.irq(), IRQ_TYPE_EDGE_FALLING), -EIO);
	EXPECT_NE(log.text().find("genirq: Setting trigger mode 2 for irq " + std::to_string(line.irq()) + " failed ("),
		  std::string::npos);
	// The type is recorded after the chip accepts it, so the failed change leaves the rising edge
	// set before.
	EXPECT_EQ(irq_get_trigger_type(line.irq()), (u32)IRQ_TYPE_EDGE_RISING);

	/* A chip that cannot set types accepts silently. */
	Line plain_line(&plain, handle_edge_irq);
	EXPECT_EQ(irq_set_irq_type(plain_line.irq(), IRQ_TYPE_EDGE_FALLING), 0);
}

TEST(Handlers, ChainedHandlerProgramsTheTypeAndKeepsItsHandler)
{
	// The set-type callback installs handle_level_irq while the chained handler is being set up.
	// The chained handler must therefore be put in place again after the type is programmed, or
	// the demultiplexer would be lost.
	struct irq_chip replacing = fake_chip::make_programmable("pic");
	/* A chip whose set-type picks a flow handler of its own. */
	replacing.irq_set_type = [](struct irq_data *d, unsigned int type) {
		irq_set_handler_locked(d, handle_level_irq);
		return 0;
	};
	static int demux_runs;
	const irq_flow_handler_t demux = [](struct irq_desc *) { demux_runs++; };

	int irq = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(irq, 0);
	irq_set_chip(irq, &replacing);
	// Records the type in the state word without calling the chip. Installing the chained handler
	// finds it there and programs it.
	irqd_set_trigger_type(irq_get_irq_data(irq), IRQ_TYPE_LEVEL_HIGH);
	irq_set_chained_handler_and_data(irq, demux, &demux_runs);

	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_EQ(desc->handle_irq, demux);
	EXPECT_EQ(irq_desc_get_handler_data(desc), &demux_runs);
	EXPECT_TRUE(irqd_is_started(&desc->irq_data));
	EXPECT_NE(desc->action, nullptr);
	// The three flags keep a chained line away from probing, from ordinary requests and from
	// forced threading, as its handler belongs to the interrupt code and not to a device driver.
	EXPECT_TRUE((desc->status_use_accessors & (IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD)) ==
		    (IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD));
	// generic_handle_irq expects the context of a hard interrupt, so interrupts are turned off
	// around the call.
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(irq);
	local_irq_restore(flags);
	EXPECT_EQ(demux_runs, 1);

	/* Uninstalling a chained handler drops its action. */
	irq_set_chained_handler_and_data(irq, nullptr, nullptr);
	EXPECT_EQ(desc->handle_irq, handle_bad_irq);
	EXPECT_EQ(desc->action, nullptr);
	EXPECT_EQ(desc->depth, 1u);
	irq_free_desc(irq);
}

TEST(Handlers, NoRealChipAnywhereInstallsNothing)
{
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(irq, 0);
	LogCapture log;
	irq_set_handler(irq, handle_level_irq);
	EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_bad_irq);
	EXPECT_NE(log.text().find("WARNING"), std::string::npos);

	/* A real chip further in is enough for an ordinary handler, never for
	 * a chained one. */
	struct irq_data inner = {};
	inner.chip = (struct irq_chip *)&plain;
	irq_get_irq_data(irq)->parent_data = &inner;
	irq_set_handler(irq, handle_level_irq);
	EXPECT_EQ(irq_to_desc(irq)->handle_irq, handle_level_irq);
	irq_set_chained_handler(irq, handle_level_irq);
	// The action pointer tells whether the chained install went through. handle_irq would be
	// handle_level_irq in either case and so proves nothing.
	EXPECT_EQ(irq_to_desc(irq)->action, nullptr);
	// inner lives on this function's stack, so the link is cut before the descriptor is freed.
	irq_get_irq_data(irq)->parent_data = nullptr;
	irq_free_desc(irq);
}

TEST(Handlers, UnconfiguredLineIsReportedRateLimited)
{
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(irq, 0);
	LogCapture log;
	for (int i = 0; i < 8; i++) {
		unsigned long flags;

		local_irq_save(flags);
		generic_handle_irq(irq);
		local_irq_restore(flags);
	}
	const std::string head = "irq " + std::to_string(irq) + ", desc: ";
	size_t reports = 0;
	// A report starts with this head, so counting its occurrences counts the reports. Eight
	// deliveries must give at least one and at most five.
	for (size_t at = log.text().find(head); at != std::string::npos; at = log.text().find(head, at + 1))
		reports++;
	EXPECT_LE(reports, 5u);
	EXPECT_GE(reports, 1u);
	EXPECT_NE(log.text().find("->handle_irq():  "), std::string::npos);
	EXPECT_NE(log.text().find("->action(): "), std::string::npos);
	EXPECT_NE(log.text().find("unexpected IRQ trap at vector"), std::string::npos);
	/* Every delivery counts, reported or not. */
	EXPECT_EQ(irq_to_desc(irq)->tot_count, 8u);
	irq_free_desc(irq);
}

// The cookie holds 100 plus the CPU number, so the value the handler sees names the CPU whose copy
// it was given: 102 on CPU 2. The second half takes the action away and checks that a delivery on
// CPU 1 masks the line there and clears that CPU's enabled bit.
TEST(PerCpu, DevidLineRunsThisCpusCookieAndDisablesItselfWithoutAction)
{
	static int *seen;
	int *cookie = (int *)alloc_percpu(int);
	ASSERT_NE(cookie, nullptr);
	for (unsigned int cpu = 0; cpu < irq_machine::kCpus; cpu++)
		*per_cpu_ptr(cookie, cpu) = 100 + (int)cpu;

	Line line(&plain, handle_percpu_devid_irq);
	line.desc()->depth = 1; /* a per-CPU line waits to be enabled */
	ASSERT_EQ(irq_set_percpu_devid(line.irq()), 0);
	// The line already has its per-CPU enable mask, so a second set-up is refused instead of
	// replacing it.
	EXPECT_EQ(irq_set_percpu_devid(line.irq()), -EINVAL);
	EXPECT_EQ(line.desc()->status_use_accessors & 0x31600u, 0x31600u);

	struct irqaction act = {};
	act.handler = [](int, void *dev) {
		seen = (int *)dev;
		return IRQ_HANDLED;
	};
	act.percpu_dev_id = cookie;
	line.desc()->action = &act;
	{
		irq_machine::OnCpu on(2);
		line.raise();
	}
	ASSERT_NE(seen, nullptr);
	EXPECT_EQ(*seen, 102);

	// Besides creating the no-action case, this detaches act, which is declared after line and so
	// is destroyed before it.
	line.desc()->action = nullptr;
	cpumask_set_cpu(1, line.desc()->percpu_enabled);
	fake_chip::clear();
	LogCapture log;
	{
		irq_machine::OnCpu on(1);
		line.raise();
	}
	EXPECT_FALSE(cpumask_test_cpu(1, line.desc()->percpu_enabled));
	EXPECT_EQ(fake_chip::log(), (Log{"pic ack", "pic mask", "pic eoi"}));
	EXPECT_NE(log.text().find("Spurious and unmasked percpu IRQ" + std::to_string(line.irq()) + " on CPU1\n"),
		  std::string::npos);
	free_percpu(cookie);
}

// IRQ_LOOKUP_CHECK makes the lookup compare the kind of line with what the caller asked for. A
// mismatch in either direction returns null and takes no lock. A match returns the descriptor
// locked with interrupts off, and the matching put restores the saved flags.
TEST(PerCpu, PartitionAndLookupKinds)
{
	Line ordinary(&plain, handle_level_irq);
	Line devid(&plain, handle_percpu_devid_irq);
	struct cpumask part = {}, got = {};

	cpumask_set_cpu(1, &part);
	cpumask_set_cpu(3, &part);
	devid.desc()->depth = 1;
	ASSERT_EQ(irq_set_percpu_devid_partition(devid.irq(), &part), 0);
	EXPECT_EQ(irq_get_percpu_devid_partition(devid.irq(), &got), 0);
	EXPECT_TRUE(cpumask_equal(&got, &part));
	EXPECT_EQ(irq_get_percpu_devid_partition(ordinary.irq(), &got), -EINVAL);
	EXPECT_EQ(irq_set_percpu_devid_partition(999999, nullptr), -EINVAL);

	unsigned long flags;
	EXPECT_EQ(__irq_get_desc_lock(devid.irq(), &flags, false, IRQ_LOOKUP_CHECK), nullptr);
	EXPECT_EQ(__irq_get_desc_lock(ordinary.irq(), &flags, false, IRQ_LOOKUP_CHECK | IRQ_LOOKUP_PERCPU), nullptr);
	struct irq_desc *desc = __irq_get_desc_lock(devid.irq(), &flags, false, IRQ_LOOKUP_CHECK | IRQ_LOOKUP_PERCPU);
	ASSERT_EQ(desc, devid.desc());
	EXPECT_TRUE(irqs_disabled());
	__irq_put_desc_unlock(desc, flags, false);
	EXPECT_FALSE(irqs_disabled());
	/* Setting the type of a per-CPU-devid line goes through its own call. */
	EXPECT_EQ(irq_set_irq_type(devid.irq(), IRQ_TYPE_EDGE_RISING), -EINVAL);
}

// handle_nested_irq calls thread_fn straight from the caller's context and does not use the line's
// flow handler, so act needs no hard handler. On the disabled line it runs nothing and leaves the
// delivery pending.
TEST(Nested, ThreadFunctionsRunAndDisabledLinesStayPending)
{
	Line line(&plain, handle_simple_irq);
	struct irqaction act = {};
	static int runs;
	act.thread_fn = [](int, void *) {
		runs++;
		return IRQ_HANDLED;
	};
	act.irq = line.irq();
	line.desc()->action = &act;

	handle_nested_irq(line.irq());
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(line.desc()->tot_count, 1u);
	EXPECT_EQ(atomic_read(&line.desc()->threads_active), 0);
	disable(line);
	handle_nested_irq(line.irq());
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(pending(line));
	// act is destroyed before line, so the line must not still point at it during its teardown.
	line.desc()->action = nullptr;
}

// Builds a chain of three levels: top, then mid with a chip that has no callbacks, then root with
// the logging chip. A delegate acts on the parent of the level it is given, so calls on mid reach
// the logging chip, while calls on top meet the bare chip and show what a missing callback
// returns.
TEST(Delegates, ParentOperationsAndTheirAbsence)
{
	const struct irq_chip parent = fake_chip::make_programmable("parent");
	const struct irq_chip bare = {.name = "bare"};
	struct irq_data root = {}, mid = {}, top = {};
	struct irq_common_data common = {};

	root.chip = (struct irq_chip *)&parent;
	mid.chip = (struct irq_chip *)&bare;
	mid.parent_data = &root;
	top.parent_data = &mid;
	// The three levels describe one interrupt and share its common data, so a state change made at
	// one level is seen at the others.
	root.common = mid.common = top.common = &common;
	fake_chip::clear();

	irq_chip_mask_parent(&mid);
	irq_chip_unmask_parent(&mid);
	irq_chip_ack_parent(&mid);
	irq_chip_eoi_parent(&mid);
	irq_chip_enable_parent(&mid); /* no irq_enable: unmask */
	irq_chip_disable_parent(&mid); /* no irq_disable: mask */
	EXPECT_EQ(irq_chip_set_type_parent(&mid, IRQ_TYPE_EDGE_BOTH), 0);
	EXPECT_EQ(irq_chip_set_parent_state(&mid, IRQCHIP_STATE_MASKED, true), 0);
	EXPECT_EQ(fake_chip::log(), (Log{"parent mask", "parent unmask", "parent ack", "parent eoi", "parent unmask",
					 "parent mask", "parent set_type 3", "parent set_state 2 on"}));

	// A missing callback is not the same result everywhere: type, affinity and wake report
	// -ENOSYS, whereas requesting resources and the state calls return 0, so an absent operation
	// there does not fail the caller.
	EXPECT_EQ(irq_chip_set_type_parent(&top, 0), -ENOSYS);
	EXPECT_EQ(irq_chip_set_affinity_parent(&top, cpu_possible_mask, false), -ENOSYS);
	EXPECT_EQ(irq_chip_set_vcpu_affinity_parent(&top, nullptr), -ENOSYS);
	EXPECT_EQ(irq_chip_set_wake_parent(&top, 1), -ENOSYS);
	EXPECT_EQ(irq_chip_request_resources_parent(&top), 0);
	EXPECT_EQ(irq_chip_set_parent_state(&top, IRQCHIP_STATE_PENDING, true), 0);
	EXPECT_EQ(irq_chip_set_parent_state(&root, IRQCHIP_STATE_PENDING, true), 0); /* no parent */
	bool state = true;
	EXPECT_EQ(irq_chip_get_parent_state(&top, IRQCHIP_STATE_ACTIVE, &state), 0);
	EXPECT_TRUE(state); /* untouched */

	/* The first level inwards that can re-raise the interrupt. */
	fake_chip::clear();
	fake_chip::answers().retrigger = 1;
	// The search begins at the parent of top, passes over mid, which cannot retrigger, and stops
	// at root. From root there is no parent left, so the result is 0, the value on which
	// check_irq_resend turns to the software resend.
	EXPECT_EQ(irq_chip_retrigger_hierarchy(&top), 1);
	EXPECT_EQ(fake_chip::log(), (Log{"parent retrigger"}));
	EXPECT_EQ(irq_chip_retrigger_hierarchy(&root), 0);
	EXPECT_EQ(irq_chip_compose_msi_msg(&top, nullptr), -ENOSYS);

	/* Asking the chips whether the line is in service. */
	fake_chip::answers().chip_active = true;
	EXPECT_EQ(__irq_get_irqchip_state(&mid, IRQCHIP_STATE_ACTIVE, &state), 0);
	EXPECT_TRUE(state);
	// The answers are shared by the fake chips, so the retrigger and active settings made here
	// would otherwise carry over.
	fake_chip::answers() = fake_chip::Answers();
}

// handle_level_irq still makes its mask, ack and unmask calls, but the dummy chip's callbacks do
// nothing, which leaves the handler alone in the log. no_irq_chip differs in its acknowledgement,
// which reports the line as an unexpected interrupt.
TEST(Placeholders, DummyChipDoesNothingAndNoChipReportsItsAcknowledgement)
{
	Action dev("dev");
	Line line(&dummy_irq_chip, handle_level_irq, {&dev});
	line.raise();
	EXPECT_EQ(fake_chip::log(), (Log{"dev handler"}));

	LogCapture log;
	unsigned long flags;
	local_irq_save(flags);
	no_irq_chip.irq_ack(&line.desc()->irq_data);
	local_irq_restore(flags);
	EXPECT_NE(log.text().find("irq " + std::to_string(line.irq()) + ", desc: "), std::string::npos);
	EXPECT_NE(log.text().find("unexpected IRQ trap at vector"), std::string::npos);
}

} // namespace chip_test
