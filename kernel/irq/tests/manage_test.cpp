// Requesting and releasing lines against a fake chip: which requests are
// refused and that a refusal leaves the line as it was, what sharers
// inherit, counted disable and enable, wake-up configuration, release, and
// the per-CPU and NMI forms. Handler threads need kernel threads and are
// tested in the image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/percpu.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace manage_test {

// Drives the interrupt core's request, release, disable, wake, chip-state, per-CPU and NMI calls
// on lines whose chips are fakes, then compares return values, descriptor fields and captured
// messages. Tests build a FreshLine from one of the constant chips here, so no test inherits a
// line from another. The chip's call log and its prepared answers live in fake_chip and are
// shared, so a test clears the log just before the step it checks. A LogCapture is likewise
// created only after set-up whose messages must not count.
const struct irq_chip plain = fake_chip::make_full("pic");
const struct irq_chip programmable = fake_chip::make_programmable("pic");
const struct irq_chip skip_wake = fake_chip::make("pic", IRQCHIP_SKIP_SET_WAKE);
// Built by a lambda because the chip needs one more callback than fake_chip::make gives it; a
// captureless lambda converts to the plain function pointer the field holds.
const struct irq_chip nmi_capable = [] {
	struct irq_chip c = fake_chip::make("pic", IRQCHIP_SUPPORTS_NMI);
	c.irq_nmi_setup = [](struct irq_data *) { return 0; };
	return c;
}();
// Copies nmi_capable, so it must stay below it: objects of one source file are initialized in
// order of definition, and an earlier copy would take a chip that is still all zeros. The only
// difference is the pair of bus callbacks, which makes the chip one behind a slow bus.
const struct irq_chip nmi_behind_bus = [] {
	struct irq_chip c = nmi_capable;
	c.irq_bus_lock = [](struct irq_data *) {};
	c.irq_bus_sync_unlock = [](struct irq_data *) {};
	return c;
}();

// Shared by all requests here; tests also compare its address with an action's handler and
// thread_fn to see where the core stored it.
irqreturn_t handled(int irq, void *dev_id) { return IRQ_HANDLED; }

/* A line with chip and flow handler that nobody requested yet; whatever
 * is still requested at the end is released. */
class FreshLine {
public:
	// The allocation is checked with EXPECT because a fatal gtest assertion cannot be used in a
	// constructor. The level flow handler is only the default: edge, per-CPU and NMI tests pass
	// their own.
	explicit FreshLine(const struct irq_chip *chip, irq_flow_handler_t flow = handle_level_irq)
	{
		int irq = irq_alloc_desc(NUMA_NO_NODE);

		EXPECT_GT(irq, 0);
		irq_ = (unsigned int)irq;
		irq_set_chip_and_handler(irq_, chip, flow);
	}
	// Releases what a test left requested, so a test that stops at a failed ASSERT still gives its
	// line back. The list head is read afresh in each round because free_irq unlinks the action.
	// Per-CPU devid lines skip the loop: they are released through the per-CPU calls, which the
	// tests make themselves.
	~FreshLine()
	{
		while (desc()->action && !irq_settings_is_per_cpu_devid(desc()))
			free_irq(irq_, desc()->action->dev_id);
		irq_free_desc(irq_);
	}
	// The object owns its descriptor; a copy would free the same number a second time.
	FreshLine(const FreshLine &) = delete;
	FreshLine &operator=(const FreshLine &) = delete;

	unsigned int irq() const { return irq_; }
	struct irq_desc *desc() const { return irq_to_desc(irq_); }
	// Counts by walking the list, so an unrequested line gives 0. Comparing the count before and
	// after a call shows whether a refused request was linked in.
	int actions() const
	{
		int n = 0;

		for (struct irqaction *a = desc()->action; a; a = a->next)
			n++;
		return n;
	}

private:
	unsigned int irq_;
};

// Only the addresses matter: each one identifies a sharer to free_irq. Index 64, the 65th sharer,
// is the highest in use.
int cookie[70];

