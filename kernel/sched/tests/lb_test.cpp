// The balancer's decisions on a simulated machine: run queues of ten CPUs
// whose counters and averages each case sets, one domain of two groups (the
// local one, with CPU 0, over a child level of single CPUs), and the
// verdict of the busiest-group choice with the imbalance it computes; the
// idle-scan depth of a last-level cache; the idlest group for a task; the
// busiest run queue; and which tasks may move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include <arch/smp.h>
#include <korvu/cpumask.h>
#include <korvu/kthread.h>

#include "../fair_lb.h"
#include "sim_cpu_units.h"

// What the image's scheduler core, idle class and kthread code answer or
// hold; the host library has none of them.
namespace lb_test {
std::set<const struct task_struct *> per_cpu_kthreads;
}

extern "C" {
const struct sched_class fair_sched_class = {};
unsigned int sysctl_sched_migration_cost = 500000;

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	return rq->curr == rq->idle && !rq->nr_running && !rq->ttwu_pending;
}

bool kthread_is_per_cpu(struct task_struct *p) { return lb_test::per_cpu_kthreads.count(p) != 0; }
}

namespace lb_test {

namespace {

const unsigned int kCpus = 10;

// The CPUs of one group: the first `busy` run `tasks` tasks each, with the
// given per-CPU fair averages; the rest are idle.
struct grp {
	unsigned int n;
	unsigned int busy;
	unsigned int tasks;
	unsigned long load, util, runnable;
	unsigned int cores; // 0: one per CPU
	int flags;
};

struct sched_group *new_group(unsigned int first, unsigned int n, unsigned int cores, int flags)
{
	auto *sg = (struct sched_group *)calloc(1, sizeof(struct sched_group) + cpumask_size());
	auto *sgc = (struct sched_group_capacity *)calloc(1, sizeof(struct sched_group_capacity) + cpumask_size());

	for (unsigned int i = first; i < first + n; i++) {
		cpumask_set_cpu(i, sched_group_span(sg));
		cpumask_set_cpu(i, (struct cpumask *)sgc->cpumask);
	}
	sg->group_weight = n;
	sg->cores = cores ? cores : n;
	sg->flags = flags;
	sg->sgc = sgc;
	sg->next = sg;
	sgc->capacity = SCHED_CAPACITY_SCALE * n;
	sgc->min_capacity = sgc->max_capacity = SCHED_CAPACITY_SCALE;
	return sg;
}

struct sched_domain *new_domain(int flags, std::vector<struct sched_group *> groups)
{
	auto *sd = (struct sched_domain *)calloc(1, sizeof(struct sched_domain) + cpumask_size());

	sd->flags = flags;
	sd->imbalance_pct = 117;
	sd->balance_interval = 8;
	sd->cache_nice_tries = 1;
	for (size_t i = 0; i < groups.size(); i++) {
		groups[i]->next = groups[(i + 1) % groups.size()];
		cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_group_span(groups[i]));
	}
	sd->groups = groups[0];
	sd->span_weight = cpumask_weight(sched_domain_span(sd));
	return sd;
}

void free_domain(struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;

	do {
		struct sched_group *next = sg->next;

		free(sg->sgc);
		free(sg);
		sg = next;
	} while (sg != sd->groups);
	free(sd);
}

// Ten CPUs, each with its per-CPU unit (run queue, relation masks, domain
// pointers).
class Machine : public ::testing::Test {
protected:
	SimCpuUnits<kCpus> units_;
	unsigned int saved_ids_ = 0;
	struct rq saved_rq0_;
	struct cpumask *saved_maps0_[3] = {};
	struct cpumask smt_[kCpus] = {}, l2c_[kCpus] = {}, llc_[kCpus] = {};
	struct task_struct idle_[kCpus] = {}, busy_[kCpus] = {};
	struct root_domain rd_ = {};
	struct sched_domain *sd_ = nullptr, *child_ = nullptr;
	struct cpumask cpus_ = {};

