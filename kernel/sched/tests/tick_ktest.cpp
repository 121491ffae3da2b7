// In-kernel tests of the scheduler tick with the real timer interrupt: a
// spinning thread loses the CPU by the tick alone in the full pre-emption
// model (by its next cond_resched() in the others), a busy thread is
// charged its run time and tick by tick its system time; and the tick's
// decisions on run queues built for the case (stopping the tick, the
// reschedule-latency check, the precise tick, the running task's time).
#include <korvu/completion.h>
#include <korvu/jiffies.h>
#include <korvu/kernel_stat.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/clock.h>
#include <korvu/sched/cputime.h>

#include "../sched.h"

namespace tick_ktest {

const u64 tick_ns = TICK_NSEC;

/* A thread that spins without sleeping until told to stop, passing
 * cond_resched() on each round and counting the rounds it switched. */
struct spinner {
	int started;
	int stop;
	u64 run_for_ns; /* stop by itself after running this long, if non-zero */
	unsigned long yields;
	struct completion done;
};

/* A run of a given length counts the thread's own run time, not the
 * clock's: what the clock passes in interrupts, or with another task on
 * the CPU, is not charged to the thread, and a loaded host stretches
 * both. */
static int spin_fn(void *arg)
{
	struct spinner *s = (struct spinner *)arg;
	u64 start = task_sched_runtime(current);

	WRITE_ONCE(s->started, 1);
	while (!READ_ONCE(s->stop)) {
		s->yields += cond_resched();
		if (s->run_for_ns && task_sched_runtime(current) - start >= s->run_for_ns)
			break;
		cpu_relax();
	}
	complete(&s->done);
	return 0;
}

static struct task_struct *start_spinner(struct spinner *s, const char *name)
{
	struct task_struct *k = kthread_create(spin_fn, s, "%s", name);

	if (IS_ERR(k))
		return k;
	get_task_struct(k);
	wake_up_process(k);
	return k;
}

/* Spins on this CPU for ns, passing cond_resched() like the spinner. */
static void spin_here(u64 ns)
{
	u64 start = local_clock();

	while (local_clock() - start < ns) {
		cond_resched();
		cpu_relax();
	}
}

} // namespace tick_ktest

using namespace tick_ktest;

/* Two threads that never sleep share the CPU: each gets it back only when
 * the tick ends the other's slice. In the full model that is a pre-emption
 * from the interrupt, and cond_resched() never switches; in the others the
 * tick only asks, and cond_resched() does the switch. */
KTEST(sched, tick_preempts_a_spinning_thread)
{
	static struct spinner s;
	unsigned long jiffies_before = jiffies;
	struct task_struct *k;

	s = {};
	init_completion(&s.done);
	k = start_spinner(&s, "spinner");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (!READ_ONCE(s.started)) {
		cond_resched();
		cpu_relax();
	}
	/* Back here while the spinner still spins: the tick took the CPU
	 * from it. Go on sharing for a while. */
	spin_here(10 * tick_ns);
	KTEST_EXPECT(t, !READ_ONCE(s.stop));
	WRITE_ONCE(s.stop, 1);
	wait_for_completion(&s.done);

	KTEST_EXPECT_GT(t, jiffies - jiffies_before, 5UL);
	KTEST_EXPECT_GE(t, k->nivcsw, 1UL);
	if (preempt_model_full())
		KTEST_EXPECT_EQ(t, s.yields, 0UL);
	else
		KTEST_EXPECT_GE(t, s.yields, 1UL);
	put_task_struct(k);
}

/* A thread busy in the kernel for 20 ticks while the test sleeps: the
 * class charges its exact run time, and each tick that finds it running
 * charges one whole tick of system time, to it and to this CPU. */
KTEST(sched, busy_thread_is_charged_by_the_tick)
{
	static struct spinner s;
	u64 system_before = kcpustat_this_cpu->cpustat[CPUTIME_SYSTEM];
	struct task_struct *k;
	u64 ut, st, runtime;

	/* Let grace periods still running for earlier tests end first, so
	 * that RCU's thread takes no turn. */
	rcu_barrier();
	schedule_timeout_uninterruptible(2);
	s = {};
	s.run_for_ns = 20 * tick_ns;
	init_completion(&s.done);
	k = start_spinner(&s, "busy");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&s.done);
	wait_task_inactive(k, TASK_DEAD);

	runtime = task_sched_runtime(k);
	KTEST_EXPECT_EQ(t, runtime, k->se.sum_exec_runtime);
	KTEST_EXPECT_GE(t, runtime, 20 * tick_ns);
	KTEST_EXPECT_EQ(t, k->utime, 0ULL);
	KTEST_EXPECT_EQ(t, k->stime % tick_ns, 0ULL);
	/* All but the ticks at either end found it running. */
	KTEST_EXPECT_GE(t, k->stime, 18 * tick_ns);
	KTEST_EXPECT_LE(t, k->stime, runtime + 2 * tick_ns);
	KTEST_EXPECT_GE(t, kcpustat_this_cpu->cpustat[CPUTIME_SYSTEM] - system_before, k->stime);
	/* Only system samples: the whole run time is reported as system. */
	task_cputime_adjusted(k, &ut, &st);
	KTEST_EXPECT_EQ(t, ut, 0ULL);
	KTEST_EXPECT_EQ(t, st, runtime);
	put_task_struct(k);
}

/* The running task's time includes its turn since the last accounting,
 * which no tick made while interrupts were off. */
