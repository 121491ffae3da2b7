// The deadline heap against a plain map of each CPU's earliest deadline:
// random sets and clears on many CPUs keep the heap ordered (latest
// deadline on top, across the wrap of the clock), every CPU's reverse
// index pointing at its slot, and the free mask equal to the CPUs cleared
// while on-line; the search offers a free allowed CPU first, else the top
// CPU when the task's deadline is earlier.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <korvu/cpumask.h>
#include <korvu/sched.h>

#include "../cpudeadline.h"

namespace cpudl_test {

namespace {

// Enough CPUs that masks span several words.
const unsigned int kCpus = 150;
// Deadlines straddle the wrap of the 64-bit clock.
const u64 kBase = ~0ULL - 500000;

bool before(u64 a, u64 b) { return (s64)(a - b) < 0; }

} // namespace

class Cpudl : public ::testing::Test {
protected:
	struct cpudl cp = {};
	unsigned int saved_ids_ = 0;
	struct cpumask saved_present_ = {};
	struct task_struct *task = nullptr;
	struct cpumask mask = {};
	// The model: CPUs in the heap with their deadline, and the free set.
	std::map<int, u64> dl;
	std::set<int> free_cpus;

	void SetUp() override
	{
		saved_ids_ = nr_cpu_ids;
		cpumask_copy(&saved_present_, cpu_present_mask);
		nr_cpu_ids = kCpus;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			set_cpu_present(cpu, true);
		ASSERT_EQ(cpudl_init(&cp), 0);
		task = new task_struct();
		cpumask_setall(&task->cpus_mask);
	}

	void TearDown() override
	{
		delete task;
		cpudl_cleanup(&cp);
		nr_cpu_ids = saved_ids_;
		cpumask_copy(&__cpu_present_mask, &saved_present_);
	}

	void set(int cpu, u64 d)
	{
		cpudl_set(&cp, cpu, d);
		dl[cpu] = d;
		free_cpus.erase(cpu);
	}

	void clear(int cpu, bool online)
	{
		cpudl_clear(&cp, cpu, online);
		dl.erase(cpu);
		if (online)
			free_cpus.insert(cpu);
		else
			free_cpus.erase(cpu);
	}

	// The heap's shape, reverse index, order and free mask against the
	// model.
	void check()
	{
		ASSERT_EQ(cp.size, (int)dl.size());
		for (int i = 0; i < cp.size; i++) {
			int cpu = cp.elements[i].cpu;

			ASSERT_TRUE(dl.count(cpu)) << "slot " << i;
			ASSERT_EQ(cp.elements[i].dl, dl[cpu]) << "slot " << i;
			ASSERT_EQ(cp.elements[cpu].idx, i) << "cpu " << cpu;
			if (i > 0) {
				ASSERT_FALSE(before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl)) << "slot " << i;
			}
		}
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			if (!dl.count((int)cpu)) {
				ASSERT_EQ(cp.elements[cpu].idx, -1) << "cpu " << cpu;
			}
			ASSERT_EQ(cpumask_test_cpu(cpu, cp.free_cpus), free_cpus.count((int)cpu) == 1) << "cpu " << cpu;
		}
		if (!dl.empty()) {
			u64 latest = dl.begin()->second;

			for (auto &e : dl)
				if (before(latest, e.second))
					latest = e.second;
			ASSERT_EQ(cp.elements[0].dl, latest);
		}
	}
};

TEST_F(Cpudl, RandomSetsAndClearsKeepTheHeap)
{
	std::mt19937_64 rng(7);

	for (int step = 0; step < 20000; step++) {
		int cpu = (int)(rng() % kCpus);

		// Few distinct deadlines, so that ties are common.
		if (rng() % 3)
			set(cpu, kBase + (rng() % 64) * 16384);
		else
			clear(cpu, rng() % 4 != 0);
		ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;
	}
}

