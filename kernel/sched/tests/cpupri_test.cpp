// The CPU priority map against a plain array of levels: random priority
// changes on many CPUs keep every level's mask and count equal to the CPUs
// at that level, and a search returns the least urgent level below the
// task that holds an allowed active CPU, with exactly those CPUs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/cpumask.h>
#include <korvu/sched.h>

#include "../cpupri.h"

namespace cpupri_test {

namespace {

// Enough CPUs that masks span several words.
const unsigned int kCpus = 200;

// The level a run-queue priority is recorded at.
int level_of(int rq_prio)
{
	if (rq_prio == -1)
		return -1;
	if (rq_prio == 100)
		return 100;
	return 99 - rq_prio;
}

} // namespace

class Cpupri : public ::testing::Test {
protected:
	struct cpupri cp = {};
	unsigned int saved_ids_ = 0;
	struct cpumask saved_active_ = {};
	struct task_struct *task = nullptr;

	void SetUp() override
	{
		saved_ids_ = nr_cpu_ids;
		cpumask_copy(&saved_active_, cpu_active_mask);
		nr_cpu_ids = kCpus;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			set_cpu_active(cpu, true);
		ASSERT_EQ(cpupri_init(&cp), 0);
		task = new task_struct();
		cpumask_setall(&task->cpus_mask);
	}

	void TearDown() override
	{
		delete task;
		cpupri_cleanup(&cp);
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			set_cpu_active(cpu, false);
		nr_cpu_ids = saved_ids_;
		cpumask_copy(&__cpu_active_mask, &saved_active_);
	}

	// Every level's mask and count against the array.
	void check(const std::vector<int> &level)
	{
		for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++) {
			unsigned int want = 0;

			for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
				bool in = level[cpu] == l;

				want += in;
				ASSERT_EQ(cpumask_test_cpu(cpu, cp.pri_to_cpu[l].mask), in) << "cpu " << cpu << " level " << l;
			}
			ASSERT_EQ(atomic_read(&cp.pri_to_cpu[l].count), (int)want) << "level " << l;
		}
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			ASSERT_EQ(cp.cpu_to_pri[cpu], level[cpu]);
	}
};

TEST_F(Cpupri, RunQueuePrioritiesMapToLevels)
{
	static const struct {
		int rq_prio, level;
	} cases[] = {
		{ 99, 0 },   // nothing real-time queued
		{ 98, 1 },   // the least urgent real-time priority
		{ 50, 49 },
		{ 0, 99 },   // the most urgent
		{ 100, 100 }, // deadline work
		{ -1, -1 },  // out of the map
	};

	for (auto &c : cases) {
		cpupri_set(&cp, 7, c.rq_prio);
		EXPECT_EQ(cp.cpu_to_pri[7], c.level) << c.rq_prio;
		for (int l = 0; l < CPUPRI_NR_PRIORITIES; l++)
			EXPECT_EQ(cpumask_test_cpu(7, cp.pri_to_cpu[l].mask), l == c.level) << c.rq_prio << " " << l;
	}
}

TEST_F(Cpupri, EveryCpuStartsOutOfTheMap)
{
	std::vector<int> level(kCpus, -1);

	check(level);
	task->prio = 0;
	EXPECT_EQ(cpupri_find(&cp, task, nullptr), 0);
}

TEST_F(Cpupri, SettingTheSameLevelTwiceChangesNothing)
{
	std::vector<int> level(kCpus, -1);

	cpupri_set(&cp, 3, 40);
	cpupri_set(&cp, 3, 40);
	level[3] = 59;
	check(level);
	cpupri_set(&cp, 3, -1);
	cpupri_set(&cp, 3, -1);
	level[3] = -1;
	check(level);
}

