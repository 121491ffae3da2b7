// In-kernel tests of work queues with real worker threads: queueing,
// flushing, cancelling and disabling, delayed items, the active limit, the
// soft-interrupt pools, rescuers, and concurrency management.
#include <korvu/bottom_half.h>
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

#include "../workqueue_internal.h"

namespace workqueue_ktest {

constexpr unsigned long kWait = 5 * HZ;

/* What one execution of an item saw. */
struct Probe {
	struct work_struct work;
	atomic_t runs;
	struct completion started;
	struct completion done;
	/* Sleep this many jiffies inside the function. */
	long nap;
	/* Wait for this before returning (with a time limit). */
	struct completion *wait_for;
	bool waited_ok;
	struct task_struct *task;
	bool in_softirq;
	int cpu;
	bool by_rescuer;
	int order;
};

static atomic_t order_counter;
static atomic_t active_now;
static atomic_t active_max;

static void probe_fn(struct work_struct *w)
{
	struct Probe *p = container_of(w, struct Probe, work);
	int active = atomic_inc_return(&active_now);

	if (active > atomic_read(&active_max))
		atomic_set(&active_max, active);
	p->task = current;
	p->in_softirq = in_serving_softirq();
	p->cpu = (int)raw_smp_processor_id();
	p->by_rescuer = current_is_workqueue_rescuer();
	p->order = atomic_inc_return(&order_counter);
	complete(&p->started);
	if (p->nap)
		schedule_timeout_uninterruptible(p->nap);
	if (p->wait_for)
		p->waited_ok = wait_for_completion_timeout(p->wait_for, kWait) != 0;
	atomic_dec(&active_now);
	atomic_inc(&p->runs);
	complete(&p->done);
}

static void probe_init(struct Probe *p, long nap = 0)
{
	memset(p, 0, sizeof(*p));
	INIT_WORK(&p->work, probe_fn);
	init_completion(&p->started);
	init_completion(&p->done);
	p->nap = nap;
}

static bool wait(struct completion *c) { return wait_for_completion_timeout(c, kWait) != 0; }

struct DelayedProbe {
	struct delayed_work dwork;
	struct Probe *p;
};

static void delayed_probe_fn(struct work_struct *w)
{
	struct DelayedProbe *d = container_of(to_delayed_work(w), struct DelayedProbe, dwork);

	d->p->work.func = probe_fn;
	probe_fn(&d->p->work);
}

/* A queue made for one case and destroyed at its end. */
struct TestQueue {
	struct workqueue_struct *wq;
	TestQueue(const char *name, unsigned int flags, int max_active)
		: wq(alloc_workqueue("%s", flags, max_active, name))
	{
	}
	~TestQueue()
	{
		if (wq)
			destroy_workqueue(wq);
	}
};

} // namespace workqueue_ktest

using namespace workqueue_ktest;

KTEST(workqueue, queueing_twice_before_it_starts_runs_once)
{
	TestQueue q("kt_once", 0, 0);
	struct Probe p;

	KTEST_ASSERT(t, q.wq);
	probe_init(&p);
	/* One CPU's worker cannot start while this CPU does not switch. */
	preempt_disable();
	bool first = queue_work(q.wq, &p.work);
	bool second = queue_work(q.wq, &p.work);
	unsigned int busy = work_busy(&p.work);
	preempt_enable();
	KTEST_EXPECT(t, first);
	KTEST_EXPECT(t, !second);
	KTEST_EXPECT(t, busy & WORK_BUSY_PENDING);
	KTEST_ASSERT(t, wait(&p.done));
	flush_workqueue(q.wq);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	KTEST_EXPECT(t, !p.in_softirq);
}

