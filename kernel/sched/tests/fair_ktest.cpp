// The fair class with real threads on the boot CPU: shares by weight,
// wake-up pre-emption by lag, and yield.
//
// The busy threads here tick the scheduler themselves, so that the shares
// do not depend on when timer interrupts come: they charge their run time through the class's tick and
// switch when it asks them to, as the interrupt return would.
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/sched/clock.h>

#include "../sched.h"

namespace {

/* The tick, taken by the running task itself. */
void fair_test_tick(void)
{
	struct rq_flags rf;
	struct rq *rq;

	rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 0);
	rq_unlock_irqrestore(rq, &rf);
	if (need_resched())
		schedule();
}

/* The end of a test thread: asleep until kthread_stop. */
int sleep_until_stopped(void)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

/* Stops a test thread and waits until it has left the run queue too: an
 * exiting thread still queued would compete in the next test. */
void stop_and_put(struct task_struct *p)
{
	kthread_stop(p);
	while (READ_ONCE(p->on_rq))
		yield();
	put_task_struct(p);
}

/* Switches a feature for one test. */
struct feature_guard {
	unsigned int bit;
	bool was;

	feature_guard(unsigned int b, bool on) : bit(b), was(sysctl_sched_features & (1U << b)) { sched_feat_set(bit, on); }
	~feature_guard() { sched_feat_set(bit, was); }
};

/* --- Shares by weight --- */

struct share_run {
	struct completion done;
	int stop;
	u64 window_ns;
	int nr;
	struct task_struct *tasks[3];
	u64 start[3];
};

u64 run_since_start(struct share_run *r)
{
	u64 sum = 0;

	for (int i = 0; i < r->nr; i++)
		sum += READ_ONCE(r->tasks[i]->se.sum_exec_runtime) - r->start[i];
	return sum;
}

int share_worker(void *data)
{
	struct share_run *r = (struct share_run *)data;

	while (!READ_ONCE(r->stop) && !kthread_should_stop()) {
		udelay(50);
		fair_test_tick();
		if (run_since_start(r) >= r->window_ns && !__atomic_exchange_n(&r->stop, 1, __ATOMIC_SEQ_CST))
			complete(&r->done);
	}
	return sleep_until_stopped();
}

KTEST(fair, cpu_shares_follow_weights)
{
	static const long nice[3] = { 0, 5, -3 };
	static const unsigned long weight[3] = { 1024, 335, 1991 };
	struct share_run r = {};
	unsigned long total_weight = 0;
	u64 total;

	if (local_clock() == local_clock())
		KTEST_SKIP(t, "the scheduler clock does not run");
	init_completion(&r.done);
	r.window_ns = 300000000;
	r.nr = 3;
	for (int i = 0; i < r.nr; i++) {
		r.tasks[i] = kthread_create(share_worker, &r, "fair_share/%d", i);
		KTEST_ASSERT(t, !IS_ERR(r.tasks[i]));
		get_task_struct(r.tasks[i]);
		kthread_bind(r.tasks[i], raw_smp_processor_id());
		set_user_nice(r.tasks[i], nice[i]);
		total_weight += weight[i];
	}
	/* Count from the moment all three compete. */
	for (int i = 0; i < r.nr; i++)
		r.start[i] = READ_ONCE(r.tasks[i]->se.sum_exec_runtime);
	for (int i = 0; i < r.nr; i++)
		wake_up_process(r.tasks[i]);
	wait_for_completion(&r.done);

	total = run_since_start(&r);
	for (int i = 0; i < r.nr; i++) {
		u64 got = r.tasks[i]->se.sum_exec_runtime - r.start[i];
		u64 want = total * weight[i] / total_weight;

		/* Within a tenth of the fair share. */
		KTEST_EXPECT(t, got + want / 10 >= want && got <= want + want / 10);
		if (got + want / 10 < want || got > want + want / 10)
			pr_info("fair: nice %ld ran %llu of %llu ns, share %llu\n", nice[i], got, total, want);
	}
	for (int i = 0; i < r.nr; i++) {
		stop_and_put(r.tasks[i]);
	}
}

/* --- Wake-up pre-emption --- */

struct wake_run {
	struct completion go;
	int ran;
};

int wake_worker(void *data)
{
	struct wake_run *w = (struct wake_run *)data;

	wait_for_completion(&w->go);
	WRITE_ONCE(w->ran, 1);
	return sleep_until_stopped();
}

