// In-kernel tests of the deadline class with real threads on the boot
// CPU: a spinning reservation is throttled and replenished to its share,
// admission refuses what the root domain cannot hold, deadline work
// pre-empts real-time and fair work, and the fair server keeps fair work
// going under a spinning FIFO thread.
//
// Threads get their policies through the set-scheduler path itself.
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched/task.h>
#include <korvu/timekeeping.h>

#include "../sched.h"
#include "../sched_attr.h"
#include "../deadline.h"

namespace deadline_ktest {

const u64 kMsec = 1000000;

static int set_deadline(struct task_struct *p, u64 runtime, u64 period)
{
	struct sched_attr attr = {};

	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = runtime;
	attr.sched_deadline = period;
	attr.sched_period = period;
	return sched_setattr_nocheck(p, &attr);
}

static int set_policy(struct task_struct *p, int policy, int rt_priority)
{
	struct sched_attr attr = {};

	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)rt_priority;
	return sched_setattr_nocheck(p, &attr);
}

static int sleep_until_stopped(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

struct spin {
	int stop;
	unsigned long rounds;
};

/* Busy until told to stop; the rounds show progress. */
static int spin_fn(void *arg)
{
	struct spin *s = (struct spin *)arg;

	while (!READ_ONCE(s->stop)) {
		WRITE_ONCE(s->rounds, s->rounds + 1);
		cond_resched();
	}
	return sleep_until_stopped();
}

static int set_flag_fn(void *arg)
{
	WRITE_ONCE(*(int *)arg, 1);
	return sleep_until_stopped();
}

static struct task_struct *create_thread(int (*fn)(void *), void *arg, const char *name)
{
	struct task_struct *p = kthread_create(fn, arg, "%s", name);

	/* On the runner's processor, so shares and pre-emption are measured
	 * on one run queue however many processors are online. */
	if (!IS_ERR(p)) {
		get_task_struct(p);
		kthread_bind(p, raw_smp_processor_id());
	}
	return p;
}

/* Back to the fair class first, so that the admitted bandwidth is given
 * back before the next case counts it; then gone. */
static void finish_thread(struct task_struct *p)
{
	if (IS_ERR(p))
		return;
	set_policy(p, SCHED_NORMAL, 0);
	kthread_stop(p);
	put_task_struct(p);
	/* A zero-lag time still pending releases at its end. */
	msleep(30);
}

static u64 admitted_bw(void)
{
	struct root_domain *rd = this_rq()->rd;
	unsigned long flags;
	u64 total;

	raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
	total = rd->dl_bw.total_bw;
	raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
	return total;
}

/* Gives this CPU's fair server another reservation, as the debug write of
 * its parameters does. */
static int set_fair_server(u64 runtime, u64 period)
{
	struct rq *rq = this_rq();
	struct sched_dl_entity *server = &rq->fair_server;
	struct rq_flags rf;
	int ret;

	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	dl_server_stop(server);
	ret = dl_server_apply_params(server, runtime, period, false);
	dl_server_start(server);
	rq_unlock_irqrestore(rq, &rf);
	return ret;
}

} // namespace deadline_ktest

using namespace deadline_ktest;

/* 2 ms every 10 ms, spinning for 200 ms: the task is throttled when its
 * budget is gone and replenished at each period, so it gets a fifth of the
 * CPU; a fair spinner gets the rest. */