KTEST(workqueue, flush_work_waits_only_for_a_queued_item)
{
	struct Probe p;

	/* Long enough a nap that the flush finds it queued or running. */
	probe_init(&p, 10);
	KTEST_EXPECT(t, !flush_work(&p.work));
	KTEST_ASSERT(t, schedule_work(&p.work));
	KTEST_EXPECT(t, flush_work(&p.work));
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	KTEST_EXPECT(t, !flush_work(&p.work));
	KTEST_EXPECT_EQ(t, work_busy(&p.work), 0u);
}

KTEST(workqueue, cancelling_a_pending_item_keeps_it_from_running)
{
	TestQueue q("kt_cancel", 0, 0);
	struct Probe p;

	KTEST_ASSERT(t, q.wq);
	probe_init(&p);
	preempt_disable();
	queue_work(q.wq, &p.work);
	bool was_pending = cancel_work(&p.work);
	preempt_enable();
	KTEST_EXPECT(t, was_pending);
	KTEST_EXPECT(t, !work_pending(&p.work));
	flush_workqueue(q.wq);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 0);
	KTEST_EXPECT(t, !cancel_work_sync(&p.work));
	/* It can be queued again afterwards. */
	KTEST_EXPECT(t, queue_work(q.wq, &p.work));
	KTEST_EXPECT(t, wait(&p.done));
}

static atomic_t requeue_runs;

static void requeue_fn(struct work_struct *w)
{
	atomic_inc(&requeue_runs);
	schedule_timeout_uninterruptible(1);
	queue_work(system_percpu_wq, w);
}

KTEST(workqueue, cancel_sync_stops_an_item_that_requeues_itself)
{
	struct work_struct w;

	INIT_WORK(&w, requeue_fn);
	atomic_set(&requeue_runs, 0);
	schedule_work(&w);
	while (atomic_read(&requeue_runs) < 3)
		schedule_timeout_uninterruptible(1);
	cancel_work_sync(&w);
	int runs = atomic_read(&requeue_runs);

	KTEST_EXPECT(t, !work_pending(&w));
	KTEST_EXPECT_EQ(t, work_busy(&w), 0u);
	schedule_timeout_uninterruptible(5);
	KTEST_EXPECT_EQ(t, atomic_read(&requeue_runs), runs);
	/* Cancelling leaves it enabled. */
	KTEST_EXPECT(t, schedule_work(&w));
	cancel_work_sync(&w);
}

KTEST(workqueue, cancel_sync_waits_for_a_running_item)
{
	struct Probe p;

	probe_init(&p, 5);
	schedule_work(&p.work);
	KTEST_ASSERT(t, wait(&p.started));
	KTEST_EXPECT(t, !cancel_work_sync(&p.work));
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
}

KTEST(workqueue, delayed_items_wait_on_the_timer)
{
	struct Probe p;
	struct DelayedProbe d;

	probe_init(&p);
	d.p = &p;
	INIT_DELAYED_WORK(&d.dwork, delayed_probe_fn);

	/* No delay: queued at once, never through the timer. */
	KTEST_EXPECT(t, queue_delayed_work(system_percpu_wq, &d.dwork, 0));
	KTEST_EXPECT(t, !timer_pending(&d.dwork.timer));
	KTEST_ASSERT(t, wait(&p.done));
	flush_delayed_work(&d.dwork);

	/* An armed timer is cancelled and the item never runs. */
	KTEST_EXPECT(t, queue_delayed_work(system_percpu_wq, &d.dwork, 10 * HZ));
	KTEST_EXPECT(t, timer_pending(&d.dwork.timer));
	KTEST_EXPECT(t, !queue_delayed_work(system_percpu_wq, &d.dwork, 1));
	KTEST_EXPECT(t, cancel_delayed_work_sync(&d.dwork));
	KTEST_EXPECT(t, !timer_pending(&d.dwork.timer));
	KTEST_EXPECT(t, !delayed_work_pending(&d.dwork));
	schedule_timeout_uninterruptible(3);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);

	/* mod_delayed_work: idle gives false and queues; pending gives true
	 * and the new expiry replaces the old. */
	KTEST_EXPECT(t, !mod_delayed_work(system_percpu_wq, &d.dwork, 10 * HZ));
	unsigned long first_expiry = d.dwork.timer.expires;
	KTEST_EXPECT(t, mod_delayed_work(system_percpu_wq, &d.dwork, 20 * HZ));
	KTEST_EXPECT(t, time_after(d.dwork.timer.expires, first_expiry));
	KTEST_EXPECT(t, cancel_delayed_work(&d.dwork));

	/* Flushing fires a pending timer at once and waits for the item. */
	KTEST_EXPECT(t, queue_delayed_work(system_percpu_wq, &d.dwork, 10 * HZ));
	flush_delayed_work(&d.dwork);
	KTEST_EXPECT(t, !timer_pending(&d.dwork.timer));
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 2);
}

