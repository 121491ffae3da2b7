// Concurrency IDs on a simulated machine: four CPUs whose run queues switch
// between their idle tasks and six threads of one address space, threads
// that migrate while off their CPU, remote reclaims and reclaim scans, in
// random order. After every step the ID state must hold together: each
// slot's ID taken in the mask and no other (no ID lost, none owned twice),
// every running thread holding its CPU slot's ID, below the CPU count and
// unique among the running threads, and a fresh allocation giving the
// lowest free ID.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include <korvu/cpumask.h>
#include <korvu/jiffies.h>
#include <korvu/sched/mm.h>

#include "../sched.h"
#include "sim_cpu_units.h"

namespace mm_cid_test {

namespace {

const unsigned int kCpus = 4;
const int kThreads = 6;

// The address space's slots: a static per-CPU variable, which each
// simulated CPU's unit holds a copy of.
DEFINE_PER_CPU(struct mm_cid, slots);

// Four CPUs, each with its per-CPU unit (run queue, slot).
class MmCid : public ::testing::Test {
protected:
	SimCpuUnits<kCpus> units_;
	unsigned int saved_ids_ = 0;
	struct cpumask saved_possible_ = {};
	struct rq saved_rq0_;
	struct task_struct idle_[kCpus] = {};
	struct task_struct thr_[kThreads] = {};
	struct mm_struct *mm_ = nullptr;
	struct cpumask free_ = {};

	void SetUp() override
	{
		ASSERT_TRUE(units_.map());
		memcpy((void *)&saved_rq0_, (void *)cpu_rq(0), sizeof(saved_rq0_));
		memset((void *)cpu_rq(0), 0, sizeof(struct rq));
		saved_ids_ = nr_cpu_ids;
		nr_cpu_ids = kCpus;
		cpumask_copy(&saved_possible_, cpu_possible_mask);
		mm_ = (struct mm_struct *)aligned_alloc(alignof(struct mm_struct), sizeof(struct mm_struct));
		ASSERT_NE(mm_, nullptr);
		memset((void *)mm_, 0, sizeof(struct mm_struct));
		mm_->pcpu_cid = &slots;
		atomic_set(&mm_->mm_users, kThreads);
		cpumask_clear(mm_cidmask(mm_));
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			struct rq *rq = cpu_rq(cpu);

			set_cpu_possible(cpu, true);
			rq->cpu = (int)cpu;
			rq->idle = rq->curr = &idle_[cpu];
			rq->clock = 1000;
			raw_spin_lock_init(&rq->__lock);
			slot(cpu)->cid = MM_CID_UNSET;
			slot(cpu)->time = 0;
			idle_[cpu].mm_cid = -1;
			idle_[cpu].thread_info.cpu = cpu;
		}
		for (int i = 0; i < kThreads; i++) {
			struct task_struct *t = &thr_[i];

			t->mm = mm_;
			t->mm_cid = t->last_mm_cid = t->migrate_from_cpu = -1;
			t->mm_cid_active = 1;
			t->nr_cpus_allowed = kCpus;
			t->thread_info.cpu = (unsigned int)i % kCpus;
		}
	}

	void TearDown() override
	{
		free(mm_);
		memcpy((void *)cpu_rq(0), (void *)&saved_rq0_, sizeof(saved_rq0_));
		units_.unmap();
		nr_cpu_ids = saved_ids_;
		cpumask_copy(&__cpu_possible_mask, &saved_possible_);
	}

	struct mm_cid *slot(unsigned int cpu) { return per_cpu_ptr(mm_->pcpu_cid, cpu); }

	bool running(const struct task_struct *t)
	{
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			if (cpu_rq(cpu)->curr == t)
				return true;
		return false;
	}

	// The context switch's part on cpu, to next. Returns the ID next got.
	int switch_to(unsigned int cpu, struct task_struct *next)
	{
		struct rq *rq = cpu_rq(cpu);
		struct task_struct *prev = rq->curr;
		struct rq_flags rf;

		rq_lock_irqsave(rq, &rf);
		rq->clock += 1000000;
		WRITE_ONCE(rq->curr, next);
		mm_cid_switch(rq, prev, next);
		rq_unlock_irqrestore(rq, &rf);
		return next->mm_cid;
	}

	// A thread that is off its CPU moves to dst, as set_task_cpu and the
	// migrated enqueue do it.
	void migrate(struct task_struct *t, unsigned int dst)
	{
		struct rq *rq = cpu_rq(dst);
		struct rq_flags rf;

		sched_mm_cid_migrate_from(t);
		t->thread_info.cpu = dst;
		rq_lock_irqsave(rq, &rf);
		sched_mm_cid_migrate_to(rq, t);
		rq_unlock_irqrestore(rq, &rf);
	}

	// One reclaim scan, run by a thread of the space that is not among
	// the simulated ones.
	void scan()
	{
		struct task_struct *me = current;
		struct mm_struct *saved_mm = me->mm;
		int saved_active = me->mm_cid_active;

		me->mm = mm_;
		me->mm_cid_active = 0;
		me->cid_work.next = &me->cid_work;
		mm_->mm_cid_next_scan = jiffies - 1;
		task_mm_cid_work(&me->cid_work);
		me->mm = saved_mm;
		me->mm_cid_active = saved_active;
	}

