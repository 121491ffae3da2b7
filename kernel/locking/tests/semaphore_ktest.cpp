// In-kernel tests of the counting semaphores with real threads: down()
// sleeps, units go to waiters in arrival order, a unit handed over wins
// over a later signal, and the time limit.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/semaphore.h>

#include "lock_ktest.h"

namespace semaphore_ktest {

struct downer {
	struct semaphore *sem;
	struct ktest_log *log;
	char name;
	bool interruptible;
	int ret;
	struct completion done;
};

static int downer_fn(void *arg)
{
	auto *d = (struct downer *)arg;

	if (d->interruptible) {
		d->ret = down_interruptible(d->sem);
		clear_thread_flag(TF_NOTIFY_SIGNAL);
	} else {
		down(d->sem);
		d->ret = 0;
	}
	if (!d->ret)
		ktest_log_add(d->log, d->name);
	complete(&d->done);
	return 0;
}

static struct task_struct *start(struct downer *d, struct semaphore *sem, struct ktest_log *log, char name,
				 bool interruptible)
{
	*d = {};
	d->sem = sem;
	d->log = log;
	d->name = name;
	d->interruptible = interruptible;
	init_completion(&d->done);
	return kthread_run(downer_fn, d, "sem-%c", name);
}

static int waiters(struct semaphore *sem) { return ktest_waiters(&sem->wait_list, &sem->lock); }

} // namespace semaphore_ktest

using namespace semaphore_ktest;

KTEST(semaphore, down_sleeps_and_units_go_in_arrival_order)
{
	static struct semaphore sem;
	static struct ktest_log log;
	static struct downer d[2];

	log = {};
	sema_init(&sem, 0);
	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, !IS_ERR(start(&d[i], &sem, &log, (char)('1' + i), false)));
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
	static struct downer d;
	struct task_struct *k;

	log = {};
	sema_init(&sem, 0);
	k = start(&d, &sem, &log, 'h', true);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == 1));
	preempt_disable();
	up(&sem);
	set_tsk_thread_flag(k, TF_NOTIFY_SIGNAL);
	preempt_enable();
	wait_for_completion(&d.done);
	KTEST_EXPECT_EQ(t, d.ret, 0);

	k = start(&d, &sem, &log, 's', true);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT(t, ktest_wait_until(waiters(&sem) == 1));
	set_tsk_thread_flag(k, TF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&d.done);
	KTEST_EXPECT_EQ(t, d.ret, -EINTR);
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