KTEST(workqueue, cancelling_delayed_work_whose_timer_fired_waits_for_it)
{
	struct Probe p;
	struct DelayedProbe d;

	probe_init(&p, 5);
	d.p = &p;
	INIT_DELAYED_WORK(&d.dwork, delayed_probe_fn);
	KTEST_ASSERT(t, queue_delayed_work(system_percpu_wq, &d.dwork, 1));
	KTEST_ASSERT(t, wait(&p.started));
	/* The timer ran and the item is executing: nothing is pending any
	 * more, but the cancel returns only once the function has. */
	KTEST_EXPECT(t, !cancel_delayed_work_sync(&d.dwork));
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	KTEST_EXPECT(t, !timer_pending(&d.dwork.timer));
}

KTEST(workqueue, disabling_nests_and_refuses_queueing)
{
	struct Probe p;
	struct DelayedProbe d;

	probe_init(&p);
	KTEST_EXPECT(t, !disable_work(&p.work));
	KTEST_EXPECT(t, !disable_work_sync(&p.work));
	KTEST_EXPECT(t, !schedule_work(&p.work));
	KTEST_EXPECT(t, !enable_work(&p.work));
	KTEST_EXPECT(t, !schedule_work(&p.work));
	KTEST_EXPECT(t, enable_work(&p.work));
	KTEST_EXPECT(t, schedule_work(&p.work));
	flush_work(&p.work);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);

	/* Disabling a pending delayed item takes it back. */
	d.p = &p;
	INIT_DELAYED_WORK(&d.dwork, delayed_probe_fn);
	KTEST_EXPECT(t, queue_delayed_work(system_percpu_wq, &d.dwork, 10 * HZ));
	KTEST_EXPECT(t, disable_delayed_work_sync(&d.dwork));
	KTEST_EXPECT(t, !queue_delayed_work(system_percpu_wq, &d.dwork, 0));
	KTEST_EXPECT(t, !mod_delayed_work(system_percpu_wq, &d.dwork, 0));
	KTEST_EXPECT(t, enable_delayed_work(&d.dwork));
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
}

KTEST(workqueue, max_active_one_runs_items_one_at_a_time_in_order)
{
	TestQueue q("kt_ordered1", 0, 1);
	struct Probe p[3];

	KTEST_ASSERT(t, q.wq);
	atomic_set(&active_now, 0);
	atomic_set(&active_max, 0);
	atomic_set(&order_counter, 0);
	preempt_disable();
	for (struct Probe &probe : p) {
		/* Each sleeps, which would let a second item start if the
		 * limit were not kept. */
		probe_init(&probe, 2);
		queue_work(q.wq, &probe.work);
	}
	bool congested = workqueue_congested(WORK_CPU_UNBOUND, q.wq);
	preempt_enable();
	KTEST_EXPECT(t, congested);
	flush_workqueue(q.wq);
	KTEST_EXPECT_EQ(t, atomic_read(&active_max), 1);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, atomic_read(&p[i].runs), 1);
		KTEST_EXPECT_EQ(t, p[i].order, i + 1);
	}
	KTEST_EXPECT(t, !workqueue_congested(WORK_CPU_UNBOUND, q.wq));
}

