// Per-CPU counters on one processor: what stays in the slot, what folds
// into the shared count, where the comparison stops trusting the count,
// and the limited add's all-or-nothing step. Several processors and the
// hot-plug fold are the in-kernel tests' (lib/tests/percpu_counter_ktest.cpp).
#include <unistd.h>

#include <korvu/cpumask.h>
#include <korvu/gfp.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>

namespace percpu_counter_test {

class PercpuCounter : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(percpu_counter_init(&c_, 0, GFP_KERNEL), 0);
		ASSERT_EQ(num_online_cpus(), 1u) << "the host runs as one processor";
	}
	void TearDown() override { percpu_counter_destroy(&c_); }

	s32 slot() { return *this_cpu_ptr(c_.counters); }

	struct percpu_counter c_;
};

TEST_F(PercpuCounter, ChangesBelowTheBatchStayInTheSlot)
{
	struct Case {
		const char *what;
		s32 batch;
		s64 adds[3];
		s64 count, slot;
	};
	const Case cases[] = {
		{"one below the batch", 32, {31}, 0, 31},
		{"reaching the batch folds", 32, {31, 1}, 32, 0},
		{"reaching it downwards folds", 32, {-31, -1}, -32, 0},
		{"an amount of a whole batch folds at once", 32, {40}, 40, 0},
		{"changes cancel in the slot", 32, {10, -5}, 0, 5},
		{"the fold takes what the slot held", 8, {5, 2, 3}, 10, 0},
		{"a fold then a new start", 8, {5, 3, 2}, 8, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		s64 total = 0;

		percpu_counter_set(&c_, 0);
		for (s64 a : c.adds) {
			percpu_counter_add_batch(&c_, a, c.batch);
			total += a;
		}
		EXPECT_EQ(percpu_counter_read(&c_), c.count);
		EXPECT_EQ(slot(), c.slot);
		EXPECT_EQ(percpu_counter_sum(&c_), total);
	}
}

TEST_F(PercpuCounter, SetAndSyncEmptyTheSlot)
{
	percpu_counter_add_batch(&c_, 7, 32);
	percpu_counter_sync(&c_);
	EXPECT_EQ(percpu_counter_read(&c_), 7);
	EXPECT_EQ(slot(), 0);
	percpu_counter_add_batch(&c_, 5, 32);
	percpu_counter_set(&c_, 100);
	EXPECT_EQ(slot(), 0);
	EXPECT_EQ(percpu_counter_sum(&c_), 100);
}

TEST_F(PercpuCounter, ComparisonReadsTheSumOnlyWithinTheMargin)
{
	/* count stays 0 and the value sits in the slot (added with a larger
	 * batch); comparing with a batch of 16 on one processor, the margin
	 * is 16. */
	struct Case {
		s64 in_slot, rhs;
		int expect;
	};
	const Case cases[] = {
		{20, 16, 1},   /* difference equal to the margin: the exact 20 decides */
		{20, 17, -1},  /* beyond the margin the count (0) decides */
		{20, -16, 1},  /* the other side, within the margin */
		{-20, -16, -1}, /* the exact -20 decides */
		{-20, -17, 1}, /* beyond it the count does */
		{10, 10, 0},   /* within: equal to the exact value */
	};
	for (const Case &c : cases) {
		percpu_counter_set(&c_, 0);
		percpu_counter_add_batch(&c_, c.in_slot, 32);
		ASSERT_EQ(percpu_counter_read(&c_), 0);
		EXPECT_EQ(__percpu_counter_compare(&c_, c.rhs, 16), c.expect) << c.in_slot << " against " << c.rhs;
	}
}

TEST_F(PercpuCounter, LimitedAddIsAllOrNothing)
{
	struct Case {
		const char *what;
		s64 in_count, in_slot, limit, amount;
		bool added;
	};
	const Case cases[] = {
		{"zero adds nothing, even above the limit", 100, 0, 50, 0, true},
		{"crossing by one fails", 100, 0, 104, 5, false},
		{"crossing by one with part in the slot fails", 90, 10, 104, 5, false},
		{"reaching the limit succeeds", 100, 0, 105, 5, true},
		{"reaching it with part in the slot succeeds", 90, 10, 105, 5, true},
		{"far below the limit takes the slot", 0, 0, 1000, 5, true},
		{"going down past the limit fails", 100, 0, 96, -5, false},
		{"going down to the limit succeeds", 100, 0, 96, -4, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		percpu_counter_set(&c_, c.in_count);
		percpu_counter_add_batch(&c_, c.in_slot, 32);
		ASSERT_EQ(slot(), c.in_slot);

		EXPECT_EQ(__percpu_counter_limited_add(&c_, c.limit, c.amount, 32), c.added);
		EXPECT_EQ(percpu_counter_sum(&c_), c.in_count + c.in_slot + (c.added ? c.amount : 0));
		if (!c.added) {
			EXPECT_EQ(percpu_counter_read(&c_), c.in_count);
			EXPECT_EQ(slot(), c.in_slot);
		}
	}
}

TEST(PercpuCounterGroup, CountersOfAGroupShareOneAllocation)
{
	struct percpu_counter c[3];

	ASSERT_EQ(percpu_counter_init_many(c, 5, GFP_KERNEL, 3), 0);
	EXPECT_EQ(c[1].counters, c[0].counters + 1);
	EXPECT_EQ(c[2].counters, c[0].counters + 2);
	percpu_counter_add_batch(&c[1], 3, 32);
	EXPECT_EQ(percpu_counter_sum(&c[0]), 5);
	EXPECT_EQ(percpu_counter_sum(&c[1]), 8);
	EXPECT_EQ(percpu_counter_sum(&c[2]), 5);
	percpu_counter_destroy_many(c, 3);
	for (auto &one : c)
		EXPECT_FALSE(percpu_counter_initialized(&one));
	/* A group destroyed again, or never set up, is left alone. */
	percpu_counter_destroy_many(c, 3);
}

TEST(PercpuCounterBatch, GrowsWithTheOnlineProcessors)
{
	auto body = [] {
		const struct {
			unsigned int online;
			int batch;
		} cases[] = {{1, 32}, {8, 32}, {16, 32}, {17, 34}, {20, 40}, {64, 128}};

		nr_cpu_ids = 64;
		for (const auto &c : cases) {
			for (unsigned int cpu = 0; cpu < 64; cpu++) {
				set_cpu_possible(cpu, true);
				set_cpu_online(cpu, cpu < c.online);
			}
			compute_batch_value(0);
			if (percpu_counter_batch != c.batch)
				_exit((int)c.online);
		}
		_exit(0);
	};
	EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

} // namespace percpu_counter_test