// Random levels on every CPU, random tasks and affinities: the map
// matches the array after each change, and every search matches the
// search done on the array.
TEST_F(Cpupri, RandomChangesAndSearchesMatchTheModel)
{
	static const int prios[] = { -1, 99, 100, 0, 1, 48, 49, 50, 51, 97, 98 };
	std::vector<int> level(kCpus, -1);
	std::mt19937 rng(12345);
	struct cpumask lowest;

	for (int step = 0; step < 4000; step++) {
		unsigned int cpu = rng() % kCpus;
		int prio = (rng() % 3) ? prios[rng() % (sizeof(prios) / sizeof(prios[0]))] : (int)(rng() % 101);

		cpupri_set(&cp, (int)cpu, prio);
		level[cpu] = level_of(prio);
		if (step % 50)
			continue;
		ASSERT_NO_FATAL_FAILURE(check(level));

		// A task of a random priority allowed on a random part of the
		// CPUs, with a few CPUs inactive.
		task->prio = (int)(rng() % 100);
		cpumask_clear(&task->cpus_mask);
		for (unsigned int c = 0; c < kCpus; c++)
			if (rng() % 4)
				cpumask_set_cpu(c, &task->cpus_mask);
		unsigned int inactive = rng() % kCpus;
		set_cpu_active(inactive, false);

		int task_level = 99 - task->prio;
		int want_level = -1;
		for (int l = 0; l < task_level && want_level < 0; l++)
			for (unsigned int c = 0; c < kCpus; c++)
				if (level[c] == l && c != inactive && cpumask_test_cpu(c, &task->cpus_mask))
					want_level = l;

		int found = cpupri_find(&cp, task, &lowest);
		ASSERT_EQ(found, want_level >= 0) << "step " << step;
		if (found) {
			for (unsigned int c = 0; c < kCpus; c++)
				ASSERT_EQ(cpumask_test_cpu(c, &lowest),
					  level[c] == want_level && c != inactive && cpumask_test_cpu(c, &task->cpus_mask))
					<< "step " << step << " cpu " << c;
		}
		// Without a mask only the answer counts (inactive CPUs are not
		// looked at then).
		EXPECT_EQ(cpupri_find(&cp, task, nullptr) != 0,
			  [&] {
				  for (int l = 0; l < task_level; l++)
					  for (unsigned int c = 0; c < kCpus; c++)
						  if (level[c] == l && cpumask_test_cpu(c, &task->cpus_mask))
							  return true;
				  return false;
			  }())
			<< "step " << step;
		set_cpu_active(inactive, true);
	}
}

TEST_F(Cpupri, EqualPriorityIsNeverLowerAndHigherLevelsNeverCount)
{
	struct cpumask lowest;

	cpupri_set(&cp, 10, 50);  // level 49
	cpupri_set(&cp, 11, 20);  // level 79
	cpupri_set(&cp, 12, 100); // deadline
	task->prio = 50;
	EXPECT_EQ(cpupri_find(&cp, task, &lowest), 0);
	cpupri_set(&cp, 13, 51);  // level 48
	ASSERT_EQ(cpupri_find(&cp, task, &lowest), 1);
	EXPECT_EQ(cpumask_weight(&lowest), 1u);
	EXPECT_TRUE(cpumask_test_cpu(13, &lowest));
}

TEST_F(Cpupri, TasksWithNothingBelowFindNothing)
{
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		cpupri_set(&cp, (int)cpu, 99);
	for (int prio : { 99, -1, 120 }) {
		task->prio = prio;
		EXPECT_EQ(cpupri_find(&cp, task, nullptr), 0) << prio;
	}
	task->prio = 98;
	EXPECT_EQ(cpupri_find(&cp, task, nullptr), 1);
}

TEST_F(Cpupri, AffinityOutsideTheLowerLevelsFindsNothing)
{
	struct cpumask lowest;

	cpupri_set(&cp, 0, 99);
	cpupri_set(&cp, 1, 10);
	task->prio = 30;
	cpumask_clear(&task->cpus_mask);
	cpumask_set_cpu(1, &task->cpus_mask);
	EXPECT_EQ(cpupri_find(&cp, task, &lowest), 0);
}

namespace {

bool reject_all(struct task_struct *p, int cpu) { return false; }
bool only_odd(struct task_struct *p, int cpu) { return cpu & 1; }

} // namespace

TEST_F(Cpupri, FitnessFiltersWithinALevelAndFallsBackOnPriority)
{
	struct cpumask lowest;

	cpupri_set(&cp, 2, 99); // level 0, even
	cpupri_set(&cp, 4, 99); // level 0, even
	cpupri_set(&cp, 5, 80); // level 19, odd
	task->prio = 10;

	// The fitting CPU of a higher level beats the unfitting ones below.
	ASSERT_EQ(cpupri_find_fitness(&cp, task, &lowest, only_odd), 1);
	EXPECT_EQ(cpumask_weight(&lowest), 1u);
	EXPECT_TRUE(cpumask_test_cpu(5, &lowest));

	// None fits: the search without the test decides.
	ASSERT_EQ(cpupri_find_fitness(&cp, task, &lowest, reject_all), 1);
	EXPECT_EQ(cpumask_weight(&lowest), 2u);
	EXPECT_TRUE(cpumask_test_cpu(2, &lowest));
	EXPECT_TRUE(cpumask_test_cpu(4, &lowest));
}

} // namespace cpupri_test