KTEST(workqueue, raising_max_active_starts_waiting_items)
{
	TestQueue q("kt_limits", 0, 1);
	struct completion gate;
	struct Probe blocker, waiter;

	KTEST_ASSERT(t, q.wq);
	init_completion(&gate);
	probe_init(&blocker);
	blocker.wait_for = &gate;
	probe_init(&waiter);
	queue_work(q.wq, &blocker.work);
	KTEST_ASSERT(t, wait(&blocker.started));
	queue_work(q.wq, &waiter.work);
	schedule_timeout_uninterruptible(3);
	KTEST_EXPECT_EQ(t, atomic_read(&waiter.runs), 0);
	workqueue_set_max_active(q.wq, 2);
	KTEST_EXPECT(t, wait(&waiter.done));
	complete(&gate);
	KTEST_EXPECT(t, wait(&blocker.done));
	KTEST_EXPECT(t, blocker.waited_ok);
}

KTEST(workqueue, creation_applies_its_limits)
{
	ktest_expect_warnings(t, 2); /* the refused bottom-half flags and limit */
	struct Case {
		unsigned int flags;
		int requested, max_active, min_active;
	} cases[] = {
		{0, 0, 256, 8},
		{0, 1000, 512, 8},
		{0, -1, 1, 1},
		{0, 4, 4, 4},
		{WQ_UNBOUND, 0, 256, 8},
		{WQ_BH, 0, INT_MAX, 8},
	};
	for (const Case &c : cases) {
		TestQueue q("kt_limit", c.flags, c.requested);

		KTEST_ASSERT(t, q.wq);
		KTEST_EXPECT_EQ(t, q.wq->max_active, c.max_active);
		KTEST_EXPECT_EQ(t, q.wq->min_active, c.min_active);
	}

	/* A BH queue takes no other flag and no limit. */
	KTEST_EXPECT(t, !alloc_workqueue("kt_bad", WQ_BH | WQ_UNBOUND, 0));
	KTEST_EXPECT(t, !alloc_workqueue("kt_bad", WQ_BH, 4));

	TestQueue longname("kt_0123456789012345678901234567890123456789", 0, 0);
	KTEST_ASSERT(t, longname.wq);
	KTEST_EXPECT_EQ(t, strlen(longname.wq->name), (size_t)WQ_NAME_LEN - 1);
}

KTEST(workqueue, bh_items_run_in_soft_interrupt_context)
{
	struct workqueue_struct *queues[] = {system_bh_wq, system_bh_highpri_wq};

	for (struct workqueue_struct *wq : queues) {
		struct Probe p;

		probe_init(&p);
		KTEST_ASSERT(t, queue_work(wq, &p.work));
		KTEST_ASSERT(t, wait(&p.done));
		KTEST_EXPECT(t, p.in_softirq);
		flush_work(&p.work);
		KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
		/* A synchronous cancel of a BH item spins instead of sleeping. */
		queue_work(wq, &p.work);
		cancel_work_sync(&p.work);
		KTEST_EXPECT(t, !work_pending(&p.work));
	}
}

/* An item queued for another CPU's BH pool runs in that CPU's soft
 * interrupt: the pool's hard-interrupt work item raises it there. */
KTEST(workqueue, bh_items_for_another_cpu_run_there)
{
	struct workqueue_struct *queues[] = {system_bh_wq, system_bh_highpri_wq};
	unsigned int target = nr_cpu_ids;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		if (cpu != (unsigned int)raw_smp_processor_id()) {
			target = cpu;
			break;
		}
	}
	if (target >= nr_cpu_ids)
		KTEST_SKIP(t, "needs a second online CPU");
	for (struct workqueue_struct *wq : queues) {
		struct Probe p;

		probe_init(&p);
		preempt_disable();
		KTEST_ASSERT(t, queue_work_on((int)target, wq, &p.work));
		preempt_enable();
		KTEST_ASSERT(t, wait(&p.done));
		KTEST_EXPECT(t, p.in_softirq);
		KTEST_EXPECT_EQ(t, p.cpu, (int)target);
		flush_work(&p.work);
	}
}

