// In-kernel tests of closures: direct continuations, continuations on a
// work queue, wait lists woken in arrival order, a waiting task's time-out
// that undoes its continue, the return that waits for the last reference,
// nested closures releasing their parents, and the guard-bit warnings.
#include <korvu/atomic.h>
#include <korvu/closure.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/workqueue.h>

namespace closure_ktest {

struct Probe {
	struct closure cl;
	char order[8];
	int n;
	struct task_struct *ran_in;
	struct work_struct *ran_as;
	atomic_t runs;
};

static void note(struct work_struct *ws, char c)
{
	Probe *p = container_of(ws, Probe, cl.work);

	p->order[p->n++] = c;
	p->ran_in = current;
	p->ran_as = current_work();
	atomic_inc(&p->runs);
}

static void fn_a(struct work_struct *ws) { note(ws, 'a'); }
static void fn_b(struct work_struct *ws) { note(ws, 'b'); }

KTEST(closure, continuation_without_a_queue_runs_at_once)
{
	Probe p = {};

	closure_init(&p.cl, nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&p.cl.remaining), 0x40000001);
	continue_at(&p.cl, fn_a, nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	KTEST_EXPECT(t, p.ran_in == current);
	/* The continuation starts a new running phase. */
	KTEST_EXPECT_EQ(t, atomic_read(&p.cl.remaining), 0x40000001);

	/* With a reference outstanding it waits for the put. */
	closure_get(&p.cl);
	continue_at(&p.cl, fn_b, nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	closure_put(&p.cl);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 2);
	KTEST_EXPECT_EQ(t, p.order[1], 'b');
}

KTEST(closure, continuation_on_a_queue_runs_there)
{
	Probe p = {};

	closure_init(&p.cl, nullptr);
	continue_at(&p.cl, fn_a, system_wq);
	flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	KTEST_EXPECT(t, p.ran_in != current);
	KTEST_EXPECT(t, p.ran_as == &p.cl.work);
}

KTEST(closure, wait_lists_wake_in_arrival_order)
{
	static Probe a, b;
	struct closure_waitlist list = {};

	a = {};
	b = {};
	closure_init(&a.cl, nullptr);
	closure_init(&b.cl, nullptr);
	KTEST_EXPECT(t, closure_wait(&list, &a.cl));
	KTEST_EXPECT_EQ(t, atomic_read(&a.cl.remaining), 0x50000002);
	KTEST_EXPECT(t, !closure_wait(&list, &a.cl));
	KTEST_EXPECT_EQ(t, atomic_read(&a.cl.remaining), 0x50000002);
	KTEST_EXPECT(t, closure_wait(&list, &b.cl));
	continue_at(&a.cl, fn_a, nullptr);
	continue_at(&b.cl, fn_b, nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&a.runs) + atomic_read(&b.runs), 0);
	closure_wake_up(&list);
	KTEST_EXPECT_EQ(t, atomic_read(&a.runs), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&b.runs), 1);
	KTEST_EXPECT(t, list.list.first == nullptr);
}

/* Which closure ran first: both note into one shared sequence. */
static char shared[4];
static int shared_n;
static void seq_a(struct work_struct *ws) { shared[shared_n++] = 'A'; }
static void seq_b(struct work_struct *ws) { shared[shared_n++] = 'B'; }

KTEST(closure, wake_up_runs_a_before_b)
{
	struct closure a, b;
	struct closure_waitlist list = {};

	shared_n = 0;
	closure_init(&a, nullptr);
	closure_init(&b, nullptr);
	closure_wait(&list, &a);
	closure_wait(&list, &b);
	continue_at(&a, seq_a, nullptr);
	continue_at(&b, seq_b, nullptr);
	closure_wake_up(&list);
	KTEST_EXPECT_EQ(t, shared_n, 2);
	KTEST_EXPECT_EQ(t, shared[0], 'A');
	KTEST_EXPECT_EQ(t, shared[1], 'B');
}