// Each case gets its own line, optionally a first holder, and then one request that must fail.
// Started state, depth and number of actions are taken just before that request and must be the
// same after it.
TEST(Request, RefusedRequestsLeaveTheLineAsItWas)
{
	// The values index first_flags below, so both must keep the same order.
	enum First { none, exclusive, shared_rising, shared_oneshot, shared_percpu };
	static const struct {
		const char *name;
		First first;
		unsigned long flags;
		bool no_dev_id, no_handler, norequest;
		int error;
		const char *message; /* expected in the log; nullptr: nothing */
	} cases[] = {
		{"shared without cookie", none, IRQ_REQ_SHARED, true, false, false, -EINVAL, nullptr},
		{"shared without auto-enable", none, IRQ_REQ_SHARED | IRQ_REQ_NO_AUTOEN, false, false, false, -EINVAL, nullptr},
		{"conditional suspend unshared", none, IRQ_REQ_COND_SUSPEND, false, false, false, -EINVAL, nullptr},
		{"no suspend and conditional", none, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND | IRQ_REQ_COND_SUSPEND, false, false,
		 false, -EINVAL, nullptr},
		{"no handler at all", none, 0, false, true, false, -EINVAL, nullptr},
		{"line not requestable", none, 0, false, false, true, -EINVAL, nullptr},
		{"first not shared", exclusive, IRQ_REQ_SHARED, false, false, false, -EBUSY, "genirq: Flags mismatch irq "},
		{"probing a mismatch", exclusive, IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED, false, false, false, -EBUSY, nullptr},
		{"other trigger", shared_rising, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_FALLING, false, false, false, -EBUSY,
		 "genirq: Flags mismatch irq "},
		{"not oneshot", shared_oneshot, IRQ_REQ_SHARED, false, false, false, -EBUSY, "genirq: Flags mismatch irq "},
		{"not per-CPU", shared_percpu, IRQ_REQ_SHARED, false, false, false, -EBUSY, "genirq: Flags mismatch irq "},
	};
	// Indexed by First; the entry for none is never used. The shared_rising entry names no
	// trigger: its rising edge comes from the default type set on the line, and the falling-edge
	// request then conflicts with that.
	static const unsigned long first_flags[] = {0, 0, IRQ_REQ_SHARED,
						   IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, IRQ_REQ_SHARED | IRQ_REQ_PERCPU};

	for (const auto &c : cases) {
		FreshLine line(&programmable, handle_edge_irq);

		/* As a domain maps it: the line has a default type. */
		irqd_set_trigger_type(&line.desc()->irq_data, IRQ_TYPE_EDGE_RISING);
		if (c.norequest)
			irq_set_status_flags(line.irq(), IRQ_NOREQUEST);
		if (c.first != none) {
			// This must succeed, or the second request would meet an empty line and the mismatch
			// cases would test nothing.
			ASSERT_EQ(request_threaded_irq(line.irq(), handled, nullptr, first_flags[c.first], "first",
						       &cookie[0]),
				  0)
				<< c.name;
		}
		bool started = irqd_is_started(&line.desc()->irq_data);
		unsigned int depth = line.desc()->depth;
		int actions = line.actions();
		// Created after the first request, so that the expectation of an empty log covers the
		// refused request alone.
		LogCapture log;

		EXPECT_EQ(request_threaded_irq(line.irq(), c.no_handler ? nullptr : handled, nullptr, c.flags, "second",
					       c.no_dev_id ? nullptr : &cookie[1]),
			  c.error)
			<< c.name;
		// A case without a message demands silence: a request with IRQ_REQ_PROBE_SHARED gets the
		// same -EBUSY as "first not shared", but without the report.
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << ": " << log.text();
		else
			EXPECT_EQ(log.text(), "") << c.name;
		EXPECT_EQ(line.actions(), actions) << c.name;
		EXPECT_EQ(irqd_is_started(&line.desc()->irq_data), started) << c.name;
		EXPECT_EQ(line.desc()->depth, depth) << c.name;
	}
	// A line known to be unconnected has an error of its own, which a caller can tell from the
	// -EINVAL for a number beyond the descriptors.
	EXPECT_EQ(request_irq(IRQ_LINE_NOT_CONNECTED, handled, 0, "nc", &cookie[0]), -ENOTCONN);
	EXPECT_EQ(request_irq(nr_irqs + 1, handled, 0, "missing", &cookie[0]), -EINVAL);
}