/* More items than one pass of a BH pool takes all run: the pass
 * that stops at its limit raises the soft interrupt again. */
KTEST(workqueue, bh_items_beyond_one_pass_all_run)
{
	constexpr int n = 3 * BH_WORKER_RESTARTS + 5;
	static struct Probe probes[n];

	local_bh_disable();
	for (auto &p : probes) {
		probe_init(&p);
		queue_work(system_bh_wq, &p.work);
	}
	local_bh_enable();
	for (auto &p : probes)
		KTEST_ASSERT(t, wait(&p.done));
	for (int i = 0; i < n; i++) {
		KTEST_EXPECT_EQ(t, atomic_read(&probes[i].runs), 1);
		KTEST_EXPECT(t, probes[i].in_softirq);
		/* One CPU's pool runs them in the order they were queued. */
		KTEST_EXPECT_EQ(t, probes[i].order - probes[0].order, i);
	}
}

KTEST(workqueue, unbound_items_run_in_unbound_workers)
{
	struct Probe p;

	probe_init(&p);
	KTEST_ASSERT(t, queue_work(system_unbound_wq, &p.work));
	KTEST_ASSERT(t, wait(&p.done));
	KTEST_EXPECT(t, !strncmp(p.task->comm, "kworker/u", 9));
	flush_work(&p.work);
}

KTEST(workqueue, a_sleeping_worker_lets_the_pool_start_another)
{
	TestQueue q("kt_cm", WQ_HIGHPRI, 2);
	struct completion b_done;
	struct Probe a, b;

	KTEST_ASSERT(t, q.wq);
	init_completion(&b_done);
	/* A blocks until B has run; B can only start on another worker, woken
	 * because A's worker went to sleep. */
	probe_init(&a);
	a.wait_for = &b.done;
	probe_init(&b);
	preempt_disable();
	queue_work_on((int)smp_processor_id(), q.wq, &a.work);
	queue_work_on((int)smp_processor_id(), q.wq, &b.work);
	preempt_enable();
	KTEST_ASSERT(t, wait(&a.done));
	KTEST_EXPECT(t, a.waited_ok);
	KTEST_EXPECT(t, a.task != b.task);
	KTEST_EXPECT(t, !strncmp(a.task->comm, "kworker/", 8));
	KTEST_EXPECT_EQ(t, a.task->comm[strlen(a.task->comm) - 1], 'H');
	flush_workqueue(q.wq);
}

KTEST(workqueue, a_rescuer_runs_work_when_no_worker_can_be_made)
{
	TestQueue q("kt_rq", WQ_UNBOUND | WQ_MEM_RECLAIM, 4);
	struct workqueue_attrs *attrs = alloc_workqueue_attrs();
	struct Probe p;

	KTEST_ASSERT(t, q.wq && attrs);
	/* A pool of its own (no other queue uses this nice level), with the
	 * one worker every new pool starts with. */
	attrs->nice = 7;
	KTEST_ASSERT(t, apply_workqueue_attrs(q.wq, attrs) == 0);
	free_workqueue_attrs(attrs);
	KTEST_EXPECT(t, !strcmp(q.wq->rescuer->task->comm, "kworker/R-kt_rq"));

	/* That worker, woken for the item, finds no idle worker to leave
	 * behind and fails to make one; the mayday timer calls the rescuer. */
	probe_init(&p);
	WRITE_ONCE(wq_test_fail_create_worker, true);
	queue_work(q.wq, &p.work);
	bool done = wait(&p.done);
	WRITE_ONCE(wq_test_fail_create_worker, false);
	KTEST_ASSERT(t, done);
	KTEST_EXPECT(t, p.by_rescuer);
	KTEST_EXPECT(t, p.task == q.wq->rescuer->task);
	flush_workqueue(q.wq);
}

