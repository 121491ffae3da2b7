// Deadline bandwidth arithmetic on the host: the fixed-point ratios, the
// parameter check, and admission against a root domain of four CPUs (the
// pool fills to 0.95 of each CPU and refuses what does not fit; the
// global settings cannot shrink below what is admitted; unlimited
// bandwidth admits everything).
#include <gtest/gtest.h>

#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "../sched.h"
#include "../sched_attr.h"

namespace deadline_bw_test {

namespace {

const unsigned int kCpus = 4;
const u64 kHalf = 1ULL << 19; // 0.5 of a CPU
const u64 kDefaultBw = 996147; // 0.95

} // namespace

TEST(DeadlineRatio, FixedPointValues)
{
	static const struct {
		u64 period, runtime;
		unsigned long ratio;
	} cases[] = {
		{ 1000000000, 50000000, 52428 }, // the fair server's 5 %
		{ 1000000, 950000, 996147 },	 // the default global limit
		{ 10000000, 2000000, 209715 },
		{ 1000, 1000, 1UL << 20 },
		{ 1000, ~0ULL, 1UL << 20 },	 // unlimited runtime
		{ 0, 1000, 0 },			 // no period
	};

	for (auto &c : cases)
		EXPECT_EQ(to_ratio(c.period, c.runtime), c.ratio) << c.period << " " << c.runtime;
}

TEST(DeadlineParams, CheckAcceptsOnlyOrderedParametersWithinTheLimits)
{
	const u64 us = 1000;
	static const struct {
		u64 runtime, deadline, period, flags;
		bool ok;
	} cases[] = {
		{ 1023, 1000000, 0, 0, false },	      // runtime below 1024 ns
		{ 1024, 1000000, 0, 0, true },
		{ 500000, 500000, 500000, 0, true },  // runtime = deadline = period
		{ 10000, 200 * us, 0, 0, true },      // no period: the deadline is the period
		{ 10000, 99 * us, 0, 0, false },      // period below 100 µs
		{ 10000, 100 * us, 0, 0, true },
		{ 10000, 1000 * us, 4194304 * us, 0, true },
		{ 10000, 1000 * us, 4194305 * us, 0, false }, // period above 2^22 µs
		{ 10000, 0, 1000 * us, 0, false },	      // no deadline
		{ 10000, 2000 * us, 1000 * us, 0, false },    // deadline after the period
		{ 3000 * us, 2000 * us, 0, 0, false },	      // runtime after the deadline
		{ 10000, 1000 * us, (1ULL << 63) | 1000, 0, false },
		{ 1, 0, 1, SCHED_FLAG_SUGOV, true }, // the governor's worker ignores them
	};

	for (auto &c : cases) {
		struct sched_attr attr = {};

		attr.sched_runtime = c.runtime;
		attr.sched_deadline = c.deadline;
		attr.sched_period = c.period;
		attr.sched_flags = c.flags;
		EXPECT_EQ(__checkparam_dl(&attr), c.ok) << c.runtime << " " << c.deadline << " " << c.period;
	}
}

class DeadlineBw : public ::testing::Test {
protected:
	struct root_domain *rd = nullptr;
	unsigned int saved_ids_ = 0;
	struct cpumask saved_active_ = {}, saved_online_ = {}, saved_possible_ = {};
	struct root_domain *saved_rd_ = nullptr;
	struct dl_rq saved_dl_ = {};
	int saved_runtime_ = 0, saved_period_ = 0;
	// On the host every CPU shares CPU 0's static per-CPU variables; the
	// other three get run queues of their own here.
	struct rq *other_rqs_ = nullptr;
	unsigned long saved_offset_[kCpus] = {};

	void SetUp() override
	{
		other_rqs_ = new struct rq[kCpus - 1]();
		for (unsigned int cpu = 1; cpu < kCpus; cpu++) {
			saved_offset_[cpu] = host_static_per_cpu_offset[cpu];
			host_static_per_cpu_offset[cpu] = (unsigned long)&other_rqs_[cpu - 1] - (unsigned long)&runqueues;
		}
		saved_rd_ = cpu_rq(0)->rd;
		saved_dl_ = cpu_rq(0)->dl;
		saved_ids_ = nr_cpu_ids;
		saved_runtime_ = sysctl_sched_rt_runtime;
		saved_period_ = sysctl_sched_rt_period;
		cpumask_copy(&saved_active_, cpu_active_mask);
		cpumask_copy(&saved_online_, cpu_online_mask);
		cpumask_copy(&saved_possible_, cpu_possible_mask);
		nr_cpu_ids = kCpus;
		cpumask_clear(&__cpu_active_mask);
		cpumask_clear(&__cpu_online_mask);
		rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
		ASSERT_NE(rd, nullptr);
		ASSERT_EQ(init_rootdomain(rd), 0);
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			set_cpu_active(cpu, true);
			set_cpu_possible(cpu, true);
			cpumask_set_cpu(cpu, &__cpu_online_mask);
			cpumask_set_cpu(cpu, rd->span);
			cpu_rq(cpu)->rd = rd;
			init_dl_rq(&cpu_rq(cpu)->dl);
		}
	}