	void check_invariants(const char *step)
	{
		std::set<int> owned;

		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			int cid = slot(cpu)->cid;

			if (cid == MM_CID_UNSET)
				continue;
			cid &= ~(int)MM_CID_LAZY_PUT;
			ASSERT_GE(cid, 0) << step;
			ASSERT_LT(cid, (int)kCpus) << step;
			ASSERT_TRUE(owned.insert(cid).second) << step << ": ID " << cid << " in two slots";
		}
		for (int cid = 0; cid < (int)kCpus; cid++)
			ASSERT_EQ(cpumask_test_cpu((unsigned int)cid, mm_cidmask(mm_)), owned.count(cid) == 1)
				<< step << ": mask and slots disagree on ID " << cid;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			struct task_struct *t = cpu_rq(cpu)->curr;

			if (t->mm != mm_)
				continue;
			ASSERT_EQ(t->mm_cid, slot(cpu)->cid & ~(int)MM_CID_LAZY_PUT)
				<< step << ": running thread lost its slot's ID";
		}
		for (int i = 0; i < kThreads; i++) {
			if (!running(&thr_[i])) {
				ASSERT_EQ(thr_[i].mm_cid, -1) << step << ": a thread off its CPU holds an ID";
			}
		}
	}
};

TEST_F(MmCid, ALoneThreadKeepsIdZeroAsItMoves)
{
	struct task_struct *t = &thr_[0];

	for (int round = 0; round < 3; round++) {
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			if (task_cpu(t) != cpu)
				migrate(t, cpu);
			EXPECT_EQ(switch_to(cpu, t), 0);
			check_invariants("run");
			switch_to(cpu, &idle_[cpu]);
		}
	}
	EXPECT_EQ(cpumask_weight(mm_cidmask(mm_)), 1U);
}

TEST_F(MmCid, TwoRunningThreadsGetZeroAndOne)
{
	EXPECT_EQ(switch_to(0, &thr_[0]), 0);
	EXPECT_EQ(switch_to(1, &thr_[1]), 1);
	check_invariants("both running");
	// thr_[0] leaves CPU 0; with nothing of the space running there its
	// ID follows it to CPU 2.
	switch_to(0, &idle_[0]);
	migrate(&thr_[0], 2);
	EXPECT_EQ(switch_to(2, &thr_[0]), 0);
	EXPECT_EQ(slot(0)->cid, MM_CID_UNSET);
	check_invariants("moved");
}

TEST_F(MmCid, AReclaimedIdOfARunningThreadStaysUntilItLeaves)
{
	EXPECT_EQ(switch_to(0, &thr_[0]), 0);
	sched_mm_cid_remote_clear(mm_, slot(0), 0);
	// Marked lazy-put, still owned: the thread runs on with it.
	EXPECT_EQ(slot(0)->cid, 0 | (int)MM_CID_LAZY_PUT);
	check_invariants("lazy");
	// Leaving settles it: the ID goes back.
	switch_to(0, &idle_[0]);
	EXPECT_EQ(slot(0)->cid, MM_CID_UNSET);
	EXPECT_TRUE(cpumask_empty(mm_cidmask(mm_)));
}

TEST_F(MmCid, RandomSwitchesMovesAndReclaimsKeepTheIdsConsistent)
{
	std::mt19937 rng(12345);

	for (int step = 0; step < 20000; step++) {
		unsigned int cpu = rng() % kCpus;
		char what[64] = "no step";

		// With fewer users than CPUs a move compacts the IDs even onto a
		// CPU that holds one; with as many, it leaves them.
		atomic_set(&mm_->mm_users, (step / 2500) % 2 ? kThreads : 2);

		switch (rng() % 8) {
		case 0:
		case 1:
		case 2: {
			// Switch cpu to a thread queued there, or to idle.
			struct task_struct *next = &idle_[cpu];
			int i = (int)(rng() % (kThreads + 2));

			if (i < kThreads && task_cpu(&thr_[i]) == cpu && !running(&thr_[i]))
				next = &thr_[i];
			if (next == cpu_rq(cpu)->curr)
				break;
			// A cached ID is kept; otherwise (a lazy-put one given back
			// first) the lowest free one is taken.
			int before = slot(cpu)->cid, expect = before;
			if (before < 0) {
				cpumask_copy(&free_, mm_cidmask(mm_));
				if (before != MM_CID_UNSET)
					cpumask_clear_cpu((unsigned int)(before & ~(int)MM_CID_LAZY_PUT), &free_);
				expect = (int)cpumask_first_zero(&free_);
			}
			int cid = switch_to(cpu, next);
			if (next->mm == mm_) {
				ASSERT_EQ(cid, expect) << "step " << step;
			}
			snprintf(what, sizeof(what), "step %d: switch on %u", step, cpu);
			break;
		}
		case 3:
		case 4: {
			int i = (int)(rng() % kThreads);

			if (running(&thr_[i]) || task_cpu(&thr_[i]) == cpu)
				break;
			migrate(&thr_[i], cpu);
			snprintf(what, sizeof(what), "step %d: move to %u", step, cpu);
			break;
		}
		case 5:
			sched_mm_cid_remote_clear(mm_, slot(cpu), (int)cpu);
			snprintf(what, sizeof(what), "step %d: reclaim on %u", step, cpu);
			break;
		case 6:
			scan();
			snprintf(what, sizeof(what), "step %d: scan", step);
			break;
		default:
			// Time passes on one CPU, enough to age its slot now and then.
			cpu_rq(cpu)->clock += (rng() % 4) * 40000000ULL;
			continue;
		}
		check_invariants(what);
		if (HasFatalFailure())
			return;
	}
}

} // namespace

} // namespace mm_cid_test
