// In-kernel tests of the counting semaphores with real threads: down()
// sleeps, units go to waiters in arrival order, a unit handed over wins
// over a later signal, and the time limit.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/semaphore.h>

#include "lock_ktest.h"

namespace semaphore_ktest {

static int take(struct ktest_locker *l)
{
	down((struct semaphore *)l->lock);
	return 0;
}

static int take_interruptible(struct ktest_locker *l) { return down_interruptible((struct semaphore *)l->lock); }

/* The unit stays taken: these tests count what is handed out. */
static void keep(struct ktest_locker *l) {}

static int waiters(struct semaphore *sem) { return ktest_waiters(&sem->wait_list, &sem->lock); }

} // namespace semaphore_ktest

using namespace semaphore_ktest;

KTEST(semaphore, down_sleeps_and_units_go_in_arrival_order)
{
	static struct semaphore sem;
	static struct ktest_log log;
	static struct ktest_locker d[2];

	log = {};
	sema_init(&sem, 0);
	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, !IS_ERR(ktest_locker_start(&d[i], take, keep, &sem, &log, (char)('1' + i), nullptr)));
		KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == i + 1));
	}
	KTEST_EXPECT_STREQ(t, log.text, "");
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 0u); // the unit went to the first waiter
	KTEST_EXPECT_EQ(t, waiters(&sem), 1);
	wait_for_completion(&d[0].done);
	KTEST_EXPECT_STREQ(t, log.text, "1");
	up(&sem);
	wait_for_completion(&d[1].done);
	KTEST_EXPECT_STREQ(t, log.text, "12");
	KTEST_EXPECT_EQ(t, sem.count, 0u);
	up(&sem);
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 2u); // no upper bound
}

// A waiter chosen by up() keeps its unit even if a signal comes before it
// runs; a signal alone makes it leave without one.
KTEST(semaphore, unit_handed_over_wins_over_a_signal)
{
	static struct semaphore sem;
	static struct ktest_log log;
	static struct ktest_locker d;
	struct task_struct *k;

	log = {};
	sema_init(&sem, 0);
	k = ktest_locker_start(&d, take_interruptible, keep, &sem, &log, 'h', nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == 1));
	preempt_disable();
	up(&sem);
	set_tsk_thread_flag(k, TF_NOTIFY_SIGNAL);
	preempt_enable();
	wait_for_completion(&d.done);
	KTEST_EXPECT_EQ(t, d.ret, 0);

	k = ktest_locker_start(&d, take_interruptible, keep, &sem, &log, 's', nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == 1));
	KTEST_EXPECT_EQ(t, ktest_interrupt(&d, k), -EINTR);
	KTEST_EXPECT_EQ(t, waiters(&sem), 0);
	KTEST_EXPECT_EQ(t, sem.count, 0u);
	KTEST_EXPECT_STREQ(t, log.text, "h");
}

KTEST(semaphore, trylock_and_time_limit)
{
	static struct semaphore sem;

	sema_init(&sem, 0);
	KTEST_EXPECT_EQ(t, down_trylock(&sem), 1);
	KTEST_EXPECT_EQ(t, sem.count, 0u);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 2), -ETIME);
	KTEST_EXPECT_EQ(t, waiters(&sem), 0);
	sema_init(&sem, 2);
	KTEST_EXPECT_EQ(t, down_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, sem.count, 1u);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 2), 0);
	KTEST_EXPECT_EQ(t, sem.count, 0u);
}
