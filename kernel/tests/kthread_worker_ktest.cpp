// In-kernel tests of kernel-thread workers: queueing order, delayed and
// modified works, flushing, cancelling (also against a firing timer) and
// destruction, on a real worker thread.
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/timer.h>

namespace kthread_worker_ktest {

/* The order works ran in, by name. */
static char order[32];
static unsigned int order_len;

static void order_reset(void)
{
	order_len = 0;
	memset(order, 0, sizeof(order));
}

struct Rec {
	struct kthread_delayed_work dw; /* plain works use dw.work only */
	char name;
	int runs;
	unsigned long ran_at;
	int sleep_ms;	   /* sleeps this long in its function */
	bool requeue;	   /* queues itself again at the end */
	bool requeued;	   /* what that queueing returned */
	struct completion started;
	struct completion gate; /* waited for when gated */
	bool gated;
};

static void rec_fn(struct kthread_work *work)
{
	Rec *r = container_of(work, Rec, dw.work);

	r->ran_at = jiffies;
	complete(&r->started);
	if (r->gated)
		wait_for_completion(&r->gate);
	if (r->sleep_ms)
		msleep(r->sleep_ms);
	if (order_len < sizeof(order) - 1)
		order[order_len++] = r->name;
	if (r->requeue)
		r->requeued = kthread_queue_work(work->worker, work);
	WRITE_ONCE(r->runs, r->runs + 1);
}

static void rec_init(Rec *r, char name)
{
	memset(r, 0, sizeof(*r));
	r->name = name;
	kthread_init_delayed_work(&r->dw, rec_fn);
	init_completion(&r->started);
	init_completion(&r->gate);
}

/* Waits up to a second for n runs. */
static int runs_after_wait(Rec *r, int n)
{
	for (int i = 0; i < HZ && READ_ONCE(r->runs) < n; i++)
		schedule_timeout_uninterruptible(1);
	return READ_ONCE(r->runs);
}

static struct kthread_worker *new_worker(void) { return kthread_create_worker(0, "ktest_worker/%d", 7); }

/* A worker for one case, destroyed when the case returns. Declared after
 * the case's works, so that it goes first: it runs what is left of them. */
struct Worker {
	struct kthread_worker *w = new_worker();
	~Worker()
	{
		if (!IS_ERR(w))
			kthread_destroy_worker(w);
	}
};

} // namespace kthread_worker_ktest

using namespace kthread_worker_ktest;

KTEST(kthread_worker, runs_works_in_queueing_order)
{
	Rec gate, a, b, c;
	Worker owner;
	struct kthread_worker *worker = owner.w;

	KTEST_ASSERT(t, !IS_ERR(worker));
	KTEST_EXPECT_STREQ(t, worker->task->comm, "ktest_worker/7");
	rec_init(&gate, 'g');
	rec_init(&a, 'a');
	rec_init(&b, 'b');
	rec_init(&c, 'c');
	gate.gated = true;
	order_reset();

	KTEST_EXPECT(t, kthread_queue_work(worker, &gate.dw.work));
	wait_for_completion(&gate.started);
	KTEST_EXPECT(t, kthread_queue_work(worker, &b.dw.work));
	KTEST_EXPECT(t, kthread_queue_work(worker, &a.dw.work));
	KTEST_EXPECT(t, kthread_queue_work(worker, &c.dw.work));
	/* Already queued: refused, nothing changes. */
	KTEST_EXPECT(t, !kthread_queue_work(worker, &b.dw.work));
	/* Running, not queued: a running work may be queued again. */
	KTEST_EXPECT(t, kthread_queue_work(worker, &gate.dw.work));
	gate.gated = false;
	complete(&gate.gate);

	kthread_flush_worker(worker);
	KTEST_EXPECT_STREQ(t, order, "gbacg");
	KTEST_EXPECT_EQ(t, gate.runs, 2);
	KTEST_EXPECT_EQ(t, b.runs, 1);
	KTEST_EXPECT(t, list_empty(&worker->work_list));
	KTEST_EXPECT(t, worker->task->flags & PF_NOFREEZE);
}

