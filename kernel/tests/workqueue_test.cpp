// The work-queue rules that need no thread: limits and their clamping, the
// per-node shares of an unbound queue's limit, idle-worker culling, the
// CPU-hog threshold, affinity-scope names, pod tables built from made-up
// topologies, the pod mask each CPU's unbound pool gets, and the matching
// of unbound pool attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/slab.h>

#include "../workqueue_internal.h"

namespace workqueue_test {

namespace {

TEST(WorkqueueLimits, MaxActiveIsClampedWithAMessage)
{
	struct Case {
		int requested;
		unsigned int flags;
		int expected;
		bool warns;
	} cases[] = {
		{1, 0, 1, false},
		{256, 0, 256, false},
		{512, 0, 512, false},
		{512, WQ_UNBOUND, 512, false},
		{1000, 0, 512, true},
		{1000, WQ_UNBOUND, 512, true},
		{-1, 0, 1, true},
		{0, 0, 1, true},
	};
	for (const Case &c : cases) {
		LogCapture log;

		EXPECT_EQ(wq_clamp_max_active(c.requested, c.flags, "wq_x"), c.expected) << c.requested;
		std::string expected = "workqueue: max_active " + std::to_string(c.requested) +
				       " requested for wq_x is out of range, clamping between 1 and 512\n";
		EXPECT_EQ(log.text().find(expected) != std::string::npos, c.warns) << c.requested << log.text();
	}
}

TEST(WorkqueueLimits, NodeSharesFollowTheirCpus)
{
	struct Case {
		int max_active, min_active, node_cpus, total_cpus, expected;
	} cases[] = {
		{256, 8, 3, 4, 192}, /* three of four online CPUs on the node */
		{256, 8, 1, 4, 64},
		{256, 8, 0, 4, 8},   /* a node without CPUs still gets min_active */
		{10, 1, 1, 3, 4},    /* rounded up, so shares may add up to more */
		{16, 8, 1, 4, 8},    /* min_active above the share wins */
		{256, 8, 4, 4, 256},
		{256, 8, 2, 0, 8},   /* no CPU online at all */
	};
	for (const Case &c : cases)
		EXPECT_EQ(wq_node_max_active(c.max_active, c.min_active, c.node_cpus, c.total_cpus), c.expected)
			<< c.max_active << " " << c.node_cpus << "/" << c.total_cpus;
}

TEST(WorkqueueLimits, IdleWorkersAreCulledOnlyBeyondTheRatio)
{
	struct Case {
		int nr_idle, nr_workers;
		bool manager, expected;
	} cases[] = {
		{2, 2, false, false}, /* two idle workers are always kept */
		{2, 100, false, false},
		{3, 7, false, true},  /* 3 idle, 4 busy: (3-2)*4 >= 4 */
		{3, 8, false, false}, /* 3 idle, 5 busy */
		{2, 7, true, true},   /* the manager counts as idle */
		{6, 6, false, true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(wq_too_many_workers(c.nr_idle, c.nr_workers, c.manager), c.expected)
			<< c.nr_idle << "/" << c.nr_workers << " manager " << c.manager;
}

TEST(WorkqueueLimits, CpuHogThresholdFollowsBogoMips)
{
	struct Case {
		unsigned long lpj, thresh_us;
	} cases[] = {
		{4000000, 20000},   /* BogoMIPS 2,000 */
		{1000000, 80000},   /* BogoMIPS 500 */
		{20000000, 10000},  /* BogoMIPS 10,000: the 10 ms floor */
		{8000000, 10000},   /* BogoMIPS 4,000 exactly */
		{0, 1000000},       /* unknown speed: capped at one second */
	};
	for (const Case &c : cases)
		EXPECT_EQ(wq_intensive_thresh_from_lpj(c.lpj), c.thresh_us) << c.lpj;
}

TEST(WorkqueueAffinity, ScopeNamesMatchByPrefixIgnoringCase)
{
	struct Case {
		const char *text;
		int expected;
	} cases[] = {
		{"default", WQ_AFFN_DFL}, {"cpu", WQ_AFFN_CPU},	      {"smt", WQ_AFFN_SMT},
		{"cache", WQ_AFFN_CACHE}, {"CACHE\n", WQ_AFFN_CACHE}, {"numa", WQ_AFFN_NUMA},
		{"system", WQ_AFFN_SYSTEM}, {"cpus", WQ_AFFN_CPU},    {"sys", -EINVAL},
		{"", -EINVAL},            {"node", -EINVAL},
	};
	for (const Case &c : cases)
		EXPECT_EQ(parse_affn_scope(c.text), c.expected) << '"' << c.text << '"';
}

constexpr unsigned int kCpus = 8;

// A made-up machine of eight processors; the pod tables built on it are
// freed after each test and the system table is left empty.
class Pods : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_ids_ = nr_cpu_ids;
		nr_cpu_ids = kCpus;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			set_cpu_possible(cpu, true);
		attrs_ = alloc_workqueue_attrs();
		ASSERT_NE(attrs_, nullptr);
		ASSERT_TRUE(zalloc_cpumask_var(&online_, GFP_KERNEL));
		cpumask_copy(online_, cpu_possible_mask);
	}

	void TearDown() override
	{
		for (struct wq_pod_type &pt : wq_pod_types)
			free_pods(&pt);
		wq_affn_dfl = WQ_AFFN_CACHE;
		free_workqueue_attrs(attrs_);
		free_cpumask_var(online_);
		for (unsigned int cpu = 1; cpu < kCpus; cpu++)
			set_cpu_possible(cpu, false);
		nr_cpu_ids = saved_ids_;
	}

	static void free_pods(struct wq_pod_type *pt)
	{
		for (int pod = 0; pod < pt->nr_pods; pod++)
			free_cpumask_var(pt->pod_cpus[pod]);
		kfree(pt->pod_cpus);
		kfree(pt->pod_node);
		kfree(pt->cpu_pod);
		*pt = {};
	}

	static std::string mask_str(const struct cpumask *mask)
	{
		std::string s;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			if (cpumask_test_cpu(cpu, mask))
				s += (s.empty() ? "" : ",") + std::to_string(cpu);
		return s;
	}

	static std::vector<std::string> pods(const struct wq_pod_type *pt)
	{
		std::vector<std::string> v;
		for (int pod = 0; pod < pt->nr_pods; pod++)
			v.push_back(mask_str(pt->pod_cpus[pod]));
		return v;
	}

	static void set_mask(struct cpumask *mask, std::initializer_list<unsigned int> cpus)
	{
		cpumask_clear(mask);
		for (unsigned int cpu : cpus)
			cpumask_set_cpu(cpu, mask);
	}

	unsigned int saved_ids_ = 0;
	struct workqueue_attrs *attrs_ = nullptr;
	cpumask_var_t online_ = nullptr;
};

bool smt_pairs(int cur, int pre) { return cur / 2 == pre / 2; }
bool same_parity(int cur, int pre) { return cur % 2 == pre % 2; }
bool never(int cur, int pre) { return false; }
bool always(int cur, int pre) { return true; }
int node_of_half(int cpu) { return cpu / 4; }
int no_node(int cpu) { return -1; }

TEST_F(Pods, TablesGroupCpusByTheFirstSharingPredecessor)
{
	struct Case {
		bool (*share)(int, int);
		std::vector<std::string> pods;
		std::vector<int> cpu_pod;
	} cases[] = {
		{never, {"0", "1", "2", "3", "4", "5", "6", "7"}, {0, 1, 2, 3, 4, 5, 6, 7}},
		{smt_pairs, {"0,1", "2,3", "4,5", "6,7"}, {0, 0, 1, 1, 2, 2, 3, 3}},
		/* Pods need not be contiguous: CPU 2 joins CPU 0's pod. */
		{same_parity, {"0,2,4,6", "1,3,5,7"}, {0, 1, 0, 1, 0, 1, 0, 1}},
		{always, {"0,1,2,3,4,5,6,7"}, {0, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		struct wq_pod_type pt = {};

		wq_init_pod_type(&pt, c.share, node_of_half);
		EXPECT_EQ(pods(&pt), c.pods);
		EXPECT_EQ(std::vector<int>(pt.cpu_pod, pt.cpu_pod + kCpus), c.cpu_pod);
		for (int pod = 0; pod < pt.nr_pods; pod++)
			EXPECT_EQ(pt.pod_node[pod], node_of_half((int)cpumask_last(pt.pod_cpus[pod])));
		free_pods(&pt);
	}
}

TEST_F(Pods, EachCpuGetsItsPodWithinTheAllowedCpus)
{
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_SYSTEM], always, no_node);
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_SMT], smt_pairs, node_of_half);
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], smt_pairs, node_of_half);
	free_pods(&wq_pod_types[WQ_AFFN_NUMA]);
	wq_init_pod_type(&wq_pod_types[WQ_AFFN_NUMA], [](int cur, int pre) { return cur / 4 == pre / 4; },
			 node_of_half);

	struct Case {
		enum wq_affn_scope scope;
		std::initializer_list<unsigned int> allowed, online;
		int cpu;
		std::string expected;
	} cases[] = {
		{WQ_AFFN_SMT, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 3, "2,3"},
		{WQ_AFFN_NUMA, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 5, "4,5,6,7"},
		/* The pod is cut down to the allowed CPUs. */
		{WQ_AFFN_NUMA, {1, 2, 6}, {0, 1, 2, 3, 4, 5, 6, 7}, 0, "1,2"},
		/* A pod with no allowed CPU online falls back to the whole set. */
		{WQ_AFFN_SMT, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 4, 5, 6, 7}, 2, "0,1,2,3,4,5,6,7"},
		{WQ_AFFN_SMT, {0, 1, 5}, {0, 1, 2, 3, 4, 5, 6, 7}, 3, "0,1,5"},
		/* Scopes whose table is not built yet use the system table. */
		{WQ_AFFN_CACHE, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 6, "0,1,2,3,4,5,6,7"},
		/* The default scope is wq_affn_dfl's, set to SMT below. */
		{WQ_AFFN_DFL, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, 7, "6,7"},
	};
	wq_affn_dfl = WQ_AFFN_SMT;
	for (const Case &c : cases) {
		attrs_->affn_scope = c.scope;
		set_mask(attrs_->cpumask, c.allowed);
		set_mask(online_, c.online);
		wq_calc_pod_cpumask(attrs_, c.cpu, online_);
		EXPECT_EQ(mask_str(attrs_->__pod_cpumask), c.expected) << "scope " << c.scope << " cpu " << c.cpu;
	}
}

