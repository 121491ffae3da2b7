// In-kernel tests of asynchronous calls: calls run with their data and
// cookie, and waiting for them holds exactly as long as the cookie order
// says. The cases that need a call to block while the caller goes on are
// skipped where calls run in the caller's own context.
#include <korvu/async.h>
#include <korvu/completion.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched/task.h>
#include <korvu/timer.h>

namespace async_ktest {

struct Call {
	async_cookie_t cookie; /* as the call saw it */
	struct task_struct *task;
	int sleep_ms;
	struct completion *gate; /* waited for first, when set */
	bool done;
	/* A wait for the call's own cookie, from inside the call. */
	bool wait_own;
	bool was_async; /* current_is_async inside the call */
};

static void call_fn(void *data, async_cookie_t cookie)
{
	Call *c = (Call *)data;

	c->cookie = cookie;
	c->task = current;
	c->was_async = current_is_async();
	if (c->gate)
		wait_for_completion(c->gate);
	if (c->sleep_ms)
		msleep(c->sleep_ms);
	if (c->wait_own)
		async_synchronize_cookie(cookie);
	WRITE_ONCE(c->done, true);
}

/* Whether calls run in a worker while the caller goes on. */
static bool calls_run_elsewhere(void)
{
	Call probe = {};

	async_schedule(call_fn, &probe);
	async_synchronize_full();
	return probe.task && probe.task != current;
}

/* A thread that waits for a cookie and says when it is through. */
struct Waiter {
	async_cookie_t cookie;
	bool through;
};

static int waiter_fn(void *data)
{
	Waiter *w = (Waiter *)data;

	async_synchronize_cookie(w->cookie);
	WRITE_ONCE(w->through, true);
	return 0;
}

static bool through_within(Waiter *w, int ticks)
{
	for (int i = 0; i < ticks && !READ_ONCE(w->through); i++)
		schedule_timeout_uninterruptible(1);
	return READ_ONCE(w->through);
}

} // namespace async_ktest

using namespace async_ktest;

KTEST(async, calls_run_with_their_cookies_and_full_sync_waits_for_all)
{
	Call calls[8] = {};
	async_cookie_t cookies[8];

	/* Nothing pending: at once. */
	async_synchronize_full();
	KTEST_EXPECT_EQ(t, lowest_in_progress(nullptr), ASYNC_COOKIE_MAX);

	for (int i = 0; i < 8; i++) {
		calls[i].sleep_ms = (7 - i) * 3; /* later calls finish first */
		cookies[i] = async_schedule(call_fn, &calls[i]);
		if (i)
			KTEST_EXPECT_GT(t, cookies[i], cookies[i - 1]);
	}
	async_synchronize_full();
	for (int i = 0; i < 8; i++) {
		KTEST_EXPECT(t, calls[i].done);
		KTEST_EXPECT_EQ(t, calls[i].cookie, cookies[i]);
		KTEST_EXPECT(t, calls[i].was_async);
	}
	KTEST_EXPECT_EQ(t, lowest_in_progress(nullptr), ASYNC_COOKIE_MAX);
	/* Start-up calls are never left for user space. */
	KTEST_EXPECT(t, !current_is_async());
}

KTEST(async, a_call_waiting_for_its_own_cookie_is_not_held_by_itself)
{
	Call c = {};

	c.wait_own = true;
	async_schedule(call_fn, &c);
	async_synchronize_full();
	KTEST_EXPECT(t, c.done);
}

KTEST(async, a_wait_is_held_only_by_lower_cookies)
{
	DECLARE_COMPLETION_ONSTACK(gate);
	Call blocker = {}, quick = {}, after = {};
	Waiter w = {};
	struct task_struct *k;

	if (!calls_run_elsewhere())
		KTEST_SKIP(t, "calls run in the caller");

	blocker.gate = &gate;
	async_schedule(call_fn, &blocker);
	w.cookie = async_schedule(call_fn, &quick);
	/* A higher cookie, held too: it must not matter. */
	after.gate = &gate;
	async_schedule(call_fn, &after);

	k = kthread_create(waiter_fn, &w, "ktest_async_wait");
	KTEST_ASSERT(t, !IS_ERR(k));
	/* Held until stopped: the thread may be gone by then. */
	get_task_struct(k);
	wake_up_process(k);
	KTEST_EXPECT(t, !through_within(&w, 10));
	KTEST_EXPECT(t, READ_ONCE(quick.done));
	complete_all(&gate);
	KTEST_EXPECT(t, through_within(&w, HZ));
	kthread_stop_put(k);
	async_synchronize_full();
	KTEST_EXPECT(t, blocker.done && after.done);
}

KTEST(async, an_unregistered_domain_is_waited_for_only_on_its_own)
{
	static ASYNC_DOMAIN_EXCLUSIVE(exclusive);
	DECLARE_COMPLETION_ONSTACK(gate);
	Call c = {};
	async_cookie_t cookie;

	if (!calls_run_elsewhere())
		KTEST_SKIP(t, "calls run in the caller");

	c.gate = &gate;
	cookie = async_schedule_domain(call_fn, &c, &exclusive);
	KTEST_EXPECT_EQ(t, lowest_in_progress(&exclusive), cookie);
	KTEST_EXPECT_EQ(t, lowest_in_progress(nullptr), ASYNC_COOKIE_MAX);
	async_synchronize_full();
	KTEST_EXPECT(t, !READ_ONCE(c.done));
	complete(&gate);
	async_synchronize_full_domain(&exclusive);
	KTEST_EXPECT(t, c.done);
	KTEST_EXPECT_EQ(t, lowest_in_progress(&exclusive), ASYNC_COOKIE_MAX);
}