KTEST(kthread_worker, delayed_work_waits_for_its_delay_and_zero_does_not)
{
	Rec now, later;
	Worker owner;
	struct kthread_worker *worker = owner.w;
	unsigned long start;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&now, 'n');
	rec_init(&later, 'l');

	KTEST_EXPECT(t, kthread_queue_delayed_work(worker, &now.dw, 0));
	KTEST_EXPECT(t, !timer_pending(&now.dw.timer));
	/* On the ready list at once, so a flush waits for it. */
	kthread_flush_work(&now.dw.work);
	KTEST_EXPECT_EQ(t, now.runs, 1);

	start = jiffies;
	KTEST_EXPECT(t, kthread_queue_delayed_work(worker, &later.dw, 5));
	KTEST_EXPECT(t, timer_pending(&later.dw.timer));
	KTEST_EXPECT(t, !kthread_queue_delayed_work(worker, &later.dw, 1));
	/* Not due yet: a flush has nothing to wait for. */
	kthread_flush_work(&later.dw.work);
	KTEST_EXPECT_EQ(t, later.runs, 0);
	KTEST_EXPECT_EQ(t, runs_after_wait(&later, 1), 1);
	KTEST_EXPECT_GE(t, later.ran_at - start, 5UL);
}

KTEST(kthread_worker, mod_queues_an_idle_work_and_rearms_a_pending_one)
{
	Rec r;
	Worker owner;
	struct kthread_worker *worker = owner.w;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&r, 'm');

	/* Never queued: queued now, and false. */
	KTEST_EXPECT(t, !kthread_mod_delayed_work(worker, &r.dw, 0));
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, r.runs, 1);

	/* Idle after a run: false again. */
	KTEST_EXPECT(t, !kthread_mod_delayed_work(worker, &r.dw, 10 * HZ));
	KTEST_EXPECT(t, timer_pending(&r.dw.timer));

	/* Delayed: re-armed, and true. */
	KTEST_EXPECT(t, kthread_mod_delayed_work(worker, &r.dw, 20 * HZ));
	KTEST_EXPECT(t, timer_pending(&r.dw.timer));
	KTEST_EXPECT_GE(t, r.dw.timer.expires - jiffies, 10UL * HZ);

	/* Pulled in to now: runs once, without the timer. */
	KTEST_EXPECT(t, kthread_mod_delayed_work(worker, &r.dw, 0));
	KTEST_EXPECT(t, !timer_pending(&r.dw.timer));
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, r.runs, 2);
	schedule_timeout_uninterruptible(3);
	KTEST_EXPECT_EQ(t, r.runs, 2);
}

KTEST(kthread_worker, flush_waits_for_the_work_and_what_runs_before_it)
{
	Rec slow, w, idle;
	Worker owner;
	struct kthread_worker *worker = owner.w;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&slow, 's');
	rec_init(&w, 'w');
	rec_init(&idle, 'i');
	slow.sleep_ms = 20;

	/* Never queued, or queued and done: nothing to wait for. */
	kthread_flush_work(&idle.dw.work);
	KTEST_EXPECT(t, kthread_queue_work(worker, &idle.dw.work));
	kthread_flush_work(&idle.dw.work);
	KTEST_EXPECT_EQ(t, idle.runs, 1);
	kthread_flush_work(&idle.dw.work);

	KTEST_EXPECT(t, kthread_queue_work(worker, &slow.dw.work));
	KTEST_EXPECT(t, kthread_queue_work(worker, &w.dw.work));
	kthread_flush_work(&w.dw.work);
	KTEST_EXPECT_EQ(t, slow.runs, 1);
	KTEST_EXPECT_EQ(t, w.runs, 1);

	/* Running: a flush waits for that run to return. */
	KTEST_EXPECT(t, kthread_queue_work(worker, &slow.dw.work));
	wait_for_completion(&slow.started);
	kthread_flush_work(&slow.dw.work);
	KTEST_EXPECT_EQ(t, slow.runs, 2);
}

KTEST(kthread_worker, cancel_takes_queued_and_delayed_works_back)
{
	Rec gate, queued, delayed, idle;
	Worker owner;
	struct kthread_worker *worker = owner.w;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&gate, 'g');
	rec_init(&queued, 'q');
	rec_init(&delayed, 'd');
	rec_init(&idle, 'i');
	gate.gated = true;

	KTEST_EXPECT(t, !kthread_cancel_work_sync(&idle.dw.work));

	KTEST_EXPECT(t, kthread_queue_work(worker, &gate.dw.work));
	wait_for_completion(&gate.started);
	KTEST_EXPECT(t, kthread_queue_work(worker, &queued.dw.work));
	KTEST_EXPECT(t, kthread_cancel_work_sync(&queued.dw.work));
	KTEST_EXPECT(t, list_empty(&queued.dw.work.node));

	/* Its timer armed: the timer goes with it. */
	KTEST_EXPECT(t, kthread_queue_delayed_work(worker, &delayed.dw, 5));
	KTEST_EXPECT(t, kthread_cancel_delayed_work_sync(&delayed.dw));
	KTEST_EXPECT(t, !timer_pending(&delayed.dw.timer));
	KTEST_EXPECT(t, !kthread_cancel_delayed_work_sync(&delayed.dw));

	gate.gated = false;
	complete(&gate.gate);
	schedule_timeout_uninterruptible(10);
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, queued.runs, 0);
	KTEST_EXPECT_EQ(t, delayed.runs, 0);
	/* Cancelled is idle: it can be queued again. */
	KTEST_EXPECT(t, kthread_queue_work(worker, &queued.dw.work));
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, queued.runs, 1);
}