static atomic_t chain_runs;
static struct workqueue_struct *chain_wq;

static void chain_fn(struct work_struct *w)
{
	/* Queueing from its own queue's item is accepted while it drains. */
	if (atomic_inc_return(&chain_runs) < 5)
		queue_work(chain_wq, w);
}

KTEST(workqueue, destroying_a_queue_runs_what_it_holds)
{
	struct workqueue_struct *wq = alloc_workqueue("kt_destroy", 0, 0);
	struct Probe p[4];
	struct work_struct chain;

	KTEST_ASSERT(t, wq);
	for (struct Probe &probe : p) {
		probe_init(&probe, 1);
		queue_work(wq, &probe.work);
	}
	chain_wq = wq;
	atomic_set(&chain_runs, 0);
	INIT_WORK(&chain, chain_fn);
	queue_work(wq, &chain);
	destroy_workqueue(wq);
	for (struct Probe &probe : p)
		KTEST_EXPECT_EQ(t, atomic_read(&probe.runs), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&chain_runs), 5);
}

static struct task_struct *executed_by;

static void note_executor(struct work_struct *w) { executed_by = current; }

KTEST(workqueue, execute_in_process_context_runs_at_once_from_a_task)
{
	struct execute_work ew;

	executed_by = nullptr;
	KTEST_EXPECT_EQ(t, execute_in_process_context(note_executor, &ew), 0);
	KTEST_EXPECT(t, executed_by == current);
}

/* Named in the listing, so with C linkage. */
extern "C" {
static struct completion show_gate;
static void kt_show_blocker(struct work_struct *w) { wait_for_completion_timeout(&show_gate, kWait); }
static void kt_show_waiting(struct work_struct *w) {}
}

KTEST(show_state, lists_the_kernel_threads)
{
	/* A reclaim queue has a rescuer thread to show. */
	struct workqueue_struct *wq = alloc_workqueue("kt_show", WQ_MEM_RECLAIM, 1);
	struct work_struct blocker, waiting[3];

	KTEST_ASSERT(t, wq);
	show_state_filter(0);

	/* One item running, three like ones waiting for the active slot. */
	init_completion(&show_gate);
	INIT_WORK(&blocker, kt_show_blocker);
	queue_work(wq, &blocker);
	for (struct work_struct &w : waiting) {
		INIT_WORK(&w, kt_show_waiting);
		queue_work(wq, &w);
	}
	while (!(work_busy(&blocker) & WORK_BUSY_RUNNING))
		schedule_timeout_uninterruptible(1);
	show_all_workqueues();
	complete(&show_gate);
	destroy_workqueue(wq);
}

KTEST(workqueue, freezing_holds_freezable_items_until_thaw)
{
	struct Probe p;

	probe_init(&p);
	freeze_workqueues_begin();
	KTEST_EXPECT(t, queue_work(system_freezable_wq, &p.work));
	schedule_timeout_uninterruptible(3);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 0);
	KTEST_EXPECT(t, !freeze_workqueues_busy());
	/* Other queues go on. */
	struct Probe other;
	probe_init(&other);
	schedule_work(&other.work);
	KTEST_EXPECT(t, wait(&other.done));
	thaw_workqueues();
	KTEST_EXPECT(t, wait(&p.done));
	flush_work(&p.work);
}

namespace workqueue_ktest {

struct Written {
	ssize_t ret;
	char buf[64];
};

static Written show(ssize_t (*fn)(struct workqueue_struct *, char *), struct workqueue_struct *wq)
{
	Written w = {};

	w.ret = fn(wq, w.buf);
	return w;
}

} // namespace workqueue_ktest