TEST(Request, MismatchReportNamesBothRequests)
{
	FreshLine line(&plain);
	LogCapture log;

	ASSERT_EQ(request_irq(line.irq(), handled, 0, "disk", &cookie[0]), 0);
	EXPECT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, "net", &cookie[1]), -EBUSY);
	// The refused request is printed first and the holder second. The two words differ in 0x80,
	// the sharing flag only "net" passed; 0x200000 appears in both although neither caller gave
	// it.
	EXPECT_NE(log.text().find("genirq: Flags mismatch irq " + std::to_string(line.irq()) +
				  ". 00200080 (net) vs. 00200000 (disk)\n"),
		  std::string::npos)
		<< log.text();
}

// Only the first request names a type and asks for oneshot. The second passes nothing but the
// sharing flag, so whatever else its action carries was filled in from the line.
TEST(Request, SharersInheritTheLineTypeAndOneshot)
{
	FreshLine line(&programmable, handle_level_irq);

	ASSERT_EQ(request_threaded_irq(line.irq(), handled, nullptr, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT | IRQ_TYPE_LEVEL_HIGH,
				       "first", &cookie[0]),
		  0);
	/* No type and a conditional oneshot: both come from the line. */
	ASSERT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, "second", &cookie[1]), 0);
	struct irqaction *first = line.desc()->action, *second = first->next;

	EXPECT_EQ(second->flags & IRQ_REQ_TRIGGER_MASK, (unsigned int)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_TRUE(second->flags & IRQ_REQ_ONESHOT);
	// Each oneshot action owns one bit of the mask, handed out from the lowest: 1 for the first, 2
	// for the second.
	EXPECT_EQ(first->thread_mask, 1ul);
	EXPECT_EQ(second->thread_mask, 2ul);
	EXPECT_TRUE(line.desc()->istate & IRQS_ONESHOT);
	EXPECT_TRUE(irqd_is_level_type(&line.desc()->irq_data));
}

// The mask is an unsigned long with one bit per oneshot sharer, so 64 fit and the next finds no
// free bit. Without the oneshot flag the limit would not be reached this way.
TEST(Request, SixtyFifthOneshotSharerIsRefused)
{
	FreshLine line(&plain);

	for (int i = 0; i < 64; i++)
		ASSERT_EQ(request_threaded_irq(line.irq(), handled, nullptr, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "many",
					       &cookie[i]),
			  0)
			<< i;
	// The third action in the list holds bit 2, hence 1 << 2 = 4: list order and bit order agree
	// as long as nothing has been freed.
	EXPECT_EQ(line.desc()->action->next->next->thread_mask, 4ul);
	EXPECT_EQ(request_threaded_irq(line.irq(), handled, nullptr, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "many", &cookie[64]),
		  -EBUSY);
	EXPECT_EQ(line.actions(), 64);
	/* A freed sharer's bit is handed out again. */
	free_irq(line.irq(), &cookie[5]);
	ASSERT_EQ(request_threaded_irq(line.irq(), handled, nullptr, IRQ_REQ_SHARED | IRQ_REQ_ONESHOT, "many", &cookie[64]),
		  0);
	// A new action goes to the end of the list, so the walk finds cookie 64. It holds bit 5, freed
	// by cookie 5, and list position no longer tells the bit.
	struct irqaction *last = line.desc()->action;
	while (last->next)
		last = last->next;
	EXPECT_EQ(last->thread_mask, 1ul << 5);
}

