#include <gtest/gtest.h>

#include <vector>

#include <korvu/cpumask.h>
#include <korvu/slab.h>

namespace cpumask_test {

namespace {

// Each test sets its own machine shape and puts the real one back.
class CpumaskTest : public testing::Test {
protected:
	void SetUp() override
	{
		saved_ids_ = nr_cpu_ids;
		saved_online_ = __cpu_online_mask;
		saved_count_ = atomic_read(&__num_online_cpus);
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_ids_;
		__cpu_online_mask = saved_online_;
		atomic_set(&__num_online_cpus, saved_count_);
	}

	// A mask variable exactly as large as this machine needs, so that the
	// sanitizer sees any access past nr_cpu_ids bits.
	cpumask_var_t alloc(std::vector<unsigned int> cpus)
	{
		cpumask_var_t m;
		EXPECT_TRUE(zalloc_cpumask_var(&m, GFP_KERNEL));
		for (unsigned int c : cpus)
			cpumask_set_cpu(c, m);
		return m;
	}

	std::vector<unsigned int> cpus_of(const struct cpumask *m)
	{
		std::vector<unsigned int> out;
		unsigned int cpu;
		for_each_cpu(cpu, m)
			out.push_back(cpu);
		return out;
	}

private:
	unsigned int saved_ids_;
	struct cpumask saved_online_;
	int saved_count_;
};

TEST_F(CpumaskTest, VariablesAreSizedForThisMachine)
{
	for (auto [ids, bytes] : {std::pair{4u, 8u}, {64u, 8u}, {65u, 16u}, {8192u, 1024u}}) {
		nr_cpu_ids = ids;
		EXPECT_EQ(cpumask_size(), bytes);
		cpumask_var_t m;
		ASSERT_TRUE(alloc_cpumask_var(&m, GFP_KERNEL));
		free_cpumask_var(m);
	}
	free_cpumask_var(nullptr);

	nr_cpu_ids = 65;
	cpumask_var_t boot;
	alloc_bootmem_cpumask_var(&boot);
	EXPECT_EQ((unsigned long)boot % 64, 0u);
	EXPECT_TRUE(cpumask_empty(boot)); // boot memory comes zeroed
	free_bootmem_cpumask_var(boot);
}

// A one-processor mask is a window into a shared table: on the largest
// machine every word of it must be zero but the one that holds the bit,
// whichever word and bit that is; and it equals a mask built by hand.
TEST_F(CpumaskTest, OneProcessorMasksHoldOnlyTheirProcessor)
{
	nr_cpu_ids = NR_CPUS;
	for (unsigned int cpu : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 4095u, 4160u, NR_CPUS - 64u, NR_CPUS - 1u}) {
		const struct cpumask *m = cpumask_of(cpu);

		EXPECT_EQ(cpus_of(m), std::vector<unsigned int>{cpu}) << cpu;
		EXPECT_EQ(cpumask_weight(m), 1u) << cpu;
		cpumask_var_t built = alloc({cpu});
		EXPECT_TRUE(cpumask_equal(m, built)) << cpu;
		free_cpumask_var(built);
	}
	EXPECT_NE(cpumask_of(3), cpumask_of(4));
}

// Masks of 65 processors span two words with one bit used in the second;
// every operation must stay inside the 16 bytes allocated.
TEST_F(CpumaskTest, EmptyAndFullMasksAcrossWords)
{
	nr_cpu_ids = 65;
	cpumask_var_t a = alloc({}), b = alloc({}), d = alloc({});

	EXPECT_TRUE(cpumask_empty(a));
	EXPECT_FALSE(cpumask_full(a));
	EXPECT_EQ(cpumask_first(a), 65u);
	EXPECT_EQ(cpumask_last(a), 65u);
	EXPECT_EQ(cpumask_next(-1, a), 65u);
	EXPECT_EQ(cpumask_weight(a), 0u);
	EXPECT_EQ(cpumask_first_zero(a), 0u);

	cpumask_setall(a);
	EXPECT_TRUE(cpumask_full(a));
	EXPECT_EQ(cpumask_weight(a), 65u);
	EXPECT_EQ(cpumask_last(a), 64u);
	EXPECT_EQ(cpumask_first_zero(a), 65u);
	EXPECT_EQ(cpumask_nth(64, a), 64u);
	EXPECT_GE(cpumask_nth(65, a), 65u);

	cpumask_set_cpu(64, b);
	cpumask_set_cpu(3, b);
	EXPECT_TRUE(cpumask_subset(b, a));
	EXPECT_TRUE(cpumask_andnot(d, a, b));
	EXPECT_EQ(cpumask_weight(d), 63u);
	EXPECT_FALSE(cpumask_intersects(d, b));
	cpumask_or(d, d, b);
	EXPECT_TRUE(cpumask_equal(d, a));
	cpumask_xor(d, d, b);
	EXPECT_EQ(cpumask_weight_and(d, b), 0u);
	EXPECT_TRUE(cpumask_and(d, a, b));
	EXPECT_EQ(cpus_of(d), (std::vector<unsigned int>{3, 64}));
	cpumask_copy(d, b);
	EXPECT_EQ(cpumask_next(3, d), 64u);
	cpumask_clear(a);
	EXPECT_TRUE(cpumask_empty(a));

	free_cpumask_var(a);
	free_cpumask_var(b);
	free_cpumask_var(d);
}

TEST_F(CpumaskTest, NextWrapVisitsEachProcessorOnce)
{
	nr_cpu_ids = 8;
	cpumask_var_t m = alloc({0, 2, 5});

	EXPECT_EQ(cpumask_next_wrap(2, m, 3, false), 5u);
	EXPECT_EQ(cpumask_next_wrap(5, m, 3, true), 0u);
	EXPECT_EQ(cpumask_next_wrap(0, m, 3, true), 2u);
	EXPECT_EQ(cpumask_next_wrap(2, m, 3, true), 8u);

	struct {
		int start;
		std::vector<unsigned int> order;
	} cases[] = {{3, {5, 0, 2}}, {0, {0, 2, 5}}, {5, {5, 0, 2}}, {6, {0, 2, 5}}, {2, {2, 5, 0}}};
	for (auto &c : cases) {
		std::vector<unsigned int> got;
		unsigned int cpu;
		for_each_cpu_wrap(cpu, m, c.start)
			got.push_back(cpu);
		EXPECT_EQ(got, c.order) << "start " << c.start;
	}

	// Start -1 with wrap set is plain cyclic order that never ends.
	EXPECT_EQ(cpumask_next_wrap(5, m, -1, true), 0u);

	cpumask_var_t empty = alloc({});
	EXPECT_EQ(cpumask_next_wrap(-1, empty, 0, false), 8u);
	free_cpumask_var(empty);
	free_cpumask_var(m);
}

TEST_F(CpumaskTest, DistributeRotatesThroughTheMask)
{
	nr_cpu_ids = 8;
	cpumask_var_t m = alloc({1, 3}), other = alloc({3, 6}), empty = alloc({});

	// Bring the rotor to 0 (processor 0 alone), then rotate.
	cpumask_var_t zero = alloc({0});
	EXPECT_EQ(cpumask_any_distribute(zero), 0u);

	std::vector<unsigned int> got;
	for (int i = 0; i < 4; i++) {
		got.push_back(cpumask_any_distribute(m));
		// An empty mask gives nr_cpu_ids and leaves the rotor alone.
		EXPECT_EQ(cpumask_any_distribute(empty), 8u);
	}
	EXPECT_EQ(got, (std::vector<unsigned int>{1, 3, 1, 3}));

	// The intersection is {3}; afterwards the rotor stands at 3.
	EXPECT_EQ(cpumask_any_and_distribute(m, other), 3u);
	EXPECT_EQ(cpumask_any_distribute(m), 1u);
	EXPECT_EQ(cpumask_any_and_distribute(m, empty), 8u);

	free_cpumask_var(m);
	free_cpumask_var(other);
	free_cpumask_var(empty);
	free_cpumask_var(zero);
}

TEST_F(CpumaskTest, LocalSpreadCyclesOverOnlineProcessors)
{
	nr_cpu_ids = 4;
	cpumask_clear(&__cpu_online_mask);
	atomic_set(&__num_online_cpus, 0);
	for (unsigned int cpu : {0u, 1u, 3u})
		set_cpu_online(cpu, true);
	set_cpu_online(3, true); // already online: the count must not move
	EXPECT_EQ(num_online_cpus(), 3u);

	std::vector<unsigned int> got;
	for (unsigned int i = 0; i < 7; i++)
		got.push_back(cpumask_local_spread(i, -1));
	EXPECT_EQ(got, (std::vector<unsigned int>{0, 1, 3, 0, 1, 3, 0}));
	EXPECT_EQ(cpumask_local_spread(3, 0), cpumask_local_spread(0, 0));

	set_cpu_online(1, false);
	set_cpu_online(1, false);
	EXPECT_EQ(num_online_cpus(), 2u);
	EXPECT_FALSE(cpu_online(1));
}

} // namespace

} // namespace cpumask_test
