// Host tests of the tick dependency masks: which settings kick which CPUs.
// Only the first bit of a mask kicks, clearing never does, and kicks reach
// only online full tickless CPUs (a task's only while it is queued). The
// IRQ work calls are replaced at the link (--wrap) to count the kicks; the
// fixture decides which tasks are on a run queue.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <korvu/cpumask.h>
#include <korvu/irq_work.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/smp.h>
#include <korvu/tick.h>

#include "../tick-internal.h"

namespace tick_dep_test {
std::map<int, int> kicks; // per target CPU
std::set<struct task_struct *> queued;
} // namespace tick_dep_test

extern "C" {
bool __wrap_irq_work_queue(struct irq_work *work)
{
	tick_dep_test::kicks[smp_processor_id()]++;
	return true;
}

bool __wrap_irq_work_queue_on(struct irq_work *work, int cpu)
{
	tick_dep_test::kicks[cpu]++;
	return true;
}

/* The scheduler is not part of the host build: the cases say which tasks
 * are queued. */
bool __wrap_sched_task_on_rq(struct task_struct *p) { return tick_dep_test::queued.count(p); }
}

namespace tick_dep_test {

namespace {

using Kicks = std::map<int, int>;

// Four CPUs: 0 (this one) to 3; 1 to 3 are full tickless, 3 is offline.
class TickDep : public ::testing::Test {
protected:
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_online = __cpu_online_mask;
	struct cpumask full = {};

	void SetUp() override
	{
		nr_cpu_ids = 4;
		for (unsigned int cpu = 0; cpu < 3; cpu++)
			set_cpu_online(cpu, true);
		for (unsigned int cpu = 1; cpu < 4; cpu++)
			cpumask_set_cpu(cpu, &full);
		tick_nohz_full_mask = &full;
		tick_nohz_full_running = true;
		kicks.clear();
		queued.clear();
	}

	void TearDown() override
	{
		tick_nohz_full_running = false;
		tick_nohz_full_mask = nullptr;
		atomic_set(&tick_dep_mask, 0);
		atomic_set(&this_cpu_ptr(&tick_cpu_sched)->tick_dep_mask, 0);
		__cpu_online_mask = saved_online;
		nr_cpu_ids = saved_nr_cpu_ids;
	}

	// Kicks since the last call.
	Kicks take()
	{
		Kicks k = kicks;
		kicks.clear();
		return k;
	}
};

TEST_F(TickDep, GlobalFirstBitKicksOnlineFullCpusOnly)
{
	tick_nohz_dep_set(TICK_DEP_BIT_RCU);
	EXPECT_EQ(take(), (Kicks{{1, 1}, {2, 1}}));
	EXPECT_EQ(atomic_read(&tick_dep_mask), TICK_DEP_MASK_RCU);

	// Already ticking: more bits and the same bit again kick nobody.
	tick_nohz_dep_set(TICK_DEP_BIT_SCHED);
	tick_nohz_dep_set(TICK_DEP_BIT_RCU);
	EXPECT_EQ(take(), Kicks{});

	tick_nohz_dep_clear(TICK_DEP_BIT_RCU);
	EXPECT_EQ(atomic_read(&tick_dep_mask), TICK_DEP_MASK_SCHED);
	tick_nohz_dep_clear(TICK_DEP_BIT_SCHED);
	EXPECT_EQ(atomic_read(&tick_dep_mask), TICK_DEP_MASK_NONE);
	EXPECT_EQ(take(), Kicks{});

	// Empty again: the next bit is a first bit.
	tick_nohz_dep_set(TICK_DEP_BIT_CLOCK_UNSTABLE);
	EXPECT_EQ(take(), (Kicks{{1, 1}, {2, 1}}));
}

TEST_F(TickDep, WithoutFullTicklessOperationMasksChangeAndNobodyIsKicked)
{
	tick_nohz_full_running = false;
	tick_nohz_dep_set(TICK_DEP_BIT_PERF_EVENTS);
	tick_nohz_dep_set_cpu(1, TICK_DEP_BIT_RCU_EXP);
	EXPECT_EQ(atomic_read(&tick_dep_mask), TICK_DEP_MASK_PERF_EVENTS);
	EXPECT_EQ(atomic_read(&per_cpu_ptr(&tick_cpu_sched, 1)->tick_dep_mask), TICK_DEP_MASK_RCU_EXP);
	EXPECT_EQ(take(), Kicks{});
	EXPECT_FALSE(tick_nohz_full_cpu(1));
}

// The host's CPUs share one copy of each static per-CPU variable, so every
// case starts from an empty mask.
TEST_F(TickDep, CpuFirstBitKicksThatCpuIfFullTickless)
{
	static const struct {
		const char *name;
		int cpu;
		Kicks expect;
	} cases[] = {
		{"a remote full tickless CPU", 2, {{2, 1}}},
		{"this CPU, full tickless", 0, {{0, 1}}},
		{"a CPU that keeps its tick", 0, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.expect.empty())
			cpumask_clear_cpu(0, &full);
		else if (c.cpu == 0)
			cpumask_set_cpu(0, &full);
		atomic_t *mask = &per_cpu_ptr(&tick_cpu_sched, c.cpu)->tick_dep_mask;
		atomic_set(mask, 0);

		tick_nohz_dep_set_cpu(c.cpu, TICK_DEP_BIT_RCU);
		EXPECT_EQ(take(), c.expect);
		tick_nohz_dep_set_cpu(c.cpu, TICK_DEP_BIT_RCU_EXP);
		tick_nohz_dep_clear_cpu(c.cpu, TICK_DEP_BIT_RCU);
		EXPECT_EQ(atomic_read(mask), TICK_DEP_MASK_RCU_EXP);
		tick_nohz_dep_clear_cpu(c.cpu, TICK_DEP_BIT_RCU_EXP);
		EXPECT_EQ(atomic_read(mask), 0);
		EXPECT_EQ(take(), Kicks{});
	}
}

struct Thread {
	std::unique_ptr<struct task_struct> task = std::make_unique<struct task_struct>();