/* Wakes a sleeping thread of the same weight as this one after giving it
 * the lag lag; returns whether the wake-up asked this task to give up the
 * CPU, and whether the thread ran before this one went on. */
void wake_with_lag(struct ktest *t, s64 lag, bool *preempted, bool *ran_first)
{
	/* Lag is kept exactly only when sleeping leaves the queue at once. */
	feature_guard no_delay(__SCHED_FEAT_DELAY_DEQUEUE, false);
	struct wake_run w = {};
	struct task_struct *p;
	struct rq_flags rf;
	struct rq *rq;

	init_completion(&w.go);
	p = kthread_create(wake_worker, &w, "fair_wake");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);
	kthread_bind(p, raw_smp_processor_id());
	set_user_nice(p, PRIO_TO_NICE(current->static_prio));
	wake_up_process(p);
	/* Let it reach its wait and leave the queue. */
	while (READ_ONCE(p->on_rq) || task_state(p) != TASK_UNINTERRUPTIBLE)
		yield();
	/* And let any entity left delayed from before leave too. */
	while (READ_ONCE(this_rq()->cfs.h_nr_delayed))
		yield();

	rq = task_rq_lock(p, &rf);
	p->se.vlag = lag;
	task_rq_unlock(rq, p, &rf);

	/* Nothing else pending: only this wake-up may ask for a switch. */
	cond_resched();
	preempt_disable();
	complete(&w.go);
	*preempted = need_resched();
	preempt_enable();
	cond_resched();
	*ran_first = READ_ONCE(w.ran);

	stop_and_put(p);
}

KTEST(fair, woken_task_with_positive_lag_preempts)
{
	bool preempted, ran_first;

	wake_with_lag(t, 3000000, &preempted, &ran_first);
	KTEST_EXPECT(t, preempted);
	KTEST_EXPECT(t, ran_first);
}

KTEST(fair, woken_task_with_negative_lag_waits)
{
	bool preempted, ran_first;

	wake_with_lag(t, -3000000, &preempted, &ran_first);
	KTEST_EXPECT(t, !preempted);
	KTEST_EXPECT(t, !ran_first);
}

/* --- Yield --- */

/* Who ran between yields, and when each turn began. A turn charged far
 * more than its own few microseconds (an interrupt, or a processor the
 * host stopped) leaves the other thread owed that time; it may then keep
 * the CPU over a few yields while the lag settles again. */
struct yield_run {
	char order[4096];
	u64 at[4096];
	int len;
	int started;
};

static struct yield_run yield_log;

void yield_record(struct yield_run *y, char who)
{
	preempt_disable();
	if (y->len < (int)sizeof(y->order) - 1) {
		y->at[y->len] = local_clock();
		y->order[y->len++] = who;
	}
	preempt_enable();
}

int yield_worker(void *data)
{
	struct yield_run *y = (struct yield_run *)data;

	WRITE_ONCE(y->started, 1);
	while (!kthread_should_stop()) {
		yield_record(y, 'B');
		yield();
	}
	return 0;
}

