// In-kernel tests of the scheduler with real threads: switching between
// threads, wake-up and wake batches, pre-emption points per model, wait
// queues, completions, kernel threads and the timed-sleep stand-in. The
// wait-queue walk itself is tested on the host.
#include <korvu/completion.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched/clock.h>
#include <korvu/wait.h>

#include "../sched.h"

namespace sched_ktest {

/* Ping-pong: two threads hand a token back and forth through two
 * completions; each records its turn in a shared log. */
struct pingpong {
	struct completion ping, pong, done;
	int rounds;
	char log[64];
	int pos;
};

static int pong_fn(void *arg)
{
	struct pingpong *pp = (struct pingpong *)arg;

	for (int i = 0; i < pp->rounds; i++) {
		wait_for_completion(&pp->ping);
		pp->log[pp->pos++] = 'b';
		complete(&pp->pong);
	}
	complete(&pp->done);
	return 0;
}

static int flag_fn(void *arg)
{
	WRITE_ONCE(*(int *)arg, 1);
	return 0;
}

/* Sleeps until stopped; returns 42. */
static int stop_fn(void *arg)
{
	WRITE_ONCE(*(int *)arg, 1);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 42;
}

/* Counts passes, parking when asked, until stopped. */
static int park_fn(void *arg)
{
	int *passes = (int *)arg;

	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		WRITE_ONCE(*passes, *passes + 1);
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

} // namespace sched_ktest

using namespace sched_ktest;

KTEST(sched, threads_take_turns)
{
	static struct pingpong pp;
	unsigned long long switches = nr_context_switches();
	struct task_struct *k;

	init_completion(&pp.ping);
	init_completion(&pp.pong);
	init_completion(&pp.done);
	pp.rounds = 10;
	pp.pos = 0;
	k = kthread_run(pong_fn, &pp, "pong");
	KTEST_ASSERT(t, !IS_ERR(k));
	for (int i = 0; i < pp.rounds; i++) {
		pp.log[pp.pos++] = 'a';
		complete(&pp.ping);
		wait_for_completion(&pp.pong);
	}
	wait_for_completion(&pp.done);
	pp.log[pp.pos] = '\0';
	KTEST_EXPECT_STREQ(t, pp.log, "abababababababababab");
	/* Every hand-off blocked one side: at least two switches a round. */
	KTEST_EXPECT(t, nr_context_switches() - switches >= 2 * (unsigned long long)pp.rounds);
}

KTEST(sched, wake_up_matches_the_state)
{
	int ran = 0;
	struct task_struct *k = kthread_create(flag_fn, &ran, "flag");

	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	/* A new thread sleeps uninterruptibly until its creator wakes it. */
	KTEST_EXPECT(t, wait_task_inactive(k, TASK_UNINTERRUPTIBLE) != 0);
	KTEST_EXPECT_EQ(t, wake_up_state(k, TASK_INTERRUPTIBLE), 0);
	KTEST_EXPECT_EQ(t, task_state_to_char(k), 'D');
	KTEST_EXPECT_EQ(t, wake_up_process(k), 1);
	while (!READ_ONCE(ran))
		schedule_timeout_uninterruptible(1);
	put_task_struct(k);
	/* Waking oneself only resets the state. */
	set_current_state(TASK_INTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, wake_up_process(current), 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
}

KTEST(sched, wake_q_links_a_task_once)
{
	int ran = 0;
	struct task_struct *k = kthread_create(flag_fn, &ran, "wakeq");
	DEFINE_WAKE_Q(first);
	DEFINE_WAKE_Q(second);
	int refs;

	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	refs = refcount_read(&k->usage);
	wake_q_add(&first, k);
	wake_q_add(&second, k);
	KTEST_EXPECT(t, !wake_q_empty(&first));
	KTEST_EXPECT(t, wake_q_empty(&second));
	KTEST_EXPECT_EQ(t, refcount_read(&k->usage), refs + 1);
	wake_up_q(&first);
	KTEST_EXPECT(t, k->wake_q.next == nullptr);
	while (!READ_ONCE(ran))
		schedule_timeout_uninterruptible(1);
	put_task_struct(k);
}

/* Puts the running task far behind in virtual time, so that whatever the
 * fair class decides it decides for a woken task: the tests of pre-emption
 * points must not depend on the placement policy. */
static void yield_precedence(void)
{
	struct rq_flags rf;
	struct rq *rq = this_rq();

	rq_lock_irqsave(rq, &rf);
	current->se.vruntime += 1000ULL * sysctl_sched_base_slice;
	rq_unlock_irqrestore(rq, &rf);
}

/* A woken thread pre-empts the waker at the point its model gives: the
 * end of a pre-emption-disabled section in the full model, the next
 * cond_resched() otherwise. */
KTEST(sched, wakeup_runs_at_the_model_point)
{
	int ran = 0;
	struct task_struct *k = kthread_create(flag_fn, &ran, "preempt");

	KTEST_ASSERT(t, !IS_ERR(k));
	yield_precedence();
	preempt_disable();
	wake_up_process(k);
	KTEST_EXPECT_EQ(t, READ_ONCE(ran), 0);
	KTEST_EXPECT(t, need_resched());
	preempt_enable();
	if (preempt_model_full()) {
		KTEST_EXPECT_EQ(t, READ_ONCE(ran), 1);
		return;
	}
	KTEST_EXPECT_EQ(t, READ_ONCE(ran), 0);
	KTEST_EXPECT_EQ(t, cond_resched(), 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(ran), 1);
}

/* A timeout of n jiffies ends at the n-th tick from now: the first may
 * come at once, so the sleep lasts more than n - 1 whole ticks. */
KTEST(sched, timed_sleep_ends)
{
	const u64 tick_ns = 1000000000ULL / HZ;
	u64 start = local_clock();

	KTEST_EXPECT_EQ(t, schedule_timeout_uninterruptible(3), 0);
	KTEST_EXPECT_GE(t, local_clock() - start, 2 * tick_ns);
	KTEST_EXPECT_EQ(t, READ_ONCE(current->__state), (unsigned)TASK_RUNNING);
}

KTEST(kthread, stop_before_wake_never_runs)
{
	int ran = 0;
	struct task_struct *k = kthread_create(stop_fn, &ran, "never");

	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, kthread_stop(k), -EINTR);
	KTEST_EXPECT_EQ(t, ran, 0);
}

KTEST(kthread, stop_returns_the_result)
{
	int ran = 0;
	struct task_struct *k = kthread_run(stop_fn, &ran, "stopper");

	KTEST_ASSERT(t, !IS_ERR(k));
	while (!READ_ONCE(ran))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT(t, k->flags & PF_KTHREAD);
	KTEST_EXPECT(t, k->pid > 2);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 42);
}