TEST_F(Pods, EffectiveMaskFallsBackToTheUnboundMask)
{
	cpumask_var_t unbound;

	ASSERT_TRUE(zalloc_cpumask_var(&unbound, GFP_KERNEL));
	set_mask(unbound, {4, 5, 6, 7});
	set_mask(attrs_->cpumask, {2, 3, 4});
	wqattrs_actualize_cpumask(attrs_, unbound);
	EXPECT_EQ(mask_str(attrs_->cpumask), "4");
	set_mask(attrs_->cpumask, {0, 1});
	wqattrs_actualize_cpumask(attrs_, unbound);
	EXPECT_EQ(mask_str(attrs_->cpumask), "4,5,6,7");
	free_cpumask_var(unbound);
}

TEST_F(Pods, PoolsMatchOnNiceStrictnessAndMasks)
{
	struct workqueue_attrs *other = alloc_workqueue_attrs();

	ASSERT_NE(other, nullptr);
	auto make = [this](struct workqueue_attrs *a, int nice, bool strict, std::initializer_list<unsigned int> cpus,
			   std::initializer_list<unsigned int> pod) {
		a->nice = nice;
		a->affn_strict = strict;
		set_mask(a->cpumask, cpus);
		set_mask(a->__pod_cpumask, pod);
		a->affn_scope = WQ_AFFN_NUMA;
		wqattrs_clear_for_pool(a);
	};

	/* Strict pools differ only by their pod. */
	make(attrs_, 0, true, {0, 1, 2, 3}, {2, 3});
	make(other, 0, true, {2, 3, 4, 5}, {2, 3});
	EXPECT_TRUE(wqattrs_equal(attrs_, other));
	EXPECT_EQ(wqattrs_hash(attrs_), wqattrs_hash(other));
	EXPECT_EQ(attrs_->affn_scope, WQ_AFFN_NR_TYPES);

	/* Non-strict pools also differ by the CPUs they may move to. */
	make(attrs_, 0, false, {0, 1, 2, 3}, {2, 3});
	make(other, 0, false, {2, 3, 4, 5}, {2, 3});
	EXPECT_FALSE(wqattrs_equal(attrs_, other));
	make(other, 0, false, {0, 1, 2, 3}, {2, 3});
	EXPECT_TRUE(wqattrs_equal(attrs_, other));
	EXPECT_EQ(wqattrs_hash(attrs_), wqattrs_hash(other));

	make(other, -20, false, {0, 1, 2, 3}, {2, 3});
	EXPECT_FALSE(wqattrs_equal(attrs_, other));
	make(other, 0, true, {0, 1, 2, 3}, {2, 3});
	EXPECT_FALSE(wqattrs_equal(attrs_, other));
	free_workqueue_attrs(other);
}

} // namespace

} // namespace workqueue_test
