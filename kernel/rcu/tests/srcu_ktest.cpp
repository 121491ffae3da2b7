// In-kernel tests of sleepable RCU: grace periods wait for readers that
// sleep, and only for readers of their own domain; callbacks run in queue
// order after them and srcu_barrier waits for all, in small domains and in
// big ones; polled cookies complete exactly when a full grace period has
// passed; grace-period numbers wrap.
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/srcu.h>

#include "../srcutree_size.h"
#include "rcu_ktest_common.h"

namespace srcu_ktest {

DEFINE_STATIC_SRCU(static_srcu);

static int sleeping_reader_fn(void *arg)
{
	auto *r = (struct rcu_ktest_reader *)arg;
	auto *ssp = (struct srcu_struct *)r->domain;
	int idx = srcu_read_lock(ssp);

	rcu_ktest_hold(r, true);
	srcu_read_unlock(ssp, idx);
	WRITE_ONCE(r->out, 1);
	return 0;
}

static bool start_reader(struct rcu_ktest_reader *r, struct srcu_struct *ssp)
{
	struct task_struct *tsk;

	r->domain = ssp;
	tsk = kthread_run(sleeping_reader_fn, r, "srcu_reader");
	return !IS_ERR(tsk) && rcu_ktest_wait_flag(&r->inside, 2000);
}

static void stop_reader(struct rcu_ktest_reader *r)
{
	WRITE_ONCE(r->leave, 1);
	rcu_ktest_wait_flag(&r->out, 5000);
}

struct waiter {
	struct srcu_struct *ssp;
	void (*sync)(struct srcu_struct *ssp);
	struct rcu_ktest_reader *r;
	int reader_leaving;
	int done;
};

static int waiter_fn(void *arg)
{
	auto *w = (struct waiter *)arg;

	w->sync(w->ssp);
	w->reader_leaving = READ_ONCE(w->r->leaving);
	WRITE_ONCE(w->done, 1);
	return 0;
}

KTEST(srcu, synchronize_waits_for_a_sleeping_reader_of_its_domain_only)
{
	static const struct {
		const char *name;
		void (*sync)(struct srcu_struct *ssp);
	} cases[] = {
		{"normal", synchronize_srcu},
		{"expedited", synchronize_srcu_expedited},
	};
	struct srcu_struct other;

	KTEST_ASSERT_EQ(t, init_srcu_struct(&other), 0);
	for (const auto &c : cases) {
		struct rcu_ktest_reader r = {};
		struct waiter w = {&static_srcu, c.sync, &r, 0, 0};

		KTEST_ASSERT(t, start_reader(&r, &static_srcu));
		KTEST_ASSERT(t, !IS_ERR(kthread_run(waiter_fn, &w, "srcu_waiter")));
		msleep(200);
		KTEST_EXPECT_EQ(t, READ_ONCE(w.done), 0);

		/* Another domain's grace period ignores this reader. */
		c.sync(&other);
		KTEST_EXPECT_EQ(t, READ_ONCE(r.leaving), 0);

		stop_reader(&r);
		KTEST_EXPECT(t, rcu_ktest_wait_flag(&w.done, 5000));
		KTEST_EXPECT_EQ(t, w.reader_leaving, 1);
		if (t->failures) {
			pr_err("srcu ktest: the %s case failed\n", c.name);
			break;
		}
	}
	cleanup_srcu_struct(&other);
}

/* Callbacks queued while a reader sleeps run after it, in queue order,
 * and srcu_barrier waits for them; a barrier with nothing queued returns. */
static void expect_callbacks_in_order_after_reader(struct ktest *t, struct srcu_struct *ssp)
{
	struct rcu_ktest_reader r = {};

	srcu_barrier(ssp);
	rcu_ktest_order_reset();
	KTEST_ASSERT(t, start_reader(&r, ssp));
	for (auto &cb : rcu_ktest_order_cbs)
		call_srcu(ssp, &cb.rh, rcu_ktest_order_fn);
	msleep(100);
	KTEST_EXPECT_EQ(t, READ_ONCE(rcu_ktest_order_pos), 0);
	stop_reader(&r);
	srcu_barrier(ssp);
	KTEST_EXPECT(t, rcu_ktest_order_ok());
}

KTEST(srcu, callbacks_run_in_order_after_readers_and_barrier_waits)
{
	struct srcu_struct ss;

	KTEST_ASSERT_EQ(t, init_srcu_struct(&ss), 0);
	expect_callbacks_in_order_after_reader(t, &ss);
	cleanup_srcu_struct(&ss);
}

KTEST(srcu, polled_cookies_complete_after_the_readers_they_cover)
{
	struct rcu_ktest_reader r = {};
	unsigned long before, during;
	unsigned long end;
	struct srcu_struct ss;

	KTEST_ASSERT_EQ(t, init_srcu_struct(&ss), 0);
	KTEST_EXPECT(t, poll_state_synchronize_srcu(&ss, RCU_GET_STATE_COMPLETED));
	before = get_state_synchronize_srcu(&ss);
	KTEST_EXPECT(t, !poll_state_synchronize_srcu(&ss, before));

	KTEST_ASSERT(t, start_reader(&r, &ss));
	during = start_poll_synchronize_srcu(&ss);
	msleep(100);
	KTEST_EXPECT(t, !poll_state_synchronize_srcu(&ss, during));
	stop_reader(&r);

	end = jiffies + msecs_to_jiffies(5000);
	while (!poll_state_synchronize_srcu(&ss, during) && time_before(jiffies, end))
		msleep(10);
	KTEST_EXPECT(t, poll_state_synchronize_srcu(&ss, during));
	KTEST_EXPECT(t, poll_state_synchronize_srcu(&ss, before));
	cleanup_srcu_struct(&ss);
}

KTEST(srcu, grace_period_numbers_wrap_through_zero)
{
	unsigned long gp_before, gp_after, flips;
	struct srcu_struct ss;
	int missed = 0;
	int flags;

	KTEST_ASSERT_EQ(t, init_srcu_struct(&ss), 0);
	srcutorture_get_gp_data(&ss, &flags, &gp_before);
	KTEST_EXPECT_EQ(t, gp_before, SRCU_GP_SEQ_INITIAL_VAL);
	flips = srcu_batches_completed(&ss);

	/* The counter starts 100 grace periods below the wrap. */
	for (int i = 0; i < 110; i++) {
		unsigned long cookie = get_state_synchronize_srcu(&ss);

		synchronize_srcu_expedited(&ss);
		if (!poll_state_synchronize_srcu(&ss, cookie))
			missed++;
	}
	KTEST_EXPECT_EQ(t, missed, 0);
	srcutorture_get_gp_data(&ss, &flags, &gp_after);
	KTEST_EXPECT_LT(t, gp_after, 4096UL);
	/* Each grace period flips the reader index once. */
	KTEST_EXPECT_GE(t, srcu_batches_completed(&ss) - flips, 110UL);
	cleanup_srcu_struct(&ss);
}

/* Makes ss big either at initialisation or through the size states, one
 * per grace-period end; false if it does not get there. */
static bool make_big_domain(struct ktest *t, struct srcu_struct *ss, bool at_init)
{
	int saved = convert_to_big;
	int ends = 0;

	WRITE_ONCE(convert_to_big, at_init ? SRCU_SIZING_INIT : SRCU_SIZING_NONE);
	int ret = init_srcu_struct(ss);
	WRITE_ONCE(convert_to_big, saved);
	if (ret)
		return false;
	if (!at_init) {
		KTEST_EXPECT_EQ(t, READ_ONCE(ss->srcu_sup->srcu_size_state), SRCU_SIZE_SMALL);
		srcu_transition_to_big(ss);
		KTEST_EXPECT_EQ(t, READ_ONCE(ss->srcu_sup->srcu_size_state), SRCU_SIZE_ALLOC);
		/* The step of an end follows its callbacks: allow a spare end. */
		while (smp_load_acquire(&ss->srcu_sup->srcu_size_state) != SRCU_SIZE_BIG && ends < 9) {
			synchronize_srcu_expedited(ss);
			ends++;
		}
		KTEST_EXPECT_GE(t, ends, 7);
	}
	return smp_load_acquire(&ss->srcu_sup->srcu_size_state) == SRCU_SIZE_BIG && ss->srcu_sup->node;
}

KTEST(srcu, big_domains_wait_for_sleeping_readers_and_keep_callback_order)
{
	static const struct {
		const char *name;
		bool at_init;
	} cases[] = {
		{"grown at initialisation", true},
		{"grown at grace-period ends", false},
	};

	for (const auto &c : cases) {
		struct rcu_ktest_reader r = {};
		struct srcu_struct ss;
		struct waiter w = {&ss, synchronize_srcu, &r, 0, 0};

		KTEST_ASSERT(t, make_big_domain(t, &ss, c.at_init));
		KTEST_ASSERT(t, start_reader(&r, &ss));
		KTEST_ASSERT(t, !IS_ERR(kthread_run(waiter_fn, &w, "srcu_waiter")));
		msleep(200);
		KTEST_EXPECT_EQ(t, READ_ONCE(w.done), 0);
		stop_reader(&r);
		KTEST_EXPECT(t, rcu_ktest_wait_flag(&w.done, 5000));
		KTEST_EXPECT_EQ(t, w.reader_leaving, 1);

		expect_callbacks_in_order_after_reader(t, &ss);
		cleanup_srcu_struct(&ss);
		KTEST_EXPECT(t, ss.srcu_sup == nullptr);
		if (t->failures) {
			pr_err("srcu ktest: the %s case failed\n", c.name);
			break;
		}
	}
}

} // namespace srcu_ktest