// With IRQ_REQ_NO_AUTOEN the line stays at depth 1 and unstarted until enable_irq takes the depth
// to 0. Without it the request does both, so the two rounds end in the same state.
TEST(Request, FirstRequestStartsTheLineUnlessToldNotTo)
{
	for (bool no_autoen : {false, true}) {
		FreshLine line(&plain);

		ASSERT_EQ(request_irq(line.irq(), handled, no_autoen ? IRQ_REQ_NO_AUTOEN : 0, "dev", &cookie[0]), 0);
		EXPECT_EQ(irqd_is_started(&line.desc()->irq_data), !no_autoen);
		EXPECT_EQ(line.desc()->depth, no_autoen ? 1u : 0u);
		if (no_autoen)
			enable_irq(line.irq());
		EXPECT_TRUE(irqd_is_started(&line.desc()->irq_data));
		EXPECT_EQ(line.desc()->depth, 0u);
	}
}

TEST(Request, NewSharerReenablesALineDisabledAsStuck)
{
	FreshLine line(&plain);

	ASSERT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, "a", &cookie[0]), 0);
	// Builds the state of a line shut off as stuck by hand. Going through disable_irq_nosync
	// raises the depth to 1 and keeps it in step with the chip state; the flag then marks the
	// disable as the core's own. The new request must undo all of it: flag, depth and the count of
	// 5.
	line.desc()->irqs_unhandled = 5;
	disable_irq_nosync(line.irq());
	line.desc()->istate |= IRQS_SPURIOUS_DISABLED;
	ASSERT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, "b", &cookie[1]), 0);
	EXPECT_FALSE(line.desc()->istate & IRQS_SPURIOUS_DISABLED);
	EXPECT_FALSE(irqd_irq_disabled(&line.desc()->irq_data));
	EXPECT_EQ(line.desc()->depth, 0u);
	EXPECT_EQ(line.desc()->irqs_unhandled, 0u);
}

// The caller learns from the return value which context its handler will run in. The nested
// setting has to be made before the request, since that is when the choice falls.
TEST(Request, AnyContextFollowsTheLineKind)
{
	for (bool nested : {false, true}) {
		FreshLine line(&plain, handle_level_irq);

		irq_set_nested_thread(line.irq(), nested);
		EXPECT_EQ(request_any_context_irq(line.irq(), handled, 0, "any", &cookie[0]),
			  nested ? IRQC_IS_NESTED : IRQC_IS_HARDIRQ);
		struct irqaction *action = line.desc()->action;
		ASSERT_NE(action, nullptr);
		/* Behind a slow bus the handler becomes the thread function that
		 * the parent's thread calls; no thread of its own. */
		EXPECT_EQ(action->thread_fn, nested ? handled : nullptr);
		// On a nested line the primary handler must be something other than the caller's function.
		EXPECT_EQ(action->handler == handled, !nested);
		EXPECT_EQ(action->thread, nullptr);
	}
	EXPECT_EQ(request_any_context_irq(IRQ_LINE_NOT_CONNECTED, handled, 0, "any", &cookie[0]), -ENOTCONN);
}

// Two records are attached to the device, one for the requested line and one for the descriptor
// pair, and a single release has to undo both.
TEST(Managed, TheDeviceGoingAwayReleasesItsLinesAndDescriptors)
{
	struct device dev = {};
	FreshLine line(&plain);

	device_initialize(&dev);
	dev.init_name = "eth0";
	// No name is given, so the action takes the device's, which is why init_name is set first.
	ASSERT_EQ(devm_request_irq(&dev, line.irq(), handled, 0, nullptr, &cookie[0]), 0);
	// The holder did not ask to share, so this fails although the new request does.
	ASSERT_EQ(devm_request_irq(&dev, line.irq(), handled, IRQ_REQ_SHARED, "eth0-tx", &cookie[1]), -EBUSY);
	EXPECT_STREQ(line.desc()->action->name, "eth0");
	// Asks for two consecutive descriptors at any number from 1 upwards; the checks on base + 1
	// cover the second of the pair.
	int base = __devm_irq_alloc_descs(&dev, -1, 1, 2, NUMA_NO_NODE, nullptr, nullptr);
	ASSERT_GT(base, 0);
	EXPECT_NE(irq_to_desc((unsigned int)base + 1), nullptr);

	/* The refused request left no record behind: two remain. */
	EXPECT_EQ(devres_release_all(&dev), 2);
	EXPECT_EQ(line.desc()->action, nullptr);
	EXPECT_EQ(irq_to_desc((unsigned int)base), nullptr);
	EXPECT_EQ(irq_to_desc((unsigned int)base + 1), nullptr);
}