KTEST(closure, sync_timeout_undoes_the_continue)
{
	struct closure cl;

	closure_init(&cl, nullptr);
	closure_get(&cl);
	closure_get(&cl);
	KTEST_EXPECT_EQ(t, closure_sync_timeout(&cl, 2), -ETIME);
	KTEST_EXPECT_EQ(t, atomic_read(&cl.remaining), 0x40000003);
	closure_put(&cl);
	closure_put(&cl);
	/* Nothing outstanding: no wait at all. */
	KTEST_EXPECT_EQ(t, closure_sync_timeout(&cl, 2), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cl.remaining), 0x40000001);
}

struct Putter {
	struct closure *cl;
	unsigned int delay_ms;
};

static int put_later(void *data)
{
	Putter *p = (Putter *)data;

	msleep(p->delay_ms);
	closure_put(p->cl);
	return 0;
}

KTEST(closure, sync_waits_for_a_put_from_another_task)
{
	struct closure cl;
	Putter p = {&cl, 20};

	closure_init(&cl, nullptr);
	closure_get(&cl);
	struct task_struct *k = kthread_run(put_later, &p, "closure_put");

	KTEST_ASSERT(t, !IS_ERR(k));
	closure_sync(&cl);
	KTEST_EXPECT_EQ(t, atomic_read(&cl.remaining), 0x40000001);

	closure_get(&cl);
	k = kthread_run(put_later, &p, "closure_put");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, closure_sync_timeout(&cl, 10 * HZ), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&cl.remaining), 0x40000001);
}

static atomic_t parent_runs;
static void parent_done(struct work_struct *ws) { atomic_inc(&parent_runs); }

KTEST(closure, return_sync_releases_the_parent_once)
{
	struct closure parent, child;

	atomic_set(&parent_runs, 0);
	closure_init(&parent, nullptr);
	closure_init(&child, &parent);
	KTEST_EXPECT_EQ(t, closure_nr_remaining(&parent), 2u);
	continue_at(&parent, parent_done, nullptr);
	KTEST_EXPECT_EQ(t, atomic_read(&parent_runs), 0);
	/* No other reference: returns at once. */
	closure_return_sync(&child);
	KTEST_EXPECT_EQ(t, atomic_read(&parent_runs), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&child.remaining), (int)CLOSURE_DESTRUCTOR);

	/* With a reference held by another task, the last put releases it. */
	Putter p = {&child, 20};

	atomic_set(&parent_runs, 0);
	closure_init(&parent, nullptr);
	closure_init(&child, &parent);
	closure_get(&child);
	continue_at(&parent, parent_done, nullptr);
	struct task_struct *k = kthread_run(put_later, &p, "closure_put");

	KTEST_ASSERT(t, !IS_ERR(k));
	closure_return_sync(&child);
	KTEST_EXPECT_EQ(t, atomic_read(&parent_runs), 1);
	KTEST_EXPECT_EQ(t, closure_nr_remaining(&parent), 1u);
}

static atomic_t destroyed;
static void destroy(struct work_struct *ws) { atomic_inc(&destroyed); }

KTEST(closure, nested_returns_release_every_parent)
{
	struct closure top, mid, leaf;

	atomic_set(&destroyed, 0);
	atomic_set(&parent_runs, 0);
	closure_init(&top, nullptr);
	closure_init(&mid, &top);
	closure_init(&leaf, &mid);
	continue_at(&top, parent_done, nullptr);
	/* mid ends with a destructor: running flag off, destructor flag on. */
	set_closure_fn(&mid, destroy, nullptr);
	closure_sub(&mid, CLOSURE_RUNNING - CLOSURE_DESTRUCTOR + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 0);
	closure_return(&leaf);
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&parent_runs), 1);
}

KTEST(closure, guard_bits_and_bad_flags_warn)
{
	struct closure cl;

	closure_init(&cl, nullptr);
	ktest_expect_warnings(t, 2);
	/* One put too many underflows into every flag's guard bit ... */
	atomic_set(&cl.remaining, 0);
	closure_put(&cl);
	/* ... and a count that ends with the waiting flag still set. */
	atomic_set(&cl.remaining, CLOSURE_WAITING + 1);
	closure_put(&cl);
	atomic_set(&cl.remaining, CLOSURE_REMAINING_INITIALIZER);
}

} // namespace closure_ktest
