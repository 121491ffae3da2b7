// Interrupt descriptors: the legacy descriptors of start-up, allocation
// and its refusals, affinity and managed lines, freeing under RCU, the
// number store against a model under random use, the hand-off to the flow
// handler and the "irqaffinity=" parameter.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <host/log_capture.h>

#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/irqflags.h>
#include <korvu/maple_tree.h>
#include <korvu/slab.h>

#include "../internals.h"
#include "irq_machine.h"

namespace irqdesc_test {

/* Numbers no other test uses. */
constexpr int kBase = 1000000;

// The first sixteen numbers must exist before any driver allocates, each disabled, masked and
// without a real chip. A depth of 1 counts one outstanding disable, which matches the disabled
// state checked beside it.
TEST(IrqBoot, LegacyDescriptorsAreReadyAndReported)
{
	EXPECT_NE(irq_machine::boot_log().find("NR_IRQS: 524544, nr_irqs: 80, preallocated irqs: 16\n"),
		  std::string::npos)
		<< irq_machine::boot_log();
	for (unsigned int i = 0; i < 16; i++) {
		struct irq_desc *desc = irq_to_desc(i);

		// ASSERT stops the test here because the checks below dereference the descriptor.
		ASSERT_NE(desc, nullptr) << i;
		EXPECT_EQ(desc->irq_data.irq, i);
		EXPECT_EQ(desc->irq_data.chip, &no_irq_chip);
		EXPECT_EQ(desc->handle_irq, handle_bad_irq);
		EXPECT_EQ(desc->depth, 1u);
		EXPECT_TRUE(irqd_irq_disabled(&desc->irq_data));
		EXPECT_TRUE(irqd_irq_masked(&desc->irq_data));
		EXPECT_TRUE(cpumask_equal(desc->irq_common_data.affinity, irq_default_affinity));
	}
	// The loop only shows that the descriptors follow the default mask; this shows that the mask
	// itself covers the machine's CPUs.
	EXPECT_EQ(cpumask_weight(irq_default_affinity), irq_machine::kCpus);
}

TEST(IrqAlloc, RefusalsChangeNothing)
{
	// The one allocated number. Each refused request below must leave this very descriptor in
	// place, so its pointer is kept for comparison.
	int irq = irq_alloc_desc_at(kBase + 10, NUMA_NO_NODE);
	ASSERT_EQ(irq, kBase + 10);
	struct irq_desc *desc = irq_to_desc(irq);

	// A fixed request succeeds only if the lowest free run from its start begins at the number
	// itself. For kBase + 8 with three numbers the run would cover 8, 9 and 10; 10 is taken, so
	// the answer is -EEXIST. With irq -1 the same lack of room at the limit shows as -ENOSPC.
	const struct {
		int irq;
		unsigned int from, cnt;
		int result;
	} cases[] = {
		{kBase + 20, kBase + 20, 0, -EINVAL}, /* nothing asked for */
		{kBase + 20, kBase + 21, 1, -EINVAL}, /* from above the number */
		{kBase + 10, kBase + 10, 1, -EEXIST}, /* taken */
		{kBase + 8, kBase + 8, 3, -EEXIST},   /* overlaps the taken one */
		{IRQ_NUMBER_LIMIT, IRQ_NUMBER_LIMIT, 2, -EEXIST},
		{-1, IRQ_NUMBER_LIMIT, 1, -ENOMEM}, /* the number past the limit */
		{-1, IRQ_NUMBER_LIMIT, 2, -ENOSPC},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(irq_alloc_descs(c.irq, c.from, c.cnt, NUMA_NO_NODE), c.result) << c.irq << "/" << c.cnt;
		EXPECT_EQ(irq_to_desc(irq), desc);
		// The first number of the overlapping request was free, so a partly done allocation would
		// show here.
		EXPECT_EQ(irq_to_desc(kBase + 8), nullptr);
		EXPECT_EQ(irq_to_desc(kBase + 20), nullptr);
	}
	irq_free_desc(irq);
}

TEST(IrqAlloc, DynamicAllocationTakesTheLowestFreeRunAndRaisesNrIrqs)
{
	// Numbers 99 and 100 stay free below the taken 101. A run of three from 99 must skip to
	// 102..104, while the later run of two still fits at 99.
	ASSERT_EQ(irq_alloc_desc_at(kBase + 101, NUMA_NO_NODE), kBase + 101);
	/* Two free numbers before the taken one are not enough for three. */
	EXPECT_EQ(irq_alloc_descs(-1, kBase + 99, 3, NUMA_NO_NODE), kBase + 102);
	EXPECT_EQ(irq_alloc_descs(-1, kBase + 99, 2, NUMA_NO_NODE), kBase + 99);
	// The highest number handed out is 104, so nr_irqs has to be at least 105.
	EXPECT_GE(nr_irqs, kBase + 105);
	// An allocated number is its own answer; with nothing allocated from the start on, the answer
	// is nr_irqs. The second check therefore needs other tests to have freed their higher numbers.
	EXPECT_EQ(irq_get_next_irq(kBase + 100), (unsigned int)kBase + 100);
	EXPECT_EQ(irq_get_next_irq(kBase + 105), (unsigned int)nr_irqs);
	// Six numbers from 99 on: both allocated runs and the 101 between them.
	irq_free_descs(kBase + 99, 6);
	EXPECT_EQ(irq_get_next_irq(kBase + 99), (unsigned int)nr_irqs);
	/* nr_irqs never shrinks. */
	EXPECT_GE(nr_irqs, kBase + 105);
}

TEST(IrqAlloc, FreeingPastNrIrqsFreesNothing)
{
	int irq = irq_alloc_desc_at(kBase + 200, NUMA_NO_NODE);
	ASSERT_EQ(irq, kBase + 200);
	int above = nr_irqs;

	// The count ends the range one number past nr_irqs. If nr_irqs were irq + 5, the count would
	// be 6. The whole range is then ignored, including the valid descriptor at its start.
	irq_free_descs((unsigned int)irq, (unsigned int)(above - irq) + 1);
	EXPECT_NE(irq_to_desc(irq), nullptr);
	irq_free_descs((unsigned int)above, 1);
	irq_free_descs((unsigned int)irq, 1);
	EXPECT_EQ(irq_to_desc(irq), nullptr);
}

// Entry i of the array belongs to number irq + i. Only the middle entry is managed, so only that
// line may start out managed and shut down.
TEST(IrqAlloc, AffinityArrayGivesMasksNodesAndManagedState)
{
	struct irq_affinity_desc aff[3] = {};
	cpumask_set_cpu(1, &aff[0].mask);
	cpumask_set_cpu(2, &aff[1].mask);
	cpumask_set_cpu(3, &aff[1].mask);
	aff[1].is_managed = 1;
	cpumask_set_cpu(0, &aff[2].mask);

	int irq = __irq_alloc_descs(-1, kBase + 300, 3, NUMA_NO_NODE, nullptr, aff);
	ASSERT_EQ(irq, kBase + 300);
	for (int i = 0; i < 3; i++) {
		struct irq_data *d = irq_get_irq_data(irq + i);

		EXPECT_TRUE(cpumask_equal(d->common->affinity, &aff[i].mask)) << i;
		EXPECT_TRUE(irqd_has_set(d, IRQD_AFFINITY_SET)) << i;
		EXPECT_EQ(irqd_affinity_is_managed(d), i == 1) << i;
		EXPECT_EQ(irqd_is_managed_and_shutdown(d), i == 1) << i;
	}
	irq_free_descs(irq, 3);

	/* One empty mask refuses the whole range before anything exists. */
	cpumask_clear(&aff[2].mask);
	// The first two masks are still valid, so the check of all three numbers would catch an
	// allocation that stopped at the bad third entry.
	EXPECT_EQ(__irq_alloc_descs(-1, kBase + 300, 3, NUMA_NO_NODE, nullptr, aff), -EINVAL);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(irq_to_desc(kBase + 300 + i), nullptr);
}

TEST(IrqAlloc, FailedAllocationLeavesTheRangeFree)
{
	/* The store cannot take the descriptor: it is freed, not lost. */
	failslab_hook = [](struct kmem_cache *, size_t size, gfp_t) { return size == sizeof(struct maple_node); };
	// The hook fails only allocations of the size of a tree node, so the descriptor itself is
	// allocated and the failure comes when it is stored.
	LogCapture log;
	int ret = irq_alloc_descs(-1, kBase + 400, 1, NUMA_NO_NODE);
	// Cleared before the checks, so that the second allocation below can get its tree nodes.
	failslab_hook = nullptr;
	EXPECT_EQ(ret, -ENOMEM);
	EXPECT_EQ(irq_to_desc(kBase + 400), nullptr);
	EXPECT_EQ(irq_alloc_descs(-1, kBase + 400, 1, NUMA_NO_NODE), kBase + 400);
	irq_free_desc(kBase + 400);
}

TEST(IrqFree, ReadersUnderRcuKeepAFreedDescriptor)
{
	int irq = irq_alloc_desc_at(kBase + 500, NUMA_NO_NODE);
	ASSERT_EQ(irq, kBase + 500);

	// The read section has to open before the lookup: until it closes no grace period can end, and
	// the memory behind desc stays valid although the number is already gone.
	rcu_read_lock();
	struct irq_desc *desc = irq_to_desc(irq);
	irq_free_desc(irq);
	EXPECT_EQ(irq_to_desc(irq), nullptr);
	/* Still the descriptor, not freed memory. */
	EXPECT_EQ(desc->irq_data.irq, (unsigned int)irq);
	rcu_read_unlock();
	synchronize_rcu();
}

TEST(IrqAlloc, RandomRangesAgreeWithTheModel)
{
	constexpr int kWindow = 200;
	const int base = kBase + 1000;
	std::set<int> used;
	// A fixed seed gives the same sequence in each run, so a reported step can be reproduced.
	std::mt19937 rng(3);

	// The plain reference for the dynamic search: try each start in turn. With only 5 used, two
	// numbers from 4 on fail at starts 4 and 5 and succeed at 6.
	auto lowest_gap = [&](int from, unsigned int cnt) {
		for (int start = from;; start++) {
			bool free = true;
			for (unsigned int i = 0; i < cnt && free; i++)
				free = !used.count(start + (int)i);
			if (free)
				return start;
		}
	};

	for (int step = 0; step < 3000; step++) {
		unsigned int cnt = 1 + rng() % 6;
		int at = base + (int)(rng() % kWindow);

		switch (rng() % 3) {
		case 0: { /* at a fixed number */
			bool free = true;
			for (unsigned int i = 0; i < cnt; i++)
				free = free && !used.count(at + (int)i);
			int want = free ? at : -EEXIST;
			ASSERT_EQ(irq_alloc_descs(at, at, cnt, NUMA_NO_NODE), want) << step;
			if (free)
				for (unsigned int i = 0; i < cnt; i++)
					used.insert(at + (int)i);
			break;
		}
		case 1: { /* anywhere from a number on */
			int want = lowest_gap(at, cnt);
			ASSERT_EQ(irq_alloc_descs(-1, at, cnt, NUMA_NO_NODE), want) << step;
			for (unsigned int i = 0; i < cnt; i++)
				used.insert(want + (int)i);
			break;
		}
		case 2: /* a range, holes and all; nothing when it reaches past
			 * nr_irqs */
			if (at + (int)cnt <= nr_irqs)
				for (unsigned int i = 0; i < cnt; i++)
					used.erase(at + (int)i);
			irq_free_descs(at, cnt);
			break;
		}

		/* The cheap comparison first: asserting costs more. */
		for (int irq = base; irq < base + kWindow + 64; irq++) {
			// Runs may start at base + 199 and be pushed further by taken numbers, so the scan
			// goes 64 numbers past the window.
			struct irq_desc *desc = irq_to_desc(irq);

			if ((desc != nullptr) != (used.count(irq) == 1) || (desc && desc->irq_data.irq != (unsigned)irq))
				FAIL() << "step " << step << " irq " << irq;
		}
		// lower_bound gives the first used number at or above the start, which is just what
		// irq_get_next_irq promises.
		unsigned int from = (unsigned int)base + rng() % (kWindow + 64);
		auto next = used.lower_bound((int)from);
		ASSERT_EQ(irq_get_next_irq(from), next == used.end() ? (unsigned int)nr_irqs : (unsigned int)*next)
			<< step;
	}
	for (int irq : used)
		irq_free_desc(irq);
	// Waits until the queued RCU callbacks have run, so the frees of this test are finished when
	// it ends.
	rcu_barrier();
}

TEST(IrqHandOff, EntryPointsCallTheFlowHandlerOrRefuse)
{
	// Static, so that the handler lambda can count without a capture and still convert to a plain
	// function pointer.
	static int runs;
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	ASSERT_GT(irq, 0);
	irq_to_desc(irq)->handle_irq = [](struct irq_desc *) { runs++; };

	EXPECT_EQ(handle_irq_desc(nullptr), -EINVAL);
	EXPECT_EQ(generic_handle_irq(kBase + 600), -EINVAL);
	// This variant may be called with interrupts enabled; the next check shows that it leaves them
	// enabled.
	EXPECT_EQ(generic_handle_irq_safe(irq), 0);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(runs, 1);

	/* A line that may only be handled in hard-interrupt context. */
	irqd_set(irq_get_irq_data(irq), IRQD_HANDLE_ENFORCE_IRQCTX);
	{
		LogCapture log;
		EXPECT_EQ(generic_handle_irq(irq), -EPERM);
		EXPECT_NE(log.text().find("WARNING"), std::string::npos);
	}
	EXPECT_EQ(runs, 1);
	// Raising the hard-interrupt part of the preempt count makes the context look like a real
	// interrupt. It must be lowered by the same amount afterwards.
	__preempt_count_add(HARDIRQ_OFFSET);
	EXPECT_EQ(generic_handle_irq(irq), 0);
	__preempt_count_sub(HARDIRQ_OFFSET);
	EXPECT_EQ(runs, 2);
	irq_free_desc(irq);
}

TEST(IrqAffinityParameter, ListOfCpusPlusTheBootCpu)
{
	// The setup function writes the global default mask, which other tests compare descriptors
	// with, so it is saved here and put back at the end.
	struct cpumask saved;
	cpumask_copy(&saved, irq_default_affinity);

	const struct {
		const char *arg;
		std::vector<unsigned int> cpus;
	} cases[] = {
		{"2-3", {0, 2, 3}},
		{"1", {0, 1}},
		{"0-1,3", {0, 1, 3}},
		{"9999", {0}}, /* no such CPU: still the boot CPU */
		{"x", {0}},
	};
	for (const auto &c : cases) {
		// The parser takes a writable string, hence the copy of the literal.
		std::string arg = c.arg;
		// The return value is 1 for unusable arguments too; only the mask tells the cases apart.
		EXPECT_EQ(irq_affinity_setup(arg.data()), 1);
		struct cpumask want = {};
		for (unsigned int cpu : c.cpus)
			cpumask_set_cpu(cpu, &want);
		EXPECT_TRUE(cpumask_equal(irq_default_affinity, &want)) << c.arg;
	}
	cpumask_copy(irq_default_affinity, &saved);
}

} // namespace irqdesc_test