// If the record outlived the manual free, the device's release would free the line again; a count
// of 0 shows it is gone.
TEST(Managed, FreeingByHandRemovesTheRecord)
{
	struct device dev = {};
	FreshLine line(&plain);

	device_initialize(&dev);
	ASSERT_EQ(devm_request_irq(&dev, line.irq(), handled, 0, "dev", &cookie[0]), 0);
	devm_free_irq(&dev, line.irq(), &cookie[0]);
	EXPECT_EQ(line.desc()->action, nullptr);
	EXPECT_EQ(devres_release_all(&dev), 0);
}

TEST(Release, ReturnsTheNameAndStopsTheLineWithTheLastAction)
{
	FreshLine line(&plain);
	// Arrays with addresses of their own: the checks below compare pointers, so free_irq must
	// return the very name it was given, not an equal string.
	static char name_a[] = "a", name_b[] = "b";

	ASSERT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, name_a, &cookie[0]), 0);
	ASSERT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, name_b, &cookie[1]), 0);
	fake_chip::clear();
	EXPECT_EQ(free_irq(line.irq(), &cookie[1]), name_b);
	EXPECT_TRUE(irqd_is_started(&line.desc()->irq_data));
	// With a sharer left the chip must not be touched; the log was cleared after the requests, so
	// any entry would come from the free.
	EXPECT_EQ(fake_chip::log(), std::vector<std::string>{});

	{
		LogCapture log;

		// No sharer has this cookie: the result is null, a warning is logged and the remaining
		// action stays linked.
		EXPECT_EQ(free_irq(line.irq(), &cookie[7]), nullptr);
		EXPECT_NE(log.text().find("Trying to free already-free IRQ " + std::to_string(line.irq())),
			  std::string::npos);
		EXPECT_EQ(line.actions(), 1);
	}
	EXPECT_EQ(free_irq(line.irq(), &cookie[0]), name_a);
	EXPECT_FALSE(irqd_is_started(&line.desc()->irq_data));
	// The log still reaches back to before both frees, so this also shows that the shutdown came
	// once, with the last action.
	EXPECT_EQ(fake_chip::log(), std::vector<std::string>{"pic shutdown"});
	EXPECT_FALSE(irq_has_action(line.irq()));
	EXPECT_EQ(can_request_irq(line.irq(), 0), 1);
}

// A shared holder admits a request that shares as well and turns down an exclusive one; a number
// without a descriptor is never requestable.
TEST(Release, CanRequestFollowsTheSharingRule)
{
	FreshLine line(&plain);

	ASSERT_EQ(request_irq(line.irq(), handled, IRQ_REQ_SHARED, "a", &cookie[0]), 0);
	EXPECT_EQ(can_request_irq(line.irq(), IRQ_REQ_SHARED), 1);
	EXPECT_EQ(can_request_irq(line.irq(), 0), 0);
	EXPECT_EQ(can_request_irq(nr_irqs + 1, IRQ_REQ_SHARED), 0);
}