KTEST(kthread_worker, cancel_of_a_running_work_waits_and_blocks_its_requeue)
{
	Rec r;
	Worker owner;
	struct kthread_worker *worker = owner.w;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&r, 'r');
	r.sleep_ms = 20;
	r.requeue = true;

	KTEST_EXPECT(t, kthread_queue_work(worker, &r.dw.work));
	wait_for_completion(&r.started);
	/* Running and not queued: not pending. */
	KTEST_EXPECT(t, !kthread_cancel_work_sync(&r.dw.work));
	KTEST_EXPECT_EQ(t, r.runs, 1);
	KTEST_EXPECT(t, !r.requeued);
	KTEST_EXPECT(t, list_empty(&r.dw.work.node));
	schedule_timeout_uninterruptible(10);
	KTEST_EXPECT_EQ(t, r.runs, 1);
}

/* Cancels around the moment the timer fires, so that the cancel meets the
 * timer armed, firing, or already done and the work queued or running.
 * Whatever it met, the work either ran once or the cancel reports it
 * pending, never both and never neither. */
KTEST(kthread_worker, cancel_racing_the_timer_reports_exactly_what_it_stopped)
{
	Rec r;
	Worker owner;
	struct kthread_worker *worker = owner.w;
	int cancelled = 0, ran = 0;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&r, 'x');
	for (int i = 0; i < 60; i++) {
		int before = r.runs;
		bool ret;

		KTEST_ASSERT(t, kthread_queue_delayed_work(worker, &r.dw, 1));
		if (i % 3)
			schedule_timeout_uninterruptible(i % 3);
		udelay(50 * (i % 7));
		ret = kthread_cancel_delayed_work_sync(&r.dw);
		kthread_flush_worker(worker);
		KTEST_EXPECT_EQ(t, (r.runs - before) + (int)ret, 1);
		KTEST_EXPECT(t, !timer_pending(&r.dw.timer));
		cancelled += ret;
		ran += r.runs - before;
	}
	/* The loop met both outcomes. */
	KTEST_EXPECT_GT(t, cancelled, 0);
	KTEST_EXPECT_GT(t, ran, 0);
}

KTEST(kthread_worker, destroy_runs_what_is_queued)
{
	struct kthread_worker *worker = new_worker();
	Rec a, b;

	KTEST_ASSERT(t, !IS_ERR(worker));
	rec_init(&a, 'a');
	rec_init(&b, 'b');
	a.sleep_ms = 10;
	KTEST_EXPECT(t, kthread_queue_work(worker, &a.dw.work));
	KTEST_EXPECT(t, kthread_queue_work(worker, &b.dw.work));
	kthread_destroy_worker(worker);
	KTEST_EXPECT_EQ(t, a.runs, 1);
	KTEST_EXPECT_EQ(t, b.runs, 1);
}

KTEST(kthread_worker, worker_on_a_cpu_is_bound_to_it)
{
	struct kthread_worker *worker = kthread_create_worker_on_cpu(0, KTW_FREEZABLE, "ktest_cpu/%d", 0);
	Rec r;

	KTEST_ASSERT(t, !IS_ERR(worker));
	KTEST_EXPECT_STREQ(t, worker->task->comm, "ktest_cpu/0");
	KTEST_EXPECT_EQ(t, worker->flags, (unsigned int)KTW_FREEZABLE);
	KTEST_EXPECT(t, worker->task->flags & PF_NO_SETAFFINITY);
	rec_init(&r, 'c');
	KTEST_EXPECT(t, kthread_queue_work(worker, &r.dw.work));
	kthread_flush_worker(worker);
	KTEST_EXPECT_EQ(t, r.runs, 1);
	/* Kernel threads start out of freezing; this one opted in. */
	KTEST_EXPECT(t, !(worker->task->flags & PF_NOFREEZE));
	kthread_destroy_worker(worker);
}
