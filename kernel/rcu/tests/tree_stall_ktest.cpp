// A reader pre-empted inside its section and kept there past the stall
// time-out: the grace period must wait for it, and end once it leaves.
// The boot test that selects this case, with a short time-out, reads the
// stall report from the log. Not part of a bare "ktest" run: it holds RCU
// up on purpose and needs "preempt=full".
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>

namespace tree_stall_ktest {

static int cb_ran;
static int inside;
static int leave;

static void stall_cb(struct rcu_head *rh) { WRITE_ONCE(cb_ran, 1); }

static int stalling_reader(void *unused)
{
	rcu_read_lock();
	WRITE_ONCE(inside, 1);
	while (!READ_ONCE(leave))
		cpu_relax();
	rcu_read_unlock();
	return 0;
}

} // namespace tree_stall_ktest

using namespace tree_stall_ktest;

KTEST_DESTRUCTIVE(rcu_stall, preempted_reader_outlasts_the_timeout)
{
	static struct rcu_head rh;
	struct task_struct *k;

	if (!preempt_model_full())
		KTEST_SKIP(t, "readers are pre-empted only with preempt=full");
	k = kthread_run(stalling_reader, nullptr, "rcu_staller");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (!READ_ONCE(inside))
		schedule_timeout_uninterruptible(1);
	/* A grace period for the reader to hold up. */
	call_rcu_hurry(&rh, stall_cb);
	msleep(jiffies_to_msecs(rcu_jiffies_till_stall_check()) + 2000);
	KTEST_EXPECT(t, !READ_ONCE(cb_ran));
	WRITE_ONCE(leave, 1);
	rcu_barrier();
	KTEST_EXPECT(t, READ_ONCE(cb_ran));
}