KTEST(sched, running_task_time_includes_the_current_turn)
{
	unsigned long flags;
	u64 before, after;

	local_irq_save(flags);
	before = current->se.sum_exec_runtime;
	spin_here(2 * tick_ns);
	after = task_sched_runtime(current);
	local_irq_restore(flags);
	KTEST_EXPECT_GE(t, after - before, 2 * tick_ns);
}

/* Whether the tick may stop, for the queued tasks of each class. */
KTEST(sched, tick_stops_only_without_time_slicing)
{
	static struct rq rq;
	struct {
		unsigned int dl, rt, rr, fair;
		bool can_stop;
	} cases[] = {
		{ 0, 0, 0, 0, true },  /* idle */
		{ 0, 0, 0, 1, true },  /* one fair task */
		{ 0, 0, 0, 2, false }, /* fair tasks share by the tick */
		{ 0, 1, 1, 0, true },  /* one round-robin task */
		{ 0, 2, 2, 0, false }, /* two round-robin tasks */
		{ 0, 1, 0, 2, true },  /* a FIFO task keeps the CPU */
		{ 1, 0, 0, 0, false }, /* deadline tasks need the tick */
		{ 1, 1, 0, 0, false },
	};

	for (auto &c : cases) {
		rq = {};
		rq.dl.dl_nr_running = c.dl;
		rq.rt.rt_nr_running = c.rt;
		rq.rt.rr_nr_running = c.rr;
		rq.cfs.h_nr_queued = c.fair;
		rq.nr_running = c.dl + c.rt + c.fair;
		KTEST_EXPECT_EQ(t, sched_can_stop_tick(&rq), c.can_stop);
	}
}

/* A reschedule first seen by one tick and still pending 26 ticks (104 ms)
 * later is reported once, with its latency and tick count; with warnings
 * limited to one a boot, a later episode is not. */
KTEST(sched, resched_latency_reported_after_the_threshold)
{
	static struct task_struct curr;
	static struct rq rq;
	int saved_ms = sysctl_resched_latency_warn_ms, saved_once = sysctl_resched_latency_warn_once;

	rq = {};
	rq.curr = &curr;
	rq.clock_update_flags = RQCF_UPDATED;
	set_tsk_need_resched(&curr);
	sysctl_resched_latency_warn_ms = 100;
	sysctl_resched_latency_warn_once = 0;
	/* Two episodes, each ended by a pick. */
	for (int episode = 0; episode < 2; episode++) {
		u64 first = rq.clock = 1000000000ULL * (episode + 1);

		KTEST_EXPECT_EQ(t, cpu_resched_latency(&rq), 0ULL);
		KTEST_EXPECT_EQ(t, rq.last_seen_need_resched_ns, first);
		for (int i = 1; i <= 25; i++) {
			rq.clock += tick_ns;
			KTEST_EXPECT_EQ(t, cpu_resched_latency(&rq), 0ULL);
		}
		rq.clock += tick_ns;
		KTEST_EXPECT_EQ(t, cpu_resched_latency(&rq), 104000000ULL);
		KTEST_EXPECT_EQ(t, rq.ticks_without_resched, 26);
		rq.last_seen_need_resched_ns = 0;
	}
	/* One warning a boot: already given. */
	sysctl_resched_latency_warn_once = 1;
	for (int i = 0; i < 30; i++) {
		rq.clock += tick_ns;
		KTEST_EXPECT_EQ(t, cpu_resched_latency(&rq), 0ULL);
	}
	/* 0 ms turns the check off; so does no pending reschedule. */
	sysctl_resched_latency_warn_once = 0;
	rq.last_seen_need_resched_ns = 0;
	sysctl_resched_latency_warn_ms = 0;
	for (int i = 0; i < 30; i++) {
		rq.clock += tick_ns;
		KTEST_EXPECT_EQ(t, cpu_resched_latency(&rq), 0ULL);
	}
	KTEST_EXPECT_EQ(t, rq.last_seen_need_resched_ns, 0ULL);
	sysctl_resched_latency_warn_ms = 100;
	clear_tsk_need_resched(&curr);
	for (int i = 0; i < 30; i++) {
		rq.clock += tick_ns;
		KTEST_EXPECT_EQ(t, cpu_resched_latency(&rq), 0ULL);
	}
	KTEST_EXPECT_EQ(t, rq.last_seen_need_resched_ns, 0ULL);
	sysctl_resched_latency_warn_ms = saved_ms;
	sysctl_resched_latency_warn_once = saved_once;
}

/* The precise tick is never armed closer than 10 us. */
KTEST(sched, precise_tick_waits_at_least_ten_microseconds)
{
	const u64 delays[] = { 0, 5000, 10000, 250000 };
	struct rq *rq = this_rq();

	for (u64 delay : delays) {
		u64 want = delay > 10000 ? delay : 10000;
		struct rq_flags rf;
		ktime_t before, after, expires;

		rq_lock_irqsave(rq, &rf);
		before = rq->hrtick_timer.base->get_time();
		hrtick_start(rq, delay);
		after = rq->hrtick_timer.base->get_time();
		expires = hrtimer_get_expires(&rq->hrtick_timer);
		rq_unlock_irqrestore(rq, &rf);
		hrtimer_cancel(&rq->hrtick_timer);
		KTEST_EXPECT_GE(t, (u64)(expires - before), want);
		/* Signed: when arming took longer than the delay (a first
		 * lock chain for the checker to learn, say), the expiry is
		 * already behind "after". */
		KTEST_EXPECT_LE(t, (s64)(expires - after), (s64)want);
	}
}