	void SetUp() override
	{
		ASSERT_TRUE(units_.map());
		memcpy((void *)&saved_rq0_, (void *)cpu_rq(0), sizeof(saved_rq0_));
		memset((void *)cpu_rq(0), 0, sizeof(struct rq));
		saved_maps0_[0] = per_cpu(cpu_sibling_map, 0);
		saved_maps0_[1] = per_cpu(cpu_l2c_shared_map, 0);
		saved_maps0_[2] = per_cpu(cpu_llc_shared_map, 0);
		saved_ids_ = nr_cpu_ids;
		nr_cpu_ids = kCpus;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			struct rq *rq = cpu_rq(cpu);

			rq->cpu = (int)cpu;
			rq->idle = rq->curr = &idle_[cpu];
			rq->cpu_capacity = SCHED_CAPACITY_SCALE;
			rq->rd = &rd_;
			raw_spin_lock_init(&rq->__lock);
			INIT_LIST_HEAD(&rq->cfs_tasks);
			cpumask_set_cpu(cpu, &cpus_);
			per_cpu(cpu_sibling_map, cpu) = &smt_[cpu];
			per_cpu(cpu_l2c_shared_map, cpu) = &l2c_[cpu];
			per_cpu(cpu_llc_shared_map, cpu) = &llc_[cpu];
		}
		place(0, kCpus, 1);
		share_llc(0, kCpus);
	}

	void TearDown() override
	{
		if (sd_)
			free_domain(sd_);
		if (child_)
			free_domain(child_);
		sd_ = child_ = nullptr;
		memcpy((void *)cpu_rq(0), (void *)&saved_rq0_, sizeof(saved_rq0_));
		per_cpu(cpu_sibling_map, 0) = saved_maps0_[0];
		per_cpu(cpu_l2c_shared_map, 0) = saved_maps0_[1];
		per_cpu(cpu_llc_shared_map, 0) = saved_maps0_[2];
		units_.unmap();
		nr_cpu_ids = saved_ids_;
	}

	// CPUs first .. first + n - 1 as cores of `threads` consecutive
	// CPUs, each core behind a level-2 cache of its own.
	void place(unsigned int first, unsigned int n, unsigned int threads)
	{
		for (unsigned int cpu = first; cpu < first + n; cpu++) {
			unsigned int core = first + (cpu - first) / threads * threads;

			cpumask_clear(&smt_[cpu]);
			for (unsigned int i = core; i < core + threads && i < first + n; i++)
				cpumask_set_cpu(i, &smt_[cpu]);
			cpumask_copy(&l2c_[cpu], &smt_[cpu]);
		}
	}

	// CPUs first .. first + n - 1 behind one last-level cache.
	void share_llc(unsigned int first, unsigned int n)
	{
		for (unsigned int cpu = first; cpu < first + n; cpu++) {
			cpumask_clear(&llc_[cpu]);
			for (unsigned int i = first; i < first + n; i++)
				cpumask_set_cpu(i, &llc_[cpu]);
		}
	}

	void fill(unsigned int first, const grp &g)
	{
		for (unsigned int i = 0; i < g.busy; i++) {
			struct rq *rq = cpu_rq(first + i);

			rq->curr = &busy_[first + i];
			rq->nr_running = g.tasks;
			rq->cfs.h_nr_queued = g.tasks;
			rq->cfs.avg.load_avg = g.load;
			rq->cfs.avg.util_avg = g.util;
			rq->cfs.avg.runnable_avg = g.runnable;
		}
	}

	// The local group holds CPUs 0 .. local.n - 1, the other group the
	// CPUs after them; the local group's capacity comes from a child level
	// of single CPUs, as the balancer refreshes it.
	void build(int sd_flags, const grp &local, const grp &other)
	{
		std::vector<struct sched_group *> singles;

		for (unsigned int i = 0; i < local.n; i++)
			singles.push_back(new_group(i, 1, 1, 0));
		child_ = new_domain(0, singles);
		sd_ = new_domain(sd_flags, { new_group(0, local.n, local.cores, local.flags),
					     new_group(local.n, other.n, other.cores, other.flags) });
		sd_->child = child_;
		// A group's cores share its CPUs evenly; a domain that shares
		// its cache has one last-level cache, else each group has its own.
		place(0, local.n, local.cores ? local.n / local.cores : 1);
		place(local.n, other.n, other.cores ? other.n / other.cores : 1);
		if (sd_flags & SD_SHARE_LLC) {
			share_llc(0, local.n + other.n);
		} else {
			share_llc(0, local.n);
			share_llc(local.n, other.n);
		}
		fill(0, local);
		fill(local.n, other);
	}