	void TearDown() override
	{
		sysctl_sched_rt_runtime = saved_runtime_;
		sysctl_sched_rt_period = saved_period_;
		cpu_rq(0)->rd = saved_rd_;
		cpu_rq(0)->dl = saved_dl_;
		for (unsigned int cpu = 1; cpu < kCpus; cpu++)
			host_static_per_cpu_offset[cpu] = saved_offset_[cpu];
		delete[] other_rqs_;
		free_rootdomain(&rd->rcu);
		cpumask_copy(&__cpu_active_mask, &saved_active_);
		cpumask_copy(&__cpu_online_mask, &saved_online_);
		cpumask_copy(&__cpu_possible_mask, &saved_possible_);
		nr_cpu_ids = saved_ids_;
	}

	// Admits bandwidths of 0.5 until the pool refuses one; the count.
	int fill_with_halves()
	{
		int n = 0;

		while (dl_bw_alloc(0, kHalf) == 0)
			n++;
		return n;
	}
};

TEST_F(DeadlineBw, DefaultsFollowTheGlobalSettings)
{
	EXPECT_EQ(rd->dl_bw.bw, kDefaultBw);
	EXPECT_EQ(rd->dl_bw.total_bw, 0u);
	EXPECT_EQ(cpu_rq(0)->dl.bw_ratio, 269u);
	EXPECT_EQ(cpu_rq(0)->dl.max_bw, kDefaultBw);
	EXPECT_EQ(cpu_rq(0)->dl.extra_bw, kDefaultBw);
	EXPECT_EQ(dl_bw_cpus(0), (int)kCpus);

	// A CPU that is not active does not count.
	set_cpu_active(3, false);
	EXPECT_EQ(dl_bw_cpus(0), 3);
}

TEST_F(DeadlineBw, AFullRootDomainRefusesAndChangesNothing)
{
	// 4 CPUs of 0.95 hold 3.8: seven halves fit, the eighth does not.
	EXPECT_EQ(fill_with_halves(), 7);
	EXPECT_EQ(rd->dl_bw.total_bw, 7 * kHalf);
	EXPECT_EQ(dl_bw_alloc(2, kHalf), -EBUSY);
	EXPECT_EQ(rd->dl_bw.total_bw, 7 * kHalf);
	EXPECT_EQ(dl_bw_check_overflow(1), 0);
	// The reclaimable share of every CPU shrank by a quarter of each.
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		EXPECT_EQ(cpu_rq(cpu)->dl.extra_bw, kDefaultBw - 7 * (kHalf / kCpus)) << cpu;

	dl_bw_free(0, kHalf);
	EXPECT_EQ(rd->dl_bw.total_bw, 6 * kHalf);
	EXPECT_EQ(cpu_rq(3)->dl.extra_bw, kDefaultBw - 6 * (kHalf / kCpus));
	EXPECT_EQ(dl_bw_alloc(0, kHalf), 0);
}

TEST_F(DeadlineBw, ACpusetMayShrinkOnlyToWhatHoldsTheAdmitted)
{
	struct cpumask cur = {}, trial = {};

	ASSERT_EQ(fill_with_halves(), 7); // 3.5 admitted
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		cpumask_set_cpu(cpu, &cur);
	cpumask_copy(&trial, &cur);
	EXPECT_EQ(dl_cpuset_cpumask_can_shrink(&cur, &trial), 1);
	cpumask_clear_cpu(3, &trial); // 3 × 0.95 = 2.85
	EXPECT_EQ(dl_cpuset_cpumask_can_shrink(&cur, &trial), 0);
}

TEST_F(DeadlineBw, GlobalLimitCannotFallBelowTheAdmitted)
{
	ASSERT_EQ(fill_with_halves(), 7); // 3.5 admitted: 0.875 a CPU

	static const struct {
		int runtime;
		int result;
	} cases[] = {
		{ 850000, -EBUSY }, // 3.4
		{ 870000, -EBUSY }, // 3.48
		{ 880000, 0 },	    // 3.52
		{ -1, 0 },	    // unlimited
	};
	for (auto &c : cases) {
		sysctl_sched_rt_runtime = c.runtime;
		EXPECT_EQ(sched_dl_global_validate(), c.result) << c.runtime;
	}

	// Applied: 0.88 a CPU leaves room for no further half.
	sysctl_sched_rt_runtime = 880000;
	sched_dl_do_global();
	EXPECT_EQ(rd->dl_bw.bw, to_ratio(1000000, 880000));
	EXPECT_EQ(cpu_rq(2)->dl.max_bw, to_ratio(1000000, 880000));
	EXPECT_EQ(dl_bw_alloc(0, kHalf), -EBUSY);
}

TEST_F(DeadlineBw, UnlimitedBandwidthAdmitsEverything)
{
	sysctl_sched_rt_runtime = -1;
	ASSERT_EQ(sched_dl_global_validate(), 0);
	sched_dl_do_global();
	EXPECT_EQ(rd->dl_bw.bw, ~0ULL);
	EXPECT_EQ(cpu_rq(0)->dl.bw_ratio, 256u);
	EXPECT_EQ(cpu_rq(0)->dl.max_bw, 1ULL << 20);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(dl_bw_alloc(0, 1ULL << 20), 0) << i;
	EXPECT_EQ(rd->dl_bw.total_bw, 20ULL << 20);
}

} // namespace deadline_bw_test
