// Affinity changes against a fake chip: applied at once or left pending
// for the next interrupt, the chip's -EBUSY, forced masks, and what CPU
// hot-plug does to a line whose CPUs go away and come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>

#include "../internals.h"
#include "fake_chip.h"
#include "irq_machine.h"

namespace migration_test {

using Log = std::vector<std::string>;
using fake_chip::Line;

const struct irq_chip programmable = fake_chip::make_programmable("pic");

void noop_flow(struct irq_desc *desc) {}

struct cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	struct cpumask m = {};

	for (unsigned int cpu : cpus)
		cpumask_set_cpu(cpu, &m);
	return m;
}

std::vector<unsigned int> cpus_of(const struct cpumask *m)
{
	std::vector<unsigned int> v;

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpumask_test_cpu(cpu, m))
			v.push_back(cpu);
	return v;
}

std::vector<unsigned int> affinity(const Line &line) { return cpus_of(line.desc()->irq_common_data.affinity); }

/* Takes a CPU out of the online mask while it lives, as CPU tear-down
 * does before it moves the lines away. */
class Offline {
public:
	explicit Offline(unsigned int cpu) : cpu_(cpu) { set_cpu_online(cpu, false); }
	~Offline() { set_cpu_online(cpu_, true); }

private:
	unsigned int cpu_;
};

void set_move_in_process_context(const Line &line, bool on)
{
	if (on)
		irqd_set(&line.desc()->irq_data, IRQD_MOVE_PCNTXT);
	else
		irqd_clear(&line.desc()->irq_data, IRQD_MOVE_PCNTXT);
}

// What irq_set_affinity does with a line, by whether it may move now and
// what the chip answers.
TEST(SetAffinity, AppliedNowPendingOrRefused)
{
	struct Case {
		const char *what;
		bool pcntxt;
		int chip_answer;
		std::initializer_list<unsigned int> cpus;
		bool force;
		int ret;
		Log chip;
		std::vector<unsigned int> affinity_after;
		bool pending;
	} cases[] = {
		{"moves now", true, 0, {2, 3}, false, 0, {"pic set_affinity 2,3"}, {2, 3}, false},
		{"chip busy: pending", true, -EBUSY, {2}, false, 0, {"pic set_affinity 2"}, {0, 1, 2, 3}, true},
		{"chip busy, forced: error", true, -EBUSY, {2}, true, -EBUSY, {"pic set_affinity 2 force"},
		 {0, 1, 2, 3}, false},
		{"no space: error", true, -ENOSPC, {1}, false, -ENOSPC, {"pic set_affinity 1"}, {0, 1, 2, 3}, false},
		{"only at the next interrupt", false, 0, {1}, false, 0, {}, {0, 1, 2, 3}, true},
		{"offline CPUs only", true, 0, {5}, false, -EINVAL, {}, {0, 1, 2, 3}, false},
		{"offline CPUs, forced", true, 0, {5}, true, 0, {"pic set_affinity 5 force"}, {5}, false},
	};
	unsigned int saved_ids = nr_cpu_ids;

	nr_cpu_ids = 8;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Line line(&programmable, noop_flow);
		struct cpumask m = mask_of(c.cpus);

		set_move_in_process_context(line, c.pcntxt);
		fake_chip::answers().set_affinity = c.chip_answer;
		EXPECT_EQ(c.force ? irq_force_affinity(line.irq(), &m) : irq_set_affinity(line.irq(), &m), c.ret);
		EXPECT_EQ(fake_chip::log(), c.chip);
		EXPECT_EQ(affinity(line), c.affinity_after);
		EXPECT_EQ(irqd_is_setaffinity_pending(&line.desc()->irq_data), c.pending);
		if (c.pending) {
			EXPECT_EQ(cpus_of(line.desc()->pending_mask), std::vector<unsigned int>(c.cpus));
		}
	}
	nr_cpu_ids = saved_ids;
	EXPECT_EQ(irq_set_affinity(100000, cpu_online_mask), -EINVAL);
}

// A pending change reaches the chip at the line's next interrupt, with the
// line masked around it; a busy chip keeps it for the interrupt after.
TEST(SetAffinity, PendingChangeIsAppliedAtTheNextInterrupt)
{
	Line line(&programmable, noop_flow);
	struct irq_data *d = &line.desc()->irq_data;
	struct cpumask m = mask_of({1, 2});

	set_move_in_process_context(line, false);
	ASSERT_EQ(irq_set_affinity(line.irq(), &m), 0);
	EXPECT_TRUE(fake_chip::log().empty());

	fake_chip::answers().set_affinity = -EBUSY;
	line.locked([](struct irq_desc *desc) { irq_move_irq(&desc->irq_data); });
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic set_affinity 1,2", "pic unmask"}));
	EXPECT_TRUE(irqd_is_setaffinity_pending(d));

	fake_chip::clear();
	fake_chip::answers().set_affinity = 0;
	line.locked([](struct irq_desc *desc) { irq_move_irq(&desc->irq_data); });
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic set_affinity 1,2", "pic unmask"}));
	EXPECT_FALSE(irqd_is_setaffinity_pending(d));
	EXPECT_EQ(affinity(line), (std::vector<unsigned int>{1, 2}));
	EXPECT_TRUE(cpumask_empty(line.desc()->pending_mask));

	/* Nothing pending: the acknowledgement touches nothing. */
	fake_chip::clear();
	line.locked([](struct irq_desc *desc) { irq_move_irq(&desc->irq_data); });
	EXPECT_TRUE(fake_chip::log().empty());
}