KTEST(kthread, park_holds_and_unpark_resumes)
{
	int passes = 0, before;
	struct task_struct *k = kthread_run(park_fn, &passes, "parker");

	KTEST_ASSERT(t, !IS_ERR(k));
	while (!READ_ONCE(passes))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, kthread_park(k), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), (unsigned)TASK_PARKED);
	KTEST_EXPECT_EQ(t, task_state_to_char(k), 'P');
	before = READ_ONCE(passes);
	/* A wake-up for normal sleep does not end the parked state. */
	KTEST_EXPECT_EQ(t, wake_up_process(k), 0);
	schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, READ_ONCE(passes), before);
	kthread_unpark(k);
	while (READ_ONCE(passes) == before)
		schedule_timeout_uninterruptible(1);
	/* Unparking a running thread does nothing. */
	kthread_unpark(k);
	KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
}

KTEST(kthread, long_names_are_cut_in_comm_only)
{
	int ran = 0;
	struct task_struct *k = kthread_create(stop_fn, &ran, "a-thread-with-%s", "a-long-name");
	char full[64];

	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_STREQ(t, k->comm, "a-thread-with-a");
	get_kthread_comm(full, sizeof(full), k);
	KTEST_EXPECT_STREQ(t, full, "a-thread-with-a-long-name");
	KTEST_EXPECT_EQ(t, kthread_stop(k), -EINTR);
}

namespace sched_ktest {

/* A waiter thread: sleeps on the queue (exclusively or not) until go,
 * then records its arrival. */
struct waiter {
	struct wait_queue_head *wq;
	bool exclusive;
	int *go;
	int *order;
	int *next;
	int id;
	struct completion done;
};

static int waiter_fn(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	DEFINE_WAIT(entry);

	for (;;) {
		if (w->exclusive)
			prepare_to_wait_exclusive(w->wq, &entry, TASK_UNINTERRUPTIBLE);
		else
			prepare_to_wait(w->wq, &entry, TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(*w->go))
			break;
		schedule();
	}
	finish_wait(w->wq, &entry);
	w->order[(*w->next)++] = w->id;
	complete(&w->done);
	return 0;
}

/* Lets a freshly woken thread run until it sleeps uninterruptibly. */
static void wait_until_asleep(struct task_struct *k)
{
	while (!wait_task_inactive(k, TASK_UNINTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);
}

/* Starts the waiters one after another, each asleep before the next. */
static bool start_waiters(struct waiter *w, int n)
{
	for (int i = 0; i < n; i++) {
		struct task_struct *k;

		init_completion(&w[i].done);
		k = kthread_run(waiter_fn, &w[i], "waiter%d", i);
		if (IS_ERR(k))
			return false;
		wait_until_asleep(k);
	}
	return true;
}

} // namespace sched_ktest

KTEST(waitqueue, exclusive_wakes_the_oldest_first)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	int go = 0, order[3] = {}, next = 0;
	struct waiter w[3];