TEST(DisableEnable, DepthCountsAndAnUnbalancedEnableWarns)
{
	FreshLine line(&plain);

	ASSERT_EQ(request_irq(line.irq(), handled, 0, "dev", &cookie[0]), 0);
	fake_chip::clear();
	// Both forms of disable count on the same depth: 0, 1, 2, then back to 1 and 0 with the
	// enables. Only the steps between 0 and 1 reach the chip.
	disable_irq_nosync(line.irq());
	disable_irq(line.irq());
	EXPECT_EQ(line.desc()->depth, 2u);
	enable_irq(line.irq());
	EXPECT_EQ(line.desc()->depth, 1u);
	EXPECT_TRUE(irqd_irq_disabled(&line.desc()->irq_data));
	enable_irq(line.irq());
	EXPECT_EQ(line.desc()->depth, 0u);
	/* The chip saw one disable and one enable. */
	EXPECT_EQ(fake_chip::log(), (std::vector<std::string>{"pic disable", "pic enable"}));

	LogCapture log;
	enable_irq(line.irq());
	EXPECT_NE(log.text().find("Unbalanced enable for IRQ " + std::to_string(line.irq())), std::string::npos);
	// The surplus enable must not wrap the unsigned depth below 0.
	EXPECT_EQ(line.desc()->depth, 0u);
	EXPECT_FALSE(disable_hardirq(nr_irqs + 1));

	/* A line nobody set up is not started by an enable. */
	int bare = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(bare, 0);
	log.clear();
	// The depth is set by hand so that the enable would be the last one needed. The line has
	// neither chip nor handler, so it is refused and the depth stays 1.
	irq_to_desc((unsigned int)bare)->depth = 1;
	enable_irq((unsigned int)bare);
	EXPECT_NE(log.text().find("enable_irq before setup/request_irq: irq " + std::to_string(bare)), std::string::npos);
	EXPECT_EQ(irq_to_desc((unsigned int)bare)->depth, 1u);
	irq_free_desc((unsigned int)bare);
}

// The chip flagged with IRQCHIP_SKIP_SET_WAKE needs no callback, so its calls succeed and the
// depth runs 1, 2, 1, 0. On the plain chip the first call fails and must leave depth and wake-up
// state unset.
TEST(Wake, DepthCountsAndTheChipIsToldAtTheEdges)
{
	static const struct {
		const struct irq_chip *chip;
		int result;
	} cases[] = {
		{&skip_wake, 0},
		{&plain, -ENXIO}, /* no way to tell the chip */
	};

	for (const auto &c : cases) {
		FreshLine line(c.chip);

		EXPECT_EQ(irq_set_irq_wake(line.irq(), 1), c.result);
		EXPECT_EQ(line.desc()->wake_depth, c.result ? 0u : 1u);
		EXPECT_EQ(irqd_is_wakeup_set(&line.desc()->irq_data), c.result == 0);
		if (c.result)
			continue;
		EXPECT_EQ(irq_set_irq_wake(line.irq(), 1), 0);
		EXPECT_EQ(irq_set_irq_wake(line.irq(), 0), 0);
		EXPECT_TRUE(irqd_is_wakeup_set(&line.desc()->irq_data));
		EXPECT_EQ(irq_set_irq_wake(line.irq(), 0), 0);
		EXPECT_FALSE(irqd_is_wakeup_set(&line.desc()->irq_data));

		LogCapture log;
		// The surplus disable still returns 0; only the warning and a depth held at 0 show that it
		// was refused.
		EXPECT_EQ(irq_set_irq_wake(line.irq(), 0), 0);
		EXPECT_NE(log.text().find("Unbalanced IRQ " + std::to_string(line.irq()) + " wake disable"),
			  std::string::npos);
		EXPECT_EQ(line.desc()->wake_depth, 0u);
	}
}