	struct lb_env env(enum cpu_idle_type idle)
	{
		struct lb_env e = {};

		e.sd = sd_;
		e.dst_cpu = 0;
		e.dst_rq = cpu_rq(0);
		e.dst_grpmask = group_balance_mask(sd_->groups);
		e.idle = idle;
		e.cpus = &cpus_;
		e.fbq_type = all;
		INIT_LIST_HEAD(&e.tasks);
		return e;
	}
};

// Each row: the domain, the two groups, the attempt's idle type, and the
// verdict: a busiest group or none, with the kind and size of the move.
struct src_case {
	const char *what;
	int sd_flags;
	unsigned int imb_numa_nr;
	enum cpu_idle_type idle;
	grp local, other;
	bool pulls;
	enum migration_type type;
	long imbalance;
};

const src_case src_cases[] = {
	{ "all other CPUs idle", SD_SHARE_LLC, 0, CPU_IDLE,
	  { 4, 1, 1, 1024, 300, 300 }, { 4, 0, 0, 0, 0, 0 }, false, migrate_load, 0 },
	{ "both overloaded, busiest within the imbalance margin", 0, 0, __CPU_NOT_IDLE,
	  { 2, 2, 2, 1000, 1024, 1024 }, { 2, 2, 2, 1100, 1024, 1024 }, false, migrate_load, 0 },
	{ "both overloaded, busiest past the margin: to the domain's average", 0, 0, __CPU_NOT_IDLE,
	  { 2, 2, 2, 1000, 1024, 1024 }, { 2, 2, 2, 1300, 1024, 1024 }, true, migrate_load, 300 },
	{ "busy destination and a busiest group that is not overloaded", SD_SHARE_LLC, 0, __CPU_NOT_IDLE,
	  { 4, 1, 1, 1024, 300, 300 }, { 4, 2, 2, 2048, 600, 600 }, false, migrate_load, 0 },
	{ "idle destination, same groups: half the idle difference", SD_SHARE_LLC, 0, CPU_IDLE,
	  { 4, 0, 0, 0, 0, 0 }, { 4, 2, 2, 2048, 600, 600 }, true, migrate_task, 1 },
	{ "one idle CPU more than the busiest group's is balanced", SD_SHARE_LLC, 0, CPU_IDLE,
	  { 4, 0, 0, 0, 0, 0 }, { 4, 1, 2, 2048, 600, 600 }, false, migrate_load, 0 },
	{ "two idle CPUs more: one task", SD_SHARE_LLC, 0, CPU_IDLE,
	  { 5, 0, 0, 0, 0, 0 }, { 4, 1, 2, 2048, 600, 600 }, true, migrate_task, 1 },
	{ "small imbalance kept on a NUMA node with room", SD_NUMA, 4, CPU_IDLE,
	  { 6, 2, 1, 1024, 300, 300 }, { 4, 2, 2, 2048, 600, 600 }, false, migrate_load, 0 },
	{ "the same imbalance across caches of one node", 0, 4, CPU_IDLE,
	  { 6, 2, 1, 1024, 300, 300 }, { 4, 2, 2, 2048, 600, 600 }, true, migrate_task, 1 },
	{ "overloaded busiest with more idle CPUs than local, in one cache", SD_SHARE_LLC, 0, CPU_IDLE,
	  { 4, 3, 1, 1024, 300, 300 }, { 4, 2, 3, 3072, 1024, 3072 }, false, migrate_load, 0 },
	{ "overloaded busiest across caches: fill the local spare capacity", 0, 0, CPU_IDLE,
	  { 4, 3, 1, 1024, 300, 300 }, { 4, 2, 3, 3072, 1024, 3072 }, true, migrate_util, 4096 - 900 },
	{ "busiest prefers siblings: tasks per core, rounded, shared", SD_SHARE_LLC, 0, CPU_IDLE,
	  { 2, 0, 0, 0, 0, 0, 2 },
	  { 4, 2, 3, 3072, 1024, 3072, 4, SD_PREFER_SIBLING }, true, migrate_task, 2 },
};