// A masked line (a oneshot line waiting for its thread) stays masked; a
// disabled line is left alone until it runs again; a pending mask whose
// CPUs went offline is dropped.
TEST(SetAffinity, PendingChangeRespectsMaskedDisabledAndOfflineTargets)
{
	struct cpumask m = mask_of({3});
	{
		Line line(&programmable, noop_flow);
		set_move_in_process_context(line, false);
		irq_set_affinity(line.irq(), &m);
		irqd_set(&line.desc()->irq_data, IRQD_IRQ_MASKED);
		line.locked([](struct irq_desc *desc) { irq_move_irq(&desc->irq_data); });
		EXPECT_EQ(fake_chip::log(), (Log{"pic set_affinity 3"}));
	}
	{
		Line line(&programmable, noop_flow);
		set_move_in_process_context(line, false);
		irq_set_affinity(line.irq(), &m);
		irqd_set(&line.desc()->irq_data, IRQD_IRQ_DISABLED);
		line.locked([](struct irq_desc *desc) { irq_move_irq(&desc->irq_data); });
		EXPECT_TRUE(fake_chip::log().empty());
		EXPECT_TRUE(irqd_is_setaffinity_pending(&line.desc()->irq_data));
		irqd_clear(&line.desc()->irq_data, IRQD_IRQ_DISABLED);
	}
	{
		Line line(&programmable, noop_flow);
		set_move_in_process_context(line, false);
		irq_set_affinity(line.irq(), &m);
		Offline off(3);
		line.locked([](struct irq_desc *desc) { irq_move_irq(&desc->irq_data); });
		EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic unmask"}));
		EXPECT_FALSE(irqd_is_setaffinity_pending(&line.desc()->irq_data));
		EXPECT_TRUE(cpumask_empty(line.desc()->pending_mask));
	}
}

TEST(SetAffinity, UserSpaceMayNotMoveManagedLinesAndHintsAreStored)
{
	Line line(&programmable, noop_flow);
	struct cpumask hint = mask_of({2});

	EXPECT_TRUE(irq_can_set_affinity_usr(line.irq()));
	irqd_set(&line.desc()->irq_data, IRQD_AFFINITY_MANAGED);
	EXPECT_FALSE(irq_can_set_affinity_usr(line.irq()));
	EXPECT_TRUE(irq_can_set_affinity(line.irq()));
	irqd_clear(&line.desc()->irq_data, IRQD_AFFINITY_MANAGED);

	set_move_in_process_context(line, true);
	EXPECT_EQ(__irq_apply_affinity_hint(line.irq(), &hint, false), 0);
	EXPECT_EQ(line.desc()->affinity_hint, &hint);
	EXPECT_TRUE(fake_chip::log().empty());
	EXPECT_EQ(__irq_apply_affinity_hint(line.irq(), &hint, true), 0);
	EXPECT_EQ(fake_chip::log(), (Log{"pic set_affinity 2"}));
	EXPECT_EQ(__irq_apply_affinity_hint(line.irq(), nullptr, true), 0);
	EXPECT_EQ(line.desc()->affinity_hint, nullptr);
	EXPECT_EQ(__irq_apply_affinity_hint(100000, &hint, false), -EINVAL);
	EXPECT_EQ(irq_update_affinity_desc(line.irq(), nullptr), -EOPNOTSUPP);
}

/* A line programmed to cpus, as start-up would leave it. */
void target(const Line &line, std::initializer_list<unsigned int> cpus)
{
	struct cpumask m = mask_of(cpus);

	set_move_in_process_context(line, true);
	ASSERT_EQ(irq_set_affinity(line.irq(), &m), 0);
	fake_chip::clear();
}

// The offline walk on the dying CPU: lines that target it move to the
// CPUs of their affinity still online, or to every online CPU when none
// is left; lines elsewhere are not touched.
TEST(CpuOffline, LinesOfTheDyingCpuMoveAndOthersStay)
{
	Line mine(&programmable, noop_flow), shared(&programmable, noop_flow), other(&programmable, noop_flow);

	target(mine, {2});
	target(shared, {1, 2});
	target(other, {3});
	irq_machine::OnCpu on(2);
	Offline off(2);
	irq_migrate_all_off_this_cpu();

	EXPECT_EQ(affinity(mine), (std::vector<unsigned int>{0, 1, 3}));
	EXPECT_EQ(cpus_of(irq_data_get_effective_affinity_mask(&mine.desc()->irq_data)),
		  (std::vector<unsigned int>{0, 1, 3}));
	EXPECT_EQ(affinity(shared), (std::vector<unsigned int>{1, 2}));
	EXPECT_EQ(cpus_of(irq_data_get_effective_affinity_mask(&shared.desc()->irq_data)),
		  (std::vector<unsigned int>{1}));
	EXPECT_EQ(affinity(other), (std::vector<unsigned int>{3}));
	/* Only the two lines that targeted CPU 2 reached the chip. */
	EXPECT_EQ(fake_chip::log(), (Log{"pic set_affinity 0,1,3", "pic set_affinity 1"}));
}