	Thread(int cpu, struct signal_struct *sig, struct sighand_struct *sighand)
	{
		task->thread_info.cpu = cpu;
		task->signal = sig;
		task->sighand = sighand;
		list_add_tail(&task->thread_node, &sig->thread_head);
	}
};

class TickDepTasks : public TickDep {
protected:
	std::unique_ptr<struct signal_struct> sig = std::make_unique<struct signal_struct>();
	std::unique_ptr<struct sighand_struct> sighand = std::make_unique<struct sighand_struct>();
	std::vector<std::unique_ptr<Thread>> threads;

	struct task_struct *thread(int cpu, bool on_rq)
	{
		if (threads.empty()) {
			INIT_LIST_HEAD(&sig->thread_head);
			spin_lock_init(&sighand->siglock);
		}
		threads.push_back(std::make_unique<Thread>(cpu, sig.get(), sighand.get()));
		if (on_rq)
			queued.insert(threads.back()->task.get());
		return threads.back()->task.get();
	}
};

TEST_F(TickDepTasks, TaskFirstBitKicksTheCpuOfAQueuedTask)
{
	static const struct {
		const char *name;
		int cpu;
		bool on_rq;
		Kicks expect;
	} cases[] = {
		{"queued on a full tickless CPU", 2, true, {{2, 1}}},
		{"sleeping", 2, false, {}},
		{"queued on an offline CPU", 3, true, {}},
		{"queued on a CPU that keeps its tick", 0, true, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct task_struct *t = thread(c.cpu, c.on_rq);

		tick_nohz_dep_set_task(t, TICK_DEP_BIT_POSIX_TIMER);
		EXPECT_EQ(take(), c.expect);
		tick_nohz_dep_set_task(t, TICK_DEP_BIT_RCU);
		tick_nohz_dep_clear_task(t, TICK_DEP_BIT_POSIX_TIMER);
		EXPECT_EQ(atomic_read(&t->tick_dep_mask), TICK_DEP_MASK_RCU);
		EXPECT_EQ(take(), Kicks{});
	}
}

TEST_F(TickDepTasks, ProcessFirstBitKicksEveryQueuedThread)
{
	thread(1, true);
	thread(2, true);
	thread(2, false);
	struct task_struct *leader = thread(1, true);
	unsigned long flags;

	spin_lock_irqsave(&sighand->siglock, flags);
	tick_nohz_dep_set_signal(leader, TICK_DEP_BIT_POSIX_TIMER);
	EXPECT_EQ(take(), (Kicks{{1, 2}, {2, 1}}));
	tick_nohz_dep_set_signal(leader, TICK_DEP_BIT_SCHED);
	EXPECT_EQ(take(), Kicks{});
	spin_unlock_irqrestore(&sighand->siglock, flags);

	tick_nohz_dep_clear_signal(sig.get(), TICK_DEP_BIT_POSIX_TIMER);
	EXPECT_EQ(atomic_read(&sig->tick_dep_mask), TICK_DEP_MASK_SCHED);
	EXPECT_EQ(take(), Kicks{});
}

} // namespace

} // namespace tick_dep_test