KTEST(workqueue, attribute_files_check_what_is_written)
{
	TestQueue q("kt_attrs", WQ_UNBOUND, 0);

	KTEST_ASSERT(t, q.wq);
	struct Case {
		ssize_t (*store)(struct workqueue_struct *, const char *, size_t);
		const char *text;
		ssize_t ret;
		ssize_t (*show)(struct workqueue_struct *, char *);
		const char *shown;
	} cases[] = {
		{max_active_store, "0", -EINVAL, max_active_show, "256\n"},
		{max_active_store, "-3", -EINVAL, max_active_show, "256\n"},
		{max_active_store, "x", -EINVAL, max_active_show, "256\n"},
		{max_active_store, "1000\n", 5, max_active_show, "512\n"},
		{max_active_store, "16", 2, max_active_show, "16\n"},
		{wq_nice_store, "20", -EINVAL, wq_nice_show, "0\n"},
		{wq_nice_store, "-20", 3, wq_nice_show, "-20\n"},
		{wq_affn_scope_store, "CACHE\n", 6, wq_affn_scope_show, "cache\n"},
		{wq_affn_scope_store, "bogus", -EINVAL, wq_affn_scope_show, "cache\n"},
		{wq_affn_scope_store, "default", 7, wq_affn_scope_show, "default (cache)\n"},
		{wq_affinity_strict_store, "1", 1, wq_affinity_strict_show, "1\n"},
		{wq_affinity_strict_store, "no", -EINVAL, wq_affinity_strict_show, "1\n"},
		{wq_cpumask_store, "1", 1, wq_cpumask_show, "1\n"},
	};
	for (const Case &c : cases) {
		KTEST_EXPECT_EQ(t, c.store(q.wq, c.text, strlen(c.text)), c.ret);
		Written w = show(c.show, q.wq);
		KTEST_EXPECT(t, w.ret > 0 && !strcmp(w.buf, c.shown));
	}
	KTEST_EXPECT(t, show(per_cpu_show, q.wq).buf[0] == '0');
	TestQueue bound("kt_attrs_b", 0, 0);
	KTEST_ASSERT(t, bound.wq);
	KTEST_EXPECT(t, show(per_cpu_show, bound.wq).buf[0] == '1');
}

KTEST(workqueue, global_mask_and_default_scope)
{
	ktest_expect_warnings(t, 1); /* the ordered queue's attributes */
	char before[64], buf[64];

	KTEST_ASSERT(t, cpumask_show(before) > 0);
	/* No possible CPU in the mask. */
	KTEST_EXPECT_EQ(t, cpumask_store("0", 1), (ssize_t)-EINVAL);
	/* The current mask again: accepted, and remembered as requested. */
	KTEST_EXPECT_EQ(t, cpumask_store(before, strlen(before)), (ssize_t)strlen(before));
	KTEST_EXPECT(t, cpumask_requested_show(buf) > 0 && !strcmp(buf, before));
	KTEST_EXPECT(t, cpumask_isolated_show(buf) > 0);

	KTEST_EXPECT_EQ(t, wq_affn_dfl_set("default"), -EINVAL);
	KTEST_EXPECT_EQ(t, wq_affn_dfl_set("nonsense"), -EINVAL);
	KTEST_EXPECT_EQ(t, wq_affn_dfl_set("numa"), 0);
	KTEST_EXPECT(t, wq_affn_dfl_get(buf) > 0 && !strcmp(buf, "numa\n"));
	KTEST_EXPECT_EQ(t, wq_affn_dfl_set("cache"), 0);

	/* An ordered queue keeps its limit: no attribute files for it. */
	KTEST_EXPECT(t, !alloc_workqueue("kt_ordered_sysfs", WQ_UNBOUND | __WQ_ORDERED | WQ_SYSFS, 1));
	TestQueue visible("kt_sysfs", WQ_UNBOUND | WQ_SYSFS, 0);
	KTEST_ASSERT(t, visible.wq);
	KTEST_EXPECT(t, visible.wq->wq_dev && visible.wq->wq_dev->wq == visible.wq);
}