TEST_F(Machine, BusiestGroupAndImbalance)
{
	for (const auto &c : src_cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();
		build(c.sd_flags, c.local, c.other);
		sd_->imb_numa_nr = c.imb_numa_nr;

		struct lb_env e = env(c.idle);
		struct sched_group *busiest = sched_balance_find_src_group(&e);

		if (!c.pulls) {
			EXPECT_EQ(busiest, nullptr);
			EXPECT_EQ(e.imbalance, 0);
			continue;
		}
		EXPECT_EQ(busiest, sd_->groups->next);
		EXPECT_EQ(e.migration_type, c.type);
		EXPECT_EQ(e.imbalance, c.imbalance);
	}
}

// Packing by priority counts a CPU only while its whole core is idle,
// read through the sibling masks, unless the level is the core itself.
TEST_F(Machine, AsymPackingWaitsForAnIdleCore)
{
	// CPUs 0 and 1 are threads of one core; 2 and 3 have a core each.
	build(SD_ASYM_PACKING, { 2, 0, 0, 0, 0, 0, 1 }, { 2, 0, 0, 0, 0, 0 });
	EXPECT_TRUE(sched_use_asym_prio(sd_, 0));
	fill(1, { 1, 1, 1, 1024, 300, 300 });
	EXPECT_FALSE(sched_use_asym_prio(sd_, 0));
	EXPECT_TRUE(sched_use_asym_prio(sd_, 2));
	fill(3, { 1, 1, 1, 1024, 300, 300 });
	EXPECT_TRUE(sched_use_asym_prio(sd_, 2));
	sd_->flags |= SD_SHARE_CPUCAPACITY;
	EXPECT_TRUE(sched_use_asym_prio(sd_, 0));
	sd_->flags &= ~SD_ASYM_PACKING;
	EXPECT_FALSE(sched_use_asym_prio(sd_, 0));
}

// An earlier pass that could not move pinned tasks marked the group: it is
// the busiest whatever its load, and one task moves.
TEST_F(Machine, ImbalancedGroupIsForced)
{
	build(SD_SHARE_LLC, { 4, 4, 1, 1024, 300, 300 }, { 4, 1, 2, 2048, 600, 600 });
	sd_->groups->next->sgc->imbalance = 1;
	struct lb_env e = env(__CPU_NOT_IDLE);

	EXPECT_EQ(sched_balance_find_src_group(&e), sd_->groups->next);
	EXPECT_EQ(e.migration_type, migrate_task);
	EXPECT_EQ(e.imbalance, 1);
}

// The local group's capacity is what real-time and deadline work leave of
// its CPUs, never below 1 per CPU.
TEST_F(Machine, LocalCapacityFollowsOtherClasses)
{
	build(SD_SHARE_LLC, { 2, 0, 0, 0, 0, 0 }, { 2, 0, 0, 0, 0, 0 });
	cpu_rq(0)->avg_rt.util_avg = 300;
	cpu_rq(0)->avg_dl.util_avg = 100;
	update_group_capacity(child_, 0);
	EXPECT_EQ(cpu_rq(0)->cpu_capacity, 624u);

	// The lowest level measures the CPU itself, never below 1.
	struct sched_domain *one = new_domain(0, { new_group(1, 1, 1, 0) });

	cpu_rq(1)->avg_rt.util_avg = 2000;
	update_group_capacity(one, 1);
	EXPECT_EQ(cpu_rq(1)->cpu_capacity, 1u);
	EXPECT_EQ(one->groups->sgc->capacity, 1u);
	free_domain(one);

	// The level above sums its child's groups.
	child_->groups->next->sgc->capacity = 1;
	child_->groups->next->sgc->min_capacity = 1;
	child_->groups->next->sgc->max_capacity = 1;
	update_group_capacity(sd_, 0);
	EXPECT_EQ(sd_->groups->sgc->capacity, 625u);
	EXPECT_EQ(sd_->groups->sgc->min_capacity, 1u);
	EXPECT_EQ(sd_->groups->sgc->max_capacity, 624u);
}

