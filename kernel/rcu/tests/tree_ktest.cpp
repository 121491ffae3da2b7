// In-kernel tests of tree RCU with its grace-period thread and soft
// interrupt: a pre-empted reader holds grace periods up, normal and
// expedited, callbacks run in order after one, rcu_barrier waits for all
// of them, kfree_rcu frees only after one, and polling cookies, normal and
// expedited, complete exactly when they should.
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/suspend.h>

#include "../rcu.h"
#include "rcu_ktest_common.h"

namespace tree_ktest {

/* A reader that stays inside its section until told to leave. */
struct reader {
	struct task_struct *task;
	int inside;
	int leave;
	int out;
};

static int reader_fn(void *arg)
{
	struct reader *r = (struct reader *)arg;

	rcu_read_lock();
	WRITE_ONCE(r->inside, 1);
	while (!READ_ONCE(r->leave))
		cpu_relax();
	rcu_read_unlock();
	WRITE_ONCE(r->out, 1);
	return 0;
}

static bool wait_flag(int *flag, unsigned int ms) { return rcu_ktest_wait_flag(flag, ms); }

/* Starts a reader and waits until the scheduler has pre-empted it inside
 * its section (it is then queued on its leaf). */
static bool start_preempted_reader(struct reader *r)
{
	r->task = kthread_run(reader_fn, r, "rcu_reader");
	if (IS_ERR(r->task) || !wait_flag(&r->inside, 2000))
		return false;
	return READ_ONCE(r->task->rcu_read_unlock_special.b.blocked);
}

static void stop_reader(struct reader *r)
{
	WRITE_ONCE(r->leave, 1);
	wait_flag(&r->out, 5000);
}

struct syncer {
	int done;
};

static int syncer_fn(void *arg)
{
	synchronize_rcu();
	WRITE_ONCE(((struct syncer *)arg)->done, 1);
	return 0;
}

static int exp_syncer_fn(void *arg)
{
	synchronize_rcu_expedited();
	WRITE_ONCE(((struct syncer *)arg)->done, 1);
	return 0;
}

/* Waits up to ms milliseconds for the cookie to complete, asking nothing. */
static bool wait_cookie(unsigned long cookie, unsigned int ms)
{
	unsigned long end = jiffies + msecs_to_jiffies(ms);

	while (!poll_state_synchronize_rcu(cookie)) {
		if (time_after(jiffies, end))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

static int order_log[64];
static int order_pos;

struct ordered {
	struct rcu_head rh;
	int id;
};

static void ordered_cb(struct rcu_head *rh)
{
	order_log[order_pos++] = container_of(rh, struct ordered, rh)->id;
}

} // namespace tree_ktest

using namespace tree_ktest;

KTEST(rcu, synchronize_waits_for_a_preempted_reader)
{
	struct reader r = {};
	struct syncer s = {};
	struct task_struct *k;

	if (!preempt_model_full())
		KTEST_SKIP(t, "readers are pre-empted only with preempt=full");
	KTEST_ASSERT(t, start_preempted_reader(&r));

	k = kthread_run(syncer_fn, &s, "rcu_syncer");
	KTEST_ASSERT(t, !(IS_ERR(k)));
	/* Many grace-period scans' worth of time: the reader still holds it. */
	msleep(200);
	KTEST_EXPECT_EQ(t, READ_ONCE(s.done), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(r.out), 0);

	stop_reader(&r);
	KTEST_EXPECT(t, wait_flag(&s.done, 5000));
}

KTEST(rcu, callbacks_wait_for_a_preempted_reader)
{
	struct reader r = {};
	struct ordered o = { .rh = {}, .id = 7 };

	if (!preempt_model_full())
		KTEST_SKIP(t, "readers are pre-empted only with preempt=full");
	order_pos = 0;
	KTEST_ASSERT(t, start_preempted_reader(&r));
	call_rcu(&o.rh, ordered_cb);
	msleep(200);
	KTEST_EXPECT_EQ(t, order_pos, 0);
	stop_reader(&r);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, order_pos, 1);
}

KTEST(rcu, call_rcu_runs_in_queue_order_and_barrier_waits)
{
	static struct ordered objs[40];
	unsigned long cookie;

	order_pos = 0;
	/* Queued in two bursts with a grace period between: they get
	 * different grace periods and still run in queue order. */
	for (int i = 0; i < 20; i++) {
		objs[i].id = i;
		call_rcu(&objs[i].rh, ordered_cb);
	}
	cookie = start_poll_synchronize_rcu();
	while (!poll_state_synchronize_rcu(cookie))
		schedule_timeout_uninterruptible(1);
	for (int i = 20; i < 40; i++) {
		objs[i].id = i;
		call_rcu(&objs[i].rh, ordered_cb);
	}
	rcu_barrier();
	KTEST_ASSERT_EQ(t, order_pos, 40);
	for (int i = 0; i < 40; i++)
		KTEST_EXPECT_EQ(t, order_log[i], i);
	/* The barrier's callbacks are marked invoked (pointing at themselves). */
	rcu_barrier();
	KTEST_EXPECT_EQ(t, order_pos, 40);
}

struct kfree_obj {
	long before;
	struct rcu_head rh;
	long after;
};

KTEST(rcu, kfree_rcu_frees_after_a_grace_period)
{
	struct kmem_cache *c = kmem_cache_create("rcu_ktest", sizeof(struct kfree_obj), 0, 0, nullptr);
	struct kfree_obj *a, *b, *again;

	KTEST_ASSERT_NE(t, c, (struct kmem_cache *)nullptr);
	a = (struct kfree_obj *)kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_ASSERT_NE(t, a, (struct kfree_obj *)nullptr);

	/* Inside a reader no grace period can end: the object stays in use,
	 * so the next allocation is another one. */
	rcu_read_lock();
	kfree_rcu(a, rh);
	b = (struct kfree_obj *)kmem_cache_alloc(c, GFP_ATOMIC);
	rcu_read_unlock();
	KTEST_EXPECT_NE(t, b, a);

	/* After the barrier it is free: allocating takes it back, at once
	 * when the free ran on this processor, after the rest of the slab's
	 * free objects when it ran on another. */
	kvfree_rcu_barrier();
	static struct kfree_obj *taken[1024];
	unsigned int n = 0;
	again = nullptr;
	while (n < ARRAY_SIZE(taken) && again != a) {
		again = (struct kfree_obj *)kmem_cache_alloc(c, GFP_KERNEL);
		KTEST_ASSERT_NE(t, again, (struct kfree_obj *)nullptr);
		taken[n++] = again;
	}
	KTEST_EXPECT_EQ(t, again, a);
	while (n)
		kmem_cache_free(c, taken[--n]);
	kmem_cache_free(c, b);
	kmem_cache_destroy(c);
}

KTEST(rcu, polling_cookies)
{
	unsigned long idle, during;
	struct rcu_gp_oldstate full, done;

	KTEST_EXPECT(t, poll_state_synchronize_rcu(get_completed_synchronize_rcu()));
	get_completed_synchronize_rcu_full(&done);
	KTEST_EXPECT(t, poll_state_synchronize_rcu_full(&done));

	/* Taken inside a reader: no grace period ends before they are asked
	 * about, however long this processor is held up in between. */
	rcu_read_lock();
	idle = get_state_synchronize_rcu();
	get_state_synchronize_rcu_full(&full);
	KTEST_EXPECT(t, !(poll_state_synchronize_rcu(idle)));
	KTEST_EXPECT(t, !(poll_state_synchronize_rcu_full(&full)));
	rcu_read_unlock();
	synchronize_rcu();
	/* The polled count has one period at a time, begun by whichever
	 * grace period found it idle; if one was running when the cookie was
	 * taken (an expedited grace period may end it), the cookie needs the
	 * next: one more grace period at most. */
	if (!poll_state_synchronize_rcu(idle))
		synchronize_rcu();
	KTEST_EXPECT(t, poll_state_synchronize_rcu(idle));
	KTEST_EXPECT(t, poll_state_synchronize_rcu_full(&full));

	/* A cookie started by itself completes without anyone waiting. */
	during = start_poll_synchronize_rcu();
	unsigned long end = jiffies + 5 * HZ;
	while (!poll_state_synchronize_rcu(during) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT(t, poll_state_synchronize_rcu(during));
	cond_synchronize_rcu(during);
}

KTEST(rcu, expedited_waits_for_a_preempted_reader)
{
	struct reader r = {};
	struct syncer s = {};
	struct task_struct *k;
	unsigned long exp_before;

	if (!preempt_model_full())
		KTEST_SKIP(t, "readers are pre-empted only with preempt=full");
	KTEST_ASSERT(t, start_preempted_reader(&r));

	exp_before = rcu_exp_batches_completed();
	k = kthread_run(exp_syncer_fn, &s, "rcu_exp_syncer");
	KTEST_ASSERT(t, !(IS_ERR(k)));
	msleep(200);
	KTEST_EXPECT_EQ(t, READ_ONCE(s.done), 0);

	stop_reader(&r);
	KTEST_EXPECT(t, wait_flag(&s.done, 5000));
	/* Exactly the grace periods that ran: one, or two if a boot-time
	 * poll's was in progress when the caller came. */
	KTEST_EXPECT(t, rcu_exp_batches_completed() - exp_before >= 4);
	KTEST_EXPECT(t, rcu_exp_batches_completed() - exp_before <= 8);
}

KTEST(rcu, expedited_needs_no_normal_grace_period)
{
	bool alone = false;

	/* A normal grace period another user started may end meanwhile;
	 * one clean try among several shows that none was needed. */
	for (int i = 0; i < 10 && !alone; i++) {
		unsigned long gp = rcu_get_gp_seq();
		unsigned long exp = rcu_exp_batches_completed();

		synchronize_rcu_expedited();
		KTEST_EXPECT(t, rcu_exp_batches_completed() - exp >= 4);
		alone = rcu_get_gp_seq() == gp;
	}
	KTEST_EXPECT(t, alone);
}

KTEST(rcu, concurrent_expedited_callers_share_grace_periods)
{
	struct reader r = {};
	struct syncer s[4] = {};
	unsigned long exp_before;

	if (!preempt_model_full())
		KTEST_SKIP(t, "readers are pre-empted only with preempt=full");
	KTEST_ASSERT(t, start_preempted_reader(&r));
	exp_before = rcu_exp_batches_completed();
	for (auto &one : s)
		KTEST_ASSERT(t, !IS_ERR(kthread_run(exp_syncer_fn, &one, "rcu_exp_syncer")));
	msleep(100);
	stop_reader(&r);
	for (auto &one : s)
		KTEST_EXPECT(t, wait_flag(&one.done, 5000));
	/* The one held by the reader, and at most one for all who came
	 * while it ran. */
	KTEST_EXPECT(t, rcu_exp_batches_completed() - exp_before <= 8);
}

KTEST(rcu, polled_expedited_cookies)
{
	unsigned long cookie;
	unsigned long exp;
	struct rcu_gp_oldstate full, done;

	/* Started, the cookie completes with nobody waiting on it. */
	cookie = start_poll_synchronize_rcu_expedited();
	KTEST_EXPECT(t, wait_cookie(cookie, 5000));

	start_poll_synchronize_rcu_expedited_full(&full);
	unsigned long end = jiffies + 5 * HZ;
	while (!poll_state_synchronize_rcu_full(&full) && time_before(jiffies, end))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT(t, poll_state_synchronize_rcu_full(&full));

	/* A completed cookie costs no grace period. */
	exp = rcu_exp_batches_completed();
	cond_synchronize_rcu_expedited(cookie);
	cond_synchronize_rcu_expedited(get_completed_synchronize_rcu());
	get_completed_synchronize_rcu_full(&done);
	cond_synchronize_rcu_expedited_full(&done);
	KTEST_EXPECT_EQ(t, rcu_exp_batches_completed(), exp);

	/* One taken now is incomplete, and complete after the call. A grace
	 * period that ends between taking a cookie and asking about it makes
	 * the cookie complete: the reader keeps any from ending meanwhile,
	 * however long this processor is held up. */
	rcu_read_lock();
	cookie = get_state_synchronize_rcu();
	get_state_synchronize_rcu_full(&full);
	KTEST_EXPECT(t, !poll_state_synchronize_rcu(cookie));
	KTEST_EXPECT(t, !poll_state_synchronize_rcu_full(&full));
	rcu_read_unlock();
	/* The call owes one whole expedited grace period, not the polled
	 * cookie's completion: when a normal grace period was already under
	 * way as the cookie was taken, the cookie waits for the one after it,
	 * and the expedited one only ends the one under way. */
	unsigned long exp_now = rcu_exp_batches_completed();
	unsigned long exp_owed = rcu_seq_snap(&exp_now);
	cond_synchronize_rcu_expedited(cookie);
	KTEST_EXPECT(t, poll_state_synchronize_rcu(cookie) || ULONG_CMP_GE(rcu_exp_batches_completed(), exp_owed));
	/* The full form also holds the expedited snapshot, which that grace
	 * period completes. */
	cond_synchronize_rcu_expedited_full(&full);
	KTEST_EXPECT(t, poll_state_synchronize_rcu_full(&full));
}

KTEST(rcu, suspend_and_resume_leave_the_expedite_counts)
{
	bool expedited = rcu_gp_is_expedited();
	bool hurry = rcu_async_should_hurry();

	pm_notifier_call_chain(PM_NOTIFY_SUSPEND_PREPARE);
	KTEST_EXPECT(t, rcu_gp_is_expedited());
	KTEST_EXPECT(t, rcu_async_should_hurry());
	pm_notifier_call_chain(PM_NOTIFY_POST_SUSPEND);
	KTEST_EXPECT_EQ(t, rcu_gp_is_expedited(), expedited);
	KTEST_EXPECT_EQ(t, rcu_async_should_hurry(), hurry);

	pm_notifier_call_chain(PM_NOTIFY_HIBERNATION_PREPARE);
	KTEST_EXPECT(t, rcu_gp_is_expedited());
	pm_notifier_call_chain(PM_NOTIFY_POST_HIBERNATION);
	KTEST_EXPECT_EQ(t, rcu_gp_is_expedited(), expedited);
	KTEST_EXPECT_EQ(t, rcu_async_should_hurry(), hurry);
}
