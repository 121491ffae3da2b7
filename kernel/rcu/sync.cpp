// RCU-synchronisation records and single-waiter wait points.
//
// States of a record: GP_IDLE (readers on the fast path), GP_ENTER (a
// writer waits for the first grace period), GP_PASSED (readers on the slow
// path; writers may go on), GP_EXIT (the last writer left; a callback
// waits for the grace period that reopens the fast path), GP_REPLAY (a
// writer came and went while that callback was pending: one more grace
// period is needed). Only the first writer of a burst pays for a grace
// period; at most one callback of a record is pending at a time.
#include <korvu/bug.h>
#include <korvu/rcu_sync.h>
#include <korvu/rcuwait.h>

enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

static void rcu_sync_func(struct rcu_head *rhp);

/* Posts the record's callback, never lazily: readers wait on the slow
 * path until it runs. Never under the record's lock: queuing a callback
 * may run pending ones at once, this one among them. */
static void rcu_sync_call(struct rcu_sync *rsp) { call_rcu_hurry(&rsp->cb_head, rcu_sync_func); }

/* After a grace period, or directly from the first enter. */
static void rcu_sync_func(struct rcu_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	unsigned long flags;
	bool repost = false;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		/* Writers came back: they may go on at once. */
		WRITE_ONCE(rsp->gp_state, GP_PASSED);
		__wake_up_locked(&rsp->gp_wait, TASK_NORMAL, 0);
	} else if (rsp->gp_state == GP_REPLAY) {
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
		repost = true;
	} else {
		WRITE_ONCE(rsp->gp_state, GP_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
	if (repost)
		rcu_sync_call(rsp);
}

extern "C" {

void rcu_sync_init(struct rcu_sync *rsp)
{
	rsp->gp_state = GP_IDLE;
	rsp->gp_count = 0;
	rsp->cb_head.next = nullptr;
	rsp->cb_head.func = nullptr;
	init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_enter(struct rcu_sync *rsp)
{
	int gp_state;

	spin_lock_irq(&rsp->gp_wait.lock);
	gp_state = rsp->gp_state;
	if (gp_state == GP_IDLE) {
		WRITE_ONCE(rsp->gp_state, GP_ENTER);
		WARN_ON_ONCE(rsp->gp_count);
	}
	rsp->gp_count++;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (gp_state == GP_IDLE) {
		/* Every reader that saw GP_IDLE has finished after this. */
		synchronize_rcu();
		rcu_sync_func(&rsp->cb_head);
		return;
	}
	wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
}

void rcu_sync_exit(struct rcu_sync *rsp)
{
	bool post = false;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);

	spin_lock_irq(&rsp->gp_wait.lock);
	WARN_ON_ONCE(rsp->gp_count == 0);
	if (!--rsp->gp_count) {
		if (rsp->gp_state == GP_PASSED) {
			WRITE_ONCE(rsp->gp_state, GP_EXIT);
			post = true;
		} else if (rsp->gp_state == GP_EXIT) {
			WRITE_ONCE(rsp->gp_state, GP_REPLAY);
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
	if (post)
		rcu_sync_call(rsp);
}

void rcu_sync_dtor(struct rcu_sync *rsp)
{
	int gp_state;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

	spin_lock_irq(&rsp->gp_wait.lock);
	WARN_ON_ONCE(rsp->gp_count);
	if (rsp->gp_state == GP_REPLAY)
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
	gp_state = rsp->gp_state;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (gp_state != GP_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
	}
}

int rcuwait_wake_up(struct rcuwait *w)
{
	struct task_struct *task;
	int ret = 0;

	rcu_read_lock();
	/* Pairs with the waiter's state change before its test: either it
	 * sees the waker's condition, or the waker sees it waiting. */
	smp_mb();
	task = rcu_dereference(w->task);
	if (task)
		ret = wake_up_process(task);
	rcu_read_unlock();
	return ret;
}

void finish_rcuwait(struct rcuwait *w)
{
	rcu_assign_pointer(w->task, nullptr);
	__set_current_state(TASK_RUNNING);
}

} // extern "C"
