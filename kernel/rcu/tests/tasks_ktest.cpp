// In-kernel tests of tasks RCU: a classic grace period waits for a task
// that is pre-empted while it runs (as in a trampoline) but not for one
// that sleeps; a trace grace period waits for a trace reader whether it
// sleeps or is pre-empted inside; callbacks of both run in order and their
// barriers wait for them; a rude grace period completes.
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>

#include "rcu_ktest_common.h"
#include "../rcu.h"


namespace tasks_ktest {

// Sets a held task against a thread that waits for a grace period, and uses shared flags to tell
// which finished first. The task reports that it is inside, stays there running or sleeping until
// the test sets leave, then reports out; the waiter records whether the task was already leaving
// when its grace period ended. Two further tests need no reader: one checks callback order behind
// a barrier, the other that a rude grace period advances its number.
static int running_task_fn(void *arg)
{
	rcu_ktest_hold((struct rcu_ktest_reader *)arg, false);
	WRITE_ONCE(((struct rcu_ktest_reader *)arg)->out, 1);
	return 0;
}

static int sleeping_task_fn(void *arg)
{
	rcu_ktest_hold((struct rcu_ktest_reader *)arg, true);
	WRITE_ONCE(((struct rcu_ktest_reader *)arg)->out, 1);
	return 0;
}

// The section opens before the hold and closes after it, so a set inside flag means that the
// reader is already covered.
static int trace_sleeping_reader_fn(void *arg)
{
	rcu_read_lock_trace();
	rcu_ktest_hold((struct rcu_ktest_reader *)arg, true);
	rcu_read_unlock_trace();
	WRITE_ONCE(((struct rcu_ktest_reader *)arg)->out, 1);
	return 0;
}

static int trace_running_reader_fn(void *arg)
{
	rcu_read_lock_trace();
	rcu_ktest_hold((struct rcu_ktest_reader *)arg, false);
	rcu_read_unlock_trace();
	WRITE_ONCE(((struct rcu_ktest_reader *)arg)->out, 1);
	return 0;
}

struct waiter {
	void (*sync)(void);
	struct rcu_ktest_reader *r;
	// 1 if the task had been told to leave before the grace period ended, 0 if the grace period
	// did not wait for it.
	int reader_leaving;
	int done;
};

static int waiter_fn(void *arg)
{
	auto *w = (struct waiter *)arg;

	w->sync();
	w->reader_leaving = READ_ONCE(w->r->leaving);
	// Set last, because the test reads reader_leaving once it has seen done.
	WRITE_ONCE(w->done, 1);
	return 0;
}

KTEST(rcu_tasks, grace_periods_wait_for_the_tasks_they_cover)
{
	static const struct {
		const char *name;
		int (*task_fn)(void *arg);
		void (*sync)(void);
		bool waits;
		bool spins; /* needs the scheduler to pre-empt it */
	} cases[] = {
		{"classic, pre-empted while running", running_task_fn, synchronize_rcu_tasks, true, true},
		{"classic, sleeping", sleeping_task_fn, synchronize_rcu_tasks, false, false},
		{"trace, sleeping reader", trace_sleeping_reader_fn, synchronize_rcu_tasks_trace, true, false},
		{"trace, pre-empted reader", trace_running_reader_fn, synchronize_rcu_tasks_trace, true, true},
		{"trace, running outside a reader", running_task_fn, synchronize_rcu_tasks_trace, false, true},
	};

	for (const auto &c : cases) {
		struct rcu_ktest_reader r = {};
		struct waiter w = {c.sync, &r, 0, 0};
		// Failures add up over the cases; comparing with this count names only the case that added
		// one.
		int failures = t->failures;

		if (c.spins && !preempt_model_full())
			continue;

		KTEST_ASSERT(t, !IS_ERR(kthread_run(c.task_fn, &r, "tasks_reader")));
		// The waiter may start only now: a grace period begun before the task was inside would not
		// have to wait for it.
		KTEST_ASSERT(t, rcu_ktest_wait_flag(&r.inside, 2000));
		KTEST_ASSERT(t, !IS_ERR(kthread_run(waiter_fn, &w, "tasks_waiter")));
		if (c.waits) {
			msleep(500);
			KTEST_EXPECT_EQ(t, READ_ONCE(w.done), 0);
		} else {
			// Here the grace period must finish while the task is still held, so leave is not yet
			// set.
			KTEST_EXPECT(t, rcu_ktest_wait_flag(&w.done, 5000));
			KTEST_EXPECT_EQ(t, w.reader_leaving, 0);
		}
		WRITE_ONCE(r.leave, 1);
		KTEST_EXPECT(t, rcu_ktest_wait_flag(&w.done, 10000));
		if (c.waits)
			KTEST_EXPECT_EQ(t, w.reader_leaving, 1);
		// The task still writes to r, which lives in this iteration's stack frame, so wait for its
		// last write before moving on.
		rcu_ktest_wait_flag(&r.out, 5000);
		if (t->failures != failures)
			pr_err("rcu_tasks ktest: the case \"%s\" failed\n", c.name);
	}
}

KTEST(rcu_tasks, callbacks_run_in_order_and_barriers_wait_for_them)
{
	static const struct {
		void (*call)(struct rcu_head *rhp, rcu_callback_t func);
		void (*wait_all)(void);
	} flavours[] = {
		{call_rcu_tasks, rcu_barrier_tasks},
		{call_rcu_tasks_trace, rcu_barrier_tasks_trace},
	};

	for (const auto &f : flavours) {
		rcu_ktest_order_reset();
		for (auto &cb : rcu_ktest_order_cbs)
			f.call(&cb.rh, rcu_ktest_order_fn);
		// Returns once the queued callbacks have run, so the order can be checked without polling.
		f.wait_all();
		KTEST_EXPECT(t, rcu_ktest_order_ok());
	}
}

KTEST(rcu_tasks, a_rude_grace_period_runs)
{
	unsigned long before, after;
	int flags;

	rcu_tasks_rude_get_gp_data(&flags, &before);
	synchronize_rcu_tasks_rude();
	rcu_tasks_rude_get_gp_data(&flags, &after);
	// Unsigned subtraction stays correct across a wrap: from ULONG_MAX - 1 to 2 is still 4.
	KTEST_EXPECT_GE(t, after - before, 4UL);
}

} // namespace tasks_ktest