KTEST(deadline, spinning_reservation_gets_its_share)
{
	static struct spin dl_spin, fair_spin;
	struct task_struct *d, *f;
	u64 start, dl_start, fair_start, elapsed, dl_ran, fair_ran;

	dl_spin = {};
	fair_spin = {};
	d = create_thread(spin_fn, &dl_spin, "dl_spin");
	f = create_thread(spin_fn, &fair_spin, "dl_fair_spin");
	KTEST_ASSERT(t, !IS_ERR(d) && !IS_ERR(f));
	KTEST_ASSERT(t, set_deadline(d, 2 * kMsec, 10 * kMsec) == 0);
	KTEST_EXPECT(t, d->sched_class == &dl_sched_class);

	start = ktime_get_ns();
	dl_start = d->se.sum_exec_runtime;
	fair_start = f->se.sum_exec_runtime;
	wake_up_process(d);
	wake_up_process(f);
	msleep(200);
	dl_ran = READ_ONCE(d->se.sum_exec_runtime) - dl_start;
	fair_ran = READ_ONCE(f->se.sum_exec_runtime) - fair_start;
	elapsed = ktime_get_ns() - start;
	WRITE_ONCE(dl_spin.stop, 1);
	WRITE_ONCE(fair_spin.stop, 1);

	/* A fifth, give or take an overrun of a tick at each end. */
	KTEST_EXPECT_GE(t, dl_ran * 100, elapsed * 15);
	KTEST_EXPECT_LE(t, dl_ran * 100, elapsed * 25);
	KTEST_EXPECT_GE(t, fair_ran * 100, elapsed * 60);
	KTEST_EXPECT(t, READ_ONCE(dl_spin.rounds) != 0);
	finish_thread(d);
	finish_thread(f);
}

/* The root domain holds 0.95 of each CPU, each fair server 0.05 of its
 * CPU: halves are admitted while they fit, the next is refused with
 * nothing changed, a tenth fits only into what is left; leaving the class
 * gives the bandwidth back. */
KTEST(deadline, setattr_refuses_what_does_not_fit)
{
	static int ran[32], ran_c;
	static struct task_struct *half[32];
	const u64 half_bw = 1ULL << 19, tenth_bw = to_ratio(10 * kMsec, 1 * kMsec);
	struct dl_bw *dl_b = dl_bw_of(raw_smp_processor_id());
	u64 base = admitted_bw(), limit, with_halves;
	unsigned int fit, n;
	struct task_struct *c;

	limit = (dl_b->bw * dl_bw_capacity(raw_smp_processor_id())) >> SCHED_CAPACITY_SHIFT;
	KTEST_ASSERT(t, limit > base);
	fit = (unsigned int)((limit - base) / half_bw);
	if (fit + 1 > ARRAY_SIZE(half))
		KTEST_SKIP(t, "more processors than the case has threads for");

	for (n = 0; n <= fit; n++) {
		half[n] = create_thread(set_flag_fn, &ran[n], "dl_half");
		KTEST_ASSERT(t, !IS_ERR(half[n]));
	}
	c = create_thread(set_flag_fn, &ran_c, "dl_tenth");
	KTEST_ASSERT(t, !IS_ERR(c));

	for (n = 0; n < fit; n++)
		KTEST_EXPECT_EQ(t, set_deadline(half[n], 5 * kMsec, 10 * kMsec), 0);
	with_halves = admitted_bw();
	KTEST_EXPECT_EQ(t, with_halves, base + fit * half_bw);
	KTEST_EXPECT_EQ(t, set_deadline(half[fit], 5 * kMsec, 10 * kMsec), -EBUSY);
	KTEST_EXPECT(t, half[fit]->sched_class == &fair_sched_class);
	KTEST_EXPECT_EQ(t, admitted_bw(), with_halves);
	KTEST_EXPECT_EQ(t, set_deadline(c, 1 * kMsec, 10 * kMsec),
			limit - with_halves >= tenth_bw ? 0 : -EBUSY);

	/* A sleeping task that never ran gives its share back at once. */
	if (fit) {
		KTEST_EXPECT_EQ(t, set_policy(half[0], SCHED_NORMAL, 0), 0);
		KTEST_EXPECT_EQ(t, set_deadline(half[fit], 5 * kMsec, 10 * kMsec), 0);
	}

	for (n = 0; n <= fit; n++)
		finish_thread(half[n]);
	finish_thread(c);
	KTEST_EXPECT_EQ(t, admitted_bw(), base);
}

/* A woken deadline task asks for the CPU at once whether a FIFO or a fair
 * task runs; while it is queued the CPU ranks above every real-time level
 * and heads its root domain's deadline heap. */
