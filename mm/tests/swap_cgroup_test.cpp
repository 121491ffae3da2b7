/* The owner map of swap slots: how many map pages an area gets, runs of
 * records that cross from one map page to the next, the compare-and-set of
 * one record, areas without a map, and random runs against a plain array. */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/memcontrol.h>
#include <korvu/swapops.h>

namespace swap_cgroup_test {

static swp_entry_t slot(int type, unsigned long offset) { return swp_entry((unsigned long)type, offset); }

/* The controller on for the test, every map it made gone after it. */
struct OwnerMap : testing::Test {
	bool was_enabled = false;
	std::vector<int> areas;

	void SetUp() override
	{
		was_enabled = memcg_enabled;
		WRITE_ONCE(memcg_enabled, true);
	}
	void TearDown() override
	{
		for (int type : areas)
			swap_cgroup_swapoff(type);
		WRITE_ONCE(memcg_enabled, was_enabled);
	}
	void on(int type, unsigned long slots)
	{
		ASSERT_EQ(swap_cgroup_swapon(type, slots), 0);
		areas.push_back(type);
	}
};

/* The last slot of an area is recordable; the first slot past its last
 * map page is not. */
TEST_F(OwnerMap, EachAreaHasOneMapPagePer2048Slots)
{
	struct Case {
		unsigned long slots;
		unsigned long map_pages;
	};
	const Case cases[] = {{1, 1}, {2048, 1}, {2049, 2}, {4097, 3}, {16UL << 18, 2048}};
	int type = 0;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.slots);
		on(type, c.slots);
		EXPECT_EQ(swap_cgroup_record(slot(type, c.slots - 1), 7, 1), 0);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(type, c.slots - 1)), 7);
		EXPECT_EQ(swap_cgroup_record(slot(type, c.slots - 1), 0, 1), 7);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(type, c.map_pages * 2048 - 1)), 0);
		EXPECT_EQ(swap_cgroup_record(slot(type, c.map_pages * 2048), 9, 1), 0);
		EXPECT_EQ(lookup_swap_cgroup_id(slot(type, c.map_pages * 2048)), 0);
		type++;
	}
}

TEST_F(OwnerMap, ARunOf16CrossesIntoTheNextMapPageAndLeavesItsNeighbours)
{
	on(3, 3 * 2048);
	const unsigned long first = 2048 - 5;

	EXPECT_EQ(swap_cgroup_record(slot(3, first - 1), 2, 1), 0);
	EXPECT_EQ(swap_cgroup_record(slot(3, first + 16), 2, 1), 0);
	EXPECT_EQ(swap_cgroup_record(slot(3, first), 41, 16), 0);
	for (unsigned long i = 0; i < 16; i++)
		EXPECT_EQ(lookup_swap_cgroup_id(slot(3, first + i)), 41) << i;
	EXPECT_EQ(lookup_swap_cgroup_id(slot(3, first - 1)), 2);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(3, first + 16)), 2);
	/* Clearing the run reports the owner it had. */
	EXPECT_EQ(swap_cgroup_record(slot(3, first), 0, 16), 41);
	for (unsigned long i = 0; i < 16; i++)
		EXPECT_EQ(lookup_swap_cgroup_id(slot(3, first + i)), 0) << i;
}

TEST_F(OwnerMap, CompareAndSetChangesOnlyAMatchingRecord)
{
	on(4, 100);
	swap_cgroup_record(slot(4, 10), 5, 1);
	EXPECT_EQ(swap_cgroup_cmpxchg(slot(4, 10), 6, 8), 0);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(4, 10)), 5);
	EXPECT_EQ(swap_cgroup_cmpxchg(slot(4, 10), 5, 8), 5);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(4, 10)), 8);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(4, 11)), 0);
}

TEST_F(OwnerMap, AreasWithoutAMapRecordNothing)
{
	/* Never switched on. */
	EXPECT_EQ(swap_cgroup_record(slot(20, 0), 5, 1), 0);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(20, 0)), 0);
	EXPECT_EQ(swap_cgroup_cmpxchg(slot(20, 0), 0, 5), 0);

	/* Switched off: a new map starts empty. */
	on(5, 10);
	swap_cgroup_record(slot(5, 1), 5, 1);
	swap_cgroup_swapoff(5);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(5, 1)), 0);
	on(5, 10);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(5, 1)), 0);

	/* With the controller off no map is made and nothing is read. */
	WRITE_ONCE(memcg_enabled, false);
	EXPECT_EQ(swap_cgroup_swapon(6, 10), 0);
	WRITE_ONCE(memcg_enabled, true);
	EXPECT_EQ(swap_cgroup_record(slot(6, 1), 5, 1), 0);
	EXPECT_EQ(lookup_swap_cgroup_id(slot(6, 1)), 0);
}

TEST_F(OwnerMap, RandomRunsAgreeWithAPlainArray)
{
	const unsigned long slots = 5 * 2048 + 77;
	std::vector<unsigned short> model(slots, 0);
	std::mt19937 rng(100);

	on(7, slots);
	for (int step = 0; step < 4000; step++) {
		const unsigned int nr = 1U << (rng() % 5);
		const unsigned long start = rng() % (slots - nr + 1);
		const unsigned short id = (unsigned short)(rng() % 4 ? rng() % 65535 + 1 : 0);

		ASSERT_EQ(swap_cgroup_record(slot(7, start), id, nr), model[start]) << step;
		for (unsigned int i = 0; i < nr; i++)
			model[start + i] = id;
		const unsigned long probe = rng() % slots;
		ASSERT_EQ(lookup_swap_cgroup_id(slot(7, probe)), model[probe]) << step;
	}
	for (unsigned long i = 0; i < slots; i++)
		ASSERT_EQ(lookup_swap_cgroup_id(slot(7, i)), model[i]) << i;
}

} // namespace swap_cgroup_test