// The wake-up search may probe fewer CPUs as the cache's utilisation
// rises, none at 100/117 of capacity.
TEST_F(Machine, IdleScanDepthFollowsUtilisation)
{
	struct sched_domain_shared shared = {};
	const struct {
		unsigned long util_per_cpu;
		int depth;
	} rows[] = { { 0, 8 }, { 512, 5 }, { 900, 0 } };

	for (const auto &r : rows) {
		SCOPED_TRACE(r.util_per_cpu);
		TearDown();
		SetUp();
		build(SD_SHARE_LLC, { 4, 4, 1, 100, r.util_per_cpu, 100 }, { 4, 4, 1, 100, r.util_per_cpu, 100 });
		per_cpu(sd_llc_size, 0) = 8;
		rcu_assign_pointer(per_cpu(sd_llc_shared, 0), &shared);
		shared.nr_idle_scan = -1;

		struct lb_env e = env(CPU_IDLE);

		sched_balance_find_src_group(&e);
		EXPECT_EQ(shared.nr_idle_scan, r.depth);

		// New-idle attempts run too often to write it.
		shared.nr_idle_scan = -1;
		e = env(CPU_NEWLY_IDLE);
		sched_balance_find_src_group(&e);
		EXPECT_EQ(shared.nr_idle_scan, -1);
	}
	rcu_assign_pointer(per_cpu(sd_llc_shared, 0), nullptr);
	per_cpu(sd_llc_size, 0) = 0;
}

// The idlest group for a task not yet on any of these CPUs.
TEST_F(Machine, IdlestGroupForATask)
{
	const struct {
		const char *what;
		grp local, other;
		bool elsewhere;
	} rows[] = {
		{ "more idle CPUs elsewhere", { 4, 2, 1, 1024, 300, 300 }, { 4, 1, 1, 1024, 300, 300 }, true },
		{ "as many idle CPUs: stay", { 4, 1, 1, 1024, 300, 300 }, { 4, 1, 1, 1024, 300, 300 }, false },
		{ "local busier in type", { 2, 2, 3, 3000, 1024, 1024 }, { 2, 1, 1, 1024, 300, 300 }, true },
		{ "both overloaded within the margin", { 2, 2, 3, 3000, 1024, 1024 }, { 2, 2, 3, 2900, 1024, 1024 },
		  false },
		{ "both overloaded past the margin", { 2, 2, 3, 3000, 1024, 1024 }, { 2, 2, 3, 2000, 1024, 1024 }, true },
	};
	struct task_struct p = {};
	struct cpumask all = {};

	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		cpumask_set_cpu(cpu, &all);
	p.cpus_ptr = &all;
	p.nr_cpus_allowed = kCpus;

	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		SetUp();
		build(SD_SHARE_LLC, r.local, r.other);
		sd_->groups->next->sgc->capacity = SCHED_CAPACITY_SCALE * r.other.n;
		sd_->groups->sgc->capacity = SCHED_CAPACITY_SCALE * r.local.n;
		EXPECT_EQ(sched_balance_find_dst_group(sd_, &p, 0), r.elsewhere ? sd_->groups->next : nullptr);
	}

	// A task that may not run in the local group goes to the other.
	cpumask_clear(&all);
	cpumask_set_cpu(3, &all);
	EXPECT_EQ(sched_balance_find_dst_group(sd_, &p, 0), sd_->groups->next);
}