	for (int i = 0; i < 3; i++)
		w[i] = { &wq, true, &go, order, &next, i, {} };
	KTEST_ASSERT(t, start_waiters(w, 3));
	WRITE_ONCE(go, 1);
	KTEST_EXPECT_EQ(t, __wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
	wait_for_completion(&w[0].done);
	KTEST_EXPECT_EQ(t, next, 1);
	KTEST_EXPECT_EQ(t, order[0], 0);
	KTEST_EXPECT_EQ(t, __wake_up(&wq, TASK_NORMAL, 0, nullptr), 2);
	wait_for_completion(&w[1].done);
	wait_for_completion(&w[2].done);
	KTEST_EXPECT_EQ(t, next, 3);
	KTEST_EXPECT(t, !waitqueue_active(&wq));
}

KTEST(waitqueue, non_exclusive_waiters_all_wake)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	int go = 0, order[3] = {}, next = 0;
	struct waiter w[3];

	w[0] = { &wq, true, &go, order, &next, 0, {} };
	w[1] = { &wq, false, &go, order, &next, 1, {} };
	w[2] = { &wq, false, &go, order, &next, 2, {} };
	KTEST_ASSERT(t, start_waiters(w, 3));
	WRITE_ONCE(go, 1);
	/* Both ordinary waiters and one exclusive one. */
	KTEST_EXPECT_EQ(t, __wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
	for (int i = 0; i < 3; i++)
		wait_for_completion(&w[i].done);
	KTEST_EXPECT_EQ(t, next, 3);
}

KTEST(waitqueue, event_timeout_expires)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	int never = 0;
	unsigned long start = jiffies;

	/* Two jiffies end once the tick count moved on by two. The clock is
	 * no measure here: ticks a stalled processor missed are counted at
	 * once when it runs again, so two of them may pass in less than a
	 * tick's time. */
	KTEST_EXPECT_EQ(t, wait_event_timeout(wq, READ_ONCE(never), 2), 0);
	KTEST_EXPECT(t, time_after_eq(jiffies, start + 2));
	/* A condition already true returns the time left, at least 1. */
	KTEST_EXPECT_EQ(t, wait_event_timeout(wq, true, 5), 5);
	KTEST_EXPECT_EQ(t, wait_event_timeout(wq, true, 0), 1);
	KTEST_EXPECT(t, !waitqueue_active(&wq));
}

KTEST(completion, counts_and_complete_all)
{
	DECLARE_COMPLETION_ONSTACK(c);

	KTEST_EXPECT(t, !try_wait_for_completion(&c));
	KTEST_EXPECT(t, !completion_done(&c));
	complete(&c);
	complete(&c);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 3), 3UL);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 0), 1UL);
	KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&c, 1), 0UL);
	complete_all(&c);
	complete(&c);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT(t, try_wait_for_completion(&c));
		wait_for_completion(&c);
	}
	KTEST_EXPECT_EQ(t, c.done, UINT_MAX);
}

KTEST(completion, wakes_waiters_in_order)
{
	static DECLARE_COMPLETION(c);
	static int order[2], next;

	struct arg {
		int id;
		struct completion done;
	};
	static struct arg a[2];
	auto fn = [](void *p) -> int {
		struct arg *x = (struct arg *)p;

		wait_for_completion(&c);
		order[next++] = x->id;
		complete(&x->done);
		return 0;
	};

	next = 0;
	for (int i = 0; i < 2; i++) {
		struct task_struct *k;

		a[i].id = i;
		init_completion(&a[i].done);
		k = kthread_run(fn, &a[i], "cwait%d", i);
		KTEST_ASSERT(t, !IS_ERR(k));
		wait_until_asleep(k);
	}
	complete(&c);
	wait_for_completion(&a[0].done);
	KTEST_EXPECT_EQ(t, next, 1);
	KTEST_EXPECT_EQ(t, order[0], 0);
	complete(&c);
	wait_for_completion(&a[1].done);
	KTEST_EXPECT_EQ(t, order[1], 1);
	KTEST_EXPECT_EQ(t, c.done, 0U);
}