KTEST(deadline, preempts_rt_and_fair)
{
	static const int policies[] = { SCHED_FIFO, SCHED_NORMAL };

	for (int policy : policies) {
		struct rq *rq = this_rq();
		struct task_struct *p;
		int ran = 0, ran_early, level, top_cpu;
		bool preempted;
		u64 top_dl, deadline;

		p = create_thread(set_flag_fn, &ran, "dl_waker");
		KTEST_ASSERT(t, !IS_ERR(p));
		KTEST_ASSERT(t, set_deadline(p, 1 * kMsec, 10 * kMsec) == 0);
		KTEST_ASSERT(t, set_policy(current, policy, policy == SCHED_FIFO ? 90 : 0) == 0);

		cond_resched();
		preempt_disable();
		wake_up_process(p);
		preempted = need_resched();
		ran_early = READ_ONCE(ran);
		level = rq->rd->cpupri.cpu_to_pri[rq->cpu];
		top_cpu = rq->rd->cpudl.elements[0].cpu;
		top_dl = rq->rd->cpudl.elements[0].dl;
		deadline = p->dl.deadline;
		preempt_enable();
		cond_resched();

		KTEST_EXPECT(t, preempted);
		KTEST_EXPECT(t, !ran_early);
		KTEST_EXPECT(t, READ_ONCE(ran));
		KTEST_EXPECT_EQ(t, level, CPUPRI_HIGHER);
		KTEST_EXPECT_EQ(t, top_cpu, rq->cpu);
		KTEST_EXPECT_EQ(t, top_dl, deadline);
		KTEST_EXPECT_EQ(t, rq->dl.dl_nr_running, 0U);
		KTEST_EXPECT_NE(t, rq->rd->cpupri.cpu_to_pri[rq->cpu], CPUPRI_HIGHER);
		set_policy(current, SCHED_NORMAL, 0);
		finish_thread(p);
	}
}

/* A FIFO thread spins for 300 ms: with the fair server at 10 ms every
 * 100 ms, a fair spinner still runs, about a tenth of the time. */
KTEST(deadline, fair_server_runs_fair_under_fifo)
{
	static struct spin hog, fair;
	struct task_struct *h, *f;
	u64 start, fair_start, elapsed, fair_ran;
	unsigned long rounds;

	/* The TSC's refinement switches the clocksource about a second after
	 * the TSC starts; a window spanning that switch was seen to give the
	 * fair spinner about half of it, so the share is measured after it. */
	while (ktime_get_ns() < 3 * NSEC_PER_SEC)
		msleep(100);

	hog = {};
	fair = {};
	h = create_thread(spin_fn, &hog, "dl_fifo_hog");
	f = create_thread(spin_fn, &fair, "dl_fair_starved");
	KTEST_ASSERT(t, !IS_ERR(h) && !IS_ERR(f));
	KTEST_ASSERT(t, set_fair_server(10 * kMsec, 100 * kMsec) == 0);
	KTEST_ASSERT(t, set_policy(h, SCHED_FIFO, 10) == 0);

	/* Above the hog, asleep while it spins. */
	KTEST_ASSERT(t, set_policy(current, SCHED_FIFO, 50) == 0);
	wake_up_process(f);
	wake_up_process(h);
	start = ktime_get_ns();
	fair_start = f->se.sum_exec_runtime;
	rounds = READ_ONCE(fair.rounds);
	msleep(300);
	fair_ran = READ_ONCE(f->se.sum_exec_runtime) - fair_start;
	rounds = READ_ONCE(fair.rounds) - rounds;
	elapsed = ktime_get_ns() - start;
	WRITE_ONCE(hog.stop, 1);
	WRITE_ONCE(fair.stop, 1);
	set_policy(current, SCHED_NORMAL, 0);

	KTEST_EXPECT_GT(t, rounds, 0UL);
	KTEST_EXPECT_GE(t, fair_ran * 100, elapsed * 5);
	KTEST_EXPECT_LE(t, fair_ran * 100, elapsed * 20);
	finish_thread(h);
	finish_thread(f);
	KTEST_EXPECT_EQ(t, set_fair_server(50 * kMsec, 1000 * kMsec), 0);
}