// A line that can only move at its next interrupt is masked around the
// move; a usable pending change is where it goes.
TEST(CpuOffline, PendingChangeIsTakenAndLineMaskedAroundTheMove)
{
	Line line(&programmable, noop_flow);
	struct cpumask pending = mask_of({0, 3});

	target(line, {2});
	set_move_in_process_context(line, false);
	ASSERT_EQ(irq_set_affinity(line.irq(), &pending), 0);
	irq_machine::OnCpu on(2);
	Offline off(2);
	irq_migrate_all_off_this_cpu();
	EXPECT_EQ(fake_chip::log(), (Log{"pic mask", "pic set_affinity 0,3", "pic unmask"}));
	EXPECT_FALSE(irqd_is_setaffinity_pending(&line.desc()->irq_data));
	EXPECT_EQ(affinity(line), (std::vector<unsigned int>{0, 3}));
}

// With no vector free on the line's own CPUs the walk falls back to every
// online CPU; a line that cannot move at all stays where it was.
TEST(CpuOffline, NoSpaceFallsBackToAllOnlineCpus)
{
	static int calls;
	struct irq_chip tight = programmable;

	calls = 1;
	tight.irq_set_affinity = [](struct irq_data *d, const struct cpumask *m, bool force) {
		/* The first attempt finds no room. */
		if (calls++ == 0)
			return -ENOSPC;
		irq_data_update_effective_affinity(d, m);
		return 0;
	};
	Line line(&tight, noop_flow);
	target(line, {1, 2});
	calls = 0;
	irq_machine::OnCpu on(1);
	Offline off(1);
	irq_migrate_all_off_this_cpu();
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(affinity(line), (std::vector<unsigned int>{0, 2, 3}));
}

// A managed line whose last CPU goes is shut down and keeps its affinity;
// when that CPU returns the line starts again on it.
TEST(CpuOffline, ManagedLineShutsDownAndRestartsWithItsCpu)
{
	const struct irq_chip full_programmable = [] {
		struct irq_chip c = fake_chip::make_full("pic");
		c.irq_set_affinity = programmable.irq_set_affinity;
		return c;
	}();
	static fake_chip::Action action("dev");
	Line line(&full_programmable, handle_level_irq, {&action});
	struct irq_data *d = &line.desc()->irq_data;

	target(line, {3});
	irqd_set(d, IRQD_AFFINITY_MANAGED);
	{
		irq_machine::OnCpu on(3);
		Offline off(3);
		irq_migrate_all_off_this_cpu();
		EXPECT_TRUE(irqd_is_managed_and_shutdown(d));
		EXPECT_FALSE(irqd_is_started(d));
		EXPECT_EQ(affinity(line), (std::vector<unsigned int>{3}));
		EXPECT_EQ(fake_chip::log(), (Log{"pic shutdown"}));

		/* Another CPU coming back does not wake it. */
		fake_chip::clear();
		irq_affinity_online_cpu(1);
		EXPECT_TRUE(irqd_is_managed_and_shutdown(d));
		EXPECT_TRUE(fake_chip::log().empty());
	}
	irq_affinity_online_cpu(3);
	EXPECT_FALSE(irqd_is_managed_and_shutdown(d));
	EXPECT_TRUE(irqd_is_started(d));
	EXPECT_EQ(affinity(line), (std::vector<unsigned int>{3}));
	EXPECT_EQ(cpus_of(irq_data_get_effective_affinity_mask(d)), (std::vector<unsigned int>{3}));
	line.locked([](struct irq_desc *desc) { desc->action = nullptr; });
}

// Before a kexec jump every line is ended if in service, masked and
// disabled.
TEST(Kexec, EveryLineIsEndedMaskedAndDisabled)
{
	const struct irq_chip full = fake_chip::make_full("kx");
	Line busy(&full, noop_flow);

	irqd_set(&busy.desc()->irq_data, IRQD_IRQ_INPROGRESS);
	machine_kexec_mask_interrupts();
	irqd_clear(&busy.desc()->irq_data, IRQD_IRQ_INPROGRESS);

	Log mine;
	for (const std::string &e : fake_chip::log())
		if (e.rfind("kx ", 0) == 0)
			mine.push_back(e);
	EXPECT_EQ(mine, (Log{"kx eoi", "kx mask", "kx disable"}));
}

} // namespace migration_test