// The busiest queue of a group by the kind of move.
TEST_F(Machine, BusiestRunQueue)
{
	build(0, { 2, 0, 0, 0, 0, 0 }, { 4, 0, 0, 0, 0, 0 });
	const struct {
		unsigned int nr;
		unsigned long load, capacity;
	} qs[] = { { 1, 5000, 1024 }, { 3, 900, 1024 }, { 2, 800, 512 }, { 4, 1000, 1024 } };

	for (unsigned int i = 0; i < 4; i++) {
		struct rq *rq = cpu_rq(2 + i);

		rq->nr_running = rq->cfs.h_nr_queued = qs[i].nr;
		rq->cfs.avg.load_avg = qs[i].load;
		rq->cpu_capacity = qs[i].capacity;
	}
	struct lb_env e = env(CPU_IDLE);
	struct sched_group *other = sd_->groups->next;

	// By load per capacity; the lone task bigger than the imbalance is
	// left where it is.
	e.migration_type = migrate_load;
	e.imbalance = 1000;
	EXPECT_EQ(sched_balance_find_src_rq(&e, other), cpu_rq(4));
	// By the number of fair tasks.
	e.migration_type = migrate_task;
	EXPECT_EQ(sched_balance_find_src_rq(&e, other), cpu_rq(5));
	// CPUs no longer eligible as sources are skipped.
	cpumask_clear_cpu(5, e.cpus);
	EXPECT_EQ(sched_balance_find_src_rq(&e, other), cpu_rq(3));
}

// Which task may move from CPU 2 to CPU 0, and what the attempt learns.
TEST_F(Machine, CanMigrateTask)
{
	build(0, { 2, 0, 0, 0, 0, 0 }, { 2, 1, 2, 2048, 600, 600 });
	struct rq *src = cpu_rq(2);
	struct cpumask only_other = {}, local_but_dst = {}, all = {};

	cpumask_set_cpu(2, &only_other);
	cpumask_set_cpu(1, &local_but_dst);
	cpumask_set_cpu(2, &local_but_dst);
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		cpumask_set_cpu(cpu, &all);
	src->clock_task = 10000000;
	src->clock_update_flags = RQCF_UPDATED;

	const unsigned int saved_cost = sysctl_sched_migration_cost;
	const struct {
		const char *what;
		const struct cpumask *allowed;
		bool per_cpu_kthread, running, idle_policy, other_class, smt;
		u64 ran_ago;
		unsigned int cost, failed;
		enum cpu_idle_type idle;
		unsigned int active;
		int ok;
		unsigned int flags;
		int new_dst;
		bool hot_mark;
	} rows[] = {
		{ "cold task", &all, false, false, false, false, false, 5000000, 500000, 0, CPU_IDLE, 0, 1, 0, -1, false },
		{ "per-CPU kernel thread", &all, true, false, false, false, false, 5000000, 500000, 0, CPU_IDLE, 0, 0,
		  LB_ALL_PINNED, -1, false },
		{ "pinned elsewhere", &only_other, false, false, false, false, false, 5000000, 500000, 0, CPU_IDLE, 0,
		  0, LB_ALL_PINNED | LB_SOME_PINNED, -1, false },
		{ "allowed on another local CPU", &local_but_dst, false, false, false, false, false, 5000000, 500000, 0,
		  CPU_IDLE, 0, 0, LB_ALL_PINNED | LB_SOME_PINNED | LB_DST_PINNED, 1, false },
		{ "no other destination when new-idle", &local_but_dst, false, false, false, false, false, 5000000,
		  500000, 0, CPU_NEWLY_IDLE, 0, 0, LB_ALL_PINNED | LB_SOME_PINNED, -1, false },
		{ "running", &all, false, true, false, false, false, 5000000, 500000, 0, CPU_IDLE, 0, 0, 0, -1, false },
		{ "recently run: hot", &all, false, false, false, false, false, 100000, 500000, 0, CPU_IDLE, 0, 0, 0, -1,
		  false },
		{ "hot, but balancing keeps failing", &all, false, false, false, false, false, 100000, 500000, 2,
		  CPU_IDLE, 0, 1, 0, -1, true },
		{ "hot ignored by an active push", &all, false, false, false, false, false, 100000, 500000, 0, CPU_IDLE,
		  LB_ACTIVE, 1, LB_ACTIVE, -1, false },
		{ "cost 0: nothing is hot", &all, false, false, false, false, false, 0, 0, 0, CPU_IDLE, 0, 1, 0, -1,
		  false },
		{ "cost all ones: everything is hot", &all, false, false, false, false, false, 9000000, UINT_MAX, 0,
		  CPU_IDLE, 0, 0, 0, -1, false },
		{ "idle policy is never hot", &all, false, false, true, false, false, 100000, 500000, 0, CPU_IDLE, 0, 1,
		  0, -1, false },
		{ "another class is never hot", &all, false, false, false, true, false, 100000, 500000, 0, CPU_IDLE, 0,
		  1, 0, -1, false },
		{ "SMT siblings share the cache", &all, false, false, false, false, true, 100000, 500000, 0, CPU_IDLE, 0,
		  1, 0, -1, false },
	};
	struct sched_class other_class = {};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct task_struct p = {};
		struct lb_env e = env(r.idle);

		p.cpus_ptr = r.allowed;
		p.on_cpu = r.running;
		p.policy = r.idle_policy ? SCHED_IDLE : SCHED_NORMAL;
		p.sched_class = r.other_class ? &other_class : &fair_sched_class;
		p.se.cfs_rq = &src->cfs;
		p.se.exec_start = src->clock_task - r.ran_ago;
		p.sched_task_hot = 1;
		if (r.per_cpu_kthread)
			per_cpu_kthreads.insert(&p);
		sysctl_sched_migration_cost = r.cost;
		sd_->nr_balance_failed = r.failed;
		sd_->flags = r.smt ? SD_SHARE_CPUCAPACITY : 0;
		e.src_cpu = 2;
		e.src_rq = src;
		e.new_dst_cpu = -1;
		e.flags = LB_ALL_PINNED | r.active;

		raw_spin_lock(&src->__lock);
		EXPECT_EQ(can_migrate_task(&p, &e), r.ok);
		raw_spin_unlock(&src->__lock);
		EXPECT_EQ(e.flags, r.flags);
		EXPECT_EQ(e.new_dst_cpu, r.new_dst);
		EXPECT_EQ(p.sched_task_hot, r.hot_mark);
		per_cpu_kthreads.clear();
	}
	sysctl_sched_migration_cost = saved_cost;
}


