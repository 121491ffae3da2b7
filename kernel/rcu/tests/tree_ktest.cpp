// In-kernel tests of tree RCU with its grace-period thread and soft
// interrupt: a pre-empted reader holds grace periods up, callbacks run in
// order after one, rcu_barrier waits for all of them, kfree_rcu frees only
// after one, and polling cookies complete exactly when they should.
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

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

	/* After the barrier it is free and this CPU's next allocation takes
	 * it back. */
	kvfree_rcu_barrier();
	again = (struct kfree_obj *)kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, again, a);
	kmem_cache_free(c, again);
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

	idle = get_state_synchronize_rcu();
	get_state_synchronize_rcu_full(&full);
	rcu_read_lock();
	KTEST_EXPECT(t, !(poll_state_synchronize_rcu(idle)));
	KTEST_EXPECT(t, !(poll_state_synchronize_rcu_full(&full)));
	rcu_read_unlock();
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
