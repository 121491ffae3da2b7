// The stuck-line detector: the window and limit that disable a line, the
// quiet gap that restarts the count, threaded results accounted one
// delivery late, invalid results, polled lines, and the misrouted search
// of "irqfixup" and "irqpoll" across the other shared lines.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>

#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace spurious_test {

using fake_chip::Action;
using fake_chip::Line;

// Feeds delivery results to note_interrupt and checks the counters it keeps in the descriptor,
// what it logs and whether the line ends up disabled. Five tests hand results straight to the
// detector through note; the last two use line.raise(), so the flow handler runs the actions first
// and decides what reaches the detector. Each test or table case builds its own lines and expects
// their counters to start from zero. jiffies_64 and irqfixup are global, so the tests that change
// them put the old value back.
const struct irq_chip plain = fake_chip::make_full("pic");

/* Accounts deliveries as a flow handler does after running the actions. */
void note(const Line &line, irqreturn_t result, int times = 1)
{
	// No action runs here: the result passed in is what gets accounted, whatever the Action was
	// built to return.
	for (int i = 0; i < times; i++)
		note_interrupt(line.desc(), result);
}

int count(const std::string &text, const std::string &what)
{
	int n = 0;

	// The search resumes one character after each hit, so overlapping matches would count too.
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

TEST(Spurious, LineIsDisabledOnlyWhenNearlyAWholeWindowWentUnhandled)
{
	// Both full windows hold 100000 deliveries: 99901 unhandled disables the line, 99900 does not,
	// so the limit must be exceeded. The third stops at 99999, one short of a verdict.
	static const struct {
		int unhandled, handled;
		bool disabled;
	} cases[] = {
		{99901, 99, true},
		{99900, 100, false},
		{50000, 49999, false}, /* window not full yet */
	};

	for (const auto &c : cases) {
		Action dev("dev", IRQ_NONE);
		Line line(&plain, handle_level_irq, {&dev});
		const std::string n = std::to_string(line.irq());
		LogCapture log;

		// Unhandled results go first because handled ones on a line with no unhandled count are
		// not counted and would not help fill the window.
		note(line, IRQ_NONE, c.unhandled);
		// In the full-window cases the verdict falls on the last of these handled deliveries, the
		// 100000th, so the report appears once.
		note(line, IRQ_HANDLED, c.handled);
		EXPECT_EQ(count(log.text(), "irq " + n + ": nobody cared (try booting with the \"irqpoll\" option)\n"),
			  c.disabled ? 1 : 0)
			<< c.unhandled;
		EXPECT_EQ(count(log.text(), "Disabling IRQ #" + n + "\n"), c.disabled ? 1 : 0);
		EXPECT_EQ(count(log.text(), "handlers:\n"), c.disabled ? 1 : 0);
		EXPECT_EQ(irqd_irq_disabled(&line.desc()->irq_data), c.disabled);
		EXPECT_EQ(bool(line.desc()->istate & IRQS_SPURIOUS_DISABLED), c.disabled);
		// Disabling by the detector counts as one ordinary disable level.
		EXPECT_EQ(line.desc()->depth, c.disabled ? 1u : 0u);
		/* A full window starts over. */
		if (c.unhandled + c.handled == 100000) {
			EXPECT_EQ(line.desc()->irq_count, 0u);
			EXPECT_EQ(line.desc()->irqs_unhandled, 0u);
		}
	}
}

TEST(Spurious, HandledDeliveriesOfACleanLineAreNotCounted)
{
	Action dev("dev");
	Line line(&plain, handle_level_irq, {&dev});

	note(line, IRQ_HANDLED, 1000);
	EXPECT_EQ(line.desc()->irq_count, 0u);
	EXPECT_EQ(line.desc()->irqs_unhandled, 0u);
}

// The gap runs from the latest unhandled delivery, not the first: 25 jiffies still adds up to 2,
// while 26 more starts again at 1.
TEST(Spurious, AQuietGapRestartsTheUnhandledCount)
{
	Action dev("dev", IRQ_NONE);
	Line line(&plain, handle_level_irq, {&dev});
	u64 saved = jiffies_64;

	note(line, IRQ_NONE);
	jiffies_64 += 25;
	note(line, IRQ_NONE);
	EXPECT_EQ(line.desc()->irqs_unhandled, 2u);
	jiffies_64 += 26;
	note(line, IRQ_NONE);
	EXPECT_EQ(line.desc()->irqs_unhandled, 1u);
	EXPECT_EQ(line.desc()->last_unhandled, jiffies);
	jiffies_64 = saved;
}

TEST(Spurious, ThreadedResultsAreAccountedOneDeliveryLate)
{
	static const struct {
		irqreturn_t result;
		int thread_handled; /* thread runs that handled it since the last step */
		unsigned int unhandled;
	} steps[] = {
		{IRQ_WAKE_THREAD, 0, 0}, /* nothing known yet */
		{IRQ_WAKE_THREAD, 1, 0}, /* the previous one was handled */
		{IRQ_WAKE_THREAD, 0, 1}, /* the previous one was not */
		{IRQ_WAKE_THREAD, 2, 1},
		{(irqreturn_t)(IRQ_HANDLED | IRQ_WAKE_THREAD), 0, 1}, /* handled at once; ends the deferral */
		{IRQ_WAKE_THREAD, 0, 1},                              /* deferred again */
		{IRQ_WAKE_THREAD, 0, 2},
	};
	Action dev("dev");
	Line line(&plain, handle_level_irq, {&dev});
	int i = 0;

	for (const auto &s : steps) {
		// The detector sees only whether threads_handled moved since the last delivery. A step of
		// 2 therefore clears one deferred delivery just as a step of 1 does, and the count stays
		// at 1.
		atomic_add(s.thread_handled, &line.desc()->threads_handled);
		note(line, s.result);
		EXPECT_EQ(line.desc()->irqs_unhandled, s.unhandled) << "step " << i++;
	}
}

TEST(Spurious, InvalidResultsAreReportedAHundredTimesInAll)
{
	Action dev1("dev1"), dev2("dev2");
	Line first(&plain, handle_level_irq, {&dev1}), second(&plain, handle_level_irq, {&dev2});
	LogCapture log;

	// Valid results combine IRQ_HANDLED and IRQ_WAKE_THREAD, so 3 is the largest. 7 contains both
	// bits and is still rejected whole.
	note(first, (irqreturn_t)4, 60);
	note(second, (irqreturn_t)7, 60);
	EXPECT_EQ(count(log.text(), "irq event " + std::to_string(first.irq()) + ": bogus return value 4\n"), 60);
	// The limit is shared by all lines: the first line's 60 reports leave 40 of the second line's
	// 60.
	EXPECT_EQ(count(log.text(), "irq event " + std::to_string(second.irq()) + ": bogus return value 7\n"), 40);
	EXPECT_EQ(first.desc()->irqs_unhandled, 0u);
	EXPECT_EQ(second.desc()->irq_count, 0u);
}

TEST(Spurious, PolledAndUndebuggedLinesAreNeverAccounted)
{
	static const struct {
		const char *name;
		void (*mark)(unsigned int irq);
	} cases[] = {
		{"polled by its driver", [](unsigned int irq) { irq_set_status_flags(irq, IRQ_IS_POLLED); }},
		/* Never reaches the detector at all. */
		{"no debug", [](unsigned int irq) { irq_settings_set(irq_to_desc(irq), _IRQ_NO_DEBUG); }},
	};

	for (const auto &c : cases) {
		Action dev("dev", IRQ_NONE);
		Line line(&plain, handle_level_irq, {&dev});

		c.mark(line.irq());
		// Raised through the flow handler, since the no-debug setting takes effect before
		// note_interrupt is called.
		for (int i = 0; i < 1000; i++)
			line.raise();
		EXPECT_EQ(dev.runs, 1000) << c.name;
		// This count is the sensitive check: a single accounted IRQ_NONE would show here, long
		// before a window fills.
		EXPECT_EQ(line.desc()->irqs_unhandled, 0u) << c.name;
		EXPECT_FALSE(irqd_irq_disabled(&line.desc()->irq_data)) << c.name;
	}
}

TEST(Spurious, MisroutedSearchRunsTheOtherSharedLines)
{
	// With 0 nothing is searched. With 1 an unhandled result starts the search, and the other
	// line's handler clears the blame, so unhandled stays 0. With 2 a handled result starts it as
	// well, but only if the line's action carries IRQ_REQ_IRQPOLL.
	static const struct {
		int irqfixup;
		irqreturn_t result;
		bool irqpoll_line;
		int other_runs;
		unsigned int unhandled;
	} cases[] = {
		{0, IRQ_NONE, false, 0, 1},   {1, IRQ_NONE, false, 1, 0},   {2, IRQ_NONE, false, 1, 0},
		{1, IRQ_HANDLED, true, 0, 0}, {2, IRQ_HANDLED, true, 1, 0}, {2, IRQ_HANDLED, false, 0, 0},
	};
	const int saved = irqfixup;

	for (const auto &c : cases) {
		// Only "other" qualifies for the search: "timer" is shared but marked as a timer,
		// "exclusive" lacks the shared flag, and "busy" sits on a line already in progress.
		Action self("self", c.result), other("other"), timer("timer"), exclusive("exclusive"), busy("busy");

		self.action.flags = IRQ_REQ_SHARED | (c.irqpoll_line ? IRQ_REQ_IRQPOLL : 0);
		other.action.flags = IRQ_REQ_SHARED;
		timer.action.flags = IRQ_REQ_SHARED | IRQ_REQ_TIMER;
		busy.action.flags = IRQ_REQ_SHARED;
		Line line(&plain, handle_level_irq, {&self}), other_line(&plain, handle_level_irq, {&other}),
			timer_line(&plain, handle_level_irq, {&timer}),
			exclusive_line(&plain, handle_level_irq, {&exclusive}),
			busy_line(&plain, handle_level_irq, {&busy});

		/* In progress on another CPU: that CPU runs it again instead. */
		irqd_set(&busy_line.desc()->irq_data, IRQD_IRQ_INPROGRESS);
		// Set only around the raise, so building and removing the lines happens under the saved
		// mode.
		irqfixup = c.irqfixup;
		line.raise();
		irqfixup = saved;

		EXPECT_EQ(other.runs, c.other_runs) << c.irqfixup << " " << c.result;
		EXPECT_EQ(timer.runs + exclusive.runs + busy.runs, 0);
		// A search that meets the busy line leaves it pending instead of running its handler, so
		// the bit is expected exactly when the search took place.
		EXPECT_EQ(bool(busy_line.desc()->istate & IRQS_PENDING), c.other_runs > 0);
		EXPECT_EQ(line.desc()->irqs_unhandled, c.unhandled);
		irqd_clear(&busy_line.desc()->irq_data, IRQD_IRQ_INPROGRESS);
	}
}

} // namespace spurious_test