// When a failed pull asks the busiest CPU's stopper to push its running
// task instead.
TEST_F(Machine, NeedActiveBalance)
{
	build(0, { 2, 0, 0, 0, 0, 0 }, { 2, 1, 1, 1024, 600, 600 });
	const struct {
		const char *what;
		enum cpu_idle_type idle;
		enum migration_type type;
		unsigned int failed;
		unsigned long src_capacity;
		int push;
	} rows[] = {
		{ "pulls failing, within the cache tries", CPU_IDLE, migrate_task, 3, 1024, 0 },
		{ "pulls failing past the cache tries", CPU_IDLE, migrate_task, 4, 1024, 1 },
		{ "load moves never push on failures", CPU_IDLE, migrate_load, 9, 1024, 0 },
		{ "a misfit task always goes", __CPU_NOT_IDLE, migrate_misfit, 0, 1024, 1 },
		{ "lone task on a CPU that lost capacity", CPU_IDLE, migrate_load, 0, 600, 1 },
		{ "the same, asked by a busy CPU", __CPU_NOT_IDLE, migrate_load, 0, 600, 0 },
		{ "lost less than the margin", CPU_IDLE, migrate_load, 0, 1000, 0 },
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct lb_env e = env(r.idle);

		e.src_cpu = 2;
		e.src_rq = cpu_rq(2);
		e.migration_type = r.type;
		sd_->nr_balance_failed = r.failed;
		cpu_rq(2)->cpu_capacity = r.src_capacity;
		EXPECT_EQ(need_active_balance(&e), r.push);
	}
}

} // namespace

} // namespace lb_test
