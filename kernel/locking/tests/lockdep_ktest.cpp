// In-kernel tests of the lock-order checker on the machine: two static
// spinning locks taken in both orders by two threads are reported once,
// two sleeping locks as well, and an order kept consistently, a trylock
// and a subclass are not reported. The reports are provoked on purpose:
// each case says how many it expects (an unexpected one fails it).
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/lockdep.h>
#include <korvu/mutex.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

namespace lockdep_ktest {

static DEFINE_SPINLOCK(first_lock);
static DEFINE_SPINLOCK(second_lock);
static DEFINE_MUTEX(outer_mutex);
static DECLARE_RWSEM(inner_sem);

struct ThreadCall {
	void (*fn)(void);
	struct completion done;
};

static int thread_call(void *arg)
{
	ThreadCall *c = (ThreadCall *)arg;

	c->fn();
	complete(&c->done);
	return 0;
}

/* Runs fn in a kernel thread of its own and waits for it. */
static bool in_thread(void (*fn)(void))
{
	ThreadCall c = {fn, {}};

	init_completion(&c.done);
	if (IS_ERR(kthread_run(thread_call, &c, "ktest_lockdep")))
		return false;
	wait_for_completion(&c.done);
	return true;
}

static void first_then_second(void)
{
	unsigned long flags;

	spin_lock_irqsave(&first_lock, flags);
	spin_lock(&second_lock);
	spin_unlock(&second_lock);
	spin_unlock_irqrestore(&first_lock, flags);
}

KTEST(lockdep, spinlocks_taken_in_both_orders_are_reported_once)
{
	unsigned int before = lockdep_reports();

	KTEST_ASSERT(t, in_thread(first_then_second));
	KTEST_EXPECT_EQ(t, lockdep_reports(), before);
	/* The other order, in another task: no deadlock happens here, but
	 * two processors doing both at once would. */
	for (int i = 0; i < 2; i++) {
		spin_lock(&second_lock);
		spin_lock(&first_lock);
		spin_unlock(&first_lock);
		spin_unlock(&second_lock);
	}
	KTEST_EXPECT_EQ(t, lockdep_reports(), before + 1);
	ktest_expect_lock_reports(t, 1);
}

static void mutex_then_sem(void)
{
	mutex_lock(&outer_mutex);
	down_write(&inner_sem);
	up_write(&inner_sem);
	mutex_unlock(&outer_mutex);
}

KTEST(lockdep, sleeping_locks_taken_in_both_orders_are_reported)
{
	unsigned int before = lockdep_reports();

	KTEST_ASSERT(t, in_thread(mutex_then_sem));
	down_read(&inner_sem);
	mutex_lock(&outer_mutex);
	mutex_unlock(&outer_mutex);
	up_read(&inner_sem);
	KTEST_EXPECT_EQ(t, lockdep_reports(), before + 1);
	ktest_expect_lock_reports(t, 1);
}

KTEST(lockdep, consistent_orders_trylocks_and_subclasses_are_quiet)
{
	static spinlock_t pair[2];
	static struct mutex a, b;
	unsigned int before = lockdep_reports();

	/* One initialisation site: one class for both. */
	for (auto &l : pair)
		spin_lock_init(&l);
	mutex_init(&a);
	mutex_init(&b);
	for (int i = 0; i < 2; i++) {
		spin_lock(&pair[0]);
		spin_lock_nested(&pair[1], SINGLE_DEPTH_NESTING);
		spin_unlock(&pair[1]);
		spin_unlock(&pair[0]);
		mutex_lock(&a);
		mutex_lock(&b);
		mutex_unlock(&b);
		mutex_unlock(&a);
	}
	/* The other order through a trylock waits for nothing. */
	mutex_lock(&b);
	KTEST_EXPECT(t, mutex_trylock(&a));
	mutex_unlock(&a);
	mutex_unlock(&b);
	KTEST_EXPECT_EQ(t, lockdep_reports(), before);
}

} // namespace lockdep_ktest