TEST(ChipState, TheFirstLevelInwardsThatCanAnswers)
{
	static const struct irq_chip bare = fake_chip::make("bare");
	const struct irq_chip parent = fake_chip::make_programmable("parent");
	FreshLine line(&bare);
	// A second level of the line, linked in by hand. It lives on the stack and dies before the
	// line does, so parent_data must be cleared again before the test ends.
	struct irq_data outer_root = {};
	bool state = false;

	outer_root.chip = (struct irq_chip *)&parent;
	// Both levels describe one interrupt, so they share the line's common data.
	outer_root.common = line.desc()->irq_data.common;
	line.desc()->irq_data.parent_data = &outer_root;
	fake_chip::clear();
	// The answers are shared with other tests, which is why they are reset at the end.
	fake_chip::answers().chip_active = true;
	EXPECT_EQ(irq_get_irqchip_state(line.irq(), IRQCHIP_STATE_ACTIVE, &state), 0);
	EXPECT_TRUE(state);
	EXPECT_EQ(irq_set_irqchip_state(line.irq(), IRQCHIP_STATE_MASKED, true), 0);
	// The bare chip has no state callbacks, so both calls were passed on to the parent. The log
	// shows the state as its number: 1 for active, 2 for masked.
	EXPECT_EQ(fake_chip::log(), (std::vector<std::string>{"parent get_state 1", "parent set_state 2 on"}));
	EXPECT_EQ(irq_set_vcpu_affinity(line.irq(), nullptr), -ENOSYS);

	/* No level can: -EINVAL; a level without a chip: -ENODEV. */
	line.desc()->irq_data.parent_data = nullptr;
	EXPECT_EQ(irq_get_irqchip_state(line.irq(), IRQCHIP_STATE_ACTIVE, &state), -EINVAL);
	outer_root.chip = nullptr;
	line.desc()->irq_data.parent_data = &outer_root;
	EXPECT_EQ(irq_set_irqchip_state(line.irq(), IRQCHIP_STATE_MASKED, true), -ENODEV);
	line.desc()->irq_data.parent_data = nullptr;
	EXPECT_EQ(irq_get_irqchip_state(nr_irqs + 1, IRQCHIP_STATE_ACTIVE, &state), -EINVAL);
	fake_chip::answers() = fake_chip::Answers();
}

// Per-CPU requests take a per-CPU address as their cookie; its value is not used here.
DEFINE_PER_CPU(int, percpu_cookie);

TEST(PerCpu, RequestFlagsAndReleaseWhileEnabled)
{
	static const struct {
		unsigned long flags;
		int result;
	} cases[] = {
		{0, 0},
		{IRQ_REQ_TIMER_SET, 0},
		{IRQ_REQ_SHARED, -EINVAL},
		{IRQ_REQ_TIMER, -EINVAL},
	};

	for (const auto &c : cases) {
		FreshLine line(&programmable, handle_percpu_devid_irq);

		// Marks the line as one with per-CPU cookies. This also makes FreshLine's destructor leave
		// its actions alone, hence the explicit frees below.
		ASSERT_EQ(irq_set_percpu_devid(line.irq()), 0);
		EXPECT_EQ(__request_percpu_irq(line.irq(), handled, c.flags, "timer", &percpu_cookie), c.result);
		if (!c.result) {
			// The core adds these two flags itself; the caller passed at most IRQ_REQ_TIMER_SET.
			EXPECT_EQ(line.desc()->action->flags, (unsigned int)(c.flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND));
			free_percpu_irq(line.irq(), &percpu_cookie);
		}
		EXPECT_EQ(line.desc()->action, nullptr);
	}
	/* Ordinary request calls refuse such a line. */
	FreshLine line(&programmable, handle_percpu_devid_irq);
	ASSERT_EQ(irq_set_percpu_devid(line.irq()), 0);
	EXPECT_EQ(request_irq(line.irq(), handled, 0, "x", &cookie[0]), -EINVAL);
	EXPECT_EQ(__request_percpu_irq(line.irq(), handled, 0, "timer", nullptr), -EINVAL);

	ASSERT_EQ(__request_percpu_irq(line.irq(), handled, 0, "timer", &percpu_cookie), 0);
	irqd_set_trigger_type(&line.desc()->irq_data, IRQ_TYPE_EDGE_RISING);
	{
		// Enabling applies to the calling CPU only, so the thread poses as CPU 2 for this block.
		// Asked again after it, the same query answers false.
		irq_machine::OnCpu on(2);
		fake_chip::clear();
		/* No type: the recorded one is programmed again. */
		enable_percpu_irq(line.irq(), 0);
		// The 1 is the rising edge recorded above. It is programmed before the line is unmasked.
		EXPECT_EQ(fake_chip::log(), (std::vector<std::string>{"pic set_type 1", "pic unmask"}));
		EXPECT_TRUE(irq_percpu_is_enabled(line.irq()));
	}
	EXPECT_FALSE(irq_percpu_is_enabled(line.irq()));
	{
		LogCapture log;
		free_percpu_irq(line.irq(), &percpu_cookie);
		EXPECT_NE(log.text().find("percpu IRQ " + std::to_string(line.irq()) + " still enabled on CPU2!"),
			  std::string::npos);
		// The free was refused because CPU 2 still has the line enabled, so the action stays. It
		// has to be disabled on that CPU before the second attempt succeeds.
		EXPECT_NE(line.desc()->action, nullptr);
	}
	{
		irq_machine::OnCpu on(2);
		disable_percpu_irq(line.irq());
	}
	free_percpu_irq(line.irq(), &percpu_cookie);
	EXPECT_EQ(line.desc()->action, nullptr);
}

