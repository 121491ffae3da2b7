// Exact CPU-time accounting on a CPU that tracks its user/kernel
// transitions. Its own program: turning tracking on cannot be undone, and
// it takes the tick's sampling away from the CPU.
//
// The host's raw scheduler clock stands still, so no time passes between
// transitions: each case puts the unflushed amounts in place itself and
// checks where the transitions move them.
#include <gtest/gtest.h>

#include <korvu/context_tracking.h>
#include <korvu/kernel_stat.h>
#include <korvu/sched/cputime.h>

#include "../sched.h"

namespace vtime_test {

const u64 ms = 1000000;

class Vtime : public ::testing::Test {
protected:
	struct task_struct *p;
	struct kernel_cpustat before;

	static void SetUpTestSuite() { ct_cpu_track_user(smp_processor_id()); }

	void SetUp() override
	{
		p = new struct task_struct();
		p->static_prio = NICE_TO_PRIO(0);
		prev_cputime_init(&p->prev_cputime);
		p->vtime.state = VTIME_SYS;
		p->vtime.cpu = smp_processor_id();
		before = *kcpustat_this_cpu;
	}

	void TearDown() override
	{
		EXPECT_EQ(p->vtime.seqcount.sequence % 2, 0U) << "a transition left its write open";
		delete p;
	}

	u64 grown(enum cpu_usage_stat i) { return kcpustat_this_cpu->cpustat[i] - before.cpustat[i]; }
};

// Unflushed time reaches the task and the CPU counters only in batches of
// at least a tick; below that it waits in vtime, where readers see it.
TEST_F(Vtime, UserAndSystemTimeFlushATickAtATime)
{
	u64 ut, st;

	p->vtime.stime = 3 * ms;
	vtime_user_enter(p);
	EXPECT_EQ(p->vtime.state, VTIME_USER);
	EXPECT_EQ(p->stime, 0ULL) << "below a tick: still pending";
	EXPECT_EQ(p->vtime.stime, 3 * ms);

	p->vtime.utime = 5 * ms;
	vtime_user_exit(p);
	EXPECT_EQ(p->vtime.state, VTIME_SYS);
	EXPECT_EQ(p->utime, 5 * ms);
	EXPECT_EQ(p->vtime.utime, 0ULL);
	EXPECT_EQ(grown(CPUTIME_USER), 5 * ms);

	/* Running in the kernel: the pending system time counts. */
	EXPECT_TRUE(task_cputime(p, &ut, &st));
	EXPECT_EQ(ut, 5 * ms);
	EXPECT_EQ(st, 3 * ms);

	p->vtime.stime = 4 * ms;
	vtime_account_kernel(p);
	EXPECT_EQ(p->stime, 0ULL) << "no time passed: nothing to do";
	vtime_user_enter(p);
	EXPECT_EQ(p->stime, 4 * ms);
	EXPECT_EQ(grown(CPUTIME_SYSTEM), 4 * ms);
}

// Guest time is user time too, for the task and for the CPU.
TEST_F(Vtime, GuestTimeCountsTwice)
{
	p->static_prio = NICE_TO_PRIO(5);
	vtime_guest_enter(p);
	EXPECT_EQ(p->vtime.state, VTIME_GUEST);
	EXPECT_TRUE(p->flags & PF_VCPU);
	p->vtime.gtime = 2 * ms;
	EXPECT_EQ(task_gtime(p), 2 * ms) << "pending guest time is seen";
	p->vtime.gtime = 6 * ms;
	vtime_guest_exit(p);
	EXPECT_EQ(p->vtime.state, VTIME_SYS);
	EXPECT_FALSE(p->flags & PF_VCPU);
	EXPECT_EQ(p->gtime, 6 * ms);
	EXPECT_EQ(p->utime, 6 * ms);
	EXPECT_EQ(grown(CPUTIME_NICE), 6 * ms);
	EXPECT_EQ(grown(CPUTIME_GUEST_NICE), 6 * ms);
	EXPECT_EQ(grown(CPUTIME_USER), 0ULL);
}

// The tick leaves an exact-mode CPU alone.
TEST_F(Vtime, TickDoesNotSample)
{
	account_process_tick(p, 1);
	account_process_tick(p, 0);
	EXPECT_EQ(p->utime + p->stime, 0ULL);
	for (int i = 0; i < NR_STATS; i++)
		EXPECT_EQ(grown((enum cpu_usage_stat)i), 0ULL) << "counter " << i;
}

// The CPU's counters include what its running task has not flushed, under
// the counter a flush would use.
TEST_F(Vtime, CpuCountersIncludeTheRunningTaskPendingTime)
{
	struct rq *rq = this_rq();
	struct task_struct *saved = rq->curr;
	int cpu = smp_processor_id();
	struct kernel_cpustat all;

	rq->curr = p;
	p->vtime.state = VTIME_USER;
	p->vtime.utime = 3 * ms;
	kcpustat_cpu_fetch(&all, cpu);
	EXPECT_EQ(all.cpustat[CPUTIME_USER] - before.cpustat[CPUTIME_USER], 3 * ms);
	EXPECT_EQ(kcpustat_field(&kcpustat_cpu(cpu), CPUTIME_USER, cpu) - before.cpustat[CPUTIME_USER], 3 * ms);
	EXPECT_EQ(kcpustat_field(&kcpustat_cpu(cpu), CPUTIME_SYSTEM, cpu), before.cpustat[CPUTIME_SYSTEM]);

	p->vtime.state = VTIME_SYS;
	p->vtime.stime = 1 * ms;
	EXPECT_EQ(kcpustat_field(&kcpustat_cpu(cpu), CPUTIME_SYSTEM, cpu) - before.cpustat[CPUTIME_SYSTEM], 1 * ms);

	p->vtime.state = VTIME_GUEST;
	p->vtime.gtime = 2 * ms;
	kcpustat_cpu_fetch(&all, cpu);
	EXPECT_EQ(all.cpustat[CPUTIME_GUEST] - before.cpustat[CPUTIME_GUEST], 2 * ms);
	EXPECT_EQ(all.cpustat[CPUTIME_USER] - before.cpustat[CPUTIME_USER], 2 * ms);
	rq->curr = saved;
}

// A switch flushes the old task and makes it inactive; the new one starts
// in the state its flags give.
TEST_F(Vtime, TaskSwitchHandsOver)
{
	struct task_struct *next = current;
	unsigned int next_flags = next->flags;

	p->vtime.stime = 4 * ms;
	next->flags |= PF_VCPU;
	vtime_task_switch_generic(p);
	EXPECT_EQ(p->vtime.state, VTIME_INACTIVE);
	EXPECT_EQ(p->vtime.cpu, (unsigned int)-1);
	EXPECT_EQ(p->stime, 4 * ms);
	EXPECT_EQ(next->vtime.state, VTIME_GUEST);
	EXPECT_EQ(next->vtime.cpu, (unsigned int)smp_processor_id());
	next->flags = next_flags;
	vtime_init_idle(next, smp_processor_id());
	EXPECT_EQ(next->vtime.state, VTIME_IDLE);
}

} // namespace vtime_test