TEST_F(Cpudl, ALaterDeadlineMovesUpAndAnEarlierOneDown)
{
	for (int cpu = 0; cpu < 7; cpu++)
		set(cpu, kBase + (u64)cpu * 1000);
	ASSERT_EQ(cp.elements[0].cpu, 6);

	// CPU 0 sat at a leaf with the earliest deadline; past the wrap it
	// becomes the latest.
	set(0, kBase + 1000000);
	check();
	EXPECT_EQ(cp.elements[0].cpu, 0);

	set(0, kBase - 1);
	check();
	EXPECT_EQ(cp.elements[0].cpu, 6);
	EXPECT_GE(cp.elements[0].idx, 0);
	EXPECT_GT(cp.elements[0].idx * 2 + 1, cp.size - 1) << "CPU 0 is back at a leaf";
}

TEST_F(Cpudl, ClearingTheLastSlotOnlyShrinks)
{
	for (int cpu = 0; cpu < 5; cpu++)
		set(cpu, kBase + (u64)(10 - cpu));
	int last = cp.elements[cp.size - 1].cpu;
	struct cpudl_item before_items[4];

	for (int i = 0; i < 4; i++)
		before_items[i] = cp.elements[i];
	clear(last, true);
	check();
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(cp.elements[i].cpu, before_items[i].cpu);
		EXPECT_EQ(cp.elements[i].dl, before_items[i].dl);
	}
}

TEST_F(Cpudl, FindPrefersAFreeAllowedCpu)
{
	set(1, kBase + 10);
	set(2, kBase + 20);
	clear(3, true);
	clear(4, true);
	clear(5, false); // going down: never offered
	cpumask_clear(&task->cpus_mask);
	for (unsigned int cpu : { 1u, 2u, 4u, 5u })
		cpumask_set_cpu(cpu, &task->cpus_mask);
	task->dl.deadline = kBase + 1000; // later than every queued deadline

	ASSERT_EQ(cpudl_find(&cp, task, &mask), 1);
	EXPECT_EQ(cpumask_weight(&mask), 1u);
	EXPECT_TRUE(cpumask_test_cpu(4, &mask));
}

TEST_F(Cpudl, FindOffersTheTopCpuOnlyToAnEarlierDeadline)
{
	set(1, kBase + 10);
	set(2, kBase + 20);
	static const struct {
		u64 deadline;
		bool allow_top;
		int found;
	} cases[] = {
		{ kBase + 19, true, 1 },  // earlier than the latest: would run first there
		{ kBase + 20, true, 0 },  // equal: not earlier
		{ kBase + 21, true, 0 },
		{ kBase + 5, false, 0 },  // the top CPU is not allowed
	};

	for (auto &c : cases) {
		cpumask_setall(&task->cpus_mask);
		if (!c.allow_top)
			cpumask_clear_cpu(2, &task->cpus_mask);
		task->dl.deadline = c.deadline;
		cpumask_clear(&mask);
		EXPECT_EQ(cpudl_find(&cp, task, &mask), c.found) << c.deadline - kBase;
		EXPECT_EQ(cpumask_weight(&mask), (unsigned int)c.found);
		if (c.found) {
			EXPECT_TRUE(cpumask_test_cpu(2, &mask));
		}
		EXPECT_EQ(cpudl_find(&cp, task, nullptr), c.found) << "without a mask";
	}
}

TEST_F(Cpudl, ANeverFilledHeapOffersNothing)
{
	task->dl.deadline = 1;
	EXPECT_EQ(cpudl_find(&cp, task, &mask), 0);
	EXPECT_TRUE(cpumask_empty(&mask));

	// Emptied again: the CPU that left last still sits in slot 0.
	set(3, 100);
	clear(3, false);
	check();
	task->dl.deadline = 99;
	EXPECT_EQ(cpudl_find(&cp, task, &mask), 1) << "a stale top is allowed to answer";
	task->dl.deadline = 100;
	EXPECT_EQ(cpudl_find(&cp, task, nullptr), 0);
}

} // namespace cpudl_test