// Each refused case differs from "capable" in a single point, so its -EINVAL can be put down to
// that point.
TEST(Nmi, OnlyAnUnsharedLineOfAnNmiRootChipThatWaitsForEnable)
{
	static const struct {
		const char *name;
		const struct irq_chip *chip;
		unsigned long flags;
		int result;
	} cases[] = {
		{"capable", &nmi_capable, IRQ_REQ_PERCPU | IRQ_REQ_NO_AUTOEN, 0},
		{"enabled on request", &nmi_capable, IRQ_REQ_PERCPU, -EINVAL},
		{"not per-CPU", &nmi_capable, IRQ_REQ_NO_AUTOEN, -EINVAL},
		{"shared", &nmi_capable, IRQ_REQ_PERCPU | IRQ_REQ_NO_AUTOEN | IRQ_REQ_SHARED, -EINVAL},
		{"chip cannot", &plain, IRQ_REQ_PERCPU | IRQ_REQ_NO_AUTOEN, -EINVAL},
		{"slow bus", &nmi_behind_bus, IRQ_REQ_PERCPU | IRQ_REQ_NO_AUTOEN, -EINVAL},
	};

	for (const auto &c : cases) {
		FreshLine line(c.chip, handle_fasteoi_nmi);

		EXPECT_EQ(request_nmi(line.irq(), handled, c.flags, "nmi", &cookie[0]), c.result) << c.name;
		EXPECT_EQ(irq_is_nmi(line.desc()), c.result == 0) << c.name;
		if (c.result)
			continue;
		// A granted NMI line is still disabled, since only requests with IRQ_REQ_NO_AUTOEN are
		// accepted.
		EXPECT_EQ(line.desc()->depth, 1u);
		/* Never shared, not even by another NMI. */
		LogCapture log;
		EXPECT_EQ(request_nmi(line.irq(), handled, c.flags, "nmi2", &cookie[1]), -EINVAL) << c.name;
		EXPECT_NE(log.text().find("genirq: Invalid attempt to share NMI for nmi2"), std::string::npos);
		EXPECT_STREQ((const char *)free_nmi(line.irq(), &cookie[0]), "nmi");
		EXPECT_FALSE(irq_is_nmi(line.desc()));
		EXPECT_EQ(line.desc()->action, nullptr);
	}
}

TEST(Nmi, PerCpuNmiIsRequestedOnce)
{
	FreshLine line(&nmi_capable, handle_percpu_devid_fasteoi_nmi);

	ASSERT_EQ(irq_set_percpu_devid(line.irq()), 0);
	ASSERT_EQ(request_percpu_nmi(line.irq(), handled, "pmu", &percpu_cookie), 0);
	// request_percpu_nmi takes no flags, so the whole word is the core's choice and is compared
	// exactly.
	EXPECT_EQ(line.desc()->action->flags, 0x14c00u);
	EXPECT_TRUE(irq_is_nmi(line.desc()));
	EXPECT_EQ(request_percpu_nmi(line.irq(), handled, "pmu", &percpu_cookie), -EINVAL);
	// Preparing and tearing down both act on the current CPU, so the thread must not move to
	// another one between them.
	preempt_disable();
	EXPECT_EQ(prepare_percpu_nmi(line.irq()), 0);
	teardown_percpu_nmi(line.irq());
	preempt_enable();
	free_percpu_nmi(line.irq(), &percpu_cookie);
	EXPECT_EQ(line.desc()->action, nullptr);
	EXPECT_FALSE(irq_is_nmi(line.desc()));
}

} // namespace manage_test