KTEST(fair, yield_hands_the_cpu_over)
{
	/* The turns checked: the last 32, from the 32nd on, and past the
	 * settling of any turn charged more than twice the shortest one. */
	constexpr int window = 32;
	struct yield_run *y = &yield_log;
	u64 slice = current->se.slice;
	int start = window - 1, seen = 1;
	u64 shortest = 0;
	struct task_struct *p;

	KTEST_ASSERT(t, slice > 0);
	memset(y, 0, sizeof(*y));
	p = kthread_create(yield_worker, y, "fair_yield");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);
	kthread_bind(p, raw_smp_processor_id());
	set_user_nice(p, PRIO_TO_NICE(current->static_prio));
	wake_up_process(p);
	while (!READ_ONCE(y->started))
		yield();
	/* A loaded host only makes the exchange run longer. */
	while (y->len < (int)sizeof(y->order) - 1 && y->len - start < window) {
		yield_record(y, 'A');
		yield();
		for (; seen < y->len; seen++) {
			u64 turn = y->at[seen] - y->at[seen - 1];
			if (!shortest || turn < shortest)
				shortest = turn;
			if (turn >= slice / 4)
				start = max(start, seen + (int)(2 * turn / slice) + 4);
			else if (turn > 2 * shortest)
				/* An interrupt inside a turn: the other thread is
				 * owed a few turns' worth. */
				start = max(start, seen + (int)(2 * turn / shortest) + 4);
		}
	}
	stop_and_put(p);

	/* A yield gives up the rest of the request: the thread that is owed
	 * more may keep the CPU over a few yields, until neither is owed
	 * anything; from then on each yield hands the CPU to the other. The
	 * two loops' turns differ a little in cost, which leaves one thread
	 * owed that difference more each round; now and then the other keeps
	 * the CPU one more yield to pay it back. Allowed: the rounds' worth of
	 * that difference counted in mean turns, and one more. A yield that
	 * does not always hand over repeats far more often. */
	/* The window only: the worker may take one more turn before it sees
	 * the stop. */
	int end = min(start + window, y->len);
	KTEST_EXPECT_EQ(t, end, start + window);
	int repeats = 0, turns_a = 0, turns_b = 0;
	u64 time_a = 0, time_b = 0;
	for (int i = start + 1; i < end; i++) {
		u64 turn = y->at[i] - y->at[i - 1];

		repeats += y->order[i] == y->order[i - 1];
		if (y->order[i - 1] == 'A') {
			time_a += turn;
			turns_a++;
		} else {
			time_b += turn;
			turns_b++;
		}
	}
	KTEST_ASSERT(t, turns_a > 0 && turns_b > 0);
	u64 mean_a = time_a / turns_a, mean_b = time_b / turns_b;
	u64 gap = mean_a > mean_b ? mean_a - mean_b : mean_b - mean_a;
	KTEST_EXPECT_LE(t, (u64)repeats, 1 + (u64)(window / 2) * gap / max(min(mean_a, mean_b), (u64)1));
	if (t->failures) {
		int from = min(start, y->len);
		pr_info("fair: yield order from %d of %d: %.*s\n", start, y->len, min(y->len - from, 128), y->order + from);
	}
}

/* --- Class operations on the running task --- */

/* The fair "round-robin interval" is the task's slice in whole ticks. */
KTEST(fair, rr_interval_is_the_slice_in_ticks)
{
	struct task_struct *p = current;
	u64 slice = p->se.slice;
	unsigned int at_base, at_4ms;
	struct rq_flags rf;
	struct rq *rq;

	rq = task_rq_lock(p, &rf);
	p->se.slice = 2800000;
	at_base = fair_sched_class.get_rr_interval(rq, p);
	p->se.slice = 4000000;
	at_4ms = fair_sched_class.get_rr_interval(rq, p);
	p->se.slice = slice;
	task_rq_unlock(rq, p, &rf);
	KTEST_EXPECT(t, at_base == 0);
	KTEST_EXPECT(t, at_4ms == 1);
}

struct spin_run {
	int stop;
	int started;
};

int spin_worker(void *data)
{
	struct spin_run *s = (struct spin_run *)data;

	WRITE_ONCE(s->started, 1);
	while (!READ_ONCE(s->stop))
		yield();
	return sleep_until_stopped();
}

/* The running task gives up the CPU when its priority worsens, not when
 * it improves. */
KTEST(fair, running_task_yields_when_its_priority_worsens)
{
	struct spin_run s = {};
	struct task_struct *p;
	bool improved, worsened;
	struct rq_flags rf;
	struct rq *rq;

	p = kthread_create(spin_worker, &s, "fair_spin");
	KTEST_ASSERT(t, !IS_ERR(p));
	get_task_struct(p);
	kthread_bind(p, raw_smp_processor_id());
	wake_up_process(p);
	while (!READ_ONCE(s.started))
		yield();
	/* Both queued, this one running, no switch pending. */
	cond_resched();

	preempt_disable();
	rq = task_rq_lock(current, &rf);
	fair_sched_class.prio_changed(rq, current, current->prio + 1);
	improved = test_tsk_need_resched(current);
	fair_sched_class.prio_changed(rq, current, current->prio - 1);
	worsened = test_tsk_need_resched(current);
	task_rq_unlock(rq, current, &rf);
	preempt_enable();

	WRITE_ONCE(s.stop, 1);
	stop_and_put(p);
	KTEST_EXPECT(t, !improved);
	KTEST_EXPECT(t, worsened);
}

} // namespace
